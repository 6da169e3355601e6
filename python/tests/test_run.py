"""zorp.run and zorp.State: results, options, callables, exceptions,
interrupts and the state's reuse."""
import os
import signal
import threading
import time

import pytest

import zorp

S = zorp.Status

# A loop meant to be stopped otherwise ends here, some seconds on, with
# Status.LIMIT, rather than running forever when what should stop it fails.
GUARD = {"max_steps": 2 * 10**9}

# program, options, stdout, stderr, status, message
CASES = [
    ("(Hello, world!)S", {}, b"Hello, world!", b"", S.OK, ""),
    (b"(b)(a)~SS", {}, b"ba", b"", S.OK, ""),
    ("(日本)S", {"mode": "underlambda"}, "日本".encode(), b"", S.OK, ""),
    (bytearray(b"(x):*S"), {}, b"xx", b"", S.OK, ""),
    ("(a)S:", {}, b"a", b"Error: Stack underflow in :\n", S.FAILED, "Stack underflow in :"),
    ("(a", {}, b"", b"Error: Expected ) at end of input\n", S.FAILED, "Expected ) at end of input"),
    ("(a)x", {}, b"", b"Attempt to execute unknown command 120\n", S.FAILED,
     "Attempt to execute unknown command 120"),
    ("(a)(b)", {"level": 1, "keep_stack": False}, b"",
     b"Warning: Stack was not empty at program exit\n", S.OK, ""),
    ("(a)S", {"level": 3}, b"a\n", None, S.OK, ""),
    ("(:^):^", {"max_steps": 1000}, b"", b"Error: Step limit reached\n", S.LIMIT, "Step limit reached"),
    ("(:^):^", {"max_work": 1000}, b"", b"Error: Work limit reached\n", S.LIMIT, "Work limit reached"),
    ("(:S:^):^", {"max_output": 100}, None, b"Error: Output limit reached\n", S.LIMIT,
     "Output limit reached"),
]


@pytest.mark.parametrize("program,options,out,err,status,message", CASES)
def test_run(program, options, out, err, status, message):
    r = zorp.run(program, **options)
    if out is not None:
        assert r.stdout == out
    if err is not None:
        assert r.stderr == err
    assert (r.status, r.message, r.ok, r.exit_status) == (status, message, status == S.OK, int(status != S.OK))
    assert (r.error is None) == r.ok
    if not r.ok:
        assert r.error.message == message


def test_trace_matches_level():
    # A trace line per step at level 3, none at 0.
    assert zorp.run("(a)!", level=3).stderr.count(b"\n") > zorp.run("(a)!").stderr.count(b"\n") == 0


@pytest.mark.parametrize("options,why", [
    ({"mode": "o"}, "mode"), ({"level": 8}, "level"), ({"level": -1}, "level"), ({"level": True}, "level"),
    ({"max_steps": 0}, "max_steps"), ({"max_work": -5}, "max_work"), ({"timeout": -1}, "timeout"),
    ({"timeout": float("nan")}, "timeout"),
])
def test_bad_options(options, why):
    with pytest.raises(ValueError, match=why):
        zorp.run("(a)S", **options)


@pytest.mark.parametrize("program,stack", [(42, ()), ("", "ab"), ("", [3])])
def test_bad_types(program, stack):
    with pytest.raises(TypeError):
        zorp.run(program, stack=stack)


def test_state_many_runs():
    with zorp.State() as s:
        rs = [s.run(p) for p in ("(a)S", "(b", "(c)S", "x", "(d)S")]
    assert [r.stdout for r in rs] == [b"a", b"", b"c", b"", b"d"]
    assert [r.status for r in rs] == [S.OK, S.FAILED, S.OK, S.FAILED, S.OK]
    with pytest.raises(ValueError, match="closed"):
        s.run("(a)S")


def test_output_and_error_callables():
    out, err = [], []
    r = zorp.run("(a)S(b)S:", output=out.append, error=err.append)
    assert b"".join(out) == b"ab" and b"".join(err) == b"Error: Stack underflow in :\n"
    assert len(out) == 2  # a piece after each S
    assert r.stdout == b"" and r.stderr == b"" and r.status == S.FAILED


class Boom(Exception):
    pass


def boom(*_):
    raise Boom("from the callable")


# Each callable that raises: the exception comes out of run as itself, and
# the state runs the next program as a fresh one would.
@pytest.mark.parametrize("options", [
    {"output": boom}, {"error": boom, "level": 3}, {"on_step": boom}, {"error": boom},
])
def test_callable_raises(options):
    with zorp.State() as s:
        with pytest.raises(Boom, match="from the callable"):
            s.run("(a)S(:^):^" if "error" not in options or "level" in options else "(a)Sx", **options,
                  max_steps=10**6)
        r = s.run("(b)S")
        assert (r.stdout, r.stderr, r.status) == (b"b", b"", S.OK)


def test_no_callable_after_one_raised():
    # Once one callable has raised, the run stops, and no callable is
    # called again, whatever the core does before it sees the stop.
    events = []

    def err(b):
        events.append("err")
        raise Boom

    with pytest.raises(Boom):
        zorp.run("(:S:^):^", level=3, error=err, output=lambda b: events.append("out"), max_steps=10**6)
    assert events.count("err") == 1 and "out" not in events[events.index("err"):]


def test_on_step_sees_the_machine():
    steps = []
    r = zorp.run("(b)(a)~S(S)^", on_step=steps.append)
    assert r.stdout == b"ba"
    assert steps[0] == zorp.Step((), b"(b)(a)~S(S)^", (), False)
    assert steps[2].stack == (b"a", b"b") and steps[2].rest == b"~S(S)^"
    assert steps[3].stack == (b"b", b"a")
    assert all(isinstance(s, zorp.Step) for s in steps)


def test_on_step_continuations():
    # A joined value run by "^": what is left of it and of the program
    # wait as continuations, the most recent first.
    steps = []
    zorp.run("((a)S):*^(y)S", on_step=steps.append)
    assert zorp.Step((), b"(a)S", (b"(a)S", b"(y)S"), False) in steps


def test_on_step_cut():
    with zorp.State(step_text=4) as s:
        steps = []
        s.run("(abcdefgh)!", on_step=steps.append)
    assert steps[0].rest == b"(abc" and steps[0].cut and steps[1].stack == (b"abcd",)


def test_on_step_stops():
    n = []
    r = zorp.run("(:^):^", on_step=lambda s: n.append(1) or len(n) < 10, max_steps=1000)
    assert (r.status, len(n), r.message) == (S.INTERRUPTED, 10, "Interrupted")
    # Only False stops: None, 0 and True let the run go on.
    assert all(zorp.run("(a)(b)!!", on_step=lambda s, v=v: v).ok for v in (None, 0, True, 1))


def drain(gen):
    """The steps a generator yields, and the value it returns."""
    steps = []
    while True:
        try:
            steps.append(next(gen))
        except StopIteration as e:
            return steps, e.value


def test_steps_as_an_iterator():
    with zorp.State() as s:
        hooked = []
        s.run("((a)S):*^(y)S", on_step=hooked.append)
        steps, r = drain(s.steps("((a)S):*^(y)S", level=1))
        assert steps == hooked and (r.stdout, r.ok) == (b"aay", True)


def test_steps_left_early_stop_the_run():
    printed = []
    with zorp.State() as s:
        g = s.steps("(:S:^):^", output=printed.append, max_steps=10**5)
        assert [next(g).rest for _ in range(2)] == [b"(:S:^):^", b":^"]
        for _ in range(18):
            next(g)
        g.close()
        # No more than the steps taken printed anything.
        assert 0 < len(printed) <= 20
        assert s.run("(a)S").stdout == b"a"


@pytest.mark.parametrize("options,exc", [({"output": boom}, Boom), ({"level": 9}, ValueError)])
def test_steps_raise_the_runs_exception(options, exc):
    with zorp.State() as s:
        with pytest.raises(exc):
            drain(s.steps("(a)S(:^):^", max_steps=10**6, **options))
        assert s.run("(b)S").stdout == b"b"


def test_nested_run_on_same_state_refused():
    with zorp.State() as s:
        def inner(_):
            s.run("(a)S")
        with pytest.raises(RuntimeError, match="running"):
            s.run("(a)!", on_step=inner)
        assert s.run("(c)S").stdout == b"c"


def test_callable_runs_another_state():
    inner = []
    r = zorp.run("(a)(b)!!", on_step=lambda s: inner.append(zorp.run("(i)S").stdout))
    assert r.ok and inner == [b"i"] * 4


def test_refused_run_leaves_the_run_under_way_alone():
    # A callable's own attempt at a run on the state is refused, and the run
    # it came from goes on as it was.
    out, refused = [], []
    with zorp.State() as s:
        def take(b):
            out.append(b)
            try:
                s.run("(x)S")
            except RuntimeError as e:
                refused.append(e)
        r = s.run("(a)S(b)S", output=take)
    assert (out, len(refused), r.stdout, r.ok) == ([b"a", b"b"], 2, b"", True)


def test_timeout_stops_a_loop():
    with zorp.State() as s:
        r = s.run("(:^):^", timeout=0.05, **GUARD)
        assert (r.status, r.timed_out, r.message) == (S.INTERRUPTED, True, "Interrupted")
        r = s.run("(a)S", timeout=10)
        assert (r.status, r.timed_out, r.stdout) == (S.OK, False, b"a")


def test_timeout_with_callables():
    r = zorp.run("(:^):^", timeout=0.05, on_step=lambda s: None, max_steps=10**6)
    assert (r.status, r.timed_out) == (S.INTERRUPTED, True)


def later(fn, delay=0.1):
    t = threading.Timer(delay, fn)
    t.start()
    return t


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals go to the main thread")
@pytest.mark.parametrize("options", [{}, {"on_step": lambda s: None}, {"output": lambda b: None}])
def test_ctrl_c_stops_a_run(options):
    # SIGINT, as Ctrl-C sends it, while the program loops: KeyboardInterrupt,
    # and the state goes on. (No step limit: a KeyboardInterrupt raised
    # only once the run had ended would pass for one.)
    with zorp.State() as s:
        t = later(lambda: os.kill(os.getpid(), signal.SIGINT))
        with pytest.raises(KeyboardInterrupt):
            s.run("(:^):^", **options)
        t.join()
        assert s.run("(a)S").stdout == b"a"


def test_interrupt_from_another_thread():
    # The run releases the GIL: this thread goes on while the other one
    # loops, and stops it.
    with zorp.State() as s:
        started, res = threading.Event(), []
        w = threading.Thread(target=lambda: (started.set(), res.append(s.run("(:^):^", **GUARD))))
        w.start()
        started.wait()
        # Until the run is under way, a run of the empty program goes through.
        for _ in range(1000):
            try:
                s.run("")
                time.sleep(0.01)
            except RuntimeError:
                break
        with pytest.raises(RuntimeError, match="running"):
            s.close()
        s.interrupt()
        w.join()
        assert res[0].status == S.INTERRUPTED and not res[0].timed_out
        assert s.run("(a)S").stdout == b"a"


def test_threads_each_with_a_state():
    res = [None] * 8

    def work(i):
        res[i] = zorp.run(f"({i})S" + "(x)!" * 1000).stdout
    ts = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert res == [str(i).encode() for i in range(8)]


def test_stack_in_and_out():
    r = zorp.run("~", stack=["top", b"under"])
    assert r.stack == (b"under", b"top")
    # What one run leaves, the next takes as it is.
    r2 = zorp.run("*", stack=r.stack)
    assert r2.stack == (b"topunder",)


def test_stack_kept_or_reported():
    r = zorp.run("(a)(b)", level=1)
    assert (r.stack, r.stderr) == ((b"b", b"a"), b"")
    r = zorp.run("(a)(b)", level=1, keep_stack=False)
    assert (r.stack, r.stderr) == ((), b"Warning: Stack was not empty at program exit\n")


@pytest.mark.parametrize("value", [b"(", b")", b"\xff"])
def test_stack_value_refused(value):
    with zorp.State() as s:
        assert s.run("S", stack=[b"ok"]).stdout == b"ok"
        with pytest.raises(ValueError):
            s.run("S", stack=[value])
        assert s.run("(a)S").stdout == b"a"


@pytest.mark.parametrize("program,kind,offset,command", [
    ("(a)x", zorp.ErrorKind.UNKNOWN, 3, ord("x")),
    ("(a)S!", zorp.ErrorKind.UNDERFLOW, 4, ord("!")),
    ("(a))", zorp.ErrorKind.UNMATCHED, 3, None),
    ("((a)", zorp.ErrorKind.UNCLOSED, 0, None),
    (b"(\xff)", zorp.ErrorKind.UNDECODABLE, 1, None),
])
def test_error_place(program, kind, offset, command):
    e = zorp.run(program).error
    assert (e.kind, e.command) == (kind, command)
    if offset is not None:
        assert e.offset == offset


def on_a_thread(fn):
    out = []
    t = threading.Thread(target=lambda: out.append(fn()))
    t.start()
    t.join()
    return out[0]


# On the main thread a run has a pulse (for Ctrl-C); on another, with no
# limit and no callable, it would take the library's unmetered loop, which
# counts no steps: the module meters every run.
@pytest.mark.parametrize("where", [lambda f: f(), on_a_thread], ids=["main thread", "another thread"])
def test_stats(where):
    st = where(lambda: zorp.run("(a)(b)!!").stats)
    assert st.steps == 4 and st.work >= 4
    assert where(lambda: zorp.run("(abc)S").stats.outbytes) == 3
