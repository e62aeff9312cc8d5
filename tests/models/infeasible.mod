// Two lower bounds that the capacity row cannot hold together.
dvar float+ x;
dvar float+ y;

minimize x + y;

subject to {
  x + y <= 3;
  x >= 2;
  y >= 2;
}
