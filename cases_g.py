"""Parts a constraint never reads (data-false conditions holding refusable terms), infinity arithmetic in data,
decimal data written in other forms."""
from fractions import Fraction as F

from harness import R, case

D = F

case("g01_unread_big_term", """
int n = 2;
dvar int x in 0..5;
maximize x;
subject to {
  (n >= 5) => 1e16*x <= 3;
  (n <= 5) || 1e16*x <= 3;
  forall(i in 1..3: i > 7) 1e16*x <= 3;
}
""", ivars=[("x", R(0, 5))], feas=lambda v: True, obj=lambda v: v["x"])

case("g02_read_big_term_bounds_true", """
dvar int x in 0..5;
maximize x;
subject to {
  (x >= 0) => 1e16*x <= 3;
}
""", ivars=[("x", R(0, 5))], feas=lambda v: 10**16 * v["x"] <= 3, obj=lambda v: v["x"])

case("g03_infinity_arith_data", """
float cap = infinity;
dvar float x in 0..10;
dvar int n in 0..4;
maximize x + n;
subject to {
  x <= cap - 5;
  n <= cap;
  (cap > 1e300) => n <= 3;
  (cap - 1 < cap) => n <= 2;
  x >= -cap;
  x + n <= cap * 2;
}
""", truth=("OPTIMAL", F(13)), gap=F(1, 10**6))

case("g04_decimal_forms_dat", """
float p[1..4] = ...;
dvar int x[1..4] in 0..3;
maximize sum(i in 1..4) x[i];
subject to {
  forall(i in 1..4: p[i] * 100 == 7) x[i] <= 1;
  forall(i in 1..4) (p[i] * 100 < 7) => x[i] <= 2;
}
""", "p = [7e-2, 0.070, 0.0699999999999999999, 70e-3];\n",
    ivars=[(f"x_{i}", R(0, 3)) for i in range(1, 5)],
    feas=lambda v: v["x_1"] <= 1 and v["x_2"] <= 1 and v["x_3"] <= 2 and v["x_4"] <= 1,
    obj=lambda v: sum(v[f"x_{i}"] for i in range(1, 5)))

case("g05_neg_infinity_data_side", """
float lo = -infinity;
dvar float x in 0..10;
dvar int n in 0..3;
minimize x + n;
subject to {
  x >= lo;
  n >= lo;
  (lo < -1e300) => x + n >= 2.5;
  x + n >= lo + 1;
}
""", truth=("OPTIMAL", D("2.5")), sense="min", gap=F(1, 10**6))
