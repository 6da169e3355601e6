// Command line, executable names, input and the program reader.
#include <gtest/gtest.h>

#include "harness.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;
#endif

static const std::string USAGE =
    "Usage: zorp (-o|-a) [inputfile]\n"
    "Options:\n"
    "    -o   Interpret input as Underload\n"
    "    -a   Interpret input as Underlambda\n"
    "    -d0  No debugging\n"
    "    -d1: enable warnings\n"
    "    -d2: free all used resources at program exit\n"
    "    -d3: show program and stack every step\n"
    "    -d5: enable internal sanity checks\n"
    "    -d6: debug memory allocation\n"
    "    -d7: debug internal interpreter program flow\n"
    "Instead of using the -o or -a option, you can invoke this program\n"
    "with the name 'zorpo' or 'zorpa'. All -d options include all\n"
    "previous -d options except -d0. -d0 is the default.\n";

// The system's reasons for a directory given as the input: a read fails on
// POSIX; Windows refuses to open one (reported as on POSIX), and fails a
// read from one given as standard input with a reason of its own.
#ifdef _WIN32
static const bool WIN = true;
static const std::string DIR_OPEN = "Is a directory", DIR_READ = "Invalid argument";
#else
static const bool WIN = false;
static const std::string DIR_OPEN = "Is a directory", DIR_READ = "Is a directory";
#endif

static const std::string TRACE_X = "\t(x)\nWarning: Stack was not empty at program exit\n{x} \n";

class Cli : public ::testing::TestWithParam<Case> {};

TEST_P(Cli, Run) {
  const Case &c = GetParam();
  Invocation r;
  r.argv0 = c.argv0;
  r.args = c.args;
  r.in = c.in;
  expectcase(run(r), c);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Cli,
    ::testing::Values(
        // usage text and its status
        Case{"no_arguments", {}, "", USAGE, "", 0},
        Case{"debug_option_only", {"-d3"}, "", USAGE, "", 0},
        Case{"file_without_mode", {"nofile"}, "", USAGE, "", 1},
        Case{"two_files", {"-o", "p1", "p2"}, "", USAGE, "", 1},
        Case{"option_after_file", {"-o", "prog", "-d1"}, "", USAGE, "", 1},
        Case{"name_with_suffix", {}, "(x)S", USAGE, "", 0, "zorpa2"},
        Case{"name_as_directory", {}, "(x)S", USAGE, "", 0, "/usr/bin/zorpo/x"},
        // modes from options and names; the rest from standard input
        Case{"o_reads_stdin", {"-o"}, "(hi)S", "hi", "", 0},
        Case{"a_reads_stdin", {"-a"}, "(hi)S", "hi", "", 0},
        Case{"zorpo_alone", {}, "(hi)S", "hi", "", 0, "zorpo"},
        Case{"zorpa_with_path", {}, "(hi)S", "hi", "", 0, "/usr/local/bin/zorpa"},
        Case{"last_mode_wins", {"-o", "-a"}, "(hi)S", "hi", "", 0},
        Case{"option_overrides_name", {"-a"}, "(hi)S", "hi", "", 0, "zorpo"},
        // Windows names: ".exe" in any case, "\\" as a separator; elsewhere
        // they select nothing
        Case{"exe_name", {}, "(hi)S", WIN ? "hi" : USAGE, "", 0, "zorpo.exe"},
        Case{"exe_name_any_case", {}, "(hi)S", WIN ? "hi" : USAGE, "", 0, "C:\\Tools\\ZorpA.EXE"},
        Case{"exe_name_with_suffix", {}, "(hi)S", USAGE, "", 0, "zorpo.exe2"},
        // standard streams carry bytes unchanged: no CR added or removed, and
        // ^Z (0x1A) is an ordinary character
        Case{"stdin_and_stdout_binary", {"-o"}, "(\r\n\x1A\n)S", "\r\n\x1A\n", "", 0},
        // the -d digit rule
        Case{"d_no_digit", {"-o", "-d"}, "(x)", "", "", 0},
        Case{"d_eight", {"-o", "-d8"}, "(x)", "", "", 0},
        Case{"d_letter", {"-o", "-dx"}, "(x)", "", "", 0},
        Case{"d_extra_chars", {"-o", "-d37"}, "(x)", "", TRACE_X, 0},
        Case{"d_last_wins", {"-d3", "-o", "-d0"}, "(x)", "", "", 0},
        Case{"d_invalid_after_level", {"-o", "-d3", "-dx"}, "(x)", "", "", 0},
        Case{"d_bare_after_level", {"-o", "-d3", "-d"}, "(x)", "", "", 0},
        Case{"d_one_warns", {"-d1", "-o"}, "(x)", "", "Warning: Stack was not empty at program exit\n", 0},
        // file names
        Case{"missing_file", {"-o", "nofile"}, "", "", "nofile: No such file or directory\n", 1},
        Case{"dash_is_a_file", {"-o", "-"}, "(x)S", "", "-: No such file or directory\n", 1},
        Case{"help_is_a_file", {"-o", "--help"}, "", "", "--help: No such file or directory\n", 1},
        Case{"directory_is_a_read_error", {"-o", "/"}, "", "", "/: " + DIR_OPEN + "\n", 1},
        // reader: parentheses
        Case{"empty_program", {"-o"}, "", "", "", 0},
        Case{"unmatched_close", {"-o"}, "(x)S)", "", "Error: Unmatched )\n", 1},
        Case{"unclosed_open", {"-o"}, "((x)S", "", "Error: Expected ) at end of input\n", 1},
        Case{"close_reported_while_reading", {"-o"}, "())(", "", "Error: Unmatched )\n", 1},
        Case{"nested_quotes", {"-o"}, "(a(b)c)S", "a(b)c", "", 0},
        Case{"empty_quote", {"-o"}, "()aS", "()", "", 0},
        // reader: UTF-8
        Case{"two_byte_char", {"-o"}, "(\xC3\xA9)S", "\xC3\xA9", "", 0},
        Case{"widest_chars", {"-o"}, "(\xF4\x8F\xBF\xBF\xF8\x88\x80\x80\x80\xFD\xBF\xBF\xBF\xBF\xBF)S",
             "\xF4\x8F\xBF\xBF\xF8\x88\x80\x80\x80\xFD\xBF\xBF\xBF\xBF\xBF", "", 0},
        // the smallest and largest character of each length, 1 to 6 bytes
        Case{"every_length_boundary", {"-o"}, std::string("(\x00\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF", 13) +
             "\xF0\x90\x80\x80\xF7\xBF\xBF\xBF\xF8\x88\x80\x80\x80\xFB\xBF\xBF\xBF\xBF"
             "\xFC\x84\x80\x80\x80\x80\xFD\xBF\xBF\xBF\xBF\xBF)S",
             std::string("\x00\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF", 12) +
             "\xF0\x90\x80\x80\xF7\xBF\xBF\xBF\xF8\x88\x80\x80\x80\xFB\xBF\xBF\xBF\xBF"
             "\xFC\x84\x80\x80\x80\x80\xFD\xBF\xBF\xBF\xBF\xBF",
             "", 0},
        Case{"surrogate_accepted", {"-o"}, "(\xED\xA0\x80)S", "\xED\xA0\x80", "", 0},
        Case{"code_point_of_unknown", {"-o"}, "\xC3\xA9", "", "Attempt to execute unknown command 233\n", 1},
        Case{"lone_continuation", {"-o"}, "(\x80)", "", "Error: UTF-8 input contains invalid first byte in character\n", 1},
        Case{"byte_fe", {"-o"}, "(\xFE)", "", "Error: UTF-8 input contains invalid first byte in character\n", 1},
        Case{"byte_ff", {"-o"}, "\xFF", "", "Error: UTF-8 input contains invalid first byte in character\n", 1},
        Case{"cut_off_char", {"-o"}, "(x)S\xE2\x82", "", "Error: UTF-8 input contains invalid subsequent byte in character\n", 1},
        Case{"bad_continuation", {"-o"}, "\xC3\x41", "", "Error: UTF-8 input contains invalid subsequent byte in character\n", 1},
        Case{"overlong_lead_then_ascii", {"-o"}, "\xC0\x41", "", "Error: UTF-8 input contains invalid subsequent byte in character\n", 1},
        Case{"overlong_nul", {"-o"}, "\xC0\x80", "", "Error: UTF-8 character has a non-shortest representation\n", 1},
        Case{"overlong_three", {"-o"}, "(\xE0\x83\xA9)S", "", "Error: UTF-8 character has a non-shortest representation\n", 1},
        // each length's largest overlong form: the character just below its smallest
        Case{"overlong_two", {"-o"}, "\xC1\xBF", "", "Error: UTF-8 character has a non-shortest representation\n", 1},
        Case{"overlong_three_largest", {"-o"}, "\xE0\x9F\xBF", "", "Error: UTF-8 character has a non-shortest representation\n", 1},
        Case{"overlong_four", {"-o"}, "\xF0\x8F\xBF\xBF", "", "Error: UTF-8 character has a non-shortest representation\n", 1},
        Case{"overlong_five", {"-o"}, "\xF8\x87\xBF\xBF\xBF", "", "Error: UTF-8 character has a non-shortest representation\n", 1},
        Case{"overlong_six", {"-o"}, "\xFC\x83\xBF\xBF\xBF\xBF", "", "Error: UTF-8 character has a non-shortest representation\n", 1},
        Case{"lead_byte_as_continuation", {"-o"}, "(\xE2\xC2\x80)", "", "Error: UTF-8 input contains invalid subsequent byte in character\n", 1},
        Case{"lead_byte_ends_six", {"-o"}, "(\xFC\x84\x80\x80\x80\xFC)", "", "Error: UTF-8 input contains invalid subsequent byte in character\n", 1},
        Case{"decoding_before_balance", {"-o"}, "(\x80", "", "Error: UTF-8 input contains invalid first byte in character\n", 1}),
    [](const auto &info) { return std::string(info.param.name); });

// A program read from a named file, and from standard input when that is a
// directory: a failed read must not run what was read so far.
TEST(Input, ReadFromFile) {
  Result r = prog("(file)S");
  EXPECT_EQ(r.out, "file");
  EXPECT_EQ(r.status, 0);
}

TEST(Input, StdinReadErrorIsReported) {
  Invocation r;
  r.args = {"-o"};
  r.stdinpath = "/";
  Result res = run(r);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, "standard input: " + DIR_READ + "\n");
  EXPECT_EQ(res.status, 1);
}

// A read that finds no data yet on a non-blocking descriptor is retried
// once input is ready: a program fed through such a pipe in two parts runs.
// The second part is written only once the interpreter has taken all of the
// first (and, most likely, already tried to read on).
TEST(Input, NonBlockingPipeFedInTwoParts) {
  SKIP_IF(nononblockingpipe());
#ifndef _WIN32
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
  const std::string first = repeat("(x)!", 15000), second = "(done)S";
  ASSERT_EQ(write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  std::thread feeder([&] {
    int left;
    while (ioctl(fds[0], FIONREAD, &left) == 0 && left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)!write(fds[1], second.data(), second.size());
    close(fds[1]);
  });
  Invocation r;
  r.args = {"-o"};
  r.stdinfd = fds[0];
  Result res = run(r);
  feeder.join();
  close(fds[0]);
  EXPECT_EQ(res.out, "done");
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(res.status, 0);
#endif
}

// Faults injected into the reads of the program file (read, or readv as
// musl's stdio reads): a read that fails with EAGAIN (with nothing read
// yet, or after data) or EINTR is retried and the program runs; any other
// failure (EBADF, whose text is the same in glibc and musl) ends the run
// with the system's reason, also when the read that follows it would find
// the end of the file.
TEST(Input, InjectedReadFaults) {
  std::string strace;
  SKIP_IF(nostrace(&strace));
#ifndef _WIN32
  const std::string path = std::filesystem::canonical(tempfile("(done)S")).string();
  const struct {
    const char *inject;
    std::string out, err;
    int status;
  } cases[] = {
      {"error=EAGAIN:when=1", "done", "", 0},
      {"error=EAGAIN:when=2", "done", "", 0},
      {"error=EAGAIN:when=1..3", "done", "", 0},
      {"error=EINTR:when=2", "done", "", 0},
      {"error=EBADF:when=1", "", "standard input: Bad file descriptor\n", 1},
      {"error=EBADF:when=2", "", "standard input: Bad file descriptor\n", 1},
  };
  for (const auto &c : cases) {
    Invocation r;
    r.args = {"-o"};
    r.stdinpath = path;
    r.under = {strace, "-qq", "-o", "/dev/null", "-P", path, "-e", "trace=read,readv", "-e",
               std::string("inject=read,readv:") + c.inject};
    Result res = run(r);
    EXPECT_EQ(res.out, c.out) << c.inject;
    EXPECT_EQ(res.err, c.err) << c.inject;
    EXPECT_EQ(res.status, c.status) << c.inject;
  }
#endif
}

// A million levels of parentheses are read, pushed and released.
TEST(Input, MillionDeepNesting) {
  const size_t n = 1000000;
  std::string text = repeat("(", n) + repeat(")", n);
  Result r = prog(text, {"-o", "-d2"});
  EXPECT_EQ(r.err, "Warning: Stack was not empty at program exit\n");
  EXPECT_EQ(r.status, 0);
  r = prog(text + "(", {"-o"});
  EXPECT_EQ(r.err, "Error: Expected ) at end of input\n");
  EXPECT_EQ(r.status, 1);
}

// A file name outside ASCII and outside any Windows code page (the source
// is UTF-8): named on the command line, reported back in a message, and
// opened as standard input.
TEST(Input, UnicodeFileName) {
  const std::string path = tempfile("(cjk)S", "日本😀.ul");
  Invocation r;
  r.args = {"-o", path};
  Result res = run(r);
  EXPECT_EQ(res.out, "cjk");
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(res.status, 0);

  r.args = {"-o", path + ".missing"};
  res = run(r);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, path + ".missing: No such file or directory\n");
  EXPECT_EQ(res.status, 1);

  r.args = {"-o"};
  r.stdinpath = path;
  res = run(r);
  EXPECT_EQ(res.out, "cjk");
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(res.status, 0);
}

#ifndef _WIN32
// Typed at a terminal, a program that does not end in a newline takes two
// end-of-file characters, as for cat: the first hands the line to the
// reader, the second is the end of file, and the input ends there.
TEST(Input, TerminalEndsAtFirstEndOfFile) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  struct termios t;
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  ASSERT_TRUE(t.c_lflag & ICANON);
  const char eof = static_cast<char>(t.c_cc[VEOF]);

  std::string outpath = tempfile(""), errpath = tempfile("");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, slave, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outpath.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&fa, 2, errpath.c_str(), O_WRONLY | O_TRUNC, 0);
  const char *exe;
  std::vector<std::string> words = command("zorp", {"-o"}, &exe);
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, exe, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);

  const std::string typed = std::string("(hi)S") + eof + eof;
  EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  // Bounded wait: a reader that asks for more input waits for ever.
  int ws = 0;
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; i++) {
    ended = waitpid(pid, &ws, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &ws, 0);
  }
  close(slave);
  close(master);
  ASSERT_TRUE(ended) << "still reading after the end of file";
  std::ifstream out(outpath, std::ios::binary), err(errpath, std::ios::binary);
  std::stringstream o, e;
  o << out.rdbuf();
  e << err.rdbuf();
  EXPECT_EQ(o.str(), "hi");
  EXPECT_EQ(e.str(), "");
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
}
#endif
