/* The first picture once more: the texture goes to the GS as DIRECT data,
   the drawing as a GIF packet that a VU1 micro program kicks. One VIF1 DMA
   chain uploads the program by MPG and the packet into VU1 data memory by
   UNPACK, then starts the program by MSCAL. */
#include "guest.h"
#include "sdk_vif1.h"

__asm__(".section .rodata\n.balign 16\n.globl gs_image\ngs_image:\n.incbin \"gsfirst_image.rgba\"\n"
		".globl gs_image_end\ngs_image_end:\n.text\n");
extern const unsigned char gs_image[];
extern const unsigned char gs_image_end[];

static unsigned long long g_chain[2 * 1200] __attribute__((aligned(16)));
/* The drawing packet the micro program kicks: a tag and 18 A+D quadwords. */
static unsigned long long g_kick[2 * 19] __attribute__((aligned(16)));
static unsigned int g_kickQwords;

static void kickAd(unsigned int reg, unsigned long long value)
{
	g_kick[2 * g_kickQwords] = value;
	g_kick[2 * g_kickQwords + 1] = reg;
	g_kickQwords++;
}

static void kickSprite(unsigned int rgba, unsigned int x0, unsigned int y0, unsigned int x1, unsigned int y1)
{
	kickAd(PRIM, 6);
	kickAd(RGBAQ, rgba);
	kickAd(XYZ2, xy(x0, y0));
	kickAd(XYZ2, xy(x1, y1));
}

/* Raw VIF codes and data into the chain. */
static void words(const unsigned int* w, int n)
{
	unsigned int* to = (unsigned int*)hvkVif1PkReserve(g_packet, n);
	for (int i = 0; i < n; i++)
		to[i] = w[i];
}

void guest_main(void)
{
	RESULT(hvkGsResetGraph(0, 0, 2, 1));
	setDefDBuff(0, 640, 448, 1, 1, 1);
	RESULT(hvkGsSwapDBuff(g_dbuff, 0));

	/* The drawing packet: PACKED A+D, end of packet. */
	g_kickQwords = 1;
	kickAd(TEX0_1, TEXTURE_BP | (1ull << 14) | (6ull << 26) | (6ull << 30) | (1ull << 34) | (1ull << 35));
	kickAd(PRIM, 6 | (1 << 4) | (1 << 8));
	kickAd(UV, 0);
	kickAd(XYZ2, xy(32, 32));
	kickAd(UV, (64 << 4) | ((64 << 4) << 16));
	kickAd(XYZ2, xy(96, 96));
	kickSprite(0x800000FFu, 120, 32, 200, 96);
	kickSprite(0x8000FF00u, 32, 120, 96, 200);
	kickSprite(0x80FF0000u, 120, 120, 300, 160);
	g_kick[0] = (g_kickQwords - 1) | (1ull << 15) | (1ull << 60);
	g_kick[1] = 0xE;

	hvkVif1PkInit(g_packet, g_chain);
	hvkVif1PkCnt(g_packet, 0);
	hvkVif1PkOpenDirectCode(g_packet, 0);
	openGifTag((1ull << 60) | (1ull << 15), 0xE);
	ad(BITBLTBUF, (TEXTURE_BP << 32) | (1ull << 48));
	ad(TRXPOS, 0);
	ad(TRXREG, 64 | (64ull << 32));
	ad(TRXDIR, 0);
	hvkVif1PkCloseGifTag(g_packet);
	openGifTag((2ull << 58) | (1ull << 15), 0);
	memcpy(hvkVif1PkReserve(g_packet, 64 * 64), gs_image, 64 * 64 * 4);
	hvkVif1PkCloseGifTag(g_packet);
	hvkVif1PkCloseDirectCode(g_packet);

	/* STCYCL 1,1 and UNPACK V4-32 of the packet to VU1 address 0. */
	const unsigned int unpack[2] = {0x01000101u, 0x6C000000u | (g_kickQwords << 16)};
	words(unpack, 2);
	words((const unsigned int*)g_kick, (int)g_kickQwords * 4);
	/* NOP so the micro code lands on 64 bits, MPG of three pairs:
	   XGKICK VI0; the end; its delay slot. */
	const unsigned int mpg[8] = {0, 0x4A030000u, 0x800006fcu, 0x000002ffu, 0x8000033cu, 0x400002ffu,
		0x8000033cu, 0x000002ffu};
	words(mpg, 8);
	/* MSCAL 0, then NOPs to the quadword. */
	const unsigned int mscal[2] = {0x14000000u, 0};
	words(mscal, 2);
	hvkVif1PkEnd(g_packet, 0);
	hvkVif1PkTerminate(g_packet);

	REG32(0x10009000) = 0x40;
	RESULT(hvkDmaSend(1, g_chain));
	RESULT(hvkDmaSync(1, 0));
	RESULT(hvkGsSwapDBuff(g_dbuff, 1));
	RESULT(g_packet[0] - (unsigned int)g_chain);
	RESULT(gs_image_end - gs_image);
}
