/*
 * Gives names to the bits of raw GS data by overlaying bitfields on whole words. A value stored
 * through U64 or U32 can be read at once through its fields, with no decoding step. This relies on
 * a little-endian target whose compiler allocates bitfields from the lowest bit up and permits
 * reading another union member. Field order and width are therefore the format itself: changing
 * one moves every field after it in the same word. The enums name the values that some fields
 * carry, and the privileged registers sit at fixed offsets in a memory image.
 */
#pragma once
// GS register images: each union holds the 64-bit register value as written,
// with its fields as bitfields. Shared by the state machine, local memory,
// the vertex kick and the renderers.

#include <cstdint>
#include <cstddef>
#include <cstring>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s8 = std::int8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;
using s64 = std::int64_t;

// These values need up to six bits. DISPFB.PSM has only five, so it cannot hold PSMT4HL or
// anything above it, and the four-bit CPSM reaches no further than PSMCT16S.
enum GS_PSM : u32
{
	PSMCT32 = 0x00,
	PSMCT24 = 0x01,
	PSMCT16 = 0x02,
	PSMCT16S = 0x0A,
	PSGPU24 = 0x12,
	PSMT8 = 0x13,
	PSMT4 = 0x14,
	PSMT8H = 0x1B,
	PSMT4HL = 0x24,
	PSMT4HH = 0x2C,
	PSMZ32 = 0x30,
	PSMZ24 = 0x31,
	PSMZ16 = 0x32,
	PSMZ16S = 0x3A,
};

enum GS_PRIM_TYPE : u32
{
	GS_POINTLIST = 0,
	GS_LINELIST = 1,
	GS_LINESTRIP = 2,
	GS_TRIANGLELIST = 3,
	GS_TRIANGLESTRIP = 4,
	GS_TRIANGLEFAN = 5,
	GS_SPRITE = 6,
	GS_INVALID = 7,
};

// Numbered separately from GS_PRIM_TYPE, so a type cannot simply be cast to its class: GS_SPRITE
// is 6 but its class is 3. Only points and the invalid value have the same number in both.
enum GS_PRIM_CLASS : u32
{
	GS_POINT_CLASS = 0,
	GS_LINE_CLASS = 1,
	GS_TRIANGLE_CLASS = 2,
	GS_SPRITE_CLASS = 3,
	GS_INVALID_CLASS = 7,
};

// FLG in the tag is two bits wide, so these four names cover every value it can take.
enum GIF_FLG : u32
{
	GIF_FLG_PACKED = 0,
	GIF_FLG_REGLIST = 1,
	GIF_FLG_IMAGE = 2,
	GIF_FLG_IMAGE2 = 3,
};

// PACKED register descriptors.
enum GIF_REG : u8
{
	GIF_REG_PRIM = 0x00,
	GIF_REG_RGBA = 0x01,
	GIF_REG_STQ = 0x02,
	GIF_REG_UV = 0x03,
	GIF_REG_XYZF2 = 0x04,
	GIF_REG_XYZ2 = 0x05,
	GIF_REG_TEX0_1 = 0x06,
	GIF_REG_TEX0_2 = 0x07,
	GIF_REG_CLAMP_1 = 0x08,
	GIF_REG_CLAMP_2 = 0x09,
	GIF_REG_FOG = 0x0A,
	GIF_REG_INVALID = 0x0B,
	GIF_REG_XYZF3 = 0x0C,
	GIF_REG_XYZ3 = 0x0D,
	// The only descriptor here whose qword names its own target, through A_D.ADDR, using the
	// GIF_A_D_REG numbers below.
	GIF_REG_A_D = 0x0E,
	GIF_REG_NOP = 0x0F,
};

// A+D register numbers.
enum GIF_A_D_REG : u8
{
	GIF_A_D_REG_PRIM = 0x00,
	GIF_A_D_REG_RGBAQ = 0x01,
	GIF_A_D_REG_ST = 0x02,
	GIF_A_D_REG_UV = 0x03,
	GIF_A_D_REG_XYZF2 = 0x04,
	GIF_A_D_REG_XYZ2 = 0x05,
	GIF_A_D_REG_TEX0_1 = 0x06,
	GIF_A_D_REG_TEX0_2 = 0x07,
	GIF_A_D_REG_CLAMP_1 = 0x08,
	GIF_A_D_REG_CLAMP_2 = 0x09,
	GIF_A_D_REG_FOG = 0x0A,
	GIF_A_D_REG_XYZF3 = 0x0C,
	GIF_A_D_REG_XYZ3 = 0x0D,
	GIF_A_D_REG_NOP = 0x0F,
	GIF_A_D_REG_TEX1_1 = 0x14,
	GIF_A_D_REG_TEX1_2 = 0x15,
	GIF_A_D_REG_TEX2_1 = 0x16,
	GIF_A_D_REG_TEX2_2 = 0x17,
	GIF_A_D_REG_XYOFFSET_1 = 0x18,
	GIF_A_D_REG_XYOFFSET_2 = 0x19,
	GIF_A_D_REG_PRMODECONT = 0x1A,
	GIF_A_D_REG_PRMODE = 0x1B,
	GIF_A_D_REG_TEXCLUT = 0x1C,
	GIF_A_D_REG_SCANMSK = 0x22,
	GIF_A_D_REG_MIPTBP1_1 = 0x34,
	GIF_A_D_REG_MIPTBP1_2 = 0x35,
	GIF_A_D_REG_MIPTBP2_1 = 0x36,
	GIF_A_D_REG_MIPTBP2_2 = 0x37,
	GIF_A_D_REG_TEXA = 0x3B,
	GIF_A_D_REG_FOGCOL = 0x3D,
	GIF_A_D_REG_TEXFLUSH = 0x3F,
	GIF_A_D_REG_SCISSOR_1 = 0x40,
	GIF_A_D_REG_SCISSOR_2 = 0x41,
	GIF_A_D_REG_ALPHA_1 = 0x42,
	GIF_A_D_REG_ALPHA_2 = 0x43,
	GIF_A_D_REG_DIMX = 0x44,
	GIF_A_D_REG_DTHE = 0x45,
	GIF_A_D_REG_COLCLAMP = 0x46,
	// The register for context 2 is always the one for context 1 plus one, but the low bit does
	// not tell the contexts apart: TEST_1 is odd while FRAME_1 is even.
	GIF_A_D_REG_TEST_1 = 0x47,
	GIF_A_D_REG_TEST_2 = 0x48,
	GIF_A_D_REG_PABE = 0x49,
	GIF_A_D_REG_FBA_1 = 0x4A,
	GIF_A_D_REG_FBA_2 = 0x4B,
	GIF_A_D_REG_FRAME_1 = 0x4C,
	GIF_A_D_REG_FRAME_2 = 0x4D,
	GIF_A_D_REG_ZBUF_1 = 0x4E,
	GIF_A_D_REG_ZBUF_2 = 0x4F,
	GIF_A_D_REG_BITBLTBUF = 0x50,
	GIF_A_D_REG_TRXPOS = 0x51,
	GIF_A_D_REG_TRXREG = 0x52,
	GIF_A_D_REG_TRXDIR = 0x53,
	GIF_A_D_REG_HWREG = 0x54,
	GIF_A_D_REG_SIGNAL = 0x60,
	GIF_A_D_REG_FINISH = 0x61,
	GIF_A_D_REG_LABEL = 0x62,
};

// In this enum and the four below, position is the encoding, counted from 0, so reordering the
// names changes their meaning.
enum GS_ATST : u32 { ATST_NEVER, ATST_ALWAYS, ATST_LESS, ATST_LEQUAL, ATST_EQUAL, ATST_GEQUAL, ATST_GREATER, ATST_NOTEQUAL };
enum GS_AFAIL : u32 { AFAIL_KEEP, AFAIL_FB_ONLY, AFAIL_ZB_ONLY, AFAIL_RGB_ONLY };
enum GS_ZTST : u32 { ZTST_NEVER, ZTST_ALWAYS, ZTST_GEQUAL, ZTST_GREATER };
enum GS_TFX : u32 { TFX_MODULATE, TFX_DECAL, TFX_HIGHLIGHT, TFX_HIGHLIGHT2 };
// Both region modes have bit 2 set; GetSizeAdjustedTEX0 tests that bit instead of comparing with
// each mode.
enum GS_WM : u32 { CLAMP_REPEAT, CLAMP_CLAMP, CLAMP_REGION_CLAMP, CLAMP_REGION_REPEAT };

// Opens a union and an unnamed struct and leaves both unclosed, so the field list must be followed
// by GS_REG_END. U32[0] is the low half of U64.
#define GS_REG64(name) \
	union name \
	{ \
		u64 U64; \
		u32 U32[2]; \
		struct \
		{

#define GS_REG_END \
		}; \
	};

// Makes an alias, not a new type, so overloads cannot tell the two names apart.
#define GS_REG_TYPEDEF(name, base) using name = base;

GS_REG64(GIFRegPRIM)
	u64 PRIM : 3;
	u64 IIP : 1;
	u64 TME : 1;
	u64 FGE : 1;
	u64 ABE : 1;
	u64 AA1 : 1;
	u64 FST : 1;
	u64 CTXT : 1;
	u64 FIX : 1;
	// The eleven bits before the padding match the width of GIFTag.PRIM, so a tag can carry a full
	// PRIM value.
	u64 _pad : 53;
GS_REG_END

GS_REG_TYPEDEF(GIFRegPRMODE, GIFRegPRIM)

GS_REG64(GIFRegPRMODECONT)
	u64 AC : 1;
	u64 _pad : 63;
GS_REG_END

GS_REG64(GIFRegTEXCLUT)
	u64 CBW : 6;
	u64 COU : 6;
	u64 COV : 10;
	u64 _pad : 42;
GS_REG_END

GS_REG64(GIFRegSCANMSK)
	u64 MSK : 2;
	u64 _pad : 62;
GS_REG_END

GS_REG64(GIFRegTEXA)
	u64 TA0 : 8;
	u64 _pad1 : 7;
	u64 AEM : 1;
	u64 _pad2 : 16;
	u64 TA1 : 8;
	u64 _pad3 : 24;
GS_REG_END

GS_REG64(GIFRegFOGCOL)
	u64 FCR : 8;
	u64 FCG : 8;
	u64 FCB : 8;
	u64 _pad : 40;
GS_REG_END

GS_REG64(GIFRegDIMX)
	u64 DM00 : 3; u64 _p00 : 1;
	// The entries are signed three-bit numbers but read as 0 to 7 through these unsigned fields;
	// the reader must extend the sign, as GSDrawingEnvironment::Dump does.
	u64 DM01 : 3; u64 _p01 : 1;
	u64 DM02 : 3; u64 _p02 : 1;
	u64 DM03 : 3; u64 _p03 : 1;
	u64 DM10 : 3; u64 _p10 : 1;
	u64 DM11 : 3; u64 _p11 : 1;
	u64 DM12 : 3; u64 _p12 : 1;
	u64 DM13 : 3; u64 _p13 : 1;
	u64 DM20 : 3; u64 _p20 : 1;
	u64 DM21 : 3; u64 _p21 : 1;
	u64 DM22 : 3; u64 _p22 : 1;
	u64 DM23 : 3; u64 _p23 : 1;
	u64 DM30 : 3; u64 _p30 : 1;
	u64 DM31 : 3; u64 _p31 : 1;
	u64 DM32 : 3; u64 _p32 : 1;
	u64 DM33 : 3; u64 _p33 : 1;
GS_REG_END

GS_REG64(GIFRegDTHE)
	u64 DTHE : 1;
	u64 _pad : 63;
GS_REG_END

GS_REG64(GIFRegCOLCLAMP)
	u64 CLAMP : 1;
	u64 _pad : 63;
GS_REG_END

GS_REG64(GIFRegPABE)
	u64 PABE : 1;
	u64 _pad : 63;
GS_REG_END

GS_REG64(GIFRegBITBLTBUF)
	u64 SBP : 14;
	u64 _pad1 : 2;
	u64 SBW : 6;
	u64 _pad2 : 2;
	u64 SPSM : 6;
	u64 _pad3 : 2;
	// The destination half begins at bit 32 and repeats the source layout, so U32[1] describes the
	// target the way U32[0] describes the source.
	u64 DBP : 14;
	u64 _pad4 : 2;
	u64 DBW : 6;
	u64 _pad5 : 2;
	u64 DPSM : 6;
	u64 _pad6 : 2;
GS_REG_END

GS_REG64(GIFRegTRXDIR)
	u64 XDIR : 2;
	u64 _pad : 62;
GS_REG_END

GS_REG64(GIFRegTRXPOS)
	u64 SSAX : 11;
	u64 _pad1 : 5;
	u64 SSAY : 11;
	u64 _pad2 : 5;
	u64 DSAX : 11;
	u64 _pad3 : 5;
	u64 DSAY : 11;
	u64 DIRY : 1;
	u64 DIRX : 1;
	u64 _pad4 : 3;
GS_REG_END

GS_REG64(GIFRegTRXREG)
	u64 RRW : 12;
	u64 _pad1 : 20;
	u64 RRH : 12;
	u64 _pad2 : 20;
GS_REG_END

GS_REG64(GIFRegXYOFFSET)
	u64 OFX : 16;
	u64 _pad1 : 16;
	u64 OFY : 16;
	u64 _pad2 : 16;
GS_REG_END

GS_REG64(GIFRegTEX0)
	u64 TBP0 : 14;
	u64 TBW : 6;
	u64 PSM : 6;
	// A power of two: 8 means 256 texels.
	u64 TW : 4;
	// Occupies bits 30 to 33 and so crosses the 32-bit boundary; neither U32 half holds the
	// complete height.
	u64 TH : 4;
	u64 TCC : 1;
	u64 TFX : 2;
	u64 CBP : 14;
	u64 CPSM : 4;
	u64 CSM : 1;
	u64 CSA : 5;
	u64 CLD : 3;
GS_REG_END

GS_REG_TYPEDEF(GIFRegTEX2, GIFRegTEX0)

GS_REG64(GIFRegTEX1)
	u64 LCM : 1;
	u64 _pad1 : 1;
	u64 MXL : 3;
	u64 MMAG : 1;
	u64 MMIN : 3;
	u64 MTBA : 1;
	u64 _pad2 : 9;
	u64 L : 2;
	u64 _pad3 : 11;
	// Declared signed so that reading it extends the sign. In sixteenths, the range is -128 to
	// 127.9375, and the raw bits 0xFF0 mean -1.0.
	s64 K : 12;
	u64 _pad4 : 20;
GS_REG_END

GS_REG64(GIFRegCLAMP)
	u64 WMS : 2;
	u64 WMT : 2;
	// The MIN and MAX fields are bounds under region clamp, but an AND mask and an OR value under
	// region repeat.
	u64 MINU : 10;
	u64 MAXU : 10;
	u64 MINV : 10;
	u64 MAXV : 10;
	u64 _pad : 20;
GS_REG_END

GS_REG64(GIFRegMIPTBP1)
	u64 TBP1 : 14;
	u64 TBW1 : 6;
	u64 TBP2 : 14;
	u64 TBW2 : 6;
	u64 TBP3 : 14;
	u64 TBW3 : 6;
	u64 _pad : 4;
GS_REG_END

GS_REG64(GIFRegMIPTBP2)
	u64 TBP4 : 14;
	u64 TBW4 : 6;
	u64 TBP5 : 14;
	u64 TBW5 : 6;
	u64 TBP6 : 14;
	u64 TBW6 : 6;
	u64 _pad : 4;
GS_REG_END

GS_REG64(GIFRegSCISSOR)
	u64 SCAX0 : 11;
	u64 _pad1 : 5;
	// Inclusive: the last pixel drawn, not the one after it.
	u64 SCAX1 : 11;
	u64 _pad2 : 5;
	u64 SCAY0 : 11;
	u64 _pad3 : 5;
	u64 SCAY1 : 11;
	u64 _pad4 : 5;
GS_REG_END

GS_REG64(GIFRegALPHA)
	u64 A : 2;
	u64 B : 2;
	u64 C : 2;
	u64 D : 2;
	u64 _pad1 : 24;
	u64 FIX : 8;
	u64 _pad2 : 24;
GS_REG_END

GS_REG64(GIFRegTEST)
	u64 ATE : 1;
	u64 ATST : 3;
	u64 AREF : 8;
	u64 AFAIL : 2;
	u64 DATE : 1;
	u64 DATM : 1;
	u64 ZTE : 1;
	u64 ZTST : 2;
	u64 _pad : 45;
GS_REG_END

GS_REG64(GIFRegFBA)
	u64 FBA : 1;
	u64 _pad : 63;
GS_REG_END

GS_REG64(GIFRegFRAME)
	u64 FBP : 9;
	u64 _pad1 : 7;
	u64 FBW : 6;
	u64 _pad2 : 2;
	u64 PSM : 6;
	u64 _pad3 : 2;
	// Fills the upper word, so U32[1] is the complete mask. A set bit protects that bit of the
	// frame buffer from writes.
	u64 FBMSK : 32;
GS_REG_END

GS_REG64(GIFRegZBUF)
	u64 ZBP : 9;
	u64 _pad1 : 15;
	u64 PSM : 6;
	u64 _pad2 : 2;
	u64 ZMSK : 1;
	u64 _pad3 : 31;
GS_REG_END

GS_REG64(GIFRegRGBAQ)
	u64 R : 8;
	u64 G : 8;
	u64 B : 8;
	u64 A : 8;
	// The bits must be copied, not converted: 0x3F800000 stands for 1.0, but a numeric cast would
	// give 1065353216.0.
	u64 Q : 32; // f32 bits
GS_REG_END

GS_REG64(GIFRegST)
	u64 S : 32; // f32 bits
	u64 T : 32;
GS_REG_END

GS_REG64(GIFRegUV)
	u64 U : 14;
	u64 _pad1 : 2;
	u64 V : 14;
	u64 _pad2 : 34;
GS_REG_END

GS_REG64(GIFRegFOG)
	u64 _pad : 56;
	u64 F : 8;
GS_REG_END

GS_REG64(GIFRegXYZF)
	u64 X : 16;
	u64 Y : 16;
	// Z gives up its top eight bits to make room for fog; GIFRegXYZ has the full 32 bits instead.
	u64 Z : 24;
	u64 F : 8;
GS_REG_END

GS_REG64(GIFRegXYZ)
	u64 X : 16;
	u64 Y : 16;
	u64 Z : 32;
GS_REG_END

GS_REG64(GIFRegHWREG)
	u64 DATA : 64;
GS_REG_END

// The 128-bit GIF tag.
union GIFTag
{
	u64 U64[2];
	u32 U32[4];
	struct
	{
		u64 NLOOP : 15;
		u64 EOP : 1;
		u64 _pad : 30;
		u64 PRE : 1;
		u64 PRIM : 11;
		u64 FLG : 2;
		// Four bits cannot express 16, so 0 stands for sixteen descriptors.
		u64 NREG : 4;
		// Sixteen four-bit descriptors, used from the lowest up: 0x512 means STQ, then RGBA, then
		// XYZ2.
		u64 REGS : 64;
	};
};
static_assert(sizeof(GIFTag) == 16);

// PACKED qword forms.
union GIFPackedReg
{
	u64 U64[2];
	u32 U32[4];
	u8 U8[16];
	// Every component has its own 32-bit word, unlike GIFRegRGBAQ, where each colour takes one
	// byte.
	struct { u32 R, G, B, A; } RGBA;
	struct { u32 S, T, Q, _pad; } STQ;
	struct { u64 U : 14; u64 _p1 : 18; u64 V : 14; u64 _p2 : 18; u64 _p3; } UV;
	struct { u64 X : 16; u64 _p1 : 16; u64 Y : 16; u64 _p2 : 16; u64 _p3 : 4; u64 Z : 24; u64 _p4 : 4; u64 F : 8; u64 _p5 : 3; u64 ADC : 1; u64 _p6 : 16; } XYZF2;
	// ADC is bit 111 of the qword. When set, the vertex is queued without drawing a primitive.
	struct { u64 X : 16; u64 _p1 : 16; u64 Y : 16; u64 _p2 : 16; u64 Z : 32; u64 _p3 : 15; u64 ADC : 1; u64 _p4 : 16; } XYZ2;
	struct { u64 _p1; u64 _p2 : 36; u64 F : 8; u64 _p3 : 20; } FOG;
	struct { u64 DATA; u64 ADDR : 8; u64 _p : 56; } A_D;
};
static_assert(sizeof(GIFPackedReg) == 16);

// The queued vertex: 32 bytes.
struct alignas(32) GSVertex
{
	float ST[2]; // S, T
	union
	{
		u32 RGBA_U32;
		u8 RGBA[4];
	};
	float Q;
	// Same sixteenth-of-a-pixel units as XYOFFSET: 0x8008 is 2048.5.
	u16 X, Y; // 12.4 fixed point
	u32 Z;
	u16 U, V; // UV (14 bits used each)
	u32 FOG;
};
// The members fill the 32 bytes exactly. With this alignment, even one extra byte would double the
// size to 64.
static_assert(sizeof(GSVertex) == 32);

// One privileged register: 64 bits in a 16-byte slot.
#define GS_PRIV_REG(name, type) \
	type name; \
	u64 _pad_##name

GS_REG64(GSRegPMODE)
	u64 EN1 : 1;
	u64 EN2 : 1;
	u64 CRTMD : 3;
	u64 MMOD : 1;
	u64 AMOD : 1;
	u64 SLBG : 1;
	u64 ALP : 8;
	u64 _pad : 48;
GS_REG_END

GS_REG64(GSRegSMODE1)
	u64 RC : 3;
	u64 LC : 7;
	u64 T1248 : 2;
	u64 SLCK : 1;
	u64 CMOD : 2;
	u64 EX : 1;
	u64 PRST : 1;
	u64 SINT : 1;
	u64 XPCK : 1;
	u64 PCK2 : 2;
	u64 SPML : 4;
	u64 GCONT : 1;
	u64 PHS : 1;
	u64 PVS : 1;
	u64 PEHS : 1;
	u64 PEVS : 1;
	u64 CLKSEL : 2;
	u64 NVCK : 1;
	u64 SLCK2 : 1;
	u64 VCKSEL : 2;
	u64 VHP : 1;
	u64 _pad : 27;
GS_REG_END

GS_REG64(GSRegSMODE2)
	u64 INT : 1;
	u64 FFMD : 1;
	u64 DPMS : 2;
	u64 _pad : 60;
GS_REG_END

GS_REG64(GSRegDISPFB)
	u64 FBP : 9;
	u64 FBW : 6;
	// One bit narrower than the PSM fields of TEX0 and FRAME.
	u64 PSM : 5;
	u64 _pad1 : 12;
	u64 DBX : 11;
	u64 DBY : 11;
	u64 _pad2 : 10;
GS_REG_END

GS_REG64(GSRegDISPLAY)
	u64 DX : 12;
	u64 DY : 11;
	u64 MAGH : 4;
	u64 MAGV : 2;
	u64 _pad1 : 3;
	// DW and DH store the size minus one, and MAGH the magnification minus one: DW 2559 with MAGH
	// 3 is 2560 / 4 = 640 pixels.
	u64 DW : 12;
	u64 DH : 11;
	u64 _pad2 : 9;
GS_REG_END

GS_REG64(GSRegGeneric)
	u64 DATA : 64;
GS_REG_END

// The 8 KiB privileged-register image.
struct alignas(16) GSPrivRegSet
{
	GS_PRIV_REG(PMODE, GSRegPMODE);       // 0x000
	GS_PRIV_REG(SMODE1, GSRegSMODE1);     // 0x010
	GS_PRIV_REG(SMODE2, GSRegSMODE2);     // 0x020
	GS_PRIV_REG(SRFSH, GSRegGeneric);     // 0x030
	GS_PRIV_REG(SYNCH1, GSRegGeneric);    // 0x040
	GS_PRIV_REG(SYNCH2, GSRegGeneric);    // 0x050
	GS_PRIV_REG(SYNCV, GSRegGeneric);     // 0x060
	struct
	{
		// Each entry is 0x20 bytes long, which puts the second circuit's DISPFB at 0x90 and its
		// DISPLAY at 0xA0.
		GS_PRIV_REG(DISPFB, GSRegDISPFB);
		GS_PRIV_REG(DISPLAY, GSRegDISPLAY);
	} DISP[2];                            // 0x070..0x0AF
	GS_PRIV_REG(EXTBUF, GSRegGeneric);    // 0x0B0
	GS_PRIV_REG(EXTDATA, GSRegGeneric);   // 0x0C0
	GS_PRIV_REG(EXTWRITE, GSRegGeneric);  // 0x0D0
	GS_PRIV_REG(BGCOLOR, GSRegGeneric);   // 0x0E0
	// The registers above end at 0xF0. Adding one there means taking 0x10 from this gap, or CSR
	// and everything after it would move.
	u8 _pad1[0x1000 - 0xF0];
	GS_PRIV_REG(CSR, GSRegGeneric);       // 0x1000
	GS_PRIV_REG(IMR, GSRegGeneric);       // 0x1010
	u8 _pad2[0x1040 - 0x1020];
	GS_PRIV_REG(BUSDIR, GSRegGeneric);    // 0x1040
	u8 _pad3[0x1080 - 0x1050];
	GS_PRIV_REG(SIGLBLID, GSRegGeneric);  // 0x1080
	u8 _pad4[0x2000 - 0x1090];
};
static_assert(sizeof(GSPrivRegSet) == 0x2000);
// The size check alone would miss registers that swap places or a gap that grows while another
// shrinks, so three offsets are pinned as well.
static_assert(offsetof(GSPrivRegSet, SYNCV) == 0x60);
static_assert(offsetof(GSPrivRegSet, DISP) == 0x70);
static_assert(offsetof(GSPrivRegSet, CSR) == 0x1000);
