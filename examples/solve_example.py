"""Solve an OPL model and print the results dictionary.

    python examples/solve_example.py MODEL [DATA] [--solver scipy|gurobi] [--time-limit SECONDS]

    python examples/solve_example.py examples/knapsack.mod examples/knapsack.dat
"""
import argparse
import pprint
import sys

import vantel


def plain(value):
    """NumPy scalars as Python numbers, so the dictionary prints plainly."""
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    return value.item() if hasattr(value, "item") and not isinstance(value, (str, bytes)) else value


def main(argv):
    parser = argparse.ArgumentParser(prog=argv[0], description="Solve an OPL model (and its data) and print "
                                     "the results dictionary.")
    parser.add_argument("model", help="the .mod file")
    parser.add_argument("data", nargs="?", help="the .dat file, if the model takes data")
    parser.add_argument("--solver", default="scipy", choices=("scipy", "gurobi"), help="the back end (scipy)")
    parser.add_argument("--time-limit", type=float, metavar="SECONDS", help="stop the solve after this long")
    args = parser.parse_args(argv[1:])
    try:
        results = vantel.solve(args.model, args.data, solver=args.solver, time_limit=args.time_limit)
    except vantel.SemanticError as exc:
        # the model's or the data's mistake, with its file, line and hint: no traceback to read past
        print(exc, file=sys.stderr)
        return 1
    except (OSError, ValueError, TypeError) as exc:
        print(f"{argv[0]}: {exc}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("Interrupted: the solve was stopped.", file=sys.stderr)
        return 130
    print("\nResults dictionary:")
    pprint.pprint(plain(results), sort_dicts=False)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
