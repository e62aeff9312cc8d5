"""Asynchronous model generation: the repair loop of `generative_solve` with awaited requests."""

from ._generation import generative_solve_async

__all__ = ["generative_solve_async"]
