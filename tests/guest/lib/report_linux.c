/* Prints the results as one hexadecimal word a line, then exits (o32 Linux). */
#include "guest.h"

/* Writes each stored result to descriptor 1 as a nine-byte line, highest digit first, then ends
   the process through a second system call. */
static long sys3(long n, long a, long b, long c)
{
	register long v0 __asm__("$2") = n;
	register long a0 __asm__("$4") = a;
	register long a1 __asm__("$5") = b;
	register long a2 __asm__("$6") = c;
	__asm__ volatile("syscall" : "+r"(v0), "+r"(a0), "+r"(a1), "+r"(a2) : : "$3", "$7", "$8", "$9", "$10", "$11", "$12",
		"$13", "$14", "$15", "$24", "$25", "hi", "lo", "memory");
	return v0;
}

void guest_report(void)
{
	static const char digits[] = "0123456789abcdef";
	char line[9];
	/* RESULT wraps its index but not the count, so the count can pass 1024. */
	for (unsigned int i = 0; i < g_result_count && i < 1024; ++i)
	{
		for (int k = 0; k < 8; ++k)
			line[k] = digits[(g_results[i] >> (28 - 4 * k)) & 15];
		line[8] = '\n';
		sys3(4004, 1, (long)line, 9);
	}
	sys3(4001, 0, 0, 0);
}
