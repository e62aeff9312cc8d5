"""The driver the sweep scripts share: seeds drawn in worker processes, every road's answer counted per road
and per kind of model, the seeds answered wrong (or refused where they must be answered) listed with their
models."""
import argparse
import collections
import multiprocessing
import os
import sys
from dataclasses import dataclass, field

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))


@dataclass
class Seed:
    """One seed's model and what became of it: its kind (flavour, family), the judge's answer and its status
    (optimal, infeasible...), lines said of it beside the judge, and every road's verdict."""
    case: object
    kind: str
    judge: str
    status: str
    verdicts: list
    notes: list = field(default_factory=list)


@dataclass
class Sweep:
    doc: str
    roads: list
    columns: list
    kinds: list
    kind_word: str  # "flavour", "family"
    bad: tuple  # the columns that make a seed bad
    bad_words: str  # what a bad seed had, for the summary
    run: object  # (seed, kind or None, roads) -> Seed; a module-level function, for the workers
    width: int = 10
    summary: object = None  # ([Seed] of one kind) -> text added to its line, or None


def _quiet():
    """The solvers' logs (written to the descriptors by HiGHS and Gurobi) to /dev/null."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.dup2(devnull, 2)


def _show(s):
    print(s.case, end="")
    print(f"judge: {s.judge}")
    for line in s.notes:
        print(line)
    for v in s.verdicts:
        print(f"  {v.road}: {v.column}{': ' + v.reason if v.reason else ''} | {v.answer}")


def _table(sweep, title, counts, rows):
    w = sweep.width
    print(f"{title:<16}" + "".join(f"{c:>{w}}" for c in sweep.columns))
    for r in rows:
        print(f"{r:<16}" + "".join(f"{counts[r][c]:>{w}}" for c in sweep.columns))


def main(sweep, argv=None):
    plural = {"family": "families"}.get(sweep.kind_word, sweep.kind_word + "s")
    p = argparse.ArgumentParser(description=sweep.doc.split("\n\n")[0])
    p.add_argument("--seeds", default="0:500", help="A:B, the seeds A..B-1, or N, the seeds 0..N-1")
    p.add_argument("--solver", default="both", choices=["scipy", "gurobi", "both"])
    p.add_argument("--roads", default="solve,program", help="solve, program or both (solve,program)")
    p.add_argument(f"--{sweep.kind_word}", dest="kind", choices=list(sweep.kinds),
                   help=f"only models of this {sweep.kind_word} (default: as drawn)")
    p.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    p.add_argument("--max-list", type=int, default=50, help="list at most this many seeds")
    p.add_argument("--show", type=int, metavar="SEED", help="print one seed's model, judge and roads")
    args = p.parse_args(argv)
    kinds = set(args.roads.split(","))
    roads = [r for r in sweep.roads if (args.solver == "both" or r.endswith(args.solver))
             and r.split("-")[0] in kinds]
    pool = multiprocessing.get_context("fork").Pool(1 if args.show is not None else args.jobs, initializer=_quiet)
    if args.show is not None:
        with pool:
            _show(pool.apply(sweep.run, [args.show, args.kind, roads]))
        return 0
    a, b = (int(x) for x in args.seeds.split(":")) if ":" in args.seeds else (0, int(args.seeds))
    by_road = collections.defaultdict(collections.Counter)
    by_kind = collections.defaultdict(collections.Counter)
    of_kind = collections.defaultdict(list)
    listed = bad_seeds = 0
    with pool:
        results = pool.starmap(sweep.run, [(s, args.kind, roads) for s in range(a, b)], chunksize=4)
        for s in results:
            of_kind[s.kind].append(s)
            for v in s.verdicts:
                by_road[v.road][v.column] += 1
                by_kind[s.kind][v.column] += 1
            if any(v.column in sweep.bad for v in s.verdicts):
                bad_seeds += 1
                if listed < args.max_list:
                    listed += 1
                    print("===")
                    _show(s)
    print(f"=== {b - a} seeds ({args.kind or 'all ' + plural}), roads {', '.join(roads)}; "
          f"{bad_seeds} seeds with {sweep.bad_words}")
    kinds = sorted(of_kind)
    for k in kinds:
        statuses = collections.Counter(s.status for s in of_kind[k])
        judged = ", ".join(f"{st} {n}" for st, n in sorted(statuses.items()))
        more = sweep.summary(of_kind[k]) if sweep.summary else None
        print(f"  {k}: {len(of_kind[k])} models (judge: {judged}{'; ' + more if more else ''})")
    _table(sweep, "road", by_road, roads)
    _table(sweep, sweep.kind_word, by_kind, kinds)
    return 1 if bad_seeds else 0
