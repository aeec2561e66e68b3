// Picture delivery: the oldest decoded picture, on the vsync clock, into
// the game's image buffer as 16-pixel-wide strips of 64-byte rows; the
// no-data callback or a block when nothing is decoded.

#include "runtime/FunctionTable.h"
#include "runtime/KW2Memory.h"
#include "runtime/KW2Runtime.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/mpeg/MpegService.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "runtime/sdk/SdkHandlers.h"
#include "runtime/sdk/UnimplementedStub.h"

#include <algorithm>
#include <cstring>
#include <emmintrin.h>

namespace
{
	// Hands decoded pictures to the game at their display time. hvkMpegGetPicture either delivers
	// the oldest picture, waits for its vblank, calls the game's no-data callback or blocks until
	// data comes; after each wait or callback it runs again from the top and decides anew. Because
	// that new run takes mpegMutex, the lock is released before control is given away, and
	// whatever is needed later is copied out first. Pixels are written to guest memory without the
	// lock, from a picture held by a shared pointer.
	constexpr uint32_t kStripRowBytes = 64;
	constexpr uint32_t kIpu1Chcr = 0x1000B400;
	constexpr uint32_t kIpuCmd = 0x10002000;

	// One strip row, skipped whole when it does not fit where it translates
	// or has left the region the buffer starts in.
	void writeStripRow(uint8_t* rdram, uint32_t buffer, uint32_t address, const uint8_t* row)
	{
		if (!kw2_stubs::inStartRegion(buffer, address) || !kw2_stubs::inStartRegion(buffer, address + kStripRowBytes - 1))
			return;
		uint32_t room = 0;
		uint8_t* p = kw2_stubs::guestHostPtr(rdram, address, &room);
		if (p && room >= kStripRowBytes)
			std::memcpy(p, row, kStripRowBytes);
	}

	// Next multiple of 16: 1 gives 16, 16 stays 16 and 17 gives 32.
	int32_t roundUp16(int32_t v) { return (v + 15) & ~15; }

	// Returns the kind 1 callback registered last. The pointer leads into the registry, so it
	// holds only under mpegMutex; callers copy function and user data before they unlock.
	const MpegRegisteredCallback* findNodataCallback(uint32_t handle)
	{
		auto& all = mpegRegistry().callbacks;
		const auto it = all.find(handle);
		if (it == all.end())
			return nullptr;
		const MpegRegisteredCallback* found = nullptr;
		for (const MpegRegisteredCallback& cb : it->second)
			if (!cb.isStream && cb.kind == 1)
				found = &cb;
		return found;
	}
} // namespace

// Strips follow one another, each holding all rows of a 16-pixel column. A 100 x 50 picture makes
// 7 strips of 64 rows, 4096 bytes each; row 5 of strip 2 starts at (2 * 64 + 5) * 64 = 8512.
void copyPictureToGuest(uint8_t* rdram, uint32_t buffer, const MpegDecodedFrame& picture)
{
	if (!rdram || buffer == 0 || picture.rgba.empty() || picture.width < 1 || picture.height < 1)
		return;
	const int32_t w = picture.width;
	const int32_t h = picture.height;
	// A pixel buffer shorter than its stated size is refused, since the copies below rely on width
	// and height alone.
	if (picture.rgba.size() < static_cast<size_t>(w) * static_cast<size_t>(h) * 4)
		return;
	const int32_t h16 = roundUp16(h);
	const int32_t strips = (w + 15) / 16;
	// One strip row: the picture's pixels with alpha 0x80, black beyond its edges.
	auto buildRow = [&](int32_t s, int32_t y, uint8_t* row) {
		const int32_t x0 = 16 * s;
		// At width 100, strip 6 starts at x 96, so 4 pixels are copied and 12 are black; rows
		// below the picture have none inside.
		const int32_t inside = y < h ? std::min(16, w - x0) : 0;
		if (inside > 0)
			std::memcpy(row, picture.rgba.data() + (static_cast<size_t>(y) * w + x0) * 4, static_cast<size_t>(inside) * 4);
		std::memset(row + inside * 4, 0, static_cast<size_t>(16 - inside) * 4);
		// Runs last so that copied and black pixels alike end up with this alpha.
		for (int32_t k = 0; k < 16; ++k)
			row[4 * k + 3] = 0x80;
	};

	// The whole image in one span of one region: every row lands where the
	// row-by-row rule puts it, so the rows go straight there.
	const uint64_t total = static_cast<uint64_t>(strips) * static_cast<uint64_t>(h16) * kStripRowBytes;
	uint32_t room = 0;
	if (uint8_t* dst = kw2_stubs::guestHostPtr(rdram, buffer, &room); dst && room >= total)
	{
		// Applies the same rule as buildRow to four pixels at once: the low three bytes are kept
		// and the fourth becomes 0x80. Loads and stores are the unaligned kind, as neither pointer
		// is known to be aligned.
		const __m128i colour = _mm_set1_epi32(0x00FFFFFF), alpha = _mm_set1_epi32(static_cast<int>(0x80000000u));
		const size_t stripBytes = static_cast<size_t>(h16) * kStripRowBytes;
		const int32_t wholeStrips = w / 16;
		// Goes through the picture row by row so that the source is read in order; `out` jumps a
		// whole strip each time to reach the same row of the next one.
		for (int32_t y = 0; y < h16; ++y)
		{
			uint8_t* out = dst + static_cast<size_t>(y) * kStripRowBytes;
			int32_t s = 0;
			if (y < h)
			{
				const uint8_t* in = picture.rgba.data() + static_cast<size_t>(y) * w * 4;
				for (; s < wholeStrips; ++s, in += 64, out += stripBytes)
					for (int i = 0; i < 4; ++i)
					{
						const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in) + i);
						_mm_storeu_si128(reinterpret_cast<__m128i*>(out) + i, _mm_or_si128(_mm_and_si128(v, colour), alpha));
					}
			}
			// Continues where the loop above stopped: only the partial last strip for rows inside
			// the picture, and every strip for the padding rows, where s is still 0.
			for (; s < strips; ++s, out += stripBytes)
				buildRow(s, y, out);
		}
		return;
	}

	// The buffer is not one contiguous span, so each row is translated and tested by itself.
	uint8_t row[kStripRowBytes];
	for (int32_t s = 0; s < strips; ++s)
		for (int32_t y = 0; y < h16; ++y)
		{
			buildRow(s, y, row);
			writeStripRow(rdram, buffer, buffer + static_cast<uint32_t>(s * h16 + y) * kStripRowBytes, row);
		}
}

// Used before a first picture exists, when the size may still be 0; then 20 strips of 240 rows are
// written, a 320 x 240 image of 307200 bytes.
void fillBlackPicture(uint8_t* rdram, uint32_t buffer, int32_t width, int32_t height)
{
	if (!rdram || buffer == 0)
		return;
	const int32_t strips = width == 0 ? 20 : (width + 15) / 16;
	const int32_t rows = height == 0 ? 240 : roundUp16(height);
	uint8_t row[kStripRowBytes];
	for (uint32_t i = 0; i < kStripRowBytes; i += 4)
	{
		const uint32_t black = 0x80000000u;
		std::memcpy(row + i, &black, 4);
	}
	for (int32_t s = 0; s < strips; ++s)
		for (int32_t y = 0; y < rows; ++y)
			writeStripRow(rdram, buffer, buffer + static_cast<uint32_t>(s * rows + y) * kStripRowBytes, row);
}

// Writes 1 to the first work-area word once the stream is over, the queue is empty and the last
// picture's time has passed. The return value tells only whether that time has passed, not whether
// the mark was written. It takes no lock; its caller here holds mpegMutex.
bool markStreamEndInGuest(uint8_t* rdram, uint32_t handle, const MpegHandleState& state, KW2Runtime* runtime)
{
	const uint64_t now = runtime && runtime->scheduler() ? runtime->scheduler()->vblankCount() << 32 : ~0ull;
	const bool due = state.endDue == kMpegClockNone || now >= state.endDue;
	if (mpegStreamOver(state) && state.decoded.empty() && due && rdram)
	{
		uint32_t wa = 0;
		if (mpegRead32(rdram, handle + 64, wa) && wa != 0)
			mpegWrite32(rdram, wa, 1);
	}
	return due;
}

namespace kw2_stubs
{
	// Runs the game's callback as a guest call with the handle, a 32-byte record and the user data
	// in a0 to a2, and picks up hvkMpegGetPicture afterwards. Call it with mpegMutex released, as
	// it locks it itself, and with a runtime. If the record cannot be allocated, the callback gets
	// 0 for it.
	[[noreturn]] void invokeNodataCallback(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, uint32_t handle,
		uint32_t function, uint32_t userData)
	{
		const uint32_t record = runtime->guestMalloc(32, 16);
		if (record)
		{
			uint32_t room = 0;
			uint8_t* p = guestHostPtr(rdram, record, &room);
			if (p && room >= 32)
			{
				std::memset(p, 0, 32);
				const uint32_t one = 1;
				std::memcpy(p, &one, 4);
			}
		}
		EeCallFrame frame;
		frame.kind = EeCallFrameKind::HostCall;
		frame.context.reset();
		// Starts from the caller's registers, so that everything not set below reaches the
		// callback as the caller had it.
		frame.context = *ctx;
		frame.context.pc = function;
		frame.context.setGprWord(GPR_A0, static_cast<int32_t>(handle));
		frame.context.setGprWord(GPR_A1, static_cast<int32_t>(record));
		frame.context.setGprWord(GPR_A2, static_cast<int32_t>(userData));
		frame.context.setGprWord(GPR_SP, 0);
		frame.context.setGprWord(GPR_RA, 0);
		uint64_t buffered;
		{
			std::lock_guard<std::mutex> lock(mpegMutex);
			// Level before the callback; the continuation compares against it. If it is 4096 both
			// times, the callback brought nothing and the next run must not call it again at once.
			buffered = mpegRegistry().bytesBuffered;
			++mpegStats().nodata;
		}
		// Captures by value, because this function's locals are gone by the time the callback
		// returns.
		frame.continuation = [rdram, runtime, record, buffered](const R5900Context&, R5900Context& caller) {
			{
				std::lock_guard<std::mutex> lock(mpegMutex);
				nodataNoProgress = mpegRegistry().bytesBuffered == buffered;
			}
			// The record must live until the callback has finished, so it is freed here and not
			// after the call is set up.
			if (record)
				runtime->guestFree(record);
			if (runtime->memory.read32(kIpu1Chcr) & 0x100u)
			{
				runtime->memory.write32(kIpu1Chcr, 0);
				runtime->memory.write32(kIpuCmd, 0);
			}
			// The lock scope above has closed by now; the new run locks the mutex again and reads
			// its arguments from the caller's registers.
			hvkMpegGetPicture(rdram, &caller, runtime);
		};
		runtime->scheduler()->callGuestNow(std::move(frame));
	}

	void hvkMpegGetPicture(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		const uint32_t handle = ctx->gprWord(GPR_A0);
		const uint32_t buffer = ctx->gprWord(GPR_A1);
		const uint32_t value = ctx->gprWord(GPR_A2);
		EeScheduler* sched = runtime ? runtime->scheduler() : nullptr;
		const uint64_t vsync = sched ? sched->vblankCount() : 0;
		// Same scale as the due times: whole vblanks in the upper 32 bits, fractions below.
		const uint64_t now = vsync << 32;
		auto again = [rdram, runtime](R5900Context& resumed) {
			// A negative v0 means that the wait was ended without a picture to fetch; the value is
			// left as the result of the call.
			if (static_cast<int32_t>(resumed.gprWord(GPR_V0)) < 0)
				return;
			hvkMpegGetPicture(rdram, &resumed, runtime);
		};

		std::shared_ptr<const MpegDecodedFrame> picture;
		int32_t width = 0;
		int32_t height = 0;
		int32_t index = 0;
		{
			std::unique_lock<std::mutex> lock(mpegMutex);
			MpegRegistry& reg = mpegRegistry();
			MpegHandleState& state = lookupHandleState(handle);
			if (mpegStatsEnabled())
				printMpegStats(vsync);
			bool choose = false;
			if (state.decoded.empty())
			{
				bool produced = false;
				// The decoder may still hold back pictures at the end of a sequence. They are
				// flushed out first, and only when none appear is the handle marked as ended;
				// otherwise they are delivered below like any others.
				if (state.sequenceEndSeen && !state.ended)
				{
					if (state.decoder)
						state.decoder->flush(state.decoded);
					produced = !state.decoded.empty();
					if (!produced)
					{
						state.ended = true;
						state.generation = reg.streamGeneration;
					}
				}
				if (!produced && !reg.finalPassDone && !state.ended)
				{
					const MpegRegisteredCallback* cb = findNodataCallback(handle);
					const bool usable = cb && runtime && hasRecompiledFunction(runtime, cb->function);
					const bool noProgress = nodataNoProgress;
					// Cleared as it is read, so it holds back the callback for one call only.
					nodataNoProgress = false;
					// The callback has just run without adding data. The last picture is shown
					// again and the game gets control back; calling once more from here could go
					// round without end.
					if (usable && noProgress)
					{
						if (state.lastPicture)
							++mpegStats().withoutNewPicture;
						picture = state.lastPicture;
						lock.unlock();
						if (picture)
							copyPictureToGuest(rdram, buffer, *picture);
						mpegSetResult(ctx, 0);
						return;
					}
					if (usable)
					{
						// Copied while locked, since cb points into the registry and may not
						// outlive the lock.
						const uint32_t function = cb->function;
						const uint32_t userData = cb->userData;
						lock.unlock();
						invokeNodataCallback(rdram, ctx, runtime, handle, function, userData);
					}
					lock.unlock();
					// Without a scheduler there is nothing to block on, so the call returns 0 and
					// leaves the buffer as it is.
					if (!sched)
					{
						mpegSetResult(ctx, 0);
						return;
					}
					// mpegWake uses the same pair (1, handle), so Flush, AddBs and Delete can end
					// this wait.
					sched->blockWithContinuation(EeWaitKind::HostWaitAlt, 1, handle, again);
				}
				choose = true;
			}
			else
			{
				const bool noProgress = nodataNoProgress;
				nodataNoProgress = false;
				// Reads ahead: with fewer than four pictures queued the callback is asked for more
				// before one is delivered. Each round starts this function again, until four are
				// queued, the sequence end is seen or a callback adds nothing.
				if (!noProgress && state.decoded.size() < 4 && reg.streamGeneration == 0 && !state.ended &&
					!state.sequenceEndSeen && mpegReadaheadEnabled())
				{
					const MpegRegisteredCallback* cb = findNodataCallback(handle);
					if (cb && runtime && hasRecompiledFunction(runtime, cb->function))
					{
						const uint32_t function = cb->function;
						const uint32_t userData = cb->userData;
						lock.unlock();
						invokeNodataCallback(rdram, ctx, runtime, handle, function, userData);
					}
				}
				choose = true;
			}
			if (choose && !state.decoded.empty())
			{
				const MpegDecodedFrame& front = state.decoded.front();
				const uint64_t duration = mpegDisplayDuration(state, front);
				bool atOnce = false;
				const uint64_t due = mpegDueTime(state, front, now, atOnce);
				if (due > now && sched)
				{
					// Rounds a fractional due time up to the next vblank: 100.5 gives 101, exactly
					// 100 stays 100. As due is greater than now, target is at least vsync + 1 and
					// the difference added below cannot wrap.
					const uint64_t target = (due >> 32) + ((due & 0xFFFFFFFFull) ? 1 : 0);
					++mpegStats().vsyncWaits;
					mpegStats().vsyncWaitTicks += target - vsync;
					lock.unlock();
					sched->waitForVblank(target - 1, -1, again);
				}
				uint64_t shown = due;
				// Late by a full picture or more, the clock is moved up instead of rushing through
				// the backlog. Due at 100 with a duration of 2, a picture shown at 103 shifts the
				// base by 3 and the next is due at 105. Late by only 1, the schedule stays and the
				// next is due at 102.
				if (!atOnce && due <= now && now - due >= duration)
				{
					if (front.pts >= 0 && state.basePts >= 0)
						state.baseTime += now - due;
					state.nextDue = now;
					shown = now;
				}
				// From here on `front` refers to an emptied and then removed element; the duration
				// was worked out earlier for that reason.
				picture = std::make_shared<const MpegDecodedFrame>(std::move(state.decoded.front()));
				state.decoded.pop_front();
				state.lastPicture = picture;
				mpegCountDelivery(state, duration, vsync);
				state.displayWidth = picture->width;
				state.displayHeight = picture->height;
				// The first picture gets index 0. The branch without a new picture reports the
				// count itself, so after three deliveries it gives 3, not 2.
				index = state.picturesDelivered++;
				// endDue marks when this picture's time is over; IsEnd and the end mark wait for
				// it in case it was the last.
				state.nextDue = state.endDue = shown + duration;
				width = picture->width;
				height = picture->height;
			}
			else
			{
				// Nothing is left to decode: the last picture and its size are given again, and
				// the work area may get its end mark.
				width = state.displayWidth;
				height = state.displayHeight;
				index = state.picturesDelivered;
				picture = state.lastPicture;
				if (picture)
					++mpegStats().withoutNewPicture;
				markStreamEndInGuest(rdram, handle, state, runtime);
			}
		}
		mpegWrite32(rdram, handle + 0, static_cast<uint32_t>(width));
		mpegWrite32(rdram, handle + 4, static_cast<uint32_t>(height));
		mpegWrite32(rdram, handle + 8, static_cast<uint32_t>(index));
		uint32_t wa = 0;
		if (mpegRead32(rdram, handle + 64, wa) && wa != 0 && guestHostPtr(rdram, wa))
		{
			mpegWrite32(rdram, wa + 176, 1);
			// Keeps the low 28 address bits and sets 0x20000000: both 0x01234560 and 0x81234560
			// become 0x21234560.
			mpegWrite32(rdram, wa + 216, (buffer & 0x0FFFFFFFu) | 0x20000000u);
			mpegWrite32(rdram, wa + 228, value);
			mpegWrite32(rdram, wa + 220, 0);
			mpegWrite32(rdram, wa + 224, 0);
		}
		// Black is written only while nothing has been delivered since the state was last made
		// fresh.
		if (picture)
			copyPictureToGuest(rdram, buffer, *picture);
		else if (index == 0)
			fillBlackPicture(rdram, buffer, width, height);
		mpegSetResult(ctx, 0);
	}
} // namespace kw2_stubs
