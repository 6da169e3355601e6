#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

static std::string tmpdir() {
  static std::string dir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/zorptest.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    static struct Cleanup {
      ~Cleanup() {
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str())) {
        }
      }
    } cleanup;
  }
  return dir;
}

std::string tempfile(const std::string &bytes) {
  static int n;
  std::string path = tmpdir() + "/f" + std::to_string(n++);
  std::ofstream f(path, std::ios::binary);
  f << bytes;
  return path;
}

static std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Result run(const Invocation &r) {
  std::string inpath = r.stdinpath.empty() ? tempfile(r.in) : r.stdinpath;
  std::string outpath = r.stdoutpath.empty() ? tempfile("") : r.stdoutpath;
  std::string errpath = tempfile("");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, inpath.c_str(), O_RDONLY, 0);
  if (r.closestdout)
    posix_spawn_file_actions_addclose(&fa, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, outpath.c_str(), O_WRONLY | O_TRUNC, 0);
  if (r.mergeerr)
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, errpath.c_str(), O_WRONLY | O_TRUNC, 0);

  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(r.argv0.c_str()));
  for (const auto &a : r.args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  // The address-space limit is set in this process around the spawn and
  // restored at once: posix_spawn has no action for it.
  struct rlimit old;
  getrlimit(RLIMIT_AS, &old);
  if (r.vmlimit) {
    struct rlimit lim = old;
    lim.rlim_cur = static_cast<rlim_t>(r.vmlimit);
    setrlimit(RLIMIT_AS, &lim);
  }
  pid_t pid;
  int rc = posix_spawn(&pid, ZORP_BIN, &fa, nullptr, argv.data(), environ);
  if (r.vmlimit) setrlimit(RLIMIT_AS, &old);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");

  int ws;
  waitpid(pid, &ws, 0);
  Result res;
  res.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  if (r.stdoutpath.empty()) res.out = slurp(outpath);
  res.err = slurp(errpath);
  return res;
}

Result prog(const std::string &text, const std::vector<std::string> &opts) {
  Invocation r;
  r.args = opts;
  r.args.push_back(tempfile(text));
  return run(r);
}

std::string repeat(const std::string &s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

std::ostream &operator<<(std::ostream &o, const Case &c) { return o << c.name; }

void expectcase(const Result &r, const Case &c) {
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}
