// String sets with keyed (#[ ]#) and positional data.
{string} Products = ...;
{string} Resources = ...;
float profit[Products] = ...;
float usage[Products][Resources] = ...;
float capacity[Resources] = ...;

dvar float+ make[Products];

maximize sum(p in Products) profit[p] * make[p];

subject to {
  forall(r in Resources)
    sum(p in Products) usage[p][r] * make[p] <= capacity[r];
}
