"""Run Underload and Underlambda programs from Python.

    >>> import zorp
    >>> r = zorp.run("(Hello, world!)S")
    >>> r.stdout
    b'Hello, world!'
    >>> r.ok, r.status
    (True, <Status.OK: 0>)

`run` runs one program on a state of its own; a `State` runs many, one
after another, and is closed at the end of a ``with`` block. A run gives
back a `Result`: the bytes of standard output and standard error as the
command-line interpreter would write them at the same debug level, the
status, the message and place of a failure (`Error`), the values left on
the stack and what the run did (`Stats`).

While a program runs the GIL is released (a callable, ``output``,
``error`` or ``on_step``, takes it back while it runs): other threads go
on, and several threads run programs at once. Ctrl-C (KeyboardInterrupt) stops a run on the
main thread; ``timeout=`` stops a run on any thread. An exception raised by
a callable stops the run and comes out of `run` as it was; the state stays
usable either way.
"""
from __future__ import annotations

import enum
import queue
import threading
from dataclasses import dataclass
from typing import Any, Callable, Generator, Iterable, Optional, Tuple, Union

from . import _zorp

__all__ = [
    "run", "State", "Result", "Error", "ErrorKind", "Stats", "Status", "Step",
    "MAXLEVEL", "__version__",
]

#: The version of the library inside, as zorp.h gives it.
__version__: str = _zorp.version

#: The highest debug level.
MAXLEVEL = 7

Program = Union[str, bytes, bytearray, memoryview]


class Status(enum.IntEnum):
    """How a run ended (zorp_Status). The command line exits with 0 for OK
    and 1 for every other status."""
    OK = 0           #: the program ran to its end
    FAILED = 1       #: an error, an unknown command, unbalanced or undecodable text
    NOMEM = 2        #: out of memory
    WRITEFAIL = 3    #: an output callable raised
    LIMIT = 4        #: max_steps, max_work or max_output was reached
    INTERRUPTED = 5  #: Ctrl-C, timeout=, interrupt(), or on_step stopped it
    BADCALL = 6      #: the call was refused; nothing ran


class ErrorKind(enum.IntEnum):
    """What a failure was (zorp_ErrorKind)."""
    NONE = 0
    UNMATCHED = 1    #: a ")" that closes nothing
    UNCLOSED = 2     #: the program ended inside a "("
    UNDECODABLE = 3  #: bytes that are not UTF-8
    UNKNOWN = 4      #: an unknown command
    UNDERFLOW = 5    #: too few values for a command
    NOMEM = 6
    LIMIT = 7
    INTERRUPT = 8
    WRITE = 9
    READ = 10
    BADVALUE = 11    #: a stack value that is not a text
    INTERNAL = 12
    BADCALL = 13


@dataclass(frozen=True)
class Error:
    """Where and why a run failed."""
    kind: ErrorKind
    #: The byte offset from 0 in the program as given of the command or of
    #: the reader's fault; None where there is none (or the command was in
    #: text the program built, see `built`).
    offset: Optional[int]
    #: The command at fault (UNKNOWN, UNDERFLOW) as a code point, else None.
    command: Optional[int]
    #: True when the command was in text the program built and ran.
    built: bool
    #: The message, without "Error: " (as `Result.message`).
    message: str


@dataclass(frozen=True)
class Stats:
    """What a run did."""
    steps: int     #: steps run, as the level-3 trace shows them
    work: int      #: units of work, as max_work counts them
    outbytes: int  #: bytes of standard output
    peakmem: int   #: the peak of element memory, in bytes


@dataclass(frozen=True)
class Result:
    """Everything a run left."""
    #: The status; ``exit_status`` is the command line's.
    status: Status
    #: Standard output, as the command line writes it (empty when an
    #: ``output`` callable took it).
    stdout: bytes
    #: Standard error: messages, warnings, traces (empty when an ``error``
    #: callable took it).
    stderr: bytes
    #: The failure's message without its "Error: " ("" after a success).
    message: str
    #: The failure, or None when the program ran to its end.
    error: Optional[Error]
    #: The values left on the stack, top first (empty with keep_stack=False:
    #: the command line's end-of-run report sees them instead).
    stack: Tuple[bytes, ...]
    stats: Stats
    #: True when timeout= stopped the run.
    timed_out: bool

    @property
    def ok(self) -> bool:
        """True when the program ran to its end."""
        return self.status == Status.OK

    @property
    def exit_status(self) -> int:
        """The command line's exit status: 0 or 1."""
        return 0 if self.status == Status.OK else 1


@dataclass(frozen=True)
class Step:
    """The machine before a step, as the level-3 trace shows it."""
    #: The stack, top first.
    stack: Tuple[bytes, ...]
    #: The rest of the current list, from the element about to run.
    rest: bytes
    #: The continuations waiting, the most recent first.
    conts: Tuple[bytes, ...]
    #: True when a text was longer than the state's step_text and was cut.
    cut: bool


Writer = Callable[[bytes], object]
StepHook = Callable[[Step], object]

_MODES = {"underload": 1, "underlambda": 2}
_END = object()


def _bytes(x: Program, what: str) -> bytes:
    if isinstance(x, str):
        return x.encode("utf-8", "surrogateescape")
    if isinstance(x, (bytes, bytearray, memoryview)):
        return bytes(x)
    raise TypeError(f"{what} must be str or bytes, not {type(x).__name__}")


def _limit(x: Optional[int], what: str) -> int:
    if x is None:
        return 0
    if not isinstance(x, int) or isinstance(x, bool) or x < 1:
        raise ValueError(f"{what} must be a positive int or None")
    return x


class State:
    """An interpreter state that runs programs one at a time.

    Use it as a context manager, or call `close`. Its memory is kept from
    one run to the next; each run starts as a fresh one would. A state is
    used by one thread at a time (a second `run` while one is under way
    raises RuntimeError); `interrupt` may be called from any thread.

    step_text: a step hook's texts are cut at this many bytes (a value that
    doubles at every step would otherwise take exponential time).
    """

    def __init__(self, *, step_text: int = 1 << 20) -> None:
        if not isinstance(step_text, int) or step_text < 1:
            raise ValueError("step_text must be a positive int")
        self._core = _zorp.Core()
        self._step_text = step_text

    def __enter__(self) -> "State":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Gives back the state's memory; the state runs nothing more."""
        self._core.close()

    def interrupt(self) -> None:
        """Stops the run under way (or the next one): it ends with
        Status.INTERRUPTED. Safe from any thread."""
        self._core.interrupt()

    def run(self, program: Program, *, level: int = 0, mode: str = "underload",
            stack: Iterable[Program] = (), max_steps: Optional[int] = None,
            max_work: Optional[int] = None, max_output: Optional[int] = None,
            timeout: Optional[float] = None, output: Optional[Writer] = None,
            error: Optional[Writer] = None, on_step: Optional[StepHook] = None,
            keep_stack: bool = True) -> Result:
        """Runs a program and returns its `Result`.

        program: str (run as its UTF-8) or bytes.
        level: the debug level, 0 to 7, as the command line's -dN.
        mode: "underload" (-o) or "underlambda" (-a).
        stack: values on the stack when the run starts, top first (as
            `Result.stack` gives them back); each must be a text a quote
            could hold: UTF-8 with balanced parentheses (ValueError if not).
        max_steps, max_work, max_output: limits (None: none); reaching one
            ends the run with Status.LIMIT.
        timeout: seconds; the run is then stopped with Status.INTERRUPTED
            and `Result.timed_out` set.
        output, error: callables given standard output or standard error
            as bytes, in pieces, as the run goes (after each "S" and at the
            end); the result then holds none of that stream.
        on_step: called with a `Step` before every step, as the level-3
            trace would be; returning False (not None or another false
            value) stops the run with Status.INTERRUPTED. Runs with a hook take the slower checking
            loop.
        keep_stack: True: the values left are handed to `Result.stack` and
            the end-of-run report (debug levels 1 and up) finds the stack
            empty; False: the report sees them, as on the command line.

        An exception raised by a callable stops the run and is raised here;
        so is KeyboardInterrupt.
        """
        prog = _bytes(program, "program")
        if mode not in _MODES:
            raise ValueError(f"mode must be 'underload' or 'underlambda', not {mode!r}")
        if not isinstance(level, int) or isinstance(level, bool) or not 0 <= level <= MAXLEVEL:
            raise ValueError(f"level must be an int from 0 to {MAXLEVEL}")
        if isinstance(stack, (str, bytes, bytearray, memoryview)):
            raise TypeError("stack must be an iterable of values, not one value")
        values = tuple(_bytes(v, "a stack value") for v in stack)
        if timeout is None:
            secs = -1.0
        else:
            secs = float(timeout)
            if not secs >= 0:
                raise ValueError("timeout must be a number of seconds, 0 or more")
        hook = None
        if on_step is not None:
            user = on_step

            def hook(s: Tuple[bytes, ...], r: bytes, c: Tuple[bytes, ...], cut: bool) -> object:
                return user(Step(s, r, c, cut))
        signals = threading.current_thread() is threading.main_thread()
        (status, out, err, message, kind, offset, command, built, left,
         stats, timedout) = self._core.run(
            prog, _MODES[mode], level, values, bool(keep_stack),
            _limit(max_steps, "max_steps"), _limit(max_work, "max_work"),
            _limit(max_output, "max_output"), secs, output, error, hook,
            signals, self._step_text)
        status = Status(status)
        fault = None
        if status != Status.OK:
            fault = Error(ErrorKind(kind), None if offset < 0 else offset,
                          None if command < 0 else command, bool(built), message)
        return Result(status, out, err, message, fault, left, Stats(*stats), timedout)


    def steps(self, program: Program, **options: Any) -> Generator[Step, None, Result]:
        """Runs a program and yields a `Step` before every step, as on_step
        would be given them; the run's `Result` is the generator's return
        value (``result = yield from state.steps(p)``, or the value of its
        StopIteration).

        The run goes on only as the steps are taken, on a thread of its
        own; closing the generator early (or leaving a ``for`` loop over
        it) stops the run. The options are those of `run`, but on_step. An
        exception of the run (a bad option, an output callable's) is raised
        from the generator.
        """
        if "on_step" in options:
            raise TypeError("steps() takes no on_step: it gives the steps itself")
        handoff: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
        turn = threading.Semaphore(0)
        stop = False

        def hook(step: Step) -> Optional[bool]:
            handoff.put(step)
            turn.acquire()
            return False if stop else None

        box: dict = {}

        def work() -> None:
            try:
                box["result"] = self.run(program, on_step=hook, **options)
            except BaseException as e:  # raised where the steps are taken
                box["error"] = e
            finally:
                handoff.put(_END)

        t = threading.Thread(target=work, name="zorp steps", daemon=True)
        t.start()
        try:
            while True:
                item = handoff.get()
                if item is _END:
                    break
                yield item
                turn.release()
        finally:
            if t.is_alive():
                # Left early: the hook stops the run at its next step.
                stop = True
                turn.release()
                while handoff.get() is not _END:
                    turn.release()
            t.join()
        if "error" in box:
            raise box["error"]
        return box["result"]


def run(program: Program, *, level: int = 0, mode: str = "underload",
        stack: Iterable[Program] = (), max_steps: Optional[int] = None,
        max_work: Optional[int] = None, max_output: Optional[int] = None,
        timeout: Optional[float] = None, output: Optional[Writer] = None,
        error: Optional[Writer] = None, on_step: Optional[StepHook] = None,
        keep_stack: bool = True) -> Result:
    """Runs a program on a state of its own: see `State.run`."""
    with State() as s:
        return s.run(program, level=level, mode=mode, stack=stack, max_steps=max_steps,
                     max_work=max_work, max_output=max_output, timeout=timeout,
                     output=output, error=error, on_step=on_step, keep_stack=keep_stack)
