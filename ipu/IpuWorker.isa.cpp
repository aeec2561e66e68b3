// The resumable command worker, compiled once per vector-ISA level. Decoding
// arithmetic is scalar integer code; vectors only clear, copy and widen
// blocks and run the colour conversion.
#include "ipu/IpuState.h"
#include "ipu/IpuTables.h"

#include <immintrin.h>

namespace BRONTAL_ISA_NAMESPACE
{
	namespace
	{
		// Being constexpr, the tables are finished in the binary, and no start-up code using this
		// build's instructions has to fill them.
		constexpr IpuVlcTables kVlc = ipu_tables::Build();

		// Both output holds start armed, so the first macroblock of IDEC and of BDEC waits once in
		// HoldOutput. The entry pointer refers to this build's own tables, which is why it cannot
		// be shared between builds.
		IpuBuildFields s_fields = {nullptr, 0, 1, 1};

		// This build's own references to the single instances.
		IpuCommandState& s_cmd = g_ipu.cmd;
		IpuDecoderState& s_dec = g_ipu.dec;
		IpuBitstream& s_bits = g_ipu.bits;
		const IpuDmaChannel& s_ipu0 = g_ipu.ipu0;

		// ---------------------------------------------------------------
		// Bit reader

		bool EnsureSlow(uint32_t n)
		{
			// Adds quadwords until the n bits after the position are held. At position 120 with
			// one quadword and n = 16, 128 is less than 136, so the second slot is filled.
			while (s_bits.quadwords_held * 128 < s_bits.bit_position + n)
			{
				// Both slots are full, so there is nowhere to read into. The steps below keep the
				// position under 128 and ask for at most 64 bits, which 256 held bits cover.
				if (s_bits.quadwords_held >= 2)
					return true;
				// With the FIFO dry neither the position nor the count moves, so the caller can
				// ask for the same bits again later.
				if (!IpuInFifo::ReadQuadword(s_bits.qwords[s_bits.quadwords_held]))
					return false;
				s_bits.quadwords_held++;
			}
			return true;
		}

		// Makes the next n bits readable without consuming them. On false the caller has to flag
		// input_stalled itself and record where to resume.
		inline bool Ensure(uint32_t n)
		{
			return (s_bits.bit_position + n <= s_bits.quadwords_held * 128) || EnsureSlow(n);
		}

		// At most 24 bits, first stream bit most significant.
		uint32_t Peek(uint32_t n)
		{
			uint32_t w;
			// Loads the four bytes at the position and swaps them, so the first stream bit is on
			// top. Up to seven bits before the position are then shifted out, which leaves at
			// least 25 good ones and explains the limit of 24.
			std::memcpy(&w, &s_bits.qwords[0][0] + (s_bits.bit_position >> 3), 4);
			w = __builtin_bswap32(w) << (s_bits.bit_position & 7);
			// A shift by 32 is undefined, so a request for no bits is answered separately.
			return n ? w >> (32 - n) : 0;
		}

		// Joins two neighbouring bytes at any bit offset. At offset 3 it takes the low five bits
		// of one byte and the top three of the next; at offset 0 the second part is shifted out
		// completely.
		uint8_t StreamByte(uint32_t i)
		{
			const uint8_t* q = &s_bits.qwords[0][0];
			const uint32_t k = (s_bits.bit_position >> 3) + i, s = s_bits.bit_position & 7;
			return static_cast<uint8_t>((q[k] << s) | (q[k + 1] >> (8 - s)));
		}

		// All 32 bits valid at any position.
		uint32_t Peek32()
		{
			return (static_cast<uint32_t>(StreamByte(0)) << 24) | (static_cast<uint32_t>(StreamByte(1)) << 16) |
				(static_cast<uint32_t>(StreamByte(2)) << 8) | StreamByte(3);
		}

		// Copies the next 64 bits in stream order. The caller has to ensure them first and consume
		// them afterwards.
		void Read64(uint8_t* out)
		{
			for (uint32_t i = 0; i < 8; i++)
				out[i] = StreamByte(i);
		}

		// Keeps the position within the first quadword by dropping that quadword once it is used
		// up. Position 120 plus 16 bits gives 136, which becomes 8 with the second quadword moved
		// to slot 0.
		void AfterAdvance()
		{
			if (s_bits.bit_position < 128)
				return;
			s_bits.bit_position -= 128;
			if (s_bits.quadwords_held == 2)
			{
				_mm_store_si128(reinterpret_cast<__m128i*>(s_bits.qwords[0]),
					_mm_load_si128(reinterpret_cast<const __m128i*>(s_bits.qwords[1])));
				s_bits.quadwords_held = 1;
			}
			else
			{
				// No second quadword was held, so slot 0 is refilled from the FIFO. If that is
				// empty, nothing is held, and the next Ensure fetches it.
				s_bits.quadwords_held = IpuInFifo::ReadQuadword(s_bits.qwords[0]) ? 1 : 0;
			}
		}

		void ConsumeSlow(uint32_t n)
		{
			// The position moves even when the FIFO is dry; the flag records that bits were
			// missing.
			if (!Ensure(n))
				s_cmd.input_stalled = true;
			s_bits.bit_position += n;
			AfterAdvance();
		}

		// Within the first quadword held: nothing to fetch and nothing to drop.
		inline void Consume(uint32_t n)
		{
			// Landing exactly on 128 must not take the short path, because the finished quadword
			// would then stay in slot 0. With nothing held the slow path is needed as well, to
			// fetch.
			const uint32_t to = s_bits.bit_position + n;
			if (__builtin_expect(to < 128 && s_bits.quadwords_held != 0, 1))
				s_bits.bit_position = to;
			else
				ConsumeSlow(n);
		}

		// Peek does not check for input, so the caller has to have ensured the bits. The value is
		// taken before the position moves, since consuming may shift the quadwords.
		uint32_t Get(uint32_t n)
		{
			const uint32_t v = Peek(n);
			Consume(n);
			return v;
		}

		void Align()
		{
			// Rounds up to a whole byte: 13 becomes 16, and 16 stays.
			s_bits.bit_position = (s_bits.bit_position + 7) & ~7u;
			// The held bits have to reach the rounded position before AfterAdvance may drop a
			// quadword.
			while (s_bits.quadwords_held * 128 < s_bits.bit_position)
			{
				if (s_bits.quadwords_held >= 2 || !IpuInFifo::ReadQuadword(s_bits.qwords[s_bits.quadwords_held]))
				{
					s_cmd.input_stalled = true;
					break;
				}
				s_bits.quadwords_held++;
			}
			AfterAdvance();
		}

		// The check after a macroblock: false when it stopped for input.
		bool CheckStartCode(int sub_state)
		{
			// Recorded before the first wait, so that a stall at any point below comes back to
			// this check.
			s_cmd.sub_state = sub_state;
			if (!Ensure(8))
			{
				s_cmd.input_stalled = true;
				return false;
			}
			// A non-zero byte means that more data follows directly; neither SCD nor ECD is set,
			// and the position stays unaligned.
			if (Peek(8) != 0)
				return true;
			Align();
			uint32_t v;
			for (;;)
			{
				if (!Ensure(24))
				{
					s_cmd.input_stalled = true;
					return false;
				}
				// Zero bytes are dropped one at a time until the 24 bits hold something. Bytes 00
				// 00 00 01 lose the first byte and then read as 1.
				v = Peek(24);
				if (v != 0)
					break;
				Consume(8);
			}
			// The value 1 is the start code prefix 00 00 01. Anything else after the zeros, such
			// as 00 00 05, counts as an error. The bits found are left in the stream.
			IpuSetCtrl(IpuCtrl() | (v == 1 ? IPU_CTRL_SCD : IPU_CTRL_ECD));
			return true;
		}

		// Shows the next 32 bits in IPU_TOP without consuming them. The sub-state is written only
		// on a stall, so the command resumes at this last step and not at its decoding.
		bool LoadTop(int sub_state)
		{
			if (!Ensure(32))
			{
				s_cmd.input_stalled = true;
				s_cmd.sub_state = sub_state;
				return false;
			}
			IpuSetReg32(IPU_TOP, Peek32());
			return true;
		}

		void EndCommand()
		{
			// BUSY goes first, so whatever the interrupt sets off already reads the unit as idle.
			IpuSetCtrl(IpuCtrl() & ~IPU_CTRL_BUSY);
			IpuRaiseInterrupt(8);
		}

		// The ending for IDEC, BDEC, VDEC and FDEC, which have busy bits to clear in the upper
		// words of IPU_CMD and IPU_TOP. The other commands call EndCommand directly.
		void EndDecodeCommand()
		{
			IpuSetTopBusy(false);
			IpuSetCmdBusy(false);
			EndCommand();
		}

		void ResetPredictors()
		{
			// Mid-grey at the current DC precision: 128 for 0, 256 for 1, 512 for 2 and 1024 for
			// 3.
			const int16_t v = static_cast<int16_t>(128u << s_dec.intra_dc_precision);
			s_dec.dct_dc_pred[0] = s_dec.dct_dc_pred[1] = s_dec.dct_dc_pred[2] = v;
		}

		// Decoding of a macroblock waits for three things at once: bit 0x100 set in IPU0's chcr,
		// an empty output FIFO, and quadwords left for the channel to move.
		bool OutputGateOpen()
		{
			return (s_ipu0.chcr & 0x100) && IpuOfc() == 0 && s_ipu0.qwc != 0;
		}

		// ---------------------------------------------------------------
		// Inverse DCT: 32-bit wrap-around arithmetic, kept in unsigned form.

		inline int32_t Sar(uint32_t v, int s)
		{
			// The cast back to signed makes the shift copy the sign bit, which an unsigned shift
			// would not.
			return static_cast<int32_t>(v) >> s;
		}

		inline int16_t Low16(int32_t v)
		{
			// Wraps and does not clamp: 40000 becomes -25536. The vector form's row pass has to
			// wrap in the same way.
			return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v)));
		}

		inline uint32_t U(int32_t v)
		{
			// Sums and products of unsigned values wrap by definition, where signed overflow would
			// be undefined.
			return static_cast<uint32_t>(v);
		}

		// Rows first, then columns, in place. Within a line the storage order puts frequencies 0,
		// 2, 4, 6 in elements 0 to 3 and 1, 3, 5, 7 in elements 4 to 7, so the first half feeds
		// the even part and the second the odd part.
		void IdctPlain(int16_t* blk)
		{
			for (int r = 0; r < 8; r++)
			{
				int16_t* e = blk + 8 * r;
				// A row with nothing but its first element is constant. The full path would give
				// the same: for 10, (10 * 2048 + 128) >> 8 is 80, which is 10 << 3.
				if (!(e[1] | e[2] | e[3] | e[4] | e[5] | e[6] | e[7]))
				{
					const int16_t v = Low16(static_cast<int32_t>(U(e[0]) << 3));
					for (int k = 0; k < 8; k++)
						e[k] = v;
					continue;
				}
				const uint32_t e0 = U(e[0]), e1 = U(e[1]), e2 = U(e[2]), e3 = U(e[3]);
				const uint32_t e4 = U(e[4]), e5 = U(e[5]), e6 = U(e[6]), e7 = U(e[7]);
				// The 128 rounds the final shift by 8. Since the factor is 2048, rows leave this
				// pass eight times too large, and the column pass's shift by 17 takes that back
				// out.
				const uint32_t x0 = e0 * 2048 + 128;
				const uint32_t t0 = x0 + e2 * 2048, t1 = x0 - e2 * 2048;
				// One shared product serves both outputs: t2 is 2676 * e1 + 1108 * e3 and t3 is
				// 1108 * e1 - 2676 * e3. The vector form uses these expanded factors.
				uint32_t k = 1108 * (e1 + e3);
				const uint32_t t2 = k + 1568 * e1, t3 = k - 3784 * e3;
				const uint32_t a0 = t0 + t2, a1 = t1 + t3, a2 = t1 - t3, a3 = t0 - t2;
				k = 565 * (e4 + e7);
				const uint32_t u0 = k + 2276 * e4, u1 = k - 3406 * e7;
				k = 2408 * (e5 + e6);
				const uint32_t u2 = k - 799 * e6, u3 = k - 4017 * e5;
				const uint32_t b0 = u0 + u2, b3 = u1 + u3, d0 = u0 - u2, d1 = u1 - u3;
				// 181 / 256 approximates one over the square root of two. This pass multiplies
				// before it shifts.
				const uint32_t b1 = U(Sar(181 * (d0 + d1), 8)), b2 = U(Sar(181 * (d0 - d1), 8));
				e[0] = Low16(Sar(a0 + b0, 8));
				e[1] = Low16(Sar(a1 + b1, 8));
				e[2] = Low16(Sar(a2 + b2, 8));
				e[3] = Low16(Sar(a3 + b3, 8));
				e[4] = Low16(Sar(a3 - b3, 8));
				e[5] = Low16(Sar(a2 - b2, 8));
				e[6] = Low16(Sar(a1 - b1, 8));
				e[7] = Low16(Sar(a0 - b0, 8));
			}
			for (int c = 0; c < 8; c++)
			{
				int16_t* f = blk + c;
				const uint32_t f0 = U(f[0]), f1 = U(f[8]), f2 = U(f[16]), f3 = U(f[24]);
				const uint32_t f4 = U(f[32]), f5 = U(f[40]), f6 = U(f[48]), f7 = U(f[56]);
				// 32 * 2048 is half of 2^17, the rounding for the last shift. A lone DC of 80
				// leaves the row pass as 640, and (640 + 32) * 2048 >> 17 gives 10 for each
				// sample.
				const uint32_t x0 = (f0 + 32) * 2048;
				const uint32_t t0 = x0 + f2 * 2048, t1 = x0 - f2 * 2048;
				uint32_t k = 1108 * (f1 + f3);
				const uint32_t t2 = k + 1568 * f1, t3 = k - 3784 * f3;
				const uint32_t a0 = t0 + t2, a1 = t1 + t3, a2 = t1 - t3, a3 = t0 - t2;
				k = 565 * (f4 + f7);
				const uint32_t u0 = k + 2276 * f4, u1 = k - 3406 * f7;
				k = 2408 * (f5 + f6);
				const uint32_t u2 = k - 799 * f6, u3 = k - 4017 * f5;
				const uint32_t b0 = u0 + u2, b3 = u1 + u3;
				// Here the shift comes before the multiplication, the reverse of the row pass.
				// Exchanging the two would change low bits of the result, and the vector form
				// would no longer agree.
				const uint32_t s0 = U(Sar(u0 - u2, 8)), s1 = U(Sar(u1 - u3, 8));
				const uint32_t b1 = 181 * (s0 + s1), b2 = 181 * (s0 - s1);
				f[0] = Low16(Sar(a0 + b0, 17));
				f[8] = Low16(Sar(a1 + b1, 17));
				f[16] = Low16(Sar(a2 + b2, 17));
				f[24] = Low16(Sar(a3 + b3, 17));
				f[32] = Low16(Sar(a3 - b3, 17));
				f[40] = Low16(Sar(a2 - b2, 17));
				f[48] = Low16(Sar(a1 - b1, 17));
				f[56] = Low16(Sar(a0 - b0, 17));
			}
		}

		// The same transform on eight lanes. Every product and sum below equals
		// the scalar form's modulo 2^32 (the shared factors multiplied out, so
		// each pair is one exact pmaddwd of 16-bit inputs), and the shifts sit
		// where the scalar form's do, so every input gives the same bytes.
		inline __m128i Pairs(int a, int b)
		{
			// Puts a in the low and b in the high half of each lane, so that pmaddwd on
			// interleaved x and y gives x * a + y * b. The mask keeps the sign bits of a negative
			// a, such as -1609, out of b's half.
			return _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(a) & 0xFFFF)));
		}

		// Lanes 0-3 (high = false) or 4-7 of one pass, as 32-bit results.
		template <bool column, bool high>
		inline void IdctHalf(const __m128i* in, __m128i* r)
		{
			// Interleaves two inputs, so a lane holds the pair of values that one pmaddwd
			// combines.
			const auto mix = [](__m128i x, __m128i y) { return high ? _mm_unpackhi_epi16(x, y) : _mm_unpacklo_epi16(x, y); };
			const __m128i round = _mm_set1_epi32(column ? 32 * 2048 : 128);
			const __m128i k181 = _mm_set1_epi32(181);
			const __m128i p02 = mix(in[0], in[2]), p13 = mix(in[1], in[3]), p47 = mix(in[4], in[7]), p56 = mix(in[5], in[6]);
			const __m128i t0 = _mm_add_epi32(_mm_madd_epi16(p02, Pairs(2048, 2048)), round);
			const __m128i t1 = _mm_add_epi32(_mm_madd_epi16(p02, Pairs(2048, -2048)), round);
			const __m128i t2 = _mm_madd_epi16(p13, Pairs(2676, 1108)), t3 = _mm_madd_epi16(p13, Pairs(1108, -2676));
			const __m128i u0 = _mm_madd_epi16(p47, Pairs(2841, 565)), u1 = _mm_madd_epi16(p47, Pairs(565, -2841));
			// The scalar 2408 * (e5 + e6) - 799 * e6 multiplied out: 2408 * e5 + 1609 * e6, and
			// for u3 -1609 * e5 + 2408 * e6.
			const __m128i u2 = _mm_madd_epi16(p56, Pairs(2408, 1609)), u3 = _mm_madd_epi16(p56, Pairs(-1609, 2408));
			const __m128i a0 = _mm_add_epi32(t0, t2), a1 = _mm_add_epi32(t1, t3), a2 = _mm_sub_epi32(t1, t3), a3 = _mm_sub_epi32(t0, t2);
			const __m128i b0 = _mm_add_epi32(u0, u2), b3 = _mm_add_epi32(u1, u3);
			__m128i d0 = _mm_sub_epi32(u0, u2), d1 = _mm_sub_epi32(u1, u3), b1, b2;
			// The two passes round at different points, as in IdctPlain: columns shift first, rows
			// multiply first.
			if (column)
			{
				d0 = _mm_srai_epi32(d0, 8);
				d1 = _mm_srai_epi32(d1, 8);
				b1 = _mm_mullo_epi32(_mm_add_epi32(d0, d1), k181);
				b2 = _mm_mullo_epi32(_mm_sub_epi32(d0, d1), k181);
			}
			else
			{
				b1 = _mm_srai_epi32(_mm_mullo_epi32(_mm_add_epi32(d0, d1), k181), 8);
				b2 = _mm_srai_epi32(_mm_mullo_epi32(_mm_sub_epi32(d0, d1), k181), 8);
			}
			// The row pass keeps the low 16 bits of (v >> 8), sign-extended; the
			// column pass's (v >> 17) always fits 16 bits.
			const auto out = [](__m128i v) { return column ? _mm_srai_epi32(v, 17) : _mm_srai_epi32(_mm_slli_epi32(v, 8), 16); };
			r[0] = out(_mm_add_epi32(a0, b0));
			r[1] = out(_mm_add_epi32(a1, b1));
			r[2] = out(_mm_add_epi32(a2, b2));
			r[3] = out(_mm_add_epi32(a3, b3));
			r[4] = out(_mm_sub_epi32(a3, b3));
			r[5] = out(_mm_sub_epi32(a2, b2));
			r[6] = out(_mm_sub_epi32(a1, b1));
			r[7] = out(_mm_sub_epi32(a0, b0));
		}

#if BRONTAL_VECTOR_ISA >= 2
		inline __m256i Pairs256(int a, int b)
		{
			return _mm256_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(a) & 0xFFFF)));
		}

		// Both halves of IdctHalf at once: lanes 0-3 in the low 128 bits,
		// lanes 4-7 in the high ones, the same operations on each.
		template <bool column>
		inline void IdctPass(const __m128i* in, __m128i* out)
		{
			// _mm256_set_m128i takes the high half first, so the unpackhi result for lanes 4 to 7
			// comes first in the call.
			const auto mix = [](__m128i x, __m128i y) { return _mm256_set_m128i(_mm_unpackhi_epi16(x, y), _mm_unpacklo_epi16(x, y)); };
			const __m256i round = _mm256_set1_epi32(column ? 32 * 2048 : 128);
			const __m256i k181 = _mm256_set1_epi32(181);
			const __m256i p02 = mix(in[0], in[2]), p13 = mix(in[1], in[3]), p47 = mix(in[4], in[7]), p56 = mix(in[5], in[6]);
			const __m256i t0 = _mm256_add_epi32(_mm256_madd_epi16(p02, Pairs256(2048, 2048)), round);
			const __m256i t1 = _mm256_add_epi32(_mm256_madd_epi16(p02, Pairs256(2048, -2048)), round);
			const __m256i t2 = _mm256_madd_epi16(p13, Pairs256(2676, 1108)), t3 = _mm256_madd_epi16(p13, Pairs256(1108, -2676));
			const __m256i u0 = _mm256_madd_epi16(p47, Pairs256(2841, 565)), u1 = _mm256_madd_epi16(p47, Pairs256(565, -2841));
			const __m256i u2 = _mm256_madd_epi16(p56, Pairs256(2408, 1609)), u3 = _mm256_madd_epi16(p56, Pairs256(-1609, 2408));
			const __m256i a0 = _mm256_add_epi32(t0, t2), a1 = _mm256_add_epi32(t1, t3), a2 = _mm256_sub_epi32(t1, t3), a3 = _mm256_sub_epi32(t0, t2);
			const __m256i b0 = _mm256_add_epi32(u0, u2), b3 = _mm256_add_epi32(u1, u3);
			__m256i d0 = _mm256_sub_epi32(u0, u2), d1 = _mm256_sub_epi32(u1, u3), b1, b2;
			if (column)
			{
				d0 = _mm256_srai_epi32(d0, 8);
				d1 = _mm256_srai_epi32(d1, 8);
				b1 = _mm256_mullo_epi32(_mm256_add_epi32(d0, d1), k181);
				b2 = _mm256_mullo_epi32(_mm256_sub_epi32(d0, d1), k181);
			}
			else
			{
				b1 = _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_add_epi32(d0, d1), k181), 8);
				b2 = _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(d0, d1), k181), 8);
			}
			const auto put = [](__m256i v) {
				v = column ? _mm256_srai_epi32(v, 17) : _mm256_srai_epi32(_mm256_slli_epi32(v, 8), 16);
				// The values fit 16 bits by now, so the pack's saturation changes nothing. Packing
				// the two 128-bit halves with each other keeps lanes 0 to 7 in order, which a
				// 256-bit pack would not.
				return _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
			};
			out[0] = put(_mm256_add_epi32(a0, b0));
			out[1] = put(_mm256_add_epi32(a1, b1));
			out[2] = put(_mm256_add_epi32(a2, b2));
			out[3] = put(_mm256_add_epi32(a3, b3));
			out[4] = put(_mm256_sub_epi32(a3, b3));
			out[5] = put(_mm256_sub_epi32(a2, b2));
			out[6] = put(_mm256_sub_epi32(a1, b1));
			out[7] = put(_mm256_sub_epi32(a0, b0));
		}
#else
		// in[k]: input k of each lane's line; out[k]: output k, 16-bit.
		template <bool column>
		inline void IdctPass(const __m128i* in, __m128i* out)
		{
			// The 32-bit products allow four lanes per register, so each pass runs twice and the
			// halves are joined by packing.
			__m128i lo[8], hi[8];
			IdctHalf<column, false>(in, lo);
			IdctHalf<column, true>(in, hi);
			out[0] = _mm_packs_epi32(lo[0], hi[0]);
			out[1] = _mm_packs_epi32(lo[1], hi[1]);
			out[2] = _mm_packs_epi32(lo[2], hi[2]);
			out[3] = _mm_packs_epi32(lo[3], hi[3]);
			out[4] = _mm_packs_epi32(lo[4], hi[4]);
			out[5] = _mm_packs_epi32(lo[5], hi[5]);
			out[6] = _mm_packs_epi32(lo[6], hi[6]);
			out[7] = _mm_packs_epi32(lo[7], hi[7]);
		}
#endif

		// Interleaves by 16, 32 and then 64 bits; afterwards c[k] holds element k of each of the
		// eight inputs.
		inline void Transpose8x16(const __m128i* r, __m128i* c)
		{
			const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
			const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
			const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
			const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
			const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
			const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
			const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
			const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
			c[0] = _mm_unpacklo_epi64(b0, b4);
			c[1] = _mm_unpackhi_epi64(b0, b4);
			c[2] = _mm_unpacklo_epi64(b1, b5);
			c[3] = _mm_unpackhi_epi64(b1, b5);
			c[4] = _mm_unpacklo_epi64(b2, b6);
			c[5] = _mm_unpackhi_epi64(b2, b6);
			c[6] = _mm_unpacklo_epi64(b3, b7);
			c[7] = _mm_unpackhi_epi64(b3, b7);
		}

		void Idct(int16_t* blk)
		{
			// Unaligned loads and stores, so the block may lie at any address that suits its type.
			__m128i rows[8], lines[8];
			for (int r = 0; r < 8; r++)
				rows[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 8 * r));
			// Columns, so that each lane carries one row through the row pass.
			Transpose8x16(rows, lines);
			IdctPass<false>(lines, rows);
			// The row pass leaves output k of all rows in one register. Transposing again restores
			// whole rows, and those are already what the column pass takes, so no third transpose
			// is needed.
			Transpose8x16(rows, lines);
			IdctPass<true>(lines, rows);
			for (int r = 0; r < 8; r++)
				_mm_storeu_si128(reinterpret_cast<__m128i*>(blk + 8 * r), rows[r]);
		}

		uint8_t Clip(int32_t x)
		{
			// The table covers -384 to 639 only. Values outside are answered first, so the index
			// stays within its 1024 entries.
			if (x < -384)
				return 0;
			if (x > 639)
				return 255;
			return kIpuSampleClip[static_cast<size_t>(x + 384)];
		}

		// The 8-bit form: clamped samples, rows of the block cleared on the way.
		void PutBlock8Plain(int16_t* blk, uint8_t* dst, int stride)
		{
			for (int r = 0; r < 8; r++)
			{
				for (int c = 0; c < 8; c++)
					dst[r * stride + c] = Clip(blk[8 * r + c]);
				_mm_store_si128(reinterpret_cast<__m128i*>(blk + 8 * r), _mm_setzero_si128());
			}
		}

		// Unsigned saturation of a 16-bit sample is the clip table's clamp.
		void PutBlock8(int16_t* blk, uint8_t* dst, int stride)
		{
			for (int r = 0; r < 8; r++)
			{
				// An aligned load, so unlike Idct this needs the block on a 16-byte boundary.
				const __m128i row = _mm_load_si128(reinterpret_cast<const __m128i*>(blk + 8 * r));
				_mm_storel_epi64(reinterpret_cast<__m128i*>(dst + r * stride), _mm_packus_epi16(row, row));
				// IntraBlock writes only the coefficients it decodes and clears nothing itself, so
				// the next block relies on the zeros left here.
				_mm_store_si128(reinterpret_cast<__m128i*>(blk + 8 * r), _mm_setzero_si128());
			}
		}

		// Stores signed samples without clamping, since a non-intra block holds differences that
		// may be negative. The stride counts samples, not bytes.
		void PutBlock16(int16_t* blk, int16_t* dst, int stride)
		{
			for (int r = 0; r < 8; r++)
			{
				_mm_storeu_si128(reinterpret_cast<__m128i*>(dst + r * stride),
					_mm_load_si128(reinterpret_cast<const __m128i*>(blk + 8 * r)));
				_mm_store_si128(reinterpret_cast<__m128i*>(blk + 8 * r), _mm_setzero_si128());
			}
		}

		void ClearDctBlock()
		{
			// NonIntraBlock does this for a fresh block only; on a resumed one it would wipe the
			// coefficients decoded before the stall.
			for (int r = 0; r < 8; r++)
				_mm_store_si128(reinterpret_cast<__m128i*>(s_dec.dct_block + 8 * r), _mm_setzero_si128());
		}

		void ClearMacroblocks()
		{
			uint8_t* p = s_dec.mb.mb8;
			// 72 quadwords are mb8 (24) and mb16 (48), which lie one after the other. Blocks that
			// the pattern leaves out are not written later, so they have to be zero here.
			for (int i = 0; i < 72; i++)
				_mm_store_si128(reinterpret_cast<__m128i*>(p + 16 * i), _mm_setzero_si128());
		}

		void Widen8To16()
		{
			// 48 steps of 8 samples cover all 384. BDEC sends mb16 in either case, while intra
			// blocks are decoded into mb8.
			for (int i = 0; i < 48; i++)
			{
				const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s_dec.mb.mb8 + 8 * i));
				_mm_store_si128(reinterpret_cast<__m128i*>(s_dec.mb.mb16 + 8 * i), _mm_cvtepu8_epi16(b));
			}
		}

		struct BlockPlace
		{
			// Selects the DC predictor, and 0 also selects the luminance size tables.
			int component;
			int frame_start;
			// Offsets and strides are in samples. In the field layout the lower luma blocks start
			// one row down, and a stride of 32 skips every other row.
			int field_start;
			int frame_stride;
			int field_stride;
			int pattern_bit;
		};

		// Blocks are numbered from 1, and entry 0 is only a filler. Block 3 starts at 128, row 8,
		// in the frame layout, but at 16, row 1, in the field layout. Chroma has the same place in
		// both.
		constexpr BlockPlace kBlocks[7] = {
			{0, 0, 0, 0, 0, 0},
			{0, 0, 0, 16, 32, 0x20},
			{0, 8, 8, 16, 32, 0x10},
			{0, 128, 16, 16, 32, 0x08},
			{0, 136, 24, 16, 32, 0x04},
			{1, 256, 256, 8, 8, 0x02},
			{2, 320, 320, 8, 8, 0x01},
		};

		int Start(const BlockPlace& p)
		{
			// Bit 0x20 is the one that IpuDecodeMacroblockModes reads with Get(1) << 5.
			return (s_dec.macroblock_modes & 0x20) ? p.field_start : p.frame_start;
		}

		int Stride(const BlockPlace& p)
		{
			return (s_dec.macroblock_modes & 0x20) ? p.field_stride : p.frame_stride;
		}

		// ---------------------------------------------------------------
		// Coefficient tables

		constexpr const IpuDctEntry* LookupDct(uint32_t c, bool b15, bool first)
		{
			// c is the next 16 stream bits, and its leading zeros choose the table. 0x2600 is
			// below 0x4000, so for B-14 the index is 0x26 - 4 = 34: run 0, level 5, length 8.
			// Callers have to stop at values under 0x10, which would index below dct_16.
			if (c >= 0x4000)
			{
				if (b15)
					return &kVlc.dct_b15_8[(c >> 8) - 4];
				// The special first table matters only in this range, because the differing codes
				// are those that begin with 1.
				return first ? &kVlc.dct_b14_first_4[(c >> 12) - 4] : &kVlc.dct_b14_4[(c >> 12) - 4];
			}
			if (c >= 0x0400)
				return b15 ? &kVlc.dct_b15_8[(c >> 8) - 4] : &kVlc.dct_b14_8[(c >> 8) - 4];
			if (c >= 0x0200)
				return b15 ? &kVlc.dct_b15_10[(c >> 6) - 8] : &kVlc.dct_b14_10[(c >> 6) - 8];
			// From twelve bits on both tables share their codes, so b15 no longer plays a part.
			if (c >= 0x0100)
				return &kVlc.dct_12[(c >> 4) - 16];
			if (c >= 0x0080)
				return &kVlc.dct_13[(c >> 3) - 16];
			if (c >= 0x0040)
				return &kVlc.dct_14[(c >> 2) - 16];
			if (c >= 0x0020)
				return &kVlc.dct_15[(c >> 1) - 16];
			return &kVlc.dct_16[c - 16];
		}

		int32_t Saturate(int32_t v)
		{
			// The 12-bit signed range for coefficients: 3000 becomes 2047.
			return v > 2047 ? 2047 : (v < -2048 ? -2048 : v);
		}

		int32_t SignExtend(uint32_t v, int bits)
		{
			// Moves the field to the top and shifts it back with its sign: 0xFFF with 12 bits
			// gives -1. The left shift is done unsigned.
			return static_cast<int32_t>(v << (32 - bits)) >> (32 - bits);
		}

		// The codes of at least eight bits, by their first eight: one entry per
		// prefix for each table choice of an intra block.
		struct IpuDctByteTables
		{
			IpuDctEntry b14[256];
			IpuDctEntry b15[256];
		};

		constexpr IpuDctByteTables BuildByteTables()
		{
			IpuDctByteTables t{};
			// Prefixes under 4 begin with six zeros and belong to longer codes, so their entries
			// stay zero.
			for (uint32_t k = 4; k < 256; k++)
			{
				// Merges the 4-bit and the 8-bit table, so the lookup at run time needs no test
				// for the range.
				t.b14[k] = k >= 0x40 ? kVlc.dct_b14_4[(k >> 4) - 4] : kVlc.dct_b14_8[k - 4];
				t.b15[k] = kVlc.dct_b15_8[k - 4];
			}
			return t;
		}

		constexpr IpuDctByteTables kDctByte = BuildByteTables();

		// The codes of at most nine bits with their sign bit, by the first ten
		// bits: one lookup gives the whole coefficient. A zero length sends
		// the code (end of block, escape, longer codes) to the full steps.
		struct IpuDctShortEntry
		{
			uint8_t length; // code and sign
			// Counts the coefficient itself too, so the index of the last coefficient plus this is
			// the new one.
			uint8_t advance; // run + 1
			uint8_t level;
			uint8_t negative; // 0 or 0xFF
		};

		// b14 and b15 by the first ten bits; long14 and long15, the codes of
		// ten bits or more (six leading zeros) by their next ten, with the
		// sign bit not in the index.
		struct IpuDctShortTables
		{
			IpuDctShortEntry b14[1024];
			IpuDctShortEntry b15[1024];
			IpuDctShortEntry long14[1024];
			IpuDctShortEntry long15[1024];
		};

		constexpr IpuDctShortTables BuildShortTables()
		{
			IpuDctShortTables t{};
			// Under 16 the first six of the ten bits are zero, and the long tables take over.
			for (uint32_t k = 16; k < 1024; k++)
			{
				for (int table = 0; table < 2; table++)
				{
					const IpuDctEntry& e = table ? kDctByte.b15[k >> 2] : kDctByte.b14[k >> 2];
					if (e.run >= kIpuDctEndOfBlock || e.length > 9)
						continue;
					// The sign follows the code directly. For 011 with length 3 it is bit 6 of the
					// ten-bit index; the entry then has length 4 and advance 2.
					const uint8_t negative = ((k >> (9 - e.length)) & 1) ? 0xFF : 0;
					(table ? t.b15 : t.b14)[k] = IpuDctShortEntry{static_cast<uint8_t>(e.length + 1), static_cast<uint8_t>(e.run + 1), e.level, negative};
				}
			}
			// c is a whole 16-bit prefix with six leading zeros, so its low ten bits are the
			// index. After a 16-bit code the sign is the 17th bit, which is why it is left at 0
			// and read from the stream.
			for (uint32_t c = 0x10; c < 0x400; c++)
			{
				for (int table = 0; table < 2; table++)
				{
					const IpuDctEntry& e = *LookupDct(c, table != 0, false);
					if (e.run >= kIpuDctEndOfBlock)
						continue;
					(table ? t.long15 : t.long14)[c] = IpuDctShortEntry{static_cast<uint8_t>(e.length + 1), static_cast<uint8_t>(e.run + 1), e.level, 0};
				}
			}
			return t;
		}

		constexpr IpuDctShortTables kDctShort = BuildShortTables();

		// Set by tests: intra coefficients through the reader's own steps only.
		bool s_plainCoefficients = false;

		// The coefficient loop of an intra block while the held bits cover each
		// step: the same steps as IntraBlock's own loop, taken only where that
		// loop would not stall (16 bits held before a code and before a level,
		// no step ending a lone quadword), with the FIFO read where that loop
		// would read it. False when the block's codes ended here, true to take
		// the next coefficient in the loop that may wait for input.
		template <bool Mpeg1, bool B15>
		bool IntraCoefficientsRun(int16_t* blk, const uint8_t* scan, int32_t& i)
		{
			// Works on local copies of the position and the count. s_bits is out of date until the
			// end of the function, though its quadword slots are changed directly.
			uint32_t pos = s_bits.bit_position;
			uint32_t held = s_bits.quadwords_held;
			const uint8_t* bytes = &s_bits.qwords[0][0];
			const IpuDctEntry* table = B15 ? kDctByte.b15 : kDctByte.b14;
			// The entry that IntraBlock would have left as pending; it is written back on exit, so
			// both loops leave the same state.
			const IpuDctEntry* last = nullptr;
			// The first 16 bits of the code taken last by the one-lookup steps,
			// when it came after `last`.
			uint32_t lastCode = ~0u;
			bool any = false;
			const int32_t q = s_dec.quantiser_scale;
			const uint8_t* matrix = s_dec.intra_quantiser_matrix;
			int32_t at = i;
			bool more = true;
			// The bits from the position on, at least 32 of them loaded (those
			// past the held ones are never used).
			uint64_t bits = 0;
			uint32_t loaded = 0;
			// The last position with 32 bits held after it.
			int32_t fastEnd = static_cast<int32_t>(held * 128) - 32;
			const auto load = [&] {
				uint64_t w;
				// The position is under 128, so the eight bytes end at byte 23 at the latest,
				// inside the two slots. After dropping up to seven bits at least 57 are loaded.
				std::memcpy(&w, bytes + (pos >> 3), 8);
				bits = __builtin_bswap64(w) << (pos & 7);
				loaded = 64 - (pos & 7);
			};
			// Crossing into the second quadword drops the first; a lone
			// quadword is never left by these steps.
			const auto skip = [&](uint32_t n) {
				pos += n;
				bits <<= n;
				loaded -= n;
				// A step takes at most 24 bits, so one crossing at most can occur. It is reached
				// with two quadwords held, and the second becomes the first.
				if (pos >= 128)
				{
					pos -= 128;
					_mm_store_si128(reinterpret_cast<__m128i*>(s_bits.qwords[0]), _mm_load_si128(reinterpret_cast<const __m128i*>(s_bits.qwords[1])));
					held = 1;
					fastEnd = 128 - 32;
					load();
				}
				else if (loaded < 32)
				{
					load();
				}
			};
			// Where the plain steps' Ensure would fetch the second quadword, and
			// one is there to fetch: the same read, and the loop goes on.
			uint32_t u = 0;
			const auto fetch = [&] {
				if (held != 1 || g_ipu.fifos.in.count == 0)
					return false;
				IpuInFifo::ReadQuadword(s_bits.qwords[1]);
				held = 2;
				fastEnd = 256 - 32;
				load();
				// The caller's copy of the next 32 bits may include bits from the slot just
				// filled, so it is taken again.
				u = static_cast<uint32_t>(bits >> 32);
				return true;
			};
			// A starved DC differential can leave the position past the held bits.
			if (pos < 128)
				load();
			const IpuDctShortEntry* shortTable = B15 ? kDctShort.b15 : kDctShort.b14;
			const IpuDctShortEntry* longTable = B15 ? kDctShort.long15 : kDctShort.long14;
			for (;;)
			{
				// With 16 bits held past a code of at most 16 neither of the
				// plain steps' waits for input can fall inside it.
				if (static_cast<int32_t>(pos) <= fastEnd)
				{
					const uint32_t k = static_cast<uint32_t>(bits >> 54);
					IpuDctShortEntry hit = shortTable[k];
					int32_t negative = static_cast<int8_t>(hit.negative);
					if (k < 16)
					{
						// Skips the six zero bits already known and looks up the next ten.
						hit = longTable[(bits >> 48) & 0x3FF];
						// The length includes the sign, so shifting by length - 1 brings the sign
						// to the top, and the arithmetic shift spreads it to 0 or -1. The mask
						// keeps the shift count valid when the length is 0; that result is not
						// used.
						negative = static_cast<int32_t>(static_cast<int64_t>(bits << ((hit.length - 1) & 63)) >> 63);
					}
					const int32_t next = at + hit.advance;
					// A run that would leave the block is not taken here; nothing has been
					// consumed, and the steps below handle it.
					if (hit.length != 0 && next < 64)
					{
						at = next;
						// Level 3 with matrix value 16 and scale 8 is 384 >> 4 = 24. For MPEG-1
						// the next step makes an even value odd, here 23.
						int32_t m = Sar(U(hit.level) * U(matrix[at]) * U(q), 4);
						if constexpr (Mpeg1)
							m = (m - 1) | 1;
						// Saved before the bits move on. Finding the table entry from it is put
						// off until this path ends, so a run of short codes does not pay for it.
						lastCode = static_cast<uint32_t>(bits >> 48);
						skip(hit.length);
						// With negative at -1 the exclusive or and the subtraction negate m; with
						// 0 they leave it alone.
						blk[scan[at]] = static_cast<int16_t>(Saturate((m ^ negative) - negative));
						any = true;
						continue;
					}
				}
				if (lastCode != ~0u)
				{
					// Turns the saved prefix into the entry that the ordinary loop would have
					// recorded for that code.
					last = lastCode >= 0x400 ? &table[lastCode >> 8] : LookupDct(lastCode, B15, false);
					lastCode = ~0u;
				}
				// Not enough for the next code and nothing to fetch: leaves with more still true,
				// so IntraBlock's loop meets the same lack of bits and flags the stall.
				if (held * 128 < pos + 16 && !fetch())
					break;
				const uint32_t avail = held * 128 - pos;
				u = static_cast<uint32_t>(bits >> 32);
				const uint32_t c = u >> 16;
				// No code starts with twelve zero bits. The block ends here, and the bits stay in
				// the stream.
				if (c < 0x10)
				{
					more = false;
					break;
				}
				const IpuDctEntry* e = c >= 0x400 ? &table[c >> 8] : LookupDct(c, B15, false);
				const uint32_t length = e->length;
				if (e->run == kIpuDctEndOfBlock)
				{
					last = e;
					skip(length);
					more = false;
					break;
				}
				int32_t v;
				uint32_t step;
				if (e->run == kIpuDctEscape)
				{
					// Below the 6-bit escape code at the top lies the 6-bit run, and then the
					// 12-bit level at bits 8 to 19.
					const int32_t next = at + 1 + static_cast<int32_t>((u >> 20) & 63);
					if (next >= 64)
					{
						// Past the end of the block: code and run are consumed but the level is
						// not, exactly as in IntraBlock.
						last = e;
						skip(12);
						at = next;
						more = false;
						break;
					}
					// MPEG-1 levels have a varying length and are left to the ordinary loop.
					// Nothing has been consumed yet, so that loop reads the escape again from its
					// start.
					if (Mpeg1 || (avail < 12 + 16 && !fetch()))
						break;
					at = next;
					const int32_t l = SignExtend((u >> 8) & 0xFFF, 12);
					v = Sar(U(l) * U(matrix[at]) * U(q), 4);
					step = 24;
				}
				else
				{
					const int32_t next = at + 1 + e->run;
					if (next >= 64)
					{
						// Consuming the code would finish the only quadword held, and its
						// replacement is left to the ordinary loop's reader.
						if (length >= avail)
							break;
						last = e;
						skip(length);
						at = next;
						more = false;
						break;
					}
					// Stands for the wait for 16 bits before the level. It tests the length first,
					// because a code that ends the lone quadword has to be left to the ordinary
					// loop.
					if (avail < length + 16 && (length >= avail || !fetch()))
						break;
					at = next;
					int32_t m = Sar(U(e->level) * U(matrix[at]) * U(q), 4);
					if constexpr (Mpeg1)
						m = (m - 1) | 1;
					const int32_t negative = -static_cast<int32_t>((u >> (31 - length)) & 1);
					v = (m ^ negative) - negative;
					step = length + 1;
				}
				last = e;
				skip(step);
				blk[scan[at]] = static_cast<int16_t>(Saturate(v));
				any = true;
			}
			// Publishes the local reader state; from here on the other reader functions may be
			// used again.
			s_bits.bit_position = pos;
			s_bits.quadwords_held = held;
			i = at;
			if (last)
				s_fields.pending_dct_entry = last;
			// Without a new coefficient the flag keeps the value it had.
			if (any)
				s_cmd.level_pending = 0;
			return more;
		}

		// The loop built for the picture's coding: MPEG-1 or not, and the table.
		bool IntraCoefficientsHeld(int16_t* blk, const uint8_t* scan, bool b15, int32_t& i)
		{
			if (s_plainCoefficients)
				return true;
			if (s_dec.mpeg1)
				return b15 ? IntraCoefficientsRun<true, true>(blk, scan, i) : IntraCoefficientsRun<true, false>(blk, scan, i);
			return b15 ? IntraCoefficientsRun<false, true>(blk, scan, i) : IntraCoefficientsRun<false, false>(blk, scan, i);
		}

		// ---------------------------------------------------------------
		// Intra blocks (BDEC intra and IDEC); `recorded` is BDEC's step or
		// IDEC's block. False on a stall.

		bool IntraBlock(int number, bool resume, int32_t& recorded)
		{
			const BlockPlace& place = kBlocks[number];
			int16_t* blk = s_dec.dct_block;
			if (!resume)
			{
				s_cmd.dc_pending = 0;
				if (!Ensure(16))
				{
					// Tells IntraBlocks that the stop came before the DC value, so the block has
					// to start over and not resume among its coefficients.
					s_cmd.dc_pending = 1;
					s_cmd.input_stalled = true;
					recorded = number;
					return false;
				}
				IpuVlcEntry e;
				// Five ones leave the size open. For luminance the nine bits are then at least
				// 496, so 111110 followed by 000 gives index 8 * 62 - 496 = 0 and size 7.
				const uint32_t five = Peek(5);
				if (five < 31)
					e = place.component == 0 ? kVlc.dc_size_luminance_5[five] : kVlc.dc_size_chrominance_5[five];
				else if (place.component == 0)
					e = kVlc.dc_size_luminance_9[Peek(9) - 496];
				else
					e = kVlc.dc_size_chrominance_10[Peek(10) - 992];
				Consume(e.length);
				int32_t diff = 0;
				const uint32_t size = e.value;
				if (size)
				{
					// The size code and differential can outrun the 16 bits ensured.
					if (!Ensure(size))
						s_cmd.input_stalled = true;
					const uint32_t v = Get(size);
					// A leading one means a positive difference, a leading zero a negative one.
					// With size 3, 101 is 5 and 010 is 2 - 8 + 1 = -5.
					diff = ((v >> (size - 1)) & 1) ? static_cast<int32_t>(v) : static_cast<int32_t>(v) - (1 << size) + 1;
				}
				int16_t& pred = s_dec.dct_dc_pred[place.component];
				pred = Low16(pred + diff);
				// Brings DC to a common scale: eight times at precision 0, unchanged at 3. The
				// quantiser matrix is not applied to it.
				blk[0] = Low16(static_cast<int32_t>(U(pred) << (3 - (s_dec.intra_dc_precision & 3))));
			}
			const uint8_t* scan = s_dec.alternate_scan ? kIpuAlternateScan.data() : kIpuZigzagScan.data();
			const bool b15 = s_dec.intra_vlc_format && !s_dec.mpeg1;
			int32_t i = resume ? s_cmd.coefficient_index : 0;
			// The code was consumed before the stall, and only its level is still to be read.
			// Decoding a code here would lose that coefficient.
			bool pending = resume && s_cmd.level_pending;
			if (pending)
				i++;
			else if (!IntraCoefficientsHeld(blk, scan, b15, i))
				goto transform;
			for (;;)
			{
				const IpuDctEntry* e;
				if (pending)
				{
					e = s_fields.pending_dct_entry;
				}
				else
				{
					if (!Ensure(16))
					{
						s_cmd.coefficient_index = i;
						s_cmd.input_stalled = true;
						recorded = number;
						return false;
					}
					const uint32_t c = Peek(16);
					if (c < 0x10)
						break;
					e = LookupDct(c, b15, false);
					// Stored before the wait below, since a resumed call cannot peek at the
					// consumed code again.
					s_fields.pending_dct_entry = e;
					Consume(e->length);
					if (e->run == kIpuDctEndOfBlock)
						break;
					const uint32_t run = e->run == kIpuDctEscape ? Get(6) : e->run;
					// The index still points at the last coefficient, DC being 0, so the run needs
					// one more to reach the new place.
					i += 1 + static_cast<int32_t>(run);
					if (i >= 64)
						break;
				}
				pending = false;
				// 16 bits cover the longest level, the two-byte MPEG-1 form.
				if (!Ensure(16))
				{
					// Saved one lower, and the resumed call adds the one back.
					s_cmd.coefficient_index = i - 1;
					s_cmd.level_pending = 1;
					s_cmd.input_stalled = true;
					recorded = number;
					return false;
				}
				const int32_t w = s_dec.intra_quantiser_matrix[i];
				const int32_t q = s_dec.quantiser_scale;
				int32_t v;
				if (e->run == kIpuDctEscape)
				{
					if (!s_dec.mpeg1)
					{
						const int32_t l = SignExtend(Get(12), 12);
						v = Sar(U(l) * U(w) * U(q), 4);
					}
					else
					{
						const int32_t b = SignExtend(Get(8), 8);
						// In MPEG-1 a first byte of 0 or -128 announces a second one. 0x00 0x90
						// gives 144, and 0x80 0x10 gives 16 - 256 = -240.
						const int32_t l = (b == 0 || b == -128) ? static_cast<int32_t>(Get(8)) + 2 * b : b;
						const int32_t p = static_cast<int32_t>(U(l) * U(w) * U(q));
						// Makes even values odd towards zero: 384 gives 24 and then 23, and -384
						// gives -24 and then -23.
						v = p >= 0 ? ((p >> 4) - 1) | 1 : (p >> 4) | 1;
					}
				}
				else
				{
					int32_t m = Sar(U(e->level) * U(w) * U(q), 4);
					if (s_dec.mpeg1)
						m = (m - 1) | 1;
					v = Get(1) ? -m : m;
				}
				blk[scan[i]] = static_cast<int16_t>(Saturate(v));
				s_cmd.level_pending = 0;
				// Returns to the fast loop after each coefficient taken here, so one scarce moment
				// does not slow the rest of the block.
				if (!IntraCoefficientsHeld(blk, scan, b15, i))
					break;
			}
		transform:
			// The next block starts from zero; only a stall leaves another value here.
			s_cmd.coefficient_index = 0;
			Idct(blk);
			PutBlock8(blk, s_dec.mb.mb8 + Start(place), Stride(place));
			return true;
		}

		// Blocks start..6 of an intra macroblock.
		bool IntraBlocks(int32_t& recorded)
		{
			// Zero means a fresh macroblock; on a stall IntraBlock stores the number of the block
			// to come back to.
			const int start = (recorded >= 1 && recorded <= 6) ? recorded : 1;
			for (int n = start; n <= 6; n++)
			{
				// Only the block that stalled resumes, and only if its DC value was already
				// decoded. A second decoding would add the difference to the predictor twice.
				const bool resume = n == start && recorded == n && s_cmd.dc_pending == 0;
				if (!IntraBlock(n, resume, recorded))
					return false;
			}
			return true;
		}

		// ---------------------------------------------------------------
		// Non-intra blocks (BDEC)

		bool NonIntraBlock(int number)
		{
			const BlockPlace& place = kBlocks[number];
			int16_t* blk = s_dec.dct_block;
			// The step holds a block's number only after a stall inside it, so later blocks of the
			// same call start fresh.
			const bool resume = s_cmd.step == number;
			if (!resume)
				ClearDctBlock();
			const uint8_t* scan = s_dec.alternate_scan ? kIpuAlternateScan.data() : kIpuZigzagScan.data();
			const int32_t q = s_dec.quantiser_scale;
			int32_t i = resume ? s_cmd.coefficient_index : 0;
			bool pending = resume && s_cmd.level_pending;
			for (;;)
			{
				const IpuDctEntry* e;
				if (pending)
				{
					e = s_fields.pending_dct_entry;
					pending = false;
				}
				else
				{
					if (!Ensure(16))
					{
						s_cmd.coefficient_index = i;
						s_cmd.step = number;
						s_cmd.input_stalled = true;
						return false;
					}
					const uint32_t c = Peek(16);
					if (c < 0x10)
						break;
					// At index 0 the first code of the block uses the special reading of a leading
					// 1. A stall before that code keeps the index at 0, so the choice survives it.
					e = LookupDct(c, false, i == 0);
					s_fields.pending_dct_entry = e;
					Consume(e->length);
					if (e->run == kIpuDctEndOfBlock)
						break;
					const uint32_t run = e->run == kIpuDctEscape ? Get(6) : e->run;
					// Here the index already points one past the last coefficient, so unlike in
					// IntraBlock no extra one is added.
					i += static_cast<int32_t>(run);
					if (i >= 64)
						break;
				}
				if (!Ensure(16))
				{
					// The run is already included, so the resumed call uses this value as it
					// stands.
					s_cmd.coefficient_index = i;
					s_cmd.level_pending = 1;
					s_cmd.step = number;
					s_cmd.input_stalled = true;
					return false;
				}
				const int32_t w = s_dec.non_intra_quantiser_matrix[i];
				int32_t v;
				if (e->run == kIpuDctEscape)
				{
					if (!s_dec.mpeg1)
					{
						const int32_t l = SignExtend(Get(12), 12);
						const int32_t s = l >= 0 ? 1 : -1;
						// The level is doubled and moved half a step away from zero: level 3,
						// matrix 16 and scale 8 give 7 * 128 >> 5 = 28.
						v = Sar(U(2 * l + s) * U(w) * U(q), 5);
					}
					else
					{
						const int32_t b1 = SignExtend(Get(8), 8);
						const int32_t l = (b1 == 0 || b1 == -128) ? static_cast<int32_t>(Get(8)) + 2 * b1 : b1;
						const int32_t s = l >= 0 ? 1 : -1;
						// The division rounds towards zero, where the shift used for MPEG-2 rounds
						// down. The result is then made odd.
						v = static_cast<int32_t>(U(2 * l + s) * U(w) * U(q)) / 32;
						v = v >= 0 ? (v - 1) | 1 : v | 1;
					}
				}
				else
				{
					int32_t m = Sar(U(2 * e->level + 1) * U(w) * U(q), 5);
					if (s_dec.mpeg1)
						m = (m - 1) | 1;
					v = Get(1) ? -m : m;
				}
				blk[scan[i]] = static_cast<int16_t>(Saturate(v));
				i++;
				s_cmd.level_pending = 0;
			}
			s_cmd.coefficient_index = 0;
			Idct(blk);
			PutBlock16(blk, s_dec.mb.mb16 + Start(place), Stride(place));
			return true;
		}

		bool NonIntraMacroblock()
		{
			// A stalled block leaves the step at 1 or more, so the pattern code is read only once.
			// Its nine bits at most are covered by the 32 that Bdec ensured.
			if (s_cmd.step == 0)
			{
				const uint32_t w = Peek32();
				// Any one among the first three bits leads to the 7-bit table; otherwise the code
				// needs nine.
				const IpuVlcEntry e = w >= 0x20000000 ? kVlc.coded_block_pattern_7[(w >> 25) - 16] : kVlc.coded_block_pattern_9[w >> 23];
				Consume(e.length);
				s_dec.coded_block_pattern = e.value;
			}
			for (int n = s_cmd.step >= 1 ? s_cmd.step : 1; n <= 6; n++)
			{
				// A block without its bit keeps the zeros from ClearMacroblocks.
				if (!(s_dec.coded_block_pattern & kBlocks[n].pattern_bit))
					continue;
				if (!NonIntraBlock(n))
					return false;
			}
			return true;
		}

		// ---------------------------------------------------------------
		// Colour

		void ConvertYuv()
		{
			IpuYuvToRgb();
		}

		void Dither(int dither)
		{
#if BRONTAL_VECTOR_ISA >= 2
			// This build defines no dither of its own and calls the AVX one.
			isa_avx::IpuDither(s_dec.mb.rgb32, s_dec.mb.rgb16, dither);
#else
			IpuDither(s_dec.mb.rgb32, s_dec.mb.rgb16, dither);
#endif
		}

		// ---------------------------------------------------------------
		// Commands

		uint32_t IpuDecodeMacroblockModes()
		{
			// When set, the stream carries neither a motion type nor a DCT type bit, and the mode
			// is built without reading them.
			const int32_t fpfd = s_dec.frame_pred_frame_dct;
			switch (s_dec.picture_coding_type)
			{
				case 1:
				{
					if (Peek(2) == 0)
						return 0;
					const IpuVlcEntry e = kVlc.macroblock_type_i[Peek(1)];
					Consume(e.length);
					uint32_t mode = e.value;
					if (fpfd == 0)
						mode |= Get(1) << 5;
					return mode;
				}
				case 2:
				{
					// Six zeros are no code. With them ruled out, index 0 of the five-bit table
					// can only mean 000001.
					if (Peek(6) == 0)
						return 0;
					const IpuVlcEntry e = kVlc.macroblock_type_p[Peek(5)];
					Consume(e.length);
					uint32_t mode = e.value;
					// 0x80 is what Get(2) << 6 would give for the bits 10, filled in because the
					// stream leaves them out.
					if (fpfd)
						return (mode & 0x08) ? mode | 0x80 : mode;
					if (mode & 0x08)
						mode |= Get(2) << 6;
					if (mode & 0x03)
						mode |= Get(1) << 5;
					return mode;
				}
				case 3:
				{
					if (Peek(6) == 0)
						return 0;
					const IpuVlcEntry e = kVlc.macroblock_type_b[Peek(6)];
					Consume(e.length);
					uint32_t mode = e.value;
					// The code length goes into the upper half of the result for this picture
					// type; types 1 and 2 return the mode bits alone.
					const uint32_t length = static_cast<uint32_t>(e.length) << 16;
					if (fpfd)
						return mode | 0x80 | length;
					// An intra macroblock has no motion type, only the DCT type bit.
					if (mode & 0x01)
					{
						mode |= Get(1) << 5;
					}
					else
					{
						mode |= Get(2) << 6;
						if (mode & 0x02)
							mode |= Get(1) << 5;
					}
					return mode | length;
				}
				case 4:
				{
					const uint32_t bit = Get(1);
					IpuLog(" Rare MPEG command! ");
					return bit ? 0x00010001 : 0;
				}
				default:
					return 0;
			}
		}

		uint32_t VdecAddressIncrement()
		{
			s_dec.mpeg1 = (IpuCtrl() >> 23) & 1;
			const uint32_t c = Peek(16);
			IpuVlcEntry e{0, 0};
			if (c >= 0x1000)
				e = kVlc.macroblock_address_increment_5[(c >> 11) - 2];
			else if (c >= 0x0300)
				e = kVlc.macroblock_address_increment_11[(c >> 5) - 24];
			if (e.length)
			{
				Consume(e.length);
				// The length sits above the increment: code 011 has value 1 and length 3, which
				// gives 0x00030002.
				return (static_cast<uint32_t>(e.length) << 16) | (e.value + 1u);
			}
			const uint32_t first11 = c >> 5;
			// The eleven-bit escape code is reported as value 35 with length 11.
			if (first11 == 8)
			{
				Consume(11);
				return 0x000B0023;
			}
			// Stuffing is accepted only in MPEG-1 mode and reported as 34. Without MP1 it falls
			// through to the error result 0, with nothing consumed.
			if (first11 == 15 && (IpuCtrl() & IPU_CTRL_MP1))
			{
				Consume(11);
				return 0x000B0022;
			}
			return 0;
		}

		uint32_t VdecMotionCode()
		{
			if (Peek(1))
			{
				Consume(1);
				return 0x00010000;
			}
			// The 4-bit table also answers for 000011 through its slot 0. Other codes with four
			// leading zeros need the 10-bit table.
			const IpuVlcEntry e = (Peek(4) != 0 || Peek(6) == 3) ? kVlc.motion_code_4[Peek(4)] : kVlc.motion_code_10[Peek(10)];
			Consume(e.length);
			const uint32_t sign = Get(1);
			const uint32_t m = e.value + 1u;
			return (static_cast<uint32_t>(e.length) << 16) | (sign ? 0u - m : m);
		}

		void Vdec()
		{
			// The code is consumed by the time IPU_TOP is loaded. A stall there sets sub-state 1,
			// so a second call does not decode another code.
			if (s_cmd.sub_state == 0)
			{
				if (!Ensure(32))
				{
					s_cmd.input_stalled = true;
					return;
				}
				uint32_t result = 0;
				switch ((s_cmd.command >> 26) & 3)
				{
					case 0:
						result = VdecAddressIncrement();
						break;
					case 1:
					{
						// Keeps the mode decoder from reading motion or DCT type bits: the result
						// covers the macroblock type code alone.
						s_dec.frame_pred_frame_dct = 1;
						const int32_t pct = static_cast<int32_t>((IpuCtrl() >> 24) & 7);
						// A picture type of 0 in IPU_CTRL is treated as 1.
						s_dec.picture_coding_type = pct ? pct : 1;
						result = IpuDecodeMacroblockModes();
						break;
					}
					case 2:
						result = VdecMotionCode();
						break;
					default:
					{
						const IpuVlcEntry e = kVlc.dmvector[Peek(2)];
						Consume(e.length);
						result = (static_cast<uint32_t>(e.length) << 16) |
							static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(e.value)));
						break;
					}
				}
				IpuSetReg32(IPU_CMD, result);
				// A zero result is how the decoders above report a code that does not exist.
				IpuSetCtrl(result == 0 ? (IpuCtrl() | IPU_CTRL_ECD) : (IpuCtrl() & ~IPU_CTRL_ECD));
			}
			if (!LoadTop(1))
				return;
			EndDecodeCommand();
		}

		void Fdec()
		{
			if (!Ensure(32))
			{
				s_cmd.input_stalled = true;
				return;
			}
			// The word is only peeked at; nothing is consumed in this function.
			const uint32_t v = Peek32();
			IpuSetReg32(IPU_CMD, v);
			IpuSetReg32(IPU_TOP, v);
			EndDecodeCommand();
		}

		bool LoadRows(uint8_t* dst, int rows)
		{
			// The sub-state counts finished rows of eight bytes, so a stall goes on with the same
			// row. It has to be zero when a new load begins.
			while (s_cmd.sub_state < rows)
			{
				if (!Ensure(64))
				{
					s_cmd.input_stalled = true;
					return false;
				}
				Read64(dst + 8 * s_cmd.sub_state);
				Consume(64);
				s_cmd.sub_state++;
			}
			return true;
		}

		bool IpuSetIq(uint32_t word)
		{
			// Eight rows are the 64 entries; bit 27 of the command selects the matrix.
			return LoadRows((word >> 27) & 1 ? s_dec.non_intra_quantiser_matrix : s_dec.intra_quantiser_matrix, 8);
		}

		bool IpuSetVq(uint32_t)
		{
			// Four rows make 32 bytes, the sixteen 16-bit entries.
			return LoadRows(reinterpret_cast<uint8_t*>(s_dec.vq_clut), 4);
		}

		// The macroblock output of IDEC and BDEC; true when every quadword is taken.
		bool OfferOutput(uint32_t& taken)
		{
			const uint8_t* base = s_dec.mb.mb8;
			// The FIFO may take only part of the data. Index and remainder move by that part, so
			// the next offer continues behind it. The index counts quadwords from mb8, whichever
			// buffer is being sent.
			taken = IpuOutFifo::Write(base + 16 * s_dec.output_qword_index, static_cast<uint32_t>(s_dec.output_qwords_left));
			s_dec.output_qword_index += static_cast<int32_t>(taken);
			s_dec.output_qwords_left -= static_cast<int32_t>(taken);
			return s_dec.output_qwords_left == 0;
		}

		// The rest of the macroblock's output in one go, where the guest cannot
		// tell it from the rounds.
		bool OutputInBulk()
		{
			if (!IpuOutputInBulk(s_dec.mb.mb8 + 16 * s_dec.output_qword_index, static_cast<uint32_t>(s_dec.output_qwords_left)))
				return false;
			s_dec.output_qword_index += s_dec.output_qwords_left;
			s_dec.output_qwords_left = 0;
			// The same clearing as after an ordinary full output, so the next address increment is
			// summed from zero.
			s_fields.address_increment = 0;
			return true;
		}

		void HoldOutput()
		{
			s_cmd.output_stalled = false;
			s_cmd.input_stalled = false;
			// Neither stall flag remains set, so the command's return rests on its event. One
			// already pending is not scheduled again.
			if (!IpuEventPending(kIpuEventCommand))
				IpuScheduler::Schedule(kIpuEventCommand, 64);
		}

		// Sub-states 0 to 5 are set-up, wait for input, decoding, output, start code check and
		// IPU_TOP. A call enters where the last one stopped and falls through from there, so each
		// case has to work as a point of entry.
		void Bdec()
		{
			switch (s_cmd.sub_state)
			{
				case 0:
					if (s_dec.dc_reset)
						ResetPredictors();
					IpuSetCtrl(IpuCtrl() & ~IPU_CTRL_ECD);
					IpuSetReg32(IPU_TOP, 0);
					// Only in sub-state 0: after a stall the buffers already hold finished blocks.
					ClearMacroblocks();
					[[fallthrough]];
				case 1:
					if (!Ensure(32))
					{
						s_cmd.input_stalled = true;
						s_cmd.sub_state = 1;
						return;
					}
					[[fallthrough]];
				case 2:
					s_cmd.sub_state = 2;
					if (!OutputGateOpen())
					{
						s_cmd.output_stalled = true;
						return;
					}
					if (s_dec.macroblock_modes & 1)
					{
						// An intra macroblock codes all six blocks and has no pattern in the
						// stream.
						if (s_cmd.step == 0)
							s_dec.coded_block_pattern = 0x3F;
						if (!IntraBlocks(s_cmd.step))
							return;
						Widen8To16();
					}
					else if (!NonIntraMacroblock())
					{
						return;
					}
					IpuSetCtrl(IpuCtrl() & ~IPU_CTRL_SCD);
					s_dec.reported_cbp = s_dec.coded_block_pattern;
					// 48 quadwords are the 768 bytes of mb16, which starts 24 quadwords after mb8.
					s_dec.output_qwords_left = 48;
					s_dec.output_qword_index = 24;
					[[fallthrough]];
				case 3:
				{
					s_cmd.sub_state = 3;
					// The first arrival here gives up one round through HoldOutput; the second
					// goes on to the output.
					if (s_fields.bdec_output_hold)
					{
						s_fields.bdec_output_hold = 0;
						HoldOutput();
						return;
					}
					if (OutputInBulk())
					{
						s_cmd.sub_state = 4;
						return;
					}
					uint32_t taken = 0;
					if (!OfferOutput(taken))
					{
						s_cmd.output_stalled = true;
						return;
					}
					s_fields.address_increment = 0;
					if (taken > 0)
					{
						// Even when the FIFO took everything, the command returns here and checks
						// for a start code only on its next call.
						s_cmd.output_stalled = true;
						s_cmd.sub_state = 4;
						return;
					}
					[[fallthrough]];
				}
				case 4:
					if (!CheckStartCode(4))
						return;
					[[fallthrough]];
				case 5:
					if (!LoadTop(5))
						return;
					break;
				default:
					break;
			}
			// Armed again for the next BDEC.
			s_fields.bdec_output_hold = 1;
			EndDecodeCommand();
		}

		void IdecConvert()
		{
			// The order matters: the conversion fills rgb32, and Dither reads it last, after the
			// thresholds and the sign offset have been applied.
			ConvertYuv();
			IpuApplyThresholds();
			if (s_dec.pseudo_sign_offset == 1)
				IpuApplySignOffset();
			if (s_dec.output_format == 1)
			{
				Dither(s_dec.dither_enable);
				// rgb16 is 512 bytes long, 32 quadwords, and starts at (384 + 768 + 1024) / 16 =
				// 136.
				s_dec.output_qwords_left = 32;
				s_dec.output_qword_index = 136;
			}
			else
			{
				// rgb32 is 1024 bytes long and starts at (384 + 768) / 16 = 72.
				s_dec.output_qwords_left = 64;
				s_dec.output_qword_index = 72;
			}
		}

		// Sub-state 2; false when the command returns, true at the slice end.
		bool IdecMacroblocks()
		{
			for (;;)
			{
				s_cmd.sub_state = 2;
				// Steps 3 and 4 only parse the address increment and so do not wait for the output
				// side.
				if (s_cmd.step <= 2 && !OutputGateOpen())
				{
					s_cmd.output_stalled = true;
					return false;
				}
				switch (s_cmd.step)
				{
					case 0:
					{
						s_dec.macroblock_modes = static_cast<int32_t>(IpuDecodeMacroblockModes());
						if (s_dec.macroblock_modes & 0x10)
						{
							const uint32_t code = Get(5);
							// Code 10 gives 12 from the table and 20 on the linear scale.
							s_dec.quantiser_scale = s_dec.q_scale_type ? kIpuNonLinearQuantiserScale[code] : static_cast<int32_t>(code * 2);
						}
						s_dec.coded_block_pattern = 0x3F;
						s_cmd.block = 0;
						[[fallthrough]];
					}
					case 1:
						s_cmd.step = 1;
						if (!IntraBlocks(s_cmd.block))
							return false;
						IdecConvert();
						// Set as soon as the conversion is done, so a call returning for output
						// does not decode or convert again.
						s_cmd.step = 2;
						[[fallthrough]];
					case 2:
					{
						if (s_fields.idec_output_hold)
						{
							s_fields.idec_output_hold = 0;
							HoldOutput();
							return false;
						}
						if (OutputInBulk())
						{
							s_cmd.step = 3;
							return false;
						}
						uint32_t taken = 0;
						if (!OfferOutput(taken))
						{
							s_cmd.output_stalled = true;
							return false;
						}
						s_fields.address_increment = 0;
						// Returns even after a complete output; the address increment is read on a
						// later call.
						s_cmd.output_stalled = true;
						s_cmd.step = 3;
						return false;
					}
					case 3:
						// Armed again, so each macroblock of the slice is held once.
						s_fields.idec_output_hold = 1;
						for (;;)
						{
							if (!Ensure(16))
							{
								s_cmd.input_stalled = true;
								return false;
							}
							const uint32_t w = Peek(16);
							IpuVlcEntry e;
							if (w >= 0x1000)
							{
								e = kVlc.macroblock_address_increment_5[(w >> 11) - 2];
							}
							else if (w >= 0x0300)
							{
								e = kVlc.macroblock_address_increment_11[(w >> 5) - 24];
							}
							else
							{
								const uint32_t first11 = w >> 5;
								if (first11 == 8)
								{
									// Each escape adds 33 to the increment. The sum is kept
									// outside the function, because a stall may come between an
									// escape and the code that follows.
									s_fields.address_increment += 33;
									Consume(11);
									continue;
								}
								if (first11 == 15)
								{
									Consume(11);
									continue;
								}
								// No increment code follows, which ends the slice. The bits stay
								// in place for the start code check.
								IpuSetCtrl(IpuCtrl() & ~IPU_CTRL_SCD);
								s_dec.reported_cbp = s_dec.coded_block_pattern;
								return true;
							}
							Consume(e.length);
							s_fields.address_increment += e.value;
							// Table values are the increment minus one, so zero means the directly
							// following macroblock. Otherwise macroblocks were skipped and DC
							// prediction starts over.
							if (s_fields.address_increment != 0)
								ResetPredictors();
							break;
						}
						s_cmd.step = 4;
						[[fallthrough]];
					case 4:
						// The next step reads the macroblock type without checking, so its bits
						// are ensured here.
						if (!Ensure(16))
						{
							s_cmd.input_stalled = true;
							return false;
						}
						s_cmd.block = 0;
						s_cmd.step = 0;
						break;
					default:
						s_cmd.step = 0;
						break;
				}
			}
		}

		void Idec()
		{
			switch (s_cmd.sub_state)
			{
				case 0:
					// Done only at the start of the command; a resumed slice must keep its
					// predictors.
					ResetPredictors();
					IpuSetReg32(IPU_TOP, 0);
					IpuSetCtrl(IpuCtrl() & ~IPU_CTRL_ECD);
					[[fallthrough]];
				case 1:
					s_cmd.sub_state = 1;
					if (!Ensure(32))
					{
						s_cmd.input_stalled = true;
						return;
					}
					[[fallthrough]];
				case 2:
					if (!IdecMacroblocks())
						return;
					[[fallthrough]];
				case 3:
					if (!CheckStartCode(3))
						return;
					s_cmd.sub_state = 4;
					[[fallthrough]];
				default:
					if (!LoadTop(4))
						return;
					EndDecodeCommand();
					break;
			}
		}

		void CscPack()
		{
			const uint32_t word = s_cmd.command;
			const bool csc = (word >> 28) == 7;
			// A count of 0 ends the command at once, with its interrupt.
			const int32_t mbc = static_cast<int32_t>(word & 0x7FF);
			const int dte = (word >> 26) & 1;
			const int ofm = (word >> 27) & 1;
			for (;;)
			{
				if (s_cmd.macroblock_count >= mbc)
				{
					EndCommand();
					return;
				}
				// CSC takes 48 rows of 8 bytes, the 384 of mb8; PACK takes 128, the 1024 of rgb32.
				// After an output stall the rows are complete, so this passes at once and the
				// conversion is repeated from the same input.
				if (!LoadRows(csc ? s_dec.mb.mb8 : s_dec.mb.rgb32, csc ? 48 : 128))
					return;
				const uint8_t* out;
				int32_t quadwords;
				if (csc)
				{
					ConvertYuv();
					IpuApplyThresholds();
					if (ofm)
						Dither(dte);
					out = ofm ? reinterpret_cast<const uint8_t*>(s_dec.mb.rgb16) : s_dec.mb.rgb32;
					quadwords = ofm ? 32 : 64;
				}
				else
				{
					Dither(dte);
					if (ofm)
					{
						out = reinterpret_cast<const uint8_t*>(s_dec.mb.rgb16);
						quadwords = 32;
					}
					else
					{
						for (int r = 0; r < 16; r++)
						{
							for (int j = 0; j < 8; j++)
							{
								// The even pixel goes into the low nibble and the odd one into the
								// high: indices 3 and 10 give 0xA3.
								s_dec.indx4[r * 8 + j] = static_cast<uint8_t>((IpuVectorQuantize(s_dec.mb.rgb16, r, 2 * j + 1) << 4) |
									IpuVectorQuantize(s_dec.mb.rgb16, r, 2 * j));
							}
						}
						out = s_dec.indx4;
						quadwords = 8;
					}
				}
				// The step counts the quadwords already sent, so the repeated conversion goes out
				// from where the FIFO stopped taking it.
				s_cmd.step += static_cast<int32_t>(IpuOutFifo::Write(out + 16 * s_cmd.step, static_cast<uint32_t>(quadwords - s_cmd.step)));
				if (s_cmd.step < quadwords)
				{
					s_cmd.output_stalled = true;
					return;
				}
				s_cmd.macroblock_count++;
				// Cleared so that the next macroblock loads its own rows.
				s_cmd.sub_state = 0;
				s_cmd.step = 0;
			}
		}
	} // namespace

	namespace
	{
		struct ChromaTerms
		{
			__m128i r, g, b;
		};

		// What chroma row cy adds to R, G and B for its eight pairs of pixels.
		inline ChromaTerms IpuChromaRow(const uint8_t* mb8, int cy)
		{
			const __m128i k128 = _mm_set1_epi16(128);
			// The shift by 8 before a multiplication that keeps the high 16 bits makes the result
			// (cb - 128) * factor / 256. The shifted value stays within 16 signed bits, from
			// -32768 to 32512.
			const __m128i cb = _mm_slli_epi16(_mm_sub_epi16(_mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(mb8 + 256 + 8 * cy))), k128), 8);
			const __m128i cr = _mm_slli_epi16(_mm_sub_epi16(_mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(mb8 + 320 + 8 * cy))), k128), 8);
			// Terms are twice their final size, and the rounding shift after the sum halves them.
			// A cr of 228 gives 100 * 816 / 256, so 318, or about 159 in the pixel.
			const __m128i r = _mm_mulhi_epi16(cr, _mm_set1_epi16(816));
			const __m128i g = _mm_add_epi16(_mm_mulhi_epi16(cb, _mm_set1_epi16(-200)), _mm_mulhi_epi16(cr, _mm_set1_epi16(-416)));
			const __m128i b = _mm_mulhi_epi16(cb, _mm_set1_epi16(1032));
			return {r, g, b};
		}
	} // namespace

#if BRONTAL_VECTOR_ISA < 2
	namespace
	{
		// No vector constants with initialisers here: they would run at start-up
		// on processors without this build's instructions.
		alignas(16) constexpr uint8_t kDitherAdd[4][16] = {
			{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0},
			{2, 2, 2, 0, 0, 0, 0, 0, 3, 3, 3, 0, 0, 0, 0, 0},
			{0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
			{3, 3, 3, 0, 0, 0, 0, 0, 2, 2, 2, 0, 0, 0, 0, 0},
		};
		// The negative offsets are kept apart because the bytes are unsigned: adding and
		// subtracting with saturation stops at 255 and 0. A pixel has an offset in one of the two
		// tables at most, and the alpha column is zero.
		alignas(16) constexpr uint8_t kDitherSub[4][16] = {
			{4, 4, 4, 0, 0, 0, 0, 0, 3, 3, 3, 0, 0, 0, 0, 0},
			{0, 0, 0, 0, 2, 2, 2, 0, 0, 0, 0, 0, 1, 1, 1, 0},
			{3, 3, 3, 0, 0, 0, 0, 0, 4, 4, 4, 0, 0, 0, 0, 0},
			{0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 2, 2, 2, 0},
		};
	} // namespace

	void IpuYuvToRgb()
	{
		const uint8_t* mb8 = g_ipu.dec.mb.mb8;
		uint8_t* rgb = g_ipu.dec.mb.rgb32;
		const __m128i k16 = _mm_set1_epi16(16), one = _mm_set1_epi16(1);
		const __m128i alpha = _mm_set1_epi8(static_cast<char>(0x80));
		for (int cy = 0; cy < 8; cy++)
		{
			const ChromaTerms t = IpuChromaRow(mb8, cy);
			const __m128i rc = t.r, gc = t.g, bc = t.b;
			// Unpacking a register with itself doubles each term, so one chroma sample serves two
			// neighbouring pixels.
			const __m128i chroma[3][2] = {
				{_mm_unpacklo_epi16(rc, rc), _mm_unpackhi_epi16(rc, rc)},
				{_mm_unpacklo_epi16(gc, gc), _mm_unpackhi_epi16(gc, gc)},
				{_mm_unpacklo_epi16(bc, bc), _mm_unpackhi_epi16(bc, bc)},
			};
			for (int half = 0; half < 2; half++)
			{
				const int y = 2 * cy + half;
				const __m128i yv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mb8 + 16 * y));
				// Luma is scaled like chroma: (y - 16) * 596 / 256, with values under 16 held at
				// 0. The high product has to be unsigned, as 239 << 8 exceeds the signed range.
				// For y = 126 without chroma, 256 becomes (256 + 1) >> 1 = 128.
				__m128i luma[2] = {_mm_cvtepu8_epi16(yv), _mm_cvtepu8_epi16(_mm_srli_si128(yv, 8))};
				__m128i out[3];
				for (int h = 0; h < 2; h++)
					luma[h] = _mm_mulhi_epu16(_mm_slli_epi16(_mm_subs_epu16(luma[h], k16), 8), _mm_set1_epi16(596));
				for (int c = 0; c < 3; c++)
				{
					const __m128i lo = _mm_srai_epi16(_mm_adds_epi16(_mm_adds_epi16(luma[0], chroma[c][0]), one), 1);
					const __m128i hi = _mm_srai_epi16(_mm_adds_epi16(_mm_adds_epi16(luma[1], chroma[c][1]), one), 1);
					out[c] = _mm_packus_epi16(lo, hi);
				}
				// Pairs R with G and B with alpha, then interleaves the pairs into R, G, B, A
				// bytes.
				const __m128i rgLo = _mm_unpacklo_epi8(out[0], out[1]), rgHi = _mm_unpackhi_epi8(out[0], out[1]);
				const __m128i baLo = _mm_unpacklo_epi8(out[2], alpha), baHi = _mm_unpackhi_epi8(out[2], alpha);
				__m128i* dst = reinterpret_cast<__m128i*>(rgb + 64 * y);
				_mm_store_si128(dst + 0, _mm_unpacklo_epi16(rgLo, baLo));
				_mm_store_si128(dst + 1, _mm_unpackhi_epi16(rgLo, baLo));
				_mm_store_si128(dst + 2, _mm_unpacklo_epi16(rgHi, baHi));
				_mm_store_si128(dst + 3, _mm_unpackhi_epi16(rgHi, baHi));
			}
		}
	}

	void IpuDither(const uint8_t* rgb32, uint16_t* rgb16, int dither)
	{
		const __m128i m1f = _mm_set1_epi32(0x1F), m3e0 = _mm_set1_epi32(0x3E0), m7c00 = _mm_set1_epi32(0x7C00);
		const __m128i alphaMask = _mm_set1_epi32(static_cast<int>(0xFF000000u)), alpha40 = _mm_set1_epi32(0x40000000);
		const __m128i bit15 = _mm_set1_epi32(0x8000);
		for (int y = 0; y < 16; y++)
		{
			for (int g = 0; g < 4; g += 2)
			{
				__m128i words[2];
				for (int h = 0; h < 2; h++)
				{
					__m128i p = _mm_load_si128(reinterpret_cast<const __m128i*>(rgb32 + 64 * y + 16 * (g + h)));
					// Bit 15 is set where alpha is exactly 0x40; any other alpha leaves it clear.
					const __m128i a = _mm_and_si128(_mm_cmpeq_epi32(_mm_and_si128(p, alphaMask), alpha40), bit15);
					if (dither)
						p = _mm_subs_epu8(_mm_adds_epu8(p, _mm_load_si128(reinterpret_cast<const __m128i*>(kDitherAdd[y & 3]))),
							_mm_load_si128(reinterpret_cast<const __m128i*>(kDitherSub[y & 3])));
					// Moves the top five bits of each channel into place: R to bits 0-4, G to 5-9
					// and B to 10-14. A green of 128 becomes 16 << 5 = 512.
					words[h] = _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_srli_epi32(p, 3), m1f), _mm_and_si128(_mm_srli_epi32(p, 6), m3e0)),
						_mm_or_si128(_mm_and_si128(_mm_srli_epi32(p, 9), m7c00), a));
				}
				// The pack saturates as unsigned, so words with bit 15 set pass unchanged; a
				// signed pack would cut them to 0x7FFF.
				_mm_storeu_si128(reinterpret_cast<__m128i*>(rgb16 + 16 * y + 4 * g), _mm_packus_epi32(words[0], words[1]));
			}
		}
	}
#endif

#if BRONTAL_VECTOR_ISA >= 2
	// The level-1 conversion's operations on both luma rows of each chroma
	// row: lanes 0-7 of a row in the low half, 8-15 in the high one.
	void IpuYuvToRgb()
	{
		const uint8_t* mb8 = g_ipu.dec.mb.mb8;
		uint8_t* rgb = g_ipu.dec.mb.rgb32;
		const __m256i k16 = _mm256_set1_epi16(16), one = _mm256_set1_epi16(1), k596 = _mm256_set1_epi16(596);
		const __m256i alpha = _mm256_set1_epi8(static_cast<char>(0x80));
		for (int cy = 0; cy < 8; cy++)
		{
			const ChromaTerms t = IpuChromaRow(mb8, cy);
			const __m128i rc = t.r, gc = t.g, bc = t.b;
			const __m256i chroma[3] = {
				_mm256_set_m128i(_mm_unpackhi_epi16(rc, rc), _mm_unpacklo_epi16(rc, rc)),
				_mm256_set_m128i(_mm_unpackhi_epi16(gc, gc), _mm_unpacklo_epi16(gc, gc)),
				_mm256_set_m128i(_mm_unpackhi_epi16(bc, bc), _mm_unpacklo_epi16(bc, bc)),
			};
			__m256i luma[2];
			for (int half = 0; half < 2; half++)
			{
				const __m256i yv = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mb8 + 16 * (2 * cy + half))));
				luma[half] = _mm256_mulhi_epu16(_mm256_slli_epi16(_mm256_subs_epu16(yv, k16), 8), k596);
			}
			// Per channel: row 2cy in bytes 0-7 of each half, row 2cy+1 in 8-15.
			__m256i out[3];
			for (int c = 0; c < 3; c++)
			{
				const __m256i top = _mm256_srai_epi16(_mm256_adds_epi16(_mm256_adds_epi16(luma[0], chroma[c]), one), 1);
				const __m256i bottom = _mm256_srai_epi16(_mm256_adds_epi16(_mm256_adds_epi16(luma[1], chroma[c]), one), 1);
				// The pack works within each 128-bit half, which is what puts the two rows side by
				// side there.
				out[c] = _mm256_packus_epi16(top, bottom);
			}
			const __m256i rgTop = _mm256_unpacklo_epi8(out[0], out[1]), rgBottom = _mm256_unpackhi_epi8(out[0], out[1]);
			const __m256i baTop = _mm256_unpacklo_epi8(out[2], alpha), baBottom = _mm256_unpackhi_epi8(out[2], alpha);
			const __m256i rg[2] = {rgTop, rgBottom}, ba[2] = {baTop, baBottom};
			for (int half = 0; half < 2; half++)
			{
				// Pixels 0-3 and 8-11, then 4-7 and 12-15.
				const __m256i a = _mm256_unpacklo_epi16(rg[half], ba[half]), b = _mm256_unpackhi_epi16(rg[half], ba[half]);
				__m256i* dst = reinterpret_cast<__m256i*>(rgb + 64 * (2 * cy + half));
				// 0x20 joins the low halves of a and b, pixels 0 to 7, and 0x31 the high halves,
				// pixels 8 to 15. The stores are unaligned because the buffers are only guaranteed
				// 16-byte alignment.
				_mm256_storeu_si256(dst + 0, _mm256_permute2x128_si256(a, b, 0x20));
				_mm256_storeu_si256(dst + 1, _mm256_permute2x128_si256(a, b, 0x31));
			}
		}
	}
#endif

	// Hands out the live record, so a write through the reference changes what the next worker
	// call sees.
	IpuBuildFields& IpuWorkerFields()
	{
		return s_fields;
	}

	void IpuIdct(int16_t* block)
	{
		Idct(block);
	}

	void IpuIdctPlain(int16_t* block)
	{
		IdctPlain(block);
	}

	// The block has to lie on a 16-byte boundary here, which IpuIdct alone does not require.
	void IpuIdctPut8(int16_t* block, uint8_t* dst, int stride)
	{
		Idct(block);
		PutBlock8(block, dst, stride);
	}

	void IpuIdctPut8Plain(int16_t* block, uint8_t* dst, int stride)
	{
		IdctPlain(block);
		PutBlock8Plain(block, dst, stride);
	}

	void IpuSetPlainCoefficients(bool plain)
	{
		// Changes this build only; each build has its own flag.
		s_plainCoefficients = plain;
	}

	void IpuWorker()
	{
		// The top four bits select the command. A stalled command simply returns, and a later call
		// with the same command word picks it up from s_cmd, so no function here may keep progress
		// in locals.
		switch (s_cmd.command >> 28)
		{
			case 1: Idec(); break;
			case 2: Bdec(); break;
			case 3: Vdec(); break;
			case 4: Fdec(); break;
			case 5:
				// False means that rows are still missing; the command ends only once the load is
				// complete.
				if (IpuSetIq(s_cmd.command))
					EndCommand();
				break;
			case 6:
				if (IpuSetVq(s_cmd.command))
					EndCommand();
				break;
			case 7:
			case 8: CscPack(); break;
			default:
				// BUSY set by a raw register write with no command: go idle quietly.
				IpuSetCtrl(IpuCtrl() & ~IPU_CTRL_BUSY);
				break;
		}
	}
} // namespace BRONTAL_ISA_NAMESPACE
