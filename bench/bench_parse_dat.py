"""Times parsing of a generated .dat file holding a million numbers (target: well under a second)."""
import random
import time

from vantel.vantel_core import OPLCompiler


def generate(n_numbers=1_000_000, seed=7):
    rng = random.Random(seed)
    rows, cols = 1000, n_numbers // 2000
    ints = ",\n".join("[" + ", ".join(str(rng.randint(-10**6, 10**6)) for _ in range(cols)) + "]"
                      for _ in range(rows))
    floats = ",\n".join("[" + " ".join(repr(rng.uniform(-1e3, 1e3)) for _ in range(cols)) + "]"
                        for _ in range(rows))
    return f"n = {n_numbers};\nR = 1..{rows};\ncost = [\n{ints}\n];\nweight = [\n{floats}\n];\n"


def main():
    text = generate()
    compiler = OPLCompiler()
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        data = compiler.parse_data(text)
        best = min(best, time.perf_counter() - start)
    count = sum(len(r) for r in data["cost"]) + sum(len(r) for r in data["weight"])
    print(f"parse_data: {count} numbers, {len(text) / 1e6:.1f} MB of text in {best:.3f} s "
          f"({count / best / 1e6:.1f} M numbers/s)")


if __name__ == "__main__":
    main()
