// Assignment (MILP): give each worker exactly one task and each task exactly
// one worker so that the total cost is smallest.
// Optimum: 13 (Ann-B, Bob-A, Cy-C, Dee-D)

{string} Workers = {"Ann", "Bob", "Cy", "Dee"};
{string} Tasks = {"A", "B", "C", "D"};

float cost[Workers][Tasks] = [[9, 2, 7, 8],
                              [6, 4, 3, 7],
                              [5, 8, 1, 8],
                              [7, 6, 9, 4]];

dvar boolean assign[Workers][Tasks];

minimize sum(w in Workers, t in Tasks) cost[w][t] * assign[w][t];

subject to {
  forall(w in Workers)
    sum(t in Tasks) assign[w][t] == 1;
  forall(t in Tasks)
    sum(w in Workers) assign[w][t] == 1;
}
