// 0-1 knapsack with its data in a .dat file (MILP).
int n = ...;
range Items = 1..n;
float value[Items] = ...;
float weight[Items] = ...;
float capacity = ...;

dvar boolean take[Items];

maximize sum(i in Items) value[i] * take[i];

subject to {
  capacity_limit: sum(i in Items) weight[i] * take[i] <= capacity;
}
