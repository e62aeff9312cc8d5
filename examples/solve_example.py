"""Solve an OPL model with the SciPy/HiGHS back end and print the results dictionary.

    python examples/solve_example.py examples/knapsack.mod examples/knapsack.dat
"""
import pprint
import sys

import vantel


def plain(value):
    """NumPy scalars as Python numbers, so the dictionary prints plainly."""
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    return value.item() if hasattr(value, "item") and not isinstance(value, (str, bytes)) else value


def main(argv):
    if len(argv) not in (2, 3):
        sys.exit(__doc__)
    results = vantel.solve(argv[1], argv[2] if len(argv) == 3 else None, solver="scipy")
    print("\nResults dictionary:")
    pprint.pprint(plain(results), sort_dicts=False)


if __name__ == "__main__":
    main(sys.argv)
