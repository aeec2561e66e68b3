/* A game that writes its saves, through stdio and through the memory-card
   library, never closes either file and ends. */
#include "guest.h"

HOST_BOUND void* fopen(const char* path, const char* mode) { (void)path; (void)mode; return 0; }
HOST_BOUND unsigned int fwrite(const void* p, unsigned int size, unsigned int count, void* file)
{
	(void)p; (void)size; (void)file;
	/* One more than a full write can return: the call below asks for 17 one-byte items, so its
	   RESULT is 17 after a real write and 18 if this body runs. */
	return count + 1;
}
HOST_BOUND int hvkMcInit(void) { return -1; }
HOST_BOUND int hvkMcOpen(int port, int slot, const char* name, int mode) { (void)port; (void)slot; (void)name; (void)mode; return -1; }
HOST_BOUND int hvkMcWrite(int fd, const void* buf, int size) { (void)fd; (void)buf; (void)size; return -1; }
HOST_BOUND int hvkMcSync(int mode, int* cmd, int* result) { (void)mode; (void)cmd; (void)result; return -1; }
HOST_BOUND void exit(int code) { (void)code; }

static const char kSave[] = "brontal save 0001";
static char g_card[32] __attribute__((aligned(16))) = "brontal card 0002";

static int sync(void)
{
	/* Stays -99 when hvkMcSync stores nothing, as with the body above, so it cannot pass for a
	   descriptor or a byte count. */
	int cmd = 0, result = -99;
	hvkMcSync(0, &cmd, &result);
	return result;
}

void guest_main(void)
{
	void* file = fopen("mc0:SAVE.BIN", "wb");
	RESULT(file != 0);
	RESULT(fwrite(kSave, 1, sizeof(kSave) - 1, file));

	hvkMcInit();
	hvkMcOpen(0, 0, "/CARD.SAV", 0x202);
	const int fd = sync();
	RESULT(fd > 0);
	/* 17 is the length of the text without its terminating zero; the rest of the 32-byte buffer
	   stays out of the file. */
	hvkMcWrite(fd, g_card, 17);
	RESULT(sync());
	exit(0);
}
