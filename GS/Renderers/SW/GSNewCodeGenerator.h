#pragma once
// The instruction emitter under the software renderer's code generators: one
// generator body serves every vector level, each SSE-style operation coming
// out in its VEX form when AVX is on and in its legacy form otherwise.
// Operations that exist only with AVX, AVX2 or FMA refuse to emit without
// their level and report the misuse.

#include <xbyak/xbyak.h>

#include <cstddef>
#include <cstdint>

class GSNewCodeGenerator : public Xbyak::CodeGenerator
{
public:
	// maxLevel caps the level of the processor-feature record: a copy of the
	// pipeline never emits beyond its own level (0 sse4, 1 avx, 2 avx2).
	GSNewCodeGenerator(void* code, size_t maxSize, int maxLevel);

	const bool avxEnabled;
	const bool avx2Enabled;
	const bool fmaEnabled;

	using Reg = Xbyak::Xmm;
	using Op = Xbyak::Operand;

	// d = op(d, s) in VEX as vop d, d, s.
#define GS_DUAL3(name) \
	void name(const Reg& d, const Op& s) \
	{ \
		if (avxEnabled) \
			CodeGenerator::v##name(d, d, s); \
		else \
			CodeGenerator::name(d, s); \
	}
	GS_DUAL3(mulps)
	GS_DUAL3(subps)
	GS_DUAL3(addps)
	GS_DUAL3(addpd)
	GS_DUAL3(paddd)
	GS_DUAL3(paddw)
	GS_DUAL3(paddusb)
	GS_DUAL3(psubd)
	GS_DUAL3(psubw)
	GS_DUAL3(pmulhw)
	GS_DUAL3(pmullw)
	GS_DUAL3(pmaxsw)
	GS_DUAL3(pminsw)
	GS_DUAL3(pand)
	GS_DUAL3(pandn)
	GS_DUAL3(por)
	GS_DUAL3(pxor)
	GS_DUAL3(pcmpeqd)
	GS_DUAL3(pcmpeqw)
	GS_DUAL3(pcmpgtd)
	GS_DUAL3(packssdw)
	GS_DUAL3(packusdw)
	GS_DUAL3(packuswb)
	GS_DUAL3(punpcklbw)
	GS_DUAL3(punpcklwd)
	GS_DUAL3(punpckldq)
	GS_DUAL3(punpcklqdq)
	GS_DUAL3(punpckhwd)
	GS_DUAL3(punpckhdq)
	GS_DUAL3(psrad)
#undef GS_DUAL3

	// Moves in both directions.
#define GS_DUALMOV(name) \
	void name(const Reg& d, const Op& s) \
	{ \
		if (avxEnabled) \
			CodeGenerator::v##name(d, s); \
		else \
			CodeGenerator::name(d, s); \
	} \
	void name(const Xbyak::Address& d, const Reg& s) \
	{ \
		if (avxEnabled) \
			CodeGenerator::v##name(d, s); \
		else \
			CodeGenerator::name(d, s); \
	}
	GS_DUALMOV(movaps)
	GS_DUALMOV(movdqa)
#undef GS_DUALMOV

#define GS_DUAL2R(name) \
	void name(const Reg& d, const Op& s) \
	{ \
		if (avxEnabled) \
			CodeGenerator::v##name(d, s); \
		else \
			CodeGenerator::name(d, s); \
	}
	GS_DUAL2R(cvtps2dq)
	GS_DUAL2R(cvttps2dq)
	GS_DUAL2R(cvtps2pd)
	GS_DUAL2R(movddup)
	GS_DUAL2R(pmovsxbd)
	GS_DUAL2R(pmovzxbw)
#undef GS_DUAL2R

	void movd(const Reg& d, const Xbyak::Reg32& s);
	void movd(const Xbyak::Reg32& d, const Reg& s);
	void movd(const Reg& d, const Xbyak::Address& s);
	void movd(const Xbyak::Address& d, const Reg& s);
	void movq(const Reg& d, const Xbyak::Address& s);
	void movq(const Xbyak::Address& d, const Reg& s);
	void movq(const Reg& d, const Reg& s);
	void movss(const Reg& d, const Xbyak::Address& s);
	void movss(const Xbyak::Address& d, const Reg& s);
	void movsd(const Reg& d, const Xbyak::Address& s);
	void movsd(const Xbyak::Address& d, const Reg& s);
	void pmovmskb(const Xbyak::Reg32e& d, const Reg& s);

	// Shifts by an immediate: vop d, d, n.
	void psrlw(const Reg& d, uint8_t n);
	void psrlw(const Reg& d, const Op& count);

	// Immediate selectors.
	void pshufd(const Reg& d, const Op& s, uint8_t n);
	void pshufhw(const Reg& d, const Op& s, uint8_t n);
	void pshuflw(const Reg& d, const Op& s, uint8_t n);
	void pextrd(const Op& d, const Reg& s, uint8_t n);
	void shufps(const Reg& d, const Op& s, uint8_t n);
	void pblendw(const Reg& d, const Op& s, uint8_t n);
	void pinsrd(const Reg& d, const Op& s, uint8_t n);
	// The mask is always register 0.
	void pblendvb(const Reg& d, const Op& s);

	// AVX only.
	void vbroadcastss(const Reg& d, const Op& s);
	void vbroadcastsd(const Reg& d, const Op& s);
	void vbroadcastf128(const Reg& d, const Op& s);
	void vcvtss2sd(const Reg& d, const Reg& a, const Op& s);
	void vmulps(const Reg& d, const Reg& a, const Op& s);
	void vmulsd(const Reg& d, const Reg& a, const Op& s);
	void vshufps(const Reg& d, const Reg& a, const Op& s, uint8_t n);
	void vpaddw(const Reg& d, const Reg& a, const Op& s);
	void vpblendvb(const Reg& d, const Reg& a, const Op& s, const Reg& m);
	void vpsrlw(const Reg& d, const Op& s, uint8_t n);
	void vpunpckhdq(const Reg& d, const Reg& a, const Op& s);
	void vpunpckhwd(const Reg& d, const Reg& a, const Op& s);
	void vpunpckldq(const Reg& d, const Reg& a, const Op& s);
	void vpunpcklwd(const Reg& d, const Reg& a, const Op& s);
	// AVX2 only.
	void vbroadcasti128(const Reg& d, const Xbyak::Address& s);
	void vextracti128(const Op& d, const Reg& s, uint8_t n);
	void vinserti128(const Reg& d, const Reg& a, const Op& s, uint8_t n);
	void vpbroadcastd(const Reg& d, const Op& s);
	void vpbroadcastw(const Reg& d, const Op& s);
	void vpbroadcastq(const Reg& d, const Op& s);
	void vpgatherdd(const Reg& d, const Xbyak::Address& s, const Reg& m);
	void vpsravd(const Reg& d, const Reg& a, const Op& s);
	void vpsrlvd(const Reg& d, const Reg& a, const Op& s);
	// FMA only.
	void vfmadd213ps(const Reg& d, const Reg& a, const Op& s);
	// Reported without AVX but emitted all the same.
	void vzeroupper();

	// Multi-instruction helpers.
	void EmitModulate16(const Reg& a, const Op& f, int shift);
	void EmitLerp16(const Reg& a, const Op& b, const Op& f);
	void EmitLerp16Fixed4(const Reg& a, const Op& b, const Op& f);
	void EmitSplitBytes(const Reg& lo, const Reg& hi, const Reg& src);
	void EmitClampToBytes(const Reg& a, const Reg& t);

	// Ignored here; a place to publish symbol names for profilers.
	static void CodeNamingHook(const void* code, size_t size, const char* prefix, uint64_t key);

private:
	bool Require(bool flag, const char* function, int line);
};
