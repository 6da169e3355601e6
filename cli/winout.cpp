#include "winout.h"

size_t utf8whole(const char *p, size_t n) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(p);
  // The last byte that does not continue a character, among the last four.
  size_t i = n;
  while (i > 0 && n - i < 4 && (s[i - 1] & 0xC0) == 0x80) i--;
  if (i == 0 || n - i >= 4) return n;
  unsigned char lead = s[i - 1];
  size_t need = lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 && lead < 0xF0 ? 3 : lead >= 0xC0 && lead < 0xE0 ? 2 : 1;
  return n - (i - 1) < need ? i - 1 : n;
}

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

struct winout {
  HANDLE h;
  bool console;   // a console: written as UTF-16, with WriteConsoleW
  bool buffered;  // held until a flush or a full buffer (standard output)
  size_t n;       // bytes held in buf
  char buf[1 << 16];
};

winout *winout_open(bool output) {
  winout *o = static_cast<winout *>(std::calloc(1, sizeof(winout)));
  if (!o) return nullptr;
  o->h = GetStdHandle(output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode;
  o->console = o->h && o->h != INVALID_HANDLE_VALUE && GetConsoleMode(o->h, &mode);
  o->buffered = output;
  return o;
}

// The errno value of a failed write: a pipe whose reader has gone is a
// broken pipe under each of the names Windows and wine give it.
static int reason(DWORD e) {
  switch (e) {
    case ERROR_NO_DATA:
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED:
      return EPIPE;
    case ERROR_INVALID_HANDLE:
    case ERROR_ACCESS_DENIED:
      return EBADF;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

// All of p[0, n) to a file or a pipe, in as many writes as it takes.
static int writebytes(HANDLE h, const char *p, size_t n) {
  while (n) {
    DWORD chunk = n > (1u << 30) ? 1u << 30 : static_cast<DWORD>(n), done = 0;
    if (!WriteFile(h, p, chunk, &done, nullptr)) return reason(GetLastError());
    if (!done) return EIO;
    p += done;
    n -= done;
  }
  return 0;
}

// Whole characters p[0, n) to a console, as UTF-16 (a byte that is not
// UTF-8 shows as U+FFFD).
static int writeconsole(HANDLE h, const char *p, size_t n) {
  wchar_t w[4096];
  while (n) {
    // At most as many bytes as make fewer UTF-16 units than w holds, not
    // ending inside a character.
    size_t take = n < 2048 ? n : utf8whole(p, 2048);
    int units = MultiByteToWideChar(CP_UTF8, 0, p, static_cast<int>(take), w, 4096);
    if (units <= 0) return EIO;
    for (int at = 0; at < units;) {
      DWORD done = 0;
      if (!WriteConsoleW(h, w + at, static_cast<DWORD>(units - at), &done, nullptr)) return reason(GetLastError());
      if (!done) return EIO;
      at += static_cast<int>(done);
    }
    p += take;
    n -= take;
  }
  return 0;
}

// Writes what the buffer holds; at a console, a character cut at the end
// of the buffer (three bytes at most) waits there for the bytes that
// complete it.
static int drain(winout *o) {
  size_t n = o->console ? utf8whole(o->buf, o->n) : o->n;
  int err = o->console ? writeconsole(o->h, o->buf, n) : writebytes(o->h, o->buf, n);
  if (err) {
    o->n = 0;
    return err;
  }
  o->n -= n;
  std::memmove(o->buf, o->buf + n, o->n);
  return 0;
}

int winout_write(void *ud, const void *p, size_t n) {
  winout *o = static_cast<winout *>(ud);
  const char *s = static_cast<const char *>(p);
  if (!n) return drain(o);
  while (n) {
    size_t room = sizeof o->buf - o->n, take = n < room ? n : room;
    std::memcpy(o->buf + o->n, s, take);
    o->n += take;
    s += take;
    n -= take;
    if (o->n == sizeof o->buf || !o->buffered)
      if (int err = drain(o)) return err;
  }
  return 0;
}
#endif
