// The SDK GIF and VIF1 packet libraries: each call appends DMA tags, GIF
// tags, VIF codes or GS register data at a packet record's write pointer.
//
// Packet record (little-endian words): +0 current write address, +4 base,
// +8 open DMA tag (0 = none), +12 open GIF tag (GIF packet) or open DIRECT
// code (VIF1 packet), +20 open GIF tag (VIF1 packet).
//
// Where the library leaves the details open:
// - hvkGifPkRefLoadImage (packet, DBP, PSM, DBW, image address, image
//   quadwords, x, y (t3), width at sp+0, height at sp+8): BITBLTBUF = DBP in
//   bits 32-45, DBW in 48-53, DPSM in 56-61; TRXPOS = x in bits 32-42, y in
//   48-58; TRXREG = width in bits 0-11, height in 32-43.
// - hvkVif1PkAlign (packet, bit, pos) pads with zero words until the write
//   address in words is pos modulo 2^bit (bit at most 16), then sets current.
// - hvkVif1PkReserve (packet, words) returns the old current; hvkVif1PkReset
//   returns the base and clears all three open pointers.
// - A ref tag carries its data elsewhere, so after hvkGifPkRef nothing
//   written later counts toward an earlier tag: the open DMA tag is cleared.
#include "runtime/R5900Context.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "runtime/sdk/SdkHandlers.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace
{
	constexpr uint32_t kCurrent = 0, kBase = 4, kDmaTag = 8, kGifTagGif = 12, kDirect = 12, kGifTagVif = 20;

	// One call's view of guest memory; the first failed read stops it.
	struct Packet
	{
		uint8_t* rdram;
		KW2Runtime* runtime;
		uint32_t record;
		bool ok = true;

		uint32_t read(uint32_t address)
		{
			uint32_t v = 0;
			if (ok && !kw2_stubs::readGuestU32(rdram, runtime, address, v))
				ok = false;
			return ok ? v : 0;
		}
		void write(uint32_t address, uint32_t value)
		{
			if (ok)
				kw2_stubs::writeGuestBytes(rdram, runtime, address, &value, 4);
		}
		void write64(uint32_t address, uint64_t value)
		{
			if (ok)
				kw2_stubs::writeGuestBytes(rdram, runtime, address, &value, 8);
		}
		uint32_t field(uint32_t offset) { return read(record + offset); }
		void setField(uint32_t offset, uint32_t value) { write(record + offset, value); }

		// Rewrites the open DMA tag's QWC to count the quadwords after it.
		void setCurrent(uint32_t current)
		{
			setField(kCurrent, current);
			const uint32_t tag = field(kDmaTag);
			if (!ok || tag == 0 || tag >= current)
				return;
			const uint32_t distance = current - tag;
			const uint32_t qwc = distance < 16 ? 0 : distance / 16 - 1;
			const uint32_t word = read(tag);
			write(tag, (word & 0xFFFF0000u) | (qwc & 0xFFFF));
		}
		// Pads with zero words until the address is `residue` modulo 16; a
		// write pointer off the word grid first gets zero bytes to the next word.
		uint32_t padTo(uint32_t current, uint32_t residue)
		{
			while (ok && (current & 15) != residue)
			{
				const uint32_t step = (current & 3) ? 4 - (current & 3) : 4;
				const uint32_t zero = 0;
				kw2_stubs::writeGuestBytes(rdram, runtime, current, &zero, step);
				current += step;
			}
			return current;
		}
		// Pads to a quadword boundary and sets current.
		uint32_t align()
		{
			const uint32_t current = padTo(field(kCurrent), 0);
			setCurrent(current);
			return current;
		}
		void advance(uint32_t current, uint32_t bytes) { setField(kCurrent, current + bytes); }
		void words(uint32_t at, std::initializer_list<uint32_t> values)
		{
			for (uint32_t v : values)
			{
				write(at, v);
				at += 4;
			}
		}

		void closeGifTag(uint32_t pointerOffset)
		{
			const uint32_t current = field(kCurrent);
			const uint32_t tag = field(pointerOffset);
			if (!ok || tag == 0)
				return;
			const uint32_t high = read(tag + 4);
			const uint32_t first = read(tag);
			if (!ok)
				return;
			const int64_t words = static_cast<int64_t>((static_cast<int64_t>(current) - tag) / 8) - 2;
			const uint32_t flg = (high >> 26) & 3;
			const uint32_t nreg = (high >> 28) ? (high >> 28) : 16;
			int64_t count = flg == 1 ? words : words / 2;
			if (flg != 2)
				count = (count + nreg - 1) / nreg;
			write(tag, first + static_cast<uint32_t>(count));
			setField(pointerOffset, 0);
			align();
		}
	};

	Packet packetOf(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		return Packet{rdram, runtime, ctx->gprWord(GPR_A0)};
	}

	uint64_t arg64(const R5900Context* ctx, uint32_t reg) { return ctx->r[reg].u64[0]; }

	void openGifTag(Packet& p, const R5900Context* ctx, uint32_t pointerOffset)
	{
		const uint32_t current = p.field(kCurrent);
		p.write64(current, ctx->r[GPR_A1].u64[0]);
		p.write64(current + 8, ctx->r[GPR_A1].u64[1]);
		p.advance(current, 16);
		p.setField(pointerOffset, current);
	}

	void addGsAD(Packet& p, const R5900Context* ctx)
	{
		const uint32_t current = p.field(kCurrent);
		p.write64(current, arg64(ctx, GPR_A2));
		p.write64(current + 8, ctx->gprWord(GPR_A1));
		p.advance(current, 16);
	}

	void init(Packet& p, uint32_t buffer, bool vif)
	{
		p.words(p.record, {buffer, buffer, 0, 0});
		if (vif)
			p.setField(kGifTagVif, 0);
	}

	// Rewinds to the base and clears the open pointers; returns the base.
	void reset(Packet& p, R5900Context* ctx, bool vif)
	{
		const uint32_t base = p.field(kBase);
		if (!p.ok)
			return;
		p.words(p.record, {base});
		p.setField(kDmaTag, 0);
		p.setField(vif ? kDirect : kGifTagGif, 0);
		if (vif)
			p.setField(kGifTagVif, 0);
		ctx->setResult(static_cast<int32_t>(base));
	}

	// Skips `a1` words and returns where they start.
	void reserve(Packet& p, R5900Context* ctx)
	{
		const uint32_t current = p.field(kCurrent);
		if (!p.ok)
			return;
		p.advance(current, 4 * ctx->gprWord(GPR_A1));
		ctx->setResult(static_cast<int32_t>(current));
	}

	// Starts a DMA tag on the next quadword; the words after it count toward
	// its QWC.
	uint32_t openDmaTag(Packet& p, std::initializer_list<uint32_t> tagWords)
	{
		const uint32_t at = p.align();
		p.words(at, tagWords);
		p.setField(kDmaTag, at);
		p.advance(at, static_cast<uint32_t>(4 * tagWords.size()));
		return at;
	}
} // namespace

void kw2_stubs::hvkGifPkInit(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	Packet p = packetOf(rdram, ctx, runtime);
	init(p, ctx->gprWord(GPR_A1), false);
}

void kw2_stubs::hvkGifPkReset(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	Packet p = packetOf(rdram, ctx, runtime);
	reset(p, ctx, false);
}

void kw2_stubs::hvkGifPkCnt(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	Packet p = packetOf(rdram, ctx, runtime);
	openDmaTag(p, {ctx->gprWord(GPR_A3) | 0x10000000u, 0, ctx->gprWord(GPR_A1), ctx->gprWord(GPR_A2)});
}

void kw2_stubs::hvkGifPkEnd(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	Packet p = packetOf(rdram, ctx, runtime);
	openDmaTag(p, {ctx->gprWord(GPR_A3) | 0x70000000u, ctx->gprWord(GPR_A1), ctx->gprWord(GPR_A2), 0});
}

void kw2_stubs::hvkGifPkRef(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	Packet p = packetOf(rdram, ctx, runtime);
	const uint32_t at = p.align();
	p.words(at, {ctx->gprWord(GPR_T1) | ctx->gprWord(GPR_A2) | 0x30000000u, ctx->gprWord(GPR_A1) & ~0x60000000u,
		ctx->gprWord(GPR_A3), ctx->gprWord(GPR_T0)});
	p.setField(kDmaTag, 0);
	p.advance(at, 16);
}

void kw2_stubs::hvkGifPkOpenGifTag(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	Packet p = packetOf(rdram, ctx, runtime);
	openGifTag(p, ctx, kGifTagGif);
}

void kw2_stubs::hvkGifPkCloseGifTag(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	Packet p = packetOf(rdram, ctx, runtime);
	p.closeGifTag(kGifTagGif);
}

void kw2_stubs::hvkGifPkAddGsData(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	Packet p = packetOf(rdram, ctx, runtime);
	const uint32_t current = p.field(kCurrent);
	p.write64(current, arg64(ctx, GPR_A1));
	p.advance(current, 8);
}

void kw2_stubs::hvkGifPkAddGsAD(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	Packet p = packetOf(rdram, ctx, runtime);
	addGsAD(p, ctx);
}

void kw2_stubs::hvkGifPkReserve(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	Packet p = packetOf(rdram, ctx, runtime);
	reserve(p, ctx);
}

void kw2_stubs::hvkGifPkTerminate(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	Packet p = packetOf(rdram, ctx, runtime);
	const uint32_t current = p.align();
	if (!p.ok)
		return;
	p.setField(kDmaTag, 0);
	ctx->setResult(static_cast<int32_t>(current));
}

void kw2_stubs::hvkGifPkRefLoadImage(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	Packet p = packetOf(rdram, ctx, runtime);
	const uint64_t dbp = ctx->gprWord(GPR_A1) & 0x3FFF;
	const uint64_t psm = ctx->gprWord(GPR_A2) & 0x3F;
	const uint64_t dbw = ctx->gprWord(GPR_A3) & 0x3F;
	const uint32_t image = ctx->gprWord(GPR_T0);
	const uint32_t qwc = ctx->gprWord(GPR_T1) & 0xFFFF;
	const uint64_t x = ctx->gprWord(GPR_T2) & 0x7FF;
	const uint64_t y = ctx->gprWord(GPR_T3) & 0x7FF;
	const uint32_t sp = ctx->gprWord(GPR_SP);
	const uint64_t width = p.read(sp) & 0xFFF;
	const uint64_t height = p.read(sp + 8) & 0xFFF;
	uint32_t at = p.align();
	p.words(at, {qwc | 0x30000000u, image & ~0x60000000u, 0, 0});
	at += 16;
	p.words(at, {0x10000000u, 0, 0, 0});
	p.setField(kDmaTag, at);
	at += 16;
	p.write64(at, 0x1000000000000000ull);
	p.write64(at + 8, 0xE);
	p.setField(kGifTagGif, at);
	at += 16;
	const uint64_t pairs[4][2] = {
		{dbp << 32 | dbw << 48 | psm << 56, 0x50},
		{x << 32 | y << 48, 0x51},
		{width | height << 32, 0x52},
		{0, 0x53},
	};
	for (const auto& pair : pairs)
	{
		p.write64(at, pair[0]);
		p.write64(at + 8, pair[1]);
		at += 16;
	}
	p.setField(kCurrent, at);
	p.closeGifTag(kGifTagGif);
}

void kw2_stubs::hvkVif1PkInit(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	Packet p = packetOf(rdram, ctx, runtime);
	init(p, ctx->gprWord(GPR_A1), true);
}

void kw2_stubs::hvkVif1PkReset(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	Packet p = packetOf(rdram, ctx, runtime);
	reset(p, ctx, true);
}

namespace
{
	void vifTag(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, uint32_t first, uint32_t second)
	{
		Packet p = packetOf(rdram, ctx, runtime);
		openDmaTag(p, {first, second});
		p.setField(kDirect, 0);
	}
} // namespace

void kw2_stubs::hvkVif1PkCnt(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	vifTag(rdram, ctx, runtime, ctx->gprWord(GPR_A1) | 0x10000000u, 0);
}

void kw2_stubs::hvkVif1PkEnd(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	vifTag(rdram, ctx, runtime, ctx->gprWord(GPR_A1) | 0x70000000u, 0);
}

void kw2_stubs::hvkVif1PkCall(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	vifTag(rdram, ctx, runtime, ctx->gprWord(GPR_A2) | 0x50000000u, ctx->gprWord(GPR_A1) & ~0x60000000u);
}

void kw2_stubs::hvkVif1PkOpenDirectCode(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	Packet p = packetOf(rdram, ctx, runtime);
	const uint32_t current = p.padTo(p.field(kCurrent), 12);
	p.write(current, ctx->gprWord(GPR_A1) ? 0xD0000000u : 0x50000000u);
	p.setField(kDirect, current);
	p.advance(current, 4);
}

void kw2_stubs::hvkVif1PkCloseDirectCode(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	Packet p = packetOf(rdram, ctx, runtime);
	const uint32_t current = p.field(kCurrent);
	const uint32_t code = p.field(kDirect);
	if (!p.ok || code == 0)
		return;
	const uint32_t word = p.read(code);
	p.write(code, word + (current - code - 4) / 16);
	p.setField(kDirect, 0);
}

void kw2_stubs::hvkVif1PkOpenGifTag(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	Packet p = packetOf(rdram, ctx, runtime);
	openGifTag(p, ctx, kGifTagVif);
}

void kw2_stubs::hvkVif1PkCloseGifTag(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	Packet p = packetOf(rdram, ctx, runtime);
	p.closeGifTag(kGifTagVif);
}

void kw2_stubs::hvkVif1PkAddGsAD(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	Packet p = packetOf(rdram, ctx, runtime);
	addGsAD(p, ctx);
}

void kw2_stubs::hvkVif1PkAlign(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	Packet p = packetOf(rdram, ctx, runtime);
	const uint32_t bit = std::min<uint32_t>(ctx->gprWord(GPR_A1), 16);
	const uint32_t mask = (1u << bit) - 1;
	const uint32_t pos = ctx->gprWord(GPR_A2) & mask;
	uint32_t current = p.field(kCurrent);
	while (p.ok && ((current >> 2) & mask) != pos)
	{
		p.write(current, 0);
		current += 4;
	}
	p.setCurrent(current);
}

void kw2_stubs::hvkVif1PkReserve(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	Packet p = packetOf(rdram, ctx, runtime);
	reserve(p, ctx);
}
