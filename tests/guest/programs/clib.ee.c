/* C-library functions reached by name: the bodies here never run, the host's do. */
#include "guest.h"

HOST_BOUND int sprintf(char* buf, const char* fmt, ...) { (void)buf; (void)fmt; return -12345; }
HOST_BOUND unsigned int strlen(const char* s) { (void)s; return 0xdead; }
HOST_BOUND char* strcpy(char* d, const char* s) { (void)s; return d + 1; }
HOST_BOUND int strcmp(const char* a, const char* b) { (void)a; (void)b; return 77; }
HOST_BOUND void* malloc(unsigned int n) { (void)n; return (void*)1; }
HOST_BOUND void free(void* p) { (void)p; }

static char buf[64] __attribute__((aligned(4)));
static char copy[64];

/* Arguments stay in a0..a3: beyond them this ABI and the game's part ways. */
void guest_main(void)
{
	int n = sprintf(buf, "%d:%s", -42, "hey");
	int n2 = sprintf(buf + n, ":%04x", 0xbe);
	int n3 = sprintf(buf + n + n2, ":%c", 'Z');
	RESULT(n);
	RESULT(n2);
	RESULT(n3);
	RESULT(strlen(buf));
	const unsigned int* words = (const unsigned int*)buf;
	for (int i = 0; i < 5; ++i)
		RESULT(words[i]);
	strcpy(copy, buf);
	RESULT(strcmp(copy, buf) == 0);
	RESULT(strcmp("abc", "abd") < 0);
	memset(copy, 'x', 3);
	RESULT(copy[0] == 'x' && copy[2] == 'x' && copy[3] == ':');
	unsigned char* p = malloc(100);
	RESULT(p != 0 && ((unsigned int)p & 15) == 0);
	memcpy(p, "guest heap", 11);
	RESULT(strlen((const char*)p));
	free(p);
}
