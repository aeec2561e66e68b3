/* The SDK's GS display and DMA calls the host binds, with the buffer layout
   of the programs that draw through them. */
#ifndef SDK_GS_H
#define SDK_GS_H

#include "guest.h"
#include "gs_regs.h"

HOST_BOUND int hvkGsResetGraph(int mode, int interlace, int video, int field) { return mode + interlace + video + field; }
HOST_BOUND int hvkGsSetDefDBuff(void* db, int psm, int w, int h) { return (int)db + psm + w + h; }
HOST_BOUND int hvkGsSwapDBuff(void* db, int field) { return (int)db + field; }
HOST_BOUND int hvkDmaSend(int channel, void* tag) { return channel + (int)tag; }
HOST_BOUND int hvkDmaSync(int channel, int mode) { return channel + mode; }

/* Past both frame buffers and the z-buffer. */
#define TEXTURE_BP 0x3C00ull
/* The drawing environment's XYOFFSET puts the buffer's corner here. */
#define ORIGIN_X (2048 - 320)
#define ORIGIN_Y (2048 - 224)

static unsigned char g_dbuff[560] __attribute__((aligned(16)));

#define CLOBBERS "$2", "$3", "$4", "$5", "$6", "$7", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "$31", "memory"

/* Arguments five to seven in t0 to t2. */
static void setDefDBuff(int psm, int w, int h, int ztest, int zpsm, int clear)
{
	__asm__ volatile(".set noreorder\n\tmove $4, %0\n\tmove $5, %1\n\tmove $6, %2\n\tmove $7, %3\n\tmove $8, %4\n\t"
					 "move $9, %5\n\tmove $10, %6\n\tjal hvkGsSetDefDBuff\n\tnop\n\t.set reorder"
					 :: "r"(g_dbuff), "r"(psm), "r"(w), "r"(h), "r"(ztest), "r"(zpsm), "r"(clear) : CLOBBERS);
}

static unsigned long long xy(unsigned int x, unsigned int y)
{
	return ((x + ORIGIN_X) << 4) | ((unsigned long long)((y + ORIGIN_Y) << 4) << 16);
}

#endif
