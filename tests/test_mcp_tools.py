"""The coroutine the servers register for each tool (vantel/_mcp_tools.py),
called directly: the tool's face kept, its work handed off the loop, the
reply shaped by the server's own function."""
import asyncio
import inspect
import types

from vantel._mcp_tools import tool_wrapper


def test_the_wrapper_keeps_the_tools_face_and_hands_its_work_off():
    handed = []

    async def off_loop(fn, arguments):
        handed.append((fn, arguments))
        return fn(**arguments)

    natives = types.SimpleNamespace(_off_loop=off_loop, _tool_reply=lambda r: ("reply", r))

    def add(a: int, b: int = 2) -> int:
        """Adds."""
        return a + b

    signature = inspect.signature(add).replace(return_annotation=str)
    call = tool_wrapper(natives)(add, signature)
    assert inspect.iscoroutinefunction(call)
    assert inspect.signature(call) == signature
    assert (call.__name__, call.__qualname__, call.__doc__, call.__module__) == \
        (add.__name__, add.__qualname__, "Adds.", __name__)
    assert asyncio.run(call(a=1, b=5)) == ("reply", 6)
    assert handed == [(add, {"a": 1, "b": 5})]


def test_a_failing_tool_reaches_the_caller():
    async def off_loop(fn, arguments):
        return fn(**arguments)

    def fails():
        raise ValueError("no model")

    call = tool_wrapper(types.SimpleNamespace(_off_loop=off_loop, _tool_reply=lambda r: r))(
        fails, inspect.signature(fails))
    try:
        asyncio.run(call())
    except ValueError as e:
        assert str(e) == "no model"
    else:
        raise AssertionError("the error was lost")
