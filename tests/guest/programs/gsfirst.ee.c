/* The first picture: display registers set by the program's own stores, a
   64x64 image uploaded through GIF DMA, drawn as a 1:1 textured sprite with
   flat sprites beside it. The image is made by ImageMagick when the program
   is built. */
#include "guest.h"
#include "gs_regs.h"

__asm__(".section .rodata\n.balign 16\n.globl gs_image\ngs_image:\n.incbin \"gsfirst_image.rgba\"\n"
		".globl gs_image_end\ngs_image_end:\n.text\n");
extern const unsigned char gs_image[];
extern const unsigned char gs_image_end[];

#define TEXTURE_BP 0x1200ull

static unsigned long long g_packet[2 * 1100] __attribute__((aligned(16)));
static unsigned int g_qwords;

static void put(unsigned long long lo, unsigned long long hi)
{
	g_packet[g_qwords * 2] = lo;
	g_packet[g_qwords * 2 + 1] = hi;
	g_qwords++;
}

static void ad(unsigned int reg, unsigned long long value) { put(value, reg); }

static unsigned long long adTag(unsigned int nloop) { return nloop | (1ull << 60); }

static unsigned long long xy(unsigned int x, unsigned int y) { return (x << 4) | ((unsigned long long)(y << 4) << 16); }

static void sprite(unsigned int rgba, unsigned int x0, unsigned int y0, unsigned int x1, unsigned int y1)
{
	ad(PRIM, 6);
	ad(RGBAQ, rgba);
	ad(XYZ2, xy(x0, y0));
	ad(XYZ2, xy(x1, y1));
}

void guest_main(void)
{
	/* Read circuit 1 shows a 640x448 PSMCT32 buffer at address 0. */
	REG32(0x12000000) = 1; /* PMODE: EN1 */
	REG32(0x12000004) = 0;
	REG32(0x12000070) = 10 << 9; /* DISPFB1: FBW 10, PSMCT32, FBP 0 */
	REG32(0x12000074) = 0;
	/* DISPLAY1 as on an NTSC screen: 2560 video clocks at 4 a pixel (MAGH
	   3) show 640 pixels, from the first visible clock and line (DX 642,
	   DY 25); 448 lines. */
	REG32(0x12000080) = 642 | (25 << 12) | (3 << 23);
	REG32(0x12000084) = 2559 | (447 << 12);

	put(adTag(8), 0xE);
	ad(FRAME_1, 10ull << 16);
	ad(SCISSOR_1, (639ull << 16) | (447ull << 48));
	ad(TEST_1, 1ull << 17);   /* ZTST ALWAYS */
	ad(ZBUF_1, 1ull << 32);   /* no depth writes */
	ad(BITBLTBUF, (TEXTURE_BP << 32) | (1ull << 48));
	ad(TRXPOS, 0);
	ad(TRXREG, 64 | (64ull << 32));
	ad(TRXDIR, 0);
	put(1024 | (2ull << 58), 0); /* IMAGE, 1024 qwords */
	memcpy(&g_packet[g_qwords * 2], gs_image, 64 * 64 * 4);
	g_qwords += 1024;
	put(adTag(6 + 3 * 4) | (1ull << 15), 0xE);
	ad(TEX0_1, TEXTURE_BP | (1ull << 14) | (6ull << 26) | (6ull << 30) | (1ull << 34) | (1ull << 35)); /* 64x64, DECAL */
	ad(PRIM, 6 | (1 << 4) | (1 << 8)); /* sprite, TME, FST */
	ad(UV, 0);
	ad(XYZ2, xy(32, 32));
	ad(UV, (64 << 4) | ((64 << 4) << 16));
	ad(XYZ2, xy(96, 96));
	sprite(0x800000FFu, 120, 32, 200, 96);
	sprite(0x8000FF00u, 32, 120, 96, 200);
	sprite(0x80FF0000u, 120, 120, 300, 160);

	/* PATH3 through the GIF DMA channel, normal mode, from memory. */
	REG32(0x1000A010) = (unsigned int)g_packet; /* MADR */
	REG32(0x1000A020) = g_qwords;               /* QWC */
	REG32(0x1000A000) = 0x101;                  /* CHCR: DIR, STR */
	while (REG32(0x1000A000) & 0x100)
		;
	RESULT(g_qwords);
	RESULT(gs_image_end - gs_image);
}
