/*
 * Checks the audio layer from its environment switches down to the samples a device would get. A
 * test sets variables, starts the layer, feeds it register writes, guest times or frames published
 * straight into the output ring, and then looks at the state, the ring's fill and the captured
 * console text. Timing tests swap in a clock that moves when told, so a drift has an exact
 * expected result. The layer's state is shared and the fixture resets it; the master volume, DMA
 * countdown and envelope phase lie outside that reset and are put back by the tests that change
 * them.
 */
#include "QvAudioTestSupport.h"

#include "src/QvSettings.h"
#include "support/TestSupport.h"

#include <cstring>
#include <string>
#include <tuple>

using namespace qvaudio_test;

namespace
{
	// One device request: building a Callback runs the stream callback once at full volume and
	// keeps what was written, so its place in a test fixes when the ring is read.
	struct Callback
	{
		// Eight bytes longer than the request and filled with 0xEE, so a sample that reads as zero
		// was written as silence, not left over.
		std::vector<uint8_t> buffer;
		QvAudioStreamSink sink;

		explicit Callback(int32_t bytes) : buffer(static_cast<size_t>(std::max(bytes, 0)) + 8, 0xEE)
		{
			// The sink's size is held at zero or above, but the callback gets the raw count, so a
			// negative request reaches it unchanged.
			sink = {buffer.data(), std::max(bytes, 0), 0, 100};
			qvAudioStreamCallback(nullptr, &sink, bytes, bytes);
		}
		// The index counts interleaved samples: frame f has its left sample at 2 * f and its right
		// one at 2 * f + 1.
		int16_t sample(size_t i) const
		{
			int16_t s;
			std::memcpy(&s, &buffer[2 * i], 2);
			return s;
		}
	};
} // namespace

TEST_F(AudioTest, OnlyTheExactOffWordsSwitchSoundOff)
{
	struct Case
	{
		const char* value;
		bool on;
	};
	for (const Case c : {Case{"off", false}, Case{"0", false}, Case{"false", false}, Case{"OFF", true}, Case{"no", true}})
	{
		envsw::set("QV_AUDIO", c.value);
		// Keeps the cases with sound on from opening a device; the line about having no device
		// then shows that init got past the switch.
		envsw::set("QV_AUDIO_DEVICE", "0");
		testing::internal::CaptureStdout();
		EXPECT_EQ(qvAudioInit(true), c.on) << c.value;
		const std::string out = testing::internal::GetCapturedStdout();
		EXPECT_EQ(out.find("[qv_audio] QV_AUDIO=off: no sound\n") != std::string::npos, !c.on) << c.value;
		if (c.on)
		{
			EXPECT_NE(out.find("[qv_audio] no output device (automated run or QV_AUDIO_DEVICE=0); SPU2 still emulated"),
				std::string::npos);
		}
	}
	for (const Case c : {Case{"off", false}, Case{"Off", true}})
	{
		// Clears the QV_AUDIO value the loop above left behind, and the pacing switch of the
		// previous pass.
		reset();
		envsw::set("QV_AUDIO_PACE", c.value);
		initWithoutDevice();
		EXPECT_EQ(qvAudioState().paceEnabled, c.on) << c.value;
	}
}

TEST_F(AudioTest, TraceLevelZeroStillPrintsTheFirstWriteAndLaterNotableOnes)
{
	envsw::set("QV_AUDIO_TRACE", "0");
	initWithoutDevice();
	EXPECT_EQ(qvAudioState().traceLevel, 1);
	testing::internal::CaptureStderr();
	// The write to 004 is printed for being the first. Of the later three just the key-on at 5A0
	// is notable, so 006 and 760 leave no line.
	qvAudioWriteRegister(0x1F900004, 0x1000, 5);
	qvAudioWriteRegister(0x1F900006, 0x00FF, 6);
	qvAudioWriteRegister(0x1F9005A0, 0x0001, 7);
	qvAudioWriteRegister(0x1F900760, 0x3FFF, 8);
	const std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(err, "[qv_audio] w 004 = 1000 @5\n[qv_audio] w 5a0 = 0001 @7\n");
}

TEST_F(AudioTest, StatisticsIntervalFromWavAndStats)
{
	testsupport::TempDir dir;
	const std::string wav = (dir / "a.wav").string();
	envsw::set("QV_AUDIO_WAV", wav.c_str());
	envsw::set("QV_AUDIO_VOICES", "1");
	initWithoutDevice();
	// A capture file with no interval given brings an interval of 5, and that in turn lets the
	// voice statistics run.
	EXPECT_EQ(qvAudioState().statsInterval, 5);
	EXPECT_TRUE(qvAudioState().voiceStats);
	qvAudioShutdown();

	// There is no reset between the parts: the capture and voice variables from above still apply,
	// so an explicit 0 has to win over the capture's 5.
	envsw::set("QV_AUDIO_STATS", "0");
	initWithoutDevice();
	EXPECT_EQ(qvAudioState().statsInterval, 0);
	EXPECT_FALSE(qvAudioState().voiceStats) << "voice statistics need an interval";
	qvAudioShutdown();

	envsw::set("QV_AUDIO_WAV", (dir / "missing" / "a.wav").string().c_str());
	envsw::unset("QV_AUDIO_STATS");
	envsw::set("QV_AUDIO_DEVICE", "0");
	testing::internal::CaptureStderr();
	testing::internal::CaptureStdout();
	EXPECT_TRUE(qvAudioInit(true));
	testing::internal::GetCapturedStdout();
	EXPECT_NE(testing::internal::GetCapturedStderr().find("[qv_audio] cannot write "), std::string::npos);
	EXPECT_EQ(qvAudioState().statsInterval, 0) << "no capture, no interval of 5";
}

// QV_AUDIO_DEVICE stays unset here because the volume is printed on the line about the opened
// stream; SDL's dummy driver provides the device.
TEST_F(AudioTest, VolumeComesFromTheVariableOrTheSetting)
{
	struct Case
	{
		const char* variable; // null: unset
		int32_t setting;
		const char* line;
	};
	// A variable that is set wins over the setting and is limited: 150 gives 100%, not the
	// setting's 50. With null the setting counts, and -5 is raised to 0%.
	const Case cases[] = {{"150", 50, "volume 100%"}, {"", 50, "volume 0%"}, {nullptr, -5, "volume 0%"}, {nullptr, 70, "volume 70%"}};
	const int32_t saved = qvSettings().masterVolume;
	for (const Case& c : cases)
	{
		reset();
		qvSettings().masterVolume = c.setting;
		if (c.variable)
			envsw::set("QV_AUDIO_VOLUME", c.variable);
		testing::internal::CaptureStdout();
		testing::internal::CaptureStderr();
		ASSERT_TRUE(qvAudioInit(true));
		const std::string out = testing::internal::GetCapturedStdout();
		testing::internal::GetCapturedStderr();
		EXPECT_NE(out.find("[qv_audio] output: dummy device '"), std::string::npos) << out;
		EXPECT_NE(out.find("stream 48 kHz stereo, " + std::string(c.line) + "\n"), std::string::npos) << out;
		qvAudioShutdown();
	}
	qvSettings().masterVolume = saved;
}

// Takes one ring through filling, playing, running dry and filling again, so each block depends on
// the fill the one before it left. A frame is four bytes: a 4000-byte call asks for 1000 frames,
// and the pattern shows which frames came out.
TEST_F(AudioTest, CallbackFillsToTheLeadThenPlaysTrimsAndPads)
{
	initWithoutDevice();
	const uint32_t lead = qvAudioLeadFrames(1000);
	ASSERT_EQ(lead, 1000u + 4800u) << "one call's frames and 100 ms";
	{
		// Before anything was published the device hears silence, and nothing
		// is missing yet.
		Callback cb(4000);
		EXPECT_EQ(cb.sink.written, 4000);
		EXPECT_EQ(cb.sample(0), 0);
		EXPECT_EQ(cb.sample(1999), 0);
		EXPECT_EQ(qvAudioState().underrunFrames.load(), 0u);
	}
	publish(0, lead - 1);
	{
		Callback cb(4000);
		EXPECT_EQ(cb.sample(0), 0) << "one frame short of the lead: still filling";
		EXPECT_EQ(qvspu2Available(), lead - 1);
	}
	// A backlog of more than a second beyond the lead is skipped down to the
	// lead first; playing starts from the oldest frame kept.
	publish(lead - 1, 60000 - (lead - 1));
	{
		// With 60000 frames waiting and a lead of 5800, 54200 are skipped. The call then takes
		// 1000 of the 5800 kept, which leaves 4800.
		Callback cb(4000);
		EXPECT_EQ(qvAudioState().skippedFrames.load(), 60000u - lead);
		EXPECT_EQ(cb.sample(0), patternLeft(60000 - lead));
		EXPECT_EQ(cb.sample(2 * 999 + 1), patternRight(60000 - lead + 999));
		EXPECT_EQ(qvspu2Available(), 4800u);
		EXPECT_EQ(qvAudioState().underrunFrames.load(), 0u);
	}
	// Empties the ring without a device call, so the layer does not notice a shortage and stays in
	// its playing state.
	qvspu2SkipFrames(4800);

	publish(100, 10);
	{
		Callback cb(6); // one frame; the odd bytes are left alone
		EXPECT_EQ(cb.sink.written, 4);
		EXPECT_EQ(cb.sample(0), patternLeft(100));
		EXPECT_EQ(qvspu2Available(), 9u) << "playing: a frame is read as soon as it is there";
	}
	qvspu2SkipFrames(9);

	const uint64_t calls = qvAudioState().deviceCalls.load();
	{
		Callback cb(-8);
		EXPECT_EQ(cb.sink.written, 0);
		EXPECT_EQ(qvAudioState().deviceCalls.load(), calls + 1);
	}

	// The ring runs short inside a call: what is there, then silence, counted.
	publish(0, 1500);
	{
		// 2048 frames are asked for and 1500 are there, so the last 548 are silence.
		Callback cb(2048 * 4);
		EXPECT_EQ(cb.sink.written, 2048 * 4);
		EXPECT_EQ(qvAudioState().underrunFrames.load(), 548u);
		EXPECT_EQ(cb.sample(2 * 1499), patternLeft(1499));
		EXPECT_EQ(cb.sample(2 * 1500), 0);
		EXPECT_EQ(cb.sample(2 * 2047 + 1), 0);
	}
	// Having run dry it fills up to the lead again; the silence meanwhile is
	// missing sound.
	publish(2000, 1000);
	{
		Callback cb(4000);
		EXPECT_EQ(cb.sample(0), 0);
		EXPECT_EQ(qvAudioState().underrunFrames.load(), 548u + 1000u);
		EXPECT_EQ(qvspu2Available(), 1000u);
	}
	// Brings the ring to exactly the lead of 5800 frames, which is enough to start; 5799 was not.
	publish(3000, lead - 1000);
	{
		Callback cb(4000);
		EXPECT_EQ(cb.sample(0), patternLeft(2000));
		EXPECT_EQ(qvAudioState().underrunFrames.load(), 548u + 1000u);
		EXPECT_EQ(qvspu2Available(), 4800u);
	}
}

// The lead is 4800 frames and a whole period, the target 4800 and half a period: 5760 and 5280 for
// a period of 960.
TEST_F(AudioTest, LeadAndTargetFillFollowTheDevicePeriod)
{
	// The fill runs from the lead down to 100 ms at each call, so it averages
	// 100 ms and half a period.
	for (const auto& [period, lead, target] : {std::tuple{0u, 4800u, 4800u}, std::tuple{960u, 5760u, 5280u},
			 std::tuple{4096u, 8896u, 6848u}})
	{
		EXPECT_EQ(qvAudioLeadFrames(period), lead) << period;
		EXPECT_EQ(qvAudioTargetFill(period), target) << period;
	}
}

TEST_F(AudioTest, GainScalesWhatThePutWrites)
{
	const int16_t in[4] = {1000, -1000, 32767, -32768};
	uint8_t out[8];
	for (const auto& [volume, expect] : {std::pair{100, 1000}, std::pair{50, 500}, std::pair{0, 0}})
	{
		// The same output buffer serves every pass, so at volume 0 the sample must really be
		// overwritten: it still holds 500 from the pass before.
		QvAudioStreamSink sink{out, 8, 0, volume};
		qvAudioPutStreamData(&sink, in, 8);
		int16_t first;
		std::memcpy(&first, out, 2);
		EXPECT_EQ(first, expect);
		EXPECT_EQ(sink.written, 8);
	}
}

TEST_F(AudioTest, PacingClockNeverGoesBack)
{
	initWithoutDevice();
	EXPECT_EQ(qvAudioPaceClock(100), 100u);
	EXPECT_EQ(qvAudioPaceClock(90), 100u);
	EXPECT_EQ(qvAudioPaceClock(150), 150u);

	qvAudioPaceClockState() = {};
	qvAudioState().paceFactor = 0.9;
	EXPECT_EQ(qvAudioPaceClock(100), 100u);
	// The 50 cycles since the first call count at 0.9, giving 100 + 45.
	EXPECT_EQ(qvAudioPaceClock(150), 145u);
	qvAudioState().paceEnabled = false;
	// Turning pacing off does not make up the 5 cycles already held back; new time just counts in
	// full, 145 + 10.
	EXPECT_EQ(qvAudioPaceClock(160), 155u) << "pacing off: factor 1";
}

TEST_F(AudioTest, PaceCheckFollowsTheWallClock)
{
	initWithoutDevice();
	qvAudioSetClock(&fakeClock);
	struct Case
	{
		double driftSeconds;
		double factor;
		double offsetMove;
	};
	// The factor aims at 1 - 0.5 * drift and moves a quarter of the way at a check: 0.1 s ahead
	// aims at 0.95, so 1 becomes 0.9875. Being 0.3 s behind leaves it at 1 and lowers the offset
	// by 0.05 s, or 1,843,200 cycles.
	const Case cases[] = {{0.1, 1.0 + (0.95 - 1.0) * 0.25, 0}, {-0.3, 1.0, -0.05 * 36'864'000.0}};
	for (const Case& c : cases)
	{
		fakeNow() = 1'000'000'000;
		qvAudioPaceClockState() = {};
		qvAudioState().paceFactor = 1.0;
		qvAudioPaceClock(0); // starts the clock at this wall time
		// One second of wall time later, the SPU2 is ahead or behind by the drift.
		fakeNow() += 1'000'000'000;
		QvAudioPaceClockState& p = qvAudioPaceClockState();
		const uint64_t guest = static_cast<uint64_t>((1.0 + c.driftSeconds) * 36'864'000.0);
		for (int i = 0; i < 255; ++i)
			qvAudioAdvance(guest);
		EXPECT_EQ(qvAudioState().paceFactor, 1.0) << "checked every 256th advance";
		// Read just before the 256th advance. The guest time repeats, so a change in the offset
		// comes from the check itself.
		const double offset = p.paceOffset;
		qvAudioAdvance(guest);
		EXPECT_NEAR(qvAudioState().paceFactor, c.factor, 1e-9) << c.driftSeconds;
		EXPECT_NEAR(p.paceOffset - offset, c.offsetMove, 1.0) << c.driftSeconds;
		// Another 256 advances within 50 ms of wall time change nothing.
		const double factor = qvAudioState().paceFactor;
		fakeNow() += 10'000'000;
		for (int i = 0; i < 256; ++i)
			qvAudioAdvance(guest);
		EXPECT_EQ(qvAudioState().paceFactor, factor);
	}
}

TEST_F(AudioTest, PaceCheckFollowsAPlayingDevice)
{
	initWithoutDevice();
	qvAudioSetClock(&fakeClock);
	QvAudioState& st = qvAudioState();
	// A reference to the shared state, so the assignments of {} below also reset what p sees.
	QvAudioPaceClockState& p = qvAudioPaceClockState();
	st.devicePeriod = 960;
	const uint32_t target = qvAudioTargetFill(960);
	struct Case
	{
		uint32_t fill;
		double factor;
	};
	// 0.1 s beyond the target fill, and an empty ring (behind: full speed).
	const Case cases[] = {{target + 4800, 1.0 + (0.95 - 1.0) * 0.25}, {0, 1.0}};
	for (const Case& c : cases)
	{
		fakeNow() = 1'000'000'000;
		qvAudioPaceClockState() = {};
		st.paceFactor = 1.0;
		// The SPU2 is already at the time the guest will reach, so the
		// advances below mix nothing and the ring holds just the fill.
		qvspu2Advance(36'864'000);
		qvspu2SkipFrames(qvspu2Available());
		publish(0, c.fill);
		st.playing = true;
		st.deviceFrames += 960; // it asked since the last check
		// The guest and the wall clock agree; the wall would see no drift.
		qvAudioPaceClock(0);
		fakeNow() += 1'000'000'000;
		for (int i = 0; i < 256; ++i)
			qvAudioAdvance(36'864'000);
		EXPECT_NEAR(st.paceFactor, c.factor, 1e-9) << c.fill;
		// The device stops: the wall clock takes over from the same drift, 50 ms
		// later with the SPU2 where it was.
		const double drift = (static_cast<double>(c.fill) - target) / 48000.0;
		const double factor = st.paceFactor;
		st.playing = false;
		fakeNow() += 50'000'000;
		for (int i = 0; i < 256; ++i)
			qvAudioAdvance(36'864'000);
		// The extra 50 ms of wall time takes 0.05 s off the drift. For the fuller ring 0.1 s
		// becomes 0.05, the aim is 0.975, and the factor goes from 0.9875 to 0.984375. For the
		// empty ring it stays at 1.
		const double expectTarget = std::clamp(1.0 - 0.5 * (drift - 0.05), 0.8, 1.0);
		EXPECT_NEAR(st.paceFactor, factor + (expectTarget - factor) * 0.25, 1e-6) << c.fill;
		EXPECT_NEAR(p.paceOffset, -drift * 36'864'000.0, 1.0) << c.fill;
	}

	// Still playing but no longer asking for frames (a lost device): the wall
	// clock, which sees the SPU2 0.1 s ahead, not the ring, which is full.
	fakeNow() = 1'000'000'000;
	qvAudioPaceClockState() = {};
	// Makes the check find no frames asked for since the last one, although playing is still set.
	p.deviceFramesAtCheck = st.deviceFrames;
	st.paceFactor = 1.0;
	publish(0, 20000);
	st.playing = true;
	qvAudioPaceClock(0);
	fakeNow() += 1'000'000'000;
	for (int i = 0; i < 256; ++i)
		qvAudioAdvance(static_cast<uint64_t>(1.1 * 36'864'000.0));
	EXPECT_NEAR(st.paceFactor, 1.0 + (0.95 - 1.0) * 0.25, 1e-9);
}

TEST_F(AudioTest, NextEventIsNeverInThePast)
{
	initWithoutDevice();
	EXPECT_EQ(qvAudioNextEventTime(), ~0ull);
	qvAudioState().paceFactor = 0.5;
	qvAudioPaceClock(1000);
	SPU2Core& c = SPU2::cores[0];
	c.dmaCountdown = 100;
	c.dmaCountdownTime = 1000;
	EXPECT_EQ(qvAudioNextEventTime(), 1000u + 200u) << "100 SPU2 cycles at half speed";
	// Counted from 500 the event would fall at 700, behind the clock's 1000, so the answer is the
	// next cycle.
	c.dmaCountdownTime = 500;
	EXPECT_EQ(qvAudioNextEventTime(), 1001u);
	// A countdown left pending would carry over into later tests, as reset() does not touch the
	// cores.
	c.dmaCountdown = 0;
}

TEST_F(AudioTest, VoiceCountingReadsKeyOnAndKeyOffBits)
{
	initWithoutDevice();
	qvAudioSetClock(&fakeClock);
	fakeNow() = 77;
	qvVoicesCount(0x1A0, 0x8001);
	// Bits 0 to 7 stand for voices 16 to 23 and the ninth set bit is ignored, so this write adds 8
	// to the 2 before it.
	qvVoicesCount(0x1A2, 0x01FF);
	qvVoicesCount(0x5A0, 0x0003);
	qvVoicesCount(0x1A4, 0x00F0);
	qvVoicesCount(0x1AC, 0xFFFF);
	const QvVoiceStats& v = qvVoiceStats();
	EXPECT_EQ(v.konSince[0], 10u);
	EXPECT_EQ(v.konTotal[1], 2u);
	EXPECT_EQ(v.koffSince[0], 4u);
	EXPECT_EQ(v.lastKeyOn[0][15], 77);
	EXPECT_EQ(v.lastKeyOn[0][23], 77);
	EXPECT_EQ(v.lastKeyOn[0][14], 0);
	EXPECT_EQ(v.lastKeyOn[1][1], 77);

	fakeNow() = 2'000'000'077;
	// A phase other than 0 gets the voice listed; its age is the 2 s since its key-on.
	SPU2::cores[0].voices[15].envelope.phase = 3;
	testing::internal::CaptureStderr();
	qvVoicesPrint(12);
	const std::string line = testing::internal::GetCapturedStderr();
	EXPECT_EQ(line.rfind("[qv_voices] t=12s kon 10/2 koff 4/0 (total 10/2, 4/0) | core0: v15(ph3 age2 env", 0), 0u) << line;
	EXPECT_NE(line.find(" | core1:\n"), std::string::npos) << line;
	// Printing restarts the counts since the last line and keeps the totals.
	EXPECT_EQ(qvVoiceStats().konSince[0], 0u);
	EXPECT_EQ(qvVoiceStats().konTotal[0], 10u);
	SPU2::cores[0].voices[15].envelope.phase = 0;
}

TEST_F(AudioTest, StatisticsLineCoversTheIntervalSinceTheLast)
{
	qvAudioSetClock(&fakeClock);
	fakeNow() = 0;
	envsw::set("QV_AUDIO_STATS", "5");
	initWithoutDevice();
	testing::internal::CaptureStderr();
	publish(0, 256);
	fakeNow() = 4'000'000'000;
	publish(0, 256);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

	// Silence, then a left sample of -32768: the line's peak is not capped.
	for (uint32_t i = 0; i < 256; ++i)
		SPU2::outputBlock[i][0] = SPU2::outputBlock[i][1] = 0;
	// The magnitude of -32768 does not fit in an int16_t, so the peak needs a wider type to come
	// out as 32768.
	SPU2::outputBlock[3][0] = -32768;
	qvspu2.blockFrames = 256;
	fakeNow() = 5'000'000'000;
	testing::internal::CaptureStderr();
	qvspu2PublishMixed();
	const std::string line = testing::internal::GetCapturedStderr();
	EXPECT_EQ(line.rfind("[qv_audio] t=5s frames=768 (", 0), 0u) << line;
	EXPECT_NE(line.find(" peak 32768/"), std::string::npos) << line;

	// A whole interval of silence.
	for (uint32_t i = 0; i < 256; ++i)
		SPU2::outputBlock[i][0] = 0;
	// The previous line restarted the sums, so just this block counts: 256 of the 240000 frames in
	// 5 s is 0.001 of real time. Silence has no finite level in decibels, and -999.0 is printed
	// for it.
	qvspu2.blockFrames = 256;
	fakeNow() = 10'000'000'000;
	testing::internal::CaptureStderr();
	qvspu2PublishMixed();
	const std::string silent = testing::internal::GetCapturedStderr();
	EXPECT_NE(silent.find("frames=256 (0.001x real time) rms L/R 0/0 (-999.0/-999.0 dBFS) peak 0/0 voices 0/0"),
		std::string::npos)
		<< silent;
}
