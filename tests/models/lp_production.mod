// Two products sharing three resources (LP).
dvar float+ x;
dvar float+ y;

maximize 3 * x + 5 * y;

subject to {
  plant1: x <= 4;
  plant2: 2 * y <= 12;
  plant3: 3 * x + 2 * y <= 18;
}
