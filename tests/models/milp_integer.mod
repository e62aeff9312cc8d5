// General integers whose LP relaxation has a better, fractional optimum (21 at a = 3, b = 1.5).
dvar int+ a;
dvar int+ b;

maximize 5 * a + 4 * b;

subject to {
  6 * a + 4 * b <= 24;
  a + 2 * b <= 6;
}
