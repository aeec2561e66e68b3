// NVS movie data (MPEG program streams) split per handle: video to the
// handle's decoder, other payloads to the game's stream callbacks as guest
// calls; the coupling with the CD stream's start, reads and end.

#include "runtime/FunctionTable.h"
#include "runtime/KW2Runtime.h"
#include "runtime/devices/CdStream.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/mpeg/MpegService.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "runtime/sdk/SdkHandlers.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace
{
	// startDemuxJob takes no bytes while this many decoded pictures wait, until the final pass has
	// been done.
	constexpr size_t kMaxQueuedPictures = 8;

	// Stream ids whose packets carry nothing for the movie.
	constexpr std::array<uint8_t, 9> kSkippedIds = {0xBB, 0xBC, 0xBE, 0xBF, 0xF0, 0xF1, 0xF2, 0xF8, 0xFF};

	bool isSkippedId(uint8_t id) { return std::find(kSkippedIds.begin(), kSkippedIds.end(), id) != kSkippedIds.end(); }

	// Joins the 33 bits of a time stamp from five bytes, 3 + 8 + 7 + 8 + 7, leaving out the marker
	// bits between them. The bytes 21 00 01 17 77 give 23 * 128 + 59 = 3003.
	int64_t readTimeStamp(const uint8_t* c)
	{
		return (int64_t((c[0] >> 1) & 7) << 30) | (int64_t(c[1]) << 22) | (int64_t(c[2] >> 1) << 15) |
			(int64_t(c[3]) << 7) | int64_t(c[4] >> 1);
	}

	// Finds the next 00 00 01 prefix that has at least one byte after it, so that a caller can
	// read the id. Returns -1 when there is none before end, and adds the bytes passed over to the
	// registry's count.
	long findStartCode(const std::vector<uint8_t>& b, size_t from, size_t end)
	{
		size_t i = from;
		for (; i + 4 <= end; ++i)
			if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1)
				break;
		mpegRegistry().demuxBytesSearched += i > from ? i - from : 0;
		return i + 4 <= end ? static_cast<long>(i) : -1;
	}

	// Turns the payload at buffer offset at into an event for the first callback that matches key;
	// without a match nothing is recorded. The callback is copied into the event because events
	// are delivered after mpegMutex is released.
	void collectStreamEvent(uint32_t handle, const MpegHandleState& state, size_t at, int32_t type, uint64_t key,
		size_t length, std::vector<MpegStreamCallbackEvent>& events, int64_t pts, int64_t dts)
	{
		// Payloads whose addresses are not recorded go to no callback.
		if (at >= state.demuxAddress.size())
			return;
		const MpegRegisteredCallback* cb = findStreamCallback(handle, key);
		if (!cb)
			return;
		MpegStreamCallbackEvent e;
		e.handle = static_cast<int32_t>(handle);
		e.type = type;
		e.dataAddress = state.demuxAddress.at(at);
		e.length = static_cast<uint32_t>(length);
		e.pts = pts < 0 ? -1 : pts;
		e.dts = dts < 0 ? -1 : dts;
		e.callbacks.push_back(*cb);
		// Bytes that came from several calls or wrapped the ring are not one
		// guest range: the callback gets a copy.
		if (length > 0 && !state.demuxAddress.contiguous(at, length))
			e.copy.assign(state.demuxBuffer.begin() + static_cast<long>(at),
				state.demuxBuffer.begin() + static_cast<long>(at + length));
		events.push_back(std::move(e));
	}

	// Fills the 32-byte record a callback receives: type at 0, data address at 8, length at 12,
	// and the two time stamps at 16 and 24. The other bytes stay zero. Fails without writing if 32
	// bytes do not fit at that address.
	bool writeRecord(uint8_t* rdram, uint32_t record, const MpegStreamCallbackEvent& e)
	{
		uint32_t room = 0;
		uint8_t* p = kw2_stubs::guestHostPtr(rdram, record, &room);
		if (!p || room < 32)
			return false;
		std::memset(p, 0, 32);
		const uint32_t type = static_cast<uint32_t>(e.type);
		std::memcpy(p + 0, &type, 4);
		std::memcpy(p + 8, &e.dataAddress, 4);
		std::memcpy(p + 12, &e.length, 4);
		std::memcpy(p + 16, &e.pts, 8);
		std::memcpy(p + 24, &e.dts, 8);
		return true;
	}

	bool writeGuestRange(uint8_t* rdram, uint32_t address, const uint8_t* data, size_t length)
	{
		uint32_t room = 0;
		uint8_t* p = kw2_stubs::guestHostPtr(rdram, address, &room);
		if (!p || room < length)
			return false;
		std::memcpy(p, data, length);
		return true;
	}

	// Finishes the handles that still have an open movie and lists every handle so that the caller
	// can wake it. The caller holds mpegMutex and must release it before waking.
	void finalDemuxPass(std::vector<uint32_t>& listed, bool& anyEnded)
	{
		MpegRegistry& reg = mpegRegistry();
		reg.cdStreamEndNoted = false;
		reg.finalPassDone = true;
		for (auto& [handle, state] : reg.handles)
		{
			listed.push_back(handle);
			if (!state.hasData || state.ended)
				continue;
			// Events found in this pass are dropped with this vector: the remaining video still
			// reaches the decoder, but no callback is called for it.
			std::vector<MpegStreamCallbackEvent> scratch;
			demuxNvsPackets(handle, state, scratch, true);
			// Set after the pass, because demuxNvsPackets throws the buffer away at once when it
			// finds ended set.
			state.ended = true;
			state.generation = reg.streamGeneration;
			if (state.decoder)
				state.decoder->flush(state.decoded);
			anyEnded = true;
		}
	}

	// Queues one callback to run later, with the handle, the record address and the user data as
	// arguments. The guest memory must outlive this function, so the continuation frees it once
	// the callback has returned. If an allocation or write fails, the event is dropped.
	void dispatchGuestStreamCallback(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime,
		const MpegStreamCallbackEvent& event, const MpegRegisteredCallback& cb)
	{
		if (!rdram || !ctx || !runtime || cb.function == 0 || !hasRecompiledFunction(runtime, cb.function))
			return;
		const uint32_t record = runtime->guestMalloc(32, 16);
		if (!record)
			return;
		MpegStreamCallbackEvent e = event;
		uint32_t block = 0;
		// A copied payload gets its own guest block, and the event's address is pointed at that
		// block instead of the place where the bytes first lay.
		if (!e.copy.empty())
		{
			block = runtime->guestMalloc(static_cast<uint32_t>(e.copy.size()), 64);
			if (!block || !writeGuestRange(rdram, block, e.copy.data(), e.copy.size()))
			{
				runtime->guestFree(block);
				runtime->guestFree(record);
				return;
			}
			e.dataAddress = block;
		}
		if (!writeRecord(rdram, record, e))
		{
			runtime->guestFree(block);
			runtime->guestFree(record);
			return;
		}
		EeCallFrame frame;
		frame.kind = EeCallFrameKind::Callback;
		frame.context = *ctx;
		frame.context.pc = cb.function;
		frame.context.setGprWord(GPR_A0, e.handle);
		frame.context.setGprWord(GPR_A1, static_cast<int32_t>(record));
		frame.context.setGprWord(GPR_A2, static_cast<int32_t>(cb.userData));
		frame.context.setGprWord(GPR_A3, 0);
		frame.context.setGprWord(GPR_SP, 0);
		frame.context.setGprWord(GPR_RA, 0);
		frame.continuation = [runtime, record, block](const R5900Context&, R5900Context&) {
			runtime->guestFree(record);
			runtime->guestFree(block);
		};
		runtime->scheduler()->queueGuestCall(std::move(frame));
	}

	// Ends a demux job: settles the byte counts, wakes waiting handles, queues the collected
	// callbacks in order and sets the guest's result. Takes mpegMutex itself, so it must be
	// entered without it.
	void deliverDemuxedStreams(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime,
		const std::shared_ptr<MpegDemuxJob>& job)
	{
		std::vector<uint32_t> listed;
		bool anyEnded = false;
		size_t queued;
		{
			std::lock_guard<std::mutex> lock(mpegMutex);
			MpegRegistry& reg = mpegRegistry();
			MpegHandleState& state = lookupHandleState(job->handle);
			state.syncAudio = false;
			state.audioPending = false;
			state.pendingConsumed = false;
			reg.bytesDemuxed += job->accepted - job->givenBack;
			// The CD stream may have been read to its end while its last bytes were still on their
			// way here. The final pass waits until as many bytes have been demuxed as were read.
			if (reg.cdStreamEndNoted && reg.bytesDemuxed >= reg.cdBytesRead)
				finalDemuxPass(listed, anyEnded);
			queued = lookupHandleState(job->handle).decoded.size();
		}
		const bool listedSelf = std::find(listed.begin(), listed.end(), job->handle) != listed.end();
		// The job's own handle is woken when its picture queue changed size or the final pass ran.
		// The other listed handles are woken below, so none is woken twice.
		if (queued != job->queuedAtStart || anyEnded || listedSelf)
			mpegWake(runtime, job->handle, 0);
		for (uint32_t h : listed)
			if (h != job->handle)
				mpegWake(runtime, h, 0);
		for (const MpegStreamCallbackEvent& e : job->events)
			for (const MpegRegisteredCallback& cb : e.callbacks)
				dispatchGuestStreamCallback(rdram, ctx, runtime, e, cb);
		// Bytes handed back are not counted as taken, so the game knows where to submit from next.
		mpegSetResult(ctx, static_cast<int32_t>(job->accepted - job->givenBack));
	}

	// Demuxes with audio callbacks run one at a time, in the middle of the job. demuxNvsPackets
	// stops at an audio packet, its callback is called with the lock released, and the
	// continuation enters this function again for the rest. The shared job carries events and
	// counts across these calls.
	void demuxProcess(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, std::shared_ptr<MpegDemuxJob> job)
	{
		std::unique_lock<std::mutex> lock(mpegMutex);
		auto pass = [&job] {
			MpegHandleState& state = lookupHandleState(job->handle);
			state.audioPending = false;
			demuxNvsPackets(job->handle, state, job->events, false);
		};
		pass();
		while (lookupHandleState(job->handle).audioPending)
		{
			MpegHandleState& state = lookupHandleState(job->handle);
			const size_t end = std::min<size_t>(state.pendingEnd, state.demuxBuffer.size());
			const size_t begin = std::min<size_t>(state.pendingStart, end);
			// The payload and the callback are copied while the lock is held, because the buffer
			// and the registry may change once it is released.
			std::vector<uint8_t> payload(state.demuxBuffer.begin() + static_cast<long>(begin),
				state.demuxBuffer.begin() + static_cast<long>(end));
			MpegStreamCallbackEvent e;
			e.handle = static_cast<int32_t>(job->handle);
			e.type = state.pendingType;
			e.length = static_cast<uint32_t>(payload.size());
			e.pts = state.pendingPts;
			e.dts = state.pendingDts;
			const MpegRegisteredCallback cb =
				state.pendingCallbacks.empty() ? MpegRegisteredCallback{} : state.pendingCallbacks.front();
			lock.unlock();
			const uint32_t block = payload.empty() ? 0 : runtime->guestMalloc(e.length, 64);
			const uint32_t record = runtime->guestMalloc(32, 16);
			bool ok = !payload.empty() && block && record && cb.function != 0 &&
				hasRecompiledFunction(runtime, cb.function) &&
				writeGuestRange(rdram, block, payload.data(), payload.size());
			if (ok)
			{
				e.dataAddress = block;
				ok = writeRecord(rdram, record, e);
			}
			if (!ok)
			{
				// If the callback cannot be called, its packet counts as consumed and the pass
				// resumes behind it; otherwise the same packet would stop the loop forever.
				runtime->guestFree(block);
				runtime->guestFree(record);
				lock.lock();
				MpegHandleState& s = lookupHandleState(job->handle);
				s.audioPending = false;
				s.pendingConsumed = true;
				pass();
				continue;
			}
			EeCallFrame frame;
			frame.kind = EeCallFrameKind::HostCall;
			frame.context = *ctx;
			frame.context.pc = cb.function;
			frame.context.setGprWord(GPR_A0, e.handle);
			frame.context.setGprWord(GPR_A1, static_cast<int32_t>(record));
			frame.context.setGprWord(GPR_A2, static_cast<int32_t>(cb.userData));
			frame.context.setGprWord(GPR_A3, 0);
			frame.context.setGprWord(GPR_SP, 0);
			frame.context.setGprWord(GPR_RA, 0);
			frame.continuation = [rdram, runtime, job, block, record](const R5900Context& callee, R5900Context& caller) {
				const int32_t r = static_cast<int32_t>(callee.gprWord(GPR_V0));
				runtime->guestFree(block);
				runtime->guestFree(record);
				{
					std::unique_lock<std::mutex> relock(mpegMutex);
					MpegRegistry& reg = mpegRegistry();
					MpegHandleState& s = lookupHandleState(job->handle);
					s.audioPending = false;
					// A result of 0 refuses the packet. The bytes can go back only if everything
					// still buffered came from this call. With 4096 accepted and 1000 left, the
					// guest's result is 3096. If older bytes are in the buffer too, the packet is
					// treated as consumed.
					if (r == 0 && s.demuxBuffer.size() <= job->accepted)
					{
						// No room in the game's audio buffers: this call's
						// bytes go back and the game submits them again.
						job->givenBack = s.demuxBuffer.size();
						reg.bytesBuffered -= std::min<uint64_t>(s.demuxBuffer.size(), reg.bytesBuffered);
						s.demuxBuffer.clear();
						s.demuxAddress.clear();
						s.demuxSearched = 0;
						// deliverDemuxedStreams locks mpegMutex itself, so it must be released
						// first.
						relock.unlock();
						deliverDemuxedStreams(rdram, &caller, runtime, job);
						return;
					}
					s.pendingConsumed = true;
				}
				demuxProcess(rdram, &caller, runtime, job);
			};
			// The lock is not held here, and the continuation rather than this loop carries the
			// job on.
			runtime->scheduler()->callGuestNow(std::move(frame));
		}
		lock.unlock();
		deliverDemuxedStreams(rdram, ctx, runtime, job);
	}

	uint32_t stackArgument(uint8_t* rdram, const R5900Context* ctx)
	{
		uint32_t v = 0;
		mpegRead32(rdram, (ctx->gprWord(GPR_SP) + 16) & (kw2_stubs::kGuestRdramSize - 1), v);
		return v;
	}
} // namespace

// Records where the next count bytes came from. Bytes that directly follow the last run extend it:
// 0x800 bytes at 0x100000 and then 0x800 at 0x100800 make one run of 0x1000. A jump, such as a
// ring wrap, starts a new run.
void MpegAddressRuns::append(uint32_t address, size_t count)
{
	if (count == 0)
		return;
	if (!m_runs.empty() && m_runs.back().address + static_cast<uint32_t>(m_runs.back().length) == address)
		m_runs.back().length += count;
	else
		m_runs.push_back({address, count});
	m_size += count;
}

void MpegAddressRuns::dropFront(size_t count)
{
	// Dropping more than is stored empties the list. A run cut in the middle keeps its tail, with
	// the address moved forward by the same amount.
	count = std::min(count, m_size);
	m_size -= count;
	while (count > 0)
	{
		Run& r = m_runs.front();
		if (r.length > count)
		{
			r.address += static_cast<uint32_t>(count);
			r.length -= count;
			return;
		}
		count -= r.length;
		m_runs.pop_front();
	}
}

void MpegAddressRuns::clear()
{
	m_runs.clear();
	m_size = 0;
}

// Guest address of the byte at buffer offset i, or 0 past the end. The runs must cover exactly the
// bytes of demuxBuffer, so both are appended to and trimmed together.
uint32_t MpegAddressRuns::at(size_t i) const
{
	for (const Run& r : m_runs)
	{
		if (i < r.length)
			return r.address + static_cast<uint32_t>(i);
		i -= r.length;
	}
	return 0;
}

// True if the n bytes from offset i lie within one run, so that a callback can be given their
// original address.
bool MpegAddressRuns::contiguous(size_t i, size_t n) const
{
	for (const Run& r : m_runs)
	{
		if (i < r.length)
			return n <= r.length - i;
		i -= r.length;
	}
	return false;
}

// Finds the payload and time stamps of a packet of p bytes, counted from its start code. It
// handles both the MPEG-2 header and the older MPEG-1 form. A payload offset equal to p means
// there is no payload.
MpegPesHeader parsePesHeader(const uint8_t* b, size_t p)
{
	MpegPesHeader h;
	h.payloadOffset = p;
	if (p < 7)
		return h;
	if (p > 8 && (b[6] >> 6) == 2)
	{
		const uint8_t flags = b[7] >> 6;
		// Byte 8 is the length of the optional fields. The end is clamped to the packet, and a
		// stamp is read only if its five bytes lie before it: length 5 gives 14, enough for the
		// first stamp, and length 10 gives 19, enough for both.
		const size_t off = std::min<size_t>(9 + b[8], p);
		h.payloadOffset = off;
		if ((flags == 2 || flags == 3) && off > 13)
			h.pts = readTimeStamp(b + 9);
		if (flags == 3 && off > 18)
			h.dts = readTimeStamp(b + 14);
		return h;
	}
	size_t pos = 6;
	// The MPEG-1 form has no length field: stuffing bytes of 0xFF and an optional two-byte buffer
	// size come first, and the top four bits of the next byte then tell which stamps follow.
	while (pos < p && b[pos] == 0xFF)
		++pos;
	if (pos + 2 <= p && (b[pos] >> 6) == 1)
		pos += 2;
	if (pos >= p)
		return h;
	const uint8_t c = b[pos];
	size_t off;
	if ((c >> 4) == 2 && pos + 5 <= p)
	{
		h.pts = readTimeStamp(b + pos);
		off = pos + 5;
	}
	else if ((c >> 4) == 3 && pos + 10 <= p)
	{
		h.pts = readTimeStamp(b + pos);
		h.dts = readTimeStamp(b + pos + 5);
		off = pos + 10;
	}
	else
		off = c == 0x0F ? pos + 1 : pos;
	h.payloadOffset = std::min(off, p);
	return h;
}

// Returns the first stream callback in list order whose masked key matches; a zero mask never
// matches. The key has the stream id above the first four payload bytes, so id BD with FF A0 00 00
// is 0xBDFFA00000. The pointer leads into the registry and is good only while that list is
// unchanged.
const MpegRegisteredCallback* findStreamCallback(uint32_t handle, uint64_t key)
{
	auto& all = mpegRegistry().callbacks;
	const auto it = all.find(handle);
	if (it == all.end())
		return nullptr;
	for (const MpegRegisteredCallback& cb : it->second)
		if (cb.isStream && cb.matchMask != 0 && (key & cb.matchMask) == cb.matchValue)
			return &cb;
	return nullptr;
}

// Takes whole packets from the front of the handle's buffer until data runs out, the movie ends or
// a synchronous audio callback is needed. Used bytes are only counted in start and are removed on
// the way out. It uses the shared registry, so callers hold mpegMutex.
void demuxNvsPackets(uint32_t handle, MpegHandleState& state, std::vector<MpegStreamCallbackEvent>& events, bool final)
{
	auto& buf = state.demuxBuffer;
	size_t start = 0;
	auto compact = [&] {
		if (start == 0)
			return;
		buf.erase(buf.begin(), buf.begin() + static_cast<long>(start));
		state.demuxAddress.dropFront(start);
		// demuxSearched is an offset from the front of the buffer and means nothing once the front
		// has moved.
		state.demuxSearched = 0;
		start = 0;
	};
	auto dropAll = [&] {
		buf.clear();
		state.demuxAddress.clear();
		state.demuxSearched = 0;
	};
	// A packet not yet whole waits for the next call; the final pass drops it.
	auto wait = [&] {
		if (final)
			dropAll();
		else
			compact();
	};
	for (;;)
	{
		if (state.ended)
		{
			dropAll();
			return;
		}
		const long found = findStartCode(buf, start, buf.size());
		if (found < 0)
		{
			if (final)
				dropAll();
			else
			{
				// The last three bytes may be the start of a prefix that the next call completes,
				// so they are kept.
				if (buf.size() - start >= 4)
					start = buf.size() - 3;
				compact();
			}
			return;
		}
		start = static_cast<size_t>(found);
		const uint8_t* b = buf.data() + start;
		const size_t n = buf.size() - start;
		const uint8_t id = b[3];
		if (id == 0xB9)
		{
			// The end code finishes the movie. The decoder gives out its remaining pictures, and
			// the generation is stored so that appendGuestBytes can recognise later bytes of the
			// same stream.
			state.ended = true;
			state.generation = mpegRegistry().streamGeneration;
			if (state.decoder)
				state.decoder->flush(state.decoded);
			dropAll();
			return;
		}
		if (id == 0xBA)
		{
			if (n < 12)
				return wait();
			size_t len = 12;
			// The MPEG-2 pack header has 14 bytes plus up to 7 stuffing bytes, counted in the low
			// bits of byte 13: a value of 3 makes 17. The MPEG-1 form has 12.
			if ((b[4] >> 6) == 1)
			{
				if (n < 14)
					return wait();
				len = 14 + (b[13] & 7);
			}
			if (n < len)
				return wait();
			start += len;
			continue;
		}
		if (n < 6)
			return wait();
		const size_t l = (size_t(b[4]) << 8) | b[5];
		if (isSkippedId(id))
		{
			if (n < l + 6)
				return wait();
			start += l + 6;
			continue;
		}
		size_t p;
		// The length field does not count the six bytes before it. In the final pass a packet that
		// was cut short is used as far as it goes.
		if (l != 0)
		{
			p = l + 6;
			if (p > n)
			{
				if (!final)
					return wait();
				p = n;
			}
		}
		else
		{
			// A packet that waited before has had its bytes up to
			// demuxSearched looked at already: the search goes on from there.
			size_t from = start + 6;
			// The remembered offset holds only for a packet at the very front of the buffer.
			if (start == 0 && state.demuxSearched > from)
				from = state.demuxSearched;
			const long next = n > 9 ? findStartCode(buf, from, buf.size()) : -1;
			if (next < 0)
			{
				// A packet without a length ends at the next prefix. It waits for one until
				// kMpegMaxOpenPacket bytes have gathered, and is then taken as it stands.
				if (!final && n < kMpegMaxOpenPacket)
				{
					wait();
					// The last 3 bytes may begin a prefix the next call completes.
					state.demuxSearched = buf.size() > 3 ? std::max<size_t>(6, buf.size() - 3) : 0;
					return;
				}
				p = n;
			}
			else
				p = static_cast<size_t>(next) - start;
		}
		const bool video = id >= 0xE0 && id <= 0xEF;
		const bool audio = id == 0xBD || (id >= 0xC0 && id <= 0xDF);
		if (video || audio)
		{
			const MpegPesHeader h = parsePesHeader(b, p);
			const size_t off = h.payloadOffset;
			const size_t length = off < p ? p - off : 0;
			uint64_t key = uint64_t(id) << 32;
			// With fewer than four payload bytes the low half of the key stays zero.
			if (length >= 4)
				key |= (uint64_t(b[off]) << 24) | (uint64_t(b[off + 1]) << 16) | (uint64_t(b[off + 2]) << 8) | b[off + 3];
			if (video && off < p)
			{
				collectStreamEvent(handle, state, start + off, 0, key, length, events, h.pts, h.dts);
				recordReplay(state, b + off, length, h.pts, h.dts);
				mpegFeedBitstream(state, b + off, length, h.pts, h.dts);
			}
			else if (audio)
			{
				// pendingConsumed marks the packet at the front as already offered to its
				// callback. It is skipped this once and the flag is cleared, so the next audio
				// packet is treated normally.
				if (off < p && !state.pendingConsumed)
				{
					if (!state.syncAudio)
						collectStreamEvent(handle, state, start + off, 2, key, length, events, h.pts, h.dts);
					else if (const MpegRegisteredCallback* cb = findStreamCallback(handle, key))
					{
						state.audioPending = true;
						state.pendingType = 2;
						state.pendingPts = h.pts < 0 ? -1 : h.pts;
						state.pendingDts = h.dts < 0 ? -1 : h.dts;
						state.pendingCallbacks.assign(1, *cb);
						// The packet is moved to the front but not removed, because the callback
						// may refuse it. pendingStart and pendingEnd are offsets from that front,
						// so they are set after the move.
						compact();
						state.pendingStart = off;
						state.pendingEnd = p;
						return;
					}
				}
				state.pendingConsumed = false;
			}
		}
		start += std::min(p, n);
	}
}

// Copies guest bytes into the handle's buffer in pieces that are contiguous in host memory, and
// returns how many were taken. It stops early at an address that cannot be read. The caller holds
// mpegMutex.
uint64_t appendGuestBytes(uint32_t handle, uint8_t* rdram, uint32_t address, uint64_t count,
	std::vector<MpegStreamCallbackEvent>& events, bool demuxAtAppend)
{
	MpegRegistry& reg = mpegRegistry();
	uint64_t accepted = 0;
	const uint32_t start = address;
	while (count > 0)
	{
		uint32_t room = 0;
		const uint8_t* p = kw2_stubs::guestHostPtr(rdram, address, &room);
		if (!p || room == 0 || !kw2_stubs::inStartRegion(start, address))
			break;
		const uint32_t toBoundary = kw2_stubs::kGuestRdramSize - (address & (kw2_stubs::kGuestRdramSize - 1));
		const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>({count, room, toBoundary}));
		MpegHandleState& state = lookupHandleState(handle);
		// Data left from an earlier CD stream must not run into the new one, so the handle starts
		// afresh.
		if (state.hasData && state.generation != reg.streamGeneration)
			state = makeFreshHandleState();
		bool discard = false;
		if (state.ended)
		{
			// Bytes that follow the end of the movie in the same CD stream are thrown away but
			// still counted as accepted, so the game does not submit them again. With a newer
			// stream, or none so far, the handle starts a new movie instead.
			if (reg.streamGeneration != 0 && reg.streamGeneration == state.generation)
			{
				state.hasData = true;
				discard = true;
			}
			else if (reg.streamGeneration != 0)
				state = makeFreshHandleState();
			else
				state = makeFreshKeepingSettings(state);
		}
		if (!discard)
		{
			if (!state.hasData)
				state.generation = reg.streamGeneration;
			state.hasData = true;
			reg.bytesBuffered += piece;
			state.demuxBuffer.insert(state.demuxBuffer.end(), p, p + piece);
			state.demuxAddress.append(address, piece);
			if (demuxAtAppend)
				demuxNvsPackets(handle, state, events, false);
		}
		accepted += piece;
		address += piece;
		count -= piece;
	}
	return accepted;
}

// Common entry of both demux calls: reads the guest's arguments, stores the bytes under the lock,
// then finishes directly or through the synchronous audio path.
void startDemuxJob(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, bool ring)
{
	const uint32_t handle = ctx->gprWord(GPR_A0);
	const uint32_t address = ctx->gprWord(GPR_A1);
	const uint32_t size = ctx->gprWord(GPR_A2);
	uint32_t ringStart = 0;
	uint32_t ringSize = 0;
	if (ring)
	{
		ringStart = ctx->gprWord(GPR_A3);
		ringSize = ctx->gprWord(GPR_T0);
		// The ring size comes from T0 or, if that is zero, from the stack word at SP + 16.
		if (ringSize == 0)
			ringSize = stackArgument(rdram, ctx);
	}
	EeScheduler* sched = runtime ? runtime->scheduler() : nullptr;
	const bool sync = mpegSyncAudioEnabled() && sched && sched->inGuestDispatch();
	auto job = std::make_shared<MpegDemuxJob>();
	job->handle = handle;
	{
		std::lock_guard<std::mutex> lock(mpegMutex);
		MpegRegistry& reg = mpegRegistry();
		MpegHandleState& state = lookupHandleState(handle);
		job->queuedAtStart = state.decoded.size();
		// Holds the game back while enough pictures wait: the result 0 says that nothing was
		// taken. After the final pass the limit no longer applies.
		if (!reg.finalPassDone && state.decoded.size() >= kMaxQueuedPictures)
		{
			mpegSetResult(ctx, 0);
			return;
		}
		const uint32_t offset = (address - ringStart) & (kw2_stubs::kGuestRdramSize - 1);
		if (!ring || ringStart == 0 || ringSize == 0 || ringSize > kw2_stubs::kGuestRdramSize || offset >= ringSize)
			job->accepted = appendGuestBytes(handle, rdram, address, size, job->events, !sync);
		else
		{
			// Input that runs past the end of the ring goes on at its start. In a ring of 0x8000
			// bytes, 0x3000 bytes from offset 0x7000 are taken as 0x1000 and then 0x2000.
			const uint32_t first = std::min(ringSize - offset, size);
			job->accepted = appendGuestBytes(handle, rdram, address, first, job->events, !sync);
			// The second part is added only if the first was taken whole, otherwise the buffered
			// data would have a gap.
			if (job->accepted == first && size > first)
				job->accepted += appendGuestBytes(handle, rdram, ringStart, size - first, job->events, !sync);
		}
		// Set after the append, which may have replaced the handle's state with a fresh one.
		lookupHandleState(handle).syncAudio = sync;
	}
	if (sync)
		demuxProcess(rdram, ctx, runtime, job);
	else
		deliverDemuxedStreams(rdram, ctx, runtime, job);
}

namespace kw2_stubs
{
	void hvkMpegDemuxNvs(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		startDemuxJob(rdram, ctx, runtime, false);
	}

	void hvkMpegDemuxNvsRing(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		startDemuxJob(rdram, ctx, runtime, true);
	}
} // namespace kw2_stubs

// Starts a new CD stream: the raised generation separates its bytes from older ones, both byte
// counts begin again at zero, and the handles are reset but keep their settings.
void resetCdStreamDemux(KW2Runtime*)
{
	std::lock_guard<std::mutex> lock(mpegMutex);
	MpegRegistry& reg = mpegRegistry();
	++reg.streamGeneration;
	reg.cdBytesRead = 0;
	reg.bytesDemuxed = 0;
	reg.cdStreamEndNoted = false;
	reg.finalPassDone = false;
	for (auto& [handle, state] : reg.handles)
		state = makeFreshKeepingSettings(state);
}

// Only records progress. The final pass runs later, from deliverDemuxedStreams, once the demuxed
// bytes have caught up with this count.
void noteCdStreamRead(uint32_t bytes, bool reachedEnd)
{
	std::lock_guard<std::mutex> lock(mpegMutex);
	MpegRegistry& reg = mpegRegistry();
	reg.cdBytesRead += bytes;
	if (reachedEnd)
		reg.cdStreamEndNoted = true;
}

// Runs the final pass at once, without waiting for the byte counts to match, and wakes the listed
// handles after the lock is released.
void finishStreamDemux(KW2Runtime* runtime)
{
	std::vector<uint32_t> listed;
	bool anyEnded = false;
	{
		std::lock_guard<std::mutex> lock(mpegMutex);
		finalDemuxPass(listed, anyEnded);
	}
	if (runtime)
		for (uint32_t h : listed)
			mpegWake(runtime, h, 0);
}
