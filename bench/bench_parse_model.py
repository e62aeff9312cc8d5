"""Times parsing of a generated model with 50,000 constraints and a 200,000-entry inline array."""
import time

from vantel.vantel_core import OPLCompiler


def generate(n_constraints=50_000, n_values=200_000):
    rows = "\n".join(f"  c{i}: x[{i % 100 + 1}] + 2 * x[{i * 7 % 100 + 1}] - sum(j in 1..3) y[j] <= {i};"
                     for i in range(n_constraints))
    values = ", ".join(repr(i * 0.5) for i in range(n_values))
    return (f"range I = 1..100;\nfloat w[1..{n_values}] = [{values}];\n"
            "dvar float+ x[I];\ndvar float y[1..3];\n"
            f"minimize sum(i in I) x[i];\nsubject to {{\n{rows}\n}}\n")


def main():
    text = generate()
    compiler = OPLCompiler()
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        tree = compiler.parse_model(text)
        best = min(best, time.perf_counter() - start)
    print(f"parse_model: {len(tree['constraints'])} constraints, {len(text) / 1e6:.1f} MB of text "
          f"in {best:.3f} s")


if __name__ == "__main__":
    main()
