// Block-wise uploads, downloads and texture readers of the GS local memory,
// compiled once per vector-ISA level.

#include "GS/Memory/GSLocalMemory.h"
#include "GS/Memory/GSColumnRead.h"
#include "GS/Memory/GSSwizzle.h"

#include <immintrin.h>

namespace BRONTAL_ISA_NAMESPACE
{
	using namespace GSSwizzle;
	using namespace GSColumnRead;

	namespace
	{
		// Helpers of this copy only: nothing inline is shared with the copies
		// built for other levels.
		template <typename Reg>
		inline uint64_t RegBits(const Reg& reg)
		{
			uint64_t v;
			std::memcpy(&v, static_cast<const void*>(&reg), sizeof(v));
			return v;
		}
		inline uint32_t RegField(uint64_t reg, int lo, int bits) { return static_cast<uint32_t>((reg >> lo) & ((uint64_t(1) << bits) - 1)); }
		inline int Min(int a, int b) { return a < b ? a : b; }
		inline int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }
		inline const uint8_t* BlockPtr(const GSLocalMemory& m, uint32_t bp) { return m.memory + ((bp & 0x3FFF) << 8); }

		// ------------------------------------------------------------------
		// Formats as compile-time records

		enum class Unit
		{
			Word,
			Half,
			Byte,
			Nibble
		};

		template <uint32_t PSM>
		struct Fmt
		{
			static constexpr bool isZ = PSM == PSMZ32 || PSM == PSMZ24 || PSM == PSMZ16 || PSM == PSMZ16S;
			static constexpr int L = (PSM == PSMCT16 || PSM == PSMZ16) ? Layout16 :
				(PSM == PSMCT16S || PSM == PSMZ16S)                  ? Layout16S :
				PSM == PSMT8                                          ? Layout8 :
				PSM == PSMT4                                          ? Layout4 :
																		  Layout32;
			static constexpr Geometry g = geometry[L];
			static constexpr int W = 1 << g.blockShiftX, H = 1 << g.blockShiftY;
			static constexpr uint32_t ppb = 1u << (g.blockShiftX + g.blockShiftY);
			static constexpr uint32_t ppp = 32 * ppb;
			static constexpr int32_t blockXor = isZ ? 24 : 0;
			static constexpr uint32_t pixelXor = isZ ? 24 * ppb : 0;
			static constexpr Unit unit = L == Layout32 ? Unit::Word : (L == Layout8 ? Unit::Byte : (L == Layout4 ? Unit::Nibble : Unit::Half));
			// Bits of the stored word that a transfer writes, and where its value sits.
			static constexpr uint32_t mask = (PSM == PSMCT24 || PSM == PSMZ24) ? 0x00FFFFFFu :
				PSM == PSMT8H                                               ? 0xFF000000u :
				PSM == PSMT4HL                                              ? 0x0F000000u :
				PSM == PSMT4HH                                              ? 0xF0000000u :
																				0xFFFFFFFFu;
			static constexpr int shift = PSM == PSMT8H || PSM == PSMT4HL ? 24 : (PSM == PSMT4HH ? 28 : 0);
			// Bits per pixel in the transfer stream.
			static constexpr int tbits = (PSM == PSMCT24 || PSM == PSMZ24) ? 24 :
				PSM == PSMT8H                                            ? 8 :
				(PSM == PSMT4HL || PSM == PSMT4HH)                     ? 4 :
				L == Layout32                                              ? 32 :
				L == Layout8                                               ? 8 :
				L == Layout4                                               ? 4 :
																			 16;
			static constexpr const uint8_t (&table)[8][8] = *blockTables[L];
		};

		template <int L>
		constexpr const int32_t* RowOffsets()
		{
			if constexpr (L == Layout32) return rowOffsets32.data();
			else if constexpr (L == Layout16) return rowOffsets16.data();
			else if constexpr (L == Layout16S) return rowOffsets16S.data();
			else if constexpr (L == Layout8) return rowOffsets8.data();
			else return rowOffsets4.data();
		}

		template <int L>
		const int32_t* ColumnTable(int y)
		{
			if constexpr (L == Layout32) return columnTable32.data();
			else if constexpr (L == Layout16) return columnTable16.data();
			else if constexpr (L == Layout16S) return columnTable16S.data();
			else if constexpr (L == Layout8) return ((y + 2) & 4) ? columnTable8b.data() : columnTable8a.data();
			else return ((y + 2) & 4) ? columnTable4b.data() : columnTable4a.data();
		}

		struct Regs
		{
			uint32_t dbp, dbw, dsax, dsay, rrw, rrh;
			uint32_t sbp, sbw, ssax, ssay;
			uint32_t dpsm, spsm;
		};

		inline Regs Decode(const GIFRegBITBLTBUF& BITBLTBUF, const GIFRegTRXPOS& TRXPOS, const GIFRegTRXREG& TRXREG)
		{
			const uint64_t b = RegBits(BITBLTBUF), p = RegBits(TRXPOS), r = RegBits(TRXREG);
			Regs x;
			x.sbp = RegField(b, 0, 14);
			x.sbw = RegField(b, 16, 6);
			x.spsm = RegField(b, 24, 6);
			x.dbp = RegField(b, 32, 14);
			x.dbw = RegField(b, 48, 6);
			x.dpsm = RegField(b, 56, 6);
			x.ssax = RegField(p, 0, 11);
			x.ssay = RegField(p, 16, 11);
			x.dsax = RegField(p, 32, 11);
			x.dsay = RegField(p, 48, 11);
			x.rrw = RegField(r, 0, 12);
			x.rrh = RegField(r, 32, 12);
			return x;
		}

		// Start of the row y of a buffer, in pixels of the format; columns add
		// ColumnTable<L>(y)[x & 2047].
		template <int L>
		inline uint32_t RowBase(int y, uint32_t bp, uint32_t bw)
		{
			constexpr Geometry g = geometry[L];
			constexpr uint32_t ppp = 32u << (g.blockShiftX + g.blockShiftY);
			const uint32_t bwPages = bw >> (g.pageShiftX - 6);
			const uint32_t base = (bp * (ppp / 32) + static_cast<uint32_t>(y >> g.pageShiftY) * bwPages * ppp) & (512 * ppp - 1);
			return base + RowOffsets<L>()[y & ((1 << g.pageShiftY) - 1)];
		}

		// Block of pixel (x, y) on the block path; x is taken modulo 2048 like
		// the pixel path, so both name the same place.
		template <uint32_t PSM>
		inline uint8_t* blockAddress(uint8_t* vm, int x, int y, uint32_t bp, uint32_t bw)
		{
			using F = Fmt<PSM>;
			x &= 2047;
			const uint32_t bwPages = bw >> (F::g.pageShiftX - 6);
			const uint32_t b = ((bp + 32 * (bwPages * static_cast<uint32_t>(y >> F::g.pageShiftY) + (x >> F::g.pageShiftX)) +
									F::table[(y >> F::g.blockShiftY) & 7][(x >> F::g.blockShiftX) & 7]) ^ F::blockXor) & 0x3FFF;
			return vm + (b << 8);
		}

		// Store and load of one transferred value at a pixel index.
		template <uint32_t PSM>
		inline void StoreValue(uint8_t* vm, uint32_t i, uint32_t v)
		{
			using F = Fmt<PSM>;
			if constexpr (F::unit == Unit::Word)
			{
				uint32_t* w = reinterpret_cast<uint32_t*>(vm) + i;
				if constexpr (F::mask == 0xFFFFFFFFu)
					*w = v;
				else
					*w = (*w & ~F::mask) | ((v << F::shift) & F::mask);
			}
			else if constexpr (F::unit == Unit::Half)
				reinterpret_cast<uint16_t*>(vm)[i] = static_cast<uint16_t>(v);
			else if constexpr (F::unit == Unit::Byte)
				vm[i] = static_cast<uint8_t>(v);
			else
			{
				uint8_t& b = vm[i >> 1];
				b = (i & 1) ? static_cast<uint8_t>((b & 0x0F) | ((v & 0xF) << 4)) : static_cast<uint8_t>((b & 0xF0) | (v & 0xF));
			}
		}

		template <uint32_t PSM>
		inline uint32_t LoadValue(const uint8_t* vm, uint32_t i)
		{
			using F = Fmt<PSM>;
			if constexpr (F::unit == Unit::Word)
				return (reinterpret_cast<const uint32_t*>(vm)[i] & F::mask) >> F::shift;
			else if constexpr (F::unit == Unit::Half)
				return reinterpret_cast<const uint16_t*>(vm)[i];
			else if constexpr (F::unit == Unit::Byte)
				return vm[i];
			else
				return (vm[i >> 1] >> ((i & 1) << 2)) & 0xF;
		}

		// Value of source pixel k of a row (k counted from the row's first pixel).
		template <int TBits>
		inline uint32_t SourcePixel(const uint8_t* row, int k)
		{
			if constexpr (TBits == 32)
			{
				uint32_t v;
				std::memcpy(&v, row + 4 * k, 4);
				return v;
			}
			else if constexpr (TBits == 24)
				return row[3 * k] | row[3 * k + 1] << 8 | row[3 * k + 2] << 16;
			else if constexpr (TBits == 16)
			{
				uint16_t v;
				std::memcpy(&v, row + 2 * k, 2);
				return v;
			}
			else if constexpr (TBits == 8)
				return row[k];
			else
				return (row[k >> 1] >> ((k & 1) << 2)) & 0xF;
		}

		// ------------------------------------------------------------------
		// Pixel-by-pixel transfers

		template <uint32_t PSM>
		void UploadPixelwiseT(GSLocalMemory& mem, int& tx, int& ty, const uint8_t* src, int len, const Regs& rg,
			uint64_t bitbltbuf, uint64_t trxpos, uint64_t trxreg)
		{
			using F = Fmt<PSM>;
			if (len < 1 || rg.rrw == 0)
				return;
			uint8_t* vm = mem.memory;
			const int x0 = static_cast<int>(rg.dsax), end = x0 + static_cast<int>(rg.rrw);
			int x = tx, y = ty;
			if (x >= end || x < x0)
			{
				x = x0;
				y++;
			}
			uint32_t rowBase = RowBase<F::L>(y, rg.dbp, rg.dbw);
			const int32_t* col = ColumnTable<F::L>(y);
			auto put = [&](uint32_t v) {
				StoreValue<PSM>(vm, (rowBase + col[x & 2047]) ^ F::pixelXor, v);
				if (++x >= end)
				{
					x = x0;
					y++;
					rowBase = RowBase<F::L>(y, rg.dbp, rg.dbw);
					col = ColumnTable<F::L>(y);
				}
			};

			if constexpr (F::tbits == 4)
			{
				// Transfer order, one nibble per pixel, never past the rectangle.
				const int lastRow = static_cast<int>(rg.dsay + rg.rrh);
				for (int k = 0; k < 2 * len && y < lastRow; k++)
					put((src[k >> 1] >> ((k & 1) << 2)) & 0xF);
			}
			else
			{
				// A pixel split between two calls of one transfer waits for the
				// rest of its bytes.
				constexpr int bytes = F::tbits / 8;
				GSLocalMemory::TransferCarry& c = mem.transferCarry;
				if (c.Continues(tx, ty, bitbltbuf, trxpos, trxreg))
				{
					while (c.count < bytes && len > 0)
					{
						c.bytes[c.count++] = *src++;
						len--;
					}
					if (c.count < bytes)
						return;
					put(SourcePixel<F::tbits>(c.bytes, 0));
				}
				c.count = 0;
				const int n = len / bytes;
				for (int k = 0; k < n; k++)
					put(SourcePixel<F::tbits>(src, k));
				const int rest = len - bytes * n;
				if (rest > 0)
				{
					std::memcpy(c.bytes, src + bytes * n, rest);
					c.count = rest;
					c.tx = x;
					c.ty = y;
					c.bitbltbuf = bitbltbuf;
					c.trxpos = trxpos;
					c.trxreg = trxreg;
				}
			}
			tx = x;
			ty = y;
		}

		template <uint32_t PSM>
		void DownloadT(GSLocalMemory& mem, int& tx, int& ty, uint8_t* dst, int len, const Regs& rg)
		{
			using F = Fmt<PSM>;
			const uint8_t* vm = mem.memory;
			const int x0 = static_cast<int>(rg.ssax), end = x0 + static_cast<int>(rg.rrw);
			int x = tx, y = ty;
			if (x >= end || x < x0)
			{
				x = x0;
				y++;
			}
			uint32_t rowBase = RowBase<F::L>(y, rg.sbp, rg.sbw);
			const int32_t* col = ColumnTable<F::L>(y);
			auto get = [&]() {
				const uint32_t v = LoadValue<PSM>(vm, (rowBase + col[x & 2047]) ^ F::pixelXor);
				if (++x >= end)
				{
					x = x0;
					y++;
					rowBase = RowBase<F::L>(y, rg.sbp, rg.sbw);
					col = ColumnTable<F::L>(y);
				}
				return v;
			};
			if constexpr (F::tbits == 4)
			{
				for (int k = 0; k < len; k++)
				{
					const uint32_t lo = get();
					const uint32_t hi = get();
					dst[k] = static_cast<uint8_t>(lo | hi << 4);
				}
			}
			else
			{
				constexpr int bytes = F::tbits / 8;
				const int n = len / bytes;
				for (int k = 0; k < n; k++)
				{
					const uint32_t v = get();
					std::memcpy(dst + k * bytes, &v, bytes);
				}
			}
			tx = x;
			ty = y;
		}

		// Formats without a loop of their own move as C_32. PS24 holds its
		// picture as 16-bit data in the 16-bit layout (as its texture reader
		// reads it back) and is sized at 16 bits a pixel: it moves as C_16.
		template <typename Fn>
		void DispatchTransferPsm(uint32_t psm, Fn&& fn)
		{
			switch (psm)
			{
				case PSMCT24: fn.template operator()<PSMCT24>(); break;
				case PSGPU24: fn.template operator()<PSMCT16>(); break;
				case PSMCT16: fn.template operator()<PSMCT16>(); break;
				case PSMCT16S: fn.template operator()<PSMCT16S>(); break;
				case PSMT8: fn.template operator()<PSMT8>(); break;
				case PSMT4: fn.template operator()<PSMT4>(); break;
				case PSMT8H: fn.template operator()<PSMT8H>(); break;
				case PSMT4HL: fn.template operator()<PSMT4HL>(); break;
				case PSMT4HH: fn.template operator()<PSMT4HH>(); break;
				case PSMZ32: fn.template operator()<PSMZ32>(); break;
				case PSMZ24: fn.template operator()<PSMZ24>(); break;
				case PSMZ16: fn.template operator()<PSMZ16>(); break;
				case PSMZ16S: fn.template operator()<PSMZ16S>(); break;
				default: fn.template operator()<PSMCT32>(); break;
			}
		}

		void DownloadPixelwise(GSLocalMemory& mem, int& tx, int& ty, uint8_t* dst, int len, const GIFRegBITBLTBUF& BITBLTBUF,
			const GIFRegTRXPOS& TRXPOS, const GIFRegTRXREG& TRXREG)
		{
			const Regs rg = Decode(BITBLTBUF, TRXPOS, TRXREG);
			if (len < 1 || rg.rrw == 0)
				return;
			DispatchTransferPsm(rg.spsm, [&]<uint32_t P>() { DownloadT<P>(mem, tx, ty, dst, len, rg); });
		}

		template <uint32_t PSM>
		inline void CallPixelwise(GSLocalMemory& mem, int& tx, int& ty, const uint8_t* src, int len, const Regs& rg,
			const GIFRegBITBLTBUF& BITBLTBUF, const GIFRegTRXPOS& TRXPOS, const GIFRegTRXREG& TRXREG)
		{
			UploadPixelwiseT<PSM>(mem, tx, ty, src, len, rg, RegBits(BITBLTBUF), RegBits(TRXPOS), RegBits(TRXREG));
		}

		// Completes a pixel left unfinished by the previous call of the same
		// transfer, so that the frame continues on whole pixels.
		template <uint32_t PSM>
		inline void FinishCarriedPixel(GSLocalMemory& mem, int& tx, int& ty, const uint8_t*& src, int& len, const Regs& rg,
			const GIFRegBITBLTBUF& BITBLTBUF, const GIFRegTRXPOS& TRXPOS, const GIFRegTRXREG& TRXREG)
		{
			constexpr int bytes = Fmt<PSM>::tbits / 8;
			if constexpr (bytes > 1)
			{
				GSLocalMemory::TransferCarry& c = mem.transferCarry;
				if (!c.Continues(tx, ty, RegBits(BITBLTBUF), RegBits(TRXPOS), RegBits(TRXREG)))
				{
					// Left by another transfer: its bytes are not this one's.
					c.count = 0;
					return;
				}
				const int n = Min(bytes - c.count, len);
				if (n > 0)
				{
					CallPixelwise<PSM>(mem, tx, ty, src, n, rg, BITBLTBUF, TRXPOS, TRXREG);
					src += n;
					len -= n;
				}
			}
		}

		// ------------------------------------------------------------------
		// Column placement of whole blocks

		// Rows 2c and 2c + 1 of a 32-bit block from two source rows of 8 pixels.
		inline void writeColumn32(uint8_t* column, const uint8_t* even, const uint8_t* odd)
		{
#if BRONTAL_VECTOR_ISA >= 2
			// One row per register: the 64-bit interleave gives units 0 and 2,
			// and 1 and 3, which a lane exchange puts in order.
			const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(even));
			const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(odd));
			const __m256i lo = _mm256_unpacklo_epi64(e, o), hi = _mm256_unpackhi_epi64(e, o);
			__m256i* d = reinterpret_cast<__m256i*>(column);
			_mm256_store_si256(d + 0, _mm256_permute2x128_si256(lo, hi, 0x20));
			_mm256_store_si256(d + 1, _mm256_permute2x128_si256(lo, hi, 0x31));
#else
			const __m128i e0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(even));
			const __m128i e1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(even + 16));
			const __m128i o0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(odd));
			const __m128i o1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(odd + 16));
			__m128i* d = reinterpret_cast<__m128i*>(column);
			_mm_store_si128(d + 0, _mm_unpacklo_epi64(e0, o0));
			_mm_store_si128(d + 1, _mm_unpackhi_epi64(e0, o0));
			_mm_store_si128(d + 2, _mm_unpacklo_epi64(e1, o1));
			_mm_store_si128(d + 3, _mm_unpackhi_epi64(e1, o1));
#endif
		}

		// Rows 2c and 2c + 1 of a 16-bit block from two source rows of 16 pixels.
		inline void writeColumn16(uint8_t* column, const uint8_t* even, const uint8_t* odd)
		{
			const __m128i e0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(even));
			const __m128i e1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(even + 16));
			const __m128i o0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(odd));
			const __m128i o1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(odd + 16));
			const __m128i el = _mm_unpacklo_epi16(e0, e1), eh = _mm_unpackhi_epi16(e0, e1);
			const __m128i ol = _mm_unpacklo_epi16(o0, o1), oh = _mm_unpackhi_epi16(o0, o1);
			__m128i* d = reinterpret_cast<__m128i*>(column);
			_mm_store_si128(d + 0, _mm_unpacklo_epi64(el, ol));
			_mm_store_si128(d + 1, _mm_unpackhi_epi64(el, ol));
			_mm_store_si128(d + 2, _mm_unpacklo_epi64(eh, oh));
			_mm_store_si128(d + 3, _mm_unpackhi_epi64(eh, oh));
		}

		template <int L>
		constexpr const auto& BlockOffsets()
		{
			if constexpr (L == Layout32) return blockOffsets32;
			else if constexpr (L == Layout8) return blockOffsets8;
			else if constexpr (L == Layout4) return blockOffsets4;
			else return blockOffsets16;
		}

		// The two pixels of every byte of a P_4 block: low nibble first,
		// each as y * 32 + x.
		struct NibblePairs
		{
			uint16_t lo[256], hi[256];
		};
		constexpr NibblePairs MakeNibblePairs()
		{
			NibblePairs t{};
			for (int y = 0; y < 16; y++)
				for (int x = 0; x < 32; x++)
				{
					const int n = blockOffsets4[y][x];
					(n & 1 ? t.hi : t.lo)[n >> 1] = static_cast<uint16_t>(y * 32 + x);
				}
			return t;
		}
		constexpr NibblePairs kNibblePairs = MakeNibblePairs();

		// Four rows of 16 P_8 pixels as one 64-byte column; odd columns hold
		// the same with their two 32-byte halves exchanged.
		inline void writeColumn8(uint8_t* column, __m128i a, __m128i b, __m128i c, __m128i d, bool odd)
		{
			c = _mm_shuffle_epi32(c, _MM_SHUFFLE(2, 3, 0, 1));
			d = _mm_shuffle_epi32(d, _MM_SHUFFLE(2, 3, 0, 1));
			const __m128i t0 = _mm_unpacklo_epi8(a, c), t1 = _mm_unpackhi_epi8(a, c);
			const __m128i t2 = _mm_unpacklo_epi8(b, d), t3 = _mm_unpackhi_epi8(b, d);
			const __m128i x0 = _mm_unpacklo_epi16(t0, t1), x1 = _mm_unpackhi_epi16(t0, t1);
			const __m128i y0 = _mm_unpacklo_epi16(t2, t3), y1 = _mm_unpackhi_epi16(t2, t3);
			__m128i* o = reinterpret_cast<__m128i*>(column);
			const int lo = odd ? 2 : 0, hi = odd ? 0 : 2;
			_mm_store_si128(o + lo, _mm_unpacklo_epi64(x0, y0));
			_mm_store_si128(o + lo + 1, _mm_unpackhi_epi64(x0, y0));
			_mm_store_si128(o + hi, _mm_unpacklo_epi64(x1, y1));
			_mm_store_si128(o + hi + 1, _mm_unpackhi_epi64(x1, y1));
		}

		inline void writeColumn8(uint8_t* column, const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, const uint8_t* r3, bool odd)
		{
			writeColumn8(column, _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0)), _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1)),
				_mm_loadu_si128(reinterpret_cast<const __m128i*>(r2)), _mm_loadu_si128(reinterpret_cast<const __m128i*>(r3)), odd);
		}

		// A P_4 column is a P_8 column of bytes pairing the nibbles of rows
		// 4c + k and 4c + k + 2: pixel x3 takes the place of the P_8 row bit,
		// x4 that of x3, and the pairs are taken so that the P_8 writer's
		// exchange of pixel bit 2 lands every nibble in place.
		inline __m128i SwapWords(__m128i v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)); }

		// Every byte of a P_4 column pairs a nibble of row 4c + k (k = 0, 1),
		// low, with the nibble in the same place of row 4c + k + 2 two bytes
		// over, high. Both pairings of each source byte are made at once (L
		// of the low nibbles, H of the high ones), on rows already put in a
		// 4 x 4 byte transpose; the column's 16-byte units then take dword j
		// of each.
		template <bool odd>
		inline void writeColumn4(uint8_t* column, const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, const uint8_t* r3)
		{
			const __m128i m = _mm_set1_epi8(0x0F);
			const __m128i transpose = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
			// The transpose of the row with each byte two places over.
			const __m128i transposeOver2 = _mm_setr_epi8(2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9, 13);
			const __m128i a0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0)), transpose);
			const __m128i a1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r1)), transpose);
			const __m128i b0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r2)), transposeOver2);
			const __m128i b1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r3)), transposeOver2);
			// The high nibble of a and the low nibble of b change places.
			const __m128i t0 = _mm_and_si128(_mm_xor_si128(_mm_srli_epi16(a0, 4), b0), m);
			const __m128i t1 = _mm_and_si128(_mm_xor_si128(_mm_srli_epi16(a1, 4), b1), m);
			const __m128i L0 = _mm_xor_si128(a0, _mm_slli_epi16(t0, 4)), H0 = _mm_xor_si128(b0, t0);
			const __m128i L1 = _mm_xor_si128(a1, _mm_slli_epi16(t1, 4)), H1 = _mm_xor_si128(b1, t1);
			const __m128i p0 = _mm_unpacklo_epi32(L0, H0), p1 = _mm_unpackhi_epi32(L0, H0);
			const __m128i q0 = _mm_unpacklo_epi32(L1, H1), q1 = _mm_unpackhi_epi32(L1, H1);
			__m128i* o = reinterpret_cast<__m128i*>(column);
			const int lo = odd ? 2 : 0, hi = odd ? 0 : 2;
			_mm_store_si128(o + lo, _mm_unpacklo_epi64(p0, q0));
			_mm_store_si128(o + lo + 1, _mm_unpackhi_epi64(p0, q0));
			_mm_store_si128(o + hi, _mm_unpacklo_epi64(p1, q1));
			_mm_store_si128(o + hi + 1, _mm_unpackhi_epi64(p1, q1));
		}

		inline void writeColumn4(uint8_t* column, const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, const uint8_t* r3, bool odd)
		{
			if (odd)
				writeColumn4<true>(column, r0, r1, r2, r3);
			else
				writeColumn4<false>(column, r0, r1, r2, r3);
		}

#if BRONTAL_VECTOR_ISA >= 2
		// Two columns at once, an even one and the odd one after it: every
		// register holds a row of the even column in its low lane and the same
		// row of the odd column in its high one. X, Y, Z, W are the column
		// units 0 to 3 of the even layout; the odd column stores them with its
		// halves exchanged.
		inline __m256i LoadRowPair(const uint8_t* even, const uint8_t* odd)
		{
			return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(even))),
				_mm_loadu_si128(reinterpret_cast<const __m128i*>(odd)), 1);
		}
		inline void StoreColumnPair(uint8_t* column, __m256i X, __m256i Y, __m256i Z, __m256i W)
		{
			__m256i* o = reinterpret_cast<__m256i*>(column);
			_mm256_store_si256(o + 0, _mm256_permute2x128_si256(X, Y, 0x20));
			_mm256_store_si256(o + 1, _mm256_permute2x128_si256(Z, W, 0x20));
			_mm256_store_si256(o + 2, _mm256_permute2x128_si256(Z, W, 0x31));
			_mm256_store_si256(o + 3, _mm256_permute2x128_si256(X, Y, 0x31));
		}

		// Columns c (even) and c + 1 of P_8 from rows e .. e + 7 pitches.
		inline void writeColumnPair8(uint8_t* column, const uint8_t* e, int pitch)
		{
			const ptrdiff_t p = pitch;
			const __m256i a = LoadRowPair(e, e + 4 * p), b = LoadRowPair(e + p, e + 5 * p);
			const __m256i c = _mm256_shuffle_epi32(LoadRowPair(e + 2 * p, e + 6 * p), _MM_SHUFFLE(2, 3, 0, 1));
			const __m256i d = _mm256_shuffle_epi32(LoadRowPair(e + 3 * p, e + 7 * p), _MM_SHUFFLE(2, 3, 0, 1));
			const __m256i t0 = _mm256_unpacklo_epi8(a, c), t1 = _mm256_unpackhi_epi8(a, c);
			const __m256i t2 = _mm256_unpacklo_epi8(b, d), t3 = _mm256_unpackhi_epi8(b, d);
			const __m256i x0 = _mm256_unpacklo_epi16(t0, t1), x1 = _mm256_unpackhi_epi16(t0, t1);
			const __m256i y0 = _mm256_unpacklo_epi16(t2, t3), y1 = _mm256_unpackhi_epi16(t2, t3);
			StoreColumnPair(column, _mm256_unpacklo_epi64(x0, y0), _mm256_unpackhi_epi64(x0, y0), _mm256_unpacklo_epi64(x1, y1),
				_mm256_unpackhi_epi64(x1, y1));
		}

		// The same for P_4 (rows of 32 pixels in 16 bytes), as writeColumn4.
		inline void writeColumnPair4(uint8_t* column, const uint8_t* e, int pitch)
		{
			const ptrdiff_t p = pitch;
			const __m256i m = _mm256_set1_epi8(0x0F);
			const __m256i transpose = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
				0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
			const __m256i transposeOver2 = _mm256_setr_epi8(2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9, 13,
				2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9, 13);
			// Rows 1 and 3 come out with their dword pairs exchanged, so that the
			// final 64-bit interleave is a blend and a byte align, off the
			// shuffle ports for the blend.
			const __m256i transposeX = _mm256_setr_epi8(1, 5, 9, 13, 0, 4, 8, 12, 3, 7, 11, 15, 2, 6, 10, 14,
				1, 5, 9, 13, 0, 4, 8, 12, 3, 7, 11, 15, 2, 6, 10, 14);
			const __m256i transposeOver2X = _mm256_setr_epi8(3, 7, 11, 15, 2, 6, 10, 14, 1, 5, 9, 13, 0, 4, 8, 12,
				3, 7, 11, 15, 2, 6, 10, 14, 1, 5, 9, 13, 0, 4, 8, 12);
			const __m256i a0 = _mm256_shuffle_epi8(LoadRowPair(e, e + 4 * p), transpose);
			const __m256i a1 = _mm256_shuffle_epi8(LoadRowPair(e + p, e + 5 * p), transposeX);
			const __m256i b0 = _mm256_shuffle_epi8(LoadRowPair(e + 2 * p, e + 6 * p), transposeOver2);
			const __m256i b1 = _mm256_shuffle_epi8(LoadRowPair(e + 3 * p, e + 7 * p), transposeOver2X);
			const __m256i t0 = _mm256_and_si256(_mm256_xor_si256(_mm256_srli_epi16(a0, 4), b0), m);
			const __m256i t1 = _mm256_and_si256(_mm256_xor_si256(_mm256_srli_epi16(a1, 4), b1), m);
			const __m256i L0 = _mm256_xor_si256(a0, _mm256_slli_epi16(t0, 4)), H0 = _mm256_xor_si256(b0, t0);
			const __m256i L1 = _mm256_xor_si256(a1, _mm256_slli_epi16(t1, 4)), H1 = _mm256_xor_si256(b1, t1);
			const __m256i p0 = _mm256_unpacklo_epi32(L0, H0), p1 = _mm256_unpackhi_epi32(L0, H0);
			const __m256i q0 = _mm256_unpacklo_epi32(L1, H1), q1 = _mm256_unpackhi_epi32(L1, H1);
			StoreColumnPair(column, _mm256_blend_epi32(p0, q0, 0xCC), _mm256_alignr_epi8(q0, p0, 8), _mm256_blend_epi32(p1, q1, 0xCC),
				_mm256_alignr_epi8(q1, p1, 8));
		}
#endif

		// Rows 4c .. 4c + 3 of a P_4 column as 32 index bytes each.
		inline void readColumn4(const uint8_t* column, uint8_t* r0, uint8_t* r1, uint8_t* r2, uint8_t* r3, bool odd)
		{
			__m128i v00, v10, v01, v11;
			readColumn8(column, v00, v10, v01, v11, odd);
			const __m128i m = _mm_set1_epi8(0x0F);
			auto split = [&](__m128i v0, __m128i v1, uint8_t* a, uint8_t* b) {
				const __m128i l0 = _mm_and_si128(v0, m), l1 = SwapWords(_mm_and_si128(v1, m));
				const __m128i h0 = SwapWords(_mm_and_si128(_mm_srli_epi16(v0, 4), m)), h1 = _mm_and_si128(_mm_srli_epi16(v1, 4), m);
				_mm_storeu_si128(reinterpret_cast<__m128i*>(a), _mm_unpacklo_epi64(l0, l1));
				_mm_storeu_si128(reinterpret_cast<__m128i*>(a + 16), _mm_unpackhi_epi64(l0, l1));
				_mm_storeu_si128(reinterpret_cast<__m128i*>(b), _mm_unpacklo_epi64(h0, h1));
				_mm_storeu_si128(reinterpret_cast<__m128i*>(b + 16), _mm_unpackhi_epi64(h0, h1));
			};
			split(v00, v01, r0, r2);
			split(v10, v11, r1, r3);
		}

		// A whole block of a plain format from rows at e: four columns, no row
		// tests (for P_4 the rows start on a byte).
		template <uint32_t PSM>
		inline void WriteWholeBlock(uint8_t* blk, const uint8_t* e, int pitch)
		{
			using F = Fmt<PSM>;
			constexpr int colRows = F::H / 4;
#if BRONTAL_VECTOR_ISA >= 2
			if constexpr (F::L == Layout8 || F::L == Layout4)
			{
				for (int c = 0; c < 4; c += 2, e += static_cast<ptrdiff_t>(2 * colRows) * pitch)
				{
					if constexpr (F::L == Layout8)
						writeColumnPair8(blk + 64 * c, e, pitch);
					else
						writeColumnPair4(blk + 64 * c, e, pitch);
				}
				return;
			}
#endif
			if constexpr (F::L == Layout8 || F::L == Layout4)
			{
				// Column parity known at compile time: no choice of store places per column.
				const ptrdiff_t p = pitch;
				auto column = [&]<bool Odd>(int c) {
					const uint8_t* r = e + 4 * c * p;
					if constexpr (F::L == Layout8)
						writeColumn8(blk + 64 * c, r, r + p, r + 2 * p, r + 3 * p, Odd);
					else
						writeColumn4<Odd>(blk + 64 * c, r, r + p, r + 2 * p, r + 3 * p);
				};
				column.template operator()<false>(0);
				column.template operator()<true>(1);
				column.template operator()<false>(2);
				column.template operator()<true>(3);
				return;
			}
			for (int c = 0; c < 4; c++, e += static_cast<ptrdiff_t>(colRows) * pitch)
			{
				if constexpr (F::L == Layout32)
					writeColumn32(blk + 64 * c, e, e + pitch);
				else
					writeColumn16(blk + 64 * c, e, e + pitch);
			}
		}

		// Rows r0 .. r1 - 1 of one block, columns 0 .. W - 1, from source rows
		// (row r at row + (r - r0) * pitch; its pixel i is source pixel first + i).
		// Whole columns of plain formats go by vector code, the rest pixel by pixel.
		template <uint32_t PSM>
		inline void WriteBlockRows(uint8_t* blk, int r0, int r1, const uint8_t* row, int pitch, int first)
		{
			using F = Fmt<PSM>;
			constexpr bool columns = F::mask == 0xFFFFFFFFu;
			constexpr int colRows = F::H / 4;
			const auto& off = BlockOffsets<F::L>();
			if constexpr (columns)
			{
				if (r0 == 0 && r1 == F::H && (F::L != Layout4 || (first & 1) == 0))
				{
					WriteWholeBlock<PSM>(blk, row + (F::L == Layout4 ? first / 2 : first * (F::tbits / 8)), pitch);
					return;
				}
			}
			for (int c = 0; c < 4; c++)
			{
				const int c0 = c * colRows, c1 = c0 + colRows;
				const int a = c0 > r0 ? c0 : r0, b = c1 < r1 ? c1 : r1;
				if (a >= b)
					continue;
				if constexpr (!columns && F::L == Layout32)
				{
					// Formats in part of each word: read the column, merge, write it back.
					if (a == c0 && b == c1)
					{
						alignas(16) uint32_t w[2][8];
						uint8_t* col = blk + 64 * c;
						readColumn32(col, reinterpret_cast<uint8_t*>(w[0]), reinterpret_cast<uint8_t*>(w[1]));
						for (int k = 0; k < 2; k++)
						{
							const uint8_t* src = row + static_cast<ptrdiff_t>(c0 + k - r0) * pitch;
							for (int i = 0; i < 8; i++)
								w[k][i] = (w[k][i] & ~F::mask) | ((SourcePixel<F::tbits>(src, first + i) << F::shift) & F::mask);
						}
						writeColumn32(col, reinterpret_cast<const uint8_t*>(w[0]), reinterpret_cast<const uint8_t*>(w[1]));
						continue;
					}
				}
				if constexpr (columns)
				{
					if (a == c0 && b == c1)
					{
						const uint8_t* e = row + static_cast<ptrdiff_t>(c0 - r0) * pitch + first * (F::tbits / 8);
						if constexpr (F::L == Layout32)
							writeColumn32(blk + 64 * c, e, e + pitch);
						else if constexpr (F::L == Layout8)
							writeColumn8(blk + 64 * c, e, e + pitch, e + 2 * pitch, e + 3 * pitch, c & 1);
						else if constexpr (F::L == Layout4)
						{
							if ((first & 1) == 0)
							{
								const uint8_t* r4 = row + static_cast<ptrdiff_t>(c0 - r0) * pitch + first / 2;
								writeColumn4(blk + 64 * c, r4, r4 + pitch, r4 + 2 * pitch, r4 + 3 * pitch, c & 1);
								continue;
							}
							// Rows starting inside a source byte: both nibbles of each byte from the source.
							const uint8_t* r = row + static_cast<ptrdiff_t>(c0 - r0) * pitch;
							for (int b = 64 * c; b < 64 * c + 64; b++)
							{
								const int lo = kNibblePairs.lo[b], hi = kNibblePairs.hi[b];
								const uint32_t vl = SourcePixel<4>(r + static_cast<ptrdiff_t>((lo >> 5) - c0) * pitch, first + (lo & 31));
								const uint32_t vh = SourcePixel<4>(r + static_cast<ptrdiff_t>((hi >> 5) - c0) * pitch, first + (hi & 31));
								blk[b] = static_cast<uint8_t>(vl | vh << 4);
							}
						}
						else
							writeColumn16(blk + 64 * c, e, e + pitch);
						continue;
					}
				}
				for (int r = a; r < b; r++)
				{
					const uint8_t* s = row + static_cast<ptrdiff_t>(r - r0) * pitch;
					for (int i = 0; i < F::W; i++)
						StoreValue<PSM>(blk, off[r][i], SourcePixel<F::tbits>(s, first + i));
				}
			}
		}

		// Columns x0 .. x1 - 1 of rows y .. y + rows - 1 on the pixel path; the
		// source pixel of column x is row pixel x - l.
		template <uint32_t PSM>
		void uploadEdgeColumns(uint8_t* vm, int x0, int x1, int y, int rows, const uint8_t* row, int pitch, int l,
			uint32_t bp, uint32_t bw)
		{
			using F = Fmt<PSM>;
			if (x0 >= x1)
				return;
			for (int r = 0; r < rows; r++, y++, row += pitch)
			{
				const uint32_t base = RowBase<F::L>(y, bp, bw);
				const int32_t* col = ColumnTable<F::L>(y);
				for (int x = x0; x < x1; x++)
					StoreValue<PSM>(vm, (base + col[x & 2047]) ^ F::pixelXor, SourcePixel<F::tbits>(row, x - l));
			}
		}

		// Whole-block columns la .. ra - 1 of h whole rows from y.
		template <uint32_t PSM>
		void uploadBlocks(uint8_t* vm, int la, int ra, int y, int h, const uint8_t* row, int pitch, int l, uint32_t bp, uint32_t bw)
		{
			using F = Fmt<PSM>;
			// Whole bands of whole blocks of a plain format take the block
			// writer straight, the band's part of each block address reckoned
			// once (P_4 rows starting inside a source byte cannot).
			constexpr bool whole = F::mask == 0xFFFFFFFFu;
			const bool wholeRows = whole && (F::L != Layout4 || ((la - l) & 1) == 0);
			while (h > 0)
			{
				const int r0 = y & (F::H - 1);
				const int band = Min(F::H - r0, h);
				if constexpr (whole)
				{
					if (wholeRows && band == F::H)
					{
						const uint32_t bandBase = bp + 32 * (bw >> (F::g.pageShiftX - 6)) * static_cast<uint32_t>(y >> F::g.pageShiftY);
						const uint8_t* tableRow = F::table[(y >> F::g.blockShiftY) & 7];
						for (int x = la; x < ra; x += F::W)
						{
							const uint32_t xm = static_cast<uint32_t>(x) & 2047;
							const uint32_t b = ((bandBase + 32 * (xm >> F::g.pageShiftX) + tableRow[(xm >> F::g.blockShiftX) & 7]) ^ F::blockXor) & 0x3FFF;
							WriteWholeBlock<PSM>(vm + (b << 8), row + ((static_cast<uint32_t>(x - l) * F::tbits) >> 3), pitch);
						}
						y += band;
						h -= band;
						row += static_cast<ptrdiff_t>(band) * pitch;
						continue;
					}
				}
				for (int x = la; x < ra; x += F::W)
					WriteBlockRows<PSM>(blockAddress<PSM>(vm, x, y, bp, bw), r0, r0 + band, row, pitch, x - l);
				y += band;
				h -= band;
				row += static_cast<ptrdiff_t>(band) * pitch;
			}
		}

		// ------------------------------------------------------------------
		// Upload frames

		template <uint32_t PSM>
		void UploadBlockSplit(GSLocalMemory& mem, int& tx, int& ty, const uint8_t* src, int len,
			const GIFRegBITBLTBUF& BITBLTBUF, const GIFRegTRXPOS& TRXPOS, const GIFRegTRXREG& TRXREG)
		{
			using F = Fmt<PSM>;
			const Regs rg = Decode(BITBLTBUF, TRXPOS, TRXREG);
			const int w = static_cast<int>(rg.rrw);
			if (w == 0)
				return;
			if constexpr (F::tbits == 4)
			{
				// Rows of an odd width start inside source bytes: transfer order.
				if (w & 1)
				{
					CallPixelwise<PSM>(mem, tx, ty, src, len, rg, BITBLTBUF, TRXPOS, TRXREG);
					return;
				}
			}
			FinishCarriedPixel<PSM>(mem, tx, ty, src, len, rg, BITBLTBUF, TRXPOS, TRXREG);
			const int l = static_cast<int>(rg.dsax), r = l + w;
			if (tx != l && len > 0)
			{
				const int n = Clamp(((r - tx) * F::tbits) >> 3, 0, len);
				CallPixelwise<PSM>(mem, tx, ty, src, n, rg, BITBLTBUF, TRXPOS, TRXREG);
				src += n;
				len -= n;
			}
			const int la = (l + F::W - 1) & ~(F::W - 1), ra = r & ~(F::W - 1);
			if (ra - la >= F::W && tx == l)
			{
				const int pitch = (w * F::tbits) >> 3;
				const int h = len / pitch;
				if (h > 0)
				{
					uint8_t* vm = mem.memory;
					uploadEdgeColumns<PSM>(vm, l, la, ty, h, src, pitch, l, rg.dbp, rg.dbw);
					uploadEdgeColumns<PSM>(vm, ra, r, ty, h, src, pitch, l, rg.dbp, rg.dbw);
					uploadBlocks<PSM>(vm, la, ra, ty, h, src, pitch, l, rg.dbp, rg.dbw);
					ty += h;
					src += static_cast<ptrdiff_t>(h) * pitch;
					len -= h * pitch;
				}
			}
			if (len > 0)
				CallPixelwise<PSM>(mem, tx, ty, src, len, rg, BITBLTBUF, TRXPOS, TRXREG);
		}

		template <uint32_t PSM>
		void UploadAlignedOnly(GSLocalMemory& mem, int& tx, int& ty, const uint8_t* src, int len,
			const GIFRegBITBLTBUF& BITBLTBUF, const GIFRegTRXPOS& TRXPOS, const GIFRegTRXREG& TRXREG)
		{
			using F = Fmt<PSM>;
			const Regs rg = Decode(BITBLTBUF, TRXPOS, TRXREG);
			const int w = static_cast<int>(rg.rrw);
			if (w == 0)
				return;
			FinishCarriedPixel<PSM>(mem, tx, ty, src, len, rg, BITBLTBUF, TRXPOS, TRXREG);
			const int l = static_cast<int>(rg.dsax);
			bool aligned = (w & 7) == 0 && (l & 7) == 0 && tx == l && (ty & 7) == 0 && mem.transferCarry.count == 0;
			const int pitch = (w * F::tbits) >> 3;
			int h = 0;
			if (aligned)
			{
				h = len / pitch;
				aligned = len % pitch == 0 && (h & 7) == 0;
			}
			if (!aligned)
			{
				CallPixelwise<PSM>(mem, tx, ty, src, len, rg, BITBLTBUF, TRXPOS, TRXREG);
				return;
			}
			uploadBlocks<PSM>(mem.memory, l, l + w, ty, h, src, pitch, l, rg.dbp, rg.dbw);
			ty += h;
		}

		// ------------------------------------------------------------------
		// Texture readers

		template <int L, int OutBytes, typename Block>
		inline void ForEachTextureBlock(const GSLocalMemory& mem, const GSOffset& off, const GSRect& r, uint8_t* dst,
			int pitch, Block&& block)
		{
			constexpr Geometry g = geometry[L];
			const int bx0 = r.left >> g.blockShiftX, bx1 = r.right >> g.blockShiftX;
			const int by0 = r.top >> g.blockShiftY, by1 = r.bottom >> g.blockShiftY;
			constexpr int pbx = 1 << (g.pageShiftX - g.blockShiftX), pby = 1 << (g.pageShiftY - g.blockShiftY);
			int rowBase = ((r.top >> g.pageShiftY) * off.bwPages + (r.left >> g.pageShiftX)) * 32 + off.bp;
			for (int by = by0; by < by1; by++)
			{
				int base = rowBase;
				uint8_t* d = dst + static_cast<ptrdiff_t>(by - by0) * (static_cast<ptrdiff_t>(pitch) << g.blockShiftY);
				for (int bx = bx0; bx < bx1; bx++)
				{
					const uint32_t b = ((off.blockTable[by & 7][bx & 7] + base) ^ off.blockXor) & 0x3FFF;
					// The next block of the row sits elsewhere in the page, where
					// the hardware prefetcher does not look.
					{
						const int nx = bx + 1;
						const int nbase = base + ((nx & (pbx - 1)) == 0 ? 32 : 0);
						const uint32_t nb = ((off.blockTable[by & 7][nx & 7] + nbase) ^ off.blockXor) & 0x3FFF;
						const char* np = reinterpret_cast<const char*>(mem.memory + (nb << 8));
						for (int k = 0; k < 256; k += 64)
							_mm_prefetch(np + k, _MM_HINT_T0);
					}
					block(mem.memory + (b << 8), d + (bx - bx0) * (OutBytes << g.blockShiftX), pitch);
					if (((bx + 1) & (pbx - 1)) == 0)
						base += 32;
				}
				if (((by + 1) & (pby - 1)) == 0)
					rowBase += 32 * off.bwPages;
			}
		}

		inline void UnswizzleBlock32(const uint8_t* blk, uint8_t* dst, int pitch)
		{
			for (int c = 0; c < 4; c++, dst += 2 * static_cast<ptrdiff_t>(pitch))
				readColumn32(blk + 64 * c, dst, dst + pitch);
		}

		inline void UnswizzleBlock16(const uint8_t* blk, uint8_t* dst, int pitch)
		{
			for (int c = 0; c < 4; c++, dst += 2 * static_cast<ptrdiff_t>(pitch))
				readColumn16(blk + 64 * c, dst, dst + pitch);
		}

		template <bool AEM>
		inline void UnswizzleBlock24Texa(const uint8_t* blk, uint8_t* dst, int pitch, uint32_t ta0)
		{
			alignas(32) uint8_t tmp[8 * 32];
			UnswizzleBlock32(blk, tmp, 32);
			const __m128i rgbMask = _mm_set1_epi32(0x00FFFFFF), alpha = _mm_set1_epi32(static_cast<int>(ta0 << 24));
			for (int y = 0; y < 8; y++)
			{
				for (int h = 0; h < 2; h++)
				{
					const __m128i v = _mm_and_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(tmp + 32 * y + 16 * h)), rgbMask);
					__m128i a = alpha;
					if constexpr (AEM)
						a = _mm_andnot_si128(_mm_cmpeq_epi32(v, _mm_setzero_si128()), a);
					_mm_storeu_si128(reinterpret_cast<__m128i*>(dst + static_cast<ptrdiff_t>(y) * pitch + 16 * h), _mm_or_si128(v, a));
				}
			}
		}

		// Eight 16-bit texels to 32-bit colours: texels 0-3 stored at lo, 4-7
		// at hi. Red and green shift straight into the low 16 bits, blue into
		// the low byte of the high half; ta0 and ta1 come in the high byte of
		// each 16-bit lane, chosen by the texel's top bit.
		template <bool AEM>
		inline void Expand16x8(__m128i v, __m128i ta0, __m128i ta1, uint8_t* lo, uint8_t* hi)
		{
			const __m128i rg = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(v, 3), _mm_set1_epi16(0x00F8)),
				_mm_and_si128(_mm_slli_epi16(v, 6), _mm_set1_epi16(static_cast<short>(0xF800))));
			const __m128i b = _mm_and_si128(_mm_srli_epi16(v, 7), _mm_set1_epi16(0x00F8));
			__m128i a0 = ta0;
			if constexpr (AEM)
				a0 = _mm_andnot_si128(_mm_cmpeq_epi16(v, _mm_setzero_si128()), a0);
			const __m128i ba = _mm_or_si128(b, _mm_blendv_epi8(a0, ta1, _mm_srai_epi16(v, 15)));
			_mm_storeu_si128(reinterpret_cast<__m128i*>(lo), _mm_unpacklo_epi16(rg, ba));
			_mm_storeu_si128(reinterpret_cast<__m128i*>(hi), _mm_unpackhi_epi16(rg, ba));
		}

#if BRONTAL_VECTOR_ISA >= 2
		// Sixteen 16-bit texels to 32-bit colours; v holds texels 0-3 and 8-11
		// in its low lane and 4-7 and 12-15 in its high one, so the final
		// interleave gives texels 0-7 and then 8-15 in order.
		template <bool AEM>
		inline void Expand16x16(__m256i v, __m256i ta0, __m256i ta1, uint8_t* d)
		{
			const __m256i rg = _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(v, 3), _mm256_set1_epi16(0x00F8)),
				_mm256_and_si256(_mm256_slli_epi16(v, 6), _mm256_set1_epi16(static_cast<short>(0xF800))));
			const __m256i b = _mm256_and_si256(_mm256_srli_epi16(v, 7), _mm256_set1_epi16(0x00F8));
			__m256i a0 = ta0;
			if constexpr (AEM)
				a0 = _mm256_andnot_si256(_mm256_cmpeq_epi16(v, _mm256_setzero_si256()), a0);
			const __m256i ba = _mm256_or_si256(b, _mm256_blendv_epi8(a0, ta1, _mm256_srai_epi16(v, 15)));
			_mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_unpacklo_epi16(rg, ba));
			_mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32), _mm256_unpackhi_epi16(rg, ba));
		}
#endif

		template <bool AEM>
		inline void UnswizzleBlock16Texa(const uint8_t* blk, uint8_t* dst, int pitch, uint32_t ta0, uint32_t ta1)
		{
#if BRONTAL_VECTOR_ISA >= 2
			{
				// Units 0 and 2 of a column in one register, 1 and 3 in the
				// other: one interleave and one shuffle give each row.
				const __m256i w0 = _mm256_set1_epi16(static_cast<short>(ta0 << 8)), w1 = _mm256_set1_epi16(static_cast<short>(ta1 << 8));
				const __m256i order = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,
					0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
				for (int c = 0; c < 4; c++, dst += 2 * static_cast<ptrdiff_t>(pitch))
				{
					const __m256i* s = reinterpret_cast<const __m256i*>(blk + 64 * c);
					const __m256i y0 = _mm256_load_si256(s), y1 = _mm256_load_si256(s + 1);
					const __m256i u02 = _mm256_permute2x128_si256(y0, y1, 0x20), u13 = _mm256_permute2x128_si256(y0, y1, 0x31);
					Expand16x16<AEM>(_mm256_shuffle_epi8(_mm256_unpacklo_epi64(u02, u13), order), w0, w1, dst);
					Expand16x16<AEM>(_mm256_shuffle_epi8(_mm256_unpackhi_epi64(u02, u13), order), w0, w1, dst + pitch);
				}
				return;
			}
#endif
			const __m128i a0 = _mm_set1_epi16(static_cast<short>(ta0 << 8)), a1 = _mm_set1_epi16(static_cast<short>(ta1 << 8));
			const __m128i order = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
			for (int c = 0; c < 4; c++, dst += 2 * static_cast<ptrdiff_t>(pitch))
			{
				// Each shuffled pair of units holds texels 0-3 and 8-11 or 4-7
				// and 12-15 of a row; widening is per texel, so the halves are
				// stored where they belong without first putting rows in order.
				const __m128i* s = reinterpret_cast<const __m128i*>(blk + 64 * c);
				const __m128i u0 = _mm_load_si128(s + 0), u1 = _mm_load_si128(s + 1);
				const __m128i u2 = _mm_load_si128(s + 2), u3 = _mm_load_si128(s + 3);
				uint8_t* odd = dst + pitch;
				Expand16x8<AEM>(_mm_shuffle_epi8(_mm_unpacklo_epi64(u0, u1), order), a0, a1, dst, dst + 32);
				Expand16x8<AEM>(_mm_shuffle_epi8(_mm_unpacklo_epi64(u2, u3), order), a0, a1, dst + 16, dst + 48);
				Expand16x8<AEM>(_mm_shuffle_epi8(_mm_unpackhi_epi64(u0, u1), order), a0, a1, odd, odd + 32);
				Expand16x8<AEM>(_mm_shuffle_epi8(_mm_unpackhi_epi64(u2, u3), order), a0, a1, odd + 16, odd + 48);
			}
		}

		inline void UnswizzleBlock8(const uint8_t* blk, uint8_t* dst, int pitch)
		{
			for (int c = 0; c < 4; c++, dst += 4 * static_cast<ptrdiff_t>(pitch))
				readColumn8(blk + 64 * c, dst, pitch, c & 1);
		}

		inline void UnswizzleBlock4(const uint8_t* blk, uint8_t* dst, int pitch)
		{
			for (int c = 0; c < 4; c++, dst += 4 * static_cast<ptrdiff_t>(pitch))
				readColumn4(blk + 64 * c, dst, dst + pitch, dst + 2 * pitch, dst + 3 * pitch, c & 1);
		}

		template <int W, int H>
		inline void LookupRows(const uint8_t* idx, int ipitch, uint8_t* dst, int pitch, const uint32_t* pal)
		{
			for (int y = 0; y < H; y++)
			{
				uint8_t* d = dst + static_cast<ptrdiff_t>(y) * pitch;
				const uint8_t* s = idx + y * ipitch;
				for (int x = 0; x < W; x += 4)
				{
					const __m128i c = _mm_setr_epi32(static_cast<int>(pal[s[x]]), static_cast<int>(pal[s[x + 1]]),
						static_cast<int>(pal[s[x + 2]]), static_cast<int>(pal[s[x + 3]]));
					_mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x), c);
				}
			}
		}

		// Place of P_8 texel (x, y) in its block as word and byte: row y and
		// row y + 2 (y with bit 1 clear) take their indices from the same
		// four 64-bit words, the words chosen by x1 and x2 ^ y1 ^ y2, the
		// byte by y1, x3 and x0.
		constexpr int Word8(int x, int y)
		{
			return (y & 1) | ((x >> 1) & 1) << 1 | (((x >> 2) ^ (y >> 1) ^ (y >> 2)) & 1) << 2 | ((y >> 2) & 1) << 3 | ((y >> 3) & 1) << 4;
		}
		constexpr int Byte8(int x, int y) { return ((y >> 1) & 1) | ((x >> 3) & 1) << 1 | (x & 1) << 2; }
		constexpr bool Places8Agree()
		{
			for (int y = 0; y < 16; y++)
				for (int x = 0; x < 16; x++)
					if (blockOffsets8[y][x] != 8 * Word8(x, y) + Byte8(x, y))
						return false;
			return true;
		}
		static_assert(Places8Agree());

		// Colours of texels X .. X + 3 of row Y, their indices taken from the
		// row pair's words w (w[i] is word Word8(0, Y & ~2) ^ (2 (i & 1) | 4 (i >> 1))).
		template <int Y, int X>
		inline __m128i LookupFourPlaced(const uint64_t* w, const uint32_t* pal)
		{
			constexpr int base = Word8(0, Y & ~2);
			auto at = [&]<int x>() {
				constexpr int q = Word8(x, Y) ^ base;
				constexpr int i = ((q >> 1) & 1) | ((q >> 2) & 1) << 1;
				// Through the word's 32-bit halves: bytes 1 and 3 of a half need
				// no mask, and byte 1 may come from a high byte register.
				constexpr int k = Byte8(x, Y);
				const uint32_t half = static_cast<uint32_t>(w[i] >> (k & 4 ? 32 : 0));
				return _mm_cvtsi32_si128(static_cast<int>(pal[(half >> (8 * (k & 3))) & 0xFF]));
			};
			const __m128i a = at.template operator()<X>(), b = at.template operator()<X + 1>();
			const __m128i c = at.template operator()<X + 2>(), d = at.template operator()<X + 3>();
			return _mm_unpacklo_epi64(_mm_unpacklo_epi32(a, b), _mm_unpacklo_epi32(c, d));
		}

		// Rows Y and Y + 2 of a P_8 block: the indices go from the block's
		// words through general registers to the palette, with no unswizzle
		// in vector registers.
		template <int Y>
		__attribute__((always_inline)) inline void LookupRowPair8(const uint8_t* blk, uint8_t* dst, ptrdiff_t p, const uint32_t* pal)
		{
			constexpr int base = Word8(0, Y);
			uint64_t w[4];
			for (int i = 0; i < 4; i++)
				std::memcpy(&w[i], blk + 8 * (base ^ (2 * (i & 1) | 4 * (i >> 1))), 8);
			uint8_t* d0 = dst + Y * p;
			uint8_t* d2 = dst + (Y + 2) * p;
			_mm_storeu_si128(reinterpret_cast<__m128i*>(d0), LookupFourPlaced<Y, 0>(w, pal));
			_mm_storeu_si128(reinterpret_cast<__m128i*>(d0 + 16), LookupFourPlaced<Y, 4>(w, pal));
			_mm_storeu_si128(reinterpret_cast<__m128i*>(d0 + 32), LookupFourPlaced<Y, 8>(w, pal));
			_mm_storeu_si128(reinterpret_cast<__m128i*>(d0 + 48), LookupFourPlaced<Y, 12>(w, pal));
			_mm_storeu_si128(reinterpret_cast<__m128i*>(d2), LookupFourPlaced<Y + 2, 0>(w, pal));
			_mm_storeu_si128(reinterpret_cast<__m128i*>(d2 + 16), LookupFourPlaced<Y + 2, 4>(w, pal));
			_mm_storeu_si128(reinterpret_cast<__m128i*>(d2 + 32), LookupFourPlaced<Y + 2, 8>(w, pal));
			_mm_storeu_si128(reinterpret_cast<__m128i*>(d2 + 48), LookupFourPlaced<Y + 2, 12>(w, pal));
		}

		inline void UnswizzleBlock8Palette(const uint8_t* blk, uint8_t* dst, int pitch, const uint32_t* pal)
		{
			const ptrdiff_t p = pitch;
			LookupRowPair8<0>(blk, dst, p, pal);
			LookupRowPair8<1>(blk, dst, p, pal);
			LookupRowPair8<4>(blk, dst, p, pal);
			LookupRowPair8<5>(blk, dst, p, pal);
			LookupRowPair8<8>(blk, dst, p, pal);
			LookupRowPair8<9>(blk, dst, p, pal);
			LookupRowPair8<12>(blk, dst, p, pal);
			LookupRowPair8<13>(blk, dst, p, pal);
		}

		// A 16-entry palette as four byte planes: plane k holds byte k of every
		// entry, so that one byte shuffle looks up sixteen indices.
		struct Palette16
		{
			__m128i plane[4];
		};
		inline Palette16 MakePalette16(const uint32_t* pal)
		{
			const __m128i t = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
			const __m128i e0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pal)), t);
			const __m128i e1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pal + 4)), t);
			const __m128i e2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pal + 8)), t);
			const __m128i e3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pal + 12)), t);
			const __m128i a = _mm_unpacklo_epi32(e0, e1), b = _mm_unpacklo_epi32(e2, e3);
			const __m128i c = _mm_unpackhi_epi32(e0, e1), d = _mm_unpackhi_epi32(e2, e3);
			return {{_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b), _mm_unpacklo_epi64(c, d), _mm_unpackhi_epi64(c, d)}};
		}

		// Sixteen 4-bit indices (one a byte) to their colours, stored at d.
		inline void Lookup16(__m128i idx, const Palette16& pal, uint8_t* d)
		{
			const __m128i c0 = _mm_shuffle_epi8(pal.plane[0], idx), c1 = _mm_shuffle_epi8(pal.plane[1], idx);
			const __m128i c2 = _mm_shuffle_epi8(pal.plane[2], idx), c3 = _mm_shuffle_epi8(pal.plane[3], idx);
			const __m128i lo01 = _mm_unpacklo_epi8(c0, c1), hi01 = _mm_unpackhi_epi8(c0, c1);
			const __m128i lo23 = _mm_unpacklo_epi8(c2, c3), hi23 = _mm_unpackhi_epi8(c2, c3);
			_mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi16(lo01, lo23));
			_mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_unpackhi_epi16(lo01, lo23));
			_mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), _mm_unpacklo_epi16(hi01, hi23));
			_mm_storeu_si128(reinterpret_cast<__m128i*>(d + 48), _mm_unpackhi_epi16(hi01, hi23));
		}

		inline void UnswizzleBlock4Palette(const uint8_t* blk, uint8_t* dst, int pitch, const Palette16& pal)
		{
			alignas(32) uint8_t idx[16 * 32];
			UnswizzleBlock4(blk, idx, 32);
			for (int y = 0; y < 16; y++, dst += pitch)
			{
				Lookup16(_mm_load_si128(reinterpret_cast<const __m128i*>(idx + 32 * y)), pal, dst);
				Lookup16(_mm_load_si128(reinterpret_cast<const __m128i*>(idx + 32 * y + 16)), pal, dst + 64);
			}
		}

		// The indices of a 32-bit column of a format in the high bits of its
		// words: rows 2c and 2c + 1, 8 bytes each. The column's 16-byte units
		// hold pixels 2k, 2k + 1 of the even row and then of the odd one; each
		// unit's top bytes go straight to their places.
		template <uint32_t PSM>
		inline __m128i HighIndices(const uint8_t* column)
		{
			const __m128i* s = reinterpret_cast<const __m128i*>(column);
			constexpr char z = -1;
			const __m128i m0 = _mm_setr_epi8(3, 7, z, z, z, z, z, z, 11, 15, z, z, z, z, z, z);
			const __m128i m1 = _mm_setr_epi8(z, z, 3, 7, z, z, z, z, z, z, 11, 15, z, z, z, z);
			const __m128i m2 = _mm_setr_epi8(z, z, z, z, 3, 7, z, z, z, z, z, z, 11, 15, z, z);
			const __m128i m3 = _mm_setr_epi8(z, z, z, z, z, z, 3, 7, z, z, z, z, z, z, 11, 15);
			__m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(_mm_load_si128(s), m0), _mm_shuffle_epi8(_mm_load_si128(s + 1), m1)),
				_mm_or_si128(_mm_shuffle_epi8(_mm_load_si128(s + 2), m2), _mm_shuffle_epi8(_mm_load_si128(s + 3), m3)));
			if constexpr (PSM == PSMT4HH)
				v = _mm_srli_epi16(v, 4);
			if constexpr (PSM != PSMT8H)
				v = _mm_and_si128(v, _mm_set1_epi8(0x0F));
			return v;
		}

		// Indices of the formats in the high bits of 32-bit words, one a byte.
		template <uint32_t PSM>
		inline void UnswizzleBlockHigh(const uint8_t* blk, uint8_t* dst, int pitch)
		{
			for (int c = 0; c < 4; c++, dst += 2 * static_cast<ptrdiff_t>(pitch))
			{
				const __m128i v = HighIndices<PSM>(blk + 64 * c);
				_mm_storel_epi64(reinterpret_cast<__m128i*>(dst), v);
				_mm_storel_epi64(reinterpret_cast<__m128i*>(dst + pitch), _mm_unpackhi_epi64(v, v));
			}
		}

		template <uint32_t PSM>
		inline void UnswizzleBlockHighPalette(const uint8_t* blk, uint8_t* dst, int pitch, const uint32_t* pal)
		{
			alignas(32) uint8_t idx[8 * 8];
			UnswizzleBlockHigh<PSM>(blk, idx, 8);
			LookupRows<8, 8>(idx, 8, dst, pitch, pal);
		}

		inline void UnswizzleBlock8H(const uint8_t* b, uint8_t* d, int p) { UnswizzleBlockHigh<PSMT8H>(b, d, p); }
		inline void UnswizzleBlock4HL(const uint8_t* b, uint8_t* d, int p) { UnswizzleBlockHigh<PSMT4HL>(b, d, p); }
		inline void UnswizzleBlock4HH(const uint8_t* b, uint8_t* d, int p) { UnswizzleBlockHigh<PSMT4HH>(b, d, p); }
		inline void UnswizzleBlock8HPalette(const uint8_t* b, uint8_t* d, int p, const uint32_t* pal) { UnswizzleBlockHighPalette<PSMT8H>(b, d, p, pal); }
		inline void UnswizzleBlock4HLPalette(const uint8_t* b, uint8_t* d, int p, const uint32_t* pal) { UnswizzleBlockHighPalette<PSMT4HL>(b, d, p, pal); }
		inline void UnswizzleBlock4HHPalette(const uint8_t* b, uint8_t* d, int p, const uint32_t* pal) { UnswizzleBlockHighPalette<PSMT4HH>(b, d, p, pal); }

		using IndexBlockFn = void (*)(const uint8_t*, uint8_t*, int);
		using PaletteBlockFn = void (*)(const uint8_t*, uint8_t*, int, const uint32_t*);
		template <uint32_t PSM>
		constexpr IndexBlockFn HighIndexBlock() { return PSM == PSMT8H ? UnswizzleBlock8H : PSM == PSMT4HL ? UnswizzleBlock4HL : UnswizzleBlock4HH; }
		template <uint32_t PSM>
		constexpr PaletteBlockFn HighPaletteBlock()
		{
			return PSM == PSMT8H ? UnswizzleBlock8HPalette : PSM == PSMT4HL ? UnswizzleBlock4HLPalette : UnswizzleBlock4HHPalette;
		}

#if BRONTAL_VECTOR_ISA >= 2
		inline void GatherRows(const uint8_t* idx, int ipitch, int w, int h, uint8_t* dst, int pitch, const uint32_t* pal)
		{
			for (int y = 0; y < h; y++)
				for (int x = 0; x < w; x += 8)
				{
					const __m256i i = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(idx + y * ipitch + x)));
					const __m256i c = _mm256_i32gather_epi32(reinterpret_cast<const int*>(pal), i, 4);
					_mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + static_cast<ptrdiff_t>(y) * pitch + 4 * x), c);
				}
		}

		inline void UnswizzleBlock8PaletteGather(const uint8_t* blk, uint8_t* dst, int pitch, const uint32_t* pal)
		{
			alignas(32) uint8_t idx[16 * 16];
			UnswizzleBlock8(blk, idx, 16);
			GatherRows(idx, 16, 16, 16, dst, pitch, pal);
		}

		inline void UnswizzleBlock8HPaletteGather(const uint8_t* blk, uint8_t* dst, int pitch, const uint32_t* pal)
		{
			alignas(32) uint8_t tmp[8 * 32];
			UnswizzleBlock32(blk, tmp, 32);
			for (int y = 0; y < 8; y++)
			{
				const __m256i i = _mm256_srli_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(tmp + 32 * y)), 24);
				const __m256i c = _mm256_i32gather_epi32(reinterpret_cast<const int*>(pal), i, 4);
				_mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + static_cast<ptrdiff_t>(y) * pitch), c);
			}
		}
#endif

		inline uint64_t Texa(const GIFRegTEXA& TEXA) { return RegBits(TEXA); }

		// Slot routines.
		void ReadTexture32(const GSLocalMemory& m, const GSOffset& o, const GSRect& r, uint8_t* d, int p, const GIFRegTEXA&)
		{
			ForEachTextureBlock<Layout32, 4>(m, o, r, d, p, UnswizzleBlock32);
		}
		void ReadTextureBlock32(const GSLocalMemory& m, uint32_t bp, uint8_t* d, int p, const GIFRegTEXA&)
		{
			UnswizzleBlock32(BlockPtr(m, bp), d, p);
		}

		void ReadTexture24(const GSLocalMemory& m, const GSOffset& o, const GSRect& r, uint8_t* d, int p, const GIFRegTEXA& TEXA)
		{
			const uint64_t t = Texa(TEXA);
			const uint32_t ta0 = RegField(t, 0, 8);
			if ((t >> 15) & 1)
				ForEachTextureBlock<Layout32, 4>(m, o, r, d, p, [ta0](const uint8_t* b, uint8_t* dd, int pp) { UnswizzleBlock24Texa<true>(b, dd, pp, ta0); });
			else
				ForEachTextureBlock<Layout32, 4>(m, o, r, d, p, [ta0](const uint8_t* b, uint8_t* dd, int pp) { UnswizzleBlock24Texa<false>(b, dd, pp, ta0); });
		}
		void ReadTextureBlock24(const GSLocalMemory& m, uint32_t bp, uint8_t* d, int p, const GIFRegTEXA& TEXA)
		{
			const uint64_t t = Texa(TEXA);
			if ((t >> 15) & 1)
				UnswizzleBlock24Texa<true>(BlockPtr(m, bp), d, p, RegField(t, 0, 8));
			else
				UnswizzleBlock24Texa<false>(BlockPtr(m, bp), d, p, RegField(t, 0, 8));
		}

		void ReadTexture16(const GSLocalMemory& m, const GSOffset& o, const GSRect& r, uint8_t* d, int p, const GIFRegTEXA& TEXA)
		{
			const uint64_t t = Texa(TEXA);
			const uint32_t ta0 = RegField(t, 0, 8), ta1 = RegField(t, 32, 8);
			if ((t >> 15) & 1)
				ForEachTextureBlock<Layout16, 4>(m, o, r, d, p, [=](const uint8_t* b, uint8_t* dd, int pp) { UnswizzleBlock16Texa<true>(b, dd, pp, ta0, ta1); });
			else
				ForEachTextureBlock<Layout16, 4>(m, o, r, d, p, [=](const uint8_t* b, uint8_t* dd, int pp) { UnswizzleBlock16Texa<false>(b, dd, pp, ta0, ta1); });
		}
		void ReadTextureBlock16(const GSLocalMemory& m, uint32_t bp, uint8_t* d, int p, const GIFRegTEXA& TEXA)
		{
			const uint64_t t = Texa(TEXA);
			if ((t >> 15) & 1)
				UnswizzleBlock16Texa<true>(BlockPtr(m, bp), d, p, RegField(t, 0, 8), RegField(t, 32, 8));
			else
				UnswizzleBlock16Texa<false>(BlockPtr(m, bp), d, p, RegField(t, 0, 8), RegField(t, 32, 8));
		}

		// The rectangle counts 16-bit texels of the stored picture; each row
		// widens the 3-byte texels packed in its 2 * width bytes, in place,
		// without passing the row's width or pitch.
		void ReadTexturePS24(const GSLocalMemory& m, const GSOffset& o, const GSRect& r, uint8_t* d, int p, const GIFRegTEXA&)
		{
			ForEachTextureBlock<Layout16, 2>(m, o, r, d, p, UnswizzleBlock16);
			const int bytes = 2 * (r.right - r.left);
			const int room = Min(4 * (r.right - r.left), p < 0 ? -p : p);
			const int n = Min(bytes / 3, room / 4);
			for (int y = 0; y < (r.bottom - r.top); y++)
			{
				uint8_t* row = d + static_cast<ptrdiff_t>(y) * p;
				for (int k = n - 1; k >= 0; k--)
				{
					const uint32_t c = row[3 * k] | row[3 * k + 1] << 8 | row[3 * k + 2] << 16;
					std::memcpy(row + 4 * k, &c, 4);
				}
			}
		}

		void ReadTexture8P(const GSLocalMemory& m, const GSOffset& o, const GSRect& r, uint8_t* d, int p, const GIFRegTEXA&)
		{
			const uint32_t* pal = m.clutBuffer32;
			ForEachTextureBlock<Layout8, 4>(m, o, r, d, p, [pal](const uint8_t* b, uint8_t* dd, int pp) { UnswizzleBlock8Palette(b, dd, pp, pal); });
		}
		void ReadTexture8I(const GSLocalMemory& m, const GSOffset& o, const GSRect& r, uint8_t* d, int p, const GIFRegTEXA&)
		{
			ForEachTextureBlock<Layout8, 1>(m, o, r, d, p, UnswizzleBlock8);
		}
		void ReadTextureBlock8P(const GSLocalMemory& m, uint32_t bp, uint8_t* d, int p, const GIFRegTEXA&)
		{
			UnswizzleBlock8Palette(BlockPtr(m, bp), d, p, m.clutBuffer32);
		}
		void ReadTextureBlock8I(const GSLocalMemory& m, uint32_t bp, uint8_t* d, int p, const GIFRegTEXA&)
		{
			UnswizzleBlock8(BlockPtr(m, bp), d, p);
		}

		void ReadTexture4P(const GSLocalMemory& m, const GSOffset& o, const GSRect& r, uint8_t* d, int p, const GIFRegTEXA&)
		{
			const Palette16 pal = MakePalette16(m.clutBuffer32);
			ForEachTextureBlock<Layout4, 4>(m, o, r, d, p, [&pal](const uint8_t* b, uint8_t* dd, int pp) { UnswizzleBlock4Palette(b, dd, pp, pal); });
		}
		void ReadTexture4I(const GSLocalMemory& m, const GSOffset& o, const GSRect& r, uint8_t* d, int p, const GIFRegTEXA&)
		{
			ForEachTextureBlock<Layout4, 1>(m, o, r, d, p, UnswizzleBlock4);
		}
		void ReadTextureBlock4P(const GSLocalMemory& m, uint32_t bp, uint8_t* d, int p, const GIFRegTEXA&)
		{
			UnswizzleBlock4Palette(BlockPtr(m, bp), d, p, MakePalette16(m.clutBuffer32));
		}
		void ReadTextureBlock4I(const GSLocalMemory& m, uint32_t bp, uint8_t* d, int p, const GIFRegTEXA&)
		{
			UnswizzleBlock4(BlockPtr(m, bp), d, p);
		}

		template <uint32_t PSM>
		void ReadTextureHighP(const GSLocalMemory& m, const GSOffset& o, const GSRect& r, uint8_t* d, int p, const GIFRegTEXA&)
		{
			const uint32_t* pal = m.clutBuffer32;
			ForEachTextureBlock<Layout32, 4>(m, o, r, d, p, [pal](const uint8_t* b, uint8_t* dd, int pp) { HighPaletteBlock<PSM>()(b, dd, pp, pal); });
		}
		template <uint32_t PSM>
		void ReadTextureHighI(const GSLocalMemory& m, const GSOffset& o, const GSRect& r, uint8_t* d, int p, const GIFRegTEXA&)
		{
			ForEachTextureBlock<Layout32, 1>(m, o, r, d, p, HighIndexBlock<PSM>());
		}
		template <uint32_t PSM>
		void ReadTextureBlockHighP(const GSLocalMemory& m, uint32_t bp, uint8_t* d, int p, const GIFRegTEXA&)
		{
			HighPaletteBlock<PSM>()(BlockPtr(m, bp), d, p, m.clutBuffer32);
		}
		template <uint32_t PSM>
		void ReadTextureBlockHighI(const GSLocalMemory& m, uint32_t bp, uint8_t* d, int p, const GIFRegTEXA&)
		{
			HighIndexBlock<PSM>()(BlockPtr(m, bp), d, p);
		}

#if BRONTAL_VECTOR_ISA >= 2
		void ReadTexture8PGather(const GSLocalMemory& m, const GSOffset& o, const GSRect& r, uint8_t* d, int p, const GIFRegTEXA&)
		{
			const uint32_t* pal = m.clutBuffer32;
			ForEachTextureBlock<Layout8, 4>(m, o, r, d, p, [pal](const uint8_t* b, uint8_t* dd, int pp) { UnswizzleBlock8PaletteGather(b, dd, pp, pal); });
		}
		void ReadTextureBlock8PGather(const GSLocalMemory& m, uint32_t bp, uint8_t* d, int p, const GIFRegTEXA&)
		{
			UnswizzleBlock8PaletteGather(BlockPtr(m, bp), d, p, m.clutBuffer32);
		}
		void ReadTexture8HPGather(const GSLocalMemory& m, const GSOffset& o, const GSRect& r, uint8_t* d, int p, const GIFRegTEXA&)
		{
			const uint32_t* pal = m.clutBuffer32;
			ForEachTextureBlock<Layout32, 4>(m, o, r, d, p, [pal](const uint8_t* b, uint8_t* dd, int pp) { UnswizzleBlock8HPaletteGather(b, dd, pp, pal); });
		}
		void ReadTextureBlock8HPGather(const GSLocalMemory& m, uint32_t bp, uint8_t* d, int p, const GIFRegTEXA&)
		{
			UnswizzleBlock8HPaletteGather(BlockPtr(m, bp), d, p, m.clutBuffer32);
		}
#endif
		// ------------------------------------------------------------------
		// Block-wise downloads

		// One whole block as the transfer sends it, rows pitch bytes apart.
		// Overrun: a block that another of its band follows; a 24-bit one may
		// write past its rows' ends, where that block writes next.
		template <uint32_t PSM, bool Overrun = false>
		inline void ReadWholeBlock(const uint8_t* blk, uint8_t* d, int pitch)
		{
			using F = Fmt<PSM>;
			const ptrdiff_t p = pitch;
			if constexpr (F::L == Layout32 && F::tbits == 32)
				UnswizzleBlock32(blk, d, pitch);
			else if constexpr (F::tbits == 24)
			{
				for (int c = 0; c < 4; c++, d += 2 * p)
					readColumn24<Overrun>(blk + 64 * c, d, d + p);
			}
			else if constexpr (F::L == Layout16 || F::L == Layout16S)
				UnswizzleBlock16(blk, d, pitch);
			else if constexpr (F::L == Layout8)
				UnswizzleBlock8(blk, d, pitch);
			else if constexpr (F::L == Layout4)
			{
				for (int c = 0; c < 4; c++, d += 4 * p)
					readColumn4Packed(blk + 64 * c, d, p, c & 1);
			}
			else if constexpr (F::tbits == 8)
				UnswizzleBlockHigh<PSM>(blk, d, pitch);
			else
			{
				for (int c = 0; c < 4; c++, d += 2 * p)
				{
					const __m128i v = _mm_maddubs_epi16(HighIndices<PSM>(blk + 64 * c), _mm_set1_epi16(0x1001));
					const uint64_t rows = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(v, v)));
					const uint32_t even = static_cast<uint32_t>(rows), odd = static_cast<uint32_t>(rows >> 32);
					std::memcpy(d, &even, 4);
					std::memcpy(d + p, &odd, 4);
				}
			}
		}

		// Formats whose rows of one column fill half a vector register: two
		// blocks side by side go at once, one in each lane.
		template <uint32_t PSM>
		constexpr bool ReadsBlockPairs()
		{
			return BRONTAL_VECTOR_ISA >= 2 && (Fmt<PSM>::L == Layout8 || Fmt<PSM>::L == Layout4);
		}

		template <uint32_t PSM>
		inline void ReadWholeBlockPair(const uint8_t* a, const uint8_t* b, uint8_t* d, int pitch)
		{
#if BRONTAL_VECTOR_ISA >= 2
			const ptrdiff_t p = pitch;
			for (int c = 0; c < 4; c++, d += 4 * p)
			{
				if constexpr (Fmt<PSM>::L == Layout8)
					readColumnPair8(a + 64 * c, b + 64 * c, d, p, c & 1);
				else
					readColumnPair4Packed(a + 64 * c, b + 64 * c, d, p, c & 1);
			}
#else
			ReadWholeBlock<PSM>(a, d, pitch);
			ReadWholeBlock<PSM>(b, d + (Fmt<PSM>::W * Fmt<PSM>::tbits) / 8, pitch);
#endif
		}

		// Whole bands of whole blocks go block by block, the columns left and
		// right of them and any rows outside whole bands pixel by pixel.
		template <uint32_t PSM>
		void DownloadBlocksT(GSLocalMemory& mem, int& tx, int& ty, uint8_t* dst, int len, const Regs& rg)
		{
			using F = Fmt<PSM>;
			constexpr int bits = F::tbits;
			const int x0 = static_cast<int>(rg.ssax), w = static_cast<int>(rg.rrw), end = x0 + w;
			const int la = (x0 + F::W - 1) & ~(F::W - 1), ra = end & ~(F::W - 1);
			// Rows that start inside a byte, or no whole block in a row.
			if ((bits == 4 && ((x0 | w) & 1)) || ra <= la)
			{
				DownloadT<PSM>(mem, tx, ty, dst, len, rg);
				return;
			}
			const int pitch = (w * bits) >> 3;
			auto pixelwise = [&](int bytes) {
				const int n = Min(bytes, len);
				DownloadT<PSM>(mem, tx, ty, dst, n, rg);
				dst += n;
				len -= n;
			};
			if (tx >= end || tx < x0)
			{
				tx = x0;
				ty++;
			}
			if (tx != x0)
				pixelwise(((end - tx) * bits) >> 3);
			while (len >= pitch && (ty & (F::H - 1)) != 0)
				pixelwise(pitch);
			uint8_t* vm = mem.memory;
			auto edge = [&](int from, int to, int y, uint8_t* row) {
				const uint32_t base = RowBase<F::L>(y, rg.sbp, rg.sbw);
				const int32_t* col = ColumnTable<F::L>(y);
				auto at = [&](int x) { return LoadValue<PSM>(vm, (base + col[x & 2047]) ^ F::pixelXor); };
				for (int x = from; x < to;)
				{
					if constexpr (bits == 4)
					{
						row[(x - x0) >> 1] = static_cast<uint8_t>(at(x) | at(x + 1) << 4);
						x += 2;
					}
					else
					{
						const uint32_t v = at(x);
						std::memcpy(row + (x - x0) * (bits / 8), &v, bits / 8);
						x++;
					}
				}
			};
			const int band = F::H * pitch;
			while (len >= band)
			{
				for (int r = 0; r < F::H; r++)
				{
					edge(x0, la, ty + r, dst + static_cast<ptrdiff_t>(r) * pitch);
					edge(ra, end, ty + r, dst + static_cast<ptrdiff_t>(r) * pitch);
				}
				// The blocks of a row sit apart in their page, where the hardware
				// prefetcher does not look: each step asks for the next step's.
				auto at = [&](int bx) { return blockAddress<PSM>(vm, bx, ty, rg.sbp, rg.sbw); };
				auto prefetch = [](const uint8_t* b) {
					for (int k = 0; k < 256; k += 64)
						_mm_prefetch(reinterpret_cast<const char*>(b) + k, _MM_HINT_T0);
				};
				int x = la;
				const uint8_t* next = at(x);
				if constexpr (ReadsBlockPairs<PSM>())
					for (; x + 2 * F::W <= ra; x += 2 * F::W)
					{
						const uint8_t* a = next;
						const uint8_t* b = at(x + F::W);
						next = at(x + 2 * F::W);
						prefetch(next);
						prefetch(at(x + 3 * F::W));
						ReadWholeBlockPair<PSM>(a, b, dst + (((x - x0) * bits) >> 3), pitch);
					}
				for (; x < ra; x += F::W)
				{
					const uint8_t* a = next;
					next = at(x + F::W);
					prefetch(next);
					uint8_t* d = dst + (((x - x0) * bits) >> 3);
					if (x + F::W < ra)
						ReadWholeBlock<PSM, true>(a, d, pitch);
					else
						ReadWholeBlock<PSM>(a, d, pitch);
				}
				ty += F::H;
				dst += band;
				len -= band;
			}
			if (len > 0)
				pixelwise(len);
		}

		void DownloadImage(GSLocalMemory& mem, int& tx, int& ty, uint8_t* dst, int len, const GIFRegBITBLTBUF& BITBLTBUF,
			const GIFRegTRXPOS& TRXPOS, const GIFRegTRXREG& TRXREG)
		{
			const Regs rg = Decode(BITBLTBUF, TRXPOS, TRXREG);
			if (len < 1 || rg.rrw == 0)
				return;
			DispatchTransferPsm(rg.spsm, [&]<uint32_t P>() { DownloadBlocksT<P>(mem, tx, ty, dst, len, rg); });
		}
	} // namespace

	void uploadPixelwise(GSLocalMemory& mem, int& tx, int& ty, const uint8_t* src, int len, const GIFRegBITBLTBUF& BITBLTBUF,
		const GIFRegTRXPOS& TRXPOS, const GIFRegTRXREG& TRXREG)
	{
		const Regs rg = Decode(BITBLTBUF, TRXPOS, TRXREG);
		DispatchTransferPsm(rg.dpsm, [&]<uint32_t P>() { CallPixelwise<P>(mem, tx, ty, src, len, rg, BITBLTBUF, TRXPOS, TRXREG); });
	}

	void downloadPixelwise(GSLocalMemory& mem, int& tx, int& ty, uint8_t* dst, int len, const GIFRegBITBLTBUF& BITBLTBUF,
		const GIFRegTRXPOS& TRXPOS, const GIFRegTRXREG& TRXREG)
	{
		DownloadPixelwise(mem, tx, ty, dst, len, BITBLTBUF, TRXPOS, TRXREG);
	}

	void PopulateLocalMemoryReaders()
	{
		GSPsmInfo* t = GSLocalMemory::PsmTable;
		for (int i = 0; i < 64; i++)
		{
			t[i].writeBlock = nullptr;
			t[i].uploadImage = UploadBlockSplit<PSMCT32>;
			t[i].downloadImage = DownloadImage;
			t[i].readTexture = ReadTexture32;
			t[i].readTextureIndexed = ReadTexture32;
			t[i].readTextureBlock = ReadTextureBlock32;
			t[i].readTextureBlockIndexed = ReadTextureBlock32;
		}
		auto set = [t](uint32_t psm, GSUploadImageFn up, GSReadTextureFn rt, GSReadTextureFn rti, GSReadTextureBlockFn rb, GSReadTextureBlockFn rbi) {
			t[psm].uploadImage = up;
			t[psm].readTexture = rt;
			t[psm].readTextureIndexed = rti;
			t[psm].readTextureBlock = rb;
			t[psm].readTextureBlockIndexed = rbi;
		};
		set(PSMZ32, UploadBlockSplit<PSMZ32>, ReadTexture32, ReadTexture32, ReadTextureBlock32, ReadTextureBlock32);
		set(PSMCT24, UploadAlignedOnly<PSMCT24>, ReadTexture24, ReadTexture24, ReadTextureBlock24, ReadTextureBlock24);
		set(PSMZ24, UploadAlignedOnly<PSMZ24>, ReadTexture24, ReadTexture24, ReadTextureBlock24, ReadTextureBlock24);
		set(PSMCT16, UploadBlockSplit<PSMCT16>, ReadTexture16, ReadTexture16, ReadTextureBlock16, ReadTextureBlock16);
		set(PSMCT16S, UploadBlockSplit<PSMCT16S>, ReadTexture16, ReadTexture16, ReadTextureBlock16, ReadTextureBlock16);
		set(PSMZ16, UploadBlockSplit<PSMZ16>, ReadTexture16, ReadTexture16, ReadTextureBlock16, ReadTextureBlock16);
		set(PSMZ16S, UploadBlockSplit<PSMZ16S>, ReadTexture16, ReadTexture16, ReadTextureBlock16, ReadTextureBlock16);
		set(PSGPU24, UploadBlockSplit<PSMCT16>, ReadTexturePS24, ReadTexture32, ReadTextureBlock32, ReadTextureBlock32);
		set(PSMT8, UploadBlockSplit<PSMT8>, ReadTexture8P, ReadTexture8I, ReadTextureBlock8P, ReadTextureBlock8I);
		set(PSMT4, UploadBlockSplit<PSMT4>, ReadTexture4P, ReadTexture4I, ReadTextureBlock4P, ReadTextureBlock4I);
		set(PSMT8H, UploadAlignedOnly<PSMT8H>, ReadTextureHighP<PSMT8H>, ReadTextureHighI<PSMT8H>,
			ReadTextureBlockHighP<PSMT8H>, ReadTextureBlockHighI<PSMT8H>);
		set(PSMT4HL, UploadAlignedOnly<PSMT4HL>, ReadTextureHighP<PSMT4HL>, ReadTextureHighI<PSMT4HL>,
			ReadTextureBlockHighP<PSMT4HL>, ReadTextureBlockHighI<PSMT4HL>);
		set(PSMT4HH, UploadAlignedOnly<PSMT4HH>, ReadTextureHighP<PSMT4HH>, ReadTextureHighI<PSMT4HH>,
			ReadTextureBlockHighP<PSMT4HH>, ReadTextureBlockHighI<PSMT4HH>);
		t[PSMCT32].writeBlock = WriteWholeBlock<PSMCT32>;
		t[PSMZ32].writeBlock = WriteWholeBlock<PSMZ32>;
		t[PSMCT16].writeBlock = WriteWholeBlock<PSMCT16>;
		t[PSMCT16S].writeBlock = WriteWholeBlock<PSMCT16S>;
		t[PSMZ16].writeBlock = WriteWholeBlock<PSMZ16>;
		t[PSMZ16S].writeBlock = WriteWholeBlock<PSMZ16S>;
		t[PSMT8].writeBlock = WriteWholeBlock<PSMT8>;
		t[PSMT4].writeBlock = WriteWholeBlock<PSMT4>;
#if BRONTAL_VECTOR_ISA >= 2
		if (!GSLocalMemory::slowGather)
		{
			if (GSLocalMemory::gatherP8)
			{
				t[PSMT8].readTexture = ReadTexture8PGather;
				t[PSMT8].readTextureBlock = ReadTextureBlock8PGather;
			}
			t[PSMT8H].readTexture = ReadTexture8HPGather;
			t[PSMT8H].readTextureBlock = ReadTextureBlock8HPGather;
		}
#endif
	}
} // namespace BRONTAL_ISA_NAMESPACE
