// Variables and constraints, but an objective without them.
dvar float+ x;

minimize 7;

subject to {
  x >= 2;
  x <= 5;
}
