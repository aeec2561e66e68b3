/* The SDK's GS display and VIF1 packet calls the host binds, with the GS
   register numbers and the buffer layout of the first-picture programs. */
#ifndef SDK_VIF1_H
#define SDK_VIF1_H

#include "guest.h"

#define REG32(a) (*(volatile unsigned int*)(a))

HOST_BOUND int hvkGsResetGraph(int mode, int interlace, int video, int field) { return mode + interlace + video + field; }
HOST_BOUND int hvkGsSetDefDBuff(void* db, int psm, int w, int h) { return (int)db + psm + w + h; }
HOST_BOUND int hvkGsSwapDBuff(void* db, int field) { return (int)db + field; }
HOST_BOUND void hvkVif1PkInit(void* pk, void* buffer) { REG32(pk) = (unsigned int)buffer; }
HOST_BOUND void hvkVif1PkCnt(void* pk, int flag) { REG32(pk) = flag; }
HOST_BOUND void hvkVif1PkEnd(void* pk, int flag) { REG32(pk) = flag; }
HOST_BOUND void hvkVif1PkOpenDirectCode(void* pk, int irq) { REG32(pk) = irq; }
HOST_BOUND void hvkVif1PkCloseDirectCode(void* pk) { REG32(pk) = 1; }
HOST_BOUND void hvkVif1PkOpenGifTag(void* pk) { REG32(pk) = 2; }
HOST_BOUND void hvkVif1PkCloseGifTag(void* pk) { REG32(pk) = 3; }
HOST_BOUND void hvkVif1PkAddGsAD(void* pk, int reg) { REG32(pk) = reg; }
HOST_BOUND void* hvkVif1PkReserve(void* pk, int words) { return (char*)pk + words; }
HOST_BOUND void* hvkVif1PkTerminate(void* pk) { return pk; }
HOST_BOUND int hvkDmaSend(int channel, void* tag) { return channel + (int)tag; }
HOST_BOUND int hvkDmaSync(int channel, int mode) { return channel + mode; }

enum
{
	PRIM = 0x00,
	RGBAQ = 0x01,
	UV = 0x03,
	XYZ2 = 0x05,
	TEX0_1 = 0x06,
	BITBLTBUF = 0x50,
	TRXPOS = 0x51,
	TRXREG = 0x52,
	TRXDIR = 0x53,
};

/* Past both frame buffers and the z-buffer. */
#define TEXTURE_BP 0x3C00ull
/* The drawing environment's XYOFFSET puts the buffer's corner here. */
#define ORIGIN_X (2048 - 320)
#define ORIGIN_Y (2048 - 224)

/* The buffers and wrappers the packet programs share. */
static unsigned char g_dbuff[560] __attribute__((aligned(16)));
static unsigned int g_packet[4] __attribute__((aligned(16)));
static unsigned long long g_wide[2] __attribute__((aligned(16)));

#define CLOBBERS "$2", "$3", "$4", "$5", "$6", "$7", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "$31", "memory"

/* The handlers take 64- and 128-bit values from whole registers, which
   this ABI cannot pass: load them with LQ and call directly. */
static void openGifTag(unsigned long long lo, unsigned long long hi)
{
	g_wide[0] = lo;
	g_wide[1] = hi;
	__asm__ volatile(".set noreorder\n\tmove $4, %0\n\tlq $5, 0(%1)\n\tjal hvkVif1PkOpenGifTag\n\tnop\n\t.set reorder"
					 :: "r"(g_packet), "r"(g_wide) : CLOBBERS);
}

static void ad(unsigned int reg, unsigned long long value)
{
	g_wide[0] = value;
	g_wide[1] = 0;
	__asm__ volatile(".set noreorder\n\tmove $4, %0\n\tmove $5, %1\n\tlq $6, 0(%2)\n\tjal hvkVif1PkAddGsAD\n\tnop\n\t.set reorder"
					 :: "r"(g_packet), "r"(reg), "r"(g_wide) : CLOBBERS);
}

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
