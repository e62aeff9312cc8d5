"""Plain-rows models (tests/plain_rows.py) through `solve` and the exported
programs, each answer judged by exact arithmetic on the numbers as written.

    python scripts/sweep_plain_rows.py --seeds 0:500 --solver scipy|gurobi|both
        [--flavour plain|data|two|logic] [--jobs 4] [--max-list 20]
    python scripts/sweep_plain_rows.py --show SEED [--flavour F] [--solver ...]

Prints, per road, how many answers were ok, refused where the contract may
refuse, refused where it must answer, and wrong; then each seed with a wrong
answer or a refusal outside the contract, with its model, the judge's answer
and every road's. --show prints one seed's model, the judge's answer, the
contract's reading and the roads' answers.
"""
import argparse
import collections
import multiprocessing
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))

from plain_rows import COLUMNS, FLAVOURS, ROADS, contract_refuses, generate, roads_of  # noqa: E402

BAD = ("wrong", "refused-outside-contract")


def roads_for(solver):
    return [r for r in ROADS if solver == "both" or r.endswith(solver)]


def quiet():
    """The solvers' logs (written to the descriptors by HiGHS and Gurobi) to /dev/null."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.dup2(devnull, 2)


def run_seed(job):
    seed, flavour, roads = job
    case = generate(seed, flavour)
    model, want, verdicts = roads_of(case, roads)
    return case, str(want), contract_refuses(model), verdicts


def show(case, want, contract, verdicts):
    print(case, end="")
    print(f"judge: {want}")
    print(f"contract: {contract or 'must answer'}")
    for v in verdicts:
        print(f"  {v.road}: {v.column}{': ' + v.reason if v.reason else ''} | {v.answer}")


def table(title, counts, rows):
    print(f"{title:<16}" + "".join(f"{c:>26}" for c in COLUMNS))
    for r in rows:
        print(f"{r:<16}" + "".join(f"{counts[r][c]:>26}" for c in COLUMNS))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seeds", default="0:500", help="A:B, the seeds A..B-1")
    p.add_argument("--solver", default="both", choices=["scipy", "gurobi", "both"])
    p.add_argument("--flavour", choices=list(FLAVOURS), help="only models of this flavour (default: as drawn)")
    p.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    p.add_argument("--max-list", type=int, default=50, help="list at most this many seeds")
    p.add_argument("--show", type=int, metavar="SEED", help="print one seed's model, judge and roads")
    args = p.parse_args(argv)
    roads = roads_for(args.solver)
    pool = multiprocessing.get_context("fork").Pool(1 if args.show is not None else args.jobs, initializer=quiet)
    if args.show is not None:
        with pool:
            show(*pool.apply(run_seed, [(args.show, args.flavour, roads)]))
        return 0
    a, b = (int(x) for x in args.seeds.split(":"))
    by_road = collections.defaultdict(collections.Counter)
    by_flavour = collections.defaultdict(collections.Counter)
    statuses, may_refuse, listed, bad_seeds = collections.Counter(), collections.Counter(), 0, 0
    with pool:
        results = pool.imap_unordered(run_seed, [(s, args.flavour, roads) for s in range(a, b)], chunksize=4)
        for case, want, contract, verdicts in sorted(results, key=lambda r: r[0].seed):
            statuses[case.flavour, want.split()[0]] += 1
            may_refuse[case.flavour] += contract is not None
            for v in verdicts:
                by_road[v.road][v.column] += 1
                by_flavour[case.flavour][v.column] += 1
            if any(v.column in BAD for v in verdicts):
                bad_seeds += 1
                if listed < args.max_list:
                    listed += 1
                    print("===")
                    show(case, want, contract, verdicts)
    print(f"=== {b - a} seeds ({args.flavour or 'all flavours'}), roads {', '.join(roads)}; "
          f"{bad_seeds} seeds with a wrong answer or a refusal outside the contract")
    flavours = sorted({f for f, _ in statuses})
    for f in flavours:
        parts = [f"{s} {n}" for (g, s), n in sorted(statuses.items()) if g == f]
        print(f"  {f}: {sum(n for (g, _), n in statuses.items() if g == f)} models "
              f"(judge: {', '.join(parts)}; contract may refuse {may_refuse[f]})")
    table("road", by_road, roads)
    table("flavour", by_flavour, flavours)
    return 1 if bad_seeds else 0


if __name__ == "__main__":
    sys.exit(main())
