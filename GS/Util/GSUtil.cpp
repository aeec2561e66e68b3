// Pixel-format tables and helpers.

#include "GS/Util/GSUtil.h"

#include "common/Log.h"

#include <array>

namespace
{
	struct PsmName
	{
		u8 psm;
		const char* name;
	};
	constexpr PsmName s_psmNames[] = {
		{PSMCT32, "C_32"}, {PSMCT24, "C_24"}, {PSMCT16, "C_16"}, {PSMCT16S, "C_16S"}, {PSGPU24, "PS24"},
		{PSMT8, "P_8"}, {PSMT4, "P_4"}, {PSMT8H, "P_8H"}, {PSMT4HL, "P_4HL"}, {PSMT4HH, "P_4HH"},
		{PSMZ32, "Z_32"}, {PSMZ24, "Z_24"}, {PSMZ16, "Z_16"}, {PSMZ16S, "Z_16S"},
	};

	using PsmRows = std::array<u64, 64>;

	// Bit b of row a says that formats a and b are related. This start relates each of the 64
	// codes to itself, and Pair then adds a relation in both directions.
	constexpr PsmRows Identity()
	{
		PsmRows t{};
		for (u32 i = 0; i < 64; i++)
			t[i] = u64(1) << i;
		return t;
	}
	constexpr void Pair(PsmRows& t, u32 a, u32 b)
	{
		t[a] |= u64(1) << b;
		t[b] |= u64(1) << a;
	}

	constexpr PsmRows MakeCompatible()
	{
		PsmRows t = Identity();
		Pair(t, PSMCT32, PSMCT24);
		Pair(t, PSMCT16, PSMCT16S);
		Pair(t, PSMZ32, PSMZ24);
		Pair(t, PSMZ16, PSMZ16S);
		return t;
	}
	// The relation is not transitive: PSMCT24 and PSMT8H are both paired with PSMCT32 but not with
	// each other, so a new format needs a Pair for each partner.
	constexpr PsmRows MakeSameSwizzle()
	{
		PsmRows t = Identity();
		Pair(t, PSMCT32, PSMCT24);
		Pair(t, PSMZ32, PSMZ24);
		Pair(t, PSMCT32, PSMT8H);
		Pair(t, PSMCT32, PSMT4HL);
		Pair(t, PSMCT32, PSMT4HH);
		return t;
	}
	// Here a set bit means that two formats have no bits in common. The table therefore starts
	// empty instead of from Identity, and PSMT8H is not paired with PSMT4HL or PSMT4HH, whose
	// nibbles lie inside its byte.
	constexpr PsmRows MakeDisjoint()
	{
		PsmRows t{};
		for (u32 a : {PSMCT24, PSMZ24})
			for (u32 b : {PSMT8H, PSMT4HL, PSMT4HH})
				Pair(t, a, b);
		Pair(t, PSMT4HL, PSMT4HH);
		return t;
	}

	constexpr PsmRows s_compatible = MakeCompatible();
	constexpr PsmRows s_sameSwizzle = MakeSameSwizzle();
	constexpr PsmRows s_disjoint = MakeDisjoint();

	// An index past the table or a null entry gives an empty string, so callers can print the
	// result of a reserved field value without a null test.
	template <size_t N>
	const char* Name(const char* const (&names)[N], u32 i)
	{
		return i < N && names[i] ? names[i] : "";
	}

	constexpr const char* s_prim[] = {"POINT", "LINE", "LINESTRIP", "TRIANGLE", "TRIANGLESTRIP", "TRIANGLEFAN", "SPRITE", "INVALID"};
	constexpr const char* s_primClass[] = {"POINT", "LINE", "TRIANGLE", "SPRITE", "INVALID"};
	constexpr const char* s_ac[] = {"PRMODE", "PRIM"};
	constexpr const char* s_scanmsk[] = {"Normal", "Reserved", "Even prohibited", "Odd prohibited"};
	constexpr const char* s_tcc[] = {"RGB", "RGBA"};
	constexpr const char* s_tfx[] = {"MODULATE", "DECAL", "HIGHLIGHT", "HIGHLIGHT2"};
	constexpr const char* s_lcm[] = {"Formula", "K"};
	constexpr const char* s_mmag[] = {"NEAREST", "LINEAR"};
	constexpr const char* s_mmin[] = {"NEAREST", "LINEAR", "NEAREST_MIPMAP_NEAREST", "NEAREST_MIPMAP_LINEAR", "LINEAR_MIPMAP_NEAREST", "LINEAR_MIPMAP_LINEAR"};
	constexpr const char* s_wm[] = {"REPEAT", "CLAMP", "REGION_CLAMP", "REGION_REPEAT"};
	constexpr const char* s_atst[] = {"NEVER", "ALWAYS", "LESS", "LEQUAL", "EQUAL", "GEQUAL", "GREATER", "NOTEQUAL"};
	constexpr const char* s_afail[] = {"KEEP", "FB_ONLY", "ZB_ONLY", "RGB_ONLY"};
	constexpr const char* s_datm[] = {"0 pass", "1 pass"};
	constexpr const char* s_ztst[] = {"NEVER", "ALWAYS", "GEQUAL", "GREATER"};
	constexpr const char* s_abd[] = {"Cs", "Cd", "0"};
	constexpr const char* s_alphaC[] = {"As", "Ad", "Af"};
	// The order has to follow GSPerfMon::Counter, which indexes both lists. They differ at 6 and
	// 7, where one slot has two names; the null entries fill up to CounterLast.
	constexpr const char* s_perfExtended[] = {"Prim", "Draw", "DrawCalls", "Readbacks", "Swizzle", "Unswizzle", "TextureCopies",
		"TextureUploads", "Barriers", "RenderPasses", nullptr, nullptr, nullptr};
	constexpr const char* s_perfBasic[] = {"Prim", "Draw", "DrawCalls", "Readbacks", "Swizzle", "Unswizzle", "Fillrate", "SyncPoint"};

	// 255 marks that the probe has not been asked yet, so it cannot stand for a renderer.
	u8 s_preferredRenderer = 255;

	// What the Direct3D autodetection answers here: its stand-in devices are
	// software adapters, for which it picks Direct3D 11.
	GSRendererType DefaultProbe() { return GSRendererType::DX11; }
	GSUtil::RendererProbe s_probe = DefaultProbe;
} // namespace

const char* GSUtil::GetPSMName(u32 psm)
{
	for (const PsmName& p : s_psmNames)
		if (p.psm == psm)
			return p.name;
	return "BAD_PSM";
}

bool GSUtil::IsValidPSM(u32 psm)
{
	for (const PsmName& p : s_psmNames)
		if (p.psm == psm)
			return true;
	return false;
}

// Bits 0 to 2 stand for red, green and blue and bit 3 for alpha. A code that is not listed, even
// an invalid one, counts as having all four.
u32 GSUtil::GetChannelMask(u32 psm)
{
	switch (psm)
	{
		case PSMCT24:
		case PSMZ24:
			return 7;
		case PSMT8H:
		case PSMT4HL:
		case PSMT4HH:
			return 8;
		default:
			return 15;
	}
}

// A channel drops out only when all eight of its mask bits are set; a partly masked one is still
// written. For PSMCT32, an fbmsk of 0xFF0000FF clears bits 0 and 3 of 15 and leaves 6.
u32 GSUtil::GetFrameChannelMask(u32 psm, u32 fbmsk)
{
	u32 mask = GetChannelMask(psm);
	for (u32 c = 0; c < 4; c++)
		if (((fbmsk >> (8 * c)) & 0xFF) == 0xFF)
			mask &= ~(1u << c);
	return mask;
}

// Strips and fans fold into the class of their base primitive; 7 and anything above it are
// invalid.
u32 GSUtil::GetPrimClass(u32 prim)
{
	static constexpr u8 table[8] = {GS_POINT_CLASS, GS_LINE_CLASS, GS_LINE_CLASS, GS_TRIANGLE_CLASS, GS_TRIANGLE_CLASS,
		GS_TRIANGLE_CLASS, GS_SPRITE_CLASS, GS_INVALID_CLASS};
	return prim < 8 ? table[prim] : static_cast<u32>(GS_INVALID_CLASS);
}

// The table stores disjointness, hence the negation. Codes are masked to six bits to stay inside
// the 64 rows.
bool GSUtil::HasSharedBits(u32 a, u32 b) { return !((s_disjoint[a & 63] >> (b & 63)) & 1); }
// The formats are compared only when both buffers start at the same block; different starts answer
// false whatever the buffers' extents.
bool GSUtil::HasSharedBitsAt(u32 bpA, u32 psmA, u32 bpB, u32 psmB) { return bpA == bpB && HasSharedBits(psmA, psmB); }
// Despite the name, a set bit in the row marks a format that shares no bits with psm. Pass the row
// to HasSharedBitsInRow, which negates it, to test many formats against one.
u64 GSUtil::GetSharedBitsRow(u32 psm) { return s_disjoint[psm & 63]; }
bool GSUtil::HasSharedBitsInRow(u32 psm, u64 row) { return !((row >> (psm & 63)) & 1); }
bool GSUtil::HasCompatibleBits(u32 a, u32 b) { return (s_compatible[a & 63] >> (b & 63)) & 1; }
bool GSUtil::HasSameSwizzleBits(u32 a, u32 b) { return (s_sameSwizzle[a & 63] >> (b & 63)) & 1; }

const char* GSUtil::GetPrimName(u32 v) { return Name(s_prim, v); }
const char* GSUtil::GetPrimClassName(u32 v) { return Name(s_primClass, v); }
const char* GSUtil::GetACName(u32 v) { return Name(s_ac, v); }
const char* GSUtil::GetSCANMSKName(u32 v) { return Name(s_scanmsk, v); }
const char* GSUtil::GetTCCName(u32 v) { return Name(s_tcc, v); }
const char* GSUtil::GetTFXName(u32 v) { return Name(s_tfx, v); }
const char* GSUtil::GetLCMName(u32 v) { return Name(s_lcm, v); }
const char* GSUtil::GetMMAGName(u32 v) { return Name(s_mmag, v); }
const char* GSUtil::GetMMINName(u32 v) { return Name(s_mmin, v); }
const char* GSUtil::GetWMName(u32 v) { return Name(s_wm, v); }
const char* GSUtil::GetATSTName(u32 v) { return Name(s_atst, v); }
const char* GSUtil::GetAFAILName(u32 v) { return Name(s_afail, v); }
const char* GSUtil::GetDATMName(u32 v) { return Name(s_datm, v); }
const char* GSUtil::GetZTSTName(u32 v) { return Name(s_ztst, v); }
const char* GSUtil::GetABDName(u32 v) { return Name(s_abd, v); }
// Names the C selector of the blend equation; GetACName above names a different field, the choice
// between PRMODE and PRIM.
const char* GSUtil::GetACName_ALPHA(u32 v) { return Name(s_alphaC, v); }

const char* GSUtil::GetPerfCounterName(u32 index, bool extended)
{
	return extended ? Name(s_perfExtended, index) : Name(s_perfBasic, index);
}

// The Direct3D answer is replaced before it is cached, so later calls return Vulkan without
// probing or logging again.
GSRendererType GSUtil::GetPreferredRenderer()
{
	if (s_preferredRenderer == 255)
	{
		GSRendererType t = s_probe();
		if (t == GSRendererType::DX11 || t == GSRendererType::DX12)
		{
			Log::InfoFmt("GS: the Direct3D renderer is not available on this platform; using Vulkan.");
			t = GSRendererType::VK;
		}
		s_preferredRenderer = static_cast<u8>(t);
	}
	return static_cast<GSRendererType>(s_preferredRenderer);
}

// A null probe restores the default. The cached answer stays, so a new probe is consulted only
// after ResetPreferredRendererCache if a renderer was already chosen.
void GSUtil::SetPreferredRendererProbe(RendererProbe probe) { s_probe = probe ? probe : DefaultProbe; }
void GSUtil::ResetPreferredRendererCache() { s_preferredRenderer = 255; }

u32 GSUtil::BlockNumber(u32 psm, int x, int y, u32 bp, u32 bw)
{
	const GSOffset off(bp, bw, psm);
	return static_cast<u32>(off.GetBlockPointer(x, y, static_cast<s32>(bp), static_cast<s32>(bw)));
}

// Starts from the full texture, 1 << TW by 1 << TH, and lets each axis replace its own pair of
// edges, since the two wrap modes are independent.
GSRect GSUtil::TextureRegion(const GIFRegTEX0& TEX0, const GIFRegCLAMP& CLAMP)
{
	GSRect r{0, 0, 1 << TEX0.TW, 1 << TEX0.TH};
	switch (CLAMP.WMS)
	{
		case CLAMP_REGION_CLAMP: r.left = static_cast<int>(CLAMP.MINU); r.right = static_cast<int>(CLAMP.MAXU); break;
		// In this mode MINU is a mask and MAXU the bits forced on: a coordinate becomes (u & MINU)
		// | MAXU. MINU 15 and MAXU 32 give left 32 and right 47.
		case CLAMP_REGION_REPEAT: r.left = static_cast<int>(CLAMP.MAXU); r.right = static_cast<int>(CLAMP.MINU | CLAMP.MAXU); break;
		default: break;
	}
	switch (CLAMP.WMT)
	{
		case CLAMP_REGION_CLAMP: r.top = static_cast<int>(CLAMP.MINV); r.bottom = static_cast<int>(CLAMP.MAXV); break;
		case CLAMP_REGION_REPEAT: r.top = static_cast<int>(CLAMP.MAXV); r.bottom = static_cast<int>(CLAMP.MINV | CLAMP.MAXV); break;
		default: break;
	}
	return r;
}
