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
import sys

import sweeping
from plain_rows import COLUMNS, FLAVOURS, ROADS, contract_refuses, generate, roads_of


def run(seed, flavour, roads):
    case = generate(seed, flavour)
    model, want, verdicts = roads_of(case, roads)
    contract = contract_refuses(model)
    return sweeping.Seed(case, case.flavour, str(want), str(want).split()[0], verdicts,
                         [f"contract: {contract or 'must answer'}"])


SWEEP = sweeping.Sweep(__doc__, ROADS, COLUMNS, FLAVOURS, "flavour", ("wrong", "refused-outside-contract"),
                       "a wrong answer or a refusal outside the contract", run, width=26,
                       summary=lambda seeds: "contract may refuse "
                       + str(sum(s.notes[0] != "contract: must answer" for s in seeds)))

if __name__ == "__main__":
    sys.exit(sweeping.main(SWEEP))
