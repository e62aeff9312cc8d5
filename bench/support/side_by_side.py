"""Runs one model shape through vantel and its peers side by side, each step in a fresh interpreter.

A bench file gives: the sizes, the OPL model and data text for a size, the
same data as plain Python values, and one function per peer (linopy, Pyomo)
that builds the same model from them into a HiGHS model and returns it,
with the modules it imports (imported before its clock starts). For each size this prints vantel's model to
HiGHS time (parse of model and data, build_problem, and handing the arrays
to HiGHS through build_highs_model), each peer's time from the same run,
and the ratios; every model is solved afterwards (outside the timings) and
its objective checked against the value the bench derives on its own, or
where it derives none, against the peers'. A bench that names SOLVE_PEERS
also gets vantel.solve split into its parts (parse, build, MIP, polish,
check) beside each of those peers' build plus HiGHS run.

A bench that gives row_nonzeros(size) also gets its build's cost per
constraint nonzero beside the basic model's (tests/model_corpus.py, rows
x - y >= i and x + y >= 0 over N x N, optimum N^2 (N + 1) / 4, checked),
built the same way in the same run at the N whose 4 N^2 nonzeros come
closest, and the ratio of the two.

A bench that names END_TO_END (peer -> a function of the plain data that
builds and solves the peer's model) also gets vantel.solve of the model and
data files and the peer's build and solve, each in a fresh interpreter with
its imports inside its time (the first solve of a process pays them).

Every measurement also reports the peak resident size of its process
(ru_maxrss; where HiGHS ran in a child process, of both together, sampled):
right after the model reaches HiGHS for model to HiGHS, after the solve for
the solves.

With --repeat K every measurement runs K times, interleaved, and the least
of each figure is printed, with the spread of each total (for a busy machine).

With --smoke the bench's target size runs once through vantel.solve, as a
user calls it (its build and its answer), the objective held to the bench's
own optimum where it derives one; no peer, no timing (bench/smoke.py, in CI).
A bench whose target HiGHS takes minutes to answer names a smaller
SMOKE_ANSWER_SIZE: its target is then built (to HiGHS) and that size solved.
"""
import contextlib
import importlib
import json
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time


@contextlib.contextmanager
def stdout_to(path=os.devnull):
    """Everything written to the process's standard output (Python's and the
    solvers' own) goes to `path` meanwhile."""
    sys.stdout.flush()
    saved, target = os.dup(1), os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    os.dup2(target, 1)
    try:
        yield
    finally:
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(target)
        os.close(saved)


def _resident(pid):
    try:
        with open(f"/proc/{pid}/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, IndexError):
        return 0


_together = [0]


def _watch_together():
    """While a child process of vantel's runs HiGHS (a large model's runs go to one), this process and its
    children are sampled every 10 ms: their resident sizes at once, the largest sum kept."""
    while True:
        time.sleep(0.01)
        # (the module may be seen while it is still being imported: no Child yet)
        child = getattr(sys.modules.get("vantel._highs_child"), "Child", None)
        pids = []
        if child is not None:
            with child._lock:  # a set another thread changes is not read meanwhile
                pids = [c.proc.pid for c in child._all]
        if pids:
            _together[0] = max(_together[0], _resident("self") + sum(map(_resident, pids)))


if os.path.isdir("/proc/self"):
    threading.Thread(target=_watch_together, daemon=True).start()


def peak_mb():
    """The peak resident size of this process so far (ru_maxrss) or, where HiGHS ran in a child process, of
    this process and its children together (sampled every 10 ms), whichever is larger, in MB."""
    return max(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024, _together[0]) / 2.0 ** 20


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
    return {"parse": t1 - t0, "build": t2 - t1, "bridge": t3 - t2, "total": t3 - t0, "peak_mb": peak_mb()}, h


def vantel_solve_split(model, data):
    """(seconds per part, objective) of vantel.solve's own steps on one model:
    parse, build, the MIP (retries included), the polish, the solution check,
    and the whole solve (the HiGHS log goes to /dev/null)."""
    import os

    import vantel.scipy_run as sr
    from vantel.tarnwick import SciPyCSCCodeGenerator
    from vantel.vantel_core import OPLCompiler

    spent = {"mip": 0.0, "polish": 0.0, "check": 0.0}

    def timed(key, f):
        def clocked(*args, **kwargs):
            t = time.perf_counter()
            try:
                return f(*args, **kwargs)
            finally:
                spent[key] += time.perf_counter() - t
        return clocked

    sr.highs_binding()  # SciPy's optimize package: its import is not the solve's time, as the peers' are not theirs
    run = sr._solver_run
    sr._solver_run = lambda model_, bounds, integrality, mip, **options: timed("mip" if mip else "polish", run)(
        model_, bounds, integrality, mip, **options)
    if hasattr(sr._Direct, "polish"):  # the warm polish (a cold one is a solver run above)
        sr._Direct.polish = timed("polish", sr._Direct.polish)

    class Timed:
        """The problem's check as the solve reads it, clocked."""

        def __init__(self, checker):
            self.checker = checker
            self.check = timed("check", checker.check)

        def __getattr__(self, name):  # the rest of the checker as it is (what the solve does while HiGHS runs)
            return getattr(self.checker, name)

    with stdout_to():
        t0 = time.perf_counter()
        if hasattr(sr, "warm_child"):
            sr.warm_child()  # as vantel.solve does as it begins: HiGHS's process loads while the model is parsed
        compiler = OPLCompiler()
        parsed = compiler.parse_data(data) if data is not None else {}
        ast = compiler.parse_model(model, parsed)
        t1 = time.perf_counter()
        g = SciPyCSCCodeGenerator(ast, parsed)
        problem = g.build_problem()
        t2 = time.perf_counter()
        problem.checker = Timed(problem.checker)
        results = sr.solve_built(g, problem)
        sys.stdout.flush()
        t3 = time.perf_counter()
    if results.get("status") != "OPTIMAL":
        raise SystemExit(f"vantel.solve ends with {results.get('status')}: {results.get('message')}")
    rest = t3 - t2 - sum(spent.values())  # the arrays to HiGHS, the solution and its lines
    return ({"parse": t1 - t0, "build": t2 - t1, **spent, "rest": rest, "total": t3 - t0, "peak_mb": peak_mb()},
            results["objective_value"])


def vantel_solve_files(model, data):
    """(seconds, objective) of vantel.solve on the model and data files in a
    fresh interpreter, its imports inside its time (the files written before)."""
    with tempfile.TemporaryDirectory(prefix="bench_") as folder:
        paths = [os.path.join(folder, "model.mod"), os.path.join(folder, "data.dat")]
        for path, text in zip(paths, (model, data)):
            if text is not None:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
        with stdout_to():
            t0 = time.perf_counter()
            import vantel

            results = vantel.solve(paths[0], paths[1] if data is not None else None)
            sys.stdout.flush()
            total = time.perf_counter() - t0
    if results.get("status") != "OPTIMAL":
        raise SystemExit(f"vantel.solve ends with {results.get('status')}: {results.get('message')}")
    return {"total": total, "peak_mb": peak_mb()}, results["objective_value"]


def peer_solve(bench, kind, size):
    """(seconds of the peer's build and of HiGHS's run, objective)."""
    h_t0 = time.perf_counter()
    h = bench.PEERS[kind](bench.inputs(size))
    built = time.perf_counter() - h_t0
    h.setOptionValue("output_flag", False)
    from vantel.tarnwick import highs_options

    for key, value in highs_options(True).items():  # the tolerances vantel.solve sets, for a like search
        h.setOptionValue(key, value)
    t = time.perf_counter()
    h.run()
    highs = time.perf_counter() - t
    return ({"build": built, "highs": highs, "total": built + highs, "peak_mb": peak_mb()},
            h.getInfo().objective_function_value)


def peer_end_to_end(bench, kind, size):
    """(seconds, objective) of the peer's own build and solve in a fresh interpreter, imports inside."""
    inputs = bench.inputs(size)  # plain Python data, as vantel's files are written before its clock
    with stdout_to():
        t0 = time.perf_counter()
        for name in bench.PEER_IMPORTS[kind]:
            importlib.import_module(name)
        objective = bench.END_TO_END[kind](inputs)
        sys.stdout.flush()
        total = time.perf_counter() - t0
    return {"total": total, "peak_mb": peak_mb()}, objective


def objective_of(h):
    h.setOptionValue("output_flag", False)
    h.setOptionValue("mip_rel_gap", 0.0)  # a proven optimum, to compare with the others
    h.run()
    status = h.modelStatusToString(h.getModelStatus())
    if status != "Optimal":
        raise SystemExit(f"HiGHS ends with {status}")
    return h.getInfo().objective_function_value


def basic_size(nonzeros):
    """The N of the basic model whose 4 N^2 constraint nonzeros come closest to `nonzeros`."""
    return max(1, round((nonzeros / 4) ** 0.5))


def one(bench, kind, size):
    """The measurement of one kind ('vantel' or a peer's name) at one size, as a dict."""
    if kind == "basic":
        import os

        sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                        "tests"))
        from model_corpus import basic_model

        n = basic_size(bench.row_nonzeros(size))
        times, h = vantel_to_highs(basic_model(n), None)
        times["objective"] = objective_of(h)
        times["n"] = n
        return times
    if kind == "vantel.solve":
        times, objective = vantel_solve_split(*bench.opl(size))
        times["objective"] = objective
        return times
    if kind == "vantel.solve files":
        times, objective = vantel_solve_files(*bench.opl(size))
        times["objective"] = objective
        return times
    if kind.endswith(" end to end"):
        times, objective = peer_end_to_end(bench, kind[: -len(" end to end")], size)
        times["objective"] = objective
        return times
    if kind.endswith("+HiGHS"):
        peer = kind[: -len("+HiGHS")]
        for name in bench.PEER_IMPORTS[peer]:
            importlib.import_module(name)
        times, objective = peer_solve(bench, peer, size)
        times["objective"] = objective
        return times
    if kind == "vantel":
        model, data = bench.opl(size)
        times, h = vantel_to_highs(model, data)
    else:
        for name in bench.PEER_IMPORTS[kind]:  # imports are not the peer's time
            importlib.import_module(name)
        inputs = bench.inputs(size)  # the peer starts from plain Python data, outside its time
        t0 = time.perf_counter()
        h = bench.PEERS[kind](inputs)
        times = {"total": time.perf_counter() - t0, "peak_mb": peak_mb()}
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


def least_of(script, kinds, size, repeat):
    """Each kind measured `repeat` times, interleaved: per kind the least of
    every figure, and the spread (largest / least) of its total."""
    got, totals = {}, {}
    for _ in range(repeat):
        for kind in kinds:
            r = measure(script, kind, size)
            if "missing" in r:
                got[kind] = r
                continue
            totals.setdefault(kind, []).append(r["total"])
            best = got.setdefault(kind, dict(r))
            for k, v in r.items():
                if k != "objective":
                    best[k] = min(best[k], v)
    for kind, ts in totals.items():
        got[kind]["spread"] = max(ts) / min(ts)
    return got


def smoke(bench):
    """The bench's target size once through vantel.solve: OPTIMAL, at the bench's own optimum where it
    derives one (within the MIP gap vantel.solve keeps); or the target built to HiGHS and the bench's
    SMOKE_ANSWER_SIZE solved so."""
    import vantel

    size = getattr(bench, "SMOKE_ANSWER_SIZE", bench.TARGET_SIZE)
    if size != bench.TARGET_SIZE:
        with stdout_to():
            times, h = vantel_to_highs(*bench.opl(bench.TARGET_SIZE))
        print(f"{bench.TITLE}\n  {bench.describe(bench.TARGET_SIZE)}: built, {h.getNumCol()} columns and "
              f"{h.getNumRow()} rows to HiGHS")
        del h
    model, data = bench.opl(size)
    with stdout_to():
        results = vantel.solve(None, model_text=model, data_text=data)
    if results.get("status") != "OPTIMAL":
        raise SystemExit(f"vantel.solve at size {size} ends with {results.get('status')}: {results.get('message')}")
    said = f"objective {results['objective_value']:.6g}"
    if hasattr(bench, "optimum"):
        expected = bench.optimum(size)
        if abs(results["objective_value"] - expected) > 1e-4 * max(1.0, abs(expected)):
            raise SystemExit(f"vantel.solve at size {size}: objective {results['objective_value']}, expected {expected}")
        said += ", the bench's own optimum"
    print(("" if size != bench.TARGET_SIZE else f"{bench.TITLE}\n") + f"  {bench.describe(size)}: OPTIMAL, {said}")


def main(bench, script, argv):
    if any(a in ("-h", "--help") for a in argv[1:]):
        print(bench.__doc__)
        return
    if argv[1:] == ["--smoke"]:
        smoke(bench)
        return
    if len(argv) == 4 and argv[1] == "--one":
        print(json.dumps(one(bench, argv[2], int(argv[3]))))
        return
    repeat, args = pop_repeat(argv[1:])
    sizes = [int(a) for a in args] or bench.SIZES
    print(bench.TITLE)
    if repeat > 1:
        print(f"(each figure the least of {repeat} interleaved runs; spread: the largest total / the least)")
    solves = getattr(bench, "SOLVE_PEERS", [])
    for size in sizes:
        limits = getattr(bench, "PEER_MAX_SIZE", {})
        peers = [p for p in bench.PEERS if size <= limits.get(p, size)]
        kinds = ["vantel", *peers] + (["vantel.solve", *(f"{p}+HiGHS" for p in solves)] if solves else [])
        ends = [p for p in getattr(bench, "END_TO_END", {}) if p in peers]
        if ends:
            kinds += ["vantel.solve files", *(f"{p} end to end" for p in ends)]
        per_nonzero = hasattr(bench, "row_nonzeros")
        if per_nonzero:
            kinds.append("basic")
        got = least_of(script, kinds, size, repeat)
        basic = got.pop("basic", None)
        if basic is not None:
            n = basic["n"]
            if not close(basic["objective"], n * n * (n + 1) / 4):
                raise SystemExit(f"basic model at N = {n}: objective {basic['objective']}, expected {n * n * (n + 1) / 4}")
        v = got["vantel"]
        # The bench's own value where it derives one, else the first peer's.
        expected = bench.optimum(size) if hasattr(bench, "optimum") else next(
            (got[k]["objective"] for k in bench.PEERS if "objective" in got.get(k, {})), v["objective"])
        for kind, r in got.items():
            # A solve stops within HiGHS's relative MIP gap (1e-4, kept by vantel.solve).
            near = close if kind in ("vantel", *bench.PEERS) else lambda a, b: abs(a - b) <= 1e-4 * max(1.0, abs(b))
            if "objective" in r and not near(r["objective"], expected):
                raise SystemExit(f"{kind} at size {size}: objective {r['objective']}, expected {expected}")
        print(f"\n{bench.describe(size)}: objective {expected:.6g} (checked for every layer)")
        print(f"  vantel  parse {v['parse']:.3f} s, build {v['build']:.3f} s, bridge {v['bridge']:.3f} s: "
              f"model to HiGHS {v['total']:.3f} s, peak {v['peak_mb']:.0f} MB")
        target_sizes = getattr(bench, "TARGET_SIZES", (bench.TARGET_SIZE,))
        peak_target = getattr(bench, "PEAK_TARGET", None)
        if basic is not None:
            mine = v["build"] / bench.row_nonzeros(size) * 1e6
            theirs = basic["build"] / (4 * basic["n"] ** 2) * 1e6
            print(f"  build per constraint nonzero {mine:.3f} us; the basic model's at N = {basic['n']} "
                  f"({4 * basic['n'] ** 2} nonzeros) {theirs:.3f} us: {mine / theirs:.2f} times")
        for kind in bench.PEERS:
            if kind not in got:
                print(f"  {kind:7} left out above size {limits[kind]} (minutes per run)")
                continue
            r = got[kind]
            if "missing" in r:
                print(f"  {kind:7} not installed (pip install '.[bench]'): {r['missing']}")
                continue
            target = bench.TARGETS.get(kind)
            note = f" (target <= {target})" if target and size in target_sizes else ""
            peak_note = f" (target <= {peak_target})" if peak_target else ""
            print(f"  {kind:7} model to HiGHS {r['total']:.3f} s; vantel / {kind} = "
                  f"{v['total'] / r['total']:.2f}{note}; peak {r['peak_mb']:.0f} MB, vantel / {kind} = "
                  f"{v['peak_mb'] / r['peak_mb']:.2f}{peak_note}")
        if solves:
            s = got["vantel.solve"]
            print(f"  vantel.solve {s['total']:.3f} s: parse {s['parse']:.3f} s, build {s['build']:.3f} s, "
                  f"MIP {s['mip']:.3f} s, polish {s['polish']:.3f} s, check {s['check']:.3f} s, "
                  f"the rest {s['rest']:.3f} s "
                  f"(polish and check {(s['polish'] + s['check']) / s['total']:.0%} of the solve), "
                  f"peak {s['peak_mb']:.0f} MB")
            for peer in solves:
                r = got[f"{peer}+HiGHS"]
                if "missing" in r:
                    continue
                target = getattr(bench, "SOLVE_TARGETS", {}).get(peer)
                note = f" (target <= {target})" if target and size == bench.TARGET_SIZE else ""
                peak_note = f" (target <= {peak_target})" if peak_target else ""
                print(f"  {peer} build {r['build']:.3f} s + HiGHS {r['highs']:.3f} s = {r['total']:.3f} s; "
                      f"vantel.solve / ({peer} + HiGHS) = {s['total'] / r['total']:.2f}{note}; peak "
                      f"{r['peak_mb']:.0f} MB, vantel / {peer} = {s['peak_mb'] / r['peak_mb']:.2f}{peak_note}")
        for peer in ends:
            f, r = got["vantel.solve files"], got[f"{peer} end to end"]
            if "missing" in r:
                continue
            print(f"  end to end, imports included: vantel.solve of the files {f['total']:.3f} s, {peer} "
                  f"{r['total']:.3f} s: {f['total'] / r['total']:.2f}; peak {f['peak_mb']:.0f} MB and "
                  f"{r['peak_mb']:.0f} MB: {f['peak_mb'] / r['peak_mb']:.2f}")
        if repeat > 1:
            print("  spread  " + ", ".join(f"{k} {r['spread']:.2f}" for k, r in got.items() if "spread" in r))
        sys.stdout.flush()
