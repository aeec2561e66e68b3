/*
 * Drives the audio layer end to end and compares what comes out, byte for byte where it can, with
 * what was put in. Frames enter either as a known pattern through publish or as a voice mixed by
 * the SPU2; they leave through SDL's disk driver, which writes the device's output to a file, or
 * through the WAV capture. The environment variables are set before the device or the layer is
 * opened, and the output files are read after qvAudioShutdown, once nothing more is written to
 * them. The tests share the layer's global state, reached through qvAudioState.
 */
#include "QvAudioTestSupport.h"

#include "support/TestSupport.h"
#include "support/ToolSkip.h"

#include <cstring>
#include <filesystem>
#include <thread>

using namespace qvaudio_test;

namespace
{
	// Waits (without timing anything) until the file holds at least bytes.
	bool waitForSize(const std::filesystem::path& p, uintmax_t bytes)
	{
		// Gives up after 2000 sleeps of 5 ms, about ten seconds, so a device that writes nothing
		// fails the test instead of hanging it.
		for (int i = 0; i < 2000; ++i)
		{
			// The error_code overloads report a file that does not exist yet without throwing.
			std::error_code ec;
			if (std::filesystem::exists(p, ec) && std::filesystem::file_size(p, ec) >= bytes)
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		return false;
	}

	std::vector<int16_t> samplesOf(const std::vector<uint8_t>& bytes, size_t skip = 0)
	{
		// skip must not exceed the size, since the unsigned subtraction would wrap. An odd last
		// byte is dropped.
		std::vector<int16_t> s((bytes.size() - skip) / 2);
		std::memcpy(s.data(), bytes.data() + skip, s.size() * 2);
		return s;
	}

	void useDiskDriver(const std::filesystem::path& file)
	{
		envsw::set("SDL_AUDIODRIVER", "disk");
		envsw::set("SDL_DISKAUDIOFILE", file.string().c_str());
		// The disk driver waits this many milliseconds between buffers instead of a buffer's
		// playing time, so 960 frames (20 ms at 48 kHz) drain much faster than real time.
		envsw::set("SDL_DISKAUDIODELAY", "1");
	}
} // namespace

TEST_F(AudioTest, DiskDeviceReceivesThePublishedFramesTimesTheGainThenSilence)
{
	testsupport::TempDir dir;
	const auto raw = dir / "out.raw";
	initWithoutDevice();
	// More than the lead, so that the device starts.
	constexpr uint32_t kFrames = 8000;
	publish(0, kFrames);
	useDiskDriver(raw);
	envsw::set("QV_AUDIO_VOLUME", "50");
	testing::internal::CaptureStdout();
	ASSERT_TRUE(qvAudioOpenDevice());
	const std::string line = testing::internal::GetCapturedStdout();
	EXPECT_NE(line.find("[qv_audio] output: disk device '"), std::string::npos) << line;
	// SDL2's own choice would be 4096 frames, more than the ring keeps ahead.
	EXPECT_NE(line.find(" buffer 960 frames;"), std::string::npos) << line;
	EXPECT_EQ(qvAudioState().devicePeriod.load(), 960u);
	// Until the device has read every published frame and run dry after them.
	for (int i = 0; i < 4000 && qvAudioState().underrunFrames.load() < kFrames; ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	ASSERT_GE(qvAudioState().underrunFrames.load(), kFrames);
	qvAudioShutdown();
	std::vector<int16_t> s = samplesOf(testsupport::readBytes(raw));
	// SDL writes silence until the device is started.
	size_t lead = 0;
	// Counts samples, not frames, and relies on the first published left sample being nonzero
	// after the gain. An odd count would mean that the left channel started with a zero and the
	// channels would be compared swapped.
	while (lead < s.size() && s[lead] == 0)
		++lead;
	ASSERT_EQ(lead % 2, 0u);
	s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(lead));
	ASSERT_GE(s.size(), 2u * kFrames);
	for (uint32_t i = 0; i < kFrames; ++i)
	{
		// The division truncates toward zero, so at 50 percent a sample of -3 must come out as -1.
		ASSERT_EQ(s[2 * i], patternLeft(i) * 50 / 100) << i;
		ASSERT_EQ(s[2 * i + 1], patternRight(i) * 50 / 100) << i;
	}
	for (size_t i = 2 * kFrames; i < s.size(); ++i)
		ASSERT_EQ(s[i], 0) << "the ring ran dry: silence, " << i;
}

// Three threads meet here: this one publishes, the device's callback reads, and a third polls the
// counters throughout, including across the restart and the shutdown.
TEST_F(AudioTest, PublishingWhileTheDeviceReadsAndStatisticsAreRead)
{
	testsupport::TempDir dir;
	const auto raw = dir / "out.raw";
	initWithoutDevice();
	useDiskDriver(raw);
	testing::internal::CaptureStdout();
	ASSERT_TRUE(qvAudioOpenDevice());
	testing::internal::GetCapturedStdout();

	std::atomic<bool> done{false};
	std::thread reader([&] {
		uint64_t seen = 0;
		while (!done.load())
		{
			Qvspu2Stats s;
			qvspu2GetStats(&s, false);
			// A running sum, so counters that start over half-way cannot bring it back to zero.
			seen += s.framesMixed + qvAudioState().deviceFrames.load() + qvAudioState().underrunFrames.load();
		}
		EXPECT_GT(seen, 0u);
	});
	const uint32_t total = 256 * 200;
	for (uint32_t b = 0; b < total / 256; ++b)
	{
		// Half-way the layer starts over while the device keeps reading.
		if (b == total / 512)
		{
			testing::internal::CaptureStdout();
			ASSERT_TRUE(qvAudioInit(false));
			testing::internal::GetCapturedStdout();
		}
		publish(b * 256, 256);
		// 256 frames last about 5.3 ms at 48 kHz, so publishing may run up to ten times faster
		// than real time.
		std::this_thread::sleep_for(std::chrono::microseconds(500));
	}
	// 4096 stereo frames of 4 bytes each, so the shutdown does not come before the device has
	// written a fair amount.
	ASSERT_TRUE(waitForSize(raw, 4 * 4096));
	qvAudioShutdown();
	done = true;
	reader.join();

	// What the device played is the published sequence in order, with gaps
	// only where frames were skipped or dropped, and silence where it ran dry.
	const std::vector<int16_t> s = samplesOf(testsupport::readBytes(raw));
	uint32_t next = 0, played = 0;
	for (size_t i = 0; i + 1 < s.size(); i += 2)
	{
		if (s[i] == 0 && s[i + 1] == 0)
			continue;
		// next moves forward only. If frames 0, 1, 2, 5 were played, it steps over 3 and 4; a
		// repeated or reordered frame would normally drive it to total and fail below.
		while (next < total && patternLeft(next) != s[i])
			++next;
		ASSERT_LT(next, total) << "frame " << i / 2 << " was never published";
		ASSERT_EQ(patternRight(next), s[i + 1]);
		++next;
		++played;
	}
	EXPECT_GT(played, 0u);
	Qvspu2Stats st;
	qvspu2GetStats(&st, false);
	// The restart comes before block 100 of 200, which leaves 100 * 256 = 25600 frames to count.
	EXPECT_EQ(st.framesMixed, total / 2) << "counted since the second start";
}

TEST_F(AudioTest, WavCaptureThroughTheShutdownPath)
{
	testsupport::TempDir dir;
	const auto wav = dir / "capture.wav";
	envsw::set("QV_AUDIO_WAV", wav.string().c_str());
	envsw::set("QV_AUDIO_DEVICE", "0");
	testing::internal::CaptureStdout();
	ASSERT_TRUE(qvAudioInit(true));
	EXPECT_NE(testing::internal::GetCapturedStdout().find("[qv_audio] writing " + wav.string()), std::string::npos);

	std::vector<uint64_t> headerAt;
	for (uint32_t first = 0; first < 100000; first += 256)
	{
		const uint64_t before = qvAudioState().wavFramesAtHeader;
		publish(first, std::min<uint32_t>(256, 100000 - first));
		if (qvAudioState().wavFramesAtHeader != before)
			headerAt.push_back(qvAudioState().wavFramesAtHeader);
	}
	// Both values are multiples of 256, as the header can be seen to change only between blocks.
	// 48128 is the first multiple past 48000. The second is 96256 rather than 96000 because the
	// distance runs from the previous header: 48128 + 48000 = 96128, rounded up to a whole block.
	EXPECT_EQ(headerAt, (std::vector<uint64_t>{48128, 96256}));
	qvAudioShutdown();
	qvAudioShutdown(); // finishing twice changes nothing

	const std::vector<uint8_t> bytes = testsupport::readBytes(wav);
	ASSERT_EQ(bytes.size(), 44u + 400000u);
	auto le32 = [&](size_t at) {
		// The top byte is widened to unsigned first, because shifting a value of 0x80 or more by
		// 24 would not fit an int.
		return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
	};
	// The RIFF size leaves out its own first 8 bytes: 400044 - 8. The data size at 40 is 100000
	// frames of 4 bytes.
	EXPECT_EQ(le32(4), 400036u);
	EXPECT_EQ(le32(40), 400000u);

	// The checks on the raw bytes come first, so they run even where the tools are absent.
	if (!testsupport::haveTool("ffprobe") || !testsupport::haveTool("ffmpeg"))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("ffprobe and ffmpeg read the capture");
	const auto probe = testsupport::run("ffprobe -v error -show_entries stream=sample_rate,channels,duration_ts -of default=nw=1 " +
	                                    testsupport::shellQuote(wav.string()));
	ASSERT_EQ(probe.exitCode, 0);
	EXPECT_NE(probe.output.find("sample_rate=48000"), std::string::npos) << probe.output;
	EXPECT_NE(probe.output.find("channels=2"), std::string::npos) << probe.output;
	EXPECT_NE(probe.output.find("duration_ts=100000"), std::string::npos) << probe.output;
	const auto raw = dir / "capture.raw";
	ASSERT_EQ(testsupport::run("ffmpeg -v error -y -i " + testsupport::shellQuote(wav.string()) + " -f s16le " +
	                           testsupport::shellQuote(raw.string()))
	              .exitCode,
		0);
	const std::vector<int16_t> s = samplesOf(testsupport::readBytes(raw));
	ASSERT_EQ(s.size(), 200000u);
	for (uint32_t i = 0; i < 100000; ++i)
	{
		ASSERT_EQ(s[2 * i], patternLeft(i)) << i;
		ASSERT_EQ(s[2 * i + 1], patternRight(i)) << i;
	}
}

TEST_F(AudioTest, MixedSoundReachesTheDiskDeviceAndTheWavAlike)
{
	// The SPU2 plays a looped voice through the hooks the IOP would call, at the
	// wall clock's pace; the device file holds the WAV's frames times the gain,
	// with silence wherever the ring ran dry.
	testsupport::TempDir dir;
	const auto raw = dir / "out.raw";
	const auto wav = dir / "mix.wav";
	envsw::set("SDL_AUDIODRIVER", "disk");
	envsw::set("SDL_DISKAUDIOFILE", raw.string().c_str());
	envsw::set("QV_AUDIO_DEVICE", "1");
	envsw::set("QV_AUDIO_WAV", wav.string().c_str());
	envsw::set("QV_AUDIO_VOLUME", "60");
	envsw::set("QV_AUDIO_PACE", "off");
	testing::internal::CaptureStdout();
	ASSERT_TRUE(qvAudioInit(false));
	const std::string out = testing::internal::GetCapturedStdout();
	ASSERT_NE(out.find("[qv_audio] output: disk"), std::string::npos) << out;

	uint64_t t = 1000;
	keyOnLoopedVoice(t);

	const auto start = std::chrono::steady_clock::now();
	for (;;)
	{
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
		const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
		if (ns > 800'000'000)
			break;
		// 36,864,000 cycles a second is 768 for each of 48000 frames: 2 ms gives 73,728 cycles, or
		// 96 frames. Multiplying first keeps the precision, and below 800 ms the product fits
		// easily in 64 bits.
		t = 1000 + static_cast<uint64_t>(ns) * 36'864'000 / 1'000'000'000;
		qvAudioAdvance(t);
	}
	qvAudioShutdown();

	const std::vector<uint8_t> wavBytes = testsupport::readBytes(wav);
	// Sanitizer builds mix slower than real time; the ring then runs dry more.
	ASSERT_GT(wavBytes.size(), 44u + 4 * 2000);
	const std::vector<int16_t> mixed = samplesOf(wavBytes, 44);
	const std::vector<int16_t> played = samplesOf(testsupport::readBytes(raw));
	auto nonSilent = [](const std::vector<int16_t>& s, int32_t volume) {
		std::vector<std::pair<int16_t, int16_t>> f;
		for (size_t i = 0; i + 1 < s.size(); i += 2)
		{
			// The gain is applied before the test for silence. A mixed sample of 1 becomes 0 at 60
			// percent and is silent in the device file too, so such a frame has to vanish from
			// both lists.
			const int16_t l = static_cast<int16_t>(s[i] * volume / 100), r = static_cast<int16_t>(s[i + 1] * volume / 100);
			if (l || r)
				f.emplace_back(l, r);
		}
		return f;
	};
	const auto expected = nonSilent(mixed, 60);
	const auto got = nonSilent(played, 100);
	ASSERT_GT(expected.size(), 1000u) << "the voice is heard";
	ASSERT_GT(got.size(), 500u);
	// Frames still in the ring at shutdown are in the WAV but were not played, so the device may
	// have fewer.
	ASSERT_LE(got.size(), expected.size());
	Qvspu2Stats st;
	qvspu2GetStats(&st, false);
	if (qvAudioState().skippedFrames.load() == 0 && st.framesDropped == 0)
	{
		for (size_t i = 0; i < got.size(); ++i)
			ASSERT_EQ(got[i], expected[i]) << "frame " << i;
	}
	else
	{
		// A starved device thread (sanitizer builds on a busy machine) lets the
		// ring fill, and the oldest frames are skipped: still in order.
		size_t j = 0;
		// j advances along with i, so each mixed frame can match one played frame at most. Taking
		// the earliest match is enough even though the looped voice repeats its values: it leaves
		// the most frames for those that follow.
		for (size_t i = 0; i < got.size(); ++i, ++j)
		{
			while (j < expected.size() && expected[j] != got[i])
				++j;
			ASSERT_LT(j, expected.size()) << "frame " << i << " was never mixed";
		}
	}
}
