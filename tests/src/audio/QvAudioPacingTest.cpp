#include "QvAudioTestSupport.h"

#include "support/TestSupport.h"

#include <cstring>

using namespace qvaudio_test;

// The guest and a device on a simulated clock. The guest's time comes in
// bursts at the start of each 60 Hz frame, as the frame limiter hands it out,
// and reaches the SPU2 through the IOP's advances; the device takes 960
// frames at a time at its own rate, which is not the wall clock's. Once the
// device has begun to play it never finds the ring dry, nothing is skipped,
// and the ring never holds more than 125 ms. A guest starved of processors at
// start-up gets its turn only now and then (about half of real time, as under
// a load of 20 on 15 cores), or once stalls for longer than the usual lead
// while the program starts up, and loses the time it did not get; the ring
// then holds up to 300 ms more. A guest the wall clock's floor keeps on time
// stalls and then catches up at twice real time: the device plays every
// frame, none dropped, none skipped, no silence between them.
TEST_F(AudioTest, PacingKeepsADeviceOnItsOwnClockFed)
{
	struct Case
	{
		const char* what;
		double guestRate;  // guest seconds per wall second
		double deviceRate; // device frames per wall second, over 48000
		// For starvedNs from starvedFromNs the guest runs only for the first
		// runNs of every cycleNs.
		int64_t starvedNs = 0;
		int64_t runNs = 0;
		int64_t cycleNs = 1;
		int64_t starvedFromNs = 0;
		// The program's start-up lead.
		bool startUp = false;
		// After the starved span the guest runs this much faster than real
		// time until it is back on the wall's time; 0: it loses that time.
		double catchUpRate = 0;
		// When not 0, the starved span comes once more from here.
		int64_t againFromNs = 0;
		// The device's thread is starved as well, and its clock loses that time.
		bool deviceStarved = false;
	};
	const Case cases[] = {
		{"the disk writer at 960 frames, slower than the wall", 1.0, 0.995},
		{"the disk writer at 4096 frames, faster than the wall, and a guest faster still", 1.02, 1.004},
		{"a guest starved at start-up, 40 ms of every 71", 1.0, 1.0, 1'500'000'000, 40'000'000, 71'000'000},
		{"a guest starved at start-up, 30 ms of every 100", 1.0, 1.0, 600'000'000, 30'000'000, 100'000'000},
		{"a guest stalled for 180 ms once playing, as the program starts up", 1.0, 1.0, 180'000'000, 0, 1, 400'000'000,
			true},
		{"a guest at 0.055 of real time for 250 ms once playing, then catching up at twice real time", 1.0, 1.0,
			250'000'000, 1'100'000, 20'000'000, 500'000'000, true, 2.0},
		{"the same stall before the sound has begun", 1.0, 1.0, 250'000'000, 1'100'000, 20'000'000, 20'000'000, true,
			2.0},
		{"the same stall twice, 400 ms apart", 1.0, 1.0, 250'000'000, 1'100'000, 20'000'000, 500'000'000, true, 2.0,
			1'150'000'000},
		{"the same stall with the device's thread starved too", 1.0, 1.0, 250'000'000, 1'100'000, 20'000'000,
			500'000'000, true, 2.0, 0, true},
	};
	constexpr uint32_t kPeriod = 960;
	constexpr int64_t kStepNs = 250'000;
	constexpr int64_t kFrameNs = 16'666'667;
	constexpr int64_t kRunNs = 20'000'000'000;
	constexpr double kSpu2CyclesPerNs = 36'864'000.0 / 1e9;
	testsupport::TempDir dir;
	const std::string wav = (dir.path() / "mix.wav").string();
	for (const Case& c : cases)
	{
		reset();
		// The chip's mix, to hold what the device played against.
		envsw::set("QV_AUDIO_WAV", wav.c_str());
		envsw::set("QV_AUDIO_STATS", "0");
		initWithoutDevice();
		if (c.startUp)
			qvAudioHoldStartUpLead();
		qvAudioSetClock(&fakeClock);
		QvAudioState& st = qvAudioState();
		st.devicePeriod = kPeriod;
		fakeNow() = 1'000'000'000;
		const int64_t start = fakeNow();
		keyOnLoopedVoice(1000);
		// What the device played from the call it began to play in.
		std::vector<int16_t> played;
		const int64_t callNs = static_cast<int64_t>(1e9 * kPeriod / (48000.0 * c.deviceRate));
		int64_t nextCall = start;
		double guest = 1000;
		// Where a guest never starved would be.
		double onTime = guest;
		uint64_t advanced = 0;
		uint32_t mostWaiting = 0;
		std::vector<uint8_t> buffer(kPeriod * 4);
		for (int64_t t = start; t < start + kRunNs; t += kStepNs)
		{
			fakeNow() = t;
			auto within = [&](int64_t from) { return t - start >= from && t - start < from + c.starvedNs; };
			const bool stalled = within(c.starvedFromNs) || (c.againFromNs && within(c.againFromNs));
			const bool starved = stalled && (t - start) % c.cycleNs >= c.runNs;
			// The frame's guest time in its first 30%.
			if ((t - start) % kFrameNs < kFrameNs * 3 / 10)
			{
				const double step = kStepNs / 0.3 * kSpu2CyclesPerNs;
				onTime += c.guestRate * step;
				if (starved)
					;
				else if (c.catchUpRate > 0 && guest < onTime - c.guestRate * step)
					guest = std::min(guest + c.catchUpRate * step, onTime);
				else
					guest += c.guestRate * step;
			}
			if (static_cast<uint64_t>(guest) - advanced >= 0x6000)
			{
				advanced = static_cast<uint64_t>(guest);
				qvAudioAdvance(advanced);
			}
			if (stalled && c.deviceStarved)
				nextCall = t + callNs;
			else if (t >= nextCall)
			{
				nextCall += callNs;
				if (st.started)
					mostWaiting = std::max(mostWaiting, qvspu2Available());
				QvAudioStreamSink sink{buffer.data(), static_cast<int32_t>(buffer.size()), 0, 100};
				qvAudioStreamCallback(nullptr, &sink, sink.size, sink.size);
				if (st.started)
				{
					const size_t at = played.size();
					played.resize(at + static_cast<size_t>(sink.written) / 2);
					std::memcpy(played.data() + at, buffer.data(), static_cast<size_t>(sink.written));
				}
			}
		}
		qvAudioFinishWav();
		const std::vector<uint8_t> wavBytes = testsupport::readBytes(wav);
		std::vector<int16_t> mixed(wavBytes.size() > 44 ? (wavBytes.size() - 44) / 2 : 0);
		std::memcpy(mixed.data(), wavBytes.data() + 44, mixed.size() * 2);
		ASSERT_LE(played.size(), mixed.size()) << c.what;
		EXPECT_GT(played.size() - static_cast<size_t>(std::count(played.begin(), played.end(), 0)), played.size() / 2)
			<< c.what << ": the voice is heard";
		const auto differ = std::mismatch(played.begin(), played.end(), mixed.begin());
		EXPECT_TRUE(differ.first == played.end()) << c.what << ": the device's frame " << (differ.first - played.begin()) / 2
												  << " of " << played.size() / 2 << " is not the mix's";
		Qvspu2Stats s;
		qvspu2GetStats(&s, false);
		EXPECT_TRUE(st.started.load()) << c.what;
		EXPECT_EQ(st.underrunFrames.load(), 0u) << c.what;
		EXPECT_EQ(st.skippedFrames.load(), 0u) << c.what;
		EXPECT_EQ(s.framesDropped, 0u) << c.what;
		// The ring holds the lead and about 65 ms of the guest's burst, and
		// what a starved device did not play.
		const uint32_t unplayed = c.deviceStarved ? static_cast<uint32_t>(c.starvedNs * 48000 / 1'000'000'000) : 0;
		EXPECT_LE(mostWaiting, qvAudioLeadFrames(kPeriod) + (c.starvedNs ? qvAudioMostExtraLead() : 0) + 3120u + unplayed)
			<< c.what;
		const double lostSeconds =
			c.catchUpRate > 0 ? 0 : c.starvedNs / 1e9 * (1.0 - static_cast<double>(c.runNs) / c.cycleNs);
		EXPECT_GT(static_cast<double>(s.framesMixed), 48000 * (19 - lostSeconds)) << c.what;
	}
}
