// Production planning (LP): how many chairs, tables and desks to make this week
// so that the profit is largest, within the wood, labour and machine hours at
// hand and without making more than can be sold.
// Optimum: 2725 (30 chairs, 12.5 tables, no desks)

{string} Products = ...;
{string} Resources = ...;

float profit[Products] = ...;              // profit per unit
float use[Products][Resources] = ...;      // resource used per unit
float available[Resources] = ...;          // resource at hand this week
float maxSales[Products] = ...;            // most that can be sold

dvar float+ produce[Products];

maximize sum(p in Products) profit[p] * produce[p];

subject to {
  forall(r in Resources)
    sum(p in Products) use[p][r] * produce[p] <= available[r];
  forall(p in Products)
    produce[p] <= maxSales[p];
}
