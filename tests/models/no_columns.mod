// No decision variables at all: the objective is a constant of the data.
int a = 3;
int b = 4;

maximize a * b + 1;
