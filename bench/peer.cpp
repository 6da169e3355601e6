// peer: the textbook copying Underload interpreter that zorp is measured
// against. Every value is a std::string of UTF-8 bytes and every command
// does the obvious thing: ":" copies the string, "*" appends one string to
// another, "a" builds a new string with parentheses around the old one, "^"
// moves the popped string into a new frame and runs it from there. Frames
// live on an explicit stack, so deep recursion in a program costs heap, not
// C++ call stack. Nothing is shared and nothing is clever: the point is to
// show what copying costs.
//
// Behaviour is that of zorp at debug level 0: the same bytes on standard
// output, the same error messages on standard error, the same exit status.
// "-dN" is accepted and ignored (this interpreter has no diagnostics).
//
// Build: g++ -O2 -std=c++17 -o peer peer.cpp
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

[[noreturn]] static void error(const char *msg) {
  fprintf(stderr, "Error: %s\n", msg);
  exit(1);
}

// Checks that the program is well-formed UTF-8 (the forms of RFC 2279, one
// to six bytes) with balanced parentheses, reporting the first fault in
// reading order. The bytes themselves are kept as they are: a character read
// is always printed back as the same bytes.
static void checkprogram(const std::string &s) {
  static const long smallest[6] = {0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
  size_t i = 0, n = s.size();
  long depth = 0;
  while (i < n) {
    unsigned char b = s[i++];
    if (b < 0x80) {
      if (b == '(') depth++;
      else if (b == ')' && --depth < 0) error("Unmatched )");
      continue;
    }
    int k = 0;
    while (k < 8 && (b & (0x80 >> k))) k++;
    if (k == 1 || k >= 7) error("UTF-8 input contains invalid first byte in character");
    int more = k - 1;
    long v = b & (0x7F >> k);
    for (int j = 0; j < more; j++) {
      if (i >= n || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80)
        error("UTF-8 input contains invalid subsequent byte in character");
      v = v * 64 + (static_cast<unsigned char>(s[i++]) & 0x3F);
    }
    if (v < smallest[more]) error("UTF-8 character has a non-shortest representation");
  }
  if (depth > 0) error("Expected ) at end of input");
}

// The code point of the (valid) UTF-8 character starting at s[i].
static long codepoint(const std::string &s, size_t i) {
  unsigned char b = s[i];
  if (b < 0x80) return b;
  int k = 0;
  while (b & (0x80 >> k)) k++;
  long v = b & (0x7F >> k);
  for (int j = 1; j < k; j++) v = v * 64 + (static_cast<unsigned char>(s[i + j]) & 0x3F);
  return v;
}

struct frame {
  std::string code;
  size_t pc;
};

static std::vector<std::string> stack;

static void need(size_t n, const char *msg) {
  if (stack.size() < n) error(msg);
}

static int run(std::string prog) {
  std::vector<frame> frames;
  frames.push_back({std::move(prog), 0});
  while (!frames.empty()) {
    frame &f = frames.back();
    if (f.pc == f.code.size()) {
      frames.pop_back();
      continue;
    }
    char c = f.code[f.pc];
    switch (c) {
      case '(': {  // push everything up to the matching ")"
        size_t start = ++f.pc;
        long depth = 1;
        for (; depth > 0; f.pc++) {
          if (f.code[f.pc] == '(') depth++;
          else if (f.code[f.pc] == ')') depth--;
        }
        stack.push_back(f.code.substr(start, f.pc - 1 - start));
        break;
      }
      case '!':
        need(1, "Stack underflow in !");
        stack.pop_back();
        f.pc++;
        break;
      case ':':
        need(1, "Stack underflow in :");
        stack.push_back(stack.back());
        f.pc++;
        break;
      case '~':
        need(2, "Stack underflow in ~");
        std::swap(stack[stack.size() - 1], stack[stack.size() - 2]);
        f.pc++;
        break;
      case '*':
        need(2, "Stack underflow in *");
        stack[stack.size() - 2] += stack.back();
        stack.pop_back();
        f.pc++;
        break;
      case 'a':
        need(1, "Stack underflow in a");
        stack.back().insert(0, 1, '(');
        stack.back() += ')';
        f.pc++;
        break;
      case 'S':
        need(1, "Stack underflow in S");
        fwrite(stack.back().data(), 1, stack.back().size(), stdout);
        fflush(stdout);
        stack.pop_back();
        f.pc++;
        break;
      case '^': {
        need(1, "Stack underflow in ^");
        std::string p = std::move(stack.back());
        stack.pop_back();
        // A frame with nothing left to run is not kept beneath the new one,
        // so a loop that ends by running itself does not pile up frames.
        // f is not used after this: the pop and the push invalidate it.
        if (++f.pc == f.code.size()) frames.pop_back();
        frames.push_back({std::move(p), 0});
        break;
      }
      default:
        fprintf(stderr, "Attempt to execute unknown command %ld\n", codepoint(f.code, f.pc));
        return 1;
    }
  }
  return 0;
}

static void usage(int status) {
  fputs("Usage: zorp (-o|-a) [inputfile]\n"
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
        "previous -d options except -d0. -d0 is the default.\n",
        stdout);
  exit(status);
}

static int mainprog(int argc, char **argv) {
  if (argc < 1 || !argv[0]) error("Could not determine executable name");
  const char *name = strrchr(argv[0], '/');
  name = name ? name + 1 : argv[0];
  bool mode = !strcmp(name, "zorpo") || !strcmp(name, "zorpa");
  int i = 1;
  for (; i < argc; i++) {
    if (!strcmp(argv[i], "-o") || !strcmp(argv[i], "-a")) mode = true;
    else if (strncmp(argv[i], "-d", 2) != 0) break;
  }
  if (!mode || argc - i > 1) usage(argc - i > 0 ? 1 : 0);
  FILE *in = stdin;
  if (i < argc && !(in = fopen(argv[i], "rb"))) {
    perror(argv[i]);
    return 1;
  }
  std::string prog;
  char buf[65536];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, in)) > 0) prog.append(buf, got);
  checkprogram(prog);
  return run(std::move(prog));
}

int main(int argc, char **argv) {
  try {
    return mainprog(argc, argv);
  } catch (const std::bad_alloc &) {
    error("Out of memory");
  }
}
