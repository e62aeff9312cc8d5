"""Models that mix magnitudes as practitioners write them, each on the four
roads (`solve` and the exported program, on SciPy and on Gurobi) with its
answer derived by hand (the derivation beside each case): a point HiGHS
drops in its postsolve, budget rows one point from a tie, invoices hit
exactly, a small term beside a large coefficient, a row its box never lets
bind. One answer, or one refusal, on every road."""
import pytest

from solving import ROAD_IDS, ROADS, on_road
from vantel.wrenfold import SemanticError

BULK = "dvar int bulk in 0..5000000;\ndvar int special in 0..5;\n"

CASES = [
    # (y >= 2) || (x1 + x2 + x3 <= 4); at least one x >= 1; y >= 1. With y = 2: x = (5, 5, -5) gives
    # 25 + 12.5 + 10 - 10 = 37.5. With y = 1 the sum is held to 4: x3 at -5 (its cost), x1 at 5 (the
    # best cost), x2 = 4: 25 + 10 + 10 - 5 = 40. HiGHS's postsolve dropped the 40 point and called 37.5
    # optimal with a gap of 0.
    ("worse_point_dropped",
     "dvar float x[1..3] in -5..5;\ndvar float y in 0..3;\nmaximize 5*x[1] + 2.5*x[2] - 2*x[3] - 5*y;\n"
     "subject to {\n  (y >= 2) || (x[1] + x[2] + x[3] <= 4);\n"
     "  (x[1] >= 1) + (x[2] >= 1) + (x[3] >= 1) >= 1;\n  y >= 1;\n}\n", 40),
    # 8000b + 4.6018s < 8013.8054: b = 1 leaves 13.8054 for s, s <= 2 (3 * 4.6018 = 13.8054 ties, and the
    # side is strict): 1 + 4 = 5; b = 0, s = 3: 6. HiGHS's presolve answered 5.
    ("budget_tie_strict",
     "dvar int b in 0..10;\ndvar int s in 0..3;\nmaximize b + 2*s;\n"
     "subject to {\n  c: 8000*b + 4.6018*s < 8013.8054;\n}\n", 6),
    # 3374.8b + 63.5846s <= 7067.5229: s = 5 costs 317.923, leaving 6749.5999 < 2 * 3374.8 = 6749.6, so
    # b = 1: 1 + 250 = 251; s = 4 (254.3384) leaves 6813.1845: b = 2, 202. HiGHS's presolve answered 202.
    ("budget_tie_le",
     "dvar int b in 0..1000;\ndvar int s in 0..5;\nmaximize b + 50*s;\n"
     "subject to {\n  c: 3374.8*b + 63.5846*s <= 7067.5229;\n}\n", 251),
    # s = 3 costs 133.9941, leaving 86732.9999 < 9 * 9637 = 86733: b = 8, 158; s = 2 leaves 86777.6646: b = 9,
    # 109. HiGHS's presolve answered 109, and its run without presolve stopped on an internal error until
    # it was retried as the first run is.
    ("budget_tie_confirmed_by_a_retried_run",
     "dvar int b in 0..1000;\ndvar int s in 0..3;\nmaximize 1*b + 50*s;\n"
     "subject to {\n  budget: 9637*b + 44.6647*s < 86866.994;\n}\n", 158),
    # z = 0 cannot reach the side (0.872 * 18 is far below 9e8); z = 1 needs 0.872u > 5.1008, u > 5.8495...:
    # -1 - 17.549 = -18.549; z = 2 passes the side at u = 0: -2; z = 3: -3. HiGHS's presolve answered
    # -18.549 (likewise confirmed by the retried run).
    ("small_term_beside_9e8",
     "dvar int z in 0..3;\ndvar float u in 0..18;\nmaximize -1*z + -3*u;\n"
     "subject to {\n  c: 900000000.67*z + 0.872*u > 900000005.7708;\n}\n", -2),
    # link makes x = u - 1e9, so the row is 2z - 0.5u + 1e-10*y == 1: only y = 0 keeps it exact, and
    # 2z = 1 + 0.5u has the one whole point z = 1, u = 2 in the box. Objective 0 - 2 - 2 + 2*(0 >= 1e-10) = -4.
    # Gurobi's run with presolve, confirming the one without it, held y = -2 (the row broken by 2 units of
    # its whole form, 2e10*z - 5e9*x + y): its point is taken only where it holds once rounded.
    ("confirming_run_point_is_checked",
     "dvar int x in -1000000000..-999999996;\ndvar int y in -2..2;\ndvar int z in 0..2;\ndvar int u in 0..4;\n"
     "minimize y - 2*z - u + 2*(1.0000000001*y >= 1e-10);\n"
     "subject to {\n  link: x - u == -1000000000;\n  2*z - 0.5*x + 1e-10*y == 500000001;\n}\n", -4),
    # 1398.55 * 5 + 462.17 * 2 = 6992.75 + 924.34 = 7917.09 exactly; the objective is the invoice's own
    # side, so any point that holds it gives 7917.09. Gurobi's presolve answered INFEASIBLE.
    ("invoice_exact",
     "dvar int a in 0..6;\ndvar int b in 0..6;\ndvar int c in 0..6;\n"
     "maximize 321.91*a + 1398.55*b + 462.17*c;\n"
     "subject to {\n  invoice: 321.91*a + 1398.55*b + 462.17*c == 7917.09;\n}\n", 7917.09),
    # In cents 74069*a + 101119*b + 130136*c == 700752 holds at (4, 4, 0) alone (enumerated): 3*4 + 4*4 = 28.
    # Gurobi called it infeasible with presolve and without it; with its most careful numerics it found it.
    ("invoice_one_point",
     "dvar int a in 0..6;\ndvar int b in 0..6;\ndvar int c in 0..6;\nminimize 3*a + 4*b + 5*c;\n"
     "subject to {\n  invoice: 740.69*a + 1011.19*b + 1301.36*c == 7007.52;\n}\n", 28),
    # z = 1 leaves 8000000000.135 at most, 0.2325 short of the side: z = 2 (u = 0) holds, 6. HiGHS called the
    # model infeasible with presolve and z = 3 optimal without it; the bound z >= 2 the row implies, computed
    # exactly, goes to it with the row (found by the practitioner sweep, seed 983473).
    ("integer_bound_a_spread_row_implies",
     "dvar int z in -1..4;\ndvar float u in 0..1;\nminimize 3*z + 2*u;\n"
     "subject to {\n  c: 8000000000*z + 0.135*u >= 8000000000.3675;\n}\n", 6),
    # z = 1, u = 1 holds the row exactly (in doubles its side lies a few units of 1e-6 past 8000000000.1):
    # 3 + 2 = 5, the point the implied bound must keep; z = 2 costs 6.
    ("implied_bound_keeps_a_point_on_the_row",
     "dvar int z in -1..4;\ndvar float u in 0..1;\nminimize 3*z + 2*u;\n"
     "subject to {\n  c: 8000000000*z + 0.1*u >= 8000000000.1;\n}\n", 5),
    # An equality: 8e9*z + 0.125*u == 8000000000.0625 holds at z = 1, u = 0.5 alone (every number a double): 4.
    ("implied_bound_of_an_equality",
     "dvar int z in -1..4;\ndvar float u in 0..1;\nminimize 3*z + 2*u;\n"
     "subject to {\n  c: 8000000000*z + 0.125*u == 8000000000.0625;\n}\n", 4),
    # Over its box the budget reaches 0.7559157 * 5000000 + 842.3095 * 5 = 3783790.0475, far below
    # 1900000000: it never binds, though its whole form (times 10**7) has a side past 2**53. Optimum at the
    # box's top: 5000000 + 12500.
    ("budget_never_binds", BULK + "maximize bulk + 2500*special;\n"
     "subject to {\n  budget: 0.7559157*bulk + 842.3095*special < 1900000000;\n}\n", 5012500),
    # The same comparison as a truth: always true, so b = 1 and the objective loses 10.
    ("truth_never_binds", BULK + "dvar boolean b;\nmaximize bulk + 2500*special - 10*b;\n"
     "subject to {\n  b == (0.7559157*bulk + 842.3095*special < 1900000000);\n}\n", 5012490),
    # x = 3 leaves y <= 2 (5); x = 2 leaves y <= 100000002, so y = 5: 7. Whole numbers of 1e8 and more
    # reach the Gurobi program's rows through the lowering's own reading, as on the other roads.
    ("whole_row_of_1e8", "dvar int x in 0..5;\ndvar int y in 0..5;\nmaximize x + y;\n"
     "subject to {\n  c: 100000000*x + y <= 300000002;\n}\n", 7),
    # The big-M of b == (x >= 3) over x in 0..1e16 would be 1e16, but the row r bounds x by 100: b = 1
    # needs x >= 3 (1 - 3 = -2), b = 0 lets x = 0: 0.
    ("big_m_bounded_by_a_row", "dvar float x in 0..10000000000000000;\ndvar boolean b;\nmaximize b - x;\n"
     "subject to {\n  r: x <= 100;\n  c: b == (x >= 3);\n}\n", 0),
    # z <= 2 bounds the box of z in 0..maxint before the big-M of b == (z >= 1) is read: z = 0, b = 0.
    ("maxint_box_bounded_by_a_row", "dvar int z in 0..maxint;\ndvar boolean b;\nminimize z + b;\n"
     "subject to {\n  z <= 2;\n  b == (z >= 1);\n}\n", 0),
    # ys = 0, so b == 1 asks tot > -3.5, held by the margin 1e-5 in tot's own units: -3.49999. Scaled down by
    # ys's coefficient the margin was 0.1 in tot's units (-3.4).
    ("small_term_keeps_its_margin",
     "dvar float tot in -10..10;\ndvar int ys in 0..1;\ndvar boolean b;\nminimize tot;\n"
     "subject to {\n  ys == 0;\n  b == 1;\n  b == (10000*ys + tot - 2 > -5.5);\n}\n", -3.49999),
    # The row 1 <= y, stated after the objective, decides its truth: with y >= 1 the left side reaches at most
    # 2 * 2147483648 + 1.0000000001 * 1000004 - 3 = 4295967297.0001..., below 4295967300.000099, so the
    # comparison always holds: -4. (Over y in -2..2 alone it would not: y = -2 adds 9.) Its whole form has
    # the coefficient 2.1e19, which no road can write as a row.
    ("truth_decided_by_a_later_row",
     "dvar int x in 1000000..1000004;\ndvar int y in -2..2;\ndvar int z in -2..1;\n"
     "maximize -4*(-2147483648*z + 1.0000000001*x - 3*y < 4295967300.000099);\n"
     "subject to {\n  1 <= y;\n}\n", -4),
    # The same comparison as a row b forces: with y >= 1 it always holds, so b = 1 (1); asked the other way
    # it never holds, so b = 0 (0).
    ("forced_row_decided_by_a_later_row",
     "dvar boolean b;\ndvar int x in 1000000..1000004;\ndvar int y in -2..2;\ndvar int z in -2..1;\nmaximize b;\n"
     "subject to {\n  b => (-2147483648*z + 1.0000000001*x - 3*y < 4295967300.000099);\n  1 <= y;\n}\n", 1),
    ("forced_row_a_later_row_never_lets_hold",
     "dvar boolean b;\ndvar int x in 1000000..1000004;\ndvar int y in -2..2;\ndvar int z in -2..1;\nmaximize b;\n"
     "subject to {\n  b => (-2147483648*z + 1.0000000001*x - 3*y >= 4295967300.000099);\n  1 <= y;\n}\n", 0),
    # Statements that hold as written, whatever their other parts, beside a comparison no road can write
    # (whole forms past 2**53, or the coefficient 2.1e19): none of their parts is read, so the objective
    # alone decides. y => y, y or not y, and 1 < z (never, z being boolean) as an antecedent.
    ("tautology_beside_a_refused_comparison",
     "dvar int x in 137438953472..137438953475;\ndvar boolean y;\nminimize 3*(-0.5*x - 3*y < -68719476736.5);\n"
     "subject to {\n  (y => y) || ((1e-09*y + 2*x != 274877906947) && (0.1*y < x));\n}\n", 0),
    ("antecedent_and_consequent_complementary",
     "dvar int x in 137438953472..137438953475;\ndvar boolean y;\ndvar int u in 0..3;\nmaximize -u;\n"
     "subject to {\n  c0: (y && (-1 < -y)) => ((1e-10*y + 0.3333333333*x < 45812984486.08537) || y);\n}\n", 0),
    ("consequent_holds_where_antecedent_does",
     "dvar int x in 1000000000..1000000002;\ndvar boolean y;\nminimize -1*(y => y);\n"
     "subject to {\n  y => (y || (0.9999999999*x + 2*y <= 999999999.9));\n}\n", -1),
    ("antecedent_a_boolean_never_takes",
     "dvar int x in -1000000..-999996;\ndvar boolean y;\ndvar boolean z;\ndvar int u in 0..4;\nmaximize -3*u;\n"
     "subject to {\n  (1 < z) => ((0.9999999999*y > 1.9999999999) || "
     "(1000000*z - 2147483648*y - 2000000 > 0.9999999999*x + 5e-09));\n}\n", 0),
    # A strict side forced by a condition is read at once, as a stated one is: times 10**10 the row
    # 1.0000000001y + 2x + 1 < 2000002.9999999993 is 10000000001y + 20000000000x <= 20000019999999992, a double
    # (a multiple of 4), where its opposite's side, 20000019999999993, is none. With x = 1000000 it leaves y = 1
    # (1.0000000001 < 1.9999999993; 2.0000000002 is not); x = 1000001 leaves nothing. Forced by b: 10 + 1. The
    # antecedent of the first always holds over the box (1000000x <= 1000001000000), so the row must: u = 0.
    # The Gurobi program alone answered the first, the other roads refused all four.
    ("strict_side_forced_by_a_true_antecedent",
     "dvar int x in 1000000..1000001;\ndvar int y in 1..5;\ndvar int u in 0..1;\nmaximize -2*u;\n"
     "subject to {\n  (1000000*x < 1000001000001) => (1.0000000001*y + 2*x + 1 < 2000002.9999999993);\n}\n", 0),
    ("strict_side_forced_by_a_boolean",
     "dvar int x in 1000000..1000001;\ndvar int y in 1..5;\ndvar boolean b;\nmaximize 10*b + y;\n"
     "subject to {\n  b => (1.0000000001*y + 2*x + 1 < 2000002.9999999993);\n}\n", 11),
    ("strict_side_negated_and_forced",
     "dvar int x in 1000000..1000001;\ndvar int y in 1..5;\ndvar boolean b;\nmaximize 10*b + y;\n"
     "subject to {\n  b => !(-1.0000000001*y - 2*x - 1 <= -2000002.9999999993);\n}\n", 11),
    # z >= 2 holds the disjunction (z = 2 <= 1 + y): 5 + 6
    ("strict_side_a_disjunct",
     "dvar int x in 1000000..1000001;\ndvar int y in 1..5;\ndvar int z in 0..3;\nmaximize y + 3*z;\n"
     "subject to {\n  (z >= 2) || (1.0000000001*y + 2*x + 1 < 2000002.9999999993);\n  z <= 1 + y;\n  z <= 2;\n}\n",
     11),
    # != by its two strict sides: times 10**10 the side is 9200050000000005, no double, but 9200050000000004
    # and 9200050000000006 are. It excludes y = 5, x = 460000 alone: b = 1 with y = 4, x = 460000 (or
    # y = 5, x = 460001): 10 + 4 - 460000.
    # Whole forms the box decides exactly, however near their side (they were refused while the box needed
    # room of 1e-12 of the terms' size, 18000 units at 2**54): W <= 2**53 + 1 never binds over W <= 2**53;
    # W >= 2**53 + 3 never holds there, so b = 0; 1e15x + y reaches 5e15 + 5 at most, the side itself, and
    # never 5e15 + 6.
    ("box_decides_a_side_past_2_53",
     "dvar int W in 0..9007199254740992;\nmaximize W;\nsubject to {\n  c: W <= 9007199254740993;\n}\n", 2 ** 53),
    ("box_decides_a_forced_side_past_2_53",
     "dvar int W in 0..9007199254740992;\ndvar boolean b;\nmaximize b;\n"
     "subject to {\n  c: b == 1 => W >= 9007199254740995;\n}\n", 0),
    ("box_decides_a_1e15_row_at_its_side",
     "dvar int x in 0..5;\ndvar int y in 0..5;\nmaximize x + y;\n"
     "subject to {\n  c: 1000000000000000*x + y <= 5000000000000005;\n}\n", 10),
    ("box_decides_a_1e15_truth",
     "dvar int x in 0..5;\ndvar int y in 0..5;\ndvar boolean b;\nmaximize x + y + b;\n"
     "subject to {\n  c: b == (1000000000000000*x + y <= 5000000000000005);\n}\n", 11),
    ("box_decides_a_1e15_not_equal",
     "dvar int x in 0..5;\ndvar int y in 0..5;\nmaximize x + y;\n"
     "subject to {\n  c: 1000000000000000*x + y != 5000000000000006;\n}\n", 10),
    # A side no bound limits decides nothing, the other still decides: x >= -(2**53 + 1) over int+ x never
    # binds (x's least is 0), stated or forced (the Gurobi roads refused both while any open bound left the
    # box unread).
    ("box_with_an_open_side_decides",
     "dvar int+ x;\nminimize x;\nsubject to {\n  c: x >= -9007199254740993;\n}\n", 0),
    ("box_with_an_open_side_decides_a_forced_row",
     "dvar int+ x;\ndvar boolean b;\nmaximize b - x;\nsubject to {\n  c: b => x >= -9007199254740993;\n}\n", 1),
    ("not_equal_forced_by_a_boolean",
     "dvar int x in 460000..460001;\ndvar int y in 1..5;\ndvar boolean b;\nmaximize 10*b + y - x;\n"
     "subject to {\n  b => (1.0000000001*y + 2*x + 1 != 920006.0000000005);\n}\n", -459986),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name,text,right", CASES, ids=[c[0] for c in CASES])
def test_the_optimum_on_every_road(tmp_path, road, name, text, right):
    r = on_road(tmp_path, text, road)
    assert r["status"] == "OPTIMAL", r.get("message")
    assert r["objective_value"] == pytest.approx(right, abs=1e-6)


# Models no point holds, on every road: rows the box never lets hold (their whole forms past 2**53), and
# a comparison and its twin that read alike once ys = y = 0 (both are tot > -3.5), so their != holds nowhere;
# scaled down by 1e-4 the first held tot 1e-3 loosely and Gurobi answered OPTIMAL at tot = -3.49999.
NEVER = [
    # y > 3 holds by the margin 1e-5, so over y in 3.000001..3.000002 neither it (y >= 3.00001) nor its
    # negation (y <= 3) holds: a point inside a comparison's margin holds neither, whether the box or the
    # rows decide it (SciPy decided it from the box at half the margin and answered 3.000002).
    ("inside_the_strict_margin",
     "dvar float y;\ndvar boolean b;\nmaximize y;\n"
     "subject to {\n  y >= 3.000001;\n  y <= 3.000002;\n  b == (y > 3);\n}\n"),
    # times 10**10 the row is 10000000*z + 9999999999*y >= 60049999995, and its most, at z = 5, y = 6, is
    # 60049999994: one unit short. Gurobi without presolve (confirming its presolve's INFEASIBLE) held it at
    # that point; its point is taken only where it holds once rounded.
    ("one_unit_short",
     "dvar int y in 2..6;\ndvar int z in 1..5;\ndvar int u in 0..4;\nmaximize -u;\n"
     "subject to {\n  0.001*z + 0.9999999999*y >= 6.0049999995;\n}\n"),
    ("twins_never_differ",
     "dvar float tot in -10..10;\ndvar int ys in 0..1;\ndvar int y in 0..1;\nminimize tot;\n"
     "subject to {\n  ys == 0;\n  y == 0;\n  c0: (10000*ys + tot - 2 > -5.5) != (tot + 3*y - 2 > -5.5);\n}\n"),
    ("box_never_lets_a_side_past_2_53_hold",
     "dvar int W in 0..9007199254740992;\nmaximize W;\nsubject to {\n  c: W >= 9007199254740995;\n}\n"),
    ("budget_never_holds", BULK + "maximize bulk;\nsubject to {\n  0.7559157*bulk + 842.3095*special >= 1900000000;\n}\n"),
    ("budget_never_equal", BULK + "maximize bulk;\nsubject to {\n  0.7559157*bulk + 842.3095*special == 1900000000;\n}\n"),
    ("truth_never_holds", BULK + "dvar boolean b;\nmaximize b;\n"
     "subject to {\n  b == 1;\n  b == (0.7559157*bulk + 842.3095*special >= 1900000000);\n}\n"),
    # c0 leaves y in -1..0, where the row's left side reaches at most 2147483648 + 0.3333333333 * 1000003 + 3 =
    # 2147816985.33..., half its side (at y = -2, which c0 excludes, it would hold). Its whole form has the
    # coefficient 2.1e19.
    ("row_a_bound_row_never_lets_hold",
     "dvar int x in 1000000..1000003;\ndvar int y in -2..0;\nminimize 3*(1 <= -y);\n"
     "subject to {\n  c0: y >= -1;\n  -2147483648*y + 0.3333333333*x + 3 >= 4295300632.8333;\n}\n"),
    # the first row leaves x no value (x <= 137438953471 against its least, 137438953472), so the
    # comparison beside it, whose side no double holds in its whole form, is never read
    ("bounds_no_point_holds",
     "dvar int x in 137438953472..137438953473;\ndvar boolean y;\ndvar boolean z;\n"
     "maximize (-z != 0.9999999999*x);\nsubject to {\n  x <= 137438953471.5;\n"
     "  (0.1*y + 1.0000000001*x + 1e-10*z >= 137438953485.8439) || z;\n}\n"),
    # Less 2**34 (0.125 * 2**37) the row is -y + 2z + 0.5t + 0.125(x - 2**37) == 2.125: x = 2**37 + 1, t = 0 and
    # y = 0, z = 1; but there 0.1x + 2 = 13743895349.3 passes 13743895346.2, so t = 1. HiGHS called it
    # infeasible without presolve and stopped on an internal error with it, whose ERROR stood as the answer.
    ("confirmation_stops_on_an_error",
     "dvar int x in 137438953472..137438953473;\ndvar int y in -1..1;\ndvar boolean z;\n"
     "maximize 3*((0.1*z + 1.0000000001*y < 0) => z);\nsubject to {\n"
     "  c0: -y + 0.125*x + 2*z + 0.5*(0.1*x + 2*z + 4e-09 > 13743895346.2) == 17179869186.125;\n}\n"),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name,text", NEVER, ids=[c[0] for c in NEVER])
def test_a_row_its_box_never_lets_hold(tmp_path, road, name, text):
    assert on_road(tmp_path, text, road)["status"] == "INFEASIBLE"


# Rows no road can hold, refused alike on all four: the budget above over a box where it can bind
# (0.7559157 * 5000000000 passes 1900000000) keeps its side past 2**53.
REFUSED = [
    # a whole coefficient of 1e15: HiGHS refuses such matrix entries (the Gurobi program wrote it as it
    # stands and answered 7)
    ("whole_coefficient_1e15", "dvar int x in 0..5;\ndvar int y in 0..5;\nmaximize x + y;\n"
     "subject to {\n  c: 1000000000000000*x + y <= 3000000000000002;\n}\n", "1000000000000000.0 in its whole form"),
    # continuous terms a billion apart: scaled, y's coefficient is 1e-9, which HiGHS drops
    ("continuous_spread_1e9", "dvar float x in 0..5;\ndvar float y in 0..5;\nmaximize x + y;\n"
     "subject to {\n  c: 1000000000*x + y <= 3000000000;\n}\n", "span more than the solvers hold"),
    # b == (x >= 3) over x in 0..1e16: its false side needs a big-M of 1e16 (Gurobi's indicator answered 0)
    ("big_m_past_1e15", "dvar float x in 0..10000000000000000;\ndvar boolean b;\nmaximize b - x;\n"
     "subject to {\n  c: b == (x >= 3);\n}\n", "needs the big-M"),
    ("budget_can_bind", "dvar int bulk in 0..5000000000;\ndvar int special in 0..5;\nmaximize bulk;\n"
     "subject to {\n  budget: 0.7559157*bulk + 842.3095*special < 1900000000;\n}\n", "past 2**53"),
    # x <= 2**53 + 1 over int+ x can bind: its open side decides nothing
    ("open_side_can_bind", "dvar int+ x;\nmaximize x;\nsubject to {\n  c: x <= 9007199254740993;\n}\n", "past 2**53"),
    # at (5, 5) the strict side fails by nothing, at (5, 4) it holds: the box decides nothing
    ("a_1e15_row_its_box_cannot_decide", "dvar int x in 0..5;\ndvar int y in 0..5;\nmaximize x + y;\n"
     "subject to {\n  c: 1000000000000000*x + y < 5000000000000005;\n}\n", "1000000000000000.0 in its whole form"),
    # 1e15y takes 1e15 * 9007199254740994 = the side, so the row is 1.0000000001x > 0: its box decides it, but
    # made whole (times 10**10) its side is 9e40, past the 127 bits in which the box is read exactly; read with
    # room (1e-12 of 9e30), it is refused on every road
    ("box_past_127_bits", "dvar int x in 137438953472..137438953475;\n"
     "dvar int y in 9007199254740994..9007199254740996;\nmaximize x + y;\n"
     "subject to {\n  c: 1.0000000001*x + 1000000000000000*y > 9.007199254740994e+30;\n}\n", "past 2**53"),
    # the truth of the strict side above needs its opposite too, whose whole side (20000019999999993) no
    # double holds; so does a != whose other side (20000019999999994) is none
    ("strict_side_as_a_truth", "dvar int x in 1000000..1000001;\ndvar int y in 1..5;\ndvar boolean b;\n"
     "maximize 10*b + y;\nsubject to {\n  b == (1.0000000001*y + 2*x + 1 < 2000002.9999999993);\n}\n", "past 2**53"),
    ("not_equal_one_side_past", "dvar int x in 1000000..1000001;\ndvar int y in 1..5;\ndvar boolean b;\n"
     "maximize 10*b + y;\nsubject to {\n  b => (1.0000000001*y + 2*x + 1 != 2000002.9999999993);\n}\n",
     "past 2**53"),
]


@pytest.mark.parametrize("road", ROADS, ids=ROAD_IDS)
@pytest.mark.parametrize("name,text,words", REFUSED, ids=[c[0] for c in REFUSED])
def test_one_refusal_on_every_road(tmp_path, road, name, text, words):
    with pytest.raises((SemanticError, ValueError)) as refusal:
        on_road(tmp_path, text, road)
    assert words in str(refusal.value)


# Gurobi without presolve (indicators of coefficients past 1e3 turn it off) called -4 optimal with a gap of
# 0: the run with presolve the other way finds 0. The objective is 0 where 2147483647*y + x reaches
# 139586437121, at y = 1 and x >= 137438953474; the implication's antecedent holds everywhere (1000*z + 1 is
# never 4e-9 off 0), so its consequent must: its first side holds over the box (its right side is below
# -1.3e11) and 0.001*y + z < 0.5 asks z = 0. (Solve's lowering refuses the model: its != beside 1e-9*y is
# made whole past 2**53.)
GUROBI_PRESOLVE_OFF = (
    "dvar int x in 137438953472..137438953475;\ndvar boolean y;\ndvar boolean z;\n"
    "maximize -4*(139586437121 > 2147483647*y + x);\nsubject to {\n"
    "  ((1000*z - 4e-09 != -1.000000004) || (1e-09*y - x != -137438953472)) => "
    "((1e-09*y >= 2147483648*z - x - 2) && (0.001*y + z < 0.5));\n}\n")


@pytest.mark.parametrize("road", [r for r in ROADS if r[1] == "gurobi"], ids=["solve-gurobi", "program-gurobi"])
def test_gurobi_optimum_without_presolve_is_confirmed(tmp_path, road):
    r = on_road(tmp_path, GUROBI_PRESOLVE_OFF, road)
    assert r["status"] == "OPTIMAL", r.get("message")
    assert r["objective_value"] == pytest.approx(0, abs=1e-9)
    assert r["solution"]["y"] == 1 and r["solution"]["x"] >= 137438953474 and r["solution"]["z"] == 0
