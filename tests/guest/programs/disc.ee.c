/* Finds, reads and streams files of the disc through the CD/DVD library,
   then saves through the memory-card library and reads the save back. */
#include "sdk_cdvd.h"
#include "sdk_mc.h"

static struct CdFile g_file __attribute__((aligned(16)));
static unsigned char g_mode[4] __attribute__((aligned(4)));
/* Where the harness finds what was read and streamed. */
unsigned char g_read[4 * 2048] __attribute__((aligned(64)));
unsigned char g_stream[6 * 2048] __attribute__((aligned(64)));
static unsigned char g_ring[16 * 2048] __attribute__((aligned(64)));
static char g_save[32] __attribute__((aligned(16))) = "brontal save 1";
static char g_back[32] __attribute__((aligned(16)));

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

	mcSaveAndReadBack("/BRONTAL.SAV", g_save, 15, g_back, 32);
	RESULT(g_back[0] == 'b' && g_back[13] == '1' && g_back[14] == 0);
}
