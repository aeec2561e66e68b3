/*
 * Decodes UNPACK data into VU memory under the CYCLE, MASK, MODE, ROW and COL registers.
 * vif1Unpack sets up the write position, lets an SSE path take as many vectors as it can, and
 * finishes the rest in a scalar loop that continues from the same address, cycle and read offset.
 * checkVif1Unpack runs both ways on the same input and compares them, while vif1UnpackLegacy is a
 * separate decoder with its own rules for sizes and missing data. The interpreter must size the
 * data with the function that matches the decoder. The switches and check counters are shared,
 * unlocked state.
 */
#include "runtime/vif/VifUnpack.h"

#include "common/EnvironmentSwitches.h"
#include "runtime/KW2Memory.h"
#include "common/Log.h"

#include <smmintrin.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace
{
	// V4-5 is listed as a single 2-byte element because it is loaded as one halfword and split
	// afterwards.
	struct UnpackFormat
	{
		uint8_t bytesPerVector;
		uint8_t elementBytes; // 0 for the undefined formats
		uint8_t elements;
	};
	// Index = vn * 4 + vl.
	constexpr std::array<UnpackFormat, 16> kFormats = {{
		{4, 4, 1}, {2, 2, 1}, {1, 1, 1}, {0, 0, 0},
		{8, 4, 2}, {4, 2, 2}, {2, 1, 2}, {0, 0, 0},
		{12, 4, 3}, {6, 2, 3}, {3, 1, 3}, {0, 0, 0},
		{16, 4, 4}, {8, 2, 4}, {4, 1, 4}, {2, 2, 1},
	}};
	constexpr uint32_t kV45 = 0xF;

	// Counts the vectors taken from the stream, which is fewer than those written when WL exceeds
	// CL. With CL 2, WL 4 and NUM 10, two full cycles read 2 each and the last 2 writes read 2
	// more, giving 6.
	uint32_t vectorsRead(uint32_t cl, uint32_t wl, uint32_t num)
	{
		if (cl >= wl)
			return num;
		return std::min(cl, num % wl) + cl * (num / wl);
	}

	uint32_t numOf(uint32_t code)
	{
		// The 8-bit field cannot hold 256, so zero stands for it.
		const uint32_t n = (code >> 16) & 0xFF;
		return n ? n : 256;
	}

	uint32_t loadElement(const uint8_t* data, uint32_t length, uint32_t offset, uint32_t width, bool usn)
	{
		// The sum is made in 64 bits so that a large offset cannot wrap and pass the test.
		if (static_cast<uint64_t>(offset) + width > length)
			return 0;
		switch (width)
		{
			case 4:
			{
				uint32_t v;
				std::memcpy(&v, data + offset, 4);
				return v;
			}
			case 2:
			{
				uint16_t v;
				std::memcpy(&v, data + offset, 2);
				// The cast through int16_t extends the sign: 0xFFFF becomes 0xFFFFFFFF when signed
				// and 0x0000FFFF when usn is set.
				return usn ? v : static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v)));
			}
			default:
				return usn ? data[offset] : static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(data[offset])));
		}
	}

	// Moves each 5-bit field to the top of a byte and the last bit to 0x80. The halfword 0x83E0
	// gives 0, 0xF8, 0, 0x80.
	void expandV45(uint32_t v, uint32_t out[4])
	{
		out[0] = (v & 0x1F) << 3;
		out[1] = ((v >> 5) & 0x1F) << 3;
		out[2] = ((v >> 10) & 0x1F) << 3;
		out[3] = ((v >> 15) & 1) << 7;
	}

	// The general path's decode: elements outside the data read as 0.
	void decodeVector(uint32_t format, bool usn, const uint8_t* data, uint32_t length, uint32_t offset, uint32_t out[4])
	{
		const UnpackFormat& f = kFormats[format];
		if (format == kV45)
		{
			expandV45(loadElement(data, length, offset, 2, true), out);
			return;
		}
		const uint32_t w = f.elementBytes;
		uint32_t e[4];
		// For the last vector this fourth element may lie in the padding or past the data, where
		// loadElement gives 0. The fast paths have to produce the same W.
		const uint32_t count = f.elements == 3 ? 4 : f.elements; // V3 reads the next element as W
		for (uint32_t i = 0; i < count; i++)
			e[i] = loadElement(data, length, offset + i * w, w, usn);
		switch (f.elements)
		{
			case 1: out[0] = out[1] = out[2] = out[3] = e[0]; break;
			case 2: out[0] = e[0]; out[1] = e[1]; out[2] = e[0]; out[3] = e[1]; break;
			default: out[0] = e[0]; out[1] = e[1]; out[2] = e[2]; out[3] = e[3]; break;
		}
	}

	// memSize must be a power of two, since the mask does the wrapping. With 0x4000, address
	// 0x4010 and k 2 give byte 0x18.
	uint32_t* wordAt(uint8_t* vuData, uint32_t memSize, uint32_t address, uint32_t k)
	{
		return reinterpret_cast<uint32_t*>(vuData + ((address & (memSize - 1) & ~15u) + 4 * k));
	}

	vifunpack::Switches readSwitches()
	{
		vifunpack::Switches s;
		s.fast = envsw::onUnlessZero("KW2X_VIF_UNPACK_FAST");
		s.maskedFast = envsw::onUnlessZero("KW2X_VIF_UNPACK_MASKED_FAST");
		const int64_t every = envsw::integer("KW2X_VIF_UNPACK_CHECK", 0);
		// Zero or a negative value turns checking off, and larger values are clamped to 32 bits
		// before the cast.
		s.checkEvery = every > 0 ? static_cast<uint32_t>(std::min<int64_t>(every, 0xFFFFFFFF)) : 0;
		s.legacy = envsw::isWord("KW2X_VIF_UNPACK", "legacy");
		return s;
	}

	vifunpack::Switches& switchStore()
	{
		// The environment is read on the first use. An override assigns to this same object, so
		// references handed out earlier see the new values.
		static vifunpack::Switches s = readSwitches();
		return s;
	}

	// The checker's state is unlocked: only one thread unpacks at a time.
	uint64_t g_unpackCount = 0;
	uint64_t g_checked = 0;
	uint64_t g_mismatches = 0;

	__m128i loadQuad(const uint32_t lanes[4]) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes)); }

	// Whole-quadword decode for the fast paths; every element read lies in the data.
	template <uint32_t Width, bool Usn>
	__m128i decodeWide(const uint8_t* p)
	{
		// Loads four elements even for V3 formats, which puts the next element in W as the general
		// decoder does. The caller must make sure those extra bytes exist. Usn has no effect at
		// width 4.
		if constexpr (Width == 4)
			return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
		else if constexpr (Width == 2)
		{
			const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
			return Usn ? _mm_cvtepu16_epi32(v) : _mm_cvtepi16_epi32(v);
		}
		else
		{
			int32_t raw;
			std::memcpy(&raw, p, 4);
			const __m128i v = _mm_cvtsi32_si128(raw);
			return Usn ? _mm_cvtepu8_epi32(v) : _mm_cvtepi8_epi32(v);
		}
	}

	__m128i decodeNarrow(uint32_t format, bool usn, const uint8_t* data, uint32_t offset, uint32_t length)
	{
		uint32_t out[4];
		decodeVector(format, usn, data, length, offset, out);
		return loadQuad(out);
	}

	// The masked form merges three sources, and for each lane only one of them can contribute: the
	// data, a register constant or the old memory word.
	template <bool Masked>
	void storeQuad(uint8_t* vuData, uint32_t memSize, uint32_t address, __m128i value, const Vif1UnpackMasks* masks,
		uint32_t cycle)
	{
		__m128i* dst = reinterpret_cast<__m128i*>(vuData + (address & (memSize - 1) & ~15u));
		if constexpr (Masked)
		{
			// MASK describes four write cycles, so the fourth row also serves the later ones.
			const uint32_t ci = std::min<uint32_t>(cycle, 3);
			const __m128i old = _mm_loadu_si128(dst);
			value = _mm_or_si128(_mm_or_si128(_mm_and_si128(value, loadQuad(masks->data[ci])), loadQuad(masks->constant[ci])),
				_mm_and_si128(old, loadQuad(masks->keep[ci])));
		}
		_mm_storeu_si128(dst, value);
	}

	// V4-5: the 5-bit fields scaled to 8 bits and the top bit to 0x80, all
	// lanes by one multiply and one shift.
	inline __m128i decodeV45(const uint8_t* p)
	{
		uint16_t raw;
		std::memcpy(&raw, p, 2);
		// Each field is multiplied up to the same place and then shifted down by 8. Field 0x3E0
		// times 1 << 6 is 0xF800, which ends as 0xF8; bit 0x8000 ends as 0x80.
		const __m128i fields = _mm_and_si128(_mm_set1_epi32(raw), _mm_setr_epi32(0x1F, 0x3E0, 0x7C00, 0x8000));
		return _mm_srli_epi32(_mm_mullo_epi32(fields, _mm_setr_epi32(1 << 11, 1 << 6, 1 << 1, 1)), 8);
	}

	// Eight V4-5 vectors from one 16-byte load: each halfword spread to the four
	// lanes by a byte shuffle instead of a scalar load and a broadcast.
	inline void decodeV45x8(const uint8_t* p, uint8_t* dst)
	{
		const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
		const __m128i mask = _mm_setr_epi32(0x1F, 0x3E0, 0x7C00, 0x8000);
		const __m128i scale = _mm_setr_epi32(1 << 11, 1 << 6, 1 << 1, 1);
#pragma GCC unroll 8
		for (int k = 0; k < 8; k++)
		{
			// Picks bytes 2k and 2k + 1 for each lane. The two 0x80 selectors make the upper half
			// zero, so for k 3 the pattern is 0x80800706.
			const __m128i spread = _mm_shuffle_epi8(raw, _mm_set1_epi32(static_cast<int>(0x80800000u | (2u * k + 1) << 8 | 2u * k)));
			_mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * k),
				_mm_srli_epi32(_mm_mullo_epi32(_mm_and_si128(spread, mask), scale), 8));
		}
	}

	// Decoders of one vector at a read offset whose data is known to be there.
	template <uint32_t Width, bool Usn>
	struct WideDecoder
	{
		const uint8_t* data;
		__m128i operator()(uint32_t offset) const { return decodeWide<Width, Usn>(data + offset); }
	};
	struct V45Decoder
	{
		const uint8_t* data;
		__m128i operator()(uint32_t offset) const { return decodeV45(data + offset); }
	};
	struct NarrowDecoder
	{
		uint32_t format;
		bool usn;
		const uint8_t* data;
		uint32_t length;
		__m128i operator()(uint32_t offset) const { return decodeNarrow(format, usn, data, offset, length); }
	};

	// The write cycle in runs: up to WL quadwords land next to each other, so a
	// run that does not wrap the memory is written straight.
	template <bool Masked, bool Copy, typename Decode>
	uint32_t runLoop(Decode decode, uint32_t bpv, const Vif1UnpackMasks* masks, uint8_t* vuData, uint32_t memSize,
		uint32_t& address, uint32_t& cycle, uint32_t& readOffset, uint32_t count, uint32_t wl, uint32_t skip,
		const uint8_t* data)
	{
		// On return, address, cycle and readOffset describe the next vector, even in the middle of
		// a write cycle, so the scalar loop can go on from there.
		for (uint32_t i = 0; i < count;)
		{
			// Without a skip the next cycle follows on in memory.
			const uint32_t run = skip == 0 ? count - i : std::min(count - i, wl - cycle);
			// Only the start is wrapped here. A run that would cross the end of memory takes the
			// branch below, where storeQuad wraps each quadword separately.
			const uint32_t at = address & (memSize - 1) & ~15u;
			if (!Masked && static_cast<uint64_t>(at) + run * 16ull <= memSize)
			{
				uint8_t* dst = vuData + at;
				// V4-32 data has the same layout as VU memory, so a whole run is one copy.
				if constexpr (Copy && !Masked)
					std::memcpy(dst, data + readOffset, run * 16u);
				else
				{
					const uint32_t base = readOffset;
					uint32_t j = 0;
					if constexpr (std::is_same_v<Decode, V45Decoder>)
						for (; j + 8 <= run; j += 8)
							decodeV45x8(data + base + j * bpv, dst + 16 * j);
#pragma GCC unroll 4
					for (; j < run; j++)
						_mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * j), decode(base + j * bpv));
				}
			}
			else
				for (uint32_t j = 0; j < run; j++)
					storeQuad<Masked>(vuData, memSize, address + 16 * j, decode(readOffset + j * bpv), masks,
						(cycle + j) % wl);
			readOffset += run * bpv;
			address += run * 16;
			cycle = (cycle + run) % wl;
			i += run;
			// The skip applies only after a complete cycle. With CL 4 and WL 2 it is 32 bytes, so
			// each pair of quadwords starts 64 bytes after the previous pair.
			if (cycle == 0)
				address += skip;
		}
		return count;
	}

	template <bool Masked>
	uint32_t fastUnpack(uint32_t format, bool usn, const Vif1UnpackMasks* masks, uint8_t* vuData, uint32_t memSize,
		uint32_t& address, uint32_t& cycle, uint32_t& readOffset, uint32_t num, uint32_t wl, uint32_t skip,
		const uint8_t* data, uint32_t length)
	{
		const UnpackFormat& f = kFormats[format];
		if (f.bytesPerVector == 0)
			return 0;
		// V3 formats need one more element than they consume, because the wide load also fetches
		// W.
		const uint32_t needed = f.bytesPerVector + (f.elements == 3 ? f.elementBytes : 0);
		if (length < readOffset || length - readOffset < needed)
			return 0;
		// Counts the vectors whose full load lies inside the data. For V3-16 with NUM 4 and 24
		// bytes this is (24 - 8) / 6 + 1 = 3, and the fourth is left to the scalar loop, which can
		// fill W with 0.
		const uint32_t count = std::min(num, (length - readOffset - needed) / f.bytesPerVector + 1);
		const uint32_t bpv = f.bytesPerVector;
// Arguments with a comma in their template list or braces need parentheses at the call, or the
// preprocessor would split them.
#define BRONTAL_VIF_RUN(copy, decoder)                                                                                 \
	runLoop<Masked, copy>(decoder, bpv, masks, vuData, memSize, address, cycle, readOffset, count, wl, skip, data)
		if (format == kV45)
			return BRONTAL_VIF_RUN(false, V45Decoder{data});
		if (f.elements >= 3)
		{
			// The key joins element size and signedness: 4 is signed 16-bit, 5 unsigned 16-bit, 2
			// signed 8-bit.
			switch (f.elementBytes * 2 + (usn ? 1 : 0))
			{
				case 8:
				case 9:
					if (f.elements == 4)
						return BRONTAL_VIF_RUN(true, (WideDecoder<4, false>{data}));
					return BRONTAL_VIF_RUN(false, (WideDecoder<4, false>{data}));
				case 4: return BRONTAL_VIF_RUN(false, (WideDecoder<2, false>{data}));
				case 5: return BRONTAL_VIF_RUN(false, (WideDecoder<2, true>{data}));
				case 2: return BRONTAL_VIF_RUN(false, (WideDecoder<1, false>{data}));
				default: return BRONTAL_VIF_RUN(false, (WideDecoder<1, true>{data}));
			}
		}
		// The remaining formats have one or two elements and repeat them over the four lanes, so
		// they use the scalar decoder.
		return BRONTAL_VIF_RUN(false, (NarrowDecoder{format, usn, data, length}));
#undef BRONTAL_VIF_RUN
	}
} // namespace

namespace vifunpack
{
	uint32_t bytesPerVector(uint32_t format) { return kFormats[format & 0xF].bytesPerVector; }

	// Follows the rules of vif1Unpack: WL 0 means 256, and an undefined format has no data. The
	// total is rounded up to a word, so three V3-8 vectors take 12 bytes instead of 9.
	uint32_t dataSize(uint32_t code, uint32_t cycle)
	{
		const uint32_t cl = cycle & 0xFF;
		uint32_t wl = (cycle >> 8) & 0xFF;
		if (wl == 0)
			wl = 256;
		const uint32_t bytes = vectorsRead(cl, wl, numOf(code)) * bytesPerVector((code >> 24) & 0xF);
		return (bytes + 3) & ~3u;
	}

	// Differs from dataSize in two ways: a CL or WL of zero counts as 1, and an undefined format
	// is given 2 bytes per component, so format 7 takes 4 bytes per vector.
	uint32_t legacyDataSize(uint32_t code, uint32_t cycle)
	{
		const uint32_t cl = std::max<uint32_t>(cycle & 0xFF, 1);
		const uint32_t wl = std::max<uint32_t>((cycle >> 8) & 0xFF, 1);
		const uint32_t format = (code >> 24) & 0xF;
		uint32_t bpv = bytesPerVector(format);
		if (bpv == 0)
			bpv = ((format >> 2) + 1) * 2;
		const uint32_t bytes = vectorsRead(cl, wl, numOf(code)) * bpv;
		return (bytes + 3) & ~3u;
	}

	const Switches& switches() { return switchStore(); }
	void overrideSwitches(const Switches& s) { switchStore() = s; }

	CheckCounts checkCounts() { return CheckCounts{g_checked, g_mismatches}; }
	void resetCheckCounts()
	{
		// Starting the sequence again means the next unpack is a checked one when checking is on.
		g_unpackCount = 0;
		g_checked = 0;
		g_mismatches = 0;
	}
} // namespace vifunpack

void buildVif1UnpackMasks(const uint32_t* regs, Vif1UnpackMasks& masks)
{
	const uint32_t mask = regs[VIF_MASK];
	for (uint32_t c = 0; c < 4; c++)
	{
		for (uint32_t k = 0; k < 4; k++)
		{
			// Two bits select the source for lane k in cycle c: 0 data, 1 ROW, 2 COL, 3 keep. A
			// low byte of 0xE4 gives X from the data, Y from R1, Z from C0 and leaves W alone. ROW
			// is chosen by lane, COL by cycle.
			const uint32_t field = (mask >> (c * 8 + k * 2)) & 3;
			masks.data[c][k] = field == 0 ? 0xFFFFFFFFu : 0;
			masks.keep[c][k] = field == 3 ? 0xFFFFFFFFu : 0;
			masks.constant[c][k] = field == 1 ? regs[VIF_R0 + k] : field == 2 ? regs[VIF_C0 + c] : 0;
		}
	}
}

// Returns the number of vectors written and moves the three reference arguments past them. A
// result of 0 leaves them unchanged.
uint32_t vif1UnpackFast(uint32_t format, bool usn, uint8_t* vuData, uint32_t memSize, uint32_t& address,
	uint32_t& cycle, uint32_t& readOffset, uint32_t num, uint32_t wl, uint32_t skip, const uint8_t* data,
	uint32_t length)
{
	return fastUnpack<false>(format, usn, nullptr, vuData, memSize, address, cycle, readOffset, num, wl, skip, data, length);
}

uint32_t vif1UnpackMaskedFast(uint32_t format, bool usn, const Vif1UnpackMasks& masks, uint8_t* vuData,
	uint32_t memSize, uint32_t& address, uint32_t& cycle, uint32_t& readOffset, uint32_t num, uint32_t wl,
	uint32_t skip, const uint8_t* data, uint32_t length)
{
	return fastUnpack<true>(format, usn, &masks, vuData, memSize, address, cycle, readOffset, num, wl, skip, data, length);
}

void vif1Unpack(uint8_t* vuData, uint32_t memSize, uint32_t* regs, uint32_t code, const uint8_t* data,
	uint32_t length, bool allowFast)
{
	const uint32_t format = (code >> 24) & 0xF;
	const UnpackFormat& f = kFormats[format];
	if (f.bytesPerVector == 0 || !vuData)
		return;
	const bool usn = (code >> 14) & 1;
	const bool masked = (code >> 28) & 1;
	const uint32_t cl = regs[VIF_CYCLE] & 0xFF;
	uint32_t wl = (regs[VIF_CYCLE] >> 8) & 0xFF;
	if (wl == 0)
		wl = 256;
	const uint32_t num = numOf(code);
	// V4-5 ignores MODE, which also makes it eligible for the fast path whatever the register
	// holds.
	const uint32_t mode = format == kV45 ? 0 : (regs[VIF_MODE] & 3);
	const uint32_t tops = (code >> 15) & 1 ? regs[VIF_TOPS] : 0;
	uint32_t address = (((code & 0x3FF) + tops) & 0x3FF) * 16;
	const bool skipping = cl >= wl;
	// With CL 4 and WL 1, each written quadword is followed by a gap of 48 bytes.
	const uint32_t skip = skipping ? (cl - wl) * 16 : 0;
	uint32_t cycle = 0;
	uint32_t readOffset = 0;
	uint32_t done = 0;

	const vifunpack::Switches& sw = vifunpack::switches();
	// The fast paths never update ROW and assume one vector read per write, so they need mode 0
	// and CL at least WL.
	if (allowFast && sw.fast && skipping && mode == 0)
	{
		if (!masked)
			done = vif1UnpackFast(format, usn, vuData, memSize, address, cycle, readOffset, num, wl, skip, data, length);
		else if (sw.maskedFast)
		{
			Vif1UnpackMasks masks;
			buildVif1UnpackMasks(regs, masks);
			done = vif1UnpackMaskedFast(format, usn, masks, vuData, memSize, address, cycle, readOffset, num, wl, skip,
				data, length);
		}
	}

	for (uint32_t i = done; i < num; i++)
	{
		uint32_t v[4];
		decodeVector(format, usn, data, length, readOffset, v);
		const uint32_t ci = std::min<uint32_t>(cycle, 3);
		for (uint32_t k = 0; k < 4; k++)
		{
			const uint32_t field = masked ? (regs[VIF_MASK] >> (ci * 8 + k * 2)) & 3 : 0;
			uint32_t* word = wordAt(vuData, memSize, address, k);
			// A reference, because modes 2 and 3 change ROW and the next vector must see it. In
			// mode 2, a row of 10 and data 1, 2, 3 write 11, 13, 16 and leave 16 in the register.
			uint32_t& row = regs[VIF_R0 + k];
			switch (field)
			{
				case 0:
					switch (mode)
					{
						case 0: *word = v[k]; break;
						case 1: *word = v[k] + row; break;
						case 2: row += v[k]; *word = row; break;
						default: row = v[k]; *word = v[k]; break;
					}
					break;
				case 1: *word = row; break;
				case 2: *word = regs[VIF_C0 + ci]; break;
				default: break;
			}
		}
		address += 16;
		cycle++;
		// In fill mode the read position moves only in the first CL cycles. With CL 2 and WL 4,
		// writes 0 and 1 consume a vector and writes 2 and 3 do not, which agrees with
		// vectorsRead.
		if (skipping)
		{
			readOffset += f.bytesPerVector;
			if (cycle == wl)
			{
				address += skip;
				cycle = 0;
			}
		}
		else if (cycle <= cl)
			readOffset += f.bytesPerVector;
		else if (cycle == wl)
			cycle = 0;
	}
	regs[VIF_NUM] = 0;
}

void checkVif1Unpack(uint8_t* vuData, uint32_t memSize, uint32_t* regs, uint32_t code, const uint8_t* data,
	uint32_t length)
{
	const uint32_t every = vifunpack::switches().checkEvery;
	// The first unpack is checked and then one in each group of that size: a setting of 100 checks
	// numbers 0, 100, 200.
	const bool check = every != 0 && g_unpackCount % every == 0;
	g_unpackCount++;
	// Memory larger than the two static buffers cannot be saved, so it is unpacked without a
	// check.
	if (!check || !vuData || memSize > 0x4000)
	{
		vif1Unpack(vuData, memSize, regs, code, data, length, true);
		return;
	}
	static uint8_t savedMemory[0x4000];
	static uint8_t fastMemory[0x4000];
	VifRegisters savedRegs;
	VifRegisters fastRegs;
	std::memcpy(savedMemory, vuData, memSize);
	std::memcpy(savedRegs.data(), regs, sizeof(savedRegs));
	vif1Unpack(vuData, memSize, regs, code, data, length, true);
	std::memcpy(fastMemory, vuData, memSize);
	std::memcpy(fastRegs.data(), regs, sizeof(fastRegs));
	// Both memory and registers go back before the second run, since the first may have changed
	// ROW as well as the data that masked lanes keep. The general path's result is the one left in
	// place.
	std::memcpy(vuData, savedMemory, memSize);
	std::memcpy(regs, savedRegs.data(), sizeof(savedRegs));
	vif1Unpack(vuData, memSize, regs, code, data, length, false);
	g_checked++;
	if (std::memcmp(fastMemory, vuData, memSize) != 0 || std::memcmp(fastRegs.data(), regs, sizeof(fastRegs)) != 0)
	{
		g_mismatches++;
		// Details are logged for the first eight mismatches only, but the counter goes on.
		if (g_mismatches <= 8)
			Log::ErrorPrintf("[vif1-unpack-check] MISMATCH cmd=%08x cycle=%04x mode=%u mask=%08x bytes=%u\n", code,
				savedRegs[VIF_CYCLE], savedRegs[VIF_MODE], savedRegs[VIF_MASK], length);
	}
	if (g_checked % 200000 == 0)
		Log::ErrorPrintf("[vif1-unpack-check] checked=%llu mismatches=%llu\n",
			static_cast<unsigned long long>(g_checked), static_cast<unsigned long long>(g_mismatches));
}

// Works out each address from the vector index instead of carrying a position, and has no fast
// path.
void vif1UnpackLegacy(uint8_t* vuData, uint32_t memSize, uint32_t* regs, uint32_t code, const uint8_t* data,
	uint32_t length)
{
	if (!vuData || length == 0)
		return;
	const uint32_t format = (code >> 24) & 0xF;
	const UnpackFormat& f = kFormats[format];
	const bool undefined = f.bytesPerVector == 0;
	const uint32_t elements = undefined ? (format >> 2) + 1 : f.elements;
	const uint32_t bpv = undefined ? elements * 2 : f.bytesPerVector;
	const bool usn = (code >> 14) & 1;
	const bool masked = (code >> 28) & 1;
	const uint32_t cl = std::max<uint32_t>(regs[VIF_CYCLE] & 0xFF, 1);
	const uint32_t wl = std::max<uint32_t>((regs[VIF_CYCLE] >> 8) & 0xFF, 1);
	const uint32_t num = numOf(code);
	const uint32_t mode = regs[VIF_MODE] & 3;
	const uint32_t base = (code & 0x3FF) + ((code >> 15) & 1 ? regs[VIF_TOPS] : 0);
	const bool skipping = cl >= wl;
	uint32_t vector = 0;
	for (uint32_t i = 0; i < num; i++)
	{
		const uint32_t ci = i % wl;
		// With CL 4 and WL 2, index 3 gives offset 5. In fill mode the writes are contiguous.
		const uint32_t offset = skipping ? (i / wl) * cl + ci : i;
		const uint32_t address = ((base + offset) & 0x3FF) * 16;
		uint32_t q[4];
		// The old quadword is read before anything is stored. It supplies kept lanes and also
		// those that a V2 or V3 vector has no element for.
		for (uint32_t k = 0; k < 4; k++)
			q[k] = *wordAt(vuData, memSize, address, k);
		// False in fill cycles and once the data has run out. Lanes that would take data then take
		// ROW instead.
		const bool dataCycle = (skipping || ci < cl) && static_cast<uint64_t>(vector + 1) * bpv <= length;
		uint32_t v[4] = {q[0], q[1], q[2], q[3]};
		bool applyMode = format != kV45;
		if (dataCycle)
		{
			const uint32_t r = vector * bpv;
			if (undefined)
			{
				// An undefined format overlays its raw bytes on the old quadword, and only when
				// unmasked and not in mode 1 or 2. Otherwise v keeps the old contents.
				if (!masked && mode != 1 && mode != 2)
				{
					uint8_t raw[16];
					std::memcpy(raw, q, 16);
					std::memcpy(raw, data + r, std::min<uint32_t>(bpv, 16));
					std::memcpy(v, raw, 16);
				}
			}
			else if (format == kV45)
			{
				const uint32_t x = loadElement(data, length, r, 2, true);
				// The fields stay unscaled here, so 0x1F is stored as 31 and the top bit as 1,
				// unlike expandV45.
				v[0] = x & 0x1F;
				v[1] = (x >> 5) & 0x1F;
				v[2] = (x >> 10) & 0x1F;
				v[3] = x >> 15;
			}
			else if (elements == 1)
				v[0] = v[1] = v[2] = v[3] = loadElement(data, length, r, f.elementBytes, usn);
			else
				for (uint32_t k = 0; k < elements; k++)
					v[k] = loadElement(data, length, r + k * f.elementBytes, f.elementBytes, usn);
			vector++;
		}
		const uint32_t mi = std::min<uint32_t>(ci, 3);
		for (uint32_t k = 0; k < 4; k++)
		{
			const uint32_t field = masked ? (regs[VIF_MASK] >> (mi * 8 + k * 2)) & 3 : 0;
			// Only mode 2 writes back to ROW in this decoder. Mode 3 stores the data like mode 0.
			uint32_t& row = regs[VIF_R0 + k];
			uint32_t out = q[k];
			switch (field)
			{
				case 0:
					if (!dataCycle)
						out = row;
					else if (applyMode && mode == 1)
						out = v[k] + row;
					else if (applyMode && mode == 2)
					{
						row += v[k];
						out = row;
					}
					else
						out = v[k];
					break;
				case 1: out = row; break;
				case 2: out = regs[VIF_C0 + mi]; break;
				default: break;
			}
			*wordAt(vuData, memSize, address, k) = out;
		}
	}
}
