"""Practitioner models (tests/practitioner_models.py) through `solve` and the
exported programs, each answer judged against the optimum derived exactly from
the numbers as written.

    python scripts/sweep_practitioner.py --seeds 0:500 --solver scipy|gurobi|both
        [--family penalty|budget|invoice|large_data|big_m|mixed_row|inventory|transport|schedule|goal|cents|switch]
        [--jobs 4] [--max-list 20]
    python scripts/sweep_practitioner.py --show SEED [--family F] [--solver ...]

Prints, per road and per family, how many answers were ok, within the MIP
gap, refused and wrong; then each seed with a wrong answer or a refusal, with
its model, the judge's answer and every road's. --show prints one seed's model,
the judge's answer and the roads' answers. Exits 1 when a seed was answered
wrong or refused.
"""
import sys

import sweeping
from practitioner_models import COLUMNS, FAMILIES, ROADS, generate, roads_of


def run(seed, family, roads):
    case = generate(seed, family)
    return sweeping.Seed(case, case.family, str(case.want()), case.status, roads_of(case, roads))


SWEEP = sweeping.Sweep(__doc__, ROADS, COLUMNS, FAMILIES, "family", ("wrong", "refused"),
                       "a wrong answer or a refusal", run)

if __name__ == "__main__":
    sys.exit(sweeping.main(SWEEP))
