// The SDK's MPEG handles: the registry, Create/Reset/Delete/Init, callback
// registration, the replay that restarts a handle's decoding and the small
// query handlers.

#include "runtime/KW2Runtime.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/mpeg/MpegService.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "runtime/sdk/SdkHandlers.h"

#include <array>
#include <cstring>

// Keeps the state of each MPEG handle in one registry and answers the game's calls on it. A
// handler takes its arguments from the guest registers, works on the registry under mpegMutex and
// leaves its result in v0; waiters are woken after the lock is released. Create stores the address
// of its work area at handle + 64, where Reset and hvkMpegGetPicture look for it. While
// streamGeneration is 0, recorded input is kept per handle, and Create and Reset decode it again
// instead of starting empty.
std::mutex mpegMutex;
// Set when a no-data callback returned without adding buffered bytes, then read and cleared by the
// next hvkMpegGetPicture that needs it. It is guarded by mpegMutex and shared by all handles.
bool nodataNoProgress = false;

// The local static is built on the first call, which C++ makes thread-safe; the contents are not
// covered by that and need mpegMutex.
MpegRegistry& mpegRegistry()
{
	static MpegRegistry registry;
	return registry;
}

MpegStats& mpegStats()
{
	static MpegStats stats;
	return stats;
}

// Create, Reset and ClearRefBuff read these words without mpegMutex, so they must be filled in
// before the game calls those handlers.
MpegLibraryWords& mpegLibraryWords()
{
	static MpegLibraryWords words;
	return words;
}

namespace
{
	// 8 MiB of recorded input per handle; recordReplay tests it only for chunks that continue a
	// recording, not for one that starts it.
	constexpr uint64_t kReplayLimit = 0x800000;
	// Bytes Create keeps for its own words at the start of the work area: the last one it writes
	// is at offset 276 and ends at 280.
	constexpr uint32_t kWorkAreaHeader = 280;
	constexpr uint32_t kCreateBlockBytes = 1536;

	struct StreamKindRow
	{
		uint64_t value;
		uint64_t mask;
		// Left shift that brings the stream number to its place in the selector; bits that then
		// fall outside `mask` are dropped.
		int shift;
	};
	// Stream kinds of AddStrCallback: selector over (stream id << 32 | first
	// four payload bytes); the stream number enters at `shift`.
	constexpr std::array<StreamKindRow, 10> kStreamKinds = {{
		{0xE000000000ull, 0xFF00000000ull, 32},
		{0xBDFFC00000ull, 0xFFFFFFFFFFull, 0},
		{0xBDFFA00000ull, 0xFFFFFFFFFFull, 0},
		{0xBDFFA10000ull, 0xFFFFFFFFFFull, 0},
		{0xBDFF900000ull, 0xFFFFFFFFFFull, 0},
		{0xC000000000ull, 0xFF00000000ull, 32},
		{0xBD80000000ull, 0xFFFF000000ull, 24},
		{0xBDA0000000ull, 0xFFFF000000ull, 24},
		{0xBD88000000ull, 0xFFFF000000ull, 24},
		{0xBD90000000ull, 0xFFFF000000ull, 24},
	}};

	// Work-area words Create clears.
	constexpr std::array<uint32_t, 27> kClearedWorkWords = {12, 20, 44, 52, 60, 72, 112, 144, 172, 180, 184, 188,
		192, 196, 200, 204, 208, 212, 216, 220, 224, 228, 232, 248, 252, 256, 260};

	uint32_t arg(const R5900Context* ctx, uint32_t reg) { return ctx->gprWord(reg); }

	// Both callers hold mpegMutex. The entry leaves the map before the block is freed, so a second
	// call for the same handle finds nothing and cannot free it twice. Without a runtime only the
	// entry goes.
	void freeCreateBlock(MpegRegistry& reg, KW2Runtime* runtime, uint32_t handle)
	{
		const auto it = reg.createBlocks.find(handle);
		if (it == reg.createBlocks.end())
			return;
		const uint32_t block = it->second;
		reg.createBlocks.erase(it);
		if (runtime && block)
			runtime->guestFree(block);
	}
} // namespace

// `room` is the number of bytes that can be reached from the translated pointer, so a word that
// would run past it is refused whole. memcpy lets the address be unaligned. A false return means
// that nothing was written.
bool mpegWrite32(uint8_t* rdram, uint32_t address, uint32_t value)
{
	uint32_t room = 0;
	uint8_t* p = kw2_stubs::guestHostPtr(rdram, address, &room);
	if (!p || room < 4)
		return false;
	std::memcpy(p, &value, 4);
	return true;
}

bool mpegWrite64(uint8_t* rdram, uint32_t address, uint64_t value)
{
	uint32_t room = 0;
	uint8_t* p = kw2_stubs::guestHostPtr(rdram, address, &room);
	if (!p || room < 8)
		return false;
	std::memcpy(p, &value, 8);
	return true;
}

// On failure `value` keeps what it held; callers set it to 0 beforehand and take 0 as "nothing
// there".
bool mpegRead32(uint8_t* rdram, uint32_t address, uint32_t& value)
{
	uint32_t room = 0;
	const uint8_t* p = kw2_stubs::guestHostPtr(rdram, address, &room);
	if (!p || room < 4)
		return false;
	std::memcpy(&value, p, 4);
	return true;
}

// The value fills the low 64 bits, sign-extended when it comes from an int32_t (-1 becomes sixteen
// F digits), and the upper half of the 128-bit register is cleared.
void mpegSetResult(R5900Context* ctx, int64_t value)
{
	ctx->r[GPR_V0].s64[0] = value;
	ctx->r[GPR_V0].u64[1] = 0;
}

// The pair (1, handle) is the key under which hvkMpegGetPicture blocks, so the two must stay the
// same. The waiting side runs hvkMpegGetPicture again unless it finds a negative value in v0.
void mpegWake(KW2Runtime* runtime, uint32_t handle, int32_t result)
{
	if (runtime && runtime->scheduler())
		runtime->scheduler()->wakeHostWaiters(1, handle, result);
}

// Creates a default state for a handle not seen before, so a query on an unknown handle succeeds
// and leaves an entry behind. Call it with mpegMutex held, and keep the reference no longer than
// the lock.
MpegHandleState& lookupHandleState(uint32_t handle) { return mpegRegistry().handles[handle]; }

// The generation stamp is what lets mpegStreamOver tell a state of the current stream from one
// left over from an earlier stream.
MpegHandleState makeFreshHandleState()
{
	MpegHandleState s;
	s.generation = mpegRegistry().streamGeneration;
	return s;
}

// Only the picture size, decode mode and image buffer survive; decoder, decoded pictures, display
// clock, replay and picture count start anew.
MpegHandleState makeFreshKeepingSettings(const MpegHandleState& old)
{
	MpegHandleState s = makeFreshHandleState();
	s.displayWidth = old.displayWidth;
	s.displayHeight = old.displayHeight;
	s.decodeMode = old.decodeMode;
	s.imageBuffer = old.imageBuffer;
	return s;
}

// With streamGeneration 0, `ended` alone decides. Otherwise the final pass must be done and the
// state must belong to the current stream: a state that ended in generation 2 is not over once the
// registry is at 3.
bool mpegStreamOver(const MpegHandleState& state)
{
	const MpegRegistry& reg = mpegRegistry();
	return state.ended && (reg.streamGeneration == 0 || (reg.finalPassDone && state.generation == reg.streamGeneration));
}

// Keeps the input from the latest sequence header on, as decoding can only start there. A chunk
// with a header discards the old recording and is stored from the header; later chunks are
// appended.
void recordReplay(MpegHandleState& state, const uint8_t* payload, size_t length, int64_t pts, int64_t dts)
{
	if (mpegRegistry().streamGeneration != 0 || !payload || length == 0)
		return;
	const long at = findSequenceHeader(payload, length);
	if (at >= 0)
	{
		state.replay.clear();
		state.replayBytes = 0;
		payload += at;
		// With the start moved by `at`, the length must shrink by as much, or the copy would read
		// past the payload.
		length -= static_cast<size_t>(at);
	}
	else if (state.replay.empty() || state.replayBytes + length > kReplayLimit)
	{
		// Either no header has come yet or the recording would pass the limit. In the second case
		// the whole recording goes, since a gap would spoil it, and the empty list then turns
		// chunks away until the next header. With 0x7FFF00 bytes held, a chunk of 0x200 has this
		// effect.
		state.replay.clear();
		state.replayBytes = 0;
		return;
	}
	MpegReplayChunk chunk;
	chunk.bytes.assign(payload, payload + length);
	chunk.pts = pts;
	chunk.dts = dts;
	state.replay.push_back(std::move(chunk));
	state.replayBytes += length;
}

// Builds a fresh state and decodes the recording into it. Both callers hold mpegMutex and come
// here only with streamGeneration 0; otherwise recordReplay would store nothing and the recording
// would be lost.
void restartFromReplay(MpegHandleState& state)
{
	// Taken out first: the next line replaces the state without its replay, and the loop below
	// fills state.replay again while it reads these chunks.
	std::vector<MpegReplayChunk> chunks = std::move(state.replay);
	state = makeFreshKeepingSettings(state);
	for (const MpegReplayChunk& c : chunks)
	{
		// Recorded again so that another Create or Reset can restart from the same data.
		recordReplay(state, c.bytes.data(), c.bytes.size(), c.pts, c.dts);
		mpegFeedBitstream(state, c.bytes.data(), c.bytes.size(), c.pts, c.dts);
	}
	if (!chunks.empty())
	{
		state.hasData = true;
		state.generation = mpegRegistry().streamGeneration;
	}
}

// Starts a new run: besides what hvkMpegInit clears, it sets the stream generation and the
// counters back.
void resetMpegState()
{
	std::lock_guard<std::mutex> lock(mpegMutex);
	MpegRegistry& reg = mpegRegistry();
	reg.nextCallbackId = 1;
	reg.streamGeneration = 0;
	reg.cdBytesRead = 0;
	reg.bytesDemuxed = 0;
	reg.cdStreamEndNoted = false;
	reg.finalPassDone = false;
	reg.callbacks.clear();
	reg.handles.clear();
	// The guest heap is rebuilt with the run; its old blocks are gone.
	reg.createBlocks.clear();
	nodataNoProgress = false;
}

namespace kw2_stubs
{
	void hvkMpegInit(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		{
			std::lock_guard<std::mutex> lock(mpegMutex);
			MpegRegistry& reg = mpegRegistry();
			// The generation, counters and create blocks stay: those blocks still occupy the guest
			// heap, and a later Create or Delete of the handle frees them.
			reg.callbacks.clear();
			reg.handles.clear();
			reg.nextCallbackId = 1;
		}
		mpegSetResult(ctx, 0);
	}

	// Returns the first address behind the 280-byte header, or 0 when the area is too small. For
	// area 0x100001 and size 0x1000, wa is 0x100004, 4093 bytes remain, 3813 of them go to wa +
	// 268 and the result is 0x10011C.
	void hvkMpegCreate(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		const uint32_t handle = arg(ctx, GPR_A0);
		const uint32_t area = arg(ctx, GPR_A1);
		const uint32_t size = arg(ctx, GPR_A2);
		const uint32_t wa = (area + 3) & ~3u;
		// Signed 64-bit arithmetic keeps a tiny area from wrapping to a huge size: area 0x1001
		// with size 2 gives wa 0x1004 and -1 remaining, which the test below refuses before
		// anything is changed.
		const int64_t remaining = int64_t(area) + int64_t(size) - int64_t(wa);
		if (remaining < kWorkAreaHeader)
		{
			mpegSetResult(ctx, 0);
			return;
		}
		{
			std::lock_guard<std::mutex> lock(mpegMutex);
			MpegRegistry& reg = mpegRegistry();
			MpegHandleState& state = lookupHandleState(handle);
			if (reg.streamGeneration != 0)
				state = makeFreshHandleState();
			else
				restartFromReplay(state);
			// A repeated Create on the same handle frees the earlier block here; its address would
			// be lost when the new one is stored under the same key.
			freeCreateBlock(reg, runtime, handle);
		}
		const MpegLibraryWords& words = mpegLibraryWords();
		mpegWrite32(rdram, handle + 64, wa);
		mpegWrite32(rdram, wa + 264, wa + kWorkAreaHeader);
		mpegWrite32(rdram, wa + 268, static_cast<uint32_t>(remaining - kWorkAreaHeader));
		mpegWrite32(rdram, wa + 272, wa + kWorkAreaHeader);
		mpegWrite32(rdram, wa + 276, wa + kWorkAreaHeader);
		// May yield 0, without a runtime or when the heap has no room. Then nothing is recorded
		// for freeing, wa + 68 gets 0 and Create goes on.
		const uint32_t block = runtime ? runtime->guestMalloc(kCreateBlockBytes, 8) : 0;
		if (block)
		{
			std::lock_guard<std::mutex> lock(mpegMutex);
			mpegRegistry().createBlocks[handle] = block;
		}
		mpegWrite32(rdram, wa + 68, block);
		// These three words later receive width, height and picture index from hvkMpegGetPicture.
		mpegWrite32(rdram, handle + 0, 0);
		mpegWrite32(rdram, handle + 4, 0);
		mpegWrite32(rdram, handle + 8, 0);
		mpegWrite64(rdram, handle + 16, ~0ull);
		mpegWrite64(rdram, handle + 24, ~0ull);
		mpegWrite64(rdram, handle + 32, 0);
		mpegWrite64(rdram, handle + 40, ~0ull);
		mpegWrite64(rdram, handle + 48, ~0ull);
		mpegWrite64(rdram, handle + 56, 0);
		for (uint32_t off : kClearedWorkWords)
			mpegWrite32(rdram, wa + off, 0);
		mpegWrite64(rdram, wa + 120, 0);
		mpegWrite64(rdram, wa + 136, 0);
		mpegWrite64(rdram, wa + 240, ~0ull);
		mpegWrite32(rdram, wa + 28, words.workAreaWord28);
		mpegWrite32(rdram, wa + 36, words.workAreaWord36);
		mpegWrite32(rdram, wa + 176, 1);
		mpegWrite32(rdram, wa + 156, ~0u);
		mpegWrite32(rdram, wa + 128, ~0u);
		mpegWrite32(rdram, wa + 148, ~0u);
		mpegWrite32(rdram, wa + 152, ~0u);
		// currentHandle and recordTable are guest addresses to store to, while records holds the
		// nine values stored; ClearRefBuff later follows some of them as pointers.
		mpegWrite32(rdram, words.currentHandle, handle);
		for (uint32_t i = 0; i < 9; ++i)
			mpegWrite32(rdram, words.recordTable + 4 * i, words.records[i]);
		uint32_t result = 0;
		// Read back instead of computed, so that a work area that cannot be reached gives 0, the
		// same answer as one that is too small.
		mpegRead32(rdram, wa + 272, result);
		mpegWrite32(rdram, wa + 276, result);
		mpegSetResult(ctx, static_cast<int32_t>(result));
	}

	void hvkMpegDelete(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
	{
		const uint32_t handle = arg(ctx, GPR_A0);
		{
			std::lock_guard<std::mutex> lock(mpegMutex);
			MpegRegistry& reg = mpegRegistry();
			reg.callbacks.erase(handle);
			reg.handles.erase(handle);
			freeCreateBlock(reg, runtime, handle);
		}
		// Sent after the state is erased and the lock released, since a hvkMpegGetPicture that
		// resumes takes the same non-recursive mutex.
		mpegWake(runtime, handle, kMpegDeletedResult);
		mpegSetResult(ctx, 0);
	}

	// With streamGeneration 0 the recording is decoded again from its sequence header; otherwise
	// the handle is emptied, apart from its settings and the fact that it had ended.
	void hvkMpegReset(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		const uint32_t handle = arg(ctx, GPR_A0);
		{
			std::lock_guard<std::mutex> lock(mpegMutex);
			MpegRegistry& reg = mpegRegistry();
			MpegHandleState& live = lookupHandleState(handle);
			MpegHandleState fresh = makeFreshKeepingSettings(live);
			if (reg.streamGeneration == 0)
			{
				restartFromReplay(live);
			}
			else
			{
				// An ended stream stays ended through a Reset; without these fields mpegStreamOver
				// would turn false and IsEnd would go back to 0.
				if (live.ended)
				{
					fresh.hasData = true;
					fresh.ended = true;
					fresh.generation = live.generation;
				}
				live = std::move(fresh);
			}
		}
		// The game reads a status here; the library answers success.
		mpegSetResult(ctx, 0);
		uint32_t wa = 0;
		// A handle that has no reachable work area gets no guest writes; the result is already
		// set, so the call still answers 0.
		if (!mpegRead32(rdram, handle + 64, wa) || wa == 0 || !kw2_stubs::guestHostPtr(rdram, wa))
			return;
		mpegWrite32(rdram, handle + 0, 0);
		mpegWrite32(rdram, handle + 4, 0);
		mpegWrite32(rdram, handle + 8, 0);
		// This first word is the one markStreamEndInGuest sets to 1, so Reset takes the end mark
		// back.
		mpegWrite32(rdram, wa + 0, 0);
		mpegWrite32(rdram, wa + 4, 0);
		mpegWrite32(rdram, wa + 8, 0);
		mpegWrite32(rdram, wa + 128, ~0u);
		mpegWrite32(rdram, wa + 172, 0);
		mpegWrite32(rdram, mpegLibraryWords().resetWord, 0);
	}

	void hvkMpegFlush(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
	{
		const uint32_t handle = arg(ctx, GPR_A0);
		bool wake = false;
		{
			std::lock_guard<std::mutex> lock(mpegMutex);
			MpegHandleState& state = lookupHandleState(handle);
			const size_t before = state.decoded.size();
			if (state.decoder)
				state.decoder->flush(state.decoded);
			// A waiter gains from waking only if the flush released pictures or the stream has
			// ended; the change in queue length shows the first.
			wake = state.decoded.size() != before || state.ended;
		}
		if (wake)
			mpegWake(runtime, handle, 0);
		mpegSetResult(ctx, 0);
	}

	// Feeds the range piece by piece, as guest memory need not be contiguous in the host, and
	// returns the number of bytes taken. That is less than asked when the range runs into an
	// address that does not translate or leaves its start region.
	void hvkMpegAddBs(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		const uint32_t handle = arg(ctx, GPR_A0);
		uint32_t address = arg(ctx, GPR_A1);
		uint32_t count = arg(ctx, GPR_A2);
		uint32_t fed = 0;
		bool wake = false;
		{
			std::lock_guard<std::mutex> lock(mpegMutex);
			MpegHandleState& state = lookupHandleState(handle);
			const size_t before = state.decoded.size();
			const uint32_t start = address;
			while (count > 0)
			{
				uint32_t room = 0;
				const uint8_t* p = kw2_stubs::guestHostPtr(rdram, address, &room);
				if (!p || room == 0 || !kw2_stubs::inStartRegion(start, address))
					break;
				// Keeps a piece from crossing a multiple of the RAM size: 0x100 bytes below one,
				// at most 0x100 are taken. On a multiple the result is the full size, never 0, so
				// the loop always advances. The mask needs a power of two.
				const uint32_t toBoundary = kGuestRdramSize - (address & (kGuestRdramSize - 1));
				const uint32_t piece = std::min({count, room, toBoundary});
				// The two -1 values say that this data carries no timestamps.
				mpegFeedBitstream(state, p, piece, -1, -1);
				fed += piece;
				address += piece;
				count -= piece;
			}
			wake = state.decoded.size() != before || state.ended;
		}
		if (wake)
			mpegWake(runtime, handle, 0);
		mpegSetResult(ctx, static_cast<int32_t>(fed));
	}

	// Returns the new id. Nothing is replaced: a second callback of the same kind is added behind
	// the first, and findNodataCallback picks the later one.
	void hvkMpegAddCallback(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		const uint32_t handle = arg(ctx, GPR_A0);
		MpegRegisteredCallback cb;
		cb.kind = static_cast<int32_t>(arg(ctx, GPR_A1));
		cb.function = arg(ctx, GPR_A2);
		cb.userData = arg(ctx, GPR_A3);
		int32_t id;
		{
			std::lock_guard<std::mutex> lock(mpegMutex);
			MpegRegistry& reg = mpegRegistry();
			lookupHandleState(handle);
			id = cb.id = reg.nextCallbackId++;
			reg.callbacks[handle].push_back(cb);
		}
		mpegSetResult(ctx, id);
	}

	// Unlike AddCallback, this returns the function it replaced, or 0, and not the id.
	void hvkMpegAddStrCallback(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		const uint32_t handle = arg(ctx, GPR_A0);
		MpegRegisteredCallback cb;
		cb.kind = static_cast<int32_t>(arg(ctx, GPR_A1));
		cb.streamNumber = static_cast<int32_t>(arg(ctx, GPR_A2));
		cb.function = arg(ctx, GPR_A3);
		cb.userData = arg(ctx, GPR_T0);
		// The user data travels in t0 or, when t0 is 0, on the stack; a real
		// 0 in t0 is therefore read from the stack too.
		if (cb.userData == 0)
			mpegRead32(rdram, (arg(ctx, GPR_SP) + 16) & (kGuestRdramSize - 1), cb.userData);
		if (cb.kind >= 0 && cb.kind < static_cast<int32_t>(kStreamKinds.size()))
		{
			const StreamKindRow& row = kStreamKinds[static_cast<size_t>(cb.kind)];
			// For kind 0 and stream 2, 2 << 32 gives the selector 0xE200000000; for kind 6 and
			// stream 1, 1 << 24 gives 0xBD81000000. The mask cuts off a number too large for its
			// field.
			cb.matchValue = row.value | ((static_cast<uint64_t>(static_cast<uint32_t>(cb.streamNumber)) << row.shift) &
											row.mask);
			cb.matchMask = row.mask;
		}
		// Kind numbers of the two registrations overlap; this flag keeps a stream callback of kind
		// 1 from being taken for the no-data callback.
		cb.isStream = true;
		uint32_t replaced = 0;
		{
			std::lock_guard<std::mutex> lock(mpegMutex);
			MpegRegistry& reg = mpegRegistry();
			lookupHandleState(handle);
			cb.id = reg.nextCallbackId++;
			auto& list = reg.callbacks[handle];
			for (auto it = list.begin(); it != list.end(); ++it)
				if (it->isStream && it->matchValue == cb.matchValue && it->matchMask == cb.matchMask)
				{
					replaced = it->function;
					list.erase(it);
					// erase invalidates the iterator, so the loop must stop here; one match is
					// enough, as each registration removes its predecessor.
					break;
				}
			list.push_back(cb);
		}
		mpegSetResult(ctx, static_cast<int32_t>(replaced));
	}

	void hvkMpegSetDecodeMode(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		{
			std::lock_guard<std::mutex> lock(mpegMutex);
			lookupHandleState(arg(ctx, GPR_A0)).decodeMode = static_cast<int32_t>(arg(ctx, GPR_A1));
		}
		mpegSetResult(ctx, 0);
	}

	void hvkMpegGetDecodeMode(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		int32_t v;
		{
			std::lock_guard<std::mutex> lock(mpegMutex);
			v = lookupHandleState(arg(ctx, GPR_A0)).decodeMode;
		}
		mpegSetResult(ctx, v);
	}

	void hvkMpegSetImageBuff(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		{
			std::lock_guard<std::mutex> lock(mpegMutex);
			lookupHandleState(arg(ctx, GPR_A0)).imageBuffer = arg(ctx, GPR_A1);
		}
		mpegSetResult(ctx, 0);
	}

	void hvkMpegDispWidth(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		int32_t v;
		{
			std::lock_guard<std::mutex> lock(mpegMutex);
			// hvkMpegGetPicture updates the size on each delivery, and Reset keeps it.
			v = lookupHandleState(arg(ctx, GPR_A0)).displayWidth;
		}
		mpegSetResult(ctx, v);
	}

	void hvkMpegDispHeight(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		int32_t v;
		{
			std::lock_guard<std::mutex> lock(mpegMutex);
			v = lookupHandleState(arg(ctx, GPR_A0)).displayHeight;
		}
		mpegSetResult(ctx, v);
	}

	void hvkMpegIsEnd(uint8_t*, R5900Context* ctx, KW2Runtime* runtime)
	{
		// Time is counted in vblanks with 32 fraction bits. Without a scheduler the largest value
		// is used, so that any due time counts as passed.
		const uint64_t now = runtime && runtime->scheduler() ? runtime->scheduler()->vblankCount() << 32 : ~0ull;
		int32_t v;
		{
			std::lock_guard<std::mutex> lock(mpegMutex);
			const MpegHandleState& s = lookupHandleState(arg(ctx, GPR_A0));
			// The last picture must also have had its time on screen. With endDue 0x6480000000,
			// which is 100.5 vblanks, the answer is still 0 at vblank 100 and becomes 1 at 101.
			v = mpegStreamOver(s) && s.decoded.empty() && (s.endDue == kMpegClockNone || now >= s.endDue) ? 1 : 0;
		}
		mpegSetResult(ctx, v);
	}

	void hvkMpegIsRefBuffEmpty(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		int32_t v;
		{
			std::lock_guard<std::mutex> lock(mpegMutex);
			v = lookupHandleState(arg(ctx, GPR_A0)).decoded.empty() ? 1 : 0;
		}
		mpegSetResult(ctx, v);
	}

	void hvkMpegClearRefBuff(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
	{
		// Six of the nine table entries that Create fills, visited in this order; null entries are
		// skipped.
		constexpr std::array<uint32_t, 6> kOrder = {0, 3, 6, 1, 4, 7};
		const uint32_t table = mpegLibraryWords().recordTable;
		for (uint32_t i : kOrder)
		{
			uint32_t p = 0;
			if (mpegRead32(rdram, table + 4 * i, p) && p != 0)
				mpegWrite32(rdram, p + 40, 0);
		}
		mpegSetResult(ctx, 1);
	}
} // namespace kw2_stubs
