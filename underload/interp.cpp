// Program reader and evaluator with its commands.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "underload.h"

lang_t lang = unknown;
int debuglevel = 0;
el *stack, *zerostack, *ip;

std::jmp_buf *bailout;
#ifdef ZORP_FUZZ
uint64_t fuel = UINT64_MAX;
#endif

[[noreturn]] void quit(int status) {
  if (bailout) std::longjmp(*bailout, 256 + status);
  std::exit(status);
}

[[noreturn]] void error(const char *errstr) {
  fprintf(stderr, "Error: %s\n", errstr);
#ifdef ZORP_FUZZ
  // A broken count or stack is a bug whatever the input: make it a finding.
  if (!std::strncmp(errstr, "Internal error: ", 16) || !std::strncmp(errstr, "Sanity check failed: ", 21))
    std::abort();
#endif
  quit(1);
}

// ---------------------------------------------------------------- reader --

// Input is read in blocks and decoded from the buffer. (Pointers, not
// indices: no store into an element can alias them, so they stay in
// registers.)
static unsigned char inbuf[1 << 16];
static const unsigned char *inp, *inend;
static FILE *infile;
static const char *inname;

static int getbyte() {
  if (inp == inend) {
    size_t n = fread(inbuf, 1, sizeof inbuf, infile);
    inp = inbuf;
    inend = inbuf + n;
    if (n == 0) {
      // A failed read is not the end of the program: running what was read
      // so far would report success for a truncated program.
      if (ferror(infile)) {
        int err = errno;
        fflush(stdout);
        fprintf(stderr, "%s: %s\n", inname, strerror(err));
        quit(1);
      }
      return -1;
    }
  }
  return *inp++;
}

// One character of RFC 2279 UTF-8 (1 to 6 bytes), or -1 at the end.
static int32_t unigetc_slow() {
  static const int32_t smallest[6] = {0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
  int b = getbyte();
  if (b < 0x80) return b;
  int k = 0;
  while (k < 8 && (b & (0x80 >> k))) k++;
  if (k == 1 || k >= 7) error("UTF-8 input contains invalid first byte in character");
  int n = k - 1;
  int32_t v = b & (0x7F >> k);
  for (int i = 0; i < n; i++) {
    int c = getbyte();
    if (c < 0 || (c & 0xC0) != 0x80)
      error("UTF-8 input contains invalid subsequent byte in character");
    v = v * 64 + (c & 0x3F);
  }
  if (v < smallest[n]) error("UTF-8 character has a non-shortest representation");
  return v;
}

static inline int32_t unigetc(FILE *) {
  if (inp < inend && *inp < 0x80) return *inp++;
  return unigetc_slow();
}

static el *newel(int32_t val) {
  el *e = malloc_el();
  e->val = val;
  e->refcount = 1;
  e->next = nullptr;
  e->inner = nullptr;
  return e;
}

void readprogram(FILE *f, const char *name) {
  infile = f;
  inname = name;
  inp = inend = inbuf;
  stack = ip = zerostack = nullptr;
  el **working = &ip;
  for (int32_t c; (c = unigetc(f)) != -1;) {
    if (c == ')') {
      el *q = popstack(&zerostack, "Unmatched )");
      working = &q->next;
    } else if (c == '(') {
      el *q = newel(VAL_QUOTE);
      *working = q;
      pushstack(&zerostack, q);
      working = &q->inner;
    } else {
      el *e = newel(c);
      *working = e;
      working = &e->next;
    }
  }
  if (zerostack) error("Expected ) at end of input");
}

// ------------------------------------------------------------- evaluator --

// The loop and its commands come in two builds: DIAG true from level 3 on,
// where traces, flow messages and the level-6 rules apply; DIAG false below,
// where none of the tests for them is in the way.
template <bool DIAG>
static inline void flow(const char *msg) {
  if (DIAG && debuglevel > 6) fputs(msg, stderr);
}

void flushout() {
  errno = 0;
  if (fflush(stdout) != 0 || ferror(stdout)) {
    static char msg[256];
    snprintf(msg, sizeof msg, "Could not write to standard output: %s", strerror(errno ? errno : EIO));
    error(msg);
  }
}

// The chain test: the last element of p's chain when no element of it is
// shared (count above 1), else null. The caller has checked that p's own
// count is 0.
//
// Below level 6 nothing shows whether a join was made in place or by a lazy
// cat, so there the walk gives up after CHAIN_LIMIT elements: joining
// behind a long value then costs a lazy cat instead of a walk of the whole
// value, which keeps repeated appends linear. Levels 6 and 7 show counts and
// flow, and walk the whole chain.
constexpr size_t CHAIN_LIMIT = 64;

template <bool DIAG>
static el *chainend(el *p) {
  el *x = p;
  size_t left = DIAG && debuglevel > 5 ? SIZE_MAX : CHAIN_LIMIT;
  while (x->next) {
    if (x->refcount > 1 || --left == 0) return nullptr;
    x = x->next;
  }
  return x->refcount > 1 ? nullptr : x;
}

static inline el *newlazycat(el *inner, el *next) {
  el *t = malloc_el();
  t->refcount = 0;
  t->val = VAL_LAZYCAT;
  t->next = next;
  t->inner = inner;
  inner->refcount++;
  return t;
}

// The loop keeps the machine state (ip, stack, zerostack) in locals, where
// no store into an element can alias it, and passes it to its commands by
// reference; the globals are brought up to date before a trace reads them
// and when the loop returns.

// Moves ip to the next element of its list.
static inline void advance(el *&ip) {
  el *old = ip, *n = ip->next;
  old->refcount--;
  if (n) n->refcount++;
  checkfree(old);
  ip = n;
}

static void trace() {
  putc('\t', stderr);
  serialize(stack, stderr, 1);
  serialize(ip, stderr, 0);
  serialize(zerostack, stderr, 0);
  putc('\n', stderr);
}

template <bool DIAG>
static inline void concatenate(el *&stack) {
  flow<DIAG>("Catting two stack elements.\n");
  el *b = popstack(&stack, "Stack underflow in *");
  el *a = popstack(&stack, "Stack underflow in *");
  if (!b) {
    pushstack(&stack, a);
    return;
  }
  if (!a) {
    pushstack(&stack, b);
    return;
  }
  // b is counted before the test, so a chain that contains b fails it and
  // a list is never joined to itself.
  b->refcount++;
  if (a->refcount == 0) {
    flow<DIAG>("Trying tailcat optimisation.\n");
    if (el *last = chainend<DIAG>(a)) {
      flow<DIAG>("Tailcat optimisation succeeded.\n");
      last->next = b;
      pushstack(&stack, a);
      return;
    }
  }
  pushstack(&stack, newlazycat(a, b));
}

// "^" on a non-empty value: what runs next is p followed by the rest of the
// list the "^" stands in.
template <bool DIAG>
static inline void evalp(el *p, el *&ip, el *&zerostack) {
  // Tail call: the "^" ends a list nothing else holds, so the continuation
  // waiting behind that list can be joined behind p instead. Not when p
  // starts at this very "^": p's text would change under it and the
  // continuation would run twice.
  if (p != ip) {
    while (ip->refcount == 1 && !ip->next && zerostack) {
      flow<DIAG>("Tailcall optimisation.\n");
      el *c = popstack(&zerostack, "Internal error: Zerostack disappeared");
      ip->next = c;
      if (c) c->refcount++;
    }
  }
  el *rest = ip->next;
  if (rest) rest->refcount++;
  el *t = nullptr;
  if (p->refcount == 0) {
    flow<DIAG>("Trying tailcat optimisation.\n");
    if (el *last = chainend<DIAG>(p)) {
      last->next = rest;
      flow<DIAG>("Tailcat optimisation succeeded.\n");
      t = p;
    }
  }
  if (!t) t = newlazycat(p, rest);
  el *old = ip;
  old->refcount--;
  t->refcount++;
  checkfree(old);
  ip = t;
}

template <bool DIAG>
static int run() {
  el *ip = ::ip, *stack = ::stack, *zerostack = ::zerostack;
  int status = 0;
  for (;;) {
    while (!ip) {
      if (!zerostack) goto done;
      flow<DIAG>("Moving back in zerostack.\n");
      ip = popstack(&zerostack, "Internal error: Zerostack disappeared");
      if (ip) ip->refcount++;
    }
    spend();
    if (DIAG) {
      ::ip = ip;
      ::stack = stack;
      ::zerostack = zerostack;
      trace();
    }
    switch (ip->val) {
      case VAL_STACKEL:
        error("Internal error: Stack element found in program");
      case VAL_QUOTE:
        flow<DIAG>("Pushing to the stack.\n");
        pushstack(&stack, ip->inner);
        advance(ip);
        break;
      case VAL_LAZYCAT: {
        flow<DIAG>("Evaluating a lazy cat.\n");
        if (!ip->inner) {
          advance(ip);
          break;
        }
        flow<DIAG>("The cat was nontrivial.\n");
        // An empty continuation does nothing when it is popped, and below
        // level 6 nothing shows it; not pushing it keeps endless loops in
        // constant memory.
        if (ip->next || (DIAG && debuglevel > 5)) pushstack(&zerostack, ip->next);
        el *old = ip, *t = ip->inner;
        old->refcount--;
        t->refcount++;
        checkfree(old);
        ip = t;
        break;
      }
      case '!': {
        flow<DIAG>("Popping the stack.\n");
        checkfree(popstack(&stack, "Stack underflow in !"));
        advance(ip);
        break;
      }
      case ':': {
        flow<DIAG>("Duplicating the top stack element.\n");
        el *v = popstack(&stack, "Stack underflow in :");
        pushstack(&stack, v);
        pushstack(&stack, v);
        advance(ip);
        break;
      }
      case '~': {
        flow<DIAG>("Swapping stack elements.\n");
        el *x = popstack(&stack, "Stack underflow in ~");
        el *y = popstack(&stack, "Stack underflow in ~");
        pushstack(&stack, x);
        pushstack(&stack, y);
        advance(ip);
        break;
      }
      case 'a': {
        flow<DIAG>("Wrapping the top stack element.\n");
        el *q = malloc_el();
        q->refcount = 0;
        el *v = popstack(&stack, "Stack underflow in a");
        q->inner = v;
        if (v) v->refcount++;
        q->val = VAL_QUOTE;
        q->next = nullptr;
        pushstack(&stack, q);
        advance(ip);
        break;
      }
      case 'S': {
        flow<DIAG>("Serialising TOS.\n");
        el *v = popstack(&stack, "Stack underflow in S");
        // Raised around the write: v may be held by nothing just now.
        if (v) {
          v->refcount++;
          serialize(v, stdout, 0);
          flushout();
          v->refcount--;
        } else {
          flushout();
        }
        if (DIAG) putc('\n', stdout);
        checkfree(v);
        advance(ip);
        break;
      }
      case '*':
        concatenate<DIAG>(stack);
        advance(ip);
        break;
      case '^': {
        flow<DIAG>("Evalling the stack.\n");
        el *p = popstack(&stack, "Stack underflow in ^");
        if (p)
          evalp<DIAG>(p, ip, zerostack);
        else
          advance(ip);
        break;
      }
      default:
        fprintf(stderr, "Attempt to execute unknown command %d\n", static_cast<int>(ip->val));
        status = 1;
        goto done;
    }
  }
done:
  ::ip = ip;
  ::stack = stack;
  ::zerostack = zerostack;
  return status;
}

int evaluate() {
  if ((debuglevel > 2 ? run<true>() : run<false>()) != 0) return 1;
  if (debuglevel > 0 && stack) fputs("Warning: Stack was not empty at program exit\n", stderr);
  if (debuglevel > 2) {
    serialize(stack, stderr, 1);
    putc('\n', stderr);
  }
  if (debuglevel > 1)
    while (stack) checkfree(popstack(&stack, "Internal error: Stack has inconsistent size"));
  return 0;
}
