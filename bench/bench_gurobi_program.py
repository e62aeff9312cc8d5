"""What it costs Python to compile and run a Gurobi program, against what it
costs to generate its text.

Two shapes: the transportation model of bench_generate.py, and a model of
indexed and scalar dexprs with a filtered forall, both over an m x n table of
data. For each shape and size it prints

  gen s      GurobiCodeGenerator.generate_code (parse not included)
  compile s  compile() of the program text up to the solve
  run s      exec of that code: the data section, the model, its variables,
             objective and constraints, up to just before model.optimize()
  gen MB     peak resident size of the generating process above its start
  run MB     peak resident size of the compiling and running process above
             its start
  ratio      (compile + run) / gen

Generation and compile-and-run each run in a fresh interpreter, so each peak
belongs to that phase alone; with --repeat N each runs N times and the least
time and memory of each is printed (for a busy machine). The smallest size,
which the size-limited gurobipy licence solves, is also solved in full and
its optimum compared with the SciPy back end's. With --where, the run of
each size is also timed statement by statement (top-level statements of the
program, a loop with its body) and the costliest are printed.

    python bench/bench_gurobi_program.py [largest number of table values, default 1000000] [--repeat N] [--where]
    python bench/bench_gurobi_program.py --smoke    (each shape's largest size run, its smallest solved, for CI)
"""
import ast
import contextlib
import io
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent / "support"))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from bench_generate import MODEL as TRANSPORT  # noqa: E402
from model_corpus import DEXPR, dexpr_values, transport_values  # noqa: E402  (the tests' models)
import side_by_side  # noqa: E402

# Variables and rows the size-limited licence allows.
LICENCE_LIMIT = 2000
SIZES = [(20, 50), (250, 400), (1000, 1000)]
# The first line of the program's solve, at the start of a line (the helpers print lines of their own).
CUT = "\nprint(f'Vantel/Gurobi: variables="


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def shape(which, m, n):
    if which == "transport":
        return TRANSPORT, transport_values(m, n)
    return DEXPR, dexpr_values(m, n)


def generate(which, m, n, path):
    from vantel.fellmark import GurobiCodeGenerator
    from vantel.vantel_core import OPLCompiler

    model, data = shape(which, m, n)
    ast = OPLCompiler().parse_model(model, data)
    base = peak_rss_mb()
    t0 = time.perf_counter()
    text = GurobiCodeGenerator(ast, data).generate_code()
    t_gen = time.perf_counter() - t0
    Path(path).write_text(text, encoding="utf-8")
    return {"t_gen": t_gen, "gen_mb": peak_rss_mb() - base, "chars": len(text)}


def statement_times(path, shown=6):
    """The costliest top-level statements of a run: (seconds, text)."""
    text = Path(path).read_text(encoding="utf-8")
    head = text[:text.find(CUT)]
    namespace = {"results_container": {}}
    times = []
    with contextlib.redirect_stdout(io.StringIO()):
        for node in ast.parse(head).body:
            code = compile(ast.Module(body=[node], type_ignores=[]), "<program>", "exec")
            t0 = time.perf_counter()
            exec(code, namespace)
            times.append((time.perf_counter() - t0, ast.get_source_segment(head, node)))
    times.sort(key=lambda t: -t[0])
    return [(t, " | ".join(s.split("\n"))[:100]) for t, s in times[:shown]]


def compile_and_run(path):
    text = Path(path).read_text(encoding="utf-8")
    cut = text.find(CUT)
    if cut < 0:
        raise SystemExit("the program has no line " + CUT)
    head = text[:cut]
    del text
    base = peak_rss_mb()
    t0 = time.perf_counter()
    code = compile(head, "<program>", "exec")
    t_compile = time.perf_counter() - t0
    del head
    namespace = {"results_container": {}}
    t0 = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        exec(code, namespace)
    t_run = time.perf_counter() - t0
    return {"t_compile": t_compile, "t_run": t_run, "run_mb": peak_rss_mb() - base,
            "vars": namespace["model"].NumVars, "rows": namespace["model"].NumConstrs}


def optimum(which, m, n, solver):
    from vantel.fellmark import GurobiCodeGenerator
    from vantel.tarnwick import SciPyCSCCodeGenerator
    from vantel.vantel_core import OPLCompiler

    model, data = shape(which, m, n)
    ast = OPLCompiler().parse_model(model, data)
    generator = GurobiCodeGenerator if solver == "gurobi" else SciPyCSCCodeGenerator
    text = generator(ast, data).generate_code()
    namespace = {"results_container": {}}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(text, "<program>", "exec"), namespace)
    key = "gurobi_output" if solver == "gurobi" else "scipy_output"
    out = namespace["results_container"][key]
    return {"status": out["status"], "objective": out.get("objective_value")}


def child(*args):
    proc = subprocess.run([sys.executable, __file__, *map(str, args)], capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit(f"{args}: {proc.stderr.strip()}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def smoke():
    """Each shape's largest size generated and run up to its solve, its smallest solved by both back ends
    to the same optimum (CI)."""
    with tempfile.TemporaryDirectory() as tmp:
        for which in ("transport", "dexpr"):
            m, n = SIZES[-1]
            path = os.path.join(tmp, f"{which}.py")
            child("--generate", which, m, n, path)
            r = child("--run", path)
            m, n = SIZES[0]
            gu, sc = child("--optimum", which, m, n, "gurobi"), child("--optimum", which, m, n, "scipy")
            if not (gu["status"] == sc["status"] == "OPTIMAL"
                    and abs(gu["objective"] - sc["objective"]) <= 1e-6 * max(1.0, abs(sc["objective"]))):
                raise SystemExit(f"{which} {m} x {n}: Gurobi {gu}, SciPy {sc}")
            print(f"{which}: {SIZES[-1]} run up to its solve ({r['vars']} variables, {r['rows']} rows); "
                  f"{SIZES[0]} solved by both: {sc['objective']}")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--generate":
        print(json.dumps(generate(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--run":
        print(json.dumps(compile_and_run(sys.argv[2])))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--statements":
        print(json.dumps(statement_times(sys.argv[2])))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--optimum":
        print(json.dumps(optimum(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])))
        return
    if sys.argv[1:] == ["--smoke"]:
        smoke()
        return
    repeat, args = side_by_side.pop_repeat(sys.argv[1:])
    where = "--where" in args
    if where:
        args.remove("--where")
    largest = int(args[0]) if args else 1_000_000
    print(f"{'shape':>9} {'m x n':>11} {'values':>8} {'gen s':>7} {'compile s':>9} {'run s':>7} "
          f"{'gen MB':>7} {'run MB':>7} {'ratio':>6}  optimum")
    with tempfile.TemporaryDirectory() as tmp:
        for which in ("transport", "dexpr"):
            for m, n in SIZES:
                if m * n > largest:
                    continue
                path = os.path.join(tmp, f"{which}_{m}_{n}.py")
                gs, rs = [], []
                for _ in range(repeat):
                    gs.append(child("--generate", which, m, n, path))
                    rs.append(child("--run", path))
                g = {k: min(x[k] for x in gs) for k in gs[0]}
                r = {k: min(x[k] for x in rs) for k in rs[0]}
                statements = child("--statements", path) if where else []
                os.remove(path)
                solved = ""
                if m * n <= LICENCE_LIMIT and m + n <= LICENCE_LIMIT:
                    gu = child("--optimum", which, m, n, "gurobi")
                    sc = child("--optimum", which, m, n, "scipy")
                    same = (gu["status"] == sc["status"] == "OPTIMAL" and
                            abs(gu["objective"] - sc["objective"]) <= 1e-6 * max(1.0, abs(sc["objective"])))
                    solved = f"{gu['objective']} {'same as SciPy' if same else 'DIFFERS from SciPy ' + str(sc)}"
                ratio = (r["t_compile"] + r["t_run"]) / g["t_gen"]
                print(f"{which:>9} {m:>5} x {n:<5} {m * n:>8} {g['t_gen']:>7.2f} {r['t_compile']:>9.2f} "
                      f"{r['t_run']:>7.2f} {g['gen_mb']:>7.0f} {r['run_mb']:>7.0f} {ratio:>6.1f}  {solved}",
                      flush=True)
                for t, line in statements:
                    print(f"{'':>9} {t:>8.2f} s  {line}", flush=True)


if __name__ == "__main__":
    main()
