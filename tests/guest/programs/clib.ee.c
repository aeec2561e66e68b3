/* C-library functions reached by name: the bodies here never run, the host's do. */
#include "guest.h"

int sprintf(char* buf, const char* fmt, ...) { (void)buf; (void)fmt; return -12345; }
unsigned int strlen(const char* s) { (void)s; return 0xdead; }
char* strcpy(char* d, const char* s) { (void)s; return d + 1; }
int strcmp(const char* a, const char* b) { (void)a; (void)b; return 77; }
void* malloc(unsigned int n) { (void)n; return (void*)1; }
void free(void* p) { (void)p; }

static char buf[64];
static char copy[64];

void guest_main(void)
{
	int n = sprintf(buf, "%d:%s:%04x:%c:%5.2f", -42, "hey", 0xbe, 'Z', 2.5);
	RESULT(n);
	RESULT(strlen(buf));
	const unsigned int* words = (const unsigned int*)buf;
	for (int i = 0; i < 6; ++i)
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
