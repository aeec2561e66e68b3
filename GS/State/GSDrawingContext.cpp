// Drawing context and environment: reset, scissor, texture size and dumps.

#include "GS/State/GSDrawingContext.h"
#include "GS/State/GSDrawingEnvironment.h"
#include "GS/Util/GSUtil.h"
#include "common/FileUtil.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

// Clears the twelve register images only. The derived data keeps its old values until it is worked
// out again; UpdateScissor on the zeroed registers gives a 1x1 rectangle, because SCAX1 and SCAY1
// are inclusive.
void GSDrawingContext::Reset()
{
	XYOFFSET.U64 = TEX0.U64 = TEX1.U64 = CLAMP.U64 = MIPTBP1.U64 = MIPTBP2.U64 = 0;
	SCISSOR.U64 = ALPHA.U64 = TEST.U64 = FBA.U64 = FRAME.U64 = ZBUF.U64 = 0;
}

// Must run after a change to SCISSOR or XYOFFSET, since nothing here links the images to the
// values derived from them. With SCAX0 = 0 and SCAX1 = 639, scissorRect spans 0 to 640 and
// scissorFixed spans -8 to 10232.
void GSDrawingContext::UpdateScissor()
{
	// The casts keep the arithmetic below signed, so a left edge of 0 can become -8 instead of
	// wrapping.
	const int x0 = static_cast<int>(SCISSOR.SCAX0), y0 = static_cast<int>(SCISSOR.SCAY0);
	const int x1 = static_cast<int>(SCISSOR.SCAX1), y1 = static_cast<int>(SCISSOR.SCAY1);
	scissorRect = GSRect{x0, y0, x1 + 1, y1 + 1};
	scissorFixed[0] = x0 * 16 - 8;
	scissorFixed[1] = y0 * 16 - 8;
	scissorFixed[2] = x1 * 16 + 8;
	scissorFixed[3] = y1 * 16 + 8;
	offsetVector[0] = offsetVector[2] = static_cast<u32>(XYOFFSET.OFX);
	offsetVector[1] = offsetVector[3] = static_cast<u32>(XYOFFSET.OFY);
}

namespace
{
	// A guest's coordinates reach far outside int; every limit they are held
	// to lies within a few thousand texels, and NaN counts as 0.
	int TexelBound(float v)
	{
		// NaN has to be caught first: std::clamp would pass it through, and converting it to int
		// is undefined. Infinities are handled by the clamp.
		return std::isnan(v) ? 0 : static_cast<int>(std::clamp(v, -16777216.0f, 16777216.0f));
	}

	// Works out, for one axis, the highest texel index a draw reaches under wrap mode wm. Of lo
	// only the sign matters; hi is the upper coordinate.
	int SizeLimit(u32 exp, u32 wm, int lo, int hi, u32 minv, u32 maxv)
	{
		// exp 10 gives 1023, while 11 to 15 give 0, as if the texture were one texel wide.
		int l = (1 << exp) <= 1025 ? (1 << exp) - 1 : 0;
		switch (wm)
		{
			// A negative coordinate wraps round to the far end, so hi may lower the limit only
			// when lo is not negative. With exp 8 and hi 20, lo 0 gives 20 but lo -1 gives 255.
			case CLAMP_REPEAT:
				if (lo >= 0)
					l = std::min(l, hi);
				break;
			case CLAMP_CLAMP:
				l = std::min(l, hi);
				break;
			// The texture size plays no part here, so the result can lie beyond it. With minv 16
			// and maxv 300, hi 500 gives 300 and hi 5 gives 16.
			case CLAMP_REGION_CLAMP:
				l = std::min(static_cast<int>(maxv), std::max(hi, static_cast<int>(minv)));
				break;
			// Region repeat: minv is an AND mask and maxv is ORed in afterwards. With exp 8, minv
			// 63, maxv 128, lo 0 and hi 20, the limit goes 255, 63, 20, 148.
			default:
				l &= static_cast<int>(minv);
				if (lo >= 0)
					l = std::min(l, hi);
				l |= static_cast<int>(maxv);
				break;
		}
		return l;
	}
} // namespace

// Returns a copy of TEX0 whose TW and TH fit the texels a draw uses; the register image itself
// stays as written. uv holds the smallest u and v, then the largest, in texels.
GIFRegTEX0 GSDrawingContext::GetSizeAdjustedTEX0(const float uv[4], bool linear, bool mipmap) const
{
	// Mip levels take their sizes from the base TW and TH, so these must stay untouched.
	if (mipmap)
		return TEX0;
	float r[4] = {uv[0], uv[1], uv[2], uv[3]};
	if (linear)
	{
		// Bilinear filtering also reads neighbours half a texel away: 10.0 to 20.0 becomes 9.5 to
		// 20.5, then 9 to 21 after rounding outwards.
		r[0] -= 0.5f;
		r[1] -= 0.5f;
		r[2] += 0.5f;
		r[3] += 0.5f;
	}
	// Floor comes before the conversion because a cast truncates towards zero: -0.5 would turn
	// into 0 and hide the negative sign that SizeLimit tests.
	const int ulo = TexelBound(std::floor(r[0])), vlo = TexelBound(std::floor(r[1]));
	const int uhi = TexelBound(std::ceil(r[2])), vhi = TexelBound(std::ceil(r[3]));

	const int lw = SizeLimit(TEX0.TW, CLAMP.WMS, ulo, uhi, CLAMP.MINU, CLAMP.MAXU);
	const int lh = SizeLimit(TEX0.TH, CLAMP.WMT, vlo, vhi, CLAMP.MINV, CLAMP.MAXV);

	u32 tw = TEX0.TW, th = TEX0.TH;
	// Shrinks only textures of more than 2^18 texels; 512x512 (9 + 9) is left alone.
	if (tw + th > 18)
	{
		// Halves the width while the half still reaches lw, stopping at 8 texels. With TW 10 and
		// lw 300, 512 is enough but 256 is not, so tw ends at 9.
		while (tw > 3 && (1 << (tw - 1)) >= lw)
			tw--;
		while (th > 3 && (1 << (th - 1)) >= lh)
			th--;
	}
	// Bit 2 marks the two region modes, whose limit can exceed the declared size. TW 5 with lw 100
	// grows through 64 to 128, so tw becomes 7.
	if (CLAMP.WMS & 2)
		while (tw < 10 && (1 << tw) < lw)
			tw++;
	if (CLAMP.WMT & 2)
		while (th < 10 && (1 << th) < lh)
			th++;

	GIFRegTEX0 out = TEX0;
	// An exponent above 10 that was not reduced becomes 0, one texel: TW 12 with TH 5 skips the
	// shrink step and ends here under plain repeat.
	out.TW = tw > 10 ? 0 : tw;
	out.TH = th > 10 ? 0 : th;
	return out;
}

void GSDrawingContext::Dump(const std::string& path) const
{
	// Appends, whereas GSDrawingEnvironment::Dump truncates. When both write to one path, the
	// environment has to go first. A failed open is silently ignored.
	FILE* f = std::fopen(path.c_str(), "a");
	if (!f)
		return;
	using namespace GSUtil;
	// The offsets are in sixteenths of a pixel: 28672 prints as 1792.0000.
	FileUtil::WriteFormatted(f, "XYOFFSET:\n    OFX: %.4f\n    OFY: %.4f\n\n", static_cast<float>(XYOFFSET.OFX) / 16, static_cast<float>(XYOFFSET.OFY) / 16);
	FileUtil::WriteFormatted(f, "MIPTBP1:\n    TBP1: 0x%x\n    TBW1: %u\n    TBP2: 0x%x\n    TBW2: %u\n    TBP3: 0x%x\n    TBW3: %u\n\n",
		(u32)MIPTBP1.TBP1, (u32)MIPTBP1.TBW1, (u32)MIPTBP1.TBP2, (u32)MIPTBP1.TBW2, (u32)MIPTBP1.TBP3, (u32)MIPTBP1.TBW3);
	FileUtil::WriteFormatted(f, "MIPTBP2:\n    TBP4: 0x%x\n    TBW4: %u\n    TBP5: 0x%x\n    TBW5: %u\n    TBP6: 0x%x\n    TBW6: %u\n\n",
		(u32)MIPTBP2.TBP4, (u32)MIPTBP2.TBW4, (u32)MIPTBP2.TBP5, (u32)MIPTBP2.TBW5, (u32)MIPTBP2.TBP6, (u32)MIPTBP2.TBW6);
	FileUtil::WriteFormatted(f, "TEX0:\n    TBP0: 0x%x\n    TBW: %u\n    PSM: 0x%x # %s\n    TW: %u\n    TH: %u\n    TCC: %u # %s\n    TFX: %u # %s\n    CBP: 0x%x\n    CPSM: 0x%x # %s\n    CSM: %u\n    CSA: %u\n    CLD: %u\n\n",
		(u32)TEX0.TBP0, (u32)TEX0.TBW, (u32)TEX0.PSM, GetPSMName(TEX0.PSM), (u32)TEX0.TW, (u32)TEX0.TH, (u32)TEX0.TCC,
		GetTCCName(TEX0.TCC), (u32)TEX0.TFX, GetTFXName(TEX0.TFX), (u32)TEX0.CBP, (u32)TEX0.CPSM, GetPSMName(TEX0.CPSM),
		(u32)TEX0.CSM, (u32)TEX0.CSA, (u32)TEX0.CLD);
	// MMIN 6 and 7 have no name; the dump leaves the name empty.
	FileUtil::WriteFormatted(f, "TEX1:\n    LCM: %u # %s\n    MXL: %u\n    MMAG: %u # %s\n    MMIN: %u # %s\n    MTBA: %u\n    L: %u\n    K: %.4f\n\n",
		(u32)TEX1.LCM, GetLCMName(TEX1.LCM), (u32)TEX1.MXL, (u32)TEX1.MMAG, GetMMAGName(TEX1.MMAG), (u32)TEX1.MMIN,
		GetMMINName(TEX1.MMIN), (u32)TEX1.MTBA, (u32)TEX1.L, static_cast<float>(static_cast<s32>(TEX1.K)) / 16);
	FileUtil::WriteFormatted(f, "CLAMP:\n    WMS: %u # %s\n    WMT: %u # %s\n    MINU: %u\n    MAXU: %u\n    MINV: %u\n    MAXV: %u\n\n",
		(u32)CLAMP.WMS, GetWMName(CLAMP.WMS), (u32)CLAMP.WMT, GetWMName(CLAMP.WMT), (u32)CLAMP.MINU, (u32)CLAMP.MAXU,
		(u32)CLAMP.MINV, (u32)CLAMP.MAXV);
	FileUtil::WriteFormatted(f, "SCISSOR:\n    SCAX0: %u\n    SCAX1: %u\n    SCAY0: %u\n    SCAY1: %u\n\n", (u32)SCISSOR.SCAX0,
		(u32)SCISSOR.SCAX1, (u32)SCISSOR.SCAY0, (u32)SCISSOR.SCAY1);
	// FIX is the low byte of the upper word, and the whole word is printed, so nonzero padding
	// bits show up too.
	FileUtil::WriteFormatted(f, "ALPHA:\n    A: %u\n    B: %u\n    C: %u\n    D: %u\n    FIX: %u\n", (u32)ALPHA.A, (u32)ALPHA.B, (u32)ALPHA.C,
		(u32)ALPHA.D, ALPHA.U32[1]);
	FileUtil::WriteFormatted(f, "    # => (%s - %s) * %s + %s\n\n", GetABDName(ALPHA.A), GetABDName(ALPHA.B), GetACName_ALPHA(ALPHA.C), GetABDName(ALPHA.D));
	FileUtil::WriteFormatted(f, "TEST:\n    ATE: %u\n    ATST: %u # %s\n    AREF: %u\n    AFAIL: %u # %s\n    DATE: %u\n    DATM: %u # %s\n    ZTE: %u\n    ZTST: %u # %s\n\n",
		(u32)TEST.ATE, (u32)TEST.ATST, GetATSTName(TEST.ATST), (u32)TEST.AREF, (u32)TEST.AFAIL, GetAFAILName(TEST.AFAIL),
		(u32)TEST.DATE, (u32)TEST.DATM, GetDATMName(TEST.DATM), (u32)TEST.ZTE, (u32)TEST.ZTST, GetZTSTName(TEST.ZTST));
	FileUtil::WriteFormatted(f, "FBA:\n    FBA: %u\n\n", (u32)FBA.FBA);
	// FBP counts units 32 times as large as those of TBP0. Multiplying makes the two comparable:
	// 0x8C prints as 0x1180.
	FileUtil::WriteFormatted(f, "FRAME:\n    FBP: 0x%x # (*32)\n    FBW: %u\n    PSM: 0x%x # %s\n    FBMSK: 0x%x\n\n", (u32)FRAME.FBP * 32,
		(u32)FRAME.FBW, (u32)FRAME.PSM, GetPSMName(FRAME.PSM), (u32)FRAME.FBMSK);
	FileUtil::WriteFormatted(f, "ZBUF:\n    ZBP: 0x%x # (*32)\n    PSM: 0x%x # %s\n    ZMSK: %u\n\n", (u32)ZBUF.ZBP * 32, (u32)ZBUF.PSM,
		GetPSMName(ZBUF.PSM), (u32)ZBUF.ZMSK);
	std::fclose(f);
}

void GSDrawingEnvironment::Reset()
{
	// Writing U64 also clears the padding bits, which matters to bytewise comparisons.
	PRIM.U64 = PRMODE.U64 = PRMODECONT.U64 = TEXCLUT.U64 = SCANMSK.U64 = TEXA.U64 = FOGCOL.U64 = 0;
	DIMX.U64 = DTHE.U64 = COLCLAMP.U64 = PABE.U64 = BITBLTBUF.U64 = TRXDIR.U64 = TRXPOS.U64 = TRXREG.U64 = 0;
	CTXT[0].Reset();
	CTXT[1].Reset();
}

void GSDrawingEnvironment::CopyRegisters(const GSDrawingEnvironment& from)
{
	// One copy of 88 bytes, which relies on the eleven registers being adjacent and eight bytes
	// each. The transfer registers after PABE keep their values.
	std::memcpy(&PRIM, &from.PRIM, PrimToPabeBytes);
	// Copies 96 bytes from the start of each context, so XYOFFSET must stay its first member. The
	// target's scissorRect and other derived data remain stale until recomputed.
	for (int i = 0; i < 2; i++)
		std::memcpy(static_cast<void*>(&CTXT[i]), &from.CTXT[i], GSDrawingContext::RegisterCount * sizeof(u64));
}

// Starts the file afresh and leaves out both contexts, which have their own Dump.
void GSDrawingEnvironment::Dump(const std::string& path) const
{
	FILE* f = std::fopen(path.c_str(), "w");
	if (!f)
		return;
	using namespace GSUtil;
	FileUtil::WriteFormatted(f, "PRIM:\n    PRIM: %u # %s\n    IIP: %u\n    TME: %u\n    FGE: %u\n    ABE: %u\n    AA1: %u\n    FST: %u\n    CTXT: %u\n    FIX: %u\n\n",
		(u32)PRIM.PRIM, GetPrimName(PRIM.PRIM), (u32)PRIM.IIP, (u32)PRIM.TME, (u32)PRIM.FGE, (u32)PRIM.ABE, (u32)PRIM.AA1,
		(u32)PRIM.FST, (u32)PRIM.CTXT, (u32)PRIM.FIX);
	FileUtil::WriteFormatted(f, "PRMODECONT:\n    AC: %u # %s\n\n", (u32)PRMODECONT.AC, GetACName(PRMODECONT.AC));
	FileUtil::WriteFormatted(f, "TEXCLUT:\n    CBW: %u\n    COU: %u\n    COV: %u\n\n", (u32)TEXCLUT.CBW, (u32)TEXCLUT.COU, (u32)TEXCLUT.COV);
	FileUtil::WriteFormatted(f, "SCANMSK:\n    MSK: %u # %s\n\n", (u32)SCANMSK.MSK, GetSCANMSKName(SCANMSK.MSK));
	FileUtil::WriteFormatted(f, "TEXA:\n    AEM: %u\n    TA0: %u\n    TA1: %u\n\n", (u32)TEXA.AEM, (u32)TEXA.TA0, (u32)TEXA.TA1);
	FileUtil::WriteFormatted(f, "FOGCOL:\n    FCG: %u\n    FCB: %u\n    FCR: %u\n\n", (u32)FOGCOL.FCG, (u32)FOGCOL.FCB, (u32)FOGCOL.FCR);

	// DIMX entries in the order the dump has always printed them.
	struct DimxEntry
	{
		const char* name;
		int y, x;
	};
	static constexpr DimxEntry dimx[] = {{"DM22", 2, 2}, {"DM23", 2, 3}, {"DM31", 3, 1}, {"DM02", 0, 2}, {"DM21", 2, 1},
		{"DM12", 1, 2}, {"DM03", 0, 3}, {"DM01", 0, 1}, {"DM33", 3, 3}, {"DM30", 3, 0}, {"DM11", 1, 1}, {"DM10", 1, 0},
		{"DM20", 2, 0}, {"DM32", 3, 2}, {"DM00", 0, 0}, {"DM13", 1, 3}};
	FileUtil::WriteFormatted(f, "DIMX:\n");
	for (const DimxEntry& e : dimx)
	{
		// Each entry takes four bits, and the mask drops the padding bit. DM12 has y 1 and x 2, so
		// the shift is 24.
		const int raw = static_cast<int>((DIMX.U64 >> (4 * (4 * e.y + e.x))) & 7);
		// Three-bit two's complement: 6 prints as -2, and the range is -4 to 3.
		FileUtil::WriteFormatted(f, "    %s: %d\n", e.name, raw >= 4 ? raw - 8 : raw);
	}
	FileUtil::WriteFormatted(f, "\n");

	FileUtil::WriteFormatted(f, "DTHE:\n    DTHE: %u\n\n", (u32)DTHE.DTHE);
	FileUtil::WriteFormatted(f, "COLCLAMP:\n    CLAMP: %u\n\n", (u32)COLCLAMP.CLAMP);
	FileUtil::WriteFormatted(f, "PABE:\n    PABE: %u\n\n", (u32)PABE.PABE);
	FileUtil::WriteFormatted(f, "BITBLTBUF:\n    SBW: %u\n    SBP: 0x%x\n    SPSM: %u # %s\n    DBW: %u\n    DPSM: %u # %s\n    DBP: 0x%x\n\n",
		(u32)BITBLTBUF.SBW, (u32)BITBLTBUF.SBP, (u32)BITBLTBUF.SPSM, GetPSMName(BITBLTBUF.SPSM), (u32)BITBLTBUF.DBW,
		(u32)BITBLTBUF.DPSM, GetPSMName(BITBLTBUF.DPSM), (u32)BITBLTBUF.DBP);
	FileUtil::WriteFormatted(f, "TRXDIR:\n    XDIR: %u\n\n", (u32)TRXDIR.XDIR);
	FileUtil::WriteFormatted(f, "TRXPOS:\n    DIRY: %u\n    SSAY: %u\n    SSAX: %u\n    DIRX: %u\n    DSAX: %u\n    DSAY: %u\n\n",
		(u32)TRXPOS.DIRY, (u32)TRXPOS.SSAY, (u32)TRXPOS.SSAX, (u32)TRXPOS.DIRX, (u32)TRXPOS.DSAX, (u32)TRXPOS.DSAY);
	FileUtil::WriteFormatted(f, "TRXREG:\n    RRH: %u\n    RRW: %u\n\n", (u32)TRXREG.RRH, (u32)TRXREG.RRW);
	std::fclose(f);
}
