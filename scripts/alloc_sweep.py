#!/usr/bin/env python3
"""Fails one allocation at a time while the SciPy generator builds a model.

Every point must end in MemoryError or SemanticError (or succeed); anything
else is reported, and a crash at a point is noted and the sweep goes on from
the next point in a fresh interpreter.

    python scripts/alloc_sweep.py                      # every point, every case
    python scripts/alloc_sweep.py --stride 37          # every 37th point
    python scripts/alloc_sweep.py --case transport:generate_code
    python scripts/alloc_sweep.py --case path/to/model.mod:build_problem

Prints one line per case: the counts by outcome, then the points that went
wrong (at most a few of each kind). Exits 1 when any point went wrong.
"""
import argparse
import collections
import json
import pathlib
import subprocess
import sys

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
MODELS = ("transport", "knapsack")
METHODS = ("build_problem", "generate_code")

# Runs points first, first + stride, ... in this interpreter and prints one
# JSON line per point as soon as it is done (a crash loses only the point
# that crashed).
CHILD = r"""
import json, logging, sys, _testcapi
import numpy  # a NumPy whose own import failed half-way is NumPy's state, not ours
from vantel.vantel_core import OPLCompiler
from vantel.corvale import SciPyCodeGenerator
from vantel.wrenfold import SemanticError
logging.disable(logging.CRITICAL)  # the logging module's own failures are not the generator's
# CPython itself drops references when an allocation fails while it frees an
# object (3.13 leaks the values of a __dict__ it cannot detach), so a process
# that saw such a failure skips the leak check of a test build at exit. The
# default hook still prints, for the parent to judge.
dropped = [False]
default_hook = sys.unraisablehook
def note_unraisable(u):
    dropped[0] = True
    default_hook(u)
sys.unraisablehook = note_unraisable
model, data, method, first, last, stride = sys.argv[1:7]
first, last, stride = int(first), int(last), int(stride)
c = OPLCompiler()
d = c.parse_data(open(data).read()) if data else {}
ast = c.parse_model(open(model).read(), d)
# One build first, so that what it imports on first use (SciPy's solver
# modules, for big-M bounds) is loaded before any allocation fails.
SciPyCodeGenerator(ast, d).build_problem()
for k in range(first, last, stride):
    _testcapi.set_nomemory(k, k + 1)
    try:
        # Called by name, not through getattr(): a bound method made by
        # getattr is the harness's allocation, not the generator's.
        if method == "generate_code":
            SciPyCodeGenerator(ast, d).generate_code()
        else:
            SciPyCodeGenerator(ast, d).build_problem()
        out = "ok"
    except (MemoryError, SemanticError) as e:
        out = type(e).__name__
    except BaseException as e:
        out = "bad:" + type(e).__name__ + ": " + str(e)[:200]
    finally:
        _testcapi.remove_mem_hooks()
    print(json.dumps([k, out]), flush=True)
    print("#point", k, file=sys.stderr, flush=True)
if dropped[0]:
    import os
    os._exit(0)
"""


def sweep(model, method, stride, last):
    mod = pathlib.Path(model) if model.endswith(".mod") else EXAMPLES / f"{model}.mod"
    dat = mod.with_suffix(".dat")
    dat = str(dat) if dat.exists() else ""
    seen = collections.Counter()
    bad = collections.defaultdict(list)
    k = 1
    while k < last:
        proc = subprocess.run([sys.executable, "-c", CHILD, str(mod), str(dat), method, str(k), str(last), str(stride)],
                              capture_output=True, text=True)
        done = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("[")]
        # An error swallowed on the way (CPython's "Exception ignored in ...")
        # counts against the point it was printed in.
        text = ""
        for line in proc.stderr.splitlines():
            if line.startswith("#point "):
                if "Exception ignored" in text:
                    seen["unraisable"] += 1
                    bad["unraisable"].append((int(line.split()[1]), text.strip().splitlines()[0]))
                text = ""
            else:
                text += line + "\n"
        for point, out in done:
            kind = out if not out.startswith("bad:") else out.split(":")[1]
            seen[kind if not out.startswith("bad:") else "bad:" + kind] += 1
            if out.startswith("bad:"):
                bad[kind].append((point, out))
        if proc.returncode == 0:
            break
        if not done and proc.returncode > 0 and "Traceback" in proc.stderr and "Sanitizer" not in proc.stderr:
            # An error before the first point (a model that does not parse): no crash to note.
            sys.exit(f"{model}: the sweep could not start: {proc.stderr.strip()[-500:]}")
        # The point after the last reported one crashed the interpreter.
        crashed = done[-1][0] + stride if done else k
        seen["crash"] += 1
        last_words = [line for line in proc.stderr.splitlines() if line.strip() and not line.startswith("#point ")]
        bad["crash"].append((crashed, f"exit {proc.returncode}: {last_words[-3:]}"))
        k = crashed + stride
    return seen, bad


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--stride", type=int, default=1)
    ap.add_argument("--last", type=int, default=12000, help="the point after the last one tried")
    ap.add_argument("--case", action="append",
                    help="model:method, the model an example's name or a .mod path (its .dat beside it); "
                         "default: both methods on transport and knapsack")
    args = ap.parse_args()
    cases = [tuple(c.rsplit(":", 1)) for c in args.case] if args.case else [(m, f) for m in MODELS for f in METHODS]
    failed = False
    for model, method in cases:
        seen, bad = sweep(model, method, args.stride, args.last)
        print(f"{model}:{method}", ",".join(f"{key}={n}" for key, n in sorted(seen.items())), flush=True)
        for kind, points in bad.items():
            failed = True
            print(f"  {kind}: {len(points)} points", flush=True)
            for point, out in points[:5]:
                print(f"    {point}: {out}", flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
