"""service_stub.py: a host service stand-in whose methods answer from a table, for the route tests."""
import asyncio


class Stub:
    """A service whose methods answer from a table and record their calls.

    An answer is returned as it is, raised when it is an exception, or called
    with the arguments when it is callable. Methods named in `awaited` return
    a coroutine that yields to the loop once before answering.
    """

    def __init__(self, awaited=(), **answers):
        self.answers = answers
        self.awaited = set(awaited)
        self.calls = []

    def _answer(self, name, args, kwargs):
        self.calls.append((name, args, kwargs))
        answer = self.answers[name]
        if isinstance(answer, BaseException):
            raise answer
        return answer(*args, **kwargs) if callable(answer) else answer

    def __getattr__(self, name):
        if name.startswith("_") or name not in self.answers:
            raise AttributeError(name)
        if name in self.awaited:
            async def method(*args, **kwargs):
                await asyncio.sleep(0)
                return self._answer(name, args, kwargs)
        else:
            def method(*args, **kwargs):
                return self._answer(name, args, kwargs)
        return method
