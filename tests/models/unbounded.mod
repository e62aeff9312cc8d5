// Nothing stops x and y from growing together.
dvar float+ x;
dvar float+ y;

maximize x + y;

subject to {
  x - y <= 2;
}
