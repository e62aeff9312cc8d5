"""The Quillon server's functions whose work is Python by nature.

The server's other functions (vantel._ashgrove_functions) forward to its
natives; these two run a coroutine, which only Python can write. Its
functions of the same names forward here with ``server`` (the server module,
whose globals are looked up when called, so a replaced function is the one
used) and ``natives`` (its native helpers).
"""

import asyncio


def _run_coro_in_thread(server, natives, coro_factory):
    """Run the coroutine coro_factory makes to its end in a worker thread, with
    a loop of its own (the caller may be inside a running loop)."""

    def _runner():
        return asyncio.run(coro_factory())

    return server._run_in_thread(_runner)


def _generate_with_best_available_backend(server, natives, prompt, model_file, data_file, iterations, llm_model,
                                          provider):
    """Generation through the asynchronous back end when it loads, else the
    synchronous one; the native side checks the arguments and picks the road."""
    # Filled by the native side when it takes the asynchronous road: the
    # coroutine function, the provider's keywords and the checked iterations.
    road = []

    async def _coro():
        generative_solve_async, llm_kwargs, checked_iterations = road
        kwargs = natives._async_kwargs(llm_kwargs, checked_iterations)
        return natives._dict_result(await generative_solve_async(prompt, model_file, data_file, **kwargs))

    return natives._generate_backend(prompt, model_file, data_file, iterations, llm_model, provider, _coro, road)
