"""Generative modelling: write OPL models from plain-language requests with a language model.

Providers are "openai" (any OpenAI-compatible chat-completions endpoint),
"google" (the Gemini API) and "ollama"; their keys and base URLs are read from
the environment when a call is made (see the README).
"""

from ._generation import generative_feedback, generative_solve, generative_solve_async
from ._http import LLMServiceError
from ._strategy_base import LLMProvider, list_gemini_models, list_ollama_models, list_openai_models

__all__ = [
    "LLMProvider",
    "LLMServiceError",
    "generative_feedback",
    "generative_solve",
    "generative_solve_async",
    "list_gemini_models",
    "list_ollama_models",
    "list_openai_models",
]
