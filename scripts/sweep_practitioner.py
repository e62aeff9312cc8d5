"""Practitioner models (tests/practitioner_models.py) through `solve` and the
exported programs, each answer judged against the optimum derived exactly from
the numbers as written.

    python scripts/sweep_practitioner.py --seeds 0:500 --solver scipy|gurobi|both
        [--family penalty|budget|invoice|large_data|big_m|mixed_row] [--jobs 4] [--max-list 20]
    python scripts/sweep_practitioner.py --show SEED [--family F] [--solver ...]

Prints, per road and per family, how many answers were ok, within the MIP
gap, refused and wrong; then each seed with a wrong answer or a refusal, with
its model, the judge's answer and every road's. --show prints one seed's model,
the judge's answer and the roads' answers. Exits 1 when a seed was answered
wrong or refused.
"""
import argparse
import collections
import multiprocessing
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))

from practitioner_models import COLUMNS, FAMILIES, ROADS, generate, roads_of  # noqa: E402

BAD = ("wrong", "refused")


def roads_for(solver):
    return [r for r in ROADS if solver == "both" or r.endswith(solver)]


def quiet():
    """The solvers' logs (written to the descriptors by HiGHS and Gurobi) to /dev/null."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.dup2(devnull, 2)


def run_seed(job):
    seed, family, roads = job
    case = generate(seed, family)
    return case, roads_of(case, roads)


def show(case, verdicts):
    print(case, end="")
    print(f"judge: {case.want()}")
    for v in verdicts:
        print(f"  {v.road}: {v.column}{': ' + v.reason if v.reason else ''} | {v.answer}")


def table(title, counts, rows):
    print(f"{title:<16}" + "".join(f"{c:>10}" for c in COLUMNS))
    for r in rows:
        print(f"{r:<16}" + "".join(f"{counts[r][c]:>10}" for c in COLUMNS))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seeds", default="0:500", help="A:B, the seeds A..B-1")
    p.add_argument("--solver", default="both", choices=["scipy", "gurobi", "both"])
    p.add_argument("--family", choices=list(FAMILIES), help="only models of this family (default: as drawn)")
    p.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    p.add_argument("--max-list", type=int, default=50, help="list at most this many seeds")
    p.add_argument("--show", type=int, metavar="SEED", help="print one seed's model, judge and roads")
    args = p.parse_args(argv)
    roads = roads_for(args.solver)
    pool = multiprocessing.get_context("fork").Pool(1 if args.show is not None else args.jobs, initializer=quiet)
    if args.show is not None:
        with pool:
            show(*pool.apply(run_seed, [(args.show, args.family, roads)]))
        return 0
    a, b = (int(x) for x in args.seeds.split(":"))
    by_road = collections.defaultdict(collections.Counter)
    by_family = collections.defaultdict(collections.Counter)
    statuses, listed, bad_seeds = collections.Counter(), 0, 0
    with pool:
        results = pool.imap_unordered(run_seed, [(s, args.family, roads) for s in range(a, b)], chunksize=4)
        for case, verdicts in sorted(results, key=lambda r: r[0].seed):
            statuses[case.family, case.status] += 1
            for v in verdicts:
                by_road[v.road][v.column] += 1
                by_family[case.family][v.column] += 1
            if any(v.column in BAD for v in verdicts):
                bad_seeds += 1
                if listed < args.max_list:
                    listed += 1
                    print("===")
                    show(case, verdicts)
    print(f"=== {b - a} seeds ({args.family or 'all families'}), roads {', '.join(roads)}; "
          f"{bad_seeds} seeds with a wrong answer or a refusal")
    families = sorted({f for f, _ in statuses})
    for f in families:
        parts = [f"{s} {n}" for (g, s), n in sorted(statuses.items()) if g == f]
        print(f"  {f}: {sum(n for (g, _), n in statuses.items() if g == f)} models (judge: {', '.join(parts)})")
    table("road", by_road, roads)
    table("family", by_family, families)
    return 1 if bad_seeds else 0


if __name__ == "__main__":
    sys.exit(main())
