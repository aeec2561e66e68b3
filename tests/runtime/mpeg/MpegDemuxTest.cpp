// NVS demultiplexing: program streams made by the ffmpeg tool against
// ffprobe's own packet list with parsing off, and hand-made packets for the
// cut, ring and pack-header cases.

#include "MpegTestSupport.h"

#include "runtime/FunctionTable.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/sdk/SdkHandlers.h"

#include <random>
#include <sstream>

using namespace mpeg_test;

namespace
{
	constexpr uint32_t kHandle = 0x200000;
	constexpr uint32_t kLoad = 0x400000;
	constexpr uint32_t kCallback = 0x150000;

	void noOp(uint8_t*, R5900Context*, KW2Runtime*) {}

	struct ProbePacket
	{
		bool video = false;
		int64_t pts = -1;
		int64_t dts = -1;
		uint64_t size = 0;
		uint64_t pos = 0;
	};

	int64_t stamp(const std::string& s) { return s == "N/A" ? -1 : std::stoll(s); }

	std::vector<ProbePacket> probePackets(const std::string& path)
	{
		// noparse keeps ffprobe from regrouping the PES payloads into frames, and nofillin keeps
		// it from computing stamps the stream lacks. The rows are then one per PES packet, as the
		// events are.
		const auto r = testsupport::run("ffprobe -v error -fflags +noparse+nofillin -show_packets -show_entries "
										"packet=codec_type,pts,dts,size,pos -of csv=p=0 " +
			testsupport::shellQuote(path));
		std::vector<ProbePacket> out;
		std::istringstream in(r.output);
		std::string line;
		while (std::getline(in, line))
		{
			std::vector<std::string> f;
			std::stringstream ls(line);
			for (std::string x; std::getline(ls, x, ',');)
				f.push_back(x);
			if (f.size() < 5 || (f[0] != "video" && f[0] != "audio"))
				continue;
			ProbePacket p;
			p.video = f[0] == "video";
			p.pts = stamp(f[1]);
			p.dts = stamp(f[2]);
			p.size = std::stoull(f[3]);
			p.pos = std::stoull(f[4]);
			out.push_back(p);
		}
		return out;
	}

	std::vector<int64_t> probeFramePts(const std::string& path)
	{
		const auto r = testsupport::run("ffprobe -v error -select_streams v -show_frames -show_entries frame=pts -of csv=p=0 " +
			testsupport::shellQuote(path));
		std::vector<int64_t> out;
		std::istringstream in(r.output);
		// Side data follows a frame's pts on its line or on lines of its own.
		for (std::string line; std::getline(in, line);)
		{
			const std::string first = line.substr(0, line.find(','));
			// An empty string has no non-digit either, so it must be ruled out first; stamp would
			// throw on it.
			if (first == "N/A" || (!first.empty() && first.find_first_not_of("0123456789") == std::string::npos))
				out.push_back(stamp(first));
		}
		return out;
	}

	struct StreamCase
	{
		const char* name;
		const char* args;
		int32_t kind;
		uint8_t audioId;
		// Set where the event's payload is 4 bytes longer than the size ffprobe reports, because
		// it still holds the header in front of the audio data.
		bool privateStream;
	};

	constexpr StreamCase kStreamCases[] = {
		{"vob_mp2", "-c:a mp2 -f vob", 5, 0xC0, false},
		{"vob_ac3", "-c:a ac3 -f vob", 6, 0xBD, true},
		{"vob_lpcm", "-c:a pcm_dvd -f vob", 7, 0xBD, true},
		{"vob_dts", "-c:a dca -strict -2 -f vob", 8, 0xBD, true},
		{"mpeg1", "-c:a mp2 -f mpeg", 5, 0xC0, false},
	};

	class DemuxTest : public MpegTest
	{
	protected:
		void SetUp() override
		{
			MpegTest::SetUp();
			replaceRecompiledFunction(rt.get(), kCallback, &noOp);
		}
		void TearDown() override
		{
			replaceRecompiledFunction(rt.get(), kCallback, nullptr);
			MpegTest::TearDown();
		}
		// The values go to a0 to a3 and t0. With user 0 the handler takes the user data from the
		// word at sp + 16 instead.
		void addStreamCallback(int32_t kind, int32_t number, uint32_t user)
		{
			args({kHandle, static_cast<uint32_t>(kind), static_cast<uint32_t>(number), kCallback, user});
			call(kw2_stubs::hvkMpegAddStrCallback);
		}
	};
} // namespace

class DemuxAgainstProbe : public DemuxTest, public ::testing::WithParamInterface<StreamCase>
{
};

TEST_P(DemuxAgainstProbe, EventsEqualTheProbesPackets)
{
	if (!haveFfmpeg())
		TESTSUPPORT_SKIP_WITHOUT_TOOL("ffmpeg and ffprobe");
	const StreamCase& c = GetParam();
	// 0.6 s at 25 frames a second is 15 pictures. Up to two B pictures in a row make the decoding
	// order differ from the display order, so pts and dts differ too.
	const auto path = make(std::string(c.name) + ".mpg",
		std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x112:rate=25 -f lavfi -i "
					"sine=frequency=440:sample_rate=48000 -t 0.6 -ac 2 -c:v mpeg2video -bf 2 -g 6 ") +
			c.args);
	ASSERT_TRUE(path);
	const std::vector<uint8_t> file = testsupport::readBytes(*path);
	ASSERT_LT(file.size(), 0x400000u);
	const std::vector<ProbePacket> probe = probePackets(*path);
	ASSERT_FALSE(probe.empty());
	std::memcpy(ram + kLoad, file.data(), file.size());

	addStreamCallback(0, 0, 1);
	addStreamCallback(c.kind, 0, 2);
	std::vector<MpegStreamCallbackEvent> events;
	{
		// The lock has to end with this block: mpegMutex is a std::mutex and is locked again
		// further down in the same test.
		std::lock_guard<std::mutex> lock(mpegMutex);
		EXPECT_EQ(appendGuestBytes(kHandle, ram, kLoad, file.size(), events, true), file.size());
		MpegHandleState& s = lookupHandleState(kHandle);
		// Without a flush the decoder would keep back the pictures it still holds for reordering,
		// and the count at the end would fall short.
		if (s.decoder)
			s.decoder->flush(s.decoded);
	}
	ASSERT_EQ(events.size(), probe.size());
	for (size_t i = 0; i < probe.size(); ++i)
	{
		const ProbePacket& p = probe[i];
		const MpegStreamCallbackEvent& e = events[i];
		SCOPED_TRACE(i);
		EXPECT_EQ(e.type, p.video ? 0 : 2);
		EXPECT_EQ(e.pts, p.pts);
		// The tool takes a lone PTS for the DTS as well.
		EXPECT_EQ(e.dts < 0 ? e.pts : e.dts, p.dts);
		const uint8_t* pes = file.data() + p.pos;
		// Zero just for 00 00 01: the third byte has its lowest bit flipped, so each of the three
		// terms must be 0.
		ASSERT_EQ(pes[0] | pes[1] | (pes[2] ^ 1), 0);
		EXPECT_EQ(pes[3], p.video ? 0xE0 : c.audioId);
		EXPECT_EQ(e.length, p.size + (!p.video && c.privateStream ? 4 : 0));
		// The payload ends where the PES packet ends.
		const uint64_t end = kLoad + p.pos + 6 + ((pes[4] << 8) | pes[5]);
		// The length field counts what follows it, so end adds 6 for the start code, the stream id
		// and the field itself. A field of 0x07EC (2028) ends the packet 2034 bytes after p.pos.
		EXPECT_EQ(e.dataAddress + e.length, end);
		EXPECT_TRUE(e.copy.empty());
	}
	// The decoded pictures carry the stream's own time stamps.
	const std::vector<int64_t> framePts = probeFramePts(*path);
	std::lock_guard<std::mutex> lock(mpegMutex);
	const MpegFrameQueue& decoded = lookupHandleState(kHandle).decoded;
	ASSERT_EQ(decoded.size(), framePts.size());
	for (size_t i = 0; i < framePts.size(); ++i)
		EXPECT_EQ(decoded[i].pts, framePts[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Streams, DemuxAgainstProbe, ::testing::ValuesIn(kStreamCases),
	[](const auto& info) { return std::string(info.param.name); });

namespace
{
	// Builds a 9-byte PES header without time stamps and a payload that counts up from fill,
	// modulo 256. The length field covers the 3 header bytes behind it as well: a payload of 8
	// gives 11 and a packet of 17 bytes.
	std::vector<uint8_t> videoPes(size_t payload, bool lengthZero, uint8_t fill)
	{
		std::vector<uint8_t> p = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x00, 0x00};
		const size_t l = lengthZero ? 0 : payload + 3;
		p[4] = static_cast<uint8_t>(l >> 8);
		p[5] = static_cast<uint8_t>(l);
		for (size_t i = 0; i < payload; ++i)
			p.push_back(static_cast<uint8_t>(fill + i));
		return p;
	}
} // namespace

TEST_F(DemuxTest, PackHeadersLengthZeroPacketsAndHeldBytes)
{
	addStreamCallback(0, 0, 0);
	std::lock_guard<std::mutex> lock(mpegMutex);
	MpegHandleState& s = lookupHandleState(kHandle);
	// Bytes, addresses and search position are set together. demuxAddress must cover as many bytes
	// as demuxBuffer holds, and a position left from the packet before would skip part of the new
	// one.
	auto load = [&](const std::vector<uint8_t>& bytes) {
		s.demuxBuffer = bytes;
		s.demuxAddress.clear();
		s.demuxAddress.append(kLoad, bytes.size());
		s.demuxSearched = 0;
	};
	std::vector<MpegStreamCallbackEvent> events;

	// An MPEG-2 pack header with 3 stuffing bytes is 17 bytes long.
	std::vector<uint8_t> bytes = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xFB, 0xFF, 0xFF, 0xFF};
	const std::vector<uint8_t> pes = videoPes(8, false, 0x10);
	bytes.insert(bytes.end(), pes.begin(), pes.end());
	load(bytes);
	demuxNvsPackets(kHandle, s, events, false);
	ASSERT_EQ(events.size(), 1u);
	// The pack header is 14 bytes plus the stuffing count in the low three bits of its last fixed
	// byte, 0xFB & 7 = 3. The 9 bytes after it are the PES header.
	EXPECT_EQ(events[0].dataAddress, kLoad + 17 + 9);
	EXPECT_EQ(events[0].length, 8u);
	EXPECT_TRUE(s.demuxBuffer.empty());

	// A length-0 video packet runs to the next start code; at the end of the
	// data it waits, and the final pass takes the rest.
	events.clear();
	std::vector<uint8_t> open = videoPes(20, true, 0x30);
	std::vector<uint8_t> withNext = open;
	withNext.insert(withNext.end(), {0, 0, 1, 0xBE, 0, 0});
	load(withNext);
	demuxNvsPackets(kHandle, s, events, false);
	ASSERT_EQ(events.size(), 1u);
	EXPECT_EQ(events[0].length, 20u);
	events.clear();
	load(open);
	demuxNvsPackets(kHandle, s, events, false);
	EXPECT_TRUE(events.empty());
	// The header waits together with the payload, 9 + 20 bytes, so the next pass can read the
	// packet from its start.
	EXPECT_EQ(s.demuxBuffer.size(), open.size());
	demuxNvsPackets(kHandle, s, events, true);
	ASSERT_EQ(events.size(), 1u);
	EXPECT_EQ(events[0].length, 20u);
	EXPECT_TRUE(s.demuxBuffer.empty());

	// Trailing 00 00 stays for the next call; the final pass drops it.
	events.clear();
	load({0x12, 0x34, 0x56, 0x78, 0x9A, 0, 0});
	demuxNvsPackets(kHandle, s, events, false);
	// A start code and its id take 4 bytes, so the last 3 bytes could still begin one and are
	// kept. The other 4 of the 7 are dropped, which moves the front address by 4.
	EXPECT_EQ(s.demuxBuffer, (std::vector<uint8_t>{0x9A, 0, 0}));
	EXPECT_EQ(s.demuxAddress.front(), kLoad + 4);
	demuxNvsPackets(kHandle, s, events, true);
	EXPECT_TRUE(s.demuxBuffer.empty());
	EXPECT_TRUE(events.empty());
}

TEST_F(DemuxTest, RingDataWrapsAndTheCallbackGetsACopyOfSplitPayloads)
{
	constexpr uint32_t kRing = 0x500000;
	constexpr uint32_t kRingSize = 0x100;
	addStreamCallback(0, 0, 0x77);
	// 9 + 39 = 48 bytes, of which 16 lie at the ring's end. The payload is thus split into 7 bytes
	// there and 32 at the ring's start.
	const std::vector<uint8_t> pes = videoPes(39, false, 0x40);
	ASSERT_EQ(pes.size(), 48u);
	std::memcpy(ram + kRing + kRingSize - 16, pes.data(), 16);
	std::memcpy(ram + kRing, pes.data() + 16, 32);
	args({kHandle, kRing + kRingSize - 16, 48, kRing, kRingSize});
	call(kw2_stubs::hvkMpegDemuxNvsRing);
	EXPECT_EQ(v0(), 48);
	EXPECT_EQ(ctx.r[GPR_V0].u64[1], 0u);

	// The callback is queued and not run, so its registers can be read from the pending call.
	const auto& calls = rt->scheduler()->pendingGuestCalls();
	ASSERT_EQ(calls.size(), 1u);
	const R5900Context& c = calls.front().context;
	EXPECT_EQ(c.pc, kCallback);
	EXPECT_EQ(c.gprWord(GPR_A0), kHandle);
	EXPECT_EQ(c.gprWord(GPR_A2), 0x77u);
	const uint32_t record = c.gprWord(GPR_A1);
	EXPECT_EQ(wordAt(record + 0), 0u);
	EXPECT_EQ(wordAt(record + 12), 39u);
	const uint32_t data = wordAt(record + 8);
	// Not the ring's bytes (they are not one range) but a copy of them.
	EXPECT_TRUE(data < kRing || data >= kRing + kRingSize);
	EXPECT_EQ(std::memcmp(ram + data, pes.data() + 9, 39), 0);
	int64_t pts;
	std::memcpy(&pts, ram + record + 16, 8);
	EXPECT_EQ(pts, -1);
}

TEST_F(DemuxTest, AFullPictureQueueRefusesData)
{
	{
		std::lock_guard<std::mutex> lock(mpegMutex);
		lookupHandleState(kHandle).decoded.resize(8);
	}
	std::memset(ram + kLoad, 0x11, 64);
	args({kHandle, kLoad, 64});
	call(kw2_stubs::hvkMpegDemuxNvs);
	EXPECT_EQ(v0(), 0);
	std::lock_guard<std::mutex> lock(mpegMutex);
	// Had the 64 bytes been taken, the last 3 would now be held as the possible start of a start
	// code.
	EXPECT_TRUE(lookupHandleState(kHandle).demuxBuffer.empty());
}

TEST_F(DemuxTest, CdStreamFinalPassEndsHandlesOnce)
{
	resetCdStreamDemux(rt.get());
	// A length-0 packet at the end of the data is completed by a final pass alone, so this input
	// depends on the last-read mark.
	const std::vector<uint8_t> pes = videoPes(8, true, 0);
	std::memcpy(ram + kLoad, pes.data(), pes.size());
	noteCdStreamRead(static_cast<uint32_t>(pes.size()), true);
	args({kHandle, kLoad, static_cast<uint32_t>(pes.size())});
	call(kw2_stubs::hvkMpegDemuxNvs);
	EXPECT_EQ(v0(), static_cast<int64_t>(pes.size()));
	{
		std::lock_guard<std::mutex> lock(mpegMutex);
		EXPECT_TRUE(mpegRegistry().finalPassDone);
		EXPECT_TRUE(lookupHandleState(kHandle).ended);
	}
	// More data of the same movie is taken and discarded.
	call(kw2_stubs::hvkMpegDemuxNvs);
	EXPECT_EQ(v0(), static_cast<int64_t>(pes.size()));
	std::lock_guard<std::mutex> lock(mpegMutex);
	EXPECT_TRUE(lookupHandleState(kHandle).demuxBuffer.empty());
}

TEST_F(DemuxTest, CutAndRandomStreamsNeverReadPastTheirBytes)
{
	if (!haveFfmpeg())
		TESTSUPPORT_SKIP_WITHOUT_TOOL("ffmpeg and ffprobe");
	const auto path = make("vob_mp2.mpg",
		"ffmpeg -v error -y -f lavfi -i testsrc2=size=160x112:rate=25 -f lavfi -i "
		"sine=frequency=440:sample_rate=48000 -t 0.6 -ac 2 -c:v mpeg2video -bf 2 -g 6 -c:a mp2 -f vob");
	ASSERT_TRUE(path);
	const std::vector<uint8_t> file = testsupport::readBytes(*path);
	addStreamCallback(5, 0, 0);
	std::mt19937 rng(29);
	for (int round = 0; round < 6; ++round)
	{
		std::vector<uint8_t> bytes = file;
		// The remainder is below the size, so the stream is always cut short. From round 3 on up
		// to 200 bytes are also overwritten.
		bytes.resize(rng() % bytes.size());
		if (round >= 3)
			for (int k = 0; k < 200; ++k)
				bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
		std::lock_guard<std::mutex> lock(mpegMutex);
		MpegHandleState& s = lookupHandleState(kHandle);
		// A new state drops the decoder, held bytes and search position of the round before. The
		// callback stays, as the registry keeps callbacks apart from the handle states.
		s = MpegHandleState{};
		s.demuxBuffer = bytes;
		s.demuxAddress.append(kLoad, bytes.size());
		std::vector<MpegStreamCallbackEvent> events;
		demuxNvsPackets(kHandle, s, events, false);
		demuxNvsPackets(kHandle, s, events, true);
		EXPECT_TRUE(s.demuxBuffer.empty());
		for (const MpegStreamCallbackEvent& e : events)
			EXPECT_LE(e.dataAddress + e.length, kLoad + bytes.size());
	}
}

// MpegAddressRuns maps each offset in the held bytes to the guest address it came from, as a list
// of ranges.
TEST(MpegAddressRuns, RunsFollowAppendsAndDrops)
{
	MpegAddressRuns runs;
	runs.append(0x1000, 16);
	runs.append(0x1010, 16); // goes on from the last run: merged
	runs.append(0x8000, 8);
	runs.append(0x2000, 0);
	EXPECT_EQ(runs.size(), 40u);
	EXPECT_EQ(runs.runCount(), 2u);
	struct Case
	{
		size_t at, length;
		uint32_t address;
		bool contiguous;
	};
	// Offsets 0 to 31 lie in the merged run and 32 to 39 in the second. Two bytes from 31 cross
	// into 0x8000 and are not contiguous; 8 bytes from 33 would end at 41, past the 40 held.
	const Case cases[] = {
		{0, 32, 0x1000, true},
		{31, 1, 0x101F, true},
		{31, 2, 0x101F, false},
		{32, 8, 0x8000, true},
		{39, 1, 0x8007, true},
		{33, 8, 0x8001, false},
	};
	for (const Case& c : cases)
	{
		EXPECT_EQ(runs.at(c.at), c.address) << c.at;
		EXPECT_EQ(runs.contiguous(c.at, c.length), c.contiguous) << c.at << " " << c.length;
	}
	runs.dropFront(20);
	EXPECT_EQ(runs.front(), 0x1014u);
	EXPECT_EQ(runs.size(), 20u);
	runs.dropFront(12);
	EXPECT_EQ(runs.runCount(), 1u);
	EXPECT_EQ(runs.front(), 0x8000u);
	runs.dropFront(100);
	EXPECT_TRUE(runs.empty());
	EXPECT_EQ(runs.runCount(), 0u);
}

// A length-0 packet whose next start code arrives split over two calls is cut
// at that start code wherever the split falls.
TEST_F(DemuxTest, ALengthZeroPacketResumesItsSearchAcrossCalls)
{
	addStreamCallback(0, 0, 0);
	std::vector<uint8_t> stream = videoPes(0, true, 0);
	const size_t payload = 3000;
	stream.insert(stream.end(), payload, 0xFF);
	const size_t prefix = stream.size();
	stream.insert(stream.end(), {0, 0, 1, 0xBE, 0, 0});
	// With prefix = 3009 the cut falls before the last payload byte, right before the start code,
	// or after its first, second or third byte. The id is still missing in the last case, so no
	// event may come yet.
	for (size_t split : {prefix - 1, prefix, prefix + 1, prefix + 2, prefix + 3})
	{
		std::lock_guard<std::mutex> lock(mpegMutex);
		MpegHandleState& s = lookupHandleState(kHandle);
		s = MpegHandleState{};
		std::vector<MpegStreamCallbackEvent> events;
		// Does what a handler call does to the state, as a non-final pass: held bytes and
		// addresses grow by the same amount, and demuxSearched carries on.
		auto feed = [&](size_t from, size_t to) {
			s.demuxBuffer.insert(s.demuxBuffer.end(), stream.begin() + static_cast<long>(from),
				stream.begin() + static_cast<long>(to));
			s.demuxAddress.append(kLoad + static_cast<uint32_t>(from), to - from);
			demuxNvsPackets(kHandle, s, events, false);
		};
		for (size_t at = 0; at < split; at += 1000)
			feed(at, std::min(split, at + 1000));
		EXPECT_TRUE(events.empty()) << split;
		feed(split, stream.size());
		ASSERT_EQ(events.size(), 1u) << split;
		EXPECT_EQ(events[0].length, payload) << split;
		EXPECT_EQ(events[0].dataAddress, kLoad + 9) << split;
		// The pieces have consecutive addresses and merge into one run, so no copy is made.
		EXPECT_TRUE(events[0].copy.empty()) << split;
		EXPECT_TRUE(s.demuxBuffer.empty()) << split;
	}
}

// Bytes without a start code behind a length-0 packet, 2 KiB a call: every
// byte is searched about once, what is held stays bounded, and the addresses
// of consecutive calls are one run.
TEST_F(DemuxTest, ALengthZeroPacketWithoutStartCodesIsSearchedOnceAndBounded)
{
	addStreamCallback(0, 0, 0);
	constexpr uint32_t kChunk = 2048;
	constexpr uint32_t kTotal = 4u << 20;
	const std::vector<uint8_t> head = videoPes(0, true, 0);
	std::memset(ram + kLoad, 0xFF, kTotal);
	std::memcpy(ram + kLoad, head.data(), head.size());
	uint64_t searchedBefore;
	{
		std::lock_guard<std::mutex> lock(mpegMutex);
		searchedBefore = mpegRegistry().demuxBytesSearched;
	}
	size_t mostHeld = 0, mostRuns = 0, callbacks = 0;
	for (uint32_t at = 0; at < kTotal; at += kChunk)
	{
		args({kHandle, kLoad + at, kChunk});
		call(kw2_stubs::hvkMpegDemuxNvs);
		ASSERT_EQ(v0(), kChunk);
		callbacks = rt->scheduler()->pendingGuestCalls().size();
		std::lock_guard<std::mutex> lock(mpegMutex);
		const MpegHandleState& s = lookupHandleState(kHandle);
		ASSERT_EQ(s.demuxAddress.size(), s.demuxBuffer.size());
		mostHeld = std::max(mostHeld, s.demuxBuffer.size());
		mostRuns = std::max(mostRuns, s.demuxAddress.runCount());
	}
	std::lock_guard<std::mutex> lock(mpegMutex);
	const uint64_t searched = mpegRegistry().demuxBytesSearched - searchedBefore;
	// About one look at each byte, with room for overlaps at the joints. Beginning each call's
	// search at the header again would add the held length every time.
	EXPECT_LE(searched, 2ull * kTotal);
	EXPECT_GE(searched, kTotal / 2);
	// The held size may pass the limit by the bytes of one call, as data arrives in whole chunks.
	EXPECT_LE(mostHeld, kMpegMaxOpenPacket + kChunk);
	EXPECT_GE(mostHeld, kMpegMaxOpenPacket - kChunk);
	EXPECT_EQ(mostRuns, 1u);
	// The packet held to the limit is taken whole and reported once.
	EXPECT_EQ(callbacks, 1u);
}
