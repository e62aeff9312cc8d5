"""Models whose Gurobi answers a setting of the environment must not move, with
answers derived apart from the solver, and a runner that solves them in a
fresh interpreter (gurobipy reads gurobi.env once, when its default
environment starts, from the working directory).

Run as a program it sweeps every parameter the programs take from the
environment over its extreme values, one interpreter per value:

    python tests/gurobi_settings_sweep.py
"""
import itertools
import json
import subprocess
import sys

from production_models import HAIR_BESIDE_A_PENALTY, HAIR_OPTIMUM

VALUES = [61, 39, 70, 26, 29, 88, 32, 66, 94, 27, 84, 47, 24, 31, 75, 73, 28, 50, 31, 90, 74, 27, 92, 35, 48, 94, 27,
          93, 94, 70]
WEIGHTS = [13, 24, 12, 45, 18, 28, 36, 19, 44, 17, 46, 29, 45, 53, 21, 16, 47, 46, 50, 22, 33, 16, 45, 55, 14, 46, 13,
           49, 23, 41]
CAPACITY = 322


def knapsack_best(values, weights, capacity):
    # dynamic programming over the capacity used
    best = [0] * (capacity + 1)
    for v, w in zip(values, weights):
        for c in range(capacity, w - 1, -1):
            best[c] = max(best[c], best[c - w] + v)
    return best[capacity]


# Twelve items of which six at most, 1e12 for each short of six: the constant 6e12 the costs cancel leaves the
# objective in the hundreds, its gap held there (1e-4 of the costs alone let any six items stand)
SIX_VALUES = ["64.11", "69.9", "7.63", "43.42", "84.76", "80.61", "67.34", "50.69", "79.08", "59.66", "96.58", "36.78"]
SIX_WEIGHTS = [19, 7, 12, 7, 27, 6, 22, 28, 11, 20, 25, 28]


def six_best():
    # every choice enumerated, in cents
    import itertools
    cents = [round(float(v) * 100) for v in SIX_VALUES]
    return max(sum(c for c, t in zip(cents, pick) if t) - 10**14 * (6 - sum(pick))
               for pick in itertools.product((0, 1), repeat=12)
               if sum(pick) <= 6 and sum(w for w, t in zip(SIX_WEIGHTS, pick) if t) <= 106) / 100


# Invoices: which counts of three priced items (0 to 6 of each) make the total, maximizing the total itself or
# the number of items.
INVOICES = {
    "invoice_one_point": (("321.91", "1398.55", "462.17"), "7917.09", "total"),
    "invoice_presolve": (("102.58", "459.86", "280.38"), "1531.84", "total"),
    "invoice_items": (("740.69", "1011.19", "1301.36"), "7007.52", "items"),
}


def invoice_text(costs, total, objective):
    terms = " + ".join(f"{c}*{v}" for c, v in zip(costs, "abc"))
    goal = terms if objective == "total" else "a + b + c"
    return ("dvar int a in 0..6;\ndvar int b in 0..6;\ndvar int c in 0..6;\n"
            f"maximize {goal};\nsubject to {{\n  inv: {terms} == {total};\n}}\n")


def invoice_best(costs, total, objective):
    from fractions import Fraction
    cents = [round(Fraction(c) * 100) for c in costs]
    points = [p for p in itertools.product(range(7), repeat=3)
              if sum(c * n for c, n in zip(cents, p)) == round(Fraction(total) * 100)]
    return max(float(total) if objective == "total" else sum(p) for p in points)


# Two sites, each open at 1000, linked to its shipments by a big-M of 1e9; the cheaper to ship alone serves the
# demand: each choice of open sites enumerated, its shipments at the cheapest rate open.
BIG_M_TEXT = ("dvar boolean open1;\ndvar boolean open2;\ndvar float+ s1;\ndvar float+ s2;\n"
              "minimize 1000*open1 + 1000*open2 + 12*s1 + 6*s2;\nsubject to {\n  s1 + s2 >= 21.4;\n"
              "  s1 <= 1000000000*open1;\n  s2 <= 1000000000*open2;\n}\n")


def big_m_best():
    from fractions import Fraction
    return float(min(1000 * (o1 + o2) + min(r for r, o in ((12, o1), (6, o2)) if o) * Fraction("21.4")
                     for o1, o2 in itertools.product((0, 1), repeat=2) if o1 or o2))


BIG_M_BEST = big_m_best()

# impl: x >= 5 leaves y at most 1, else y reaches 10; the objective grows with both
IMPL_BEST = max(x + 2 * (1 if x >= 5 else 10) for x in range(11))

SUITE = {
    # the vertex x = 2, y = 6 by hand: 3*2 + 5*6
    "lp": ("dvar float+ x;\ndvar float+ y;\nmaximize 3*x + 5*y;\nsubject to {\n  x <= 4;\n  2*y <= 12;\n"
           "  3*x + 2*y <= 18;\n}\n", "OPTIMAL", 36),
    "knap": ("range I = 1..30;\nint v[I] = " + str(VALUES) + ";\nint w[I] = " + str(WEIGHTS) + ";\n"
             "dvar boolean t[I];\nmaximize sum(i in I) v[i]*t[i];\nsubject to {\n"
             f"  sum(i in I) w[i]*t[i] <= {CAPACITY};\n}}\n", "OPTIMAL", knapsack_best(VALUES, WEIGHTS, CAPACITY)),
    # b = 1: y = 10 needs x >= 20000, worth 10 - 2; b = 0: y = 1 at x = 0
    "bigind": ("dvar float x in 0..100000;\ndvar boolean b;\ndvar float y in 0..10;\nmaximize y - 0.0001*x;\n"
               "subject to {\n  b => 2000*y <= x;\n  !b => y <= 1;\n}\n", "OPTIMAL", 8),
    "unbounded_lp": ("dvar float+ x;\ndvar float+ y;\nmaximize x + y;\nsubject to {\n  x - y <= 1;\n}\n",
                     "UNBOUNDED", None),
    "unbounded_mip": ("dvar int+ x;\ndvar int+ y;\nmaximize x + y;\nsubject to {\n  x - y <= 1;\n}\n",
                      "UNBOUNDED", None),
    "infeasible_lp": ("dvar float x in 0..10;\nmaximize x;\nsubject to {\n  x >= 2;\n  x <= 1;\n}\n",
                      "INFEASIBLE", None),
    "impl": ("dvar int x in 0..10;\ndvar float y in 0..10;\nmaximize x + 2*y;\nsubject to {\n"
             "  (x >= 5) => (y <= 1);\n}\n", "OPTIMAL", IMPL_BEST),
    # invoices: one point makes each row, found by enumerating the boxes (INVOICES below)
    **{name: (invoice_text(costs, total, objective), "OPTIMAL", invoice_best(costs, total, objective))
       for name, (costs, total, objective) in INVOICES.items()},
    # x3 = 1 and x1 = 0 leave -99999989*x4 > 2*99999989: x4 = -3 is the largest that passes
    "strict_big": ("dvar int x1 in 0..1;\ndvar int x3 in -1..1;\ndvar int x4 in -3..0;\n"
                   "maximize 1000000000.5*x4 + 4096.125*x3;\nsubject to {\n"
                   "  0.001*x1 - 99999989*x4 - 99999989*x3 > 99999989;\n  x3 == 1;\n  x1 == 0;\n}\n",
                   "OPTIMAL", -3 * 1000000000.5 + 4096.125),
    # prices in cents: (1, 0, 1) costs 82298178.93, a cent over, and every pair but (2, 0, 0) (22.6) is over too;
    # one c alone is 49.7. Gurobi's presolve called 22.6 optimal, and the run without it that checks that held
    # (1, 0, 1) a hair off whole
    "strict_cents": ("dvar int a in 0..2;\ndvar int b in 0..3;\ndvar int c in 0..5;\n"
                     "maximize 11.3*a + 35.8*b + 49.7*c;\nsubject to {\n"
                     "  39049352.22*a + 44097258.52*b + 43248826.71*c < 82298178.92;\n}\n", "OPTIMAL", 49.7),
    # the largest left side, z = 1 and u = 48, is 2000000018.816, 0.33 short; Gurobi's z = 1 + 1.7e-10 held it
    "hair_strict": ("dvar int z in -1..1;\ndvar float u in 0..48;\nmaximize -1*z + 2*u;\nsubject to {\n"
                    "  2000000000*z + 0.392*u > 2000000019.1496;\n}\n", "INFEASIBLE", None),
    # 5.95 to make over four periods, back orders off: make[1] + 2 ot, make[2] + 1 ot, make[3] (6 units, 0.05
    # left), stock 0.55 + 0.74 + 0.74 + 0.05 at 1.05: 15000 + 192.12 + 2.184. Presolve off beside barrier at the
    # root read the relaxation as infeasible (the fixed back orders cost 5e11) and took ot[3] for make[3], 20119.624
    "plan_barrier_root": ("dvar int make[1..4] in 0..1;\ndvar int ot[1..4] in 0..2;\ndvar float inv[1..4] in 0..6;\n"
                          "dvar float back[1..4] in 0..0;\nminimize 51.93*make[1] + 65.51*make[2] + 74.68*make[3] + "
                          "35.54*make[4] + 5000*(ot[1] + ot[2] + ot[3] + ot[4]) + 1.05*(inv[1] + inv[2] + inv[3] + "
                          "inv[4]) + 500000000000*(back[1] + back[2] + back[3] + back[4]);\nsubject to {\n"
                          "  make[1] + ot[1] - inv[1] + back[1] == 2.45;\n"
                          "  inv[1] - back[1] + make[2] + ot[2] - inv[2] + back[2] == 1.81;\n"
                          "  inv[2] - back[2] + make[3] + ot[3] - inv[3] + back[3] == 1.00;\n"
                          "  inv[3] - back[3] + make[4] + ot[4] - inv[4] + back[4] == 0.69;\n}\n",
                          "OPTIMAL", 15194.304),
    # no point pays it (over the 122 pairs (a, b) no c in its range divides exactly, test_rows_as_written.py);
    # Gurobi held its whole form a unit short, c a hair off whole and then a fixed a 7e-8 off its bound (ERROR)
    "invoice_a_unit_short": ("dvar int a in 0..1;\ndvar int b in 0..60;\ndvar int c in 1000000..1001000;\n"
                             "minimize -1.24*a + 4.41*b - 1.35*c;\nsubject to {\n"
                             "  inv: 14.617178*a + 1451.992587*b + 17900.299878*c == 17911311466.410145;\n}\n",
                             "INFEASIBLE", None),
    # two sites linked by a big-M of 1e9: (0, 1) ships 21.4 at 6, by hand; Gurobi's presolve under the program's
    # tolerances called both open (2128.4) optimal
    "big_m_1e9": (BIG_M_TEXT, "OPTIMAL", BIG_M_BEST),
    # a setup whose big-M opens for its order at y = 3.5e-11: by hand, y = 1 and x = 3.5 (0.5 + 2.35*3.5)
    # against 3500 short. Without presolve the polish read the row scaled and held x = 3.5 at y = 0 (ERROR)
    "setup_1e11": ("dvar float+ x;\ndvar boolean y;\ndvar float+ short;\n"
                   "minimize 0.5*y + 2.35*x + 1000*short;\nsubject to {\n  x + short == 3.5;\n"
                   "  x <= 100000000000*y;\n}\n", "OPTIMAL", 8.725),
    # two setups, the second's order 0.05 beside a big-M of 1e8: 1800 + 2.35*3.2 and 0.5 + 2.35*0.05, by hand
    # (3200 and 50 left short). Without presolve the second's polish left it short (1857.52)
    "setups": ("dvar float+ x1;\ndvar float+ x2;\ndvar boolean y1;\ndvar boolean y2;\ndvar float+ s1;\n"
               "dvar float+ s2;\nminimize 1800*y1 + 0.5*y2 + 2.35*x1 + 2.35*x2 + 1000*s1 + 1000*s2;\n"
               "subject to {\n  x1 + s1 == 3.2;\n  x2 + s2 == 0.05;\n  x1 <= 100*y1;\n"
               "  x2 <= 100000000*y2;\n  x2 >= 0.01*y2;\n}\n", "OPTIMAL", 1808.1375),
    # the slack unused, y at its bound 5, x = 3: 4*3 + 3*5
    "slack_1e15": ("dvar float x in 0..10;\ndvar float y in 0..10;\ndvar float slack in 0..10;\n"
                   "minimize 1e15*slack + 4*x + 3*y;\nsubject to {\n  x + y + slack >= 8;\n  y <= 5;\n}\n",
                   "OPTIMAL", 27),
}

# Models run under some settings only (test_gurobi_settings.py): ConcurrentMIP 64 beside barrier without crossover
# at the nodes answers six_of_twelve 457.62, Gurobi's point a hair off whole times 1e12 read as worth 759.1
APART = {
    "six_of_twelve": ("range I = 1..12;\nfloat v[I] = [" + ", ".join(SIX_VALUES) + "];\nint w[I] = " + str(SIX_WEIGHTS)
                      + ";\ndvar boolean x[I];\nmaximize sum(i in I) v[i]*x[i] - 1000000000000*(6 - sum(i in I) x[i]);"
                      "\nsubject to {\n  sum(i in I) w[i]*x[i] <= 106;\n  sum(i in I) x[i] <= 6;\n}\n",
                      "OPTIMAL", six_best()),
}
# a point a hair off a balance that a penalty makes 30 better than the optimum (production_models.py)
APART["hair_beside_a_penalty"] = (HAIR_BESIDE_A_PENALTY, "OPTIMAL", HAIR_OPTIMUM)
MODELS = {**SUITE, **APART}

# Statuses that stop before an optimum: a limit's, with no point (the program
# words them by Gurobi's number, 7 to 10, 15 to 17).
LIMITS = {"ITERATION_LIMIT", "NODE_LIMIT", "TIME_LIMIT", "SOLUTION_LIMIT", "WORK_LIMIT", "MEMORY_LIMIT",
          "OBJECTIVE_LIMIT"} | {f"OPTIMIZATION_STATUS_{n}" for n in (7, 8, 9, 10, 15, 16, 17)}

RUNNER = """
import contextlib, io, json, sys, gurobipy, vantel
from vantel.vantel_core import OPLCompiler
out, log = {}, io.StringIO()
for name in sys.argv[1:]:
    text = open(name + '.mod').read()
    got = []
    with contextlib.redirect_stdout(log):
        try:
            r = vantel.solve(name + '.mod', solver='gurobi')
            got += [r['status'], r['objective_value'] if r['status'] == 'OPTIMAL' else r.get('best_objective'),
                    r.get('solution')]
        except Exception as exc:
            got += ['raised ' + type(exc).__name__ + ': ' + str(exc)[:300], None, None]
        ns = {'__name__': '__main__'}
        try:
            try:
                exec(compile(OPLCompiler().compile_model(text, None, solver='gurobi')[1], 'program.py', 'exec'), ns)
            except SystemExit:
                pass  # the program ends itself where Gurobi has no memory for the model, its results written
            p = ns['results_container']['gurobi_output']
            got += [p['status'], p.get('objective_value') if p['status'] == 'OPTIMAL' else p.get('best_objective'),
                    p.get('solution')]
        except Exception as exc:
            got += ['raised ' + type(exc).__name__ + ': ' + str(exc)[:300], None, None]
    out[name] = got
print('RESULT', json.dumps({'results': out, 'log': log.getvalue()}))
"""


def run_suite(tmp_path, settings=None, models=tuple(SUITE), timeout=300):
    """({model: [solve status, value, solution, program status, value, solution]}, printed text),
    the settings ({name: value}, or the text of the file) written to a gurobi.env in tmp_path, the working
    directory."""
    for name in models:
        (tmp_path / f"{name}.mod").write_text(MODELS[name][0])
    if settings:
        (tmp_path / "gurobi.env").write_text(settings if isinstance(settings, str) else
                                             "".join(f"{k} {v}\n" for k, v in settings.items()))
    done = subprocess.run([sys.executable, "-c", RUNNER, *models], cwd=tmp_path,
                          capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        raise AssertionError(f"exit {done.returncode}: {done.stderr[-3000:]}")
    got = json.loads(done.stdout.split("RESULT ")[1])
    return got["results"], got["log"] + done.stdout.split("RESULT ")[0] + done.stderr


def wrong(name, got, limits=True):
    """What is wrong with one model's answers on both roads ('' when nothing):
    the known answer, or (limits) a limit's status with no point or with a point (its best_objective) no better
    than the optimum."""
    text, status, value = MODELS[name]
    sign = 1 if "maximize" in text else -1
    # the point's last bits times a cost of 5e10 move an objective of 2e10 by 1e-5
    near = max(1e-6, 1e-12 * abs(value or 0))
    faults = []
    for road, (s, v, solution) in (("solve", got[:3]), ("program", got[3:])):
        # any point of an unbounded model, none of an infeasible one
        if limits and s in LIMITS and (v is None or status == "UNBOUNDED"
                                       or value is not None and sign * (v - value) <= near):
            continue
        if s != status or (value is None) != (v is None) or (value is not None and abs(v - value) > near):
            faults.append(f"{road}: {s} {v} (want {status} {value})")
        elif s == "OPTIMAL" and name != "lp":
            # the point of a model whose columns are integral (or polished) is whole there
            ints = {k: x for k, x in solution.items() if k[0] in "tb_" or k == "x" and name == "impl"}
            if any(x != round(x) for x in ints.values()):
                faults.append(f"{road}: a point not whole {ints}")
    return "; ".join(faults)
