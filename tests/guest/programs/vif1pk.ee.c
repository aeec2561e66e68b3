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

static unsigned long long g_chain[2 * 1100] __attribute__((aligned(16)));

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
