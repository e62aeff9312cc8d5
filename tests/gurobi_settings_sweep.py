"""Every parameter the Gurobi programs take from the environment, at its
extreme values, on the settings suite (tests/gurobi_settings_suite.py): one
fresh interpreter per value, the answers of `solve` and of the program
against the known ones (or a limit's status with no point).

    python tests/gurobi_settings_sweep.py [PARAMETER ...]

Prints one line per value and the faults at the end; exits 1 when there are any.
"""
import concurrent.futures
import math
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


def main(names):
    import gurobipy as gp

    from vantel import _gurobi_helpers as h

    allowed = h._vantel_allowed()
    m = gp.Model()
    cases = [(n, v) for n in (names or sorted(allowed)) for v in extremes(m.getParamInfo(n), allowed[n])]
    faults = []

    def one(case):
        name, value = case
        with tempfile.TemporaryDirectory() as d:
            try:
                got, _ = run_suite(Path(d), {name: value}, timeout=120)
            except Exception as exc:  # noqa: BLE001 - a crash or a hang is a fault of the setting
                return case, f"{type(exc).__name__}: {str(exc)[-300:]}"
        return case, "; ".join(f"{k}: {w}" for k in SUITE if (w := wrong(k, got[k])))

    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        for (name, value), fault in pool.map(one, cases):
            print(f"{name} {value!r}: {fault or 'ok'}", flush=True)
            if fault:
                faults.append(f"{name} {value!r}: {fault}")
    print(f"{len(cases)} settings, {len(faults)} faults")
    for f in faults:
        print("FAULT", f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
