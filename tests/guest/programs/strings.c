/* Byte and halfword memory traffic, unaligned fields and string work in plain C. */
#include "guest.h"

/* Hashes, reverses and parses strings, then fills an array of packed records and reads them back
   by field and as raw bytes. Packing makes a record 15 bytes with value at offset 1, so the fields
   sit unaligned. */
struct __attribute__((packed)) record
{
	unsigned char tag;
	unsigned int value;
	unsigned short small;
	unsigned long long wide;
};

NOINLINE static unsigned fnv(const char* s)
{
	unsigned h = 2166136261u;
	while (*s)
		h = (h ^ (unsigned char)*s++) * 16777619u;
	return h;
}
NOINLINE static int my_atoi(const char* s)
{
	int sign = 1, v = 0;
	if (*s == '-')
	{
		sign = -1;
		++s;
	}
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (*s++ - '0');
	return sign * v;
}
NOINLINE static void reverse(char* s)
{
	char* e = s;
	while (*e)
		++e;
	/* e starts on the terminator, so it steps back before each comparison; the middle character of
	   an odd length stays put. */
	while (s < --e)
	{
		char t = *s;
		*s++ = *e;
		*e = t;
	}
}

static struct record records[4];
static char text[64] = "The quick brown fox jumps over the lazy dog";

void guest_main(void)
{
	RESULT(fnv(text));
	reverse(text);
	RESULT(fnv(text));
	RESULT((unsigned char)text[0]);
	RESULT(my_atoi("-123456"));
	RESULT(my_atoi("2147483"));
	for (int i = 0; i < 4; ++i)
	{
		records[i].tag = (unsigned char)(0xa0 + i);
		records[i].value = 0x11223344u * (i + 1);
		records[i].small = (unsigned short)(0xbeef + i);
		records[i].wide = 0x0102030405060708ULL << i;
	}
	for (int i = 0; i < 4; ++i)
	{
		RESULT(records[i].tag);
		RESULT(records[i].value);
		RESULT(records[i].small);
		RESULT64(records[i].wide);
	}
	const unsigned char* bytes = (const unsigned char*)records;
	unsigned sum = 0;
	for (unsigned i = 0; i < sizeof(records); ++i)
		sum = sum * 33 + bytes[i];
	RESULT(sum);
	short halves[5] = {-1, 2, -32768, 32767, 1234};
	int hs = 0;
	for (int i = 0; i < 5; ++i)
		hs += halves[i];
	/* The first four values cancel when sign-extended, leaving 1234. */
	RESULT(hs);
}
