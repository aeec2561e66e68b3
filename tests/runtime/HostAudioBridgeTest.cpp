#include "runtime/HostAudioBridge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace
{
	// A host output whose sounds play until told otherwise.
	struct FakeOutput : HostSoundOutput
	{
		uint64_t next = 1;
		std::map<uint64_t, bool> playing;
		std::vector<float> pitches;
		std::vector<uint8_t> lastWav;
		uint64_t play(const std::vector<uint8_t>& wav, float pitch, float) override
		{
			EXPECT_EQ(std::memcmp(wav.data(), "RIFF", 4), 0);
			lastWav = wav;
			pitches.push_back(pitch);
			playing[next] = true;
			return next++;
		}
		bool isPlaying(uint64_t h) override { return playing[h]; }
		void stop(uint64_t h) override { playing[h] = false; }
		size_t live() const
		{
			size_t n = 0;
			for (const auto& [h, p] : playing)
				n += p;
			return n;
		}
	};

	// A VAG file: header, then 16-byte frames of 28 samples each.
	std::vector<uint8_t> vag(uint32_t rate, size_t frames)
	{
		std::vector<uint8_t> b(48 + 16 * frames, 0);
		std::memcpy(b.data(), "VAGp", 4);
		const uint32_t size = static_cast<uint32_t>(16 * frames);
		for (int i = 0; i < 4; ++i)
		{
			b[12 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
			b[16 + i] = static_cast<uint8_t>(rate >> (24 - 8 * i));
		}
		for (size_t f = 0; f < frames; ++f)
		{
			b[48 + 16 * f] = 0x0c; // shift 12, filter 0
			b[48 + 16 * f + 2] = 0x71; // samples 1 and 7
		}
		return b;
	}

	std::vector<uint8_t> voiceCall(uint32_t voice, uint16_t pitch, uint32_t address)
	{
		std::vector<uint8_t> s(28, 0);
		std::memcpy(&s[4], &voice, 4);
		std::memcpy(&s[8], &pitch, 2);
		std::memcpy(&s[12], &address, 4);
		return s;
	}

	// The PCM a registered sample plays with: the samples of the WAV image the
	// output is handed.
	std::vector<int16_t> playedPcm(HostAudioBridge& bridge, FakeOutput& out, uint32_t address, uint32_t* rate = nullptr)
	{
		out.lastWav.clear();
		bridge.deviceReady = true;
		auto call = voiceCall(99, 0x1000, address);
		bridge.onSoundRpc(0x80000701, 0x8100, call.data(), call.size(), nullptr, 0);
		if (out.lastWav.size() < 44)
			return {};
		if (rate)
			std::memcpy(rate, &out.lastWav[24], 4);
		std::vector<int16_t> pcm((out.lastWav.size() - 44) / 2);
		std::memcpy(pcm.data(), out.lastWav.data() + 44, pcm.size() * 2);
		return pcm;
	}
} // namespace

TEST(HostAudioBridge, RegisteredVagFilesDecodeByTheSampleFormat)
{
	// Two blocks: the one under test (header byte, flag byte, samples 1 and 7),
	// then a plain one (shift 12, filter 0, samples 2 and 3).
	struct Case
	{
		const char* what;
		uint8_t header, flags;
		std::vector<int16_t> first;
	};
	const Case cases[] = {
		{"shift 13 decodes as shift 9", 0x0D, 0, {8, 56}},
		{"filter 5 predicts nothing", 0x5C, 0, {1, 7}},
		{"bit 7 of the header is not part of the filter", 0x9C, 0, {1, 8}},
		{"flag byte 7 does not end the file", 0x0C, 7, {1, 7}},
	};
	HostAudioBridge bridge;
	auto out = std::make_shared<FakeOutput>();
	bridge.setOutput(out);
	uint32_t address = 0x100000;
	for (const Case& c : cases)
	{
		auto file = vag(22050, 2);
		file[48] = c.header;
		file[49] = c.flags;
		file[64 + 2] = 0x32;
		bridge.registerVagSample(file.data(), file.size(), address);
		uint32_t rate = 0;
		const std::vector<int16_t> pcm = playedPcm(bridge, *out, address, &rate);
		ASSERT_EQ(pcm.size(), 56u) << c.what;
		EXPECT_EQ(rate, 22050u) << c.what;
		EXPECT_EQ(std::vector<int16_t>(pcm.begin(), pcm.begin() + 2), c.first) << c.what;
		// The second block goes on from the first block's history: filter 0 here.
		EXPECT_EQ(pcm[28], 2) << c.what;
		EXPECT_EQ(pcm[29], 3) << c.what;
		address += 0x1000;
	}

	// Too short or not a VAG file: nothing is registered.
	const auto file = vag(22050, 2);
	bridge.registerVagSample(file.data(), 47, 0x200000);
	auto bad = file;
	bad[0] = 'X';
	bridge.registerVagSample(bad.data(), bad.size(), 0x201000);
	EXPECT_EQ(bridge.sampleCount(), 4u);

	const auto wav = makeWavImage(HostSample{{1, 7}, 22050});
	ASSERT_EQ(wav.size(), 44u + 4u);
	uint32_t rate;
	std::memcpy(&rate, &wav[24], 4);
	EXPECT_EQ(rate, 22050u);
}

TEST(HostAudioBridge, VoiceCallsPlayRegisteredSamples)
{
	HostAudioBridge bridge;
	auto out = std::make_shared<FakeOutput>();
	bridge.setOutput(out);
	for (uint32_t i = 0; i < 33; ++i)
	{
		const auto f = vag(44100, 4);
		bridge.registerVagSample(f.data(), f.size(), 0x100000 + i * 0x1000);
	}
	EXPECT_EQ(bridge.sampleCount(), 33u);
	EXPECT_EQ(bridge.lastSampleAddress(), 0x100000u + 32 * 0x1000);

	// Headless (no device): nothing plays.
	auto call = voiceCall(3, 0x2000, 0x100000);
	bridge.onSoundRpc(0x80000701, 0x8100, call.data(), call.size(), nullptr, 0);
	EXPECT_TRUE(out->pitches.empty());

	bridge.deviceReady = true;
	bridge.onSoundRpc(0x80000701, 0x8100, call.data(), 19, nullptr, 0); // too short
	bridge.onSoundRpc(0x80000702, 0x8100, call.data(), call.size(), nullptr, 0);
	bridge.onSoundRpc(0x80000701, 0x8200, call.data(), call.size(), nullptr, 0);
	EXPECT_TRUE(out->pitches.empty());
	bridge.onSoundRpc(0x80000701, 0x8100, call.data(), call.size(), nullptr, 0);
	ASSERT_EQ(out->pitches.size(), 1u);
	EXPECT_FLOAT_EQ(out->pitches[0], 0.5f);
	bridge.onSoundRpc(0x80000701, 0x8100, call.data(), call.size(), nullptr, 0); // still playing: not restarted
	EXPECT_EQ(out->pitches.size(), 1u);

	// At most four at once; the oldest gives way.
	for (uint32_t i = 1; i < 6; ++i)
	{
		auto c = voiceCall(0, 0x0800, 0x100000 + i * 0x1000);
		bridge.onSoundRpc(0x80000701, 0x8010, c.data(), c.size(), nullptr, 0);
	}
	EXPECT_FLOAT_EQ(out->pitches.back(), 2.0f);
	EXPECT_EQ(out->live(), 4u);
	EXPECT_EQ(bridge.activeSoundCount(), 4u);

	// A sample longer than five seconds plays alone.
	const auto longFile = vag(1000, 200);
	bridge.registerVagSample(longFile.data(), longFile.size(), 0x300000);
	auto c = voiceCall(99, 0, 0x300000);
	bridge.onSoundRpc(0x80000701, 0x8100, c.data(), c.size(), nullptr, 0);
	EXPECT_EQ(out->live(), 1u);
	bridge.shutdown();
	EXPECT_EQ(out->live(), 0u);
	EXPECT_EQ(bridge.sampleCount(), 0u);
}
