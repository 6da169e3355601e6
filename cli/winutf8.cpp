/*
 * Carries text between the system's UTF-16 and the UTF-8 used elsewhere: utf8argv converts the
 * arguments on the way in, and openutf8 turns a name back to wide characters to open it. When a
 * conversion can't be made, both fall back on the bytes as given.
 */
#include "winutf8.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

// The C runtime's own parse of the wide-character command line, the one a
// wmain would get.
struct zorp_startupinfo {
  int newmode;
};
extern "C" int __wgetmainargs(int *argc, wchar_t ***argv, wchar_t ***env, int glob, zorp_startupinfo *si);

static char *toutf8(const wchar_t *w) {
  // The length -1 makes n count the terminating NUL: "é" gives 3.
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  char *s = n > 0 ? static_cast<char *>(std::malloc(n)) : nullptr;
  if (s && WideCharToMultiByte(CP_UTF8, 0, w, -1, s, n, nullptr, nullptr) != n) {
    std::free(s);
    s = nullptr;
  }
  return s;
}

char **utf8argv(int argc, char **argv) {
  int n;
  wchar_t **wargv, **wenv;
  zorp_startupinfo si = {0};
  // The caller keeps its own argc, so a list of another length is refused.
  if (__wgetmainargs(&n, &wargv, &wenv, 0, &si) != 0 || n != argc) return argv;
  char **out = static_cast<char **>(std::malloc((n + 1) * sizeof *out));
  if (!out) return argv;
  for (int i = 0; i < n; i++)
    if (!(out[i] = toutf8(wargv[i]))) return argv;
  out[n] = nullptr;
  return out;
}

FILE *openutf8(const char *name) {
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
  // Not valid UTF-8, as an argument from the fallback may be.
  if (n <= 0) return std::fopen(name, "rb");
  wchar_t *w = static_cast<wchar_t *>(std::malloc(n * sizeof *w));
  if (!w) {
    errno = ENOMEM;
    return nullptr;
  }
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, w, n);
  FILE *f = _wfopen(w, L"rb");
  // Opening a directory fails with EACCES too; _wstat tells them apart but may change errno.
  if (!f && errno == EACCES) {
    struct _stat st;
    if (_wstat(w, &st) == 0 && (st.st_mode & _S_IFDIR)) errno = EISDIR;
    else errno = EACCES;
  }
  // free may change errno, which the caller reports.
  int err = errno;
  std::free(w);
  errno = err;
  return f;
}

#else

char **utf8argv(int, char **argv) { return argv; }

FILE *openutf8(const char *name) { return std::fopen(name, "rb"); }

#endif
