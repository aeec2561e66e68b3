/* Calls through function pointers and dense switches (jump tables). */
#include "guest.h"

typedef int (*op_fn)(int, int);
NOINLINE static int op_add(int a, int b) { return a + b; }
NOINLINE static int op_sub(int a, int b) { return a - b; }
NOINLINE static int op_mul(int a, int b) { return a * b; }
NOINLINE static int op_xor(int a, int b) { return a ^ b; }
/* The order matters: guest_main calls entry i with (1000 + i, 7 * i + 3), giving 1003, 991, 17034
   and 1011. */
static op_fn ops[] = {op_add, op_sub, op_mul, op_xor};

NOINLINE static int classify(int x)
{
	/* 8 is a gap in the run, so it takes the default and gives -8; -2 gives 2. */
	switch (x)
	{
		case 0: return 11;
		case 1: return 23;
		case 2: return 37;
		case 3: return 41;
		case 4: return 59;
		case 5: return 61;
		case 6: return 73;
		case 7: return 89;
		case 9: return 97;
		default: return -x;
	}
}

/* Insertion sort: v[0..i-1] is already in order, and v[i] sinks until less fails. A strict less
   keeps equal elements in place. */
NOINLINE static void sort(int* v, int n, int (*less)(int, int))
{
	for (int i = 1; i < n; ++i)
		for (int j = i; j > 0 && less(v[j], v[j - 1]); --j)
		{
			int t = v[j];
			v[j] = v[j - 1];
			v[j - 1] = t;
		}
}
NOINLINE static int descending(int a, int b) { return a > b; }

struct shape
{
	int (*area)(const struct shape*);
	int w, h;
};
NOINLINE static int rect_area(const struct shape* s) { return s->w * s->h; }
/* Multiplying first keeps the odd factor: 10 * 7 / 2 is 35. */
NOINLINE static int tri_area(const struct shape* s) { return s->w * s->h / 2; }

void guest_main(void)
{
	for (int i = 0; i < 4; ++i)
		RESULT(ops[i](1000 + i, 7 * i + 3));
	for (int x = -2; x < 12; ++x)
		RESULT(classify(x));
	int v[10] = {5, -3, 99, 0, 42, 7, 7, -100, 13, 1};
	sort(v, 10, descending);
	for (int i = 0; i < 10; ++i)
		RESULT(v[i]);
	struct shape shapes[3] = {{rect_area, 3, 4}, {tri_area, 10, 7}, {rect_area, 9, 9}};
	int total = 0;
	/* Each shape is passed to its own function: 12 + 35 + 81 = 128. */
	for (int i = 0; i < 3; ++i)
		total += shapes[i].area(&shapes[i]);
	RESULT(total);
}
