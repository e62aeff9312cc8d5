// Iterators whose domain depends on an earlier one, and filtered sums and foralls.
dvar float+ x[1..3][1..3];

minimize sum(i in 1..3, j in i..3) x[i][j]
       + sum(i in 1..3, j in 1..3: j < i) x[i][j];

subject to {
  forall(i in 1..3, j in i..3)
    x[i][j] >= i * j;
  forall(i in 1..3: i >= 2)
    x[i][i] >= 10;
}
