"""vantel: compile OPL optimization models into solver programs and solve them."""

__version__ = "0.1.0"
