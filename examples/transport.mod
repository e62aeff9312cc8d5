// Transportation (LP): ship one product from two warehouses to three stores
// at the least cost, meeting every store's demand within each warehouse's
// supply. Solves the same with solver="scipy" and solver="gurobi".
// Optimum: 470 (North sends 30 to A and 10 to C; South sends 40 to B and 20 to C)

{string} Warehouses = ...;
{string} Stores = ...;

float supply[Warehouses] = ...;          // units on hand
float demand[Stores] = ...;              // units wanted
float cost[Warehouses][Stores] = ...;    // cost per unit shipped

dvar float+ ship[Warehouses][Stores];

minimize sum(w in Warehouses, s in Stores) cost[w][s] * ship[w][s];

subject to {
  forall(w in Warehouses)
    sum(s in Stores) ship[w][s] <= supply[w];
  forall(s in Stores)
    sum(w in Warehouses) ship[w][s] >= demand[s];
}
