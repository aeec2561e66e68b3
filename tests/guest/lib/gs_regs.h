/* The GS register numbers the programs write through A+D. */
#ifndef GS_REGS_H
#define GS_REGS_H

enum
{
	PRIM = 0x00,
	RGBAQ = 0x01,
	UV = 0x03,
	XYZ2 = 0x05,
	TEX0_1 = 0x06,
	TEXFLUSH = 0x3F,
	SCISSOR_1 = 0x40,
	TEST_1 = 0x47,
	FRAME_1 = 0x4C,
	ZBUF_1 = 0x4E,
	BITBLTBUF = 0x50,
	TRXPOS = 0x51,
	TRXREG = 0x52,
	TRXDIR = 0x53,
};

#endif
