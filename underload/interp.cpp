// Program reader and evaluator with its commands.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "underload.h"
#include "winutf8.h"

lang_t lang = unknown;
int debuglevel = 0;
el *stack, *zerostack, *ip;
void (*stephook)();
FILE *outf = stdout, *errf = stderr;

std::jmp_buf *bailout;
#ifdef ZORP_FUZZ
uint64_t fuel = UINT64_MAX;
#endif

[[noreturn]] void quit(int status) {
  if (bailout) std::longjmp(*bailout, 256 + status);
  std::exit(status);
}

[[noreturn]] void error(const char *errstr) {
  fprintf(errf, "Error: %s\n", errstr);
#ifdef ZORP_FUZZ
  // A broken count or stack is a bug whatever the input: make it a finding.
  if (!std::strncmp(errstr, "Internal error: ", 16) || !std::strncmp(errstr, "Sanity check failed: ", 21))
    std::abort();
#endif
  quit(1);
}

// ---------------------------------------------------------------- reader --

// Input is read in blocks and decoded from the buffer. The byte after the
// data is always 0xFF, which is not ASCII: the reader's test for an ASCII
// byte then also stops it at the end of the buffer.
static unsigned char inbuf[(1 << 16) + 1];
static const unsigned char *inp, *inend;
static FILE *infile;
static const char *inname;

// The next byte after the buffer is used up: refills it, or -1 at the end.
// The input ends at the first end of file the stream reports: asking again
// would wait at a terminal for one more.
static int refill() {
  size_t n = feof(infile) ? 0 : fread(inbuf, 1, sizeof inbuf - 1, infile);
  inp = inbuf;
  inend = inbuf + n;
  inbuf[n] = 0xFF;
  if (n == 0) {
    // A failed read is not the end of the program: running what was read
    // so far would report success for a truncated program.
    if (ferror(infile)) {
      int err = errno;
      fflush(outf);
      fprintf(errf, "%s: %s\n", inname, strerror(err));
      quit(1);
    }
    return -1;
  }
  return *inp++;
}

static inline int getbyte() { return inp < inend ? *inp++ : refill(); }

// One character of RFC 2279 UTF-8 (1 to 6 bytes) from the input buffer,
// refilled from `infile`, or -1 at the end. Out of line: the reader's loop
// decodes ASCII itself and needs its registers.
[[gnu::noinline]] static int32_t unigetc() {
  static const int32_t smallest[6] = {0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
  int b = getbyte();
  if (b < 0x80) return b;
  // k = the number of leading 1 bits of b (1 to 8)
  int k = __builtin_clz(~(static_cast<unsigned>(b) << 24));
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

void readprogram(FILE *f, const char *name) {
  infile = f;
  inname = name;
  inp = inend = inbuf;
  inbuf[0] = 0xFF;
  stack = ip = zerostack = nullptr;
  // The loop keeps the input position, the open-quote stack and the pool in
  // locals and brings the globals up to date around the slow paths.
  const unsigned char *p = inp;
  el *open = nullptr;
  pool h = heap;
  el **working = &ip;
  for (;;) {
    int32_t c;
    if (*p < 0x80) {
      c = *p++;
    } else {
      inp = p;
      c = unigetc();
      p = inp;
      if (c == -1) break;
    }
    if (c == ')') {
      el *q = popstack(&open, "Unmatched )", h);
      working = &q->next;
      continue;
    }
    // Set up field by field: through newel the reader's loop measured 7%
    // more instructions (the compiler keeps less in registers).
    el *e = malloc_el(h);
    e->val = c == '(' ? VAL_QUOTE : c;
    e->refcount = 1;
    e->next = nullptr;
    e->inner = nullptr;
    *working = e;
    if (c == '(') {
      pushstack(&open, e, h);
      working = &e->inner;
    } else {
      working = &e->next;
    }
  }
  heap = h;
  zerostack = open;
  if (zerostack) error("Expected ) at end of input");
}

// ------------------------------------------------------------- evaluator --

// The loop and its commands come in two builds: DIAG true from level 3 on
// (or with a step hook), where traces, flow messages and the level-6 rules
// apply as the level says; DIAG false below, where none of the tests for
// them is in the way.
template <bool DIAG>
static inline void flow(const char *msg) {
  if (DIAG && showflow()) fputs(msg, errf);
}

// The reason of the first write to outf that failed. Stdio may have tried
// (and failed) long before the flush that reports it, and errno does not
// keep it that long.
int outerr;

// The reason of the write to outf that has just failed.
static int writereason() { return writeerrno(errno ? errno : EIO); }

void wrotefail(FILE *f) {
  if (f == outf && !outerr) outerr = writereason();
}

void flushout() {
  errno = 0;
  if (fflush(outf) != 0 || ferror(outf)) {
    int err = outerr ? outerr : writereason();
    outerr = 0;
    static char msg[256];
    snprintf(msg, sizeof msg, "Could not write to standard output: %s", strerror(err));
    error(msg);
  }
}

// The chain test: the last element of p's chain when no element of it is
// shared (count above 1), else null. The caller has checked that p's own
// count is 0.
//
// From level 3 on every step is shown, and a lazy cat is a step of its own,
// so there the walk covers the whole chain. Below level 3 nothing shows
// whether a join was made in place or by a lazy cat (the traces, which cost
// a walk of the whole stack and program per step, are off), so there a walk
// from the first element gives up after CHAIN_LIMIT elements: joining
// behind a long value then costs a lazy cat instead of a walk of the whole
// value, which keeps repeated appends linear.
//
// Repeated appends to one value are made cheaper still below level 3: an
// in-place join there leaves `joined`, the list it was made on, and
// `joinedto`, the last element its walk reached, and the next join behind
// the same list walks on from there, to the end: what it walks is what the
// joins since have added, and each element is walked so once. This holds as
// long as the elements from `joined` to `joinedto` are neither freed nor
// reachable from anything but that list. Nothing can link to an element
// behind the first of a chain whose first element only the data stack
// holds (only running code reads `next` links, and only "^" hands a value
// to it), so the memo is forgotten by every release (the elements may be
// freed and handed out again) and by every "^" that runs a value.
constexpr size_t CHAIN_LIMIT = 64;
el *joined;
static el *joinedto;

static inline el *lastunshared(el *x) {
  while (x->next) {
    if (x->refcount > 1) return nullptr;
    x = x->next;
  }
  return x->refcount > 1 ? nullptr : x;
}

template <bool DIAG>
[[gnu::always_inline]] static inline el *chainend(el *p) {
  if (DIAG && tracesteps()) return lastunshared(p);
  el *x;
  if (p == joined) {
    x = lastunshared(joinedto);
  } else {
    x = p;
    for (size_t left = CHAIN_LIMIT; x->next; x = x->next)
      if (x->refcount > 1 || --left == 0) return nullptr;
    if (x->refcount > 1) return nullptr;
  }
  if (x) {
    joined = p;
    joinedto = x;
  }
  return x;
}

// The loop keeps the machine state (ip, stack, zerostack) and the pool in
// locals, where no store into an element can alias them, and passes them to
// its commands by reference. savestate() brings the globals up to date from
// them, before a call that reads the globals and when the loop returns;
// Protect(call) does so around a call that may also allocate or free, and
// reads the pool back after it. Both work on the locals of those names.
#define savestate() (::ip = ip, ::stack = stack, ::zerostack = zerostack, heap = h)
#define Protect(call) (savestate(), (call), h = heap)

static inline el *newlazycat(el *inner, el *next, pool &h) {
  el *t = newel(h, VAL_LAZYCAT, 0, next, inner);
  inner->refcount++;
  return t;
}

// Moves ip to the next element of its list. Where a release prints nothing,
// an element that dies here is freed on the spot: ip takes over its `next`
// link, so that list's count stays as it is.
template <bool DIAG>
static inline void advance(el *&ip, pool &h) {
  el *old = ip, *n = ip->next;
  if (--old->refcount == 0) {
    if (!(DIAG && printreleases())) {
      el *in = old->inner;
      free_el(old, h);
      ip = n;
      if (in) unref(in, h);
      return;
    }
    if (n) n->refcount++;
    checkfree(old, h);
    ip = n;
    return;
  }
  if (n) n->refcount++;
  ip = n;
}

static void trace() {
  putc('\t', errf);
  serialize(stack, errf, 1);
  serialize(ip, errf, 0);
  serialize(zerostack, errf, 0);
  putc('\n', errf);
}

// "*" works on the two top stack elements in place: the top one is freed
// and the one beneath it takes the result, as popping both and pushing the
// result would leave them. `below` is that stack element, b the value that
// was on top (its count already lowered for the pop).
template <bool DIAG>
static inline void cat(el *below, el *b, pool &h) {
  el *a = below->inner;
  if (a) a->refcount--;
  el *r;
  if (!b) {
    r = a;
  } else if (!a) {
    r = b;
  } else {
    // b is counted before the test, so a chain that contains b fails it
    // and a list is never joined to itself.
    b->refcount++;
    r = nullptr;
    if (a->refcount == 0) {
      flow<DIAG>("Trying tailcat optimisation.\n");
      if (el *last = chainend<DIAG>(a)) {
        flow<DIAG>("Tailcat optimisation succeeded.\n");
        last->next = b;
        r = a;
      }
    }
    if (!r) r = newlazycat(a, b, h);
  }
  below->inner = r;
  if (r) r->refcount++;
}

template <bool DIAG>
static inline void concatenate(el *&stack, pool &h) {
  flow<DIAG>("Catting two stack elements.\n");
  el *top = topstack(stack, "Stack underflow in *");
  el *b = top->inner;
  if (b) b->refcount--;
  el *below = topstack(top->next, "Stack underflow in *");
  stack = below;
  free_el(top, h);
  cat<DIAG>(below, b, h);
}

// ip hands over to t, the start of another list (which ip now holds); the
// element it leaves is released if nothing else holds it. t is counted
// first, as the old element may be what holds it.
static inline void jump(el *&ip, el *t, pool &h) {
  el *old = ip;
  t->refcount++;
  unref(old, h);
  ip = t;
}

// "^" on a non-empty value: what runs next is p followed by the rest of the
// list the "^" stands in.
template <bool DIAG>
static inline void evalp(el *p, el *&ip, el *&zerostack, pool &h) {
  // Tail call: the "^" ends a list nothing else holds, so the continuation
  // waiting behind that list can be joined behind p instead. Not when p
  // starts at this very "^": p's text would change under it and the
  // continuation would run twice.
  if (p != ip) {
    while (ip->refcount == 1 && !ip->next && zerostack) {
      flow<DIAG>("Tailcall optimisation.\n");
      el *c = popstack(&zerostack, "Internal error: Zerostack disappeared", h);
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
  joined = nullptr;  // p's elements are about to run (see chainend)
  if (!t) t = newlazycat(p, rest, h);
  jump(ip, t, h);
}

// A lazy cat with a non-empty first part: runs that part, with the rest
// waiting on the zerostack.
template <bool DIAG>
static inline void evalcat(el *&ip, el *&zerostack, pool &h) {
  flow<DIAG>("The cat was nontrivial.\n");
  // An empty continuation does nothing when it is popped, and only count
  // marks show it; not pushing it keeps endless loops in constant memory.
  if (ip->next || (DIAG && showcounts())) pushstack(&zerostack, ip->next, h);
  jump(ip, ip->inner, h);
}

// "S": pops the top value and writes it to outf.
template <bool DIAG>
static inline void printtop(el *&ip, el *&stack, el *&zerostack, pool &h) {
  flow<DIAG>("Serialising TOS.\n");
  el *v = popstack(&stack, "Stack underflow in S", h);
  if (v && v->refcount == 0 && !(DIAG && checkcounts())) {
    // Nothing else holds v: where nothing checks counts, it is released in
    // the same walk that writes it.
    joined = nullptr;
    Protect(serialize_release(v, outf));
    v = nullptr;
  } else if (v) {
    // Raised around the write: v may be held by nothing just now.
    v->refcount++;
    serialize(v, outf, 0);
    v->refcount--;
  }
  flushout();
  if (DIAG && tracesteps() && putc('\n', outf) == EOF) wrotefail(outf);
  checkfree(v, h);
}

// The dispatch: a value in -3..127 maps to its command through a table, so
// that the switch compiles to one indirect jump.
enum op : unsigned char { OP_UNKNOWN, OP_STACKEL, OP_QUOTE, OP_LAZYCAT, OP_DROP, OP_DUP, OP_SWAP, OP_WRAP, OP_PRINT, OP_CAT, OP_EVAL };
constexpr int OPBASE = 3, OPSIZE = 128 + OPBASE;
struct optable {
  op t[OPSIZE] = {};
  constexpr optable() {
    t[OPBASE + VAL_STACKEL] = OP_STACKEL;
    t[OPBASE + VAL_QUOTE] = OP_QUOTE;
    t[OPBASE + VAL_LAZYCAT] = OP_LAZYCAT;
    t[OPBASE + '!'] = OP_DROP;
    t[OPBASE + ':'] = OP_DUP;
    t[OPBASE + '~'] = OP_SWAP;
    t[OPBASE + 'a'] = OP_WRAP;
    t[OPBASE + 'S'] = OP_PRINT;
    t[OPBASE + '*'] = OP_CAT;
    t[OPBASE + '^'] = OP_EVAL;
  }
};
static constexpr optable ops;

static inline op opof(int32_t val) {
  uint32_t k = static_cast<uint32_t>(val) + OPBASE;
  return k < OPSIZE ? ops.t[k] : OP_UNKNOWN;
}

// The outer loop takes up the continuations waiting on the zerostack, the
// inner one runs steps while ip is on an element. Every command leaves ip
// where it was and the advance after the dispatch moves it on; a command
// that jumps sets ip itself, to an element, and skips that advance with
// `continue`.
template <bool DIAG>
static int run() {
  el *ip = ::ip, *stack = ::stack, *zerostack = ::zerostack;
  pool h = heap;
  int status = 0;
  for (;;) {
    while (!ip) {
      if (!zerostack) goto done;
      flow<DIAG>("Moving back in zerostack.\n");
      ip = popstack(&zerostack, "Internal error: Zerostack disappeared", h);
      if (ip) ip->refcount++;
    }
    do {
      spend();
      if (DIAG) {
        savestate();
        if (tracesteps()) trace();
        if (stephook) Protect(stephook());
      }
      switch (opof(ip->val)) {
        case OP_STACKEL:
          error("Internal error: Stack element found in program");
        case OP_QUOTE:
          // A quote followed by "*" (a constant joined behind the top value)
          // is done in one step below level 3, where no trace shows the step
          // between: the quoted list goes straight to the join, without a
          // stack element of its own. Until both elements have been passed,
          // the quote still holds that list. This step moves twice: past the
          // quote here, past the "*" after the dispatch.
          if (!DIAG && ip->next && ip->next->val == '*') {
            cat<DIAG>(topstack(stack, "Stack underflow in *"), ip->inner, h);
            advance<DIAG>(ip, h);
            break;
          }
          flow<DIAG>("Pushing to the stack.\n");
          pushstack(&stack, ip->inner, h);
          break;
        case OP_LAZYCAT:
          flow<DIAG>("Evaluating a lazy cat.\n");
          if (ip->inner) {
            evalcat<DIAG>(ip, zerostack, h);
            continue;  // jumped
          }
          break;
        case OP_DROP:
          flow<DIAG>("Popping the stack.\n");
          checkfree(popstack(&stack, "Stack underflow in !", h), h);
          break;
        case OP_DUP:
          // Popping and pushing twice leaves the stack element in place and
          // one more above it.
          flow<DIAG>("Duplicating the top stack element.\n");
          pushstack(&stack, topstack(stack, "Stack underflow in :")->inner, h);
          break;
        case OP_SWAP: {
          // Popping two and pushing them back in turn swaps what the two
          // stack elements hold.
          flow<DIAG>("Swapping stack elements.\n");
          el *x = topstack(stack, "Stack underflow in ~");
          el *y = topstack(x->next, "Stack underflow in ~");
          el *v = x->inner;
          x->inner = y->inner;
          y->inner = v;
          break;
        }
        case OP_WRAP: {
          // The new quote takes the place of the value in its stack element.
          flow<DIAG>("Wrapping the top stack element.\n");
          el *top = topstack(stack, "Stack underflow in a");
          top->inner = newel(h, VAL_QUOTE, 1, nullptr, top->inner);
          break;
        }
        case OP_PRINT:
          printtop<DIAG>(ip, stack, zerostack, h);
          break;
        case OP_CAT:
          concatenate<DIAG>(stack, h);
          break;
        case OP_EVAL:
          flow<DIAG>("Evalling the stack.\n");
          if (el *p = popstack(&stack, "Stack underflow in ^", h)) {
            evalp<DIAG>(p, ip, zerostack, h);
            continue;  // jumped
          }
          break;
        case OP_UNKNOWN:
          fprintf(errf, "Attempt to execute unknown command %d\n", static_cast<int>(ip->val));
          status = 1;
          goto done;
      }
      advance<DIAG>(ip, h);
    } while (ip);
  }
done:
  savestate();
  return status;
}

int evaluate() {
  if ((tracesteps() || stephook ? run<true>() : run<false>()) != 0) return 1;
  if (warnatend() && stack) fputs("Warning: Stack was not empty at program exit\n", errf);
  if (tracesteps()) {
    serialize(stack, errf, 1);
    putc('\n', errf);
  }
  if (freeatend())
    while (stack) checkfree(popstack(&stack, "Internal error: Stack has inconsistent size", heap), heap);
  return 0;
}
