// A range given in the data file (R = 1..5), indexing data and bounded variables.
range R = ...;
float cost[R] = ...;

dvar float x[R] in 0..4;

minimize sum(i in R) cost[i] * x[i];

subject to {
  total: sum(i in R) x[i] == 10;
}
