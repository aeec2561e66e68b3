/* The first picture again, through the SDK: the display set by
   hvkGsResetGraph, hvkGsSetDefDBuff and hvkGsSwapDBuff, and the drawing sent
   as a VIF1 DMA chain of DIRECT data built with the hvkVif1Pk calls. It
   draws into the second buffer while the first is shown, then shows it. */
#include "guest.h"
#include "sdk_vif1.h"

__asm__(".section .rodata\n.balign 16\n.globl gs_image\ngs_image:\n.incbin \"gsfirst_image.rgba\"\n"
		".globl gs_image_end\ngs_image_end:\n.text\n");
extern const unsigned char gs_image[];
extern const unsigned char gs_image_end[];

static unsigned char g_dbuff[560] __attribute__((aligned(16)));
static unsigned int g_packet[4] __attribute__((aligned(16)));
static unsigned long long g_chain[2 * 1100] __attribute__((aligned(16)));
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

static void sprite(unsigned int rgba, unsigned int x0, unsigned int y0, unsigned int x1, unsigned int y1)
{
	ad(PRIM, 6);
	ad(RGBAQ, rgba);
	ad(XYZ2, xy(x0, y0));
	ad(XYZ2, xy(x1, y1));
}

void guest_main(void)
{
	RESULT(hvkGsResetGraph(0, 0, 2, 1));
	setDefDBuff(0, 640, 448, 1, 1, 1); /* PSMCT32, ZTST ALWAYS, Z24 */
	RESULT(hvkGsSwapDBuff(g_dbuff, 0)); /* show buffer 0, draw into buffer 1 */

	hvkVif1PkInit(g_packet, g_chain);
	hvkVif1PkCnt(g_packet, 0);
	hvkVif1PkOpenDirectCode(g_packet, 0);
	openGifTag(1ull << 60, 0xE); /* PACKED, A+D */
	ad(BITBLTBUF, (TEXTURE_BP << 32) | (1ull << 48));
	ad(TRXPOS, 0);
	ad(TRXREG, 64 | (64ull << 32));
	ad(TRXDIR, 0);
	hvkVif1PkCloseGifTag(g_packet);
	openGifTag(2ull << 58, 0); /* IMAGE */
	memcpy(hvkVif1PkReserve(g_packet, 64 * 64), gs_image, 64 * 64 * 4);
	hvkVif1PkCloseGifTag(g_packet);
	openGifTag((1ull << 60) | (1ull << 15), 0xE);
	ad(TEX0_1, TEXTURE_BP | (1ull << 14) | (6ull << 26) | (6ull << 30) | (1ull << 34) | (1ull << 35)); /* 64x64, DECAL */
	ad(PRIM, 6 | (1 << 4) | (1 << 8)); /* sprite, TME, FST */
	ad(UV, 0);
	ad(XYZ2, xy(32, 32));
	ad(UV, (64 << 4) | ((64 << 4) << 16));
	ad(XYZ2, xy(96, 96));
	sprite(0x800000FFu, 120, 32, 200, 96);
	sprite(0x8000FF00u, 32, 120, 96, 200);
	sprite(0x80FF0000u, 120, 120, 300, 160);
	hvkVif1PkCloseGifTag(g_packet);
	hvkVif1PkCloseDirectCode(g_packet);
	hvkVif1PkEnd(g_packet, 0);
	hvkVif1PkTerminate(g_packet);

	REG32(0x10009000) = 0x40; /* VIF1 CHCR: transfer the tags' VIF codes */
	RESULT(hvkDmaSend(1, g_chain));
	RESULT(hvkDmaSync(1, 0));
	RESULT(hvkGsSwapDBuff(g_dbuff, 1)); /* show what was drawn */
	RESULT(g_packet[0] - (unsigned int)g_chain);
	RESULT(gs_image_end - gs_image);
}
