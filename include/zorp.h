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
 * While one of its callbacks runs (the allocator also where zorp_push,
 * zorp_clearpush or zorp_free calls it), a state may be asked only what
 * does not change it: zorp_message, zorp_error, zorp_stats, zorp_stacksize,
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
 * the next of those points. A failure of the error writer ends only the
 * diagnostic line it was given part of (a trace line, the final stack, a
 * "[free] " line): the rest of that line is not written, and the run goes
 * on. */
typedef int (*zorp_Writer)(void *ud, const void *p, size_t n);

/* A reader fills up to cap bytes at buf and returns how many, 0 at the end
 * of the program, or minus an errno value (1 to INT_MAX) when the read
 * failed. Any other value (more than cap, less than -INT_MAX) ends the run
 * with ZORP_BADCALL and "Reader returned more bytes than it was asked for"
 * or "Reader returned a value out of range". The text is checked as it
 * comes: the reader is not asked again after the end, nor once what it gave
 * has a fault that no later byte can undo (an undecodable byte, a ")" that
 * closes nothing); the run then fails as it would with the whole text. */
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
 * ZORP_FAILED and "<name>: <reason>" (name null: "program"). r null:
 * ZORP_BADCALL, nothing run or written, and "zorp_runreader: the reader is
 * null". */
ZORP_API int zorp_runreader(zorp_State *Z, zorp_Reader r, void *ud, const char *name);
/* The same, read from a stdio stream (opened in binary mode), to its first
 * end of file. f null: ZORP_BADCALL, nothing run or written, and
 * "zorp_runfile: the stream is null". */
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
  int built;       /* 1: the command came from text that is not part of the
                      program as written (a value given with zorp_push);
                      offset is then -1 */
  int64_t offset;  /* the byte offset from 0 in the program as written of the
                      command's first byte, or of the reader's fault (for
                      ZORP_E_BADVALUE: in the value refused); -1 when none */
} zorp_Error;

/* The reader's faults come before anything runs, the first in the text
 * first, at: ZORP_E_UNMATCHED, the ")"; ZORP_E_UNCLOSED, the last "(" left
 * open, which a ")" at the end would close; ZORP_E_UNDECODABLE, the first
 * byte of the character that cannot be decoded (the byte that cannot start
 * one, or the lead byte of one whose other bytes are wrong or missing).
 * ZORP_E_READ has none (-1). */
/* Fills *info with the last run's failure (kind ZORP_E_NONE after a run
 * that succeeded). Returns that run's status; ZORP_BADCALL, filling
 * nothing, when Z or info is null.
 *
 * A program builds its texts only from its own characters, and each keeps
 * its place: a command run from a quote through "^", from a copy, or from a
 * text joined with "*" or made with "a" has the offset of its character in
 * the program as written. The fast loop (below level 3 without a hook)
 * keeps no places: where a command fails in it, the run ends by running the
 * program again up to that command, writing nothing and calling no callback
 * but the allocator, to find its place. Such a failing run takes about
 * twice as long, unless places are off (zorp_setplaces). The offset stays -1 where that second pass ends otherwise
 * (zorp_interrupt, no memory), and for a program of 4 GiB or more run
 * below level 3 without a hook. */
ZORP_API int zorp_error(const zorp_State *Z, zorp_Error *info);
/* Whether the runs that follow find that place (on: 1, as a new state
 * does) or not (0: no second pass; the offset of such a failure is -1 and
 * built 0, and nothing else of the run changes). A host that does not show
 * places, as the command-line interpreter, turns them off. ZORP_BADCALL for
 * a null state, a value other than 0 or 1, or a call during a run of Z. */
ZORP_API int zorp_setplaces(zorp_State *Z, int on);

/* ------------------------------------------------- the stack in and out --
 * zorp_push gives the next run a value on its stack before it starts: a
 * copy of text[0, len) (text may be null when len is 0: the empty value),
 * which must be a quote's contents: UTF-8 as the reader takes it (one to
 * six bytes, shortest forms) and parentheses that match. Values pushed one
 * after another are on the stack in that order, the last on top, and the
 * next run starts as the program with them quoted in front of it would be
 * after those quotes (a step fewer for each): its stdout, status and
 * message are the same, and so is its stderr at every level but for the
 * lines of those first steps (from level 3 the trace shows the values on
 * the stack from its first line, and has no line, release or flow message
 * for the quotes). Pushing
 * takes no step and no unit of work. A command that runs from a value has
 * no place in the program (zorp_Error.built 1).
 *
 * The next run takes the values, whichever way it ends. Returns ZORP_OK;
 * ZORP_FAILED for a text that is no value, which is not pushed (the values
 * pushed before stay), with zorp_message "Value not pushed: <why> at byte
 * <n>" and zorp_error's kind ZORP_E_BADVALUE and offset n, the byte of the
 * value at fault (for a "(" left open, the first one); ZORP_NOMEM with "Out
 * of memory"; ZORP_BADCALL for a null Z, a null text with len > 0, or a
 * call during a run of Z. */
ZORP_API int zorp_push(zorp_State *Z, const void *text, size_t len);
/* Drops the values pushed for the next run, and gives back their memory;
 * nothing during a run of Z. */
ZORP_API void zorp_clearpush(zorp_State *Z);
/* keep 1: a run that comes to its end hands the values it leaves on the
 * stack to the host, as texts, before its end-of-run report, which then
 * sees an empty stack (no warning at level 1, nothing released at level 2,
 * and at level 3 an empty final stack); the values are not released one by
 * one (no "[free] " lines) but with the rest of the run's memory. keep 0
 * (the default): they are reported and released as the command line does,
 * and nothing is handed over. ZORP_BADCALL for another keep, and during a
 * run of Z. Handing over is the run's work: it counts against the work
 * limit, an interrupt stops it, and out of memory fails the run. */
ZORP_API int zorp_keepstack(zorp_State *Z, int keep);
/* The values the last run handed over: how many (0 after a run that did
 * not end with ZORP_OK, which hands over nothing, or that a callback left,
 * during a run, and before any run), and
 * the text of the i-th from the top (0 is the top) as "S" would print it,
 * with its length in *len (if len is not null) and a 0 byte after it (the
 * text may hold 0 bytes of its own); null and *len 0 when i is out of
 * range. The texts are kept, and valid, until the next run or zorp_free. */
ZORP_API size_t zorp_stacksize(const zorp_State *Z);
ZORP_API const char *zorp_stackvalue(const zorp_State *Z, size_t i, size_t *len);

/* What the last run did, however it ended (a run cut short: up to where it
 * stopped; a program the reader refused: no steps). Called during a run,
 * from its callbacks, or after a callback left a run by a throw or a
 * longjmp: what that run has done so far. Steps and work are
 * counted only in a metered run: one with a limit, a pulse or a step hook
 * set, or at level 3 and above. Below level 3 without any of these the
 * loop counts neither (a count would cost it 5 to 15%), and both are 0; a
 * step limit of UINT64_MAX has them counted at the cost of the meter. */
typedef struct zorp_Stats {
  uint64_t steps;     /* steps run, as the step limit counts them */
  uint64_t work;      /* units of work, as the work limit counts them */
  uint64_t outbytes;  /* bytes passed to the output writer (at level 3 and
                         above with the newline after each "S") */
  uint64_t peakmem;   /* the peak of the values' memory: the elements handed
                         out fresh, in bytes (sizeof of one element each),
                         which is the most that were live at once, rounded
                         up to a batch of 64, together with the buffers that
                         hold text built below level 3 */
} zorp_Stats;
/* Z or st null: nothing. */
ZORP_API void zorp_stats(const zorp_State *Z, zorp_Stats *st);

/* Limits for the runs that follow, 0 for none: steps run; units of work;
 * bytes passed to the output writer. Reaching one ends the run with
 * ZORP_LIMIT and "Step limit reached", "Work limit reached" or "Output limit
 * reached", before the step that would pass it. Returns as the settings
 * above.
 *
 * A step is a command or a quote run: a line of the level-3 trace, except
 * for a line that shows the same as the next one, which is a lazy cat
 * taken up (whether a join makes one depends on how the loop holds the
 * text). A quote followed by "*" is two steps. A unit of work is a step or
 * a byte of the text "S" writes (count marks and the level-3 newline
 * aside); a trace is no work. So the steps and the work of a run are the
 * same at every level and with or without a step hook. */
ZORP_API int zorp_setlimits(zorp_State *Z, uint64_t steps, uint64_t work, uint64_t outbytes);

/* Asks a run of Z to stop: the run under way, or, when none is, the next
 * one, which then stops before it reads its program; never a later one (a
 * run that ends first, by itself, clears the request). The run ends with
 * ZORP_INTERRUPTED and "Interrupted" within a short while: well under a
 * millisecond of work for a loop, a few milliseconds for a long text; while
 * zorp_runfile waits for input from a pipe, terminal or socket, within
 * about 10 ms (with glibc, musl and the BSD C libraries, whose stream
 * buffers can be looked at; on Windows the wait is not cut short). A
 * reader of zorp_runreader is not cut short: the request is seen when it
 * returns. Safe from another thread and from a signal handler. Z null:
 * nothing. */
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

/* Called before every step and every lazy cat taken up, as the trace of
 * level 3 would be (so a hook may be called more often than the steps
 * zorp_setlimits counts; a step it stops is counted); returns 0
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
