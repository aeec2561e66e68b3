// The bridge's tools for seeing what goes to the GS and what comes out: the
// GIF trace, the stream hash, the register watch and console lines, timed
// screenshots, burst dumps, and the GS thread's log and timeline events.

#include "src/gs/QvGsBridge.h"
#include "common/ByteOrder.h"
#include "src/gs/QvGsShotFiles.h"
#include "src/gs/Qvgs.h"
#include "common/Log.h"

#include "src/QvGameIdentity.h"

#include "runtime/GifTag.h"
#include "runtime/KW2Runtime.h"
#include "runtime/kernel/QvTimeline.h"

#include "common/EnvironmentSwitches.h"
#include "common/HashCombine.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace
{
	// Trace settings, read from the environment once, at the first packet or vsync. A null file,
	// from an unset QV_GS_TRACE or a failed open, turns the trace off.
	struct QvGsTraceControl
	{
		FILE* file = nullptr;
		uint64_t startFrame = 3000;
		uint64_t frameCount = 120;
		QvGsTraceControl()
		{
			if (auto path = envsw::value("QV_GS_TRACE"))
				file = std::fopen(path->c_str(), "wb");
			startFrame = envsw::unsignedInteger("QV_GS_TRACE_START", 3000);
			frameCount = envsw::unsignedInteger("QV_GS_TRACE_FRAMES", 120);
		}
		// The window is half open: with the defaults, frames 3000 to 3119 are traced and 3120 is
		// the first one outside.
		bool inWindow(uint64_t f) const { return file && f >= startFrame && f < startFrame + frameCount; }
	};
	QvGsTraceControl& traceControl()
	{
		static QvGsTraceControl t;
		return t;
	}

	// A record is a 12-byte header of three native-endian words followed by size bytes of payload.
	// Kind 1 is a GIF packet with the path as arg, kind 2 a vsync with the field as arg and the
	// register set as payload.
	void writeTraceRecord(FILE* f, uint32_t kind, uint32_t arg, const void* payload, uint32_t size)
	{
		const uint32_t header[3] = {kind, arg, size};
		std::fwrite(header, sizeof(header), 1, f);
		if (size)
			std::fwrite(payload, size, 1, f);
	}

	constexpr uint64_t kFnvBasis = HashCombine::kFnv1aBasis;
	// The packet callback and the present step share these without a lock: the
	// present step is queued behind the packets it follows.
	uint64_t s_hash = kFnvBasis;
	// Indexed by path - 1, so path 1 counts in element 0.
	uint32_t s_hashPackets[3] = {};

	// Written by the packet scan with relaxed order: each value is whole on its own, but nothing
	// ties one to another.
	std::atomic<uint64_t> s_lastFrame1{0}, s_lastFrame2{0}, s_primCount{0}, s_lastPrim{0}, s_trxdirCount{0},
		s_lastBitbltbuf{0};

	// Gives 0 when there is no runtime or no address table, so the debug lines still print.
	uint32_t guestWord(const QvBridgeState& state, int word)
	{
		const QvAddrs* addrs = qvAddrs();
		if (!state.runtime || !addrs)
			return 0;
		return state.runtime->memory.read32(addrs->words[static_cast<size_t>(word)]);
	}

	struct TimelineKind
	{
		int32_t event;
		uint16_t kind;
	};
	// The burst being written; only the present step touches it.
	struct BurstDump
	{
		bool active = false;
		uint32_t index = 0;
		QvShotStream csv;
	};
	BurstDump s_burstDump;

	// Finishing the stream publishes the CSV. The counter moves past this burst's index, so after
	// burst 0 the next one writes gb_01 files and does not overwrite these.
	void endBurst(QvBridgeState& state)
	{
		BurstDump& dump = s_burstDump;
		dump.csv.finish();
		dump.active = false;
		state.burstActive = false;
		state.burstCounter = dump.index + 1;
	}

	// Pairs of GS event code and timeline kind; code 5, for example, is recorded as kind 20.
	constexpr TimelineKind s_timelineKinds[] = {
		{1, 24}, {2, 25}, {3, 26}, {4, 27}, {5, 20}, {6, 21}, {7, 22}, {8, 23}, {9, 28},
	};
} // namespace

bool qvGsHashEnabled()
{
	static const bool on = envsw::firstCharIs("QV_GS_HASH", '1');
	return on;
}

bool qvGsDebugEnabled()
{
	static const bool on = envsw::firstCharIs("QV_GS_DEBUG", '1');
	return on;
}

// The hash passed in is the starting state, so feeding each result into the next call hashes
// several pieces as one stream.
uint64_t qvFnv1a64(uint64_t hash, const void* bytes, size_t length)
{
	return HashCombine::Fnv1a(bytes, length, hash);
}

void qvGsTracePacket(uint8_t path, const uint8_t* bytes, uint32_t length, uint64_t frame)
{
	QvGsTraceControl& t = traceControl();
	if (t.inWindow(frame))
		writeTraceRecord(t.file, 1, path, bytes, length);
}

void qvGsTraceVsync(const QvBridgeState& state, int32_t field, uint64_t frame)
{
	QvGsTraceControl& t = traceControl();
	// Without this check the branch below would report a finished trace in a run that has none.
	if (!t.file)
		return;
	if (t.inWindow(frame))
	{
		// Flushing at each traced vsync means a run that dies loses at most the records since the
		// last one.
		writeTraceRecord(t.file, 2, static_cast<uint32_t>(field), &state.registers, sizeof(GSPrivRegSet));
		std::fflush(t.file);
	}
	else if (frame == t.startFrame + t.frameCount)
	{
		std::fflush(t.file);
		Log::WarningPrintf("[qv] GS trace complete\n");
	}
}

void qvGsHashPacket(uint8_t path, const uint8_t* bytes, uint32_t length)
{
	// Path and length go in ahead of the bytes, so packet boundaries count: 32 bytes sent as one
	// packet hash differently from the same bytes sent as two of 16.
	const uint32_t p = path;
	s_hash = qvFnv1a64(s_hash, &p, 4);
	s_hash = qvFnv1a64(s_hash, &length, 4);
	s_hash = qvFnv1a64(s_hash, bytes, length);
	if (path >= 1 && path <= 3)
		s_hashPackets[path - 1]++;
}

void qvGsHashLine(uint64_t frame)
{
	Log::WarningPrintf("[gshash] f=%llu p1=%u p2=%u p3=%u h=%016llx\n", static_cast<unsigned long long>(frame),
		s_hashPackets[0], s_hashPackets[1], s_hashPackets[2], static_cast<unsigned long long>(s_hash));
	// Starting over makes each line cover only the packets since the line before, so a difference
	// between two runs shows at the frame where it arises.
	s_hash = kFnvBasis;
	std::memset(s_hashPackets, 0, sizeof(s_hashPackets));
}

// Walks the GIF tags of one packet and notes the last values of a few registers. The position
// never passes length, because it advances by 16 only when 16 bytes remain and is clamped
// otherwise; that keeps the unsigned subtraction in the loop tests from wrapping.
void qvScanGsRegisterWatch(const uint8_t* bytes, uint32_t length)
{
	size_t at = 0;
	auto u64At = [&](size_t o) { return ByteOrder::ReadLE64(bytes + o); };
	while (length - at >= 16)
	{
		const uint64_t lo = u64At(at), hi = u64At(at + 8);
		at += 16;
		// Bit 46 says the tag carries a PRIM value itself, in the 11 bits from 47 up.
		if ((lo >> 46) & 1)
		{
			s_primCount.fetch_add(1, std::memory_order_relaxed);
			s_lastPrim.store((lo >> 47) & 0x7FF, std::memory_order_relaxed);
		}
		const uint64_t nloop = lo & 0x7FFF;
		// The field has four bits, and 0 in it stands for 16 registers.
		const uint64_t nreg = ((lo >> 60) & 0xF) == 0 ? 16 : (lo >> 60) & 0xF;
		const uint64_t flg = (lo >> 58) & 3;
		if (flg == 0)
		{
			// Packed data takes 16 bytes per register, so nloop = 2 with nreg = 3 covers 96 bytes.
			// When the packet is cut short the inner loop stops reading, and the remaining rounds
			// do nothing.
			for (uint64_t l = 0; l < nloop; l++)
				for (uint64_t k = 0; k < nreg && length - at >= 16; k++, at += 16)
				{
					// Each register has a 4-bit descriptor in the tag's high half. Only 0xE,
					// address plus data, names its register in the payload: data in the low 8
					// bytes, address in byte 8. The loop header still steps over the others.
					if (((hi >> (4 * k)) & 0xF) != 0xE)
						continue;
					const uint64_t data = u64At(at);
					switch (bytes[at + 8])
					{
						case 0x00:
							s_primCount.fetch_add(1, std::memory_order_relaxed);
							s_lastPrim.store(data, std::memory_order_relaxed);
							break;
						case 0x4C: s_lastFrame1.store(data, std::memory_order_relaxed); break;
						case 0x4D: s_lastFrame2.store(data, std::memory_order_relaxed); break;
						case 0x50: s_lastBitbltbuf.store(data, std::memory_order_relaxed); break;
						case 0x53: s_trxdirCount.fetch_add(1, std::memory_order_relaxed); break;
						default: break;
					}
				}
		}
		else
		{
			// Other formats are stepped over unread, so register writes inside them do not show in
			// the watch. A payload said to be longer than the packet ends the scan.
			const uint64_t skip = GifTag{lo, hi}.payloadBytes();
			at = skip > length - at ? length : at + skip;
		}
		// Bit 15 marks the last tag of the packet; whatever follows it is not scanned.
		if ((lo >> 15) & 1)
			break;
	}
}

// The six loads are separate, so while packets arrive the values may come from different ones.
QvGsRegisterWatch qvGsRegisterWatch()
{
	return {s_lastFrame1.load(), s_lastFrame2.load(), s_primCount.load(), s_lastPrim.load(), s_trxdirCount.load(),
		s_lastBitbltbuf.load()};
}

void qvPrintGsDebug(QvBridgeState& state)
{
	// Prints on every 60th frame, frame 0 included.
	const uint64_t f = state.frameCounter.load();
	if (!qvGsDebugEnabled() || f % 60 != 0 || !state.runtime)
		return;
	uint64_t* regs = state.runtime->memory.gsPrivRegisters();
	// Each register is one atomic load, so a 64-bit value is not torn by another thread's atomic
	// store.
	auto r = [&](int i) { return static_cast<unsigned long long>(std::atomic_ref<uint64_t>(regs[i]).load(std::memory_order_relaxed)); };
	auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
	Log::WarningPrintf("[gsdbg] smode1=%llx synch1=%llx synch2=%llx syncv=%llx srfsh=%llx\n", r(1), r(4), r(5), r(6), r(3));
	Log::WarningPrintf("[gsdbg] count acc=%u last=%u\n", guestWord(state, 9), guestWord(state, 10));
	// The p1 to p3 pairs are packets and quadwords, running totals that are not reset between
	// prints.
	Log::WarningPrintf("[gsdbg] f=%llu vs=%u fade=%u pmode=%llx smode2=%llx dispfb1=%llx display1=%llx dispfb2=%llx display2=%llx bg=%llx "
		"p1=%llu/%llu p2=%llu/%llu p3=%llu/%llu\n",
		u(f), guestWord(state, 3), guestWord(state, 7), r(0), r(2), r(7), r(8), r(9), r(10), r(14), u(qvPathPackets(1)),
		u(qvPathQwords(1)), u(qvPathPackets(2)), u(qvPathQwords(2)), u(qvPathPackets(3)), u(qvPathQwords(3)));
	const QvGsRegisterWatch w = qvGsRegisterWatch();
	Log::WarningPrintf("[gsdbg]   frame1=%llx frame2=%llx prims=%llu lastprim=%llx trxdir=%llu bitblt=%llx\n", u(w.lastFrame1),
		u(w.lastFrame2), u(w.primCount), u(w.lastPrim), u(w.trxdirCount), u(w.lastBitbltbuf));
}

void qvOnGsLog(int32_t severity, const char* text)
{
	// Severities up to 1 are printed in every run, higher ones only with QV_GS_DEBUG.
	if (severity <= 1 || qvGsDebugEnabled())
		std::fprintf(stderr, "[qvgs] %s\n", text);
}

void qvOnGsEvent(int32_t code, uint64_t value)
{
	// A code that is not in the table records nothing, and the value is cut to its low 32 bits.
	for (const TimelineKind& k : s_timelineKinds)
		if (k.event == code)
			qvTimelineRecord(k.kind, static_cast<uint32_t>(value), 0, 0);
}

void qvTakeGsScreenshot(QvBridgeState& state, int64_t seconds)
{
	// The number is used up even if the shot is then skipped, so a skipped shot 4 is followed by
	// shot 5.
	const uint32_t n = state.shotCounter++;
	const unsigned long long frame = state.frameCounter.load();
	// The last shot is still being written: this one is skipped rather than
	// held, so memory stays bounded however slow the encoding is.
	if (!qvShotWriterIdle())
	{
		qvQueueShotPictures({}, true);
		return;
	}
	std::vector<QvShotPicture> pictures;
	auto read = [&](const char* prefix, int32_t rw, int32_t rh) {
		QvShotPicture p;
		// A readback that fails or comes back empty drops only its own picture.
		if (!qvgsReadback(&p.rgba, &p.width, &p.height, rw, rh) || p.width == 0 || p.height == 0)
			return;
		p.path = qvTimedShotPath(state, prefix, n, seconds, frame);
		pictures.push_back(std::move(p));
	};
	read("gs", 0, 0);
	static const bool present = envsw::firstCharIs("QV_SHOT_PRESENT", '1');
	if (present)
	{
		const auto size = envsw::size("QV_WINDOW_SIZE").value_or(std::pair(1280, 896));
		read("gp", size.first, size.second);
	}
	if (!pictures.empty())
		qvQueueShotPictures(std::move(pictures), true);
}

void qvWriteGsDebugDump(QvBridgeState& state)
{
	// Frames are written as they come, so a long burst holds one or two at a
	// time; the CSV grows with them and is published when the burst ends.
	BurstDump& dump = s_burstDump;
	std::vector<QvgsBurstFrame> frames;
	// While the writer is behind, frames stay with the GS thread's bounded hold.
	const bool taken = qvShotWriterHasRoom();
	// When the writer has no room, nothing is taken and complete stays false, so the burst cannot
	// end in this call.
	const bool complete = taken && qvgsBurstTakeReady(frames);
	char name[160];
	// The first call of a burst fixes its index and opens the CSV. If that fails, the pictures are
	// still written and only the rows are lost.
	if (!dump.active)
	{
		dump.active = true;
		dump.index = state.burstCounter;
		std::snprintf(name, sizeof(name), "/gb_%02u.csv", dump.index);
		if (dump.csv.open(state.shotDirectory + name))
			dump.csv.write("vblank_frame,field,presented,present_seq,ns,pmode,smode2,dispfb1,display1,dispfb2,display2\n");
	}
	const uint32_t b = dump.index;
	std::vector<QvShotPicture> pictures;
	for (QvgsBurstFrame& f : frames)
	{
		std::snprintf(name, sizeof(name), "/gb_%02u_%04llu_fld%d_sm%d_fb%d-%d-%d-%d%s.png", b,
			static_cast<unsigned long long>(f.frame), f.field, f.scanMaskCountdown, f.fbTop1, f.fbBottom1, f.fbTop2, f.fbBottom2,
			f.fieldOffsetFlip ? "_deint" : "");
		// Sets every fourth byte, the alpha, to 255 so that the pictures come out opaque.
		for (size_t i = 3; i < f.pixels.size(); i += 4)
			f.pixels[i] = 255;
		QvShotPicture p;
		p.path = state.shotDirectory + name;
		p.rgba = std::move(f.pixels);
		p.width = f.width;
		p.height = f.height;
		pictures.push_back(std::move(p));
		std::snprintf(name, sizeof(name), "/gb_%02u_%04llu.tc.txt", b, static_cast<unsigned long long>(f.frame));
		qvWriteShotText(state.shotDirectory + name, f.targets);
	}
	if (!pictures.empty())
		qvQueueShotPictures(std::move(pictures), false);
	if (dump.csv.isOpen())
	{
		std::string rows;
		// The longest row fits: five decimals of up to 20 characters, six hex values of up to 16,
		// ten commas and a newline make 207.
		char row[400];
		for (const QvVblankRecord& r : state.vblankRecords)
		{
			std::snprintf(row, sizeof(row), "%lld,%lld,%lld,%lld,%lld,%llx,%llx,%llx,%llx,%llx,%llx\n",
				static_cast<long long>(r.frame), static_cast<long long>(r.field), static_cast<long long>(r.presented),
				static_cast<long long>(r.presentSequence), static_cast<long long>(r.ns),
				static_cast<unsigned long long>(r.pmode), static_cast<unsigned long long>(r.smode2),
				static_cast<unsigned long long>(r.dispfb1), static_cast<unsigned long long>(r.display1),
				static_cast<unsigned long long>(r.dispfb2), static_cast<unsigned long long>(r.display2));
			rows += row;
		}
		dump.csv.write(rows);
	}
	// Cleared even when the CSV is not open, or the records would pile up.
	state.vblankRecords.clear();
	// Comes last because ending the burst closes the CSV, which must already hold this call's
	// rows.
	if (complete)
		endBurst(state);
}

void qvEndGsDiagnostics(QvBridgeState& state)
{
	qvStopShotWriter();
	// A burst the run ends in keeps what was written of it.
	if (s_burstDump.active)
		endBurst(state);
}
