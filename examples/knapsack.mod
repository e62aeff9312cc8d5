// Knapsack (MILP): pack the most valuable set of items into a bag that holds
// at most `capacity` kilograms. Each item is packed whole or not at all.
// Optimum: 270 (items 1, 2, 4 and 5; the LP relaxation would give 280)

int nItems = ...;
range Items = 1..nItems;

float value[Items] = ...;
float weight[Items] = ...;
float capacity = ...;

dvar boolean pack[Items];

maximize sum(i in Items) value[i] * pack[i];

subject to {
  bag: sum(i in Items) weight[i] * pack[i] <= capacity;
}
