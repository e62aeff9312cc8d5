// Maximisation with a constant in the objective and interval bounds on the variables.
dvar float x in 0..10;
dvar float y in 0..10;

maximize 2 * x + y + 100;

subject to {
  x + y <= 12;
  x - y <= 4;
}
