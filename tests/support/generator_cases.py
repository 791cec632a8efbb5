"""Misuse of a generator, played on CPython's own generators and on the kit's
native ones alike (the harness of conformance.py).

Each case takes the implementation (`PYTHON` or `NATIVE`: the same generator
functions, written once with `yield` and once in C++) and returns what it saw,
as plain data; the two must agree. test_generator_conformance.py runs the
table; `python -m support.generator_cases CASE` (tests/ on PYTHONPATH) runs one
case in a fresh interpreter.
"""
import collections.abc
import gc
import inspect
import json
import pickle
import sys
import traceback
import types
import weakref

import _kitprobe as probe

from support.conformance import Table, at_recursion_limit, attempt, collected, deprecated_throw, shown, warned

# ------------------------------------------------ the two implementations ---

def gen_count(n):
    for i in range(n):
        yield i


def gen_echo():
    v = None
    while True:
        v = yield v


def gen_guarded(log):
    try:
        caught = False
        try:
            yield 1
        except Exception as e:
            log.append("caught: " + str(e))
            caught = True
        except BaseException:
            log.append("exit")
            raise
        if caught:
            yield 2
    finally:
        log.append("destroyed")


def gen_stubborn():
    for i in range(3):
        exiting = False
        try:
            yield i
        except BaseException as e:
            if isinstance(e, Exception):
                raise
            exiting = True
        if exiting:
            yield "ignored"


def gen_call(fn):
    while True:
        yield fn()


def gen_raise_stop():
    yield None
    raise StopIteration("leaked")


def gen_iterate(iterable):
    it = iter(iterable)
    for x in it:
        yield x


def gen_handled(seen):
    try:
        yield 1
    except Exception:
        seen(sys.exc_info()[1])
        raise RuntimeError("replaced")


PYTHON = types.SimpleNamespace(gen_count=gen_count, gen_echo=gen_echo, gen_guarded=gen_guarded,
                               gen_stubborn=gen_stubborn, gen_call=gen_call, gen_raise_stop=gen_raise_stop,
                               gen_iterate=gen_iterate, gen_handled=gen_handled)
NATIVE = probe
TABLE = Table({"python": PYTHON, "native": NATIVE})
CASES, ISOLATED, case, run = TABLE.cases, TABLE.isolated, TABLE.case, TABLE.run


def state(gen):
    return inspect.getgeneratorstate(gen)


class Log(list):
    """A log that runs `hook(entry)` as each entry arrives (from inside the
    generator's handlers and cleanup)."""

    def __init__(self, hook):
        super().__init__()
        self.hook = hook

    def append(self, entry):
        super().append(entry)
        self.hook(entry)


# ------------------------------------------------------------ re-entry ---

@case(isolated=True)
def reentry_from_the_body(impl):
    def during():
        return [attempt(next, gen), attempt(gen.send, None), attempt(gen.close),
                attempt(gen.throw, KeyError("k")), state(gen), gen.gi_running]

    gen = impl.gen_call(during)
    return [attempt(next, gen), state(gen), attempt(gen.close), state(gen)]


@case(isolated=True)
def reentry_ends_the_body_when_unhandled(impl):
    gen = impl.gen_call(lambda: next(gen))
    return [attempt(next, gen), state(gen), attempt(next, gen), attempt(list, gen)]


@case(isolated=True)
def reentry_from_handlers_and_cleanup(impl):
    out = []
    for finish in ("close", "throw", "exhaust"):
        seen = []
        gen = impl.gen_guarded(Log(lambda entry: seen.append([entry, attempt(next, gen), state(gen)])))
        next(gen)
        if finish == "close":
            seen.append(attempt(gen.close))
        elif finish == "throw":
            seen.append(attempt(gen.throw, ValueError("v")))
            seen.append(attempt(next, gen))
        else:
            seen.append(attempt(list, gen))
        out.append([finish, seen, state(gen)])
    return out


@case(isolated=True)
def closed_from_its_own_cleanup(impl):
    seen = []
    gen = impl.gen_guarded(Log(lambda entry: seen.append([entry, attempt(gen.close)])))
    next(gen)
    return [attempt(gen.close), seen, state(gen), attempt(next, gen)]


@case(isolated=True)
def drawn_from_another_thread_while_running(impl):
    import threading

    inside, release = threading.Event(), threading.Event()
    seen = []

    def body():
        inside.set()
        release.wait(10)  # waits without the GIL
        return "drawn"

    gen = impl.gen_call(body)
    first = threading.Thread(target=lambda: seen.append(attempt(next, gen)))
    first.start()
    inside.wait(10)
    seen.append([attempt(next, gen), attempt(gen.close), state(gen)])
    release.set()
    first.join(10)
    seen.append(state(gen))
    gen.close()
    return seen


# ----------------------------------------------------------- recursion ---

@case(isolated=True)
def recursion_limit_reached_in_next(impl):
    """The first depth at which next() itself meets the limit: the generator
    ends there, as a frame CPython cannot enter, and nothing crashes later
    (the native frame's destructors call Python at the limit)."""

    def make():
        gen = impl.gen_guarded([])
        next(gen)
        return gen

    return at_recursion_limit(make, next, lambda gen, e: [
        type(e).__name__, state(gen), attempt(next, gen), gen.gi_frame is None, attempt(gen.close)])


@case(isolated=True)
def drawn_from_a_handler_of_recursion_error(impl):
    gen = impl.gen_count(3)
    next(gen)

    def at_limit(n):
        try:
            return at_limit(n + 1)
        except RecursionError:
            return attempt(next, gen)[:2]

    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(200)
    try:
        drawn = at_limit(0)
    finally:
        sys.setrecursionlimit(limit)
    return [drawn, state(gen), attempt(list, gen)]


@case(isolated=True)
def recursion_through_generator_bodies(impl):
    def deeper():
        return next(impl.gen_call(deeper))

    return attempt(deeper)[:2]


@case(isolated=True)
def deep_chain_of_generators(impl):
    """Each level steps the one below it from C, as a native generator is always stepped: 3.13
    steps a Python generator that a for loop iterates inline, without counting it towards the
    recursion limit."""
    gen = impl.gen_count(3)
    for _ in range(sys.getrecursionlimit() + 50):
        gen = impl.gen_iterate(iter(gen.__next__, object()))
    return [attempt(next, gen)[:2], state(gen), attempt(next, gen)]


# ------------------------------------------- StopIteration, GeneratorExit ---

def pep479(fn, *args):
    try:
        fn(*args)
    except BaseException as e:  # noqa: B902
        return [type(e).__name__, str(e), type(e.__cause__).__name__, str(e.__cause__),
                e.__context__ is e.__cause__, e.__suppress_context__]
    return "no error"


@case()
def stopiteration_escapes_the_body(impl):
    leaked = impl.gen_raise_stop()
    next(leaked)
    called = impl.gen_call(lambda: next(iter(())))
    looped = impl.gen_raise_stop()
    fresh = impl.gen_count(2)
    suspended = impl.gen_count(2)
    next(suspended)
    return [pep479(next, leaked), state(leaked), pep479(next, called), state(called), pep479(list, looped),
            pep479(fresh.throw, StopIteration("fresh")), state(fresh),
            pep479(suspended.throw, StopIteration), state(suspended)]


@case()
def close_ignored_generator_exit(impl):
    gen = impl.gen_stubborn()
    next(gen)
    first = [attempt(gen.close), state(gen), gen.gi_frame is None]
    return [first, attempt(next, gen), attempt(gen.close), state(gen)]


@case()
def throw_generator_exit(impl):
    stubborn = impl.gen_stubborn()
    next(stubborn)
    log = []
    guarded = impl.gen_guarded(log)
    next(guarded)
    return [attempt(stubborn.throw, GeneratorExit), state(stubborn),
            attempt(guarded.throw, GeneratorExit), state(guarded), log]


@case()
def cleanup_fails_on_close(impl):
    def hook(entry):
        if entry == "exit":
            raise ValueError("cleanup failed")

    log = Log(hook)
    gen = impl.gen_guarded(log)
    next(gen)
    return [attempt(gen.close), state(gen), log, attempt(gen.close)]


@case()
def close_and_throw_before_start(impl):
    log = []
    closed = impl.gen_guarded(log)
    thrown = impl.gen_guarded(log)
    out = [attempt(closed.close), state(closed), attempt(next, closed)]
    out += [attempt(thrown.throw, KeyError("k")), state(thrown), attempt(next, thrown), log]
    return out


# ------------------------------------------------------- the protocol ---

class Unmakeable(Exception):
    def __init__(self, *args):
        raise TypeError("cannot make one")


@case()
def protocol_errors(impl):
    gen = impl.gen_count(1)
    with deprecated_throw():
        out = [attempt(gen.send, 1), attempt(gen.throw), attempt(gen.throw, ValueError, 1, None, 4),
               attempt(gen.throw, 1), attempt(gen.throw, ValueError("v"), 1),
               attempt(gen.throw, ValueError, 1, "tb"), attempt(gen.throw, Unmakeable, "x"), state(gen)]
    out += [attempt(next, gen), attempt(next, gen), attempt(gen.send, None), attempt(gen.send, 1),
            attempt(gen.throw, KeyError("k")), attempt(gen.close), state(gen)]
    for args in [(ValueError, "as type and value"), (Unmakeable, "x")]:
        suspended = impl.gen_count(3)
        next(suspended)
        with deprecated_throw():
            out += [attempt(suspended.throw, *args), state(suspended)]
    return out


@case()
def throw_signatures_and_their_warnings(impl):
    out = []
    for args in [(ValueError("one"),), (ValueError, "type and value"), (ValueError, ValueError("v"), None), ()]:
        gen = impl.gen_count(3)
        next(gen)
        out += [warned(gen.throw, *args), state(gen)]
    return out


@case()
def sends_and_yields(impl):
    echo = impl.gen_echo()
    out = [attempt(echo.send, None), attempt(echo.send, "a"), attempt(next, echo), attempt(echo.send, (1, 2))]
    echo.close()
    log = []
    guarded = impl.gen_guarded(log)
    with deprecated_throw():
        out += [attempt(next, guarded), attempt(guarded.throw, ValueError, "bad"), attempt(next, guarded), log]
    out += [attempt(list, impl.gen_count(3)), attempt(list, impl.gen_iterate("abc"))]
    return out


@case()
def delegated_to_by_yield_from(impl):
    def outer(inner):
        got = yield from inner
        return got

    log = []
    through = outer(impl.gen_guarded(log))
    out = [attempt(next, through), attempt(through.throw, ValueError("bad")), attempt(through.close), list(log)]
    stubborn = outer(impl.gen_stubborn())
    next(stubborn)
    out += [attempt(stubborn.close), inspect.getgeneratorstate(stubborn)]
    echo = outer(impl.gen_echo())
    out += [attempt(next, echo), attempt(echo.send, 5), shown(echo.gi_yieldfrom)]
    echo.close()
    return out


@case()
def states_and_attributes(impl):
    seen = []
    gen = impl.gen_call(lambda: seen.append([state(gen), gen.gi_running]))
    frame = gen.gi_frame
    seen.append([state(gen), gen.gi_running, frame is not None, frame is gen.gi_frame,
                 frame.f_code is gen.gi_code, gen.gi_code.co_name, gen.gi_yieldfrom])
    next(gen)
    seen.append([state(gen), gen.gi_running, gen.gi_frame is frame])
    gen.close()
    seen.append([state(gen), gen.gi_running, gen.gi_frame, attempt(next, gen)])
    done = impl.gen_count(1)
    seen.append([attempt(list, done), state(done), done.gi_frame])
    return seen


@case()
def names_and_types(impl):
    gen = impl.gen_count(1)
    out = [gen.__name__, gen.__qualname__, type(gen).__name__, repr(gen).split(" at ")[0],
           iter(gen) is gen, isinstance(gen, collections.abc.Generator), isinstance(gen, collections.abc.Iterator),
           inspect.isgeneratorfunction(impl.gen_count),
           attempt(setattr, gen, "__name__", 1), attempt(setattr, gen, "__qualname__", None),
           attempt(pickle.dumps, gen), attempt(len, gen), attempt(type(gen)),
           attempt(type, "sub", (type(gen),), {})]
    gen.__name__ = "renamed"
    gen.__qualname__ = "Renamed.gen"
    out += [gen.__name__, gen.__qualname__, repr(gen).split(" at ")[0], gen.gi_code.co_name]
    return out


@case()
def traceback_through_the_generator(impl):
    def fail():
        raise KeyError("k")

    try:
        next(impl.gen_call(fail))
    except KeyError as e:
        return [f.name for f in traceback.extract_tb(e.__traceback__)]


@case()
def weak_reference_callbacks_run_before_cleanup(impl):
    log = []
    gen = impl.gen_guarded(log)
    next(gen)
    ref = weakref.ref(gen, lambda r: log.append("weakref callback"))  # noqa: F841
    del gen
    return log


@case()
def error_raised_while_handling_a_thrown_one(impl):
    """A thrown-in error is the one being handled where the body catches it;
    what is raised there chains to it, and the caller's own is back after."""
    seen = []
    gen = impl.gen_handled(seen.append)
    next(gen)
    err = KeyError("thrown")
    out = []
    try:
        raise LookupError("outer")
    except LookupError:
        try:
            gen.throw(err)
        except RuntimeError as e:
            out += [str(e), e.__context__ is err, seen == [err]]
        out.append(repr(sys.exc_info()[1]))
    return out + [repr(sys.exc_info()[1]), state(gen)]


# ----------------------------------------------- garbage collection ---

@case(isolated=True)
def cycle_through_an_argument(impl):
    return [collected(lambda box: impl.gen_call(box)), collected(lambda box: impl.gen_iterate([box]))]


@case(isolated=True)
def cycle_through_a_suspended_generator(impl):
    def make(box):
        gen = impl.gen_iterate([box, 2])
        next(gen)
        return gen

    return collected(make)


@case(isolated=True)
def cycle_closed_by_the_collector(impl):
    """A suspended generator in a cycle with its own log: the collector
    closes it (its handlers and cleanup run) and frees both."""
    entries = []

    def make(box):
        log = Log(entries.append)
        log.box = box
        gen = impl.gen_guarded(log)
        next(gen)
        return gen

    return [collected(make), entries]


@case(isolated=True)
def finalised_without_close(impl):
    reported = []
    hook, sys.unraisablehook = sys.unraisablehook, lambda u: reported.append(
        [type(u.exc_value).__name__, str(u.exc_value), u.object is not None])
    try:
        log = []
        guarded = impl.gen_guarded(log)
        next(guarded)
        del guarded
        stubborn = impl.gen_stubborn()
        next(stubborn)
        del stubborn
        gc.collect()
        return [log, reported]
    finally:
        sys.unraisablehook = hook


if __name__ == "__main__":
    print(json.dumps(run(sys.argv[1])))
