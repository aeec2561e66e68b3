#include "GS/Renderers/SW/GSNewCodeGenerator.h"

#include "GS/Renderers/SW/GSProcessorFeatures.h"
#include "common/Assertions.h"

#include <algorithm>
#include <string>

namespace
{
	int Level(int maxLevel) { return std::min(GetGSProcessorFeatures().vectorIsa, maxLevel); }
} // namespace

// The buffer is the caller's: no allocation, no growth and no change of its
// protection (the code area is already executable).
GSNewCodeGenerator::GSNewCodeGenerator(void* code, size_t maxSize, int maxLevel)
	: Xbyak::CodeGenerator(maxSize, code ? code : Xbyak::DontSetProtectRWE)
	, avxEnabled(Level(maxLevel) >= 1)
	, avx2Enabled(Level(maxLevel) >= 2)
	, fmaEnabled(Level(maxLevel) >= 2 && GetGSProcessorFeatures().hasFMA)
{
}

bool GSNewCodeGenerator::Require(bool flag, const char* function, int line)
{
	if (!flag)
	{
		const std::string fn = std::string("GSNewCodeGenerator::") + function;
		ReportAssertionFailure(AssertionSource::GSNewCodeGenerator, line, fn.c_str(), "used AVX instruction in SSE code");
	}
	return flag;
}

void GSNewCodeGenerator::CodeNamingHook(const void*, size_t, const char*, uint64_t) {}

#define GS_PICK(vexCall, legacyCall) \
	do \
	{ \
		if (avxEnabled) \
			CodeGenerator::vexCall; \
		else \
			CodeGenerator::legacyCall; \
	} while (0)

void GSNewCodeGenerator::movd(const Reg& d, const Xbyak::Reg32& s) { GS_PICK(vmovd(d, s), movd(d, s)); }
void GSNewCodeGenerator::movd(const Xbyak::Reg32& d, const Reg& s) { GS_PICK(vmovd(d, s), movd(d, s)); }
void GSNewCodeGenerator::movd(const Reg& d, const Xbyak::Address& s) { GS_PICK(vmovd(d, s), movd(d, s)); }
void GSNewCodeGenerator::movd(const Xbyak::Address& d, const Reg& s) { GS_PICK(vmovd(d, s), movd(d, s)); }
void GSNewCodeGenerator::movq(const Reg& d, const Xbyak::Address& s) { GS_PICK(vmovq(d, s), movq(d, s)); }
void GSNewCodeGenerator::movq(const Xbyak::Address& d, const Reg& s) { GS_PICK(vmovq(d, s), movq(d, s)); }
void GSNewCodeGenerator::movq(const Reg& d, const Reg& s) { GS_PICK(vmovq(d, s), movq(d, s)); }
void GSNewCodeGenerator::movss(const Reg& d, const Xbyak::Address& s) { GS_PICK(vmovss(d, s), movss(d, s)); }
void GSNewCodeGenerator::movss(const Xbyak::Address& d, const Reg& s) { GS_PICK(vmovss(d, s), movss(d, s)); }
void GSNewCodeGenerator::movsd(const Reg& d, const Xbyak::Address& s) { GS_PICK(vmovsd(d, s), movsd(d, s)); }
void GSNewCodeGenerator::movsd(const Xbyak::Address& d, const Reg& s) { GS_PICK(vmovsd(d, s), movsd(d, s)); }
void GSNewCodeGenerator::pmovmskb(const Xbyak::Reg32e& d, const Reg& s) { GS_PICK(vpmovmskb(d, s), pmovmskb(d, s)); }
void GSNewCodeGenerator::psrlw(const Reg& d, uint8_t n) { GS_PICK(vpsrlw(d, d, n), psrlw(d, n)); }
void GSNewCodeGenerator::psrlw(const Reg& d, const Op& count) { GS_PICK(vpsrlw(d, d, count), psrlw(d, count)); }
void GSNewCodeGenerator::pshufd(const Reg& d, const Op& s, uint8_t n) { GS_PICK(vpshufd(d, s, n), pshufd(d, s, n)); }
void GSNewCodeGenerator::pshufhw(const Reg& d, const Op& s, uint8_t n) { GS_PICK(vpshufhw(d, s, n), pshufhw(d, s, n)); }
void GSNewCodeGenerator::pshuflw(const Reg& d, const Op& s, uint8_t n) { GS_PICK(vpshuflw(d, s, n), pshuflw(d, s, n)); }
void GSNewCodeGenerator::pextrd(const Op& d, const Reg& s, uint8_t n) { GS_PICK(vpextrd(d, s, n), pextrd(d, s, n)); }
void GSNewCodeGenerator::shufps(const Reg& d, const Op& s, uint8_t n) { GS_PICK(vshufps(d, d, s, n), shufps(d, s, n)); }
void GSNewCodeGenerator::pblendw(const Reg& d, const Op& s, uint8_t n) { GS_PICK(vpblendw(d, d, s, n), pblendw(d, s, n)); }
void GSNewCodeGenerator::pinsrd(const Reg& d, const Op& s, uint8_t n) { GS_PICK(vpinsrd(d, d, s, n), pinsrd(d, s, n)); }

void GSNewCodeGenerator::pblendvb(const Reg& d, const Op& s)
{
	if (avxEnabled)
	{
		if (d.isYMM())
			CodeGenerator::vpblendvb(d, d, s, Xbyak::util::ymm0);
		else
			CodeGenerator::vpblendvb(d, d, s, Xbyak::util::xmm0);
	}
	else
		CodeGenerator::pblendvb(d, s);
}

#define GS_REQUIRE(flag, name) Require(flag, name, __LINE__)

void GSNewCodeGenerator::vbroadcastss(const Reg& d, const Op& s) { if (GS_REQUIRE(avxEnabled, "vbroadcastss")) CodeGenerator::vbroadcastss(d, s); }
void GSNewCodeGenerator::vbroadcastsd(const Reg& d, const Op& s) { if (GS_REQUIRE(avxEnabled, "vbroadcastsd")) CodeGenerator::vbroadcastsd(static_cast<const Xbyak::Ymm&>(d), s); }
void GSNewCodeGenerator::vbroadcastf128(const Reg& d, const Op& s) { if (GS_REQUIRE(avxEnabled, "vbroadcastf128")) CodeGenerator::vbroadcastf128(static_cast<const Xbyak::Ymm&>(d), static_cast<const Xbyak::Address&>(s)); }
void GSNewCodeGenerator::vcvtss2sd(const Reg& d, const Reg& a, const Op& s) { if (GS_REQUIRE(avxEnabled, "vcvtss2sd")) CodeGenerator::vcvtss2sd(d, a, s); }
void GSNewCodeGenerator::vmulps(const Reg& d, const Reg& a, const Op& s) { if (GS_REQUIRE(avxEnabled, "vmulps")) CodeGenerator::vmulps(d, a, s); }
void GSNewCodeGenerator::vmulsd(const Reg& d, const Reg& a, const Op& s) { if (GS_REQUIRE(avxEnabled, "vmulsd")) CodeGenerator::vmulsd(d, a, s); }
void GSNewCodeGenerator::vshufps(const Reg& d, const Reg& a, const Op& s, uint8_t n) { if (GS_REQUIRE(avxEnabled, "vshufps")) CodeGenerator::vshufps(d, a, s, n); }
void GSNewCodeGenerator::vpaddw(const Reg& d, const Reg& a, const Op& s) { if (GS_REQUIRE(avxEnabled, "vpaddw")) CodeGenerator::vpaddw(d, a, s); }
void GSNewCodeGenerator::vpblendvb(const Reg& d, const Reg& a, const Op& s, const Reg& m) { if (GS_REQUIRE(avxEnabled, "vpblendvb")) CodeGenerator::vpblendvb(d, a, s, m); }
void GSNewCodeGenerator::vpsrlw(const Reg& d, const Op& s, uint8_t n) { if (GS_REQUIRE(avxEnabled, "vpsrlw")) CodeGenerator::vpsrlw(d, s, n); }
void GSNewCodeGenerator::vpunpckhdq(const Reg& d, const Reg& a, const Op& s) { if (GS_REQUIRE(avxEnabled, "vpunpckhdq")) CodeGenerator::vpunpckhdq(d, a, s); }
void GSNewCodeGenerator::vpunpckhwd(const Reg& d, const Reg& a, const Op& s) { if (GS_REQUIRE(avxEnabled, "vpunpckhwd")) CodeGenerator::vpunpckhwd(d, a, s); }
void GSNewCodeGenerator::vpunpckldq(const Reg& d, const Reg& a, const Op& s) { if (GS_REQUIRE(avxEnabled, "vpunpckldq")) CodeGenerator::vpunpckldq(d, a, s); }
void GSNewCodeGenerator::vpunpcklwd(const Reg& d, const Reg& a, const Op& s) { if (GS_REQUIRE(avxEnabled, "vpunpcklwd")) CodeGenerator::vpunpcklwd(d, a, s); }

void GSNewCodeGenerator::vbroadcasti128(const Reg& d, const Xbyak::Address& s) { if (GS_REQUIRE(avx2Enabled, "vbroadcasti128")) CodeGenerator::vbroadcasti128(static_cast<const Xbyak::Ymm&>(d), s); }
void GSNewCodeGenerator::vextracti128(const Op& d, const Reg& s, uint8_t n) { if (GS_REQUIRE(avx2Enabled, "vextracti128")) CodeGenerator::vextracti128(d, static_cast<const Xbyak::Ymm&>(s), n); }
void GSNewCodeGenerator::vinserti128(const Reg& d, const Reg& a, const Op& s, uint8_t n) { if (GS_REQUIRE(avx2Enabled, "vinserti128")) CodeGenerator::vinserti128(static_cast<const Xbyak::Ymm&>(d), static_cast<const Xbyak::Ymm&>(a), s, n); }
void GSNewCodeGenerator::vpbroadcastd(const Reg& d, const Op& s) { if (GS_REQUIRE(avx2Enabled, "vpbroadcastd")) CodeGenerator::vpbroadcastd(d, s); }
void GSNewCodeGenerator::vpbroadcastw(const Reg& d, const Op& s) { if (GS_REQUIRE(avx2Enabled, "vpbroadcastw")) CodeGenerator::vpbroadcastw(d, s); }
void GSNewCodeGenerator::vpbroadcastq(const Reg& d, const Op& s) { if (GS_REQUIRE(avx2Enabled, "vpbroadcastq")) CodeGenerator::vpbroadcastq(d, s); }
void GSNewCodeGenerator::vpgatherdd(const Reg& d, const Xbyak::Address& s, const Reg& m) { if (GS_REQUIRE(avx2Enabled, "vpgatherdd")) CodeGenerator::vpgatherdd(d, s, m); }
void GSNewCodeGenerator::vpsravd(const Reg& d, const Reg& a, const Op& s) { if (GS_REQUIRE(avx2Enabled, "vpsravd")) CodeGenerator::vpsravd(d, a, s); }
void GSNewCodeGenerator::vpsrlvd(const Reg& d, const Reg& a, const Op& s) { if (GS_REQUIRE(avx2Enabled, "vpsrlvd")) CodeGenerator::vpsrlvd(d, a, s); }
void GSNewCodeGenerator::vfmadd213ps(const Reg& d, const Reg& a, const Op& s) { if (GS_REQUIRE(fmaEnabled, "vfmadd213ps")) CodeGenerator::vfmadd213ps(d, a, s); }

void GSNewCodeGenerator::vzeroupper()
{
	Require(avxEnabled, "requireAVX", __LINE__);
	CodeGenerator::vzeroupper();
}

void GSNewCodeGenerator::EmitModulate16(const Reg& a, const Op& f, int shift)
{
	GS_PICK(vpsllw(a, a, uint8_t(shift + 1)), psllw(a, shift + 1));
	pmulhw(a, f);
}

void GSNewCodeGenerator::EmitLerp16(const Reg& a, const Op& b, const Op& f)
{
	psubw(a, b);
	GS_PICK(vpsllw(a, a, 1), psllw(a, 1));
	pmulhw(a, f);
	paddw(a, b);
}

void GSNewCodeGenerator::EmitLerp16Fixed4(const Reg& a, const Op& b, const Op& f)
{
	psubw(a, b);
	pmullw(a, f);
	GS_PICK(vpsraw(a, a, 4), psraw(a, 4));
	paddw(a, b);
}

void GSNewCodeGenerator::EmitSplitBytes(const Reg& lo, const Reg& hi, const Reg& src)
{
	if (avxEnabled)
	{
		// When lo is the source, hi must be taken before lo overwrites it.
		if (lo.getIdx() == src.getIdx())
			CodeGenerator::vpsrlw(hi, src, 8);
		CodeGenerator::vpsllw(lo, src, 8);
		CodeGenerator::vpsrlw(lo, lo, 8);
		if (lo.getIdx() != src.getIdx())
			CodeGenerator::vpsrlw(hi, src, 8);
	}
	else
	{
		if (lo.getIdx() != src.getIdx())
			CodeGenerator::movdqa(lo, src);
		if (hi.getIdx() != src.getIdx())
			CodeGenerator::movdqa(hi, src);
		CodeGenerator::psllw(lo, 8);
		CodeGenerator::psrlw(lo, 8);
		CodeGenerator::psrlw(hi, 8);
	}
}

void GSNewCodeGenerator::EmitClampToBytes(const Reg& a, const Reg& t)
{
	if (!Require(avx2Enabled, "EmitClampToBytes", __LINE__))
		return;
	CodeGenerator::vpackuswb(a, a, a);
	CodeGenerator::vpxor(t, t, t);
	CodeGenerator::vpunpcklbw(a, a, t);
}
