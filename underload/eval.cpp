// Evaluation loop and its commands.
#include "underload.h"
#include "utf8.h"

namespace zorp {

// ------------------------------------------------------------- evaluator --

// The loop and its commands come in two builds: DIAG true from level 3 on
// (or with a step hook), where traces, flow messages and the level-6 rules
// apply as the level says; DIAG false below, where none of the tests for
// them is in the way.
template <bool DIAG>
static inline void flow(zstate *S, const char *msg) {
  if (DIAG && showflow(S)) emits(S, S->err, msg);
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
// joins since have added, and each element is walked so once. A walk that
// found p alone (a character, a span, a run) leaves no memo: a join in
// front of a long list (as "(x)~*" makes) would leave one that the next
// join behind walks through all of that list, and joins in front and
// behind by turns would walk it again each time. With a step hook, where
// a front is as many elements as it has characters, the walk from the memo
// gives up after CHAIN_LIMIT elements too. This holds as
// long as the elements from `joined` to `joinedto` are neither freed nor
// reachable from anything but that list. Nothing can link to an element
// behind the first of a chain whose first element only the data stack
// holds (only running code reads `next` links, and only "^" hands a value
// to it), so the memo is forgotten by every release (the elements may be
// freed and handed out again) and by every "^" that runs a value.
constexpr size_t CHAIN_LIMIT = 64;

static inline el *lastunshared(el *x) {
  while (x->next) {
    if (x->refcount > 1) return nullptr;
    x = x->next;
  }
  return x->refcount > 1 ? nullptr : x;
}

template <bool DIAG>
[[gnu::always_inline]] static inline el *chainend(zstate *S, el *p) {
  if (DIAG && tracesteps(S)) return lastunshared(p);
  el *x;
  if (p == S->joined && !DIAG) {
    x = lastunshared(S->joinedto);
    if (x) S->joinedto = x;
  } else {
    x = p == S->joined ? S->joinedto : p;
    for (size_t left = CHAIN_LIMIT; x->next; x = x->next)
      if (x->refcount > 1 || --left == 0) return nullptr;
    if (x->refcount > 1) return nullptr;
    S->joinedto = x;
    S->joined = x == p ? nullptr : p;
  }
  return x;
}

// The loop keeps the machine state (ip, stack, zerostack) and the pool in
// locals, where no store into an element can alias them, and passes them to
// its commands by reference. savestate() brings the state S up to date from
// them, before a call that reads the state and when the loop returns;
// Protect(call) does so around a call that may also allocate or free, and
// reads the pool back after it. Both work on the locals of those names.
#define savestate() (S->ip = ip, S->stack = stack, S->zerostack = zerostack, S->heap = h)
#define Protect(call) (savestate(), (call), h = S->heap)

[[gnu::always_inline]] static inline el *newlazycat(zstate *S, el *inner, el *next, pool &h) {
  el *t = newel(S, h, VAL_LAZYCAT, 0, next, inner);
  inner->refcount++;
  return t;
}

// Moves ip to the next element of its list. Where a release prints nothing,
// an element that dies here is freed on the spot: ip takes over its `next`
// link, so that list's count stays as it is. PLACED: characters may keep
// their places in the field where the other kinds have their lists.
template <bool DIAG, bool PLACED = DIAG>
static inline void advance(zstate *S, el *&ip, pool &h) {
  el *old = ip, *n = ip->next;
  if (--old->refcount == 0) {
    if (!(DIAG && printreleases(S))) {
      el *in = PLACED && old->val >= 0 ? nullptr : old->inner;
      free_el(old, h);
      ip = n;
      if (in) unref(S, in, h);
      return;
    }
    if (n) n->refcount++;
    checkfree(S, old, h);
    ip = n;
    return;
  }
  if (n) n->refcount++;
  ip = n;
}

static void trace(zstate *S) {
  errline(S);
  emitc(S, S->err, '\t');
  if (errok(S)) serialize(S, S->stack, S->err, 1);
  if (errok(S)) serialize(S, S->ip, S->err, 0);
  if (errok(S)) serialize(S, S->zerostack, S->err, 0);
  if (errok(S)) emitc(S, S->err, '\n');
}

// "*" works on the two top stack elements in place: the top one is freed
// and the one beneath it takes the result, as popping both and pushing the
// result would leave them. `below` is that stack element, b the value that
// was on top (its count already lowered for the pop).
template <bool DIAG>
static inline void cat(zstate *S, el *below, el *b, pool &h) {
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
      flow<DIAG>(S, "Trying tailcat optimisation.\n");
      if (el *last = chainend<DIAG>(S, a)) {
        flow<DIAG>(S, "Tailcat optimisation succeeded.\n");
        last->next = b;
        r = a;
      }
    }
    if (!r) r = newlazycat(S, a, b, h);
  }
  below->inner = r;
  if (r) r->refcount++;
}

// Always inline: one copy out of line would take the addresses of the
// loop's stack and pool, which then live in memory through the whole loop.
template <bool DIAG>
[[gnu::always_inline]] static inline void concatenate(zstate *S, el *&stack, pool &h) {
  flow<DIAG>(S, "Catting two stack elements.\n");
  el *top = topstack<DIAG>(S, stack, "Stack underflow in *");
  el *b = top->inner;
  if (b) b->refcount--;
  el *below = topstack<DIAG>(S, top->next, "Stack underflow in *");
  stack = below;
  free_el(top, h);
  cat<DIAG>(S, below, b, h);
}

// ip hands over to t, the start of another list (which ip now holds); the
// element it leaves is released if nothing else holds it. t is counted
// first, as the old element may be what holds it. Where a release prints
// nothing, an element that dies here while what it links to lives on (a
// lazy cat run once, most often) is freed on the spot.
template <bool DIAG>
static inline void jump(zstate *S, el *&ip, el *t, pool &h) {
  el *old = ip;
  t->refcount++;
  ip = t;
  if (--old->refcount != 0) return;
  if (!(DIAG && printreleases(S))) {
    el *n = old->next, *in = holdslist(old->val) ? old->inner : nullptr;
    if ((!n || n->refcount > 1) && (!in || in->refcount > 1)) {
      if (n) n->refcount--;
      if (in) in->refcount--;
      free_el(old, h);  // never in a join's memo, as in advance: ip was on it
      return;
    }
  }
  checkfree(S, old, h);
}

// "^" on a non-empty value: what runs next is p followed by the rest of the
// list the "^" stands in.
template <bool DIAG>
[[gnu::always_inline]] static inline void evalp(zstate *S, el *p, el *&ip, el *&zerostack, pool &h) {
  // Tail call: the "^" ends a list nothing else holds, so the continuation
  // waiting behind that list can be joined behind p instead. Not when p
  // starts at this very "^": p's text would change under it and the
  // continuation would run twice.
  if (p != ip) {
    while (ip->refcount == 1 && !ip->next && zerostack) {
      flow<DIAG>(S, "Tailcall optimisation.\n");
      el *c = popstack<DIAG>(S, &zerostack, "Internal error: Zerostack disappeared", h);
      ip->next = c;
      if (c) c->refcount++;
    }
  }
  el *rest = ip->next;
  if (rest) rest->refcount++;
  el *t = nullptr;
  if (p->refcount == 0) {
    flow<DIAG>(S, "Trying tailcat optimisation.\n");
    if (el *last = chainend<DIAG>(S, p)) {
      last->next = rest;
      flow<DIAG>(S, "Tailcat optimisation succeeded.\n");
      t = p;
    }
  }
  S->joined = nullptr;  // p's elements are about to run (see chainend)
  if (!t) t = newlazycat(S, p, rest, h);
  jump<DIAG>(S, ip, t, h);
}

// A lazy cat with a non-empty first part: runs that part, with the rest
// waiting on the zerostack.
template <bool DIAG>
static inline void evalcat(zstate *S, el *&ip, el *&zerostack, pool &h) {
  flow<DIAG>(S, "The cat was nontrivial.\n");
  // An empty continuation does nothing when it is popped, and only count
  // marks show it; not pushing it keeps endless loops in constant memory.
  if (ip->next || (DIAG && showcounts(S))) pushstack(S, &zerostack, ip->next, h);
  jump<DIAG>(S, ip, ip->inner, h);
}

// "~": popping two and pushing them back in turn swaps what the two stack
// elements hold.
template <bool DIAG>
[[gnu::always_inline]] static inline void swaptop(zstate *S, el *stack) {
  el *x = topstack<DIAG>(S, stack, "Stack underflow in ~");
  el *y = topstack<DIAG>(S, x->next, "Stack underflow in ~");
  el *v = x->inner;
  x->inner = y->inner;
  y->inner = v;
}

// "a": the new quote takes the place of the value in its stack element.
template <bool DIAG>
[[gnu::always_inline]] static inline void wraptop(zstate *S, el *stack, pool &h) {
  el *top = topstack<DIAG>(S, stack, "Stack underflow in a");
  top->inner = newel(S, h, VAL_QUOTE, 1, nullptr, top->inner);
}

// "S": pops the top value and writes it to the output.
template <bool DIAG>
static inline void printtop(zstate *S, el *&ip, el *&stack, el *&zerostack, pool &h) {
  flow<DIAG>(S, "Serialising TOS.\n");
  el *v = popstack<DIAG>(S, &stack, "Stack underflow in S", h);
  if (v && v->refcount == 0 && !(DIAG && checkcounts(S))) {
    // Nothing else holds v: where nothing checks counts, it is released in
    // the same walk that writes it.
    S->joined = nullptr;
    Protect(serialize_release(S, v, S->out));
    v = nullptr;
  } else if (v) {
    // Raised around the write: v may be held by nothing just now.
    v->refcount++;
    serialize(S, v, S->out, 0);
    v->refcount--;
  }
  flushout(S);
  if (DIAG && tracesteps(S)) emitc(S, S->out, '\n');
  checkfree(S, v, h);
}

// The dispatch: a value in -64..127 maps to its command through a table, so
// that the switch compiles to one indirect jump.
enum op : unsigned char { OP_UNKNOWN, OP_STACKEL, OP_QUOTE, OP_LAZYCAT, OP_SPAN, OP_DROP, OP_DUP, OP_SWAP, OP_WRAP, OP_PRINT, OP_CAT, OP_EVAL, OP_RUN };
constexpr int OPBASE = -(VAL_SPAN - SPAN_SHORT), OPSIZE = 128 + OPBASE;
struct optable {
  op t[OPSIZE] = {};
  constexpr optable() {
    t[OPBASE + VAL_STACKEL] = OP_STACKEL;
    t[OPBASE + VAL_QUOTE] = OP_QUOTE;
    t[OPBASE + VAL_LAZYCAT] = OP_LAZYCAT;
    t[OPBASE + VAL_RUN] = OP_RUN;
    for (int v = -OPBASE; v <= VAL_SPAN; v++) t[OPBASE + v] = OP_SPAN;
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

// The same for a byte of a span's text: "(" starts a quote, ")" ends the
// span, and a byte of 0x80 or more starts a character that is no command.
struct byteoptable {
  op t[256] = {};
  constexpr void set(char c, op o) { t[static_cast<unsigned char>(c)] = o; }
  constexpr byteoptable() {
    set('(', OP_QUOTE);
    set(')', OP_SPAN);  // the end
    set('!', OP_DROP);
    set(':', OP_DUP);
    set('~', OP_SWAP);
    set('a', OP_WRAP);
    set('S', OP_PRINT);
    set('*', OP_CAT);
    set('^', OP_EVAL);
  }
};
static constexpr byteoptable byteops;

// ip leaves the span or run it was running, whose text has ended: as
// advance, for an element that holds no list. Always inline, as concatenate
// is: out of line it takes the fast loop's ip and pool out of their
// registers.
template <bool RUN>
[[gnu::always_inline]] static inline void endspan(zstate *S, el *&ip, pool &h) {
  el *old = ip, *n = old->next;
  if (--old->refcount == 0) {
    if (RUN) droprun(S, old);
    free_el(old, h);
  } else if (n) {
    n->refcount++;
  }
  ip = n;
}

// The ")" that closes the "(" at p in a run's text, which has no tables:
// found by a scan.
static const unsigned char *runquoteend(const unsigned char *p) {
  size_t depth = 0;
  for (;;) {
    unsigned char c = *++p;
    if (c == '(') {
      depth++;
    } else if (c == ')') {
      if (depth == 0) return p;
      depth--;
    }
  }
}

// A "^" in run s, which something else holds too, leaves the text from
// `after` on to run later: s is cut there, and the rest into pieces that
// each end after a "^" of their own level (or at the end), linked in order,
// so that running s again finds every cut made and no byte of it is copied
// twice. Returns the first piece, counted for s's link and the caller's.
static el *splitrun(zstate *S, el *s, const unsigned char *after, pool &h) {
  runbuf *r = s->run;
  const unsigned char *end = r->bytes() + r->len;
  el *first = nullptr, **link = &first;
  for (const unsigned char *p = after, *q; p < end; p = q) {
    q = p;
    while (q < end && *q != '^') q = *q == '(' ? runquoteend(q) + 1 : q + 1;
    if (q < end) q++;
    el *piece = newrun(S, h, p, static_cast<size_t>(q - p), 1, nullptr);
    *link = piece;
    link = &piece->next;
  }
  *link = s->next;  // the last piece takes over s's link, and its count
  first->refcount = 2;
  s->next = first;
  cutrun(s, static_cast<size_t>(after - (r->bytes() + r->off)));
  return first;
}

// The last element of the value on top of the stack, made a run if it is
// not one, where a quote followed by "*" may append to it; else null. The
// value must be one the stack alone holds (cat finds its count 0 after the
// pop, and chainend does not look at it where the memo applies), and the
// join one that cat would make in place.
static inline el *runtoappend(zstate *S, el *stack) {
  el *a;
  if (!stack || !(a = stack->inner) || a->refcount != 1) return nullptr;
  if (!a->next && isrun(a->val)) return a;  // the value is one run: no walk
  el *last = chainend<false>(S, a);
  if (!last || (!isrun(last->val) && !startrun(S, last))) return nullptr;
  return last;
}

// A quote followed by "*", whose value v (a character, a span or a run,
// made just now: a run is a copy of a quote in a run) nothing else holds:
// v's bytes (a character's, a short span's, or any run's) go into a run at the end of the value on top
// of the stack, where runtoappend finds one. False where the join takes
// the common way. Out of line, and given v alone, so that the fast loop
// keeps its registers.
[[gnu::noinline]] static bool runcat(zstate *S, el *stack, el *v) {
  int32_t k = v->val;
  if (k == VAL_SPAN) return false;  // a long span is not measured
  el *last = runtoappend(S, stack);
  if (!last) return false;
  unsigned char c[16];  // see appendrun
  if (k >= 0) {
    c[0] = static_cast<unsigned char>(k);  // one ASCII character (see runspan)
    appendrun(S, last, c, 1);
  } else if (isrun(k))
    appendrun(S, last, v->run->bytes() + v->run->off, v->run->len - v->run->off);
  else
    appendrun(S, last, v->text, static_cast<size_t>(VAL_SPAN - k));
  return true;
}

// The same for a quote of one ASCII character c, for which no element is
// made (where no step is metered: a metered one takes the element).
[[gnu::noinline]] static bool runcat(zstate *S, el *stack, unsigned char c) {
  el *last = runtoappend(S, stack);
  if (!last) return false;
  runbuf *r = last->run;
  if (r->len + 1 + RUN_ROOM > r->cap) {
    growrun(S, last, 1);
    r = last->run;
  }
  r->bytes()[r->len++] = c;
  r->bytes()[r->len] = ')';
  return true;
}

// The value of a quote in a run's text, from p to its ")" at e: the
// contents copied into a run of their own.
static el *runquote(zstate *S, pool &h, const unsigned char *p, const unsigned char *e) {
  return newrun(S, h, p + 1, static_cast<size_t>(e - p - 1), 0, nullptr);
}

// One step of a metered loop: one of the steps the limit allows (counted
// down in the state from the limit, or from UINT64_MAX where there is none,
// so that the count holds whichever way the run ends) and a unit of work. A
// limit that is reached ends the run before the step. The loop without
// meters counts nothing: a count there would cost it 5 to 15%.
template <bool METER>
[[gnu::always_inline]] static inline void meterstep(zstate *S) {
  if (METER) {
    if (S->stepsleft == 0) fail(S, ZORP_LIMIT, "Step limit reached");
    S->stepsleft--;
    spend(S);
  }
}

// For a "^" at `after` - 1 in the span (or RUN: run) s (last: the "^" ends it;
// mine: nothing else holds it): the rest of the list after the "^", made of
// the rest of the text (a span) and what follows s, counted for the link
// that is to hold it.
template <bool RUN>
[[gnu::always_inline]] static inline el *spanrest(zstate *S, el *s, const unsigned char *after, bool last, bool mine,
                                                  el *&zerostack, pool &h) {
  // the text up to the "^"
  size_t k = static_cast<size_t>(after - (RUN ? s->run->bytes() + s->run->off : s->text));
  el *rest;
  if (last) {
    // A tail call where the list ends here.
    if (mine) {
      while (!s->next && zerostack) {
        el *c = popstack<false>(S, &zerostack, "Internal error: Zerostack disappeared", h);
        s->next = c;
        if (c) c->refcount++;
      }
    }
    rest = s->next;
    if (rest) rest->refcount++;
  } else if (mine) {
    // The span itself becomes the rest.
    if (RUN) {
      s->run->off += k;
    } else {
      if (s->val < VAL_SPAN) s->val += static_cast<int32_t>(k);
      s->text = after;
    }
    s->refcount++;
    rest = s;
  } else if (RUN) {
    rest = splitrun(S, s, after, h);
  } else if (k <= SPAN_SHORT) {
    // Held elsewhere too: the span is cut after the "^" into two, which
    // read as the same text to every holder, so that the next run of it
    // finds the rest made, as a list of elements would.
    rest = newel(S, h, s->val < VAL_SPAN ? s->val + static_cast<int32_t>(k) : VAL_SPAN, 2, s->next, nullptr);
    rest->text = after;
    s->next = rest;
    s->val = VAL_SPAN - static_cast<int32_t>(k);
  } else {
    rest = newel(S, h, s->val < VAL_SPAN ? s->val + static_cast<int32_t>(k) : VAL_SPAN, 1, s->next, nullptr);
    rest->text = after;
    if (s->next) s->next->refcount++;
  }
  return rest;
}

// The end of a "^" in the span ip: ip leaves the span for p, followed by
// rest (see spanrest), as evalp does.
template <bool RUN>
[[gnu::always_inline]] static inline void spanjump(zstate *S, el *&ip, el *p, el *rest, pool &h) {
  el *s = ip, *t = nullptr;
  if (p->refcount == 0)
    if (el *end = chainend<false>(S, p)) {
      end->next = rest;
      t = p;
    }
  S->joined = nullptr;  // p's elements are about to run (see chainend)
  if (!t) t = newlazycat(S, p, rest, h);
  t->refcount++;
  // Should the span die, what it links to is held by rest as well: its
  // count drops and stays above 0.
  if (--s->refcount == 0) {
    el *n = s->next;
    if (RUN) droprun(S, s);
    free_el(s, h);
    if (n) n->refcount--;
  }
  ip = t;
}

// A quote at pc in the text of a span or a run (see runspan): its value is
// pushed, or joined behind the value on top where a "*" follows. Returns
// the place after it.
template <bool METER, bool PLACES, bool RUN>
[[gnu::always_inline]] static inline const unsigned char *spanquote(zstate *S, const unsigned char *pc, el *&stack,
                                                                    pool &h) {
  const unsigned char *e;
  el *v = nullptr;
  if (pc[1] == ')') {
    e = pc + 1;
  } else if (pc[2] == ')' && pc[1] != '(' && pc[1] < 0x80) {
    // One ASCII character: its element, which runs without the steps
    // of entering and leaving a span.
    e = pc + 2;
    if (!METER && !PLACES && pc[3] == '*') {
      // The commonest case of runcat, here: the value on top is one run
      // that nobody else holds, with room for the byte.
      el *a;
      if (stack && (a = stack->inner) && a->refcount == 1 && !a->next && isrun(a->val)) {
        runbuf *r = a->run;
        if (r->len + 1 + RUN_ROOM <= r->cap) {
          r->bytes()[r->len++] = pc[1];
          r->bytes()[r->len] = ')';
          return pc + 4;
        }
      }
      if (runcat(S, stack, pc[1])) return pc + 4;
    }
    v = newel(S, h, pc[1], 0, nullptr, nullptr);
    if (PLACES) v->at = RUN ? 0 : static_cast<uintptr_t>(pc + 1 - S->text.buf);
  } else if (RUN) {
    e = runquoteend(pc);
    v = runquote(S, h, pc, e);
  } else {
    e = quoteend(S->text, pc);
    v = newel(S, h, spanval(static_cast<size_t>(e - pc - 1)), 0, nullptr, nullptr);
    v->text = pc + 1;
  }
  pc = e + 1;
  // A quote followed by "*": as in the element loop (see quotecat).
  if (*pc == '*') {
    meterstep<METER>(S);
    if (PLACES) S->here = where{nullptr, pc};
    if (v && !PLACES && runcat(S, stack, v)) {
      // its bytes taken
      if (RUN && isrun(v->val)) droprun(S, v);
      free_el(v, h);
    } else {
      cat<false>(S, topstack<false>(S, stack, "Stack underflow in *"), v, h);
    }
    pc++;
  } else {
    pushstack(S, &stack, v, h);
  }
  return pc;
}

// Runs ip, a span, in the fast loop: each character of its text is a step,
// as its element would be, and a quote is a step that pushes a span of its
// contents, whose end is found in constant time. The place in the text is
// a local; ip stays on the span, which holds the text, until it ends or a
// "^" leaves it. Leaves ip on what runs next; false when the run stops at
// an unknown command. RUN: ip is a run, whose text is run the same way
// (see the note on runs in underload.h); its bytes have no place in the
// program's text, and a fault in them is reported as in built text.
template <bool METER, bool PLACES, bool RUN = false>
[[gnu::always_inline]] static inline bool runspan(zstate *S, el *&ip, el *&stack, el *&zerostack, pool &h) {
  const unsigned char *pc = RUN ? ip->run->bytes() + ip->run->off : ip->text;
  for (;;) {
    if (PLACES) S->here = where{nullptr, pc};
    // Every character is a step; the ")" at the end is none.
    if (*pc != ')') meterstep<METER>(S);
    switch (byteops.t[*pc]) {
      case OP_SPAN:
        endspan<RUN>(S, ip, h);
        return true;
      case OP_QUOTE:
        pc = spanquote<METER, PLACES, RUN>(S, pc, stack, h);
        break;
      case OP_DROP:
        checkfree(S, popstack<false>(S, &stack, "Stack underflow in !", h), h);
        pc++;
        break;
      case OP_DUP:
        pushstack(S, &stack, topstack<false>(S, stack, "Stack underflow in :")->inner, h);
        pc++;
        break;
      case OP_SWAP:
        swaptop<false>(S, stack);
        pc++;
        break;
      case OP_WRAP:
        wraptop<false>(S, stack, h);
        pc++;
        break;
      case OP_PRINT:
        printtop<false>(S, ip, stack, zerostack, h);
        pc++;
        break;
      case OP_CAT:
        concatenate<false>(S, stack, h);
        pc++;
        break;
      case OP_EVAL: {
        // As evalp, with the rest of the list after the "^" made of the
        // rest of the text (a span) and what follows ip's span. The "^" is
        // the span's last character where the text ends after it, or where
        // the span was cut after it (see spanrest).
        el *s = ip;
        const unsigned char *after = pc + 1;
        bool last = *after == ')' || (!RUN && s->val < VAL_SPAN && after == s->text + (VAL_SPAN - s->val));
        el *p = popstack<false>(S, &stack, "Stack underflow in ^", h);
        if (!p) {
          if (!last) {
            pc++;
            break;
          }
          endspan<RUN>(S, ip, h);  // ip is s
          return true;
        }
        // Nothing else holds the span, so its fields may change; unless it
        // is p itself, whose text would then change under it.
        spanjump<RUN>(S, ip, p, spanrest<RUN>(S, s, after, last, s->refcount == 1 && p != s, zerostack, h), h);
        return true;
      }
      default:
        // A run's bytes have no place of their own: the driver finds the
        // place by running again with places kept, where no run is made.
        if (RUN)
          commandfault(S, ZORP_E_UNKNOWN, utf8at(pc));
        else
          commandfault(S, ZORP_E_UNKNOWN, -1, where{nullptr, pc});
        snprintf(S->msg, sizeof S->msg, "Attempt to execute unknown command %d", static_cast<int>(S->fault.command));
        emitf(S, S->err, "%s\n", S->msg);
        return false;
    }
  }
}

// What comes before each step of the checking loop: the trace line, and
// the hook, with the state up to date for it. A trace line costs far more
// than the unit of work its step is metered as, so the meters' chunks
// would let an interrupt wait for thousands of lines: it is looked for here,
// after each (and after the hook, which may ask for one).
[[gnu::always_inline]] static inline void before(zstate *S, el *ip, el *stack, el *zerostack, pool &h) {
  savestate();
  if (tracesteps(S)) trace(S);
  if (S->hook) {
    int stop;
    Protect(stop = callhook(S));
    if (stop) fail(S, ZORP_INTERRUPTED, "Interrupted");
  }
  poll(S);
}

// A quote followed by "*" (a constant joined behind the top value), below
// level 3, where no trace shows the state between the two steps: the quoted
// list goes straight to the join, without a stack element of its own. Until
// both elements have been passed, the quote still holds that list. The
// "*" is a step all the same, metered here. This moves past the quote; the
// loop moves past the "*".
template <bool METER, bool PLACED>
[[gnu::always_inline]] static inline void quotecat(zstate *S, el *&ip, el *&stack, pool &h) {
  meterstep<METER>(S);
  cat<false>(S, topstack<false>(S, stack, "Stack underflow in *"), ip->inner, h);
  advance<false, PLACED>(S, ip, h);
}

// Runs ip, a run, as runspan runs a span, on the machine state in S: out of
// line, so that the loop that runs spans keeps its registers, and with
// copies of its own.
template <bool METER, bool PLACES>
[[gnu::noinline]] static bool runrun(zstate *S) {
  el *ip = S->ip, *stack = S->stack, *zerostack = S->zerostack;
  pool h = S->heap;
  bool ok = runspan<METER, PLACES, true>(S, ip, stack, zerostack, h);
  savestate();
  return ok;
}

// Runs the run at ip in runrun, the loop's registers saved around the call.
template <bool METER, bool PLACES>
[[gnu::always_inline]] static inline bool enterrun(zstate *S, el *&ip, el *&stack, el *&zerostack, pool &h) {
  savestate();
  bool ok = runrun<METER, PLACES>(S);
  ip = S->ip, stack = S->stack, zerostack = S->zerostack, h = S->heap;
  return ok;
}

// The outer loop takes up the continuations waiting on the zerostack, the
// inner one runs steps while ip is on an element. Every command leaves ip
// where it was and the advance after the dispatch moves it on; a command
// that jumps sets ip itself, to an element, and skips that advance with
// `continue`.
//
// METER: the run is metered (see evaluate), and every step spends a unit
// of work and one of the steps allowed. Otherwise the loop looks for an interrupt
// only where it enters a lazy cat. Between two of those it runs through
// lists that exist, and a "^" that joins in place moves a value nobody else
// holds in front of them: running any text twice takes a copy (":"), and
// running a value that is held elsewhere takes a lazy cat. So a run that
// goes on enters lazy cats all the time, and one that does not ends soon.
//
// PLACES: the loop keeps the place of the command it runs (`here`), for the
// report of its failure (see commandfault in state.cpp). The checking loop
// (DIAG) has it in ip, which it brings up to date for every step, and the
// elements hold their places. The fast loop keeps none but the byte of an
// unknown command in a text: handing a place to each pop's failure path
// costs it several percent of the instructions of a run. Such a failure is
// rare and ends the run, so the driver then runs the same program again,
// as it ran, in a copy of the fast loop that keeps places (see findplace in
// api.cpp).
template <bool DIAG, bool METER, bool PLACES = false>
static int run(zstate *S) {
  constexpr bool PLACED = DIAG || PLACES;
  el *ip = S->ip, *stack = S->stack, *zerostack = S->zerostack;
  pool h = S->heap;
  int status = 0;
  for (;;) {
    while (!ip) {
      if (!zerostack) goto done;
      flow<DIAG>(S, "Moving back in zerostack.\n");
      ip = popstack<DIAG>(S, &zerostack, "Internal error: Zerostack disappeared", h);
      if (ip) ip->refcount++;
    }
    do {
      // A lazy cat is no step: whether a join made one depends on how the
      // loop holds the text (and at level 3 its trace line is the same as
      // the next one), and the steps are the same in every loop. A span's
      // steps are its characters (runspan).
      if (ip->val != VAL_LAZYCAT && !isspan(ip->val) && !isrun(ip->val)) meterstep<METER>(S);
      if (DIAG) before(S, ip, stack, zerostack, h);
      if (PLACES) S->here = where{ip->next && ip->val == VAL_QUOTE && ip->next->val == '*' ? ip->next : ip, nullptr};
      switch (opof(ip->val)) {
        case OP_STACKEL:
          error(S, "Internal error: Stack element found in program");
        case OP_QUOTE:
          if (!DIAG && ip->next && ip->next->val == '*') {
            quotecat<METER, PLACES>(S, ip, stack, h);
            break;
          }
          flow<DIAG>(S, "Pushing to the stack.\n");
          pushstack(S, &stack, ip->inner, h);
          break;
        case OP_SPAN:
          // The checking loop runs elements only (the reader makes them
          // from level 3 on and wherever a hook is set).
          if (DIAG) error(S, "Internal error: Text found in a checked run");
          if (!runspan<METER, PLACES>(S, ip, stack, zerostack, h)) {
            status = 1;
            goto done;
          }
          continue;  // moved on
        case OP_RUN:  // made below level 3 only, as spans are
          if (DIAG) error(S, "Internal error: Text found in a checked run");
          status = enterrun<METER, PLACES>(S, ip, stack, zerostack, h) ? 0 : 1;
          if (status) goto done;
          continue;  // moved on
        case OP_LAZYCAT:
          flow<DIAG>(S, "Evaluating a lazy cat.\n");
          if (ip->inner) {
            if (!METER) poll(S);
            evalcat<DIAG>(S, ip, zerostack, h);
            continue;  // jumped
          }
          break;
        case OP_DROP:
          flow<DIAG>(S, "Popping the stack.\n");
          checkfree(S, popstack<DIAG>(S, &stack, "Stack underflow in !", h), h);
          break;
        case OP_DUP:
          // Popping and pushing twice leaves the stack element in place and
          // one more above it.
          flow<DIAG>(S, "Duplicating the top stack element.\n");
          pushstack(S, &stack, topstack<DIAG>(S, stack, "Stack underflow in :")->inner, h);
          break;
        case OP_SWAP:
          flow<DIAG>(S, "Swapping stack elements.\n");
          swaptop<DIAG>(S, stack);
          break;
        case OP_WRAP:
          flow<DIAG>(S, "Wrapping the top stack element.\n");
          wraptop<DIAG>(S, stack, h);
          break;
        case OP_PRINT:
          printtop<DIAG>(S, ip, stack, zerostack, h);
          break;
        case OP_CAT:
          concatenate<DIAG>(S, stack, h);
          break;
        case OP_EVAL:
          flow<DIAG>(S, "Evalling the stack.\n");
          if (el *p = popstack<DIAG>(S, &stack, "Stack underflow in ^", h)) {
            evalp<DIAG>(S, p, ip, zerostack, h);
            continue;  // jumped
          }
          break;
        case OP_UNKNOWN:
          commandfault(S, ZORP_E_UNKNOWN, ip->val);
          snprintf(S->msg, sizeof S->msg, "Attempt to execute unknown command %d", static_cast<int>(ip->val));
          emitf(S, S->err, "%s\n", S->msg);
          status = 1;
          goto done;
      }
      advance<DIAG, PLACED>(S, ip, h);
    } while (ip);
  }
done:
  savestate();
  return status;
}

int runplaced(zstate *S) { return run<false, false, true>(S); }

int evaluate(zstate *S) {
  // Steps and work are counted where a limit or a pulse needs them, and
  // wherever the checking loop runs, which costs more than the count.
  S->metered = S->steplimit || S->worklimit || S->pulse || S->hook || tracesteps(S);
  int status;
  if (tracesteps(S) || S->hook)
    status = run<true, true>(S);
  else if (S->metered)
    status = run<false, true>(S);
  else
    status = run<false, false>(S);
  if (status != 0) return 1;
  if (S->keepstack) handstack(S);
  if (warnatend(S) && S->stack) emits(S, S->err, "Warning: Stack was not empty at program exit\n");
  if (tracesteps(S)) {
    errline(S);
    serialize(S, S->stack, S->err, 1);
    if (errok(S)) emitc(S, S->err, '\n');
  }
  if (freeatend(S))
    while (S->stack) checkfree(S, popstack(S, &S->stack, "Internal error: Stack has inconsistent size", S->heap), S->heap);
  return 0;
}

}  // namespace zorp
