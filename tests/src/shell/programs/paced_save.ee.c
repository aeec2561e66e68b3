/* A game that writes one 24 KiB save in 512-byte pieces through stdio, the
   file calls or the memory-card library, one step at a time as the host
   allows: step 1 opens the file, steps 2 to 49 write its pieces, step 50
   closes it. Roads 4 and 5 are stdio and the card with a flush after each
   piece. Before step s it asks paced_step(s), which the test answers,
   and asks again while the answer is no; after the close it asks for a step
   that never comes, until it is stopped. */
#include "sdk_mc.h"

HOST_BOUND void* fopen(const char* path, const char* mode) { (void)path; (void)mode; return 0; }
HOST_BOUND unsigned int fwrite(const void* p, unsigned int size, unsigned int count, void* file)
{
	(void)p; (void)size; (void)file;
	return count + 1;
}
HOST_BOUND int fclose(void* file) { (void)file; return -9; }
HOST_BOUND int fflush(void* file) { (void)file; return -9; }
HOST_BOUND int hvkMcFlush(int fd) { (void)fd; return -9; }
HOST_BOUND int fioOpen(const char* path, int flags) { (void)path; (void)flags; return -9; }
HOST_BOUND int fioWrite(int fd, const void* buf, int n) { (void)fd; (void)buf; (void)n; return -9; }
HOST_BOUND int fioClose(int fd) { (void)fd; return -9; }

/* The road (1 stdio, 2 file calls, 3 card, 4 and 5 the flushing stdio and
   card) for step 0, then whether step s
   may be done now. */
HOST_BOUND int paced_step(unsigned int step) { (void)step; return 0; }

#define PIECES 48
#define PIECE 512

static unsigned char g_piece[PIECE] __attribute__((aligned(16)));

static void waitFor(unsigned int step)
{
	while (!paced_step(step))
	{
	}
}

void guest_main(void)
{
	const unsigned int asked = (unsigned int)paced_step(0);
	const int flushes = asked > 3;
	const unsigned int road = flushes ? (asked == 4 ? 1 : 3) : asked;
	waitFor(1);
	void* file = 0;
	int fd = -1;
	if (road == 1)
		file = fopen("mc0:SAVE.BIN", "wb");
	else if (road == 2)
		fd = fioOpen("mc0:SAVE.BIN", 0x602);
	else
	{
		hvkMcInit();
		hvkMcOpen(0, 0, "/SAVE.BIN", 0x602);
		fd = mcSync();
	}
	RESULT(file != 0 || fd >= 0);
	for (unsigned int k = 0; k < PIECES; ++k)
	{
		waitFor(2 + k);
		for (unsigned int i = 0; i < PIECE; ++i)
			g_piece[i] = (unsigned char)((k * PIECE + i) * 31u + 7u);
		if (road == 1)
		{
			fwrite(g_piece, 1, PIECE, file);
			if (flushes)
				fflush(file);
		}
		else if (road == 2)
			fioWrite(fd, g_piece, PIECE);
		else
		{
			hvkMcWrite(fd, g_piece, PIECE);
			mcSync();
			if (flushes)
			{
				hvkMcFlush(fd);
				mcSync();
			}
		}
	}
	waitFor(2 + PIECES);
	if (road == 1)
		fclose(file);
	else if (road == 2)
		fioClose(fd);
	else
	{
		hvkMcClose(fd);
		mcSync();
	}
	waitFor(3 + PIECES);
}
