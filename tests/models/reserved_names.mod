// Parameters named like things a generated program uses itself (time, sense, c, bounds).
float time[1..3] = ...;
float sense = ...;
int c = ...;
float bounds = ...;

dvar float+ work[1..3];

minimize sum(i in 1..3) time[i] * work[i] - sense;

subject to {
  sum(i in 1..3) work[i] >= c;
  forall(i in 1..3)
    work[i] <= bounds;
}
