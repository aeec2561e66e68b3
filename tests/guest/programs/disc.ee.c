/* Finds, reads and streams files of the disc through the CD/DVD library,
   then saves through the memory-card library and reads the save back. */
#include "guest.h"

HOST_BOUND int hvkCdInit(int mode) { (void)mode; return -1; }
HOST_BOUND int hvkCdSearchFile(void* record, const char* path) { (void)record; (void)path; return -1; }
HOST_BOUND int hvkCdRead(unsigned int lbn, unsigned int sectors, void* buf, void* mode)
{ (void)lbn; (void)sectors; (void)buf; (void)mode; return -1; }
HOST_BOUND int hvkCdStInit(unsigned int sectors, unsigned int banks, void* buf) { (void)sectors; (void)banks; (void)buf; return -1; }
HOST_BOUND int hvkCdStStart(unsigned int lbn, void* mode) { (void)lbn; (void)mode; return -1; }
HOST_BOUND int hvkCdStRead(unsigned int sectors, void* buf, unsigned int mode, unsigned int* err)
{ (void)sectors; (void)buf; (void)mode; (void)err; return -1; }
HOST_BOUND int hvkCdStStop(void) { return -1; }
HOST_BOUND int hvkMcInit(void) { return -1; }
HOST_BOUND int hvkMcOpen(int port, int slot, const char* name, int mode) { (void)port; (void)slot; (void)name; (void)mode; return -1; }
HOST_BOUND int hvkMcWrite(int fd, const void* buf, int size) { (void)fd; (void)buf; (void)size; return -1; }
HOST_BOUND int hvkMcRead(int fd, void* buf, int size) { (void)fd; (void)buf; (void)size; return -1; }
HOST_BOUND int hvkMcClose(int fd) { (void)fd; return -1; }
HOST_BOUND int hvkMcSync(int mode, int* cmd, int* result) { (void)mode; (void)cmd; (void)result; return -1; }

struct CdFile
{
	unsigned int lsn;
	unsigned int size;
	char name[16];
	unsigned char date[8];
};

static struct CdFile g_file __attribute__((aligned(16)));
static unsigned char g_mode[4] __attribute__((aligned(4)));
/* Where the harness finds what was read and streamed. */
unsigned char g_read[4 * 2048] __attribute__((aligned(64)));
unsigned char g_stream[6 * 2048] __attribute__((aligned(64)));
static unsigned char g_ring[16 * 2048] __attribute__((aligned(64)));
static char g_save[32] __attribute__((aligned(16))) = "brontal save 1";
static char g_back[32] __attribute__((aligned(16)));

static int sync(void)
{
	int cmd = 0, result = -99;
	hvkMcSync(0, &cmd, &result);
	return result;
}

void guest_main(void)
{
	RESULT(hvkCdInit(0));
	RESULT(hvkCdSearchFile(&g_file, "cdrom0:\\DATA\\LEVEL01.BIN;1"));
	RESULT(g_file.size);
	RESULT(hvkCdRead(g_file.lsn, (g_file.size + 2047) / 2048, g_read, g_mode));
	RESULT(hvkCdSearchFile(&g_file, "cdrom0:\\MOVIE\\INTRO.PSS;1"));
	RESULT(g_file.size);
	RESULT(hvkCdStInit(16, 4, g_ring));
	RESULT(hvkCdStStart(g_file.lsn, g_mode));
	unsigned int err = 1, got = 0;
	/* Blocking reads wait for vblanks until the whole file has arrived. */
	while (got < 6)
	{
		int n = hvkCdStRead(6 - got, g_stream + got * 2048, 1, &err);
		if (n <= 0)
			break;
		got += (unsigned int)n;
	}
	RESULT(got);
	RESULT(err);
	RESULT(hvkCdStStop());

	hvkMcInit();
	hvkMcOpen(0, 0, "/BRONTAL.SAV", 0x202);
	int fd = sync();
	RESULT(fd > 0);
	hvkMcWrite(fd, g_save, 15);
	RESULT(sync());
	hvkMcClose(fd);
	RESULT(sync());
	hvkMcInit();
	hvkMcOpen(0, 0, "/BRONTAL.SAV", 1);
	fd = sync();
	hvkMcRead(fd, g_back, 32);
	RESULT(sync());
	hvkMcClose(fd);
	sync();
	RESULT(g_back[0] == 'b' && g_back[13] == '1' && g_back[14] == 0);
}
