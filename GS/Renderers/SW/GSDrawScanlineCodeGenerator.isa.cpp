// The span routine of a key: one group of pixels per round of its loop, with
// exactly the stages the key asks for and every interpolant in a register.
// Arguments arrive in the System V registers (pixels edi, left esi, top edx,
// vertex rcx, local r8); after the pushes they are moved to the registers the
// body uses. Keys the usage file marks, and keys outside what the software
// renderer produces, get a jump to the reference routine of the same copy.

#include "GS/Renderers/SW/GSDrawScanline.h"

#include <cstddef>

namespace BRONTAL_ISA_NAMESPACE
{
	namespace
	{
		constexpr int N = GSDrawScanline::kLanes;
		// Both sides of a plain if on kWide are compiled in every copy, so the ymm calls have to
		// build even where V is Xmm; the constant only picks which side emits code.
		constexpr bool kWide = N == 8;
#if BRONTAL_VECTOR_ISA >= 2
		using V = Xbyak::Ymm;
#else
		using V = Xbyak::Xmm;
#endif
		using X = Xbyak::Xmm;
		using LD = GSScanlineLocalData;
		using PR = GSScanlineParams;
		using LS = LD::LaneStart;

		// Lane masks, the set-up's lane offsets, the log2 coefficients and the
		// depth overflow bias; the routine reaches them through r14.
#if BRONTAL_VECTOR_ISA >= 2
		struct alignas(64) SpanConstantTable
		{
			// Read as a sliding window of eight bytes, sign-extended to dwords, where 0xFF becomes
			// an all-ones lane, meaning off. A first group that skips 3 lanes reads from byte 16 -
			// 3 = 13 and gets lanes 0-2 off; a last group 3 pixels short reads from byte 3 and
			// gets lanes 5-7 off. The field has to stay at offset 0, because the routine addresses
			// it straight from r14.
			uint8_t LaneMaskTable[24];
			float Log2Coefficients[4];
			uint8_t pad[24];
			float laneOffsets[16];
			// This is -(2^31 + 0.4999995). Adding it before a round-to-nearest conversion gives
			// floor(z) - 2^31: 100.7 becomes -2147483547.8 and rounds to 100 - 2^31, and so does
			// 100.0. The offset keeps depths of 2^31 and more inside the signed range of the
			// conversion.
			double DepthOverflowBias;
		};
		constexpr SpanConstantTable kConstants = {
			{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0},
			{0.2044460028409958f, -1.0491305589675903f, 2.2833027839660645f, 1.0f},
			{},
			{8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7},
			-2147483648.4999995,
		};
		constexpr uint32_t kLog2 = offsetof(SpanConstantTable, Log2Coefficients);
		constexpr uint32_t Log2Row(int n) { return kLog2 + 4 * uint32_t(n); }
#else
		struct alignas(16) SpanConstantTable
		{
			// Rows 0-3 switch off that many leading lanes. Rows 4-7 are reached backwards from row
			// 7 and switch off trailing lanes: one pixel short reads row 6 and loses lane 3, three
			// short reads row 4 and loses lanes 1-3.
			uint32_t LaneMaskTable[8][4];
			float laneOffsets[5][4];
			float Log2Coefficients[4][4];
			double DepthOverflowBias[2];
		};
		constexpr uint32_t M = 0xFFFFFFFFu;
		constexpr float c0 = 0.2044460028409958f, c1 = -1.0491305589675903f, c2 = 2.2833027839660645f;
		constexpr SpanConstantTable kConstants = {
			{{0, 0, 0, 0}, {M, 0, 0, 0}, {M, M, 0, 0}, {M, M, M, 0}, {0, M, M, M}, {0, 0, M, M}, {0, 0, 0, M}, {0, 0, 0, 0}},
			{{4, 4, 4, 4}, {0, 1, 2, 3}, {-1, 0, 1, 2}, {-2, -1, 0, 1}, {-3, -2, -1, 0}},
			{{c0, c0, c0, c0}, {c1, c1, c1, c1}, {c2, c2, c2, c2}, {1, 1, 1, 1}},
			{-2147483648.4999995, -2147483648.4999995},
		};
		constexpr uint32_t kLog2 = offsetof(SpanConstantTable, Log2Coefficients);
		constexpr uint32_t Log2Row(int n) { return kLog2 + 16 * uint32_t(n); }
#endif
		constexpr uint32_t kBias = offsetof(SpanConstantTable, DepthOverflowBias);

		constexpr uint32_t kVertexZ = offsetof(GSVertexSW, z);
		constexpr uint32_t kVertexStqf = offsetof(GSVertexSW, stqf);
		constexpr uint32_t kVertexColour = offsetof(GSVertexSW, colour);
		constexpr uint32_t kRowSize = sizeof(LS);

		// Byte offset of lane i from its group's address.
		constexpr uint32_t LaneOffset(int i) { return uint32_t((i & 1) * 4 + ((i >> 1) & 1) * 16 + (i >> 2) * 32); }

		// The order matters: Op3 takes the range from divps to minps as the float operations, so a
		// new float operation belongs inside it and an integer one outside.
		enum class O
		{
			paddw,
			paddd,
			psubd,
			psubw,
			pand,
			pandn,
			por,
			pxor,
			pcmpeqd,
			pcmpeqw,
			pcmpgtd,
			punpcklwd,
			punpckhwd,
			divps,
			mulps,
			addps,
			subps,
			maxps,
			minps,
			paddusb,
			pminud,
			packssdw,
			packuswb,
			cvtdq2ps,
		};
	} // namespace

	GSDrawScanlineCodeGenerator::GSDrawScanlineCodeGenerator(uint64_t key, void* code, size_t maxSize)
		: GSNewCodeGenerator(code, maxSize, BRONTAL_VECTOR_ISA)
		, m_key(key)
		, m_mipmapFlag(m_key.mmin != 0)
	{
	}

	// Rules out, among others, keys for which the emitted body would read a register or slot that
	// no stage fills. A change that makes a stage depend on another one needs its condition here
	// too.
	bool GSDrawScanlineCodeGenerator::CanGenerate(uint64_t key)
	{
		const GSScanlineKey k(key);
		const bool fb = k.fb() != 0;
		// tfx 4 stands for no texture; the sampling stages return early on it and the colour
		// stages use the vertex colour alone.
		const bool textured = fb && k.tfx != 4;
		if (k.tfx > 4)
			return false;
		// Storage class 3 names no format.
		if ((fb && k.fpsm == 3) || (k.zb() && k.zpsm == 3))
			return false;
		// Without a frame stage there is no colour for an alpha test.
		if (!fb && k.atst != 1)
			return false;
		// Whole-group spans have no rejection mask to test into.
		if (k.notest && (k.ztest || k.atst != 1 || (k.date && k.fpsm != 1)))
			return false;
		// The texture conditions in turn: the level code knows only mmin 1 and 2; a level per lane
		// is computed from q in V12, which fst keys never load; and a sprite without mipmaps takes
		// its v weight from vWeight, which the set-up fills only on the fst path.
		if (textured && (k.mmin == 3 || (k.mmin && k.fst && !k.lcm) || (k.prim == 3 && !k.mmin && !k.fst)))
			return false;
		// Destination reads need the frame to have been read.
		if (fb && !k.rfb)
		{
			const uint32_t A = k.blendA, B = k.blendB, C = k.blendC, D = k.blendD;
			// The same test as in EmitBlend, where it decides whether V0 and V1 are filled from
			// the frame. The two have to change together.
			const bool needDst = (A != B && (A == 1 || B == 1 || C == 1)) || D == 1;
			if ((k.date && k.fpsm != 1) || (k.fwrite && (k.abe || k.aa1) && needDst))
				return false;
		}
		return true;
	}

	// ---- Encoding helpers -------------------------------------------------

	void GSDrawScanlineCodeGenerator::Copy(const Xmm& d, const Xmm& s)
	{
		if (d.getIdx() != s.getIdx())
			movdqa(d, s);
	}

	// The numbers 1 to 6 are the ones the inline wrappers in the class pass. The calls are
	// qualified because an unqualified pslld(d, n) would pick the wrapper of that name and come
	// straight back here without end.
	void GSDrawScanlineCodeGenerator::ShiftImm(int op, const Xmm& d, const Xmm& s, uint8_t n)
	{
		if (avxEnabled)
		{
			switch (op)
			{
				case 1: CodeGenerator::vpslld(d, s, n); break;
				case 2: CodeGenerator::vpsrld(d, s, n); break;
				case 3: CodeGenerator::vpsllw(d, s, n); break;
				case 4: CodeGenerator::vpsraw(d, s, n); break;
				case 5: CodeGenerator::vpsrad(d, s, n); break;
				default: CodeGenerator::vpsrlw(d, s, n); break;
			}
			return;
		}
		Copy(d, s);
		switch (op)
		{
			case 1: CodeGenerator::pslld(d, n); break;
			case 2: CodeGenerator::psrld(d, n); break;
			case 3: CodeGenerator::psllw(d, n); break;
			case 4: CodeGenerator::psraw(d, n); break;
			case 5: CodeGenerator::psrad(d, n); break;
			default: CodeGenerator::psrlw(d, n); break;
		}
	}

	// Without AVX the copy of s into d comes before t is read, so t must not be the same register
	// as d unless s is d as well. With d = s no copy is emitted.
	void GSDrawScanlineCodeGenerator::Op3(int op, const Xmm& d, const Xmm& s, const Xbyak::Operand& t)
	{
		// Float operations copy with movaps, integer ones with movdqa.
		const bool isFloat = op >= int(O::divps) && op <= int(O::minps);
#define GS_OP3(name) \
	case O::name: \
		if (avxEnabled) \
			CodeGenerator::v##name(d, s, t); \
		else \
		{ \
			if (d.getIdx() != s.getIdx()) \
			{ \
				if (isFloat) \
					CodeGenerator::movaps(d, s); \
				else \
					CodeGenerator::movdqa(d, s); \
			} \
			CodeGenerator::name(d, t); \
		} \
		break;
		switch (static_cast<O>(op))
		{
			GS_OP3(paddw)
			GS_OP3(paddd)
			GS_OP3(psubd)
			GS_OP3(psubw)
			GS_OP3(pand)
			GS_OP3(pandn)
			GS_OP3(por)
			GS_OP3(pxor)
			GS_OP3(pcmpeqd)
			GS_OP3(pcmpeqw)
			GS_OP3(pcmpgtd)
			GS_OP3(punpcklwd)
			GS_OP3(punpckhwd)
			GS_OP3(divps)
			GS_OP3(mulps)
			GS_OP3(addps)
			GS_OP3(subps)
			GS_OP3(maxps)
			GS_OP3(minps)
			GS_OP3(paddusb)
			GS_OP3(pminud)
			GS_OP3(packssdw)
			GS_OP3(packuswb)
			case O::cvtdq2ps:
				// The conversion has one source, so s is ignored and only t is read.
				if (avxEnabled)
					CodeGenerator::vcvtdq2ps(d, t);
				else
					CodeGenerator::cvtdq2ps(d, t);
				break;
		}
#undef GS_OP3
	}

#define OP3(name, d, s, t) Op3(int(O::name), d, s, t)
#define OP2(name, d, t) Op3(int(O::name), d, d, t)

	void GSDrawScanlineCodeGenerator::EmitBroadcastDword(const Xmm& d, const Xbyak::Reg32& s)
	{
		movd(X(d.getIdx()), s);
		if (kWide)
			vpbroadcastd(d, X(d.getIdx()));
		else
			pshufd(d, d, 0);
	}

	// Saturates every word to 0-255.
	void GSDrawScanlineCodeGenerator::EmitWidenBytes(const Xmm& a)
	{
		// A 256-bit pack works within each 128-bit half while the widening reads only the low 128
		// bits, so the pack and widen pair below fits xmm code only. The wide path hands V0 to its
		// helper, so callers must not keep a value there.
		if (kWide)
			EmitClampToBytes(a, V(0));
		else
		{
			packuswb(a, a);
			pmovzxbw(a, a);
		}
	}

	// ---- Frame ------------------------------------------------------------

	void GSDrawScanlineCodeGenerator::EmitReferenceJump()
	{
		using namespace Xbyak::util;
		// The routine's own key goes along as the sixth argument: an edge
		// routine's key is not the draw's.
		mov(r9, m_key.key);
		const auto target = reinterpret_cast<const uint8_t*>(&GSDrawScanline::CDrawScanlineKeyed);
		// A rel32 jump counts from the end of its own five bytes, hence the + 5. If the distance
		// does not survive the cut to 32 bits, the target goes through rax, which carries no
		// argument.
		const int64_t distance = target - (getCurr() + 5);
		if (distance == static_cast<int32_t>(distance))
		{
			db(0xE9);
			dd(static_cast<uint32_t>(distance));
		}
		else
		{
			mov(rax, reinterpret_cast<uintptr_t>(target));
			jmp(rax);
		}
	}

	void GSDrawScanlineCodeGenerator::Generate()
	{
		using namespace Xbyak::util;
		if (m_key.breakpoint)
			int3();
		// Asked once per generated key, so the usage file lists every key.
		if (GSDrawScanline::LookupCDrawScanlineUsage(m_key.key) || !CanGenerate(m_key.key))
		{
			// Nothing has been pushed or moved at this point, so the jump passes on the caller's
			// arguments and return address as they are, and the reference routine returns directly
			// to the caller.
			EmitReferenceJump();
			return;
		}

		EmitPrologue();
		EmitSpanSetup();
		if (!m_key.edge)
			align(16);
		L(m_loop);
		// The two scratch registers depend on the key: without a texture V5 and V6 already hold
		// the group's colour, so V2 and V3 are used; with one, V5 and V6 are free until the texels
		// are fetched.
		EmitDepthTest(V(m_key.tfx == 4 ? 2 : 5), V(m_key.tfx == 4 ? 3 : 6));
		if (m_mipmapFlag)
			EmitTextureSampleLod();
		else
			EmitTextureSample();
		EmitTextureAlpha();
		// The masks live in V3 and V4, which the texture sampling uses as scratch, so they can
		// only be loaded after it. The alpha test that follows ORs its failures into them.
		EmitMaskLoad();
		EmitAlphaTest();
		EmitTextureColour();
		EmitFog();
		// Has to follow both the sampling, which uses rbx for level pointers, and the colour
		// stage, which uses V2; from here on rbx is the frame address and V2 the pixels read.
		EmitFrameRead();
		EmitDestAlphaTest();
		EmitWriteMaskCombine();
		// Has to come before the blend, which reuses V4, the depth mask, for the unblended source.
		EmitDepthWrite();
		EmitBlend();
		EmitFrameWrite();
		L(m_step);
		if (!m_key.edge)
		{
			// ecx holds the pixels left after this group. Ten pixels with 3 lanes skipped in
			// 4-lane code give 10 + 3 - 4 = 9, then 5, 1 and -3, so four groups run and write 1 +
			// 4 + 4 + 1 pixels. An edge key gets no loop and handles a single group.
			test(ecx, ecx);
			jle(m_exit, T_NEAR);
			EmitSpanStep();
			jmp(m_loop, T_NEAR);
		}
		L(m_exit);
		EmitEpilogue();
		CodeNamingHook(getCode(), getSize(), "GSDrawScanline_", m_key.key);
	}

	void GSDrawScanlineCodeGenerator::EmitPrologue()
	{
		using namespace Xbyak::util;
		push(rbx);
		push(rsi);
		push(rdi);
		push(r12);
		push(r13);
		push(r14);
		// Each argument register is read before it is overwritten: r8 moves out before top moves
		// in, rcx before the pixel count, edx before left. Reordering these moves loses an
		// argument.
		mov(r10, r8);
		mov(r9, rcx);
		mov(r8d, edx);
		mov(edx, esi);
		mov(ecx, edi);
		// The slot at [rsp] keeps top for the dither; xmm6-15 need no saving here.
		sub(rsp, 8);
		const uint8_t* table = reinterpret_cast<const uint8_t*>(&kConstants);
		// The second distance is taken 1 MB further on as a margin, because the rip-relative
		// operand counts from an address behind the current one. If either does not fit in 32
		// bits, the full address is loaded instead.
		const int64_t near0 = table - getCurr();
		const int64_t near1 = table - (getCurr() + 0x100000);
		if (near0 == static_cast<int32_t>(near0) && near1 == static_cast<int32_t>(near1))
			lea(r14, ptr[rip + table]);
		else
			mov(r14, reinterpret_cast<uintptr_t>(table));
		mov(r12, ptr[r10 + offsetof(LD, params)]);
		if (m_key.fb() && m_key.tfx != 4 && m_key.tlu)
			mov(r11, ptr[r12 + offsetof(PR, palette)]);
	}

	void GSDrawScanlineCodeGenerator::EmitEpilogue()
	{
		using namespace Xbyak::util;
		add(rsp, 8);
		pop(r14);
		pop(r13);
		pop(r12);
		pop(rdi);
		pop(rsi);
		pop(rbx);
		// Clears the upper ymm halves so that legacy SSE code in the caller does not pay for a
		// mixed register state.
		if (kWide)
			vzeroupper();
		ret();
	}

	// ---- Span set-up and step --------------------------------------------

	// The first group's test mask (V15), its left in ebx and the lanes it skips in edx.
	void GSDrawScanlineCodeGenerator::EmitSpanLaneMask()
	{
		using namespace Xbyak::util;
		const GSScanlineKey& k = m_key;
		if (!k.notest)
		{
			// left is split into a group start that is a multiple of N, in ebx, and the lanes
			// before the span, in edx. With N = 4, left = 6 gives ebx = 4 and edx = 2.
			mov(ebx, edx);
			and_(edx, N - 1);
			// edx is scaled and then turned into a pointer below, so the wide code keeps the plain
			// skip count in r13 for the upper-half test in EmitSpanSetup.
			if (kWide)
				mov(r13d, edx);
			sub(ebx, edx);
			lea(ecx, ptr[rcx + rdx - N]);
			if (!kWide)
			{
				// min(ecx, 0) without a branch, times 16, as an offset back from row 7. A span
				// that fills this group stays on row 7, which is all zero. The span needs at least
				// one pixel: then ecx is no lower than -3 and the row index stays at 4 or above.
				mov(eax, ecx);
				sar(eax, 31);
				and_(eax, ecx);
				shl(eax, 4);
				cdqe();
				shl(edx, 4);
				movdqa(V(15), ptr[r14 + rdx]);
				por(V(15), ptr[r14 + rax + 7 * 16]);
			}
			else
			{
				mov(eax, edx);
				neg(rax);
				CodeGenerator::vpmovsxbd(V(15), ptr[r14 + rax + 16]);
				xor_(edi, edi);
				// Takes max(-ecx, 0) as the window start: a group the span fills reads the zero
				// bytes at the front, and one that is 2 pixels short starts at byte 2 and gets
				// lanes 6 and 7 off. The OR joins both ends for a span that starts and ends in one
				// group.
				mov(eax, ecx);
				neg(eax);
				cmovs(eax, edi);
				CodeGenerator::vpmovsxbd(V(0), ptr[r14 + rax]);
				por(V(15), V(0));
				shl(edx, 5);
			}
		}
		else
		{
			// Every lane is written here, so left is used unsplit and no mask is built; V15 stays
			// unset, and stages that would read it are kept out by CanGenerate or by their own
			// notest checks.
			mov(ebx, edx);
			xor_(edx, edx);
			lea(ecx, ptr[rcx - N]);
		}
	}

	// Fog (V9) and depth (V7, V8) at the span's first group.
	void GSDrawScanlineCodeGenerator::EmitSpanDepthAndFog()
	{
		using namespace Xbyak::util;
		const GSScanlineKey& k = m_key;
		const bool sprite = k.prim == 3;
		if (!sprite && ((k.fwrite && k.fge) || k.zb()))
		{
			if (k.fwrite && k.fge)
			{
				if (kWide)
					vbroadcastss(V(9), dword[r9 + kVertexStqf + 12]);
				else
					movss(V(9), ptr[r9 + kVertexStqf + 12]);
				cvttps2dq(V(9), V(9));
				punpcklwd(V(9), V(9));
				pshufd(V(9), V(9), 0);
				paddw(V(9), ptr[rdx + offsetof(LS, f)]);
			}
			if (k.zb())
			{
				if (k.zequal)
				{
					// Converted through the 64-bit register and then cut to its low half, so
					// depths from 2^31 to 2^32 - 1 survive. For these keys V8 holds one integer
					// depth for the whole span and is never stepped.
					if (avxEnabled)
						CodeGenerator::vcvttsd2si(rax, ptr[r9 + kVertexZ]);
					else
						CodeGenerator::cvttsd2si(rax, ptr[r9 + kVertexZ]);
					movd(X(8), eax);
					if (avx2Enabled)
						vpbroadcastd(V(8), X(8));
					else
						pshufd(V(8), V(8), 0);
				}
				else
				{
					if (kWide)
						vbroadcastsd(V(1), qword[r9 + kVertexZ]);
					else
						movddup(V(1), ptr[r9 + kVertexZ]);
					// Depth is kept in doubles, half the lanes in V7 and half in V8. V7 is scratch
					// for later stages, so its value is also stored in depthLow, from which the
					// step rebuilds it; V8 has to be left alone by every stage.
					cvtps2pd(V(7), ptr[rdx + offsetof(LS, z)]);
					addpd(V(7), V(1));
					movaps(ptr[r10 + offsetof(LD, depthLow)], V(7));
					cvtps2pd(V(8), ptr[rdx + offsetof(LS, z) + 2 * N]);
					addpd(V(8), V(1));
				}
			}
		}

		if (sprite && k.fwrite && k.fge)
		{
			if (kWide)
				vpbroadcastw(V(9), word[r10 + offsetof(LD, spriteConst.f)]);
			else
				movdqa(V(9), ptr[r10 + offsetof(LD, spriteConst.f)]);
		}
	}

	// Edge coverage, texture coordinates (V10..V12) and colour (V13, V14) at the first group.
	void GSDrawScanlineCodeGenerator::EmitSpanTextureAndColour()
	{
		using namespace Xbyak::util;
		const GSScanlineKey& k = m_key;
		const bool sprite = k.prim == 3;
		if (k.edge)
		{
			if (avx2Enabled)
				vpbroadcastw(V(3), word[r9]);
			else
			{
				movd(V(3), ptr[r9]);
				punpcklwd(V(3), V(3));
				pshufd(V(3), V(3), 0);
			}
			// Turns the 16-bit coverage into a factor on the scale where 128 is one: 0x8000
			// becomes 64 and 0xFFFF becomes 127. It goes to memory because V3 is needed again at
			// once.
			psrlwImm(V(3), 9);
			movdqa(ptr[r10 + offsetof(LD, edgeCoverage)], V(3));
		}
		if (k.tfx != 4)
		{
			if (kWide)
				vbroadcastf128(V(4), ptr[r9 + kVertexStqf]);
			else
				movaps(V(4), ptr[r9 + kVertexStqf]);
			if (k.fst)
			{
				cvttps2dq(V(6), V(4));
				pshufd(V(10), V(6), 0);
				pshufd(V(11), V(6), 0x55);
				paddd(V(10), ptr[rdx + offsetof(LS, s)]);
				// A sprite without mipmaps keeps one v for the whole row, so V11 gets no lane
				// offset and no step.
				if (!(sprite && !k.mmin))
					paddd(V(11), ptr[rdx + offsetof(LS, t)]);
				else if (k.ltf)
				{
					// The v weight of that fixed row is worked out once: the low word of the 16.16
					// value is copied over both words and its top four bits are kept. EmitWeights
					// leaves v out for such keys.
					pshuflw(V(5), V(11), 0xA0);
					pshufhw(V(5), V(5), 0xA0);
					psrlwImm(V(5), 12);
					movdqa(ptr[r10 + offsetof(LD, vWeight)], V(5));
				}
			}
			else
			{
				if (avxEnabled)
				{
					vshufps(V(10), V(4), V(4), 0);
					vshufps(V(11), V(4), V(4), 0x55);
					vshufps(V(12), V(4), V(4), 0xAA);
				}
				else
				{
					movaps(V(10), V(4));
					movaps(V(11), V(4));
					movaps(V(12), V(4));
					shufps(V(10), V(10), 0);
					shufps(V(11), V(11), 0x55);
					shufps(V(12), V(12), 0xAA);
				}
				addps(V(10), ptr[rdx + offsetof(LS, s)]);
				addps(V(11), ptr[rdx + offsetof(LS, t)]);
				addps(V(12), ptr[rdx + offsetof(LS, q)]);
			}
		}
		if (!(k.tfx == 1 && k.tcc))
		{
			if (k.iip)
			{
				if (kWide)
				{
					vbroadcastf128(V(6), ptr[r9 + kVertexColour]);
					cvttps2dq(V(6), V(6));
				}
				else
					cvttps2dq(V(6), ptr[r9 + kVertexColour]);
				// Gathers the four integer channels into word pairs: after the swap and the
				// interleave, dword 0 holds red and blue and dword 2 holds green and alpha. The
				// two shuffles then spread each pair over the lanes.
				pshufd(V(5), V(6), 0x4E);
				punpcklwd(V(6), V(5));
				pshufd(V(13), V(6), 0);
				pshufd(V(14), V(6), 0xAA);
				paddw(V(13), ptr[rdx + offsetof(LS, rb)]);
				paddw(V(14), ptr[rdx + offsetof(LS, ga)]);
			}
			else
			{
				movdqa(V(13), ptr[r10 + offsetof(LD, flatColour.rb)]);
				movdqa(V(14), ptr[r10 + offsetof(LD, flatColour.ga)]);
			}
			// V13 and V14 carry the interpolated colour from group to group; the stages work on
			// the copies in V5 and V6 and overwrite them.
			movdqa(V(5), V(13));
			movdqa(V(6), V(14));
		}
	}

	void GSDrawScanlineCodeGenerator::EmitSpanSetup()
	{
		using namespace Xbyak::util;
		const GSScanlineKey& k = m_key;
		const bool fb = k.fb() != 0;
		const bool sprite = k.prim == 3;

		EmitSpanLaneMask();

		// Both tables hold pairs of dwords, the frame offset first and the depth offset 4 bytes
		// on. Rows have 8 bytes per line and columns 8 bytes per four pixels, which is why the
		// group start is scaled by 2; it has to be a multiple of four.
		mov(rax, ptr[r12 + offsetof(PR, rowOffsets)]);
		lea(rsi, ptr[rax + r8 * 8]);
		mov(rax, ptr[r12 + offsetof(PR, columnOffsets)]);
		lea(rdi, ptr[rax + rbx * 2]);

		// rdx = skip x 16 (x 32): the row is seven such strides.
		static_assert(kRowSize == 7 * 4 * N);
		// rdx becomes the address of the laneStart row for this skip count: with N = 4 and 3 lanes
		// skipped it is 3 x 112 bytes in. A field read through rdx in a new case needs that case
		// added to this condition.
		if ((!sprite && ((k.fwrite && k.fge) || k.zb())) || (fb && (k.edge || k.tfx != 4 || k.iip)))
		{
			imul(edx, edx, 7);
			lea(rdx, ptr[r10 + rdx + offsetof(LD, laneStart)]);
		}

		EmitSpanDepthAndFog();
		if (fb)
			EmitSpanTextureAndColour();

#if BRONTAL_VECTOR_ISA >= 2
		// A span starting in the lower half has its upper half one step on.
		{
			Xbyak::Label upperStarts;
			if (!k.notest)
			{
				// With a skip of 4 or more the lower half is switched off and the upper half
				// already has its start values from the row, so stepping it would move it one step
				// too far.
				cmp(r13d, 4);
				jae(upperStarts, T_NEAR);
			}
			EmitHalfStep(false);
			L(upperStarts);
		}
#endif

		// The depth test overwrites r8 with the depth address, and the dither in EmitFrameWrite
		// still needs the line number.
		if (k.fwrite && k.fpsm == 2 && k.dthe)
			mov(qword[rsp], r8);
		// r9 changes meaning here, from the vertex to the base of local memory, so all vertex
		// reads have to come before this line.
		mov(r9, ptr[r12 + offsetof(PR, localMemory)]);
		if (fb && k.tfx != 4)
		{
			// With mipmaps r13 points at the table of level pointers and each fetch loads a
			// pointer from it; without them it is the pointer to the texels itself.
			if (m_mipmapFlag)
				lea(r13, ptr[r12 + offsetof(PR, textureLevels)]);
			else
				mov(r13, ptr[r12 + offsetof(PR, textureLevels)]);
		}
	}

#if BRONTAL_VECTOR_ISA >= 2
	// Eight lanes step as two groups of four. At the span's start (group false)
	// the upper half becomes the lower one stepped; at each group the lower half
	// becomes the upper one stepped, and the upper that stepped again.
	void GSDrawScanlineCodeGenerator::EmitHalfStep(bool group)
	{
		using namespace Xbyak::util;
		const GSScanlineKey& k = m_key;
		const bool sprite = k.prim == 3;
		enum Add
		{
			Float,
			Dword,
			Word,
			WordClamped,
		};
		auto add = [&](const V& d, const V& a, const V& st, Add op) {
			switch (op)
			{
				case Float: CodeGenerator::vaddps(d, a, st); break;
				case Dword: CodeGenerator::vpaddd(d, a, st); break;
				case Word: CodeGenerator::vpaddw(d, a, st); break;
				case WordClamped:
					CodeGenerator::vpaddw(d, a, st);
					// Holds the colour words at zero or above. They are shifted right as unsigned
					// values later, so a step that undershoots to -1 would otherwise come out as
					// 511.
					CodeGenerator::vpxor(V(3), V(3), V(3));
					CodeGenerator::vpmaxsw(d, d, V(3));
					break;
			}
		};
		auto step = [&](const V& r, const V& st, Add op) {
			if (group)
			{
				// Both halves of V2 start as the old upper half. One step gives the new lower half
				// and a second the new upper half: with a step of 4, lanes 0-3 and 4-7 become 8-11
				// and 12-15. groupStep therefore counts four pixels, not eight.
				CodeGenerator::vperm2i128(V(2), r, r, 0x11);
				add(V(2), V(2), st, op);
				add(r, V(2), st, op);
				CodeGenerator::vpblendd(r, V(2), r, 0xF0);
			}
			else
			{
				add(V(2), r, st, op);
				CodeGenerator::vpblendd(r, r, V(2), 0xF0);
			}
		};
		if (!sprite)
		{
			if (k.zb() && !k.zequal)
			{
				// Lanes 0-3 in depthLow, 4-7 in V(8), four doubles each.
				vbroadcastsd(V(0), qword[r10 + offsetof(LD, groupStep.z)]);
				// The new lower four depths are the old upper four plus one step and must be
				// stored before V8 moves on. When group is false, V7 and depthLow still hold the
				// values from the set-up.
				if (group)
				{
					CodeGenerator::vaddpd(V(7), V(8), V(0));
					movaps(ptr[r10 + offsetof(LD, depthLow)], V(7));
				}
				CodeGenerator::vaddpd(V(8), V(7), V(0));
			}
			if (k.fwrite && k.fge)
			{
				vpbroadcastw(V(0), word[r10 + offsetof(LD, groupStep.f)]);
				step(V(9), V(0), Word);
			}
		}
		if (k.fb())
		{
			if (k.tfx != 4)
			{
				vbroadcasti128(V(0), ptr[r10 + offsetof(LD, groupStep.stq)]);
				if (k.fst)
				{
					CodeGenerator::vpshufd(V(1), V(0), 0);
					step(V(10), V(1), Dword);
					if (!(sprite && !k.mmin))
					{
						CodeGenerator::vpshufd(V(1), V(0), 0x55);
						step(V(11), V(1), Dword);
					}
				}
				else
				{
					CodeGenerator::vshufps(V(1), V(0), V(0), 0);
					step(V(10), V(1), Float);
					CodeGenerator::vshufps(V(1), V(0), V(0), 0x55);
					step(V(11), V(1), Float);
					CodeGenerator::vshufps(V(1), V(0), V(0), 0xAA);
					step(V(12), V(1), Float);
				}
			}
			if (!(k.tfx == 1 && k.tcc))
			{
				if (k.iip)
				{
					vpbroadcastq(V(0), qword[r10 + offsetof(LD, groupStep.c)]);
					CodeGenerator::vpshufd(V(1), V(0), 0);
					step(V(13), V(1), WordClamped);
					CodeGenerator::vpshufd(V(1), V(0), 0x55);
					step(V(14), V(1), WordClamped);
				}
				CodeGenerator::vmovdqa(V(5), V(13));
				CodeGenerator::vmovdqa(V(6), V(14));
			}
		}
	}
#endif

	void GSDrawScanlineCodeGenerator::EmitSpanStep()
	{
		using namespace Xbyak::util;
		const GSScanlineKey& k = m_key;
		sub(ecx, N);
		// One 8-byte column entry per four pixels, so 8-lane code moves on by two entries.
		add(rdi, 8 * (N / 4));
#if BRONTAL_VECTOR_ISA >= 2
		EmitHalfStep(true);
#else
		const bool sprite = k.prim == 3;
		if (!sprite)
		{
			if (k.zb() && !k.zequal)
			{
				if (kWide)
					vbroadcastsd(V(7), qword[r10 + offsetof(LD, groupStep.z)]);
				else
					movddup(V(7), ptr[r10 + offsetof(LD, groupStep.z)]);
				// V7 holds the step while V8 is advanced, then takes the stored low half on top.
				// Its old content cannot be relied on, as the texture code and the depth write use
				// it.
				addpd(V(8), V(7));
				addpd(V(7), ptr[r10 + offsetof(LD, depthLow)]);
				movaps(ptr[r10 + offsetof(LD, depthLow)], V(7));
			}
			if (k.fwrite && k.fge)
			{
				if (kWide)
				{
					vpbroadcastw(V(0), word[r10 + offsetof(LD, groupStep.f)]);
					paddw(V(9), V(0));
				}
				else
					paddw(V(9), ptr[r10 + offsetof(LD, groupStep.f)]);
			}
		}
		if (k.fb())
		{
			if (k.tfx != 4)
			{
				if (k.fst)
				{
					if (kWide)
						vbroadcasti128(V(0), ptr[r10 + offsetof(LD, groupStep.stq)]);
					else
						movdqa(V(0), ptr[r10 + offsetof(LD, groupStep.stq)]);
					pshufd(V(1), V(0), 0);
					paddd(V(10), V(1));
					if (!(sprite && !k.mmin))
					{
						pshufd(V(1), V(0), 0x55);
						paddd(V(11), V(1));
					}
				}
				else
				{
					if (kWide)
						vbroadcastf128(V(1), ptr[r10 + offsetof(LD, groupStep.stq)]);
					else
						movaps(V(1), ptr[r10 + offsetof(LD, groupStep.stq)]);
					if (avxEnabled)
					{
						vshufps(V(2), V(1), V(1), 0);
						vshufps(V(3), V(1), V(1), 0x55);
						vshufps(V(1), V(1), V(1), 0xAA);
					}
					else
					{
						movaps(V(2), V(1));
						movaps(V(3), V(1));
						shufps(V(2), V(2), 0);
						shufps(V(3), V(3), 0x55);
						shufps(V(1), V(1), 0xAA);
					}
					addps(V(10), V(2));
					addps(V(11), V(3));
					addps(V(12), V(1));
				}
			}
			if (!(k.tfx == 1 && k.tcc))
			{
				if (k.iip)
				{
					if (kWide)
						vpbroadcastq(V(0), qword[r10 + offsetof(LD, groupStep.c)]);
					else
						movdqa(V(0), ptr[r10 + offsetof(LD, groupStep.c)]);
					pshufd(V(5), V(0), 0);
					pshufd(V(6), V(0), 0x55);
					paddw(V(13), V(5));
					paddw(V(14), V(6));
					pxor(V(0), V(0));
					pmaxsw(V(13), V(0));
					pmaxsw(V(14), V(0));
				}
				movdqa(V(5), V(13));
				movdqa(V(6), V(14));
			}
		}
#endif
		if (!k.notest)
		{
			if (!kWide)
			{
				// Only trailing lanes can be off after the first group, so the mask is replaced,
				// not merged. That also clears the failures the last group's tests left in V15.
				mov(eax, ecx);
				sar(eax, 31);
				and_(eax, ecx);
				shl(eax, 4);
				cdqe();
				movdqa(V(15), ptr[r14 + rax + 7 * 16]);
			}
			else
			{
				xor_(r8d, r8d);
				mov(eax, ecx);
				neg(eax);
				cmovs(eax, r8d);
				CodeGenerator::vpmovsxbd(V(15), ptr[r14 + rax]);
			}
		}
	}

	// ---- Tests, reads and writes -----------------------------------------

	void GSDrawScanlineCodeGenerator::EmitRejectCheck(const Xmm& mask)
	{
		using namespace Xbyak::util;
		// When all lanes have failed, the jump skips the remaining stages, writes included. The
		// step rebuilds V5, V6, V7 and V15, so a group may be left halfway through.
		pmovmskb(eax, mask);
		cmp(eax, kWide ? -1 : 0xFFFF);
		je(m_step, T_NEAR);
	}

	void GSDrawScanlineCodeGenerator::EmitPixelRead(const Xmm& dst, const Xmm& temp, const Xbyak::Reg64& addr)
	{
		using namespace Xbyak::util;
		const X d(dst.getIdx()), t(temp.getIdx());
		// Four pixels of a group lie in two pairs 16 bytes apart, so they are gathered from two
		// 8-byte loads; the wide code does the same 32 bytes further on for lanes 4-7.
		movq(d, ptr[r9 + addr * 2]);
		if (avxEnabled)
			CodeGenerator::vmovhps(d, d, ptr[r9 + addr * 2 + 16]);
		else
			CodeGenerator::movhps(d, ptr[r9 + addr * 2 + 16]);
		if (kWide)
		{
			movq(t, ptr[r9 + addr * 2 + 32]);
			CodeGenerator::vmovhps(t, t, ptr[r9 + addr * 2 + 48]);
			vinserti128(dst, dst, t, 1);
		}
	}

	void GSDrawScanlineCodeGenerator::EmitPixelWriteLane(const Xmm& src, const Xbyak::Reg64& addr, int i, int psm)
	{
		using namespace Xbyak::util;
		const X s(src.getIdx());
		const int lane = i & 3;
		const auto mem = ptr[r9 + addr * 2 + LaneOffset(i)];
		switch (psm)
		{
			case 0:
				if (lane == 0)
					movd(mem, s);
				else
					pextrd(mem, s, uint8_t(lane));
				break;
			case 1:
				if (lane == 0)
					movd(eax, s);
				else
					pextrd(eax, s, uint8_t(lane));
				// Replaces the low 24 bits and keeps the top byte with a double xor: new
				// 0x80112233 over old 0x7F445566 leaves 0x7F112233 in memory.
				xor_(eax, dword[r9 + addr * 2 + LaneOffset(i)]);
				and_(eax, 0xFFFFFF);
				xor_(dword[r9 + addr * 2 + LaneOffset(i)], eax);
				break;
			case 2:
				if (lane == 0)
					movd(eax, s);
				else if (avxEnabled)
					CodeGenerator::vpextrw(eax, s, uint8_t(2 * lane));
				else
					CodeGenerator::pextrw(eax, s, uint8_t(2 * lane));
				// Stores the low word of the lane, so whatever the conversion in EmitFrameWrite
				// leaves in the upper half is dropped here.
				mov(word[r9 + addr * 2 + LaneOffset(i)], ax);
				break;
			default:
				break;
		}
	}

	void GSDrawScanlineCodeGenerator::EmitPixelWrite(const Xmm& src, const Xbyak::Reg64& addr, bool depth, bool fast, int psm)
	{
		using namespace Xbyak::util;
		const X s(src.getIdx());
		auto storePair = [&](int p) {
			const uint32_t off = 16 * uint32_t(p);
			if (p & 1)
			{
				if (avxEnabled)
					CodeGenerator::vmovhps(ptr[r9 + addr * 2 + off], s);
				else
					CodeGenerator::movhps(ptr[r9 + addr * 2 + off], s);
			}
			else
				movq(ptr[r9 + addr * 2 + off], s);
		};
		// Write bits of lane i: two per lane, frame below depth per 4-lane half.
		auto laneBits = [&](int i) { return uint32_t(3) << (2 * (i & 3) + (depth ? 8 : 0) + (i >= 4 ? 16 : 0)); };
		// No write bits exist for these keys, as EmitWriteMaskCombine returns early and edx is not
		// built; every lane is stored.
		if (m_key.notest)
		{
			for (int i = 0; i < N; i++)
			{
				if (i == 4)
					vextracti128(s, src, 1);
				if (fast)
				{
					if (!(i & 1))
						storePair(i / 2);
				}
				else
					EmitPixelWriteLane(src, addr, i, psm);
			}
			return;
		}
		if (fast)
		{
			// A pair is stored if either of its lanes may be written, so the other lane is
			// rewritten too. The caller must therefore have merged the old pixels into src before
			// asking for the fast form.
			for (int p = 0; p < N / 2; p++)
			{
				// The upper half is moved into the low half of the same register, which destroys
				// lanes 0-3 of src. They have been written by then, and src cannot be used after
				// the call.
				if (p == 2)
					vextracti128(s, src, 1);
				Xbyak::Label skip;
				test(edx, laneBits(2 * p) | laneBits(2 * p + 1));
				je(skip);
				storePair(p);
				L(skip);
			}
			return;
		}
		for (int i = 0; i < N; i++)
		{
			if (i == 4)
				vextracti128(s, src, 1);
			Xbyak::Label skip;
			test(edx, laneBits(i));
			je(skip);
			EmitPixelWriteLane(src, addr, i, psm);
			L(skip);
		}
	}

	void GSDrawScanlineCodeGenerator::EmitDepthTest(const Xmm& w0, const Xmm& w1)
	{
		using namespace Xbyak::util;
		const GSScanlineKey& k = m_key;
		if (!k.zw && !k.ztest)
			return;
		// The depth halves of the row and column pairs are added and wrapped to 21 bits. The sum
		// counts 16-bit units, so the wrap covers 4 MB; r8 keeps the address for EmitDepthWrite.
		mov(r8d, ptr[rsi + 4]);
		add(r8d, ptr[rdi + 4]);
		and_(r8d, 0x1FFFFF);
		if (k.prim == 3)
		{
			if (kWide)
				vpbroadcastd(V(0), dword[r10 + offsetof(LD, spriteConst.z)]);
			else
				movdqa(V(0), ptr[r10 + offsetof(LD, spriteConst.z)]);
		}
		else
		{
			if (k.zequal)
				movdqa(V(0), V(8));
			else
			{
				const X x0(0), xw(w0.getIdx());
				if (k.zoverflow)
				{
					if (kWide)
						vbroadcastsd(w0, qword[r14 + kBias]);
					else
						movddup(w0, ptr[r14 + kBias]);
					// Relies on the nearest rounding mode, unlike the truncating conversion in the
					// other paths. Adding 2^31 back below turns 100 - 2^31 into 100 and gives the
					// full unsigned 32-bit range.
					addpd(V(7), w0);
					addpd(w0, V(8));
					if (avxEnabled)
					{
						CodeGenerator::vcvtpd2dq(x0, V(7));
						CodeGenerator::vcvtpd2dq(xw, w0);
					}
					else
					{
						CodeGenerator::cvtpd2dq(x0, V(7));
						CodeGenerator::cvtpd2dq(xw, w0);
					}
				}
				else if (avxEnabled)
				{
					CodeGenerator::vcvttpd2dq(x0, V(7));
					CodeGenerator::vcvttpd2dq(xw, V(8));
				}
				else
				{
					CodeGenerator::cvttpd2dq(x0, V(7));
					CodeGenerator::cvttpd2dq(xw, V(8));
				}
				if (kWide)
					vinserti128(V(0), V(0), xw, 1);
				else
					punpcklqdq(x0, xw);
				if (k.zoverflow)
				{
					pcmpeqd(w0, w0);
					pslld(w0, 31);
					paddd(V(0), w0);
				}
			}
			if (k.zclamp)
			{
				// The shift forms the largest value the format can hold: 0xFFFFFFFF, 0xFFFFFF or
				// 0xFFFF for zpsm 0, 1 or 2. The minimum is unsigned, so large depths are not
				// taken for negative ones.
				pcmpeqd(w0, w0);
				psrld(w0, uint8_t(8 * k.zpsm));
				OP2(pminud, V(0), w0);
			}
			if (k.zw)
				movdqa(ptr[r10 + offsetof(LD, depthValue)], V(0));
		}
		if (!k.ztest)
			return;
		EmitPixelRead(w1, w0, r8);
		// Saved before the upper bits are stripped below, because the merge in EmitDepthWrite has
		// to put back the whole dword that was in memory.
		if (k.zw && k.zpsm <= 1)
			movdqa(ptr[r10 + offsetof(LD, depthRead)], w1);
		if (k.zpsm != 0)
		{
			pslld(w1, uint8_t(8 * k.zpsm));
			psrld(w1, uint8_t(8 * k.zpsm));
		}
		else
		{
			// The compare is signed, so the top bit of both sides is flipped by subtracting
			// 0x80000000. Without it a depth of 0x80000000 would rank below 1. The narrower
			// formats have no bits up there once the read value is stripped.
			pcmpeqd(w0, w0);
			pslld(w0, 31);
			psubd(V(0), w0);
			psubd(w1, w0);
		}
		// V15 collects the lanes that fail. ztst 2 fails where the stored depth is greater, so an
		// equal one passes; ztst 3 fails where the new depth is not greater, so an equal one fails
		// too.
		if (k.ztst == 2)
		{
			pcmpgtd(w1, V(0));
			por(V(15), w1);
		}
		else if (k.ztst == 3)
		{
			pcmpgtd(V(0), w1);
			pcmpeqd(w0, w0);
			pxor(V(0), w0);
			por(V(15), V(0));
		}
		EmitRejectCheck(V(15));
	}

	void GSDrawScanlineCodeGenerator::EmitAlphaTest()
	{
		using namespace Xbyak::util;
		const GSScanlineKey& k = m_key;
		// Skips the test when failing would change nothing, for example afail 2, which only holds
		// back the frame, in a key that does not write the frame.
		const bool runs = k.afail == 0 || (k.afail == 1 && k.zw) || (k.afail == 2 && k.fwrite) || (k.afail == 3 && (k.zw || k.fpsm != 1));
		if (k.atst == 1 || !runs)
			return;
		const auto ref = ptr[r12 + offsetof(PR, alphaRef)];
		// V(1) = the alpha (from V(6)'s high halves) compared with the reference, by greater or by equal.
		const auto compare_alpha = [&](bool equal) {
			psrld(V(1), V(6), 16);
			if (kWide)
			{
				vbroadcasti128(V(0), ref);
				if (equal)
					pcmpeqd(V(1), V(0));
				else
					pcmpgtd(V(1), V(0));
			}
			else if (equal)
				pcmpeqd(V(1), ref);
			else
				pcmpgtd(V(1), ref);
		};
		switch (k.atst)
		{
			case 0:
				pcmpeqd(V(1), V(1));
				break;
			case 2:
			// Builds the mask of failing lanes. Cases 2 and 3 emit the same compare, as do 5 and 6
			// below with the sides swapped, so any difference within a pair has to be in the
			// alphaRef value.
			case 3:
				compare_alpha(false);
				break;
			case 4:
			case 7:
				compare_alpha(true);
				if (k.atst == 4)
				{
					pcmpeqd(V(0), V(0));
					pxor(V(1), V(0));
				}
				break;
			default:
				psrld(V(0), V(6), 16);
				if (kWide)
					vbroadcasti128(V(1), ref);
				else
					movdqa(V(1), ref);
				pcmpgtd(V(1), V(0));
				break;
		}
		switch (k.afail)
		{
			case 0:
				por(V(15), V(1));
				EmitRejectCheck(V(15));
				break;
			case 1: por(V(4), V(1)); break;
			case 2: por(V(3), V(1)); break;
			default:
				// Failing lanes keep their depth and only the top byte of the frame pixel; the
				// shift pair cuts the mask down to 0xFF000000, so the colour bytes are still
				// written.
				por(V(4), V(1));
				psrld(V(1), 24);
				pslld(V(1), 24);
				por(V(3), V(1));
				break;
		}
	}

	void GSDrawScanlineCodeGenerator::EmitFrameRead()
	{
		using namespace Xbyak::util;
		if (!m_key.fb())
			return;
		mov(ebx, ptr[rsi]);
		add(ebx, ptr[rdi]);
		and_(ebx, 0x1FFFFF);
		if (m_key.rfb)
			EmitPixelRead(V(2), V(0), rbx);
	}

	void GSDrawScanlineCodeGenerator::EmitDestAlphaTest()
	{
		const GSScanlineKey& k = m_key;
		if (!k.date || k.fpsm == 1)
			return;
		// datm 0 fails the lanes whose stored alpha bit is set, datm 1 those where it is clear.
		// The bit is moved to bit 31, from bit 15 for the 16-bit format, and smeared over the lane
		// to make a mask.
		if (!k.datm)
		{
			if (k.fpsm == 2)
				pslld(V(1), V(2), 16);
			else
				Copy(V(1), V(2));
			psradImm(V(1), 31);
			por(V(15), V(1));
		}
		else if (k.fpsm == 0)
		{
			pcmpeqd(V(0), V(0));
			OP3(pxor, V(1), V(2), V(0));
			psradImm(V(1), 31);
			por(V(15), V(1));
		}
		else
		{
			pxor(V(0), V(0));
			pslld(V(1), V(2), 16);
			psradImm(V(1), 31);
			pcmpeqd(V(1), V(0));
			por(V(15), V(1));
		}
		EmitRejectCheck(V(15));
	}

	void GSDrawScanlineCodeGenerator::EmitDepthWrite()
	{
		using namespace Xbyak::util;
		const GSScanlineKey& k = m_key;
		if (!k.zw)
			return;
		if (k.prim == 3)
		{
			if (kWide)
				vpbroadcastd(V(1), dword[r10 + offsetof(LD, spriteConst.z)]);
			else
				movdqa(V(1), ptr[r10 + offsetof(LD, spriteConst.z)]);
		}
		else
			movdqa(V(1), ptr[r10 + offsetof(LD, depthValue)]);
		// Puts the old depth back into the masked bytes, which is what lets the pair-wise store
		// run with one lane of a pair rejected. V4 already includes V15 here; the non-AVX blend
		// takes its mask from xmm0, hence the copy.
		if (k.ztest && k.zpsm <= 1)
		{
			if (avxEnabled)
				CodeGenerator::vpblendvb(V(1), V(1), ptr[r10 + offsetof(LD, depthRead)], V(4));
			else
			{
				movdqa(V(0), V(4));
				movdqa(V(7), ptr[r10 + offsetof(LD, depthRead)]);
				pblendvb(V(1), V(7));
			}
		}
		const bool fast = k.ztest ? k.zpsm <= 1 : (k.zpsm == 0 && k.notest);
		EmitPixelWrite(V(1), r8, true, fast, int(k.zpsm));
	}

	void GSDrawScanlineCodeGenerator::EmitFrameWrite()
	{
		using namespace Xbyak::util;
		const GSScanlineKey& k = m_key;
		if (!k.fwrite)
			return;
		if (k.fpsm == 2 && k.dthe)
		{
			mov(eax, ptr[rsp]);
			and_(eax, 3);
			shl(eax, 5);
			add(rax, ptr[r12 + offsetof(PR, ditherRows)]);
			if (kWide)
			{
				vbroadcasti128(V(0), ptr[rax]);
				paddw(V(5), V(0));
				vbroadcasti128(V(0), ptr[rax + 16]);
				paddw(V(6), V(0));
			}
			else
			{
				paddw(V(5), ptr[rax]);
				paddw(V(6), ptr[rax + 16]);
			}
		}
		// Without cclamp a channel wraps, with it the pack below saturates: 0x120 ends as 0x20 or
		// as 0xFF. The mask must come after the dither, which can push a channel out of range.
		if (!k.cclamp)
		{
			pcmpeqd(V(15), V(15));
			psrlwImm(V(15), 8);
			pand(V(5), V(15));
			pand(V(6), V(15));
		}
		// Interleaving the pair registers puts the words in the order red, green, blue, alpha
		// before they are packed to bytes. V15 is free as scratch, since the test mask has gone
		// into the write bits.
		OP3(punpckhwd, V(15), V(5), V(6));
		punpcklwd(V(5), V(6));
		packuswb(V(5), V(15));
		if (k.fba && k.fpsm != 1)
		{
			pcmpeqd(V(15), V(15));
			pslld(V(15), 31);
			por(V(5), V(15));
		}
		if (k.fpsm == 2)
		{
			mov(eax, 0x00F800F8);
			EmitBroadcastDword(V(0), eax);
			mov(eax, 0x8000F800);
			EmitBroadcastDword(V(1), eax);
			// Packs 8-bit channels into 5:5:5:1. For red 0xC0, green 0x40, blue 0x80 and alpha
			// 0xFF the parts are 0x18, 0x100, 0x4000 and 0x8000, together 0xC118. Stray bits above
			// bit 15 are ignored, because only the low word is stored.
			pand(V(0), V(5));
			pand(V(1), V(5));
			psrld(V(5), V(0), 9);
			psrld(V(0), 3);
			psrld(V(6), V(1), 16);
			psrld(V(1), 6);
			por(V(0), V(1));
			por(V(5), V(6));
			por(V(5), V(0));
		}
		int src = 5;
		if (k.rfb)
		{
			// A set mask bit keeps the old pixel's bit. The merge follows the conversion above, so
			// frameMask has to be laid out in the storage format, not as 8-bit channels.
			pand(V(2), V(3));
			pandn(V(3), V(5));
			por(V(3), V(2));
			src = 3;
		}
		// The pair store is allowed when the old pixels have just been merged in, or when 32-bit
		// pixels are written over a full group. 16-bit pixels go lane by lane in either case.
		const bool fast = k.rfb ? k.fpsm <= 1 : (k.fpsm == 0 && k.notest);
		EmitPixelWrite(V(src), rbx, false, fast, int(k.fpsm));
	}

	// ---- Texture function, fog, masks and blending ------------------------

	void GSDrawScanlineCodeGenerator::EmitTextureAlpha()
	{
		using namespace Xbyak::util;
		const GSScanlineKey& k = m_key;
		if (!k.fb())
			return;
		switch (k.tfx)
		{
			case 0:
				EmitModulate16(V(6), V(14), 1);
				EmitWidenBytes(V(6));
				if (!k.tcc)
				{
					// The vertex colour carries seven fraction bits, so 0x4000 becomes 128. Blend
					// mask 0xAA takes the odd words, which are alpha, and leaves green alone.
					psrlwImm(V(1), V(14), 7);
					pblendw(V(6), V(1), 0xAA);
				}
				break;
			case 1:
			case 3:
				if (!k.tcc)
				{
					psrlwImm(V(1), V(14), 7);
					pblendw(V(6), V(1), 0xAA);
				}
				break;
			case 2:
				psrlwImm(V(1), V(14), 7);
				if (k.tcc)
					paddusb(V(1), V(6));
				pblendw(V(6), V(1), 0xAA);
				break;
			default:
				// An interpolated colour drops its fraction here. A flat one is used as loaded, so
				// for tfx 4 flatColour must hold whole values, while textured keys shift it by 7
				// like any other.
				if (k.iip)
					psrlwImm(V(6), V(14), 7);
				break;
		}
		if (!k.aa1)
			return;
		auto coverage128 = [&](const Xmm& d) {
			// Makes 0x0080 in every word: all ones, shifted up to 0x8000 and down again. This is
			// full coverage, for pixels inside the primitive.
			pcmpeqd(d, d);
			psllw(d, 15);
			psrlwImm(d, 8);
		};
		if (!k.abe)
		{
			if (k.edge)
				movdqa(V(0), ptr[r10 + offsetof(LD, edgeCoverage)]);
			else
				coverage128(V(0));
			pblendw(V(6), V(0), 0xAA);
			return;
		}
		coverage128(V(0));
		if (k.edge)
			movdqa(V(1), ptr[r10 + offsetof(LD, edgeCoverage)]);
		else
			movdqa(V(1), V(0));
		// With blending on, coverage replaces alpha only where alpha equals 128. The two shifts
		// drop the compare result of the green word so that green is never replaced.
		pcmpeqw(V(0), V(6));
		psrld(V(0), 16);
		pslld(V(0), 16);
		pblendvb(V(6), V(1));
	}

	void GSDrawScanlineCodeGenerator::EmitMaskLoad()
	{
		using namespace Xbyak::util;
		if (m_key.fwrite)
		{
			if (kWide)
				vpbroadcastd(V(3), dword[r12 + offsetof(PR, frameMask)]);
			else
				movdqa(V(3), ptr[r12 + offsetof(PR, frameMask)]);
		}
		if (m_key.zw)
		{
			if (kWide)
				vpbroadcastd(V(4), dword[r12 + offsetof(PR, depthMask)]);
			else
				movdqa(V(4), ptr[r12 + offsetof(PR, depthMask)]);
		}
	}

	void GSDrawScanlineCodeGenerator::EmitTextureColour()
	{
		const GSScanlineKey& k = m_key;
		if (!k.fwrite)
			return;
		switch (k.tfx)
		{
			case 0:
				EmitModulate16(V(5), V(13), 1);
				EmitWidenBytes(V(5));
				break;
			case 2:
			case 3:
				// V6 already has its final alpha from EmitTextureAlpha, so it is set aside and put
				// back after green has been modulated.
				movdqa(V(1), V(6));
				EmitModulate16(V(6), V(14), 1);
				// Copies the vertex alpha over both words of its pair, so one register can be
				// added to green and then to red and blue. The clamp has to follow the addition,
				// which can pass 255.
				pshuflw(V(2), V(14), 0xF5);
				pshufhw(V(2), V(2), 0xF5);
				psrlwImm(V(2), 7);
				paddw(V(6), V(2));
				EmitWidenBytes(V(6));
				pblendw(V(6), V(1), 0xAA);
				EmitModulate16(V(5), V(13), 1);
				paddw(V(5), V(2));
				EmitWidenBytes(V(5));
				break;
			case 4:
				if (k.iip)
					psrlwImm(V(5), V(13), 7);
				break;
			default:
				break;
		}
	}

	void GSDrawScanlineCodeGenerator::EmitFog()
	{
		using namespace Xbyak::util;
		if (!m_key.fwrite || !m_key.fge)
			return;
		// Fog blends both words of the pair, and alpha must come out unchanged, so it is saved
		// first and restored at the end.
		movdqa(V(1), V(6));
		if (kWide)
			vpbroadcastd(V(0), dword[r12 + offsetof(PR, fogColourRB)]);
		else
			movdqa(V(0), ptr[r12 + offsetof(PR, fogColourRB)]);
		EmitLerp16(V(5), V(0), V(9));
		if (kWide)
			vpbroadcastd(V(0), dword[r12 + offsetof(PR, fogColourGA)]);
		else
			movdqa(V(0), ptr[r12 + offsetof(PR, fogColourGA)]);
		EmitLerp16(V(6), V(0), V(9));
		pblendw(V(6), V(1), 0xAA);
	}

	void GSDrawScanlineCodeGenerator::EmitWriteMaskCombine()
	{
		using namespace Xbyak::util;
		const GSScanlineKey& k = m_key;
		if (k.notest)
			return;
		if (k.fwrite)
			por(V(3), V(15));
		if (k.zw)
			por(V(4), V(15));
		pcmpeqd(V(1), V(1));
		if (k.fwrite && k.zw)
		{
			// A lane whose mask is all ones has nothing to write. Packing frame and depth results
			// together leaves two bits per lane after pmovmskb, the frame in bits 0-7 and the
			// depth in bits 8-15 of each half, inverted so that a set bit means write. Depth of
			// lane 2 is 0x3000, as laneBits expects.
			OP3(pcmpeqd, V(0), V(1), V(4));
			pcmpeqd(V(1), V(3));
			packssdw(V(1), V(0));
		}
		else if (k.fwrite || k.zw)
		{
			pcmpeqd(V(1), V(k.fwrite ? 3 : 4));
			packssdw(V(1), V(1));
		}
		pmovmskb(edx, V(1));
		not_(edx);
	}

	// One half of the blend: the rb pair (src 5, destination 0) or the ga
	// pair (src 6, destination 1); vector 4 holds the unblended source.
	void GSDrawScanlineCodeGenerator::EmitBlendHalf(int srcIdx, int dstIdx, bool formFactor)
	{
		using namespace Xbyak::util;
		const GSScanlineKey& k = m_key;
		const uint32_t A = k.blendA, B = k.blendB, C = k.blendC, D = k.blendD;
		const V s(srcIdx), d(dstIdx);
		// The product is zero when both terms are the same, so the result is just D: the source as
		// it stands, the destination, or zero.
		if (A == B)
		{
			if (D == 1)
				movdqa(s, d);
			else if (D == 2)
				pxor(s, s);
			return;
		}
		if (A == 1)
			movdqa(s, d);
		else if (A == 2)
			pxor(s, s);
		if (B == 0)
			psubw(s, V(4));
		else if (B == 1)
			psubw(s, d);
		// A 24-bit frame stores no alpha and the factor counts as one, so the multiplication is
		// left out.
		if (!(k.fpsm == 1 && C == 1))
		{
			if (formFactor)
			{
				if (C == 2)
				{
					// The value is not shifted as the other factors are, so alphaFix must already
					// be multiplied by 128.
					if (kWide)
						vpbroadcastw(V(15), word[r12 + offsetof(PR, alphaFix)]);
					else
						movdqa(V(15), ptr[r12 + offsetof(PR, alphaFix)]);
				}
				else if (C == 3)
					pxor(V(15), V(15)); // no factor: blend by zero
				else
				{
					// The factor is formed in the red and blue half only, while V6 still holds the
					// source alpha, and stays in V15 for the second half.
					pshuflw(V(15), V(C == 0 ? 6 : 1), 0xF5);
					pshufhw(V(15), V(15), 0xF5);
					psllw(V(15), 7);
				}
			}
			// 4 x difference x 128 x alpha, of which the high word is kept, equals difference x
			// alpha / 128: 100 with alpha 64 gives 400 x 8192 >> 16 = 50. A difference within
			// -255..255 and an alpha up to 255 both fit signed words.
			psllw(s, 2);
			pmulhw(s, V(15));
		}
		if (D == 0)
			paddw(s, V(4));
		else if (D == 1)
			paddw(s, d);
	}

	void GSDrawScanlineCodeGenerator::EmitBlend()
	{
		const GSScanlineKey& k = m_key;
		if (!k.fwrite || !(k.abe || k.aa1))
			return;
		const uint32_t A = k.blendA, B = k.blendB, C = k.blendC, D = k.blendD;
		if ((A != B && (A == 1 || B == 1 || C == 1)) || D == 1)
		{
			if (k.fpsm <= 1)
				EmitSplitBytes(V(0), V(1), V(2));
			else if (k.fpsm == 2)
			{
				// Widens 5:5:5:1 pixels to 8-bit channels in word pairs by sliding a mask of 0x1F
				// over the fields. Red moves from bit 0 to bit 3, and blue from bit 10 to bit 19,
				// the upper word of the pair.
				pcmpeqd(V(15), V(15));
				psrld(V(15), 27);
				OP3(pand, V(0), V(2), V(15));
				pslld(V(0), 3);
				pslld(V(15), 10);
				OP3(pand, V(4), V(2), V(15));
				pslld(V(4), 9);
				por(V(0), V(4));
				psrld(V(15), 5);
				OP3(pand, V(1), V(2), V(15));
				psrld(V(1), 2);
				// A word shift on purpose: 0x3E0 moved up by 10 loses everything above bit 15 and
				// leaves 0x8000, the alpha bit. Moved up by 8, that bit becomes an alpha of 128.
				psllw(V(15), 10);
				OP3(pand, V(4), V(2), V(15));
				pslld(V(4), 8);
				por(V(1), V(4));
			}
		}

		// Red and blue.
		if (k.pabe || (A != B && !(B != 0 && D != 0)))
			movdqa(V(4), V(5));
		EmitBlendHalf(5, 0, true);
		if (k.pabe)
		{
			// Bit 7 of the source alpha goes to the sign and is smeared over the lane: lanes with
			// alpha of 128 or more take the blended colour, the others keep the source.
			pslld(V(0), V(6), 8);
			psradImm(V(0), 31);
			pblendvb(V(4), V(5));
			movdqa(V(5), V(4));
		}

		// Green and alpha, with the factor of the red and blue half.
		movdqa(V(4), V(6));
		EmitBlendHalf(6, 1, false);
		if (k.pabe)
		{
			// Cuts the lane mask to its low word, so green follows the same choice while alpha
			// keeps its unblended value.
			psrld(V(0), 16);
			pblendvb(V(4), V(6));
			movdqa(V(6), V(4));
		}
		else if (k.fpsm != 1)
			pblendw(V(6), V(4), 0xAA);
	}

	// ---- Texture sampling -------------------------------------------------

	// u, v in vectors 2 and 3 as 16.16 integers.
	void GSDrawScanlineCodeGenerator::EmitCoordinates()
	{
		if (m_key.fst)
		{
			movdqa(V(2), V(10));
			movdqa(V(3), V(11));
		}
		else
		{
			OP3(divps, V(2), V(10), V(12));
			OP3(divps, V(3), V(11), V(12));
			cvttps2dq(V(2), V(2));
			cvttps2dq(V(3), V(3));
		}
	}

	// Bilinear weights: u into vector 4, v into vector 7 (from vWeight for a
	// sprite row in the 4-lane code; the 8-lane fetch reads vWeight itself).
	void GSDrawScanlineCodeGenerator::EmitWeights(bool spriteRow)
	{
		using namespace Xbyak::util;
		// Copies the fraction word of each 16.16 value over both words and keeps its top four
		// bits, so a weight runs from 0 to 15: a fraction of 0x8000 gives 8.
		pshuflw(V(4), V(2), 0xA0);
		pshufhw(V(4), V(4), 0xA0);
		psrlwImm(V(4), 12);
		if (spriteRow)
		{
			if (!kWide)
				movdqa(V(7), ptr[r10 + offsetof(LD, vWeight)]);
			return;
		}
		pshuflw(V(7), V(3), 0xA0);
		pshufhw(V(7), V(7), 0xA0);
		psrlwImm(V(7), 12);
		// The wide fetch needs V7 as scratch for the upper lanes, so the weight is spilled here
		// and read back before the vertical blend.
		if (kWide)
			movdqa(ptr[r10 + offsetof(LD, vWeight)], V(7));
	}

	// Integer parts into uv0 (vector 2), uv1 = uv0 + 1 (vector 3) with ltf, wrapped.
	void GSDrawScanlineCodeGenerator::EmitPackCoordinates(bool lod)
	{
		psradImm(V(2), 16);
		psradImm(V(3), 16);
		// Gives four u words followed by four v words in each 128-bit half, the layout of the
		// bounds. The shifted values already fit 16 bits, so the pack does not saturate.
		packssdw(V(2), V(3));
		if (m_key.ltf)
		{
			// All ones shifted right by 15 is 1 in every word. The neighbour is wrapped after the
			// addition, so at the edge of a repeating texture u + 1 comes round to the other side.
			pcmpeqd(V(0), V(0));
			psrlwImm(V(0), 15);
			OP3(paddw, V(3), V(2), V(0));
		}
		if (lod)
			EmitWrapLod(m_key.ltf);
		else
			EmitWrap(m_key.ltf);
	}

	void GSDrawScanlineCodeGenerator::EmitWrap(bool two)
	{
		using namespace Xbyak::util;
		const GSScanlineKey& k = m_key;
		const auto minAddr = ptr[r12 + offsetof(PR, uvMin)];
		const auto maxAddr = ptr[r12 + offsetof(PR, uvMax)];
		// One register of one class in the 4-lane code reads the bounds from memory; else into 1 and 5.
		const bool mixed = (k.wms == 0 || k.wms == 3) != (k.wmt == 0 || k.wmt == 3);
		if (!kWide && !two && !mixed)
		{
			EmitWrapWithBounds(minAddr, maxAddr, V(6), two);
			return;
		}
		if (kWide)
		{
			vbroadcasti128(V(1), minAddr);
			vbroadcasti128(V(5), maxAddr);
		}
		else
		{
			movdqa(V(1), minAddr);
			movdqa(V(5), maxAddr);
		}
		EmitWrapWithBounds(V(1), V(5), V(6), two);
	}

	void GSDrawScanlineCodeGenerator::EmitWrapLod(bool two)
	{
		EmitWrapWithBounds(V(5), V(6), V(1), two);
	}

	void GSDrawScanlineCodeGenerator::EmitWrapWithBounds(const Xbyak::Operand& minOp, const Xbyak::Operand& maxOp, const Xmm& t, bool two)
	{
		using namespace Xbyak::util;
		const GSScanlineKey& k = m_key;
		const bool repeatU = k.wms == 0 || k.wms == 3;
		const bool repeatV = k.wmt == 0 || k.wmt == 3;
		const bool region = (k.wms & 2) || (k.wmt & 2);
		const int regs[2] = {2, 3};
		const int count = two ? 2 : 1;
		if (repeatU && repeatV)
		{
			for (int i = 0; i < count; i++)
			{
				// In repeat mode the two bounds act as an AND mask and an OR value: with a mask of
				// 255, u = 300 becomes 44. region is set if either axis needs the OR, so the other
				// axis must have 0 in it.
				pand(V(regs[i]), minOp);
				if (region)
					por(V(regs[i]), maxOp);
			}
			return;
		}
		if (!repeatU && !repeatV)
		{
			if (!region)
				pxor(t, t);
			for (int i = 0; i < count; i++)
			{
				pmaxsw(V(regs[i]), region ? minOp : static_cast<const Xbyak::Operand&>(t));
				pminsw(V(regs[i]), maxOp);
			}
			return;
		}
		// With one axis repeating and the other clamping, both results are computed for all words
		// and uvWrapMask in V0 picks the repeated one where it is set. In the clamped axis minOp
		// is then a real lower bound.
		if (kWide)
			vbroadcasti128(V(0), ptr[r12 + offsetof(PR, uvWrapMask)]);
		else
			movdqa(V(0), ptr[r12 + offsetof(PR, uvWrapMask)]);
		for (int i = 0; i < count; i++)
		{
			const V uv(regs[i]);
			OP3(pand, t, uv, minOp);
			if (region)
				por(t, maxOp);
			pmaxsw(uv, minOp);
			pminsw(uv, maxOp);
			pblendvb(uv, t);
		}
	}

	void GSDrawScanlineCodeGenerator::EmitTextureSample()
	{
		using namespace Xbyak::util;
		const GSScanlineKey& k = m_key;
		if (!k.fb() || k.tfx == 4)
			return;
		EmitCoordinates();
		if (!k.fst && k.ltf)
		{
			// Moves the sample point back by half a texel, 0x8000 in 16.16. No shift is emitted
			// for fst keys, so their coordinates have to arrive with it applied.
			mov(eax, 0x8000);
			EmitBroadcastDword(V(1), eax);
			psubd(V(2), V(1));
			psubd(V(3), V(1));
		}
		if (k.ltf)
			EmitWeights(k.prim == 3);
		EmitPackCoordinates(false);
		EmitTexelFetch(0);
	}

	void GSDrawScanlineCodeGenerator::EmitLoadLog2Coefficient(const Xmm& d, int n)
	{
		using namespace Xbyak::util;
		if (kWide)
			vbroadcastss(d, dword[r14 + Log2Row(n)]);
		else
			movaps(d, ptr[r14 + Log2Row(n)]);
	}

	void GSDrawScanlineCodeGenerator::EmitTextureSampleLod()
	{
		using namespace Xbyak::util;
		const GSScanlineKey& k = m_key;
		if (!k.fb() || k.tfx == 4)
			return;
		if (!k.lcm)
			movdqa(V(4), V(12));
		EmitCoordinates();
		auto halfTexel = [&]() {
			mov(eax, 0x8000);
			EmitBroadcastDword(V(1), eax);
			psubd(V(2), V(1));
			psubd(V(3), V(1));
		};

		if (!k.lcm)
		{
			// e = exponent of q - 127, m = q's mantissa in [1, 2).
			pcmpeqd(V(1), V(1));
			// Leaves 127, the exponent bias, in each lane. The shifts below isolate q's exponent
			// and drop its sign.
			psrld(V(1), 25);
			pslld(V(0), V(4), 1);
			psrld(V(0), 24);
			psubd(V(0), V(1));
			OP2(cvtdq2ps, V(0), V(0));
			pslld(V(4), 9);
			psrld(V(4), 9);
			EmitLoadLog2Coefficient(V(1), 3);
			por(V(4), V(1));
			// log2(q) = ((c0 m + c1) m + c2)(m - 1) + e, never fused: every copy
			// computes the same level.
			EmitLoadLog2Coefficient(V(5), 0);
			// For m = 1.5 the bracket is about 1.1696, and times 0.5 that gives 0.585, close to
			// log2(1.5). The factor m - 1 makes the result exactly 0 at m = 1.
			EmitLoadLog2Coefficient(V(6), 1);
			mulps(V(5), V(4));
			addps(V(5), V(6));
			mulps(V(5), V(4));
			EmitLoadLog2Coefficient(V(6), 2);
			addps(V(5), V(6));
			subps(V(4), V(1));
			mulps(V(4), V(5));
			addps(V(4), V(0));
			// lod = log2(q) x lodScale + lodBias, clamped to 0..maxLod.
			mulps(V(4), ptr[r12 + offsetof(PR, lodScale)]);
			addps(V(4), ptr[r12 + offsetof(PR, lodBias)]);
			pxor(V(0), V(0));
			OP2(maxps, V(4), V(0));
			OP2(minps, V(4), ptr[r12 + offsetof(PR, maxLod)]);
			// The integer has 16 fraction bits, as the shift below shows, so lodScale, lodBias and
			// maxLod must be on that scale.
			cvtps2dq(V(4), V(4));
			if (k.mmin == 1)
			{
				// Adding half a level picks the nearest one: 1.5 is 0x18000, becomes 0x20000 and
				// selects level 2.
				mov(eax, 0x8000);
				EmitBroadcastDword(V(1), eax);
				paddd(V(4), V(1));
			}
			psrld(V(0), V(4), 16);
			movdqa(ptr[r10 + offsetof(LD, lodLaneLevel)], V(0));
			if (k.mmin == 2)
			{
				pshuflw(V(1), V(4), 0xA0);
				pshufhw(V(1), V(1), 0xA0);
				movdqa(ptr[r10 + offsetof(LD, lodLaneFraction)], V(1));
			}

			// Coordinates and bounds at each lane's level.
			if (kWide)
			{
				vpsravd(V(2), V(2), V(0));
				vpsravd(V(3), V(3), V(0));
				pxor(V(1), V(1));
				const int sources[2] = {int(offsetof(PR, uvMin)), int(offsetof(PR, uvMax))};
				for (int b = 0; b < 2; b++)
				{
					const V out(5 + b);
					vbroadcasti128(V(4), ptr[r12 + sources[b]]);
					// Widens the bounds to dwords, u in V4 and v in V7, so that each lane can be
					// shifted by its own level, then packs them back into the order the wrap
					// expects.
					OP3(punpckhwd, V(7), V(4), V(1));
					OP3(punpcklwd, V(4), V(4), V(1));
					vpsrlvd(V(4), V(4), V(0));
					vpsrlvd(V(7), V(7), V(0));
					CodeGenerator::vpackusdw(out, V(4), V(7));
				}
			}
			else
			{
				movq(V(4), ptr[r12 + offsetof(PR, uvMinMax)]);
				for (int i = 0; i < 4; i++)
				{
					// psrad shifts all lanes by one count, so the 4-lane code shifts the whole
					// register once per lane and keeps only that lane's two words. After four
					// rounds V5 and V6 are completely replaced.
					const uint8_t lanes = uint8_t(3 << (2 * i));
					movd(V(0), ptr[r10 + offsetof(LD, lodLaneLevel) + 4 * i]);
					movdqa(V(1), V(2));
					psrad(V(1), V(0));
					pblendw(V(5), V(1), lanes);
					movdqa(V(1), V(3));
					psrad(V(1), V(0));
					pblendw(V(6), V(1), lanes);
					// umin, vmin, umax, vmax of the lane's level.
					movdqa(V(1), V(4));
					psrlw(V(1), V(0));
					movd(eax, V(1));
					mov(word[r10 + offsetof(LD, lodUvMin) + 2 * i], ax);
					shr(eax, 16);
					mov(word[r10 + offsetof(LD, lodUvMin) + 8 + 2 * i], ax);
					pextrd(eax, V(1), 1);
					mov(word[r10 + offsetof(LD, lodUvMax) + 2 * i], ax);
					shr(eax, 16);
					mov(word[r10 + offsetof(LD, lodUvMax) + 8 + 2 * i], ax);
				}
				movdqa(V(2), V(5));
				movdqa(V(3), V(6));
				movdqa(V(5), ptr[r10 + offsetof(LD, lodUvMin)]);
				movdqa(V(6), ptr[r10 + offsetof(LD, lodUvMax)]);
			}
			// Saved before the half-texel shift, because the second level starts again from these
			// coordinates.
			movdqa(ptr[r10 + offsetof(LD, lodU)], V(2));
			movdqa(ptr[r10 + offsetof(LD, lodV)], V(3));
			if (kWide)
			{
				movdqa(ptr[r10 + offsetof(LD, lodUvMin)], V(5));
				movdqa(ptr[r10 + offsetof(LD, lodUvMax)], V(6));
			}
		}
		else
		{
			movd(X(0), ptr[r12 + offsetof(PR, lodLevel)]);
			psrad(V(2), X(0));
			psrad(V(3), X(0));
			movdqa(ptr[r10 + offsetof(LD, lodU)], V(2));
			movdqa(ptr[r10 + offsetof(LD, lodV)], V(3));
			// With one level for the draw the routine only reads these bounds, so they must be in
			// the local data, shifted to that level, before the span runs.
			movdqa(V(5), ptr[r10 + offsetof(LD, lodUvMin)]);
			movdqa(V(6), ptr[r10 + offsetof(LD, lodUvMax)]);
		}

		if (k.ltf)
		{
			// The half texel is taken off after the level shift, since it is half a texel of the
			// level being read. Unlike without mipmaps, this is done for fst keys as well.
			halfTexel();
			EmitWeights(false);
		}
		EmitPackCoordinates(true);
		EmitTexelFetch(0);
		if (k.mmin != 2)
			return;

		// The next level: halved coordinates and bounds, then the blend.
		movdqa(ptr[r10 + offsetof(LD, lodColourRB)], V(5));
		movdqa(ptr[r10 + offsetof(LD, lodColourGA)], V(6));
		movdqa(V(2), ptr[r10 + offsetof(LD, lodU)]);
		movdqa(V(3), ptr[r10 + offsetof(LD, lodV)]);
		psradImm(V(2), 1);
		psradImm(V(3), 1);
		movdqa(V(5), ptr[r10 + offsetof(LD, lodUvMin)]);
		movdqa(V(6), ptr[r10 + offsetof(LD, lodUvMax)]);
		psrlwImm(V(5), 1);
		psrlwImm(V(6), 1);
		if (k.ltf)
		{
			halfTexel();
			EmitWeights(false);
		}
		EmitPackCoordinates(true);
		// Slot 1 reads the pointer after the lane's own level, so the level table needs an entry
		// one past the highest level that can be selected.
		EmitTexelFetch(1);
		if (k.lcm)
			movdqa(V(0), ptr[r12 + offsetof(PR, lodFraction)]);
		else
			movdqa(V(0), ptr[r10 + offsetof(LD, lodLaneFraction)]);
		// pmulhw is signed, so the 16-bit fraction is halved and the colour difference doubled to
		// make up for it: a difference of 100 with fraction 0x8000 gives 200 x 0x4000 >> 16 = 50.
		psrlwImm(V(0), 1);
		movdqa(V(2), ptr[r10 + offsetof(LD, lodColourRB)]);
		movdqa(V(3), ptr[r10 + offsetof(LD, lodColourGA)]);
		for (int c = 0; c < 2; c++)
		{
			const V hi(5 + c), lo(2 + c);
			psubw(hi, lo);
			psllw(hi, 1);
			pmulhw(hi, V(0));
			paddw(hi, lo);
		}
	}

	// ---- Texel fetch ------------------------------------------------------

	void GSDrawScanlineCodeGenerator::EmitLoadLevelBase(int lane, int slotOffset)
	{
		using namespace Xbyak::util;
		// Writing ebx clears the upper half of rbx, so it can index the table of 8-byte pointers
		// on the next line.
		if (m_key.lcm)
			mov(ebx, ptr[r12 + offsetof(PR, lodLevel) + 4 * lane]);
		else
			mov(ebx, ptr[r10 + offsetof(LD, lodLaneLevel) + 4 * lane]);
		mov(rbx, ptr[r13 + rbx * 8 + slotOffset]);
	}

	void GSDrawScanlineCodeGenerator::EmitTexelReadLane(const Xmm& dst, const Xmm& addr, int lane, bool useRbx, bool notFirst)
	{
		using namespace Xbyak::util;
		const Xbyak::Reg64 base = useRbx ? rbx : r13;
		const X d(dst.getIdx()), a(addr.getIdx());
		if (lane == 0)
			movd(eax, a);
		else
			pextrd(eax, a, uint8_t(lane));
		// A paletted texture has one byte per texel, which indexes 32-bit entries through r11;
		// otherwise the texel is read directly as a dword.
		if (m_key.tlu)
			movzx(eax, byte[base + rax]);
		const Xbyak::Reg64 table = m_key.tlu ? r11 : base;
		if (lane == 0 && !notFirst)
			movd(d, dword[table + rax * 4]);
		else
			pinsrd(d, dword[table + rax * 4], uint8_t(lane));
	}

	void GSDrawScanlineCodeGenerator::EmitTexelRead(const int* dst, const int* addr, int count, int slot)
	{
		using namespace Xbyak::util;
		const GSScanlineKey& k = m_key;
		const int slotOffset = 8 * slot;
		const bool perLane = k.mmin && !k.lcm;
		if (!kWide)
		{
			if (perLane)
			{
				// Lane by lane, the last two reads land in V0 and V2, whose other lanes still hold
				// addresses. movd would zero them, so lane 0 is inserted there with pinsrd
				// instead.
				static constexpr bool notFirst[4] = {false, false, true, true};
				for (int lane = 0; lane < 4; lane++)
				{
					EmitLoadLevelBase(lane, slotOffset);
					for (int r = 0; r < count; r++)
						EmitTexelReadLane(V(dst[r]), V(addr[r]), lane, true, notFirst[r]);
				}
				return;
			}
			if (k.mmin)
				EmitLoadLevelBase(0, slotOffset);
			for (int r = 0; r < count; r++)
				for (int lane = 0; lane < 4; lane++)
					EmitTexelReadLane(V(dst[r]), V(addr[r]), lane, k.mmin != 0, false);
			return;
		}
		if (k.mmin && k.lcm)
			EmitLoadLevelBase(0, slotOffset);
		const int temp = count == 4 ? 7 : 1;
		for (int r = 0; r < count; r++)
		{
			// Picks a register that is free at this read: V6 before it is filled, then the address
			// register the previous read used up. The gather needs destination, index and mask to
			// be three different registers.
			const int maskIdx = count == 1 ? 0 : r == 0 ? dst[1] : addr[r - 1];
			const V m(maskIdx), d(dst[r]), a(addr[r]);
			if (perLane || k.tlu)
			{
				vextracti128(X(maskIdx), a, 1);
				for (int lane = 0; lane < 4; lane++)
				{
					if (perLane)
						EmitLoadLevelBase(lane, slotOffset);
					EmitTexelReadLane(X(dst[r]), X(addr[r]), lane, k.mmin != 0, false);
					if (perLane)
						EmitLoadLevelBase(lane + 4, slotOffset);
					EmitTexelReadLane(X(temp), X(maskIdx), lane, k.mmin != 0, false);
				}
				vinserti128(d, d, X(temp), 1);
			}
			else
			{
				// The gather clears its mask as lanes complete, so it is set to all ones again
				// before each one.
				pcmpeqd(m, m);
				vpgatherdd(d, ptr[(k.mmin ? rbx : r13) + a * 4], m);
			}
		}
	}

	void GSDrawScanlineCodeGenerator::EmitTexelFetch(int slot)
	{
		using namespace Xbyak::util;
		// Rows are 2^(tw + 3) texels long: with tw = 5, texel (10, 3) is at 3 x 256 + 10 = 778.
		// The words are widened with zeros, so the wrap must have left no negative coordinate.
		const uint8_t pitch = uint8_t(m_key.tw + 3);
		pxor(V(0), V(0));
		OP3(punpcklwd, V(5), V(2), V(0));
		punpckhwd(V(2), V(0));
		pslld(V(2), pitch);
		if (m_key.ltf)
		{
			OP3(punpcklwd, V(1), V(3), V(0));
			punpckhwd(V(3), V(0));
			pslld(V(3), pitch);
			OP3(paddd, V(0), V(3), V(1));
			paddd(V(1), V(2));
			paddd(V(2), V(5));
			paddd(V(3), V(5));
			// The order is chosen so that a destination reuses only an address already consumed:
			// V5 and V6 are filled from V0 and V2, which then receive the next two reads. V4 is
			// left out because it holds the u weight.
			static constexpr int dst[4] = {5, 6, 0, 2}, addr[4] = {0, 2, 1, 3};
			EmitTexelRead(dst, addr, 4, slot);
			// Upper row from (u, v) and (u + 1, v), lower row from (u, v + 1) and (u + 1, v + 1).
			EmitSplitBytes(V(3), V(6), V(6));
			EmitSplitBytes(V(0), V(1), V(0));
			EmitLerp16Fixed4(V(0), V(3), V(4));
			EmitLerp16Fixed4(V(1), V(6), V(4));
			EmitSplitBytes(V(2), V(3), V(2));
			EmitSplitBytes(V(5), V(6), V(5));
			EmitLerp16Fixed4(V(5), V(2), V(4));
			EmitLerp16Fixed4(V(6), V(3), V(4));
			if (kWide)
				movdqa(V(7), ptr[r10 + offsetof(LD, vWeight)]);
			EmitLerp16Fixed4(V(5), V(0), V(7));
			EmitLerp16Fixed4(V(6), V(1), V(7));
			return;
		}
		paddd(V(2), V(5));
		static constexpr int dst[1] = {5}, addr[1] = {2};
		EmitTexelRead(dst, addr, 1, slot);
		EmitSplitBytes(V(5), V(6), V(5));
	}

#undef OP3
#undef OP2
} // namespace BRONTAL_ISA_NAMESPACE
