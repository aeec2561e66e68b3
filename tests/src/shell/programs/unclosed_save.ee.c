/* A game that writes its save through stdio, never closes the file and ends. */
#include "guest.h"

HOST_BOUND void* fopen(const char* path, const char* mode) { (void)path; (void)mode; return 0; }
HOST_BOUND unsigned int fwrite(const void* p, unsigned int size, unsigned int count, void* file)
{
	(void)p; (void)size; (void)file;
	return count + 1;
}

HOST_BOUND void exit(int code) { (void)code; }

static const char kSave[] = "brontal save 0001";

void guest_main(void)
{
	void* file = fopen("mc0:SAVE.BIN", "wb");
	RESULT(file != 0);
	RESULT(fwrite(kSave, 1, sizeof(kSave) - 1, file));
	exit(0);
}
