// A range starting at 0 indexing an inline array (demand[0] is 4) and integer variables.
range Slots = 0..2;
int demand[Slots] = [4, 7, 3];

dvar int+ staff[Slots];

minimize sum(s in Slots) (s + 1) * staff[s];

subject to {
  forall(s in Slots)
    staff[s] >= demand[s];
  staff[0] + staff[1] + staff[2] >= 16;
}
