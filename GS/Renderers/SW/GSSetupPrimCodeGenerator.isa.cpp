// The SetupPrim routine: per-lane starts for every left skip and the group
// step of depth, fog, texture coordinates and colour, straight-line code.
// Arguments arrive in the System V registers and are moved to the ones the
// body uses: vertices rcx, index rdx, gradient r8, local r9.

#include "GS/Renderers/SW/GSDrawScanline.h"

#include <array>
#include <cstddef>

namespace BRONTAL_ISA_NAMESPACE
{
	namespace
	{
		constexpr int N = GSDrawScanline::kLanes;
		constexpr int kCopyLevel = BRONTAL_VECTOR_ISA;
#if BRONTAL_VECTOR_ISA >= 2
		using V = Xbyak::Ymm;
		// The eight lanes are two groups of four that step like the 4-lane copies:
		// the group step is four pixels, and row k (at 1 + 8k) gives lane j the
		// offset (j & 3) - (k & 3) in both halves; the span steps the upper half
		// once more where it follows the lower one.
		constexpr auto MakeLaneOffsets8()
		{
			std::array<float, 1 + 64> t{};
			t[0] = 4;
			for (int k = 0; k < 8; k++)
				for (int j = 0; j < 8; j++)
					t[static_cast<size_t>(1 + 8 * k + j)] = static_cast<float>((j & 3) - (k & 3));
			return t;
		}
		alignas(64) constexpr std::array<float, 1 + 64> SetupPrimLaneOffsets8 = MakeLaneOffsets8();
#else
		using V = Xbyak::Xmm;
		// The first four floats are the group step, then row k gives lane j the offset j - k. A
		// span starting at x = 5 has skip 1: its first lane is pixel 4, at offset -1. The
		// alignment is required by the movaps loads.
		alignas(16) constexpr float SetupPrimLaneOffsets4[20] = {4, 4, 4, 4, 0, 1, 2, 3, -1, 0, 1, 2, -2, -1, 0, 1, -3, -2, -1, 0};
#endif
		using LD = GSScanlineLocalData;
		constexpr uint32_t kStqf = offsetof(GSVertexSW, stqf);
		constexpr uint32_t kColour = offsetof(GSVertexSW, colour);
		constexpr uint32_t kZ = offsetof(GSVertexSW, z);
		constexpr uint32_t Row(int k) { return uint32_t(offsetof(LD, laneStart) + sizeof(LD::LaneStart) * size_t(k)); }
		constexpr uint32_t kLsZ = offsetof(LD::LaneStart, z), kLsS = offsetof(LD::LaneStart, s), kLsT = offsetof(LD::LaneStart, t),
						   kLsQ = offsetof(LD::LaneStart, q), kLsRb = offsetof(LD::LaneStart, rb), kLsGa = offsetof(LD::LaneStart, ga),
						   kLsF = offsetof(LD::LaneStart, f);
	} // namespace

	// Decides which parts are emitted. Depth follows zb(), the rest need fb(); a decal texture
	// that also supplies alpha makes vertex colour needless.
	GSSetupPrimCodeGenerator::GSSetupPrimCodeGenerator(uint64_t key, void* code, size_t maxSize)
		: GSNewCodeGenerator(code, maxSize, kCopyLevel)
		, m_key(key)
	{
		const bool fb = m_key.fb() != 0;
		m_enableDepth = m_key.zb() != 0;
		m_enableFog = fb && m_key.fge;
		m_enableTexture = fb && m_key.tfx != 4;
		m_enableColour = fb && !(m_key.tfx == 1 && m_key.tcc);
	}

	void GSSetupPrimCodeGenerator::Generate()
	{
		using namespace Xbyak::util;
		// vertices, index, gradient, local: rdi, rsi, rdx, rcx -> rcx, rdx, r8, r9.
		mov(r9, rcx);
		// The order of these moves matters: rcx and rdx are saved before they are overwritten as
		// destinations.
		mov(r8, rdx);
		mov(rdx, rsi);
		mov(rcx, rdi);

		const bool sprite = m_key.prim == 3;
		// Sprite depth and fog and flat colour are constants, so on their own they need no offset
		// table.
		const bool needTable = ((m_enableDepth || m_enableFog) && !sprite) || m_enableTexture || (m_enableColour && m_key.iip);
		// notest promises that spans start on a lane boundary, so only the row for skip 0 is
		// written.
		m_rows = m_key.notest ? 1 : N;
		if (needTable)
		{
#if BRONTAL_VECTOR_ISA >= 2
			// The table's address is built into the code, which works because the table has static
			// storage. From here V(3) holds the group step and V(4 + k) the offsets for skip k;
			// the emitters must leave these registers alone.
			mov(rax, reinterpret_cast<uintptr_t>(SetupPrimLaneOffsets8.data()));
			vbroadcastss(V(3), ptr[rax]);
			for (int k = 0; k < m_rows; k++)
				CodeGenerator::vmovups(V(4 + k), ptr[rax + 4 * (1 + 8 * k)]);
#else
			mov(rax, reinterpret_cast<uintptr_t>(SetupPrimLaneOffsets4));
			movaps(V(3), ptr[rax]);
			for (int k = 0; k < m_rows; k++)
				movaps(V(4 + k), ptr[rax + 16 + 16 * k]);
#endif
		}

		if (m_enableDepth || m_enableFog)
			EmitDepth();
		if (m_enableTexture)
			EmitTexture();
		if (m_enableColour)
			EmitColour();

#if BRONTAL_VECTOR_ISA >= 2
		// Clears the upper register halves so that SSE code run after the return pays no
		// transition penalty.
		vzeroupper();
#endif
		ret();
		CodeNamingHook(getCode(), getSize(), "GSSetupPrim_", m_key.key);
	}

	namespace
	{
		// d = a * b under either encoding.
		void Mul(GSNewCodeGenerator& g, const Xbyak::Xmm& d, const Xbyak::Xmm& a, const Xbyak::Operand& b)
		{
			// The two-operand form copies a into d first, so b must not be d unless a is d too.
			if (g.avxEnabled)
				g.vmulps(d, a, b);
			else
			{
				if (d.getIdx() != a.getIdx())
					g.movaps(d, a);
				g.mulps(d, b);
			}
		}

		// The low 16 bits of each dword in both of its words.
		void LowWordsBoth(GSNewCodeGenerator& g, const Xbyak::Xmm& d)
		{
			g.pshuflw(d, d, 0xA0);
			g.pshufhw(d, d, 0xA0);
		}
	} // namespace

	// Uses the gradient for lines and triangles. For a sprite it leaves rax at the second vertex
	// and sets m_vertexLoaded, which EmitColour relies on; nothing emitted in between may change
	// rax.
	void GSSetupPrimCodeGenerator::EmitDepth()
	{
		using namespace Xbyak::util;
		if (m_key.prim != 3)
		{
			if (m_enableFog)
			{
#if BRONTAL_VECTOR_ISA >= 2
				vbroadcastss(V(0), ptr[r8 + kStqf + 12]);
				Mul(*this, V(1), V(0), V(3));
				cvttps2dq(V(1), V(1));
				movd(ptr[r9 + offsetof(LD, groupStep.f)], Xbyak::Xmm(1));
#else
				movss(V(0), ptr[r8 + kStqf + 12]);
				pshufd(V(0), V(0), 0);
				Mul(*this, V(1), V(0), V(3));
				cvttps2dq(V(1), V(1));
				LowWordsBoth(*this, V(1));
				movdqa(ptr[r9 + offsetof(LD, groupStep.f)], V(1));
#endif
				for (int k = 0; k < m_rows; k++)
				{
					Mul(*this, V(1), V(0), V(4 + k));
					cvttps2dq(V(1), V(1));
					// Fog is stepped in 16-bit words, so each lane's value fills both halves of
					// its dword.
					LowWordsBoth(*this, V(1));
					movdqa(ptr[r9 + Row(k) + kLsF], V(1));
				}
			}
			if (m_enableDepth)
			{
#if BRONTAL_VECTOR_ISA >= 2
				// The group step stays in double because a float's 24-bit mantissa can't hold a
				// full 32-bit depth. The lane offsets are small multiples of the gradient, so they
				// are stored as floats.
				movsd(Xbyak::Xmm(1), ptr[r8 + kZ]);
				vcvtss2sd(Xbyak::Xmm(2), Xbyak::Xmm(3), Xbyak::Xmm(3));
				vmulsd(Xbyak::Xmm(1), Xbyak::Xmm(1), Xbyak::Xmm(2));
				movsd(ptr[r9 + offsetof(LD, groupStep.z)], Xbyak::Xmm(1));
				CodeGenerator::vcvtsd2ss(Xbyak::Xmm(0), Xbyak::Xmm(0), ptr[r8 + kZ]);
				vbroadcastss(V(0), Xbyak::Xmm(0));
#else
				movddup(V(1), ptr[r8 + kZ]);
				cvtps2pd(V(2), V(3));
				if (avxEnabled)
					CodeGenerator::vmulpd(V(1), V(1), V(2));
				else
					CodeGenerator::mulpd(V(1), V(2));
				movaps(ptr[r9 + offsetof(LD, groupStep.z)], V(1));
				if (avxEnabled)
					CodeGenerator::vcvtsd2ss(V(0), V(0), ptr[r8 + kZ]);
				else
					CodeGenerator::cvtsd2ss(V(0), ptr[r8 + kZ]);
				pshufd(V(0), V(0), 0);
#endif
				for (int k = 0; k < m_rows; k++)
				{
					Mul(*this, V(1), V(0), V(4 + k));
					movaps(ptr[r9 + Row(k) + kLsZ], V(1));
				}
			}
			return;
		}

		// A sprite: its depth and fog are constants of its second vertex.
		movzx(eax, word[rdx + 2]);
		// Turns the 16-bit index into a byte offset; the shift by 6 is the 64-byte vertex size
		// asserted below.
		shl(eax, 6);
		add(rax, rcx);
		m_vertexLoaded = true;
		static_assert(sizeof(GSVertexSW) == 64);
		if (m_enableFog)
		{
			// In a sprite vertex fog is the fourth float of the first vector, while stqf[3] holds
			// depth as raw bits, moved below without conversion. In the gradient stqf[3] is fog.
			cvttps2dq(Xbyak::Xmm(1), ptr[rax]);
#if BRONTAL_VECTOR_ISA >= 2
			pextrd(ptr[r9 + offsetof(LD, spriteConst.f)], Xbyak::Xmm(1), 3);
#else
			pshufhw(V(1), V(1), 0xAA);
			pshufd(V(1), V(1), 0xFF);
			movdqa(ptr[r9 + offsetof(LD, spriteConst.f)], V(1));
#endif
		}
		if (m_enableDepth)
		{
#if BRONTAL_VECTOR_ISA >= 2
			mov(r10d, dword[rax + kStqf + 12]);
			mov(dword[r9 + offsetof(LD, spriteConst.z)], r10d);
#else
			movss(V(1), ptr[rax + kStqf + 12]);
			pshufd(V(1), V(1), 0);
			movdqa(ptr[r9 + offsetof(LD, spriteConst.z)], V(1));
#endif
		}
	}

	void GSSetupPrimCodeGenerator::EmitTexture()
	{
		using namespace Xbyak::util;
#if BRONTAL_VECTOR_ISA >= 2
		vbroadcastf128(V(0), ptr[r8 + kStqf]);
#else
		movaps(V(0), ptr[r8 + kStqf]);
#endif
		Mul(*this, V(1), V(0), V(3));
		// Fixed coordinates step as integers and drop q; otherwise s, t and q stay floats.
		if (m_key.fst)
			cvttps2dq(V(1), V(1));
		movaps(ptr[r9 + offsetof(LD, groupStep.stq)], Xbyak::Xmm(1));
		const uint32_t fields[3] = {kLsS, kLsT, kLsQ};
		for (int c = 0; c < (m_key.fst ? 2 : 3); c++)
		{
			// 0x55 * c copies component c to all lanes: 0x00 for s, 0x55 for t, 0xAA for q.
			pshufd(V(2), V(0), uint8_t(0x55 * c));
			for (int k = 0; k < m_rows; k++)
			{
				Mul(*this, V(1), V(2), V(4 + k));
				if (m_key.fst)
					cvttps2dq(V(1), V(1));
				movaps(ptr[r9 + Row(k) + fields[c]], V(1));
			}
		}
	}

	void GSSetupPrimCodeGenerator::EmitColour()
	{
		using namespace Xbyak::util;
		// Register 12 lies just above the eight offset rows; the 4-lane build has four rows and
		// uses 9.
		const V mask(N == 8 ? 12 : 9);
		pcmpeqd(mask, mask);
		if (avxEnabled)
			CodeGenerator::vpsrld(mask, mask, 16);
		else
			CodeGenerator::psrld(mask, 16);

		if (m_key.iip)
		{
#if BRONTAL_VECTOR_ISA >= 2
			vbroadcastf128(V(0), ptr[r8 + kColour]);
#else
			movaps(V(0), ptr[r8 + kColour]);
#endif
			Mul(*this, V(1), V(0), V(3));
			cvttps2dq(V(1), V(1));
			pshufd(V(1), V(1), 0xD8); // r, b, g, a
			// packusdw saturates negative dwords to 0, so the mask is needed first: a step of -2
			// becomes 0x0000FFFE and packs to 0xFFFE, still -2 as a word.
			pand(V(1), mask);
			packusdw(V(1), V(1));
#if BRONTAL_VECTOR_ISA >= 2
			movq(ptr[r9 + offsetof(LD, groupStep.c)], Xbyak::Xmm(1));
#else
			movdqa(ptr[r9 + offsetof(LD, groupStep.c)], V(1));
#endif
			// (r, b) into rb, then (g, a) into ga.
			const uint8_t pairs[2][2] = {{0x00, 0xAA}, {0x55, 0xFF}};
			const uint32_t fields[2] = {kLsRb, kLsGa};
			for (int p = 0; p < 2; p++)
			{
				// Builds one dword per lane from two channels, the first in the low word and the
				// second shifted above it. Red -2 and blue 3 give 0x0003FFFE; without the mask the
				// sign bits of red would spoil blue.
				pshufd(V(2), V(0), pairs[p][0]);
				const V second(N == 8 ? 14 : 11);
				pshufd(second, V(0), pairs[p][1]);
				for (int k = 0; k < m_rows; k++)
				{
					Mul(*this, V(1), V(2), V(4 + k));
					cvttps2dq(V(1), V(1));
					pand(V(1), mask);
					const V hi(N == 8 ? 13 : 10);
					Mul(*this, hi, second, V(4 + k));
					cvttps2dq(hi, hi);
					if (avxEnabled)
						CodeGenerator::vpslld(hi, hi, 16);
					else
						CodeGenerator::pslld(hi, 16);
					por(V(1), hi);
					movdqa(ptr[r9 + Row(k) + fields[p]], V(1));
				}
			}
			return;
		}

		// Flat: the colour of the primitive's last vertex.
		if (!m_vertexLoaded)
		{
			static constexpr int kLast[4] = {0, 1, 2, 1};
			movzx(eax, word[rdx + 2 * kLast[m_key.prim]]);
			shl(eax, 6);
			add(rax, rcx);
		}
		cvttps2dq(Xbyak::Xmm(0), ptr[rax + kColour]);
		pshufd(Xbyak::Xmm(0), Xbyak::Xmm(0), 0xD8);
		pand(Xbyak::Xmm(0), Xbyak::Xmm(mask.getIdx()));
		packusdw(Xbyak::Xmm(0), Xbyak::Xmm(0));
		// Without a texture the seven fraction bits are dropped here, so 0x4000 becomes 0x80.
		if (!m_enableTexture)
			psrlw(Xbyak::Xmm(0), 7);
#if BRONTAL_VECTOR_ISA >= 2
		// Dword 0 holds red and blue, dword 1 green and alpha; each is spread over all lanes.
		vpbroadcastd(V(1), Xbyak::Xmm(0));
		pshufd(Xbyak::Xmm(2), Xbyak::Xmm(0), 0x55);
		vpbroadcastd(V(2), Xbyak::Xmm(2));
#else
		pshufd(V(1), V(0), 0x00);
		pshufd(V(2), V(0), 0x55);
#endif
		movdqa(ptr[r9 + offsetof(LD, flatColour.rb)], V(1));
		movdqa(ptr[r9 + offsetof(LD, flatColour.ga)], V(2));
	}
} // namespace BRONTAL_ISA_NAMESPACE
