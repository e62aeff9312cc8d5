"""Runs one model shape through vantel and its peers side by side, each step in a fresh interpreter.

A bench file gives: the sizes, the OPL model and data text for a size, the
same data as plain Python values, and one function per peer (linopy, Pyomo)
that builds the same model from them into a HiGHS model and returns it,
with the modules it imports (imported before its clock starts). For each size this prints vantel's model to
HiGHS time (parse of model and data, build_problem, and handing the arrays
to HiGHS through build_highs_model), each peer's time from the same run,
and the ratios; every model is solved afterwards (outside the timings) and
its objective checked against the value the bench derives on its own, or
where it derives none, against the peers'.
"""
import json
import subprocess
import sys
import time


def pop_repeat(args):
    """(K of a "--repeat K" option, or 1; the arguments without it)."""
    args = list(args)
    if "--repeat" not in args:
        return 1, args
    at = args.index("--repeat")
    repeat = int(args[at + 1])
    del args[at:at + 2]
    return repeat, args


def vantel_to_highs(model, data):
    """(seconds per stage, HiGHS model) of one model through vantel."""
    import highspy  # noqa: F401  (its import is not the bridge's time)

    from vantel.linear_problem_highs import build_highs_model
    from vantel.tarnwick import SciPyCSCCodeGenerator
    from vantel.vantel_core import OPLCompiler

    t0 = time.perf_counter()
    compiler = OPLCompiler()
    parsed = compiler.parse_data(data) if data is not None else {}
    ast = compiler.parse_model(model, parsed)
    t1 = time.perf_counter()
    problem = SciPyCSCCodeGenerator(ast, parsed).build_problem()
    t2 = time.perf_counter()
    h = build_highs_model(problem)
    t3 = time.perf_counter()
    return {"parse": t1 - t0, "build": t2 - t1, "bridge": t3 - t2, "total": t3 - t0}, h


def objective_of(h):
    h.setOptionValue("output_flag", False)
    h.setOptionValue("mip_rel_gap", 0.0)  # a proven optimum, to compare with the others
    h.run()
    status = h.modelStatusToString(h.getModelStatus())
    if status != "Optimal":
        raise SystemExit(f"HiGHS ends with {status}")
    return h.getInfo().objective_function_value


def one(bench, kind, size):
    """The measurement of one kind ('vantel' or a peer's name) at one size, as a dict."""
    if kind == "vantel":
        model, data = bench.opl(size)
        times, h = vantel_to_highs(model, data)
    else:
        import importlib

        for name in bench.PEER_IMPORTS[kind]:  # imports are not the peer's time
            importlib.import_module(name)
        inputs = bench.inputs(size)  # the peer starts from plain Python data, outside its time
        t0 = time.perf_counter()
        h = bench.PEERS[kind](inputs)
        times = {"total": time.perf_counter() - t0}
    times["objective"] = objective_of(h)
    return times


def measure(script, kind, size):
    out = subprocess.run([sys.executable, script, "--one", kind, str(size)], capture_output=True, text=True)
    if out.returncode != 0:
        if "No module named" in out.stderr:
            return {"missing": out.stderr.strip().splitlines()[-1]}
        raise SystemExit(f"{kind} at size {size} failed:\n{out.stderr[-3000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def close(a, b):
    return abs(a - b) <= 1e-6 * max(1.0, abs(a), abs(b))


def main(bench, script, argv):
    if len(argv) == 4 and argv[1] == "--one":
        print(json.dumps(one(bench, argv[2], int(argv[3]))))
        return
    sizes = [int(a) for a in argv[1:]] or bench.SIZES
    print(bench.TITLE)
    for size in sizes:
        got = {kind: measure(script, kind, size) for kind in ["vantel", *bench.PEERS]}
        v = got["vantel"]
        # The bench's own value where it derives one, else the first peer's.
        expected = bench.optimum(size) if hasattr(bench, "optimum") else next(
            (got[k]["objective"] for k in bench.PEERS if "objective" in got[k]), v["objective"])
        for kind, r in got.items():
            if "objective" in r and not close(r["objective"], expected):
                raise SystemExit(f"{kind} at size {size}: objective {r['objective']}, expected {expected}")
        print(f"\n{bench.describe(size)}: objective {expected:.6g} (checked for every layer)")
        print(f"  vantel  parse {v['parse']:.3f} s, build {v['build']:.3f} s, bridge {v['bridge']:.3f} s: "
              f"model to HiGHS {v['total']:.3f} s")
        for kind in bench.PEERS:
            r = got[kind]
            if "missing" in r:
                print(f"  {kind:7} not installed (pip install '.[bench]'): {r['missing']}")
                continue
            target = bench.TARGETS.get(kind)
            note = f" (target <= {target})" if target and size == bench.TARGET_SIZE else ""
            print(f"  {kind:7} model to HiGHS {r['total']:.3f} s; vantel / {kind} = "
                  f"{v['total'] / r['total']:.2f}{note}")
        sys.stdout.flush()
