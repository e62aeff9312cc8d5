"""
FastMCP server exposing Quillon functionality as MCP tools.

This module can be run as a standalone server or integrated into an existing
MCP setup. It exposes tools for:

- listing available LLM models and generative methods
- generating model/data files from natural-language prompts
- requesting feedback on an existing model/data pair
- producing an end-to-end "insight" workflow: generate, solve, summarize

Example VS Code MCP config (.vscode/mcp.json):

{
    "servers": {
        "Quillon MCP": {
            "type": "stdio",
            "command": "${workspaceFolder}/venv/bin/python",
            "args": ["-m", "vantel.ashgrove"]
        }
    },
    "inputs": []
}
"""

import pathlib
from typing import Optional, TypeAlias, TypeVar, Union

from mcp.server.fastmcp.server import FastMCP

from vantel import solve as solve
from vantel.genai._generation import (
    generative_feedback as generative_feedback,
    generative_solve as generative_solve
)
from vantel.genai._strategy_base import (
    LLMProvider as LLMProvider,
    list_gemini_models as list_gemini_models,
    list_ollama_models as list_ollama_models,
    list_openai_models as list_openai_models
)



PathLike: TypeAlias = Union[str, pathlib.Path]

T = TypeVar("T")

DEFAULT_SOLVER: str = 'highs'

DEFAULT_PROVIDER: str = 'openai'

DEFAULT_MODEL: str = 'gpt-5'

METHODS: list = ...

mcp: FastMCP = ...

def list_providers() -> list:
    """List supported LLM providers."""

def list_models(provider: Optional[str] = 'openai', prefix: Optional[str] = None) -> list:
    """List available models for a given provider."""

def list_providers_tool() -> list:
    """
    Return supported LLM provider identifiers.

        Returns a list of canonical provider names (strings), e.g.
        `['openai', 'google', 'ollama']`.

        Returns:
            A list of provider name strings.
    """

def list_models_tool(provider: Optional[str] = 'openai', prefix: Optional[str] = None) -> list:
    """
    List available LLM models for a provider.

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

def list_methods_tool() -> list[tuple[str, str]]:
    """
    List available generative method choices.

        Returns a list of tuples ``(display_name, method_id)`` where
        ``display_name`` is a human-friendly label and ``method_id`` is the
        identifier used by the MCP client to select the method.
    """

def generate_tool(prompt: str, model_file: str, data_file: str, llm_model: Optional[str] = None, provider: Optional[str] = None, iterations: int = 5) -> dict:
    """
    Generate an OPL model and data file from a natural-language prompt.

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

def ask_tool(prompt: str, model_file: str, data_file: str, llm_model: Optional[str] = None, provider: Optional[str] = None) -> dict | str:
    """
    Ask an LLM for feedback on an existing OPL model and data file.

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

def insight_tool(prompt: str, provider: Optional[str] = None, llm_model: Optional[str] = None, iterations: int = 5, solver: str = 'highs') -> dict:
    """
    Generate, solve, and provide insights on an optimization problem from a prompt.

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
