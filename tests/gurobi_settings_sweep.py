"""Every parameter the Gurobi programs take from the environment, at its
extreme values, on the settings suite (tests/gurobi_settings_suite.py): one
fresh interpreter per value, the answers of `solve` and of the program
against the known ones (or a limit's status with no point).

    python tests/gurobi_settings_sweep.py [PARAMETER ...]
    python tests/gurobi_settings_sweep.py --random N [SEED]

The second form tries N gurobi.env files of two to four allowed parameters,
each at one of its extreme values, drawn with the seed. Prints one line per
setting and the faults at the end; exits 1 when there are any.
"""
import concurrent.futures
import math
import random
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "src"))

from gurobi_settings_suite import SUITE, run_suite, wrong  # noqa: E402


def extremes(info, allowed):
    """The values tried: every allowed value of a small range, else its ends and the values next to them."""
    name, kind, _, lo, hi, default = info
    if allowed is not None:
        return [v for v in allowed if v != default]
    if kind is str:
        return ["vantel_sweep.log"] if name == "LogFile" else []
    if kind is int:
        if hi - lo <= 8:
            return [v for v in range(lo, hi + 1) if v != default]
        return [v for v in dict.fromkeys([lo, lo + 1, 1, hi]) if v != default and lo <= v <= hi]
    values = [lo, hi, 1.0, 1e-3] if math.isfinite(lo) else [-1e30, 1e30, 0.0]
    return [v for v in dict.fromkeys(values) if v != default and lo <= v <= hi]


# Parameters whose extremes stop the run before it starts (no licence for a
# Compute Server job) or stop every model at once: left out of the random draws.
NOT_DRAWN = {"CSBatchMode", "MemLimit", "TimeLimit", "WorkLimit", "IterationLimit", "NodeLimit", "SolutionLimit",
             "BarIterLimit"}


def main(args):
    import gurobipy as gp

    from vantel import _gurobi_helpers as h

    allowed = h._vantel_allowed()
    m = gp.Model()
    values = {n: extremes(m.getParamInfo(n), allowed[n]) for n in allowed}
    if args[:1] == ["--random"]:
        rng = random.Random(int(args[2]) if len(args) > 2 else 0)
        names = sorted(n for n, v in values.items() if v and n not in NOT_DRAWN)
        cases = []
        for _ in range(int(args[1])):
            drawn = rng.sample(names, rng.randint(2, 4))
            cases.append({n: rng.choice(values[n]) for n in drawn})
    else:
        cases = [{n: v} for n in (args or sorted(allowed)) for v in values[n]]
    faults = []

    def one(case):
        with tempfile.TemporaryDirectory() as d:
            try:
                got, _ = run_suite(Path(d), case, timeout=120)
            except Exception as exc:  # noqa: BLE001 - a crash or a hang is a fault of the setting
                return case, f"{type(exc).__name__}: {str(exc)[-300:]}"
        return case, "; ".join(f"{k}: {w}" for k in SUITE if (w := wrong(k, got[k])))

    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        for case, fault in pool.map(one, cases):
            text = " ".join(f"{n} {v!r}" for n, v in case.items())
            print(f"{text}: {fault or 'ok'}", flush=True)
            if fault:
                faults.append(f"{text}: {fault}")
    print(f"{len(cases)} settings, {len(faults)} faults")
    for f in faults:
        print("FAULT", f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
