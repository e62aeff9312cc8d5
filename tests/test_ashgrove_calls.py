"""The Quillon server's Python-only functions (vantel/_ashgrove_calls.py),
called directly with stand-ins for the server module and its natives."""
import asyncio
import inspect
import threading
from types import SimpleNamespace

import pytest

from vantel import _ashgrove_calls as calls


def threaded_server():
    """A server whose _run_in_thread runs the work in another thread and records that it did."""
    ran = []

    def run_in_thread(func, *args, **kwargs):
        box = {}

        def work():
            try:
                box["value"] = func(*args, **kwargs)
            except BaseException as error:  # handed to the caller below
                box["error"] = error

        t = threading.Thread(target=work)
        t.start()
        t.join()
        ran.append(t.ident)
        if "error" in box:
            raise box["error"]
        return box["value"]

    return SimpleNamespace(_run_in_thread=run_in_thread), ran


def test_coroutine_runs_in_the_servers_worker_even_inside_a_running_loop():
    server, ran = threaded_server()

    async def answer():
        await asyncio.sleep(0)
        return threading.current_thread() is threading.main_thread()

    assert calls._run_coro_in_thread(server, None, answer) is False

    async def caller():
        return calls._run_coro_in_thread(server, None, answer)

    assert asyncio.run(caller()) is False
    assert len(ran) == 2

    def no_coroutine():
        raise KeyError("none")

    with pytest.raises(KeyError):
        calls._run_coro_in_thread(server, None, no_coroutine)


def test_generation_hands_the_native_a_coroutine_that_reads_the_road_it_fills():
    seen = {}

    async def solve_async(prompt, model_file, data_file, **kwargs):
        seen["call"] = (prompt, model_file, data_file, kwargs)
        return {"ok": 1}

    def backend(prompt, model_file, data_file, iterations, llm_model, provider, coro, road):
        seen["args"] = (prompt, model_file, data_file, iterations, llm_model, provider)
        assert road == [] and inspect.iscoroutinefunction(coro)
        road.extend([solve_async, {"llm_provider": "openai"}, 3])
        return asyncio.run(coro())

    natives = SimpleNamespace(
        _generate_backend=backend,
        _async_kwargs=lambda llm_kwargs, iterations: {"iterations": iterations, **llm_kwargs},
        _dict_result=lambda value: ("checked", value),
    )
    out = calls._generate_with_best_available_backend(None, natives, "p", "m.mod", "d.dat", 3, None, "openai")
    assert out == ("checked", {"ok": 1})
    assert seen["args"] == ("p", "m.mod", "d.dat", 3, None, "openai")
    assert seen["call"] == ("p", "m.mod", "d.dat", {"iterations": 3, "llm_provider": "openai"})


def test_sync_road_never_runs_the_coroutine():
    made = []

    def backend(*args):
        coro, road = args[-2], args[-1]
        made.append(coro)
        return {"road": "sync", "filled": list(road)}

    natives = SimpleNamespace(_generate_backend=backend, _async_kwargs=None, _dict_result=None)
    out = calls._generate_with_best_available_backend(None, natives, "p", "m", "d", 5, None, None)
    assert out == {"road": "sync", "filled": []}
    assert made[0].__qualname__ == "_generate_with_best_available_backend.<locals>._coro"
