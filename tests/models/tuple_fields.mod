// A set of tuples indexing the variables; field access in the objective, a filter and bounds.
tuple Route {
  string orig;
  string dest;
  float cost;
  float capacity;
}
{Route} Routes = ...;
float demand = ...;

dvar float+ flow[Routes];

minimize sum(r in Routes) r.cost * flow[r];

subject to {
  sum(r in Routes: r.dest == "B") flow[r] >= demand;
  forall(r in Routes)
    flow[r] <= r.capacity;
}
