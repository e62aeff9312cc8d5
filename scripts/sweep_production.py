"""Production and penalty models (tests/production_models.py) through `solve`
and the exported programs, each answer judged against the optimum derived
exactly (the integer columns enumerated, the linear program left solved in
fractions).

    python scripts/sweep_production.py --seeds 5000 --solver scipy|gurobi|both
        [--roads solve,program] [--family plan|lex|slack|sales|data|setup] [--jobs 4] [--max-list 50]
    python scripts/sweep_production.py --show SEED [--family F] [--solver ...]

Without --family the seeds draw plan, lex, slack and sales models; the data
expressions in filters and conditions run apart, with --family data, and the
setups behind a big-M with --family setup. Prints,
per road and per family, how many answers were ok, coarse (within 1e-9 of
the optimum, but the integer columns chosen are not optimal by exact
reading: a MIP gap the relative 1e-9 does not see), within the MIP gap,
refused and wrong; then each seed answered otherwise than ok, with its model,
the judge's answer and every road's. Exits 1 when a seed was.
"""
import sys

import sweeping
from production_models import COLUMNS, DATA_FAMILIES, FAMILIES, ROADS, generate, roads_of


def run(seed, family, roads):
    case = generate(seed, family)
    notes = []
    if case.family in DATA_FAMILIES:
        # what the judge says where the data expressions are read in doubles: an answer equal to it is that
        # reading, not another fault
        notes.append(f"judge in doubles: {generate(seed, family, doubles=True).want()}")
    return sweeping.Seed(case, case.family, case.want(), case.status, roads_of(case, roads), notes)


SWEEP = sweeping.Sweep(__doc__, ROADS, COLUMNS, FAMILIES, "family", ("coarse", "gap", "refused", "wrong"),
                       "an answer not exactly the judge's", run)

if __name__ == "__main__":
    sys.exit(sweeping.main(SWEEP))
