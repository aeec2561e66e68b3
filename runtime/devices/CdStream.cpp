/*
 * Models a disc drive filling a read-ahead buffer in guest time without storing any data: g_stream
 * only counts sectors produced and consumed. Init sets the sizes, Start seeks and picks the rate,
 * and the buffer queries then call advanceCdStream to turn elapsed vblanks into arrived sectors.
 * Reads copy straight from the disc to guest memory, held back to what has arrived. A blocking
 * read that finds nothing readable waits on the scheduler and goes on in cdStreamReadStep. The
 * functions share g_stream, cdReadLbn and cdEndLbn, and take no lock here.
 */
#include "runtime/devices/CdStream.h"

#include "runtime/KW2Runtime.h"
#include "runtime/R5900Context.h"
#include "runtime/devices/CdDisc.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "runtime/sdk/SdkHandlers.h"
#include "common/Log.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>

namespace
{
	CdStreamState g_stream;
	// Read log lines since the last Start; the step stops logging at 32.
	uint32_t g_readLogCount = 0;

	uint64_t now(KW2Runtime* runtime)
	{
		// Without a runtime or scheduler time stands at 0, so no sectors arrive by the clock.
		EeScheduler* s = runtime ? runtime->scheduler() : nullptr;
		return s ? s->vblankCount() : 0;
	}

	bool endSet() { return cdEndLbn != kCdNoEnd; }

	// consumed + sectors left to the end, or all ones when there is no end.
	uint64_t producerLimit()
	{
		// The limit is in the same count as produced. With reading at 116, the end at 150 and 16
		// consumed it is 16 + 34 = 50, and it stays 50 as reads move both numbers on.
		if (endSet() && cdEndLbn >= cdReadLbn)
			return g_stream.consumed + (cdEndLbn - cdReadLbn);
		return std::numeric_limits<uint64_t>::max();
	}

	// At least 1, because callers divide by it.
	uint32_t bank() { return std::max<uint32_t>(g_stream.bankSectors, 1); }

	void writeWord(uint8_t* rdram, uint32_t address, int32_t value)
	{
		uint32_t room = 0;
		// The word is dropped when the address has no host memory or fewer than 4 bytes are left
		// there.
		if (uint8_t* p = kw2_stubs::guestHostPtr(rdram, address, &room); p && room >= 4)
			std::memcpy(p, &value, 4);
	}

	void setResult(R5900Context* ctx, int64_t value)
	{
		ctx->r[GPR_V0].s64[0] = value;
		ctx->r[GPR_V0].u64[1] = 0;
	}

	uint32_t readableAfterAdvance(KW2Runtime* runtime)
	{
		return cdStreamReadableSectors(runtime);
	}
} // namespace

CdStreamState& cdStreamState() { return g_stream; }

void resetCdStreamState()
{
	g_stream = CdStreamState{};
}

void advanceCdStream(KW2Runtime* runtime)
{
	CdStreamState& s = g_stream;
	if (!s.streaming || s.paused || !runtime)
		return;
	const uint64_t t = now(runtime);
	// Also keeps the unsigned subtraction below from wrapping if the clock reads earlier than the
	// last update.
	if (t <= s.lastVblank)
		return;
	const uint64_t d = t - s.lastVblank;
	s.lastVblank = t;
	// A vblank lasts 1001/60000 s, so whole-number arithmetic in 1/60000 sector loses nothing. At
	// rate 2700 one vblank gives 2702700: 45 sectors arrive and 2700 is carried to the next
	// update.
	const uint64_t x = d * s.rate * 1001 + s.rateRemainder;
	const uint64_t arrived = x / 60000;
	s.rateRemainder = x % 60000;
	if (arrived == 0)
		return;
	const uint64_t size = std::max<uint32_t>(s.bufferSectors, 1);
	const uint64_t held = s.produced - s.consumed;
	uint64_t n = std::min(held >= size ? 0 : size - held, arrived);
	const uint64_t limit = producerLimit();
	if (limit != std::numeric_limits<uint64_t>::max())
		n = std::min(n, s.produced >= limit ? 0 : limit - s.produced);
	s.produced += n;
	// The buffer was full or the end was reached, so the drive stood still: the fraction is
	// dropped rather than saved up for later.
	if (n < arrived)
		s.rateRemainder = 0;
}

uint32_t cdStreamBufferedSectors(KW2Runtime* runtime)
{
	advanceCdStream(runtime);
	return static_cast<uint32_t>(std::min<uint64_t>(g_stream.produced - g_stream.consumed, 0xFFFFFFFFu));
}

uint32_t cdStreamReadableSectors(KW2Runtime* runtime)
{
	const uint32_t b = cdStreamBufferedSectors(runtime);
	if (b == 0)
		return 0;
	const uint64_t limit = producerLimit();
	if (limit != std::numeric_limits<uint64_t>::max() && g_stream.produced >= limit)
		return b; // everything up to the end is in: no cut to banks
	// Sectors are released in whole banks: 40 buffered with banks of 16 give 32 readable.
	return b - b % bank();
}

uint64_t cdStreamVblankWhenAvailable(KW2Runtime* runtime, uint32_t sectors)
{
	const uint64_t t = now(runtime);
	if (sectors == 0 || g_stream.rate == 0)
		return t;
	const uint64_t wanted = uint64_t(sectors) * 60000;
	// The fraction already carried counts towards the wait, and the division rounds up. For 16
	// sectors at rate 675 with nothing carried, 960000 / 675675 gives 2 vblanks.
	const uint64_t need = wanted > g_stream.rateRemainder ? wanted - g_stream.rateRemainder : 0;
	const uint64_t per = uint64_t(g_stream.rate) * 1001;
	const uint64_t v = (need + per - 1) / per;
	return t + std::max<uint64_t>(v, 1);
}

void seekCdStream(uint32_t lbn, KW2Runtime* runtime)
{
	cdReadLbn = lbn;
	const LooseCdFile* f = looseCdFileForLbn(lbn);
	// The end is exclusive, one past the file's last sector. A sector outside the loose files
	// leaves the stream without an end.
	cdEndLbn = f ? f->firstLbn + f->sectorCount : kCdNoEnd;
	g_stream.produced = g_stream.consumed = g_stream.rateRemainder = 0;
	// Counting starts here, so time before the seek brings in no sectors.
	g_stream.lastVblank = now(runtime);
}

void kw2_stubs::finishCdStRead(uint8_t* rdram, R5900Context* ctx, const CdStReadContinuation& c)
{
	writeWord(rdram, c.errorAddress, 0);
	setResult(ctx, c.accumulated);
}

// Runs a read to its end, or as far as the buffer allows before waiting. Progress travels by value
// in c, and the position on the disc stays in the shared state.
void kw2_stubs::cdStreamReadStep(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, CdStReadContinuation c)
{
	CdStreamState& s = g_stream;
	for (;;)
	{
		// Tested on each pass because the stream may have been stopped while the read waited; it
		// then ends with what it has.
		if (!s.streaming || c.requested == 0)
			return finishCdStRead(rdram, ctx, c);
		uint32_t remaining = c.requested - c.accumulated;
		if (endSet())
		{
			if (cdReadLbn >= cdEndLbn)
			{
				finishStreamDemux(runtime);
				return finishCdStRead(rdram, ctx, c);
			}
			remaining = std::min(remaining, cdEndLbn - cdReadLbn);
		}
		if (remaining == 0)
			return finishCdStRead(rdram, ctx, c);
		// With no runtime there is no clock to wait on, so everything asked for counts as
		// available.
		const uint32_t available = runtime ? cdStreamReadableSectors(runtime) : remaining;
		if (available == 0)
		{
			const uint32_t need = std::min(remaining, bank());
			const uint32_t have = cdStreamBufferedSectors(runtime);
			// Having enough sectors is not the same as being allowed to read them: with 8 wanted,
			// 10 buffered and banks of 16, nothing is readable yet. The wait is then for 1 more
			// sector, and the test is made again.
			const uint32_t shortBy = need > have ? need - have : 1;
			const uint64_t target = cdStreamVblankWhenAvailable(runtime, shortBy);
			runtime->scheduler()->waitForVblank(target - 1, -1, [rdram, runtime, c](R5900Context& resumed) {
				if (resumed.r[GPR_V0].s32[0] < 0)
					return; // released: the call ends with that value
				cdStreamReadStep(rdram, &resumed, runtime, c);
			});
		}
		uint32_t chunk = std::min(available, remaining);
		// The read goes on from where its buffer starts and ends with guest
		// RAM: it never starts over at address 0.
		const kw2_stubs::DeviceTransferSpan whole =
			kw2_stubs::deviceTransferSpan(rdram, c.buffer, uint64_t(c.requested) * kCdSectorBytes);
		const uint64_t done = uint64_t(c.accumulated) * kCdSectorBytes;
		const kw2_stubs::DeviceTransferSpan dest{done < whole.size ? whole.bytes + done : nullptr,
			done < whole.size ? whole.size - done : 0};
		// Only whole sectors are copied. When not even one fits in the memory left, the read ends
		// with error -1 and the count so far.
		chunk = static_cast<uint32_t>(std::min<uint64_t>(chunk, dest.size / kCdSectorBytes));
		if (chunk == 0)
		{
			cdLastError = -1;
			writeWord(rdram, c.errorAddress, -1);
			return setResult(ctx, c.accumulated);
		}
		const uint32_t lbnBefore = cdReadLbn;
		// A failed read leaves the position and counters as they were before this chunk.
		if (!readCdSectors(cdReadLbn, chunk, dest.bytes, uint64_t(chunk) * kCdSectorBytes))
		{
			writeWord(rdram, c.errorAddress, cdLastError);
			return setResult(ctx, c.accumulated);
		}
		cdReadLbn += chunk;
		s.consumed += chunk;
		// Keeps produced from falling behind consumed when no clock feeds it.
		if (!runtime)
			s.produced += chunk;
		c.accumulated += chunk;
		const bool endReached = endSet() && cdReadLbn >= cdEndLbn;
		noteCdStreamRead(chunk * kCdSectorBytes, endReached);
		if (g_readLogCount < 32)
		{
			++g_readLogCount;
			Log::WarningPrintf("[hvkCdStRead] requested=%u accumulated=%u chunk=%u buffered=%u lbn=0x%x end=0x%x\n",
				c.requested, c.accumulated, chunk, readableAfterAdvance(runtime), lbnBefore, cdEndLbn);
		}
		if (c.accumulated >= c.requested || endReached)
			return finishCdStRead(rdram, ctx, c);
	}
}

namespace kw2_stubs
{
	void hvkCdStInit(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
	{
		const uint32_t sectors = ctx->r[GPR_A0].u32[0], banks = ctx->r[GPR_A1].u32[0], buffer = ctx->r[GPR_A2].u32[0];
		// The buffer address is only checked for zero and not kept, since reads go straight to
		// their own destination. Fewer sectors than banks would leave a bank empty.
		if (sectors == 0 || banks == 0 || buffer == 0 || sectors < banks)
			return setResult(ctx, 0);
		CdStreamState& s = g_stream;
		s.initialised = true;
		s.streaming = s.paused = false;
		s.bufferSectors = sectors;
		s.bankSectors = std::max<uint32_t>(sectors / banks, 1);
		s.produced = s.consumed = s.rateRemainder = 0;
		s.lastVblank = now(runtime);
		setResult(ctx, 1);
	}

	void hvkCdStStart(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		uint32_t room = 0;
		const uint8_t* mode = guestHostPtr(rdram, ctx->r[GPR_A1].u32[0], &room);
		constexpr size_t kSpindle = offsetof(GuestCdReadMode, spindle);
		// An unreadable or too short mode counts as spindle 0, which gets the default rate of 2700
		// below.
		const uint8_t spindle = mode && room > kSpindle ? mode[kSpindle] : 0;
		seekCdStream(ctx->r[GPR_A0].u32[0], runtime);
		CdStreamState& s = g_stream;
		s.streaming = true;
		s.paused = false;
		s.rate = spindle == 2 ? 675 : spindle == 3 ? 1350 : spindle == 11 ? 1080 : 2700;
		g_readLogCount = 0;
		resetCdStreamDemux(runtime);
		Log::WarningPrintf("[hvkCdStStart] lbn=0x%x endLbn=0x%x rate=%u sectors/s buffer=%u sectors bank=%u sectors\n",
			cdReadLbn, cdEndLbn, s.rate, s.bufferSectors, s.bankSectors);
		setResult(ctx, 1);
	}

	void hvkCdStRead(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		const uint32_t sectors = ctx->r[GPR_A0].u32[0], buffer = ctx->r[GPR_A1].u32[0];
		const uint32_t mode = ctx->r[GPR_A2].u32[0], errorAddress = ctx->r[GPR_A3].u32[0];
		writeWord(rdram, errorAddress, 0);
		if (!g_stream.streaming || sectors == 0)
			return setResult(ctx, 0);
		if (mode == 1)
			return cdStreamReadStep(rdram, ctx, runtime, {sectors, buffer, errorAddress, 0});
		uint32_t n = sectors;
		if (endSet())
			n = std::min(n, cdReadLbn >= cdEndLbn ? 0 : cdEndLbn - cdReadLbn);
		// Cut to what is readable now, so the step starts with its sectors at hand. Mode 1 skips
		// this and may wait.
		if (runtime)
			n = std::min(n, cdStreamReadableSectors(runtime));
		if (n == 0)
		{
			if (endSet() && cdReadLbn >= cdEndLbn)
				finishStreamDemux(runtime);
			return setResult(ctx, 0);
		}
		cdStreamReadStep(rdram, ctx, runtime, {n, buffer, errorAddress, 0});
	}

	void hvkCdStPause(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
	{
		// Time up to now must be credited before the flag is set, since a paused stream no longer
		// advances.
		advanceCdStream(runtime);
		g_stream.paused = true;
		setResult(ctx, 1);
	}

	void hvkCdStResume(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
	{
		g_stream.paused = false;
		// Restarts the clock so that the paused time brings in no sectors.
		g_stream.lastVblank = now(runtime);
		setResult(ctx, 1);
	}

	void hvkCdStStop(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
	{
		// Credited while streaming is still true, or the last sectors would be missed. The
		// counters are kept, so Stat still reports them after a stop.
		advanceCdStream(runtime);
		g_stream.streaming = g_stream.paused = false;
		finishStreamDemux(runtime);
		setResult(ctx, 1);
	}

	void hvkCdStStat(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
	{
		const uint32_t b = cdStreamBufferedSectors(runtime);
		// Cut to whole banks even at the stream's end, where a read may take the rest: 40 buffered
		// with banks of 16 report 32.
		setResult(ctx, b - b % bank());
	}
} // namespace kw2_stubs
