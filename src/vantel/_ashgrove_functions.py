"""The "Quillon MCP" server's functions (vantel._ashgrove), as Python.

``functions(natives, server)`` makes them, in the order the server binds
them; each hands its parameters, by position, to the native of the same name,
which reads every other name from the server module at each call. The two
whose work is a coroutine hand over to vantel._ashgrove_calls instead.
Defaults are the server's constants when it loads. See
vantel._server_functions.
"""

from __future__ import annotations

from typing import Any, Callable, Coroutine, Optional

from vantel import _ashgrove_calls as calls
from vantel._server_functions import T, described, solver_name_functions

# The tools' descriptions, as the client reads them.
LIST_PROVIDERS = """Return supported LLM provider identifiers.

    Returns a list of canonical provider names (strings), e.g.
    `['openai', 'google', 'ollama']`.

    Returns:
        A list of provider name strings.
    """

LIST_MODELS = """List available LLM models for a provider.

    The `provider` argument is normalized (aliases like ``gemini`` ->
    ``google`` are accepted). When `prefix` is supplied, the returned
    models are filtered to those starting with the prefix.

    Args:
        provider: Provider identifier (e.g., ``openai``, ``google``, ``ollama``).
        prefix: Optional prefix for filtering model names.

    Returns:
        A list of model names (strings). The exact format depends on the
        provider but is typically a list of model identifier strings.

    Raises:
        ValueError: if an unsupported provider is supplied.
    """

LIST_METHODS = """List available generative method choices.

    Returns a list of tuples ``(display_name, method_id)`` where
    ``display_name`` is a human-friendly label and ``method_id`` is the
    identifier used by the MCP client to select the method.
    """

GENERATE = """Generate an OPL model and data file from a natural-language prompt.

    This is a potentially long-running operation that uses a generative
    LLM to produce a `.mod` model file and a `.dat` data file at the
    specified output paths. The function writes those files as a side
    effect and returns statistics and metadata describing the
    generation/refinement process.

    Important: generative backends require appropriate environment
    variables (for example `OPENAI_API_KEY` or `GEMINI_API_KEY`) to be set.

    Args:
        prompt: Natural-language problem description.
        model_file: Path where the generated `.mod` will be written.
        data_file: Path where the generated `.dat` will be written.
        llm_model: Optional explicit model identifier to use.
        provider: Optional LLM provider override.
        iterations: Number of refinement iterations to run.

    Returns:
        A dictionary containing generation statistics and metadata. Keys
        typically include timing, chosen model, and any per-iteration
        diagnostics; exact contents are backend-dependent.

    Raises:
        Exceptions raised by the LLM client or I/O operations are
        propagated to the caller.
    """

ASK = """Ask an LLM for feedback on an existing OPL model and data file.

    The tool reads the model and data from the supplied filesystem paths
    and sends a feedback request to the configured LLM provider. The
    returned value may be a plain string (text feedback) or a structured
    dictionary containing richer metadata (for example, score, suggested
    edits, or structured comments) depending on the backend.

    Args:
        prompt: Question or feedback request about the supplied model/data pair.
        model_file: Path to an existing `.mod` file (read by the tool).
        data_file: Path to an existing `.dat` file (read by the tool).
        llm_model: Optional model name to use.
        provider: Optional LLM provider.

    Returns:
        A feedback string or a structured dictionary, backend-dependent.

    Raises:
        Exceptions from file I/O or the LLM client are propagated.
    """

INSIGHT = """Generate, solve, and provide insights on an optimization problem from a prompt.

    This tool creates a model/data pair in a persistent temporary directory,
    attempts to solve the generated problem, and produces a non-technical summary
    of the results.

    Returns:
        A dictionary containing:
            - model_path: Path to the generated `.mod` file.
            - data_path: Path to the generated `.dat` file.
            - stats: Generation statistics.
            - results: Solver output or an error payload.
            - feedback: LLM-generated explanation or an error payload.
            - markdown: A human-readable markdown summary.

        Retention and cleanup:
                - Artifacts are written into a persistent directory under the system
                    temporary directory (see `tempfile.gettempdir()`) and are named with
                    the prefix ``dunmere_``. Example on macOS: ``/var/folders/.../T/dunmere_*``.
                - The directories and files are intentionally persistent and are NOT
                    removed automatically by this function so the MCP client can access
                    the produced `.mod`/`.dat` files after the call returns.
                - The returned ``model_path`` and ``data_path`` point to the exact
                    files; callers are responsible for removing the artifact directory
                    when it is no longer needed (either manually or via an explicit
                    cleanup tool).
    """


def functions(natives, server):
    """The server's functions over ``natives`` (a namespace of its natives), defaults from ``server``."""
    default_solver = server.DEFAULT_SOLVER
    default_provider = server.DEFAULT_PROVIDER

    @described("Normalize supported LLM provider names.")
    def _normalize_provider(provider: Optional[str]) -> str:
        return natives._normalize_provider(provider)

    @described("Build kwargs for generative helper calls.")
    def _build_llm_kwargs(llm_model: Optional[str] = None, provider: Optional[str] = None) -> dict[str, str]:
        return natives._build_llm_kwargs(llm_model, provider)

    @described("Run a synchronous callable in a dedicated worker thread.")
    def _run_in_thread(func: Callable[..., T], *args: Any, **kwargs: Any) -> T:
        return natives._run_in_thread(func, args, kwargs)

    @described("Run an async coroutine safely from a sync context in a worker thread.")
    def _run_coro_in_thread(coro_factory: Callable[[], Coroutine[Any, Any, T]]) -> T:
        return calls._run_coro_in_thread(server, natives, coro_factory)

    @described("Try to import async DezozUvovu generation implementation.")
    def _try_import_dezozuvovu():
        return natives._try_import_dezozuvovu()

    @described("Use async DezozUvovu if available, otherwise fall back to sync generation.")
    def _generate_with_best_available_backend(prompt: str, model_file: str, data_file: str, *, iterations: int = 5,
                                              llm_model: Optional[str] = None,
                                              provider: Optional[str] = None) -> dict:
        return calls._generate_with_best_available_backend(server, natives, prompt, model_file, data_file,
                                                           iterations, llm_model, provider)

    @described("Get feedback on an existing model/data pair.")
    def _ask_for_feedback(prompt: str, model_file: str, data_file: str, *, llm_model: Optional[str] = None,
                          provider: Optional[str] = None) -> dict | str:
        return natives._ask_for_feedback(prompt, model_file, data_file, llm_model, provider)

    @described("List supported LLM providers.")
    def list_providers() -> list:
        return natives.list_providers()

    @described("List available models for a given provider.")
    def list_models(provider: Optional[str] = default_provider, prefix: Optional[str] = None) -> list:
        return natives.list_models(provider, prefix)

    @described(LIST_PROVIDERS)
    def list_providers_tool() -> list:
        return natives.list_providers_tool()

    @described(LIST_MODELS)
    def list_models_tool(provider: Optional[str] = default_provider, prefix: Optional[str] = None) -> list:
        return natives.list_models_tool(provider, prefix)

    @described(LIST_METHODS)
    def list_methods_tool() -> list[tuple[str, str]]:
        return natives.list_methods_tool()

    @described(GENERATE)
    def generate_tool(prompt: str, model_file: str, data_file: str, llm_model: Optional[str] = None,
                      provider: Optional[str] = None, iterations: int = 5) -> dict:
        return natives.generate_tool(prompt, model_file, data_file, llm_model, provider, iterations)

    @described(ASK)
    def ask_tool(prompt: str, model_file: str, data_file: str, llm_model: Optional[str] = None,
                 provider: Optional[str] = None) -> dict | str:
        return natives.ask_tool(prompt, model_file, data_file, llm_model, provider)

    @described(INSIGHT)
    def insight_tool(prompt: str, provider: Optional[str] = None, llm_model: Optional[str] = None,
                     iterations: int = 5, solver: str = default_solver) -> dict:
        return natives.insight_tool(prompt, provider, llm_model, iterations, solver)

    return [*solver_name_functions(natives), _normalize_provider, _build_llm_kwargs, _run_in_thread,
            _run_coro_in_thread, _try_import_dezozuvovu, _generate_with_best_available_backend, _ask_for_feedback,
            list_providers, list_models, list_providers_tool, list_models_tool, list_methods_tool, generate_tool,
            ask_tool, insight_tool]
