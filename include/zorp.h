/* zorp: an interpreter for Underload and Underlambda, as a library.
 *
 * Everything a run needs lives in one zorp_State: several states may run at
 * once on different threads, and a step hook of one state may run programs
 * on another. A state is used by one thread at a time; only zorp_interrupt
 * may be called on it from elsewhere.
 *
 * A run never ends the process, never jumps past its caller and writes only
 * through the writers set here: without them its output is dropped. After
 * any failure the same state runs the next program as a fresh one would.
 *
 * Arguments are checked: a null state, or a null pointer where a call needs
 * one, makes a call that returns a status return ZORP_BADCALL and do
 * nothing (with a message in zorp_message where there is a state); the
 * others do nothing and return 0, null or "", as said where they are
 * declared. A call refused with ZORP_BADCALL outside a run is also the last
 * failure that zorp_error reports (kind ZORP_E_BADCALL).
 *
 * Callbacks (the allocator, the writers, the reader, the pulse and the step
 * hook) may fail as their types say, and may also leave the run without
 * returning, by a C++ exception or a longjmp to a point outside zorp_run.
 * The state then stays usable: its next call gives back what the abandoned
 * run held and goes on as after any run, and zorp_free gives back
 * everything. Until then zorp_message, zorp_error and zorp_stats say what
 * they said when that callback was called.
 *
 * While one of its callbacks runs, a state may be asked only what does not
 * change it: zorp_message, zorp_error, zorp_stats, zorp_stacksize,
 * zorp_stackvalue, zorp_interrupt, and from the step hook the view calls
 * and zorp_text with its view. Every other call on that state (zorp_run,
 * zorp_runreader, zorp_runfile, the setters, zorp_push, zorp_clearpush,
 * zorp_keepstack) is refused, changing nothing: ZORP_BADCALL and the
 * message "<call>: called during a run of the same state" (zorp_free frees
 * nothing and leaves that message). Other states may be used freely. Such a
 * call is told from one made after a callback left the run by its thread
 * (that of the run), its depth in the stack (below the callback's caller)
 * and a mark that the caller keeps on the stack while the callback runs. A
 * call made after the jump, from deeper in the stack than the callback was
 * and over a mark that nothing has written over since, is taken for one
 * from inside and refused; such a call from higher up is not. So a callback
 * must not hand its state to another thread, nor to code on another stack
 * (a coroutine or fiber it switches to), while it runs; and a signal
 * handler may call zorp_interrupt alone.
 *
 * Compiles as C11 and as C++. */
#ifndef ZORP_H
#define ZORP_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define ZORP_API
#elif defined(__GNUC__)
#define ZORP_API __attribute__((visibility("default")))
#else
#define ZORP_API
#endif

/* The library's version. CMake, pkg-config and the packages take theirs
 * from these lines. */
#define ZORP_VERSION_MAJOR 0
#define ZORP_VERSION_MINOR 1
#define ZORP_VERSION_PATCH 0
#define ZORP_VERSION_STRING "0.1.0"
/* The version of the library actually loaded, as ZORP_VERSION_STRING. */
ZORP_API const char *zorp_version(void);

typedef struct zorp_State zorp_State;

/* How a run ended. The command-line interpreter exits with 0 for ZORP_OK
 * and 1 for every other status. */
typedef enum zorp_Status {
  ZORP_OK = 0,          /* the program ran to its end */
  ZORP_FAILED = 1,      /* the program failed: an error, an unknown command,
                           unbalanced or undecodable text, a failed read */
  ZORP_NOMEM = 2,       /* "Out of memory" */
  ZORP_WRITEFAIL = 3,   /* the output writer failed: "Could not write to
                           standard output: <reason>" */
  ZORP_LIMIT = 4,       /* a limit of zorp_setlimits was reached */
  ZORP_INTERRUPTED = 5, /* zorp_interrupt, or a step hook, stopped it */
  ZORP_BADCALL = 6      /* a call with arguments out of range; nothing ran */
} zorp_Status;

/* The language modes: both run the same commands. */
enum { ZORP_UNDERLOAD = 1, ZORP_UNDERLAMBDA = 2 };

/* Debug levels run from 0 (nothing) to ZORP_MAXLEVEL; each adds features
 * to those below it (level 4 adds none). zorp_features gives the mask of
 * a level (0 for one out of range). */
#define ZORP_MAXLEVEL 7
enum {
  ZORP_WARN = 1,      /* 1: a warning for values left on the stack */
  ZORP_FREEATEND = 2, /* 2: the stack released at the end */
  ZORP_TRACE = 4,     /* 3: a trace line per step, the final stack, and a
                         newline after each "S" */
  ZORP_CHECK = 8,     /* 5: printing an element held by nothing is fatal */
  ZORP_COUNTS = 16,   /* 6: count marks before printed elements */
  ZORP_RELEASES = 32, /* 6: a "[free] " line per release */
  ZORP_FLOW = 64      /* 7: flow messages and "[z]" marks */
};
ZORP_API unsigned zorp_features(int level);

/* The allocator: as realloc when nsize > 0 (ptr null for a new block of
 * nsize bytes), as free when nsize == 0 (ptr may be null then); osize is
 * the block's size as the state asked for it, 0 for a new one. Returns null
 * when it cannot allocate: the run then ends with ZORP_NOMEM, and the state
 * stays usable. Blocks need only malloc's alignment. */
typedef void *(*zorp_Alloc)(void *ud, void *ptr, size_t osize, size_t nsize);

/* A writer takes n bytes at p and returns 0, or an errno value when they
 * could not be written. A call with n == 0 asks it to pass on what it holds
 * (as fflush does): the state makes it after each "S" and at the end of a
 * run. For the output, the first failure ends the run with ZORP_WRITEFAIL,
 * with the reason of the first failed write: at once when it comes while a
 * value is being written (the rest of a long text is not walked), else at
 * the next of those points. What the error writer returns is ignored. */
typedef int (*zorp_Writer)(void *ud, const void *p, size_t n);

/* A reader fills up to cap bytes at buf and returns how many, 0 at the end
 * of the program, or minus an errno value when the read failed. */
typedef ptrdiff_t (*zorp_Reader)(void *ud, void *buf, size_t cap);

/* A new state (mode Underload, level 0, no writers, no limits, no hook), or
 * null when there is no memory. alloc null: the C library's, with element
 * blocks mapped from the system; the state then keeps its first block
 * (1 MiB) from one run to the next while the runs need no more. */
ZORP_API zorp_State *zorp_new(zorp_Alloc alloc, void *ud);
/* Gives back everything the state holds, also after a run that a callback
 * left. Z null: nothing. From inside Z's own run: refused, frees nothing. */
ZORP_API void zorp_free(zorp_State *Z);

/* The settings below are for the runs that follow, and return ZORP_OK, or
 * ZORP_BADCALL (changing nothing) for a null state, a value out of range or
 * a call from inside the state's own run.
 *
 * The mode (ZORP_UNDERLOAD or ZORP_UNDERLAMBDA) and the debug level (0 to
 * ZORP_MAXLEVEL). */
ZORP_API int zorp_setmode(zorp_State *Z, int mode);
ZORP_API int zorp_setlevel(zorp_State *Z, int level);

/* The program's output and the diagnostics (messages, warnings, traces). A
 * null writer drops what it is given. */
ZORP_API int zorp_setoutput(zorp_State *Z, zorp_Writer w, void *ud);
ZORP_API int zorp_seterror(zorp_State *Z, zorp_Writer w, void *ud);
/* The same to a stdio stream, which the caller keeps open for the run; a
 * null stream drops, as a null writer. */
ZORP_API int zorp_setoutputfile(zorp_State *Z, FILE *f);
ZORP_API int zorp_seterrorfile(zorp_State *Z, FILE *f);

/* Runs the program in prog[0, len) and returns its zorp_Status. Every
 * failure writes its message to the error writer, as the command-line
 * interpreter does ("Error: <message>" for most). ZORP_BADCALL, with
 * nothing run or written, for a null state, prog null with len > 0, or a
 * call from inside Z's own run (prog may be null when len is 0). */
ZORP_API int zorp_run(zorp_State *Z, const void *prog, size_t len);
/* The same, the program read through r; a failed read ends the run with
 * ZORP_FAILED and "<name>: <reason>". */
ZORP_API int zorp_runreader(zorp_State *Z, zorp_Reader r, void *ud, const char *name);
/* The same, read from a stdio stream (opened in binary mode), to its first
 * end of file. */
ZORP_API int zorp_runfile(zorp_State *Z, FILE *f, const char *name);

/* The message of the last run that did not end with ZORP_OK, without its
 * "Error: " (such as "Out of memory"), or "" after one that did; or that of
 * the last call refused with ZORP_BADCALL since, "<call>: <why>". Valid
 * until the next call on Z. Always a string: "" for a null state. */
ZORP_API const char *zorp_message(const zorp_State *Z);

/* What the last run's failure was, and where. */
typedef enum zorp_ErrorKind {
  ZORP_E_NONE = 0,       /* the last run succeeded (or none ran) */
  ZORP_E_UNMATCHED = 1,  /* the reader met a ")" that closes nothing */
  ZORP_E_UNCLOSED = 2,   /* the program ended inside a "(" */
  ZORP_E_UNDECODABLE = 3,/* bytes that are not UTF-8 */
  ZORP_E_UNKNOWN = 4,    /* an unknown command */
  ZORP_E_UNDERFLOW = 5,  /* too few values for a command */
  ZORP_E_NOMEM = 6,      /* out of memory */
  ZORP_E_LIMIT = 7,      /* a limit of zorp_setlimits */
  ZORP_E_INTERRUPT = 8,  /* zorp_interrupt or a step hook */
  ZORP_E_WRITE = 9,      /* the output could not be written */
  ZORP_E_READ = 10,      /* the program could not be read */
  ZORP_E_BADVALUE = 11,  /* a value given with zorp_push is not a text */
  ZORP_E_INTERNAL = 12,  /* a sanity check or an internal error */
  ZORP_E_BADCALL = 13    /* a call refused with ZORP_BADCALL */
} zorp_ErrorKind;

typedef struct zorp_Error {
  int kind;        /* a zorp_ErrorKind */
  int status;      /* the zorp_Status the run ended with */
  int32_t command; /* the command at fault (ZORP_E_UNKNOWN, ZORP_E_UNDERFLOW)
                      as a code point, else -1 */
  int built;       /* 1: the command was in text the program built and ran,
                      so it has no place in the program as written */
  int64_t offset;  /* the byte offset from 0 in the program as written of the
                      command or of the reader's fault; -1 when none */
} zorp_Error;

/* Fills *info with the last run's failure (kind ZORP_E_NONE after a run
 * that succeeded). Returns that run's status; ZORP_BADCALL, filling
 * nothing, when Z or info is null. */
ZORP_API int zorp_error(const zorp_State *Z, zorp_Error *info);

/* ------------------------------------------------- the stack in and out --
 * zorp_push gives the next run a value on its stack before it starts: the
 * text[0, len) is checked as a quote's contents are (UTF-8, balanced
 * parentheses) and kept by the state until that run; the value pushed
 * last is the top. ZORP_FAILED with a message when the text is not one. */
ZORP_API int zorp_push(zorp_State *Z, const void *text, size_t len);
/* Drops the values pushed for the next run. */
ZORP_API void zorp_clearpush(zorp_State *Z);
/* keep 1: the runs that follow hand the values left on the stack to the
 * host, top first, before the end-of-run report (which then sees an empty
 * stack); 0 (the default): they are reported and released as the command
 * line does. */
ZORP_API int zorp_keepstack(zorp_State *Z, int keep);
/* The values the last run left and handed over: how many, and the text of
 * the i-th from the top (0 is the top), valid until the next run or
 * zorp_free; null when i is out of range. */
ZORP_API size_t zorp_stacksize(const zorp_State *Z);
ZORP_API const char *zorp_stackvalue(const zorp_State *Z, size_t i, size_t *len);

/* What the last run did. */
typedef struct zorp_Stats {
  uint64_t steps;     /* steps run, as the level-3 trace shows them */
  uint64_t work;      /* units of work, as the work limit counts them */
  uint64_t outbytes;  /* bytes passed to the output writer */
  uint64_t peakmem;   /* the peak of element memory, in bytes */
} zorp_Stats;
/* Z or st null: nothing. */
ZORP_API void zorp_stats(const zorp_State *Z, zorp_Stats *st);

/* Limits for the runs that follow, 0 for none: steps run; units of work
 * (a step, an element written, a byte of a text written again); bytes
 * passed to the output writer. Reaching one ends the run with ZORP_LIMIT
 * and "Step limit reached", "Work limit reached" or "Output limit reached".
 * Returns as the settings above. */
ZORP_API int zorp_setlimits(zorp_State *Z, uint64_t steps, uint64_t work, uint64_t outbytes);

/* Asks the run of Z under way (or, if none is, the next one) to stop: it
 * ends with ZORP_INTERRUPTED and "Interrupted" within a short while (well
 * under a millisecond of work for a loop, a few for a long text). A run
 * that ends first, by itself, clears the request. Safe from another thread
 * and from a signal handler. Z null: nothing. */
ZORP_API void zorp_interrupt(zorp_State *Z);

/* Called about every 65,536 units of work while a run goes on, for a host
 * that passes on held-back output, or watches time; null for none. */
typedef void (*zorp_Pulse)(void *ud);
ZORP_API int zorp_setpulse(zorp_State *Z, zorp_Pulse p, void *ud);

/* ------------------------------------------------------------ stepping --
 * The machine between two steps, as a step hook sees it. Every pointer is
 * valid only until the hook returns, and nothing may be changed. */
typedef struct zorp_View zorp_View;
typedef struct zorp_Value zorp_Value; /* a list: a value, or program text */
typedef struct zorp_Cell zorp_Cell;   /* one entry of a stack */

/* Called before every step, as the trace of level 3 would be; returns 0
 * to go on, anything else to end the run with ZORP_INTERRUPTED. While a hook
 * is set, runs take the checking loop (slower, same bytes at every level).
 * What the hook may do with Z itself is said at the top. */
typedef int (*zorp_Hook)(void *ud, const zorp_View *v);
ZORP_API int zorp_sethook(zorp_State *Z, zorp_Hook h, void *ud);

/* The top entry of the data stack, of the stack of continuations (the most
 * recent first), or null when it is empty; the entry beneath one; the value
 * an entry holds (null: the empty value). A null view or cell gives null. */
ZORP_API const zorp_Cell *zorp_view_stack(const zorp_View *v);
ZORP_API const zorp_Cell *zorp_view_conts(const zorp_View *v);
ZORP_API const zorp_Cell *zorp_cell_below(const zorp_Cell *c);
ZORP_API const zorp_Value *zorp_cell_value(const zorp_Cell *c);
/* The rest of the current list, from the element about to run. */
ZORP_API const zorp_Value *zorp_view_rest(const zorp_View *v);
/* Writes the text of x (as "S" would print it, without marks) to buf, at
 * most cap bytes, and returns how many; *cut (if not null) is set to 1 when
 * the text is longer, else 0. buf null: as cap 0. v null: 0, and *cut 0. */
ZORP_API size_t zorp_text(const zorp_View *v, const zorp_Value *x, char *buf, size_t cap, int *cut);

#ifdef __cplusplus
}
#endif
#endif
