#pragma once
// The audio layer's tests: a clean environment for every test, a fake clock,
// and publishing frames straight into the SPU2's output ring.

#include "common/EnvironmentSwitches.h"
#include "runtime/iop/IopMemory.h"
#include "spu2/Qvspu2.h"
#include "spu2/SPU2.h"
#include "src/QvAudio.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qvaudio_test
{
	inline int64_t& fakeNow()
	{
		static int64_t t = 0;
		return t;
	}
	inline int64_t fakeClock()
	{
		return fakeNow();
	}

	constexpr const char* kAudioVariables[] = {"QV_AUDIO", "QV_AUDIO_PACE", "QV_AUDIO_TRACE", "QV_AUDIO_WAV",
		"QV_AUDIO_STATS", "QV_AUDIO_VOICES", "QV_AUDIO_DEVICE", "QV_AUDIO_VOLUME"};

	class AudioTest : public ::testing::Test
	{
	protected:
		void SetUp() override { reset(); }
		void TearDown() override
		{
			qvAudioShutdown();
			kw2x::iop::setIopSpu2Hooks({});
			SDL_QuitSubSystem(SDL_INIT_AUDIO);
			reset();
			envsw::set("SDL_AUDIODRIVER", "dummy");
		}

		static void reset()
		{
			for (const char* v : kAudioVariables)
				envsw::unset(v);
			qvAudioSetClock(nullptr);
			qvAudioPaceClockState() = {};
			QvAudioState& s = qvAudioState();
			s.paceFactor = 1.0;
			s.statsFrames = 0;
			s.sumSquares[0] = s.sumSquares[1] = 0;
			s.statsPeak[0] = s.statsPeak[1] = 0;
			s.deviceCalls = s.deviceFrames = s.underrunFrames = s.skippedFrames = 0;
			s.devicePeriod = 0;
			s.playing = false;
			s.started = false;
			s.extraLead = 0;
			s.fillMeasured = false;
			qvVoiceStats() = {};
		}

		// Starts the layer without a device.
		static void initWithoutDevice()
		{
			envsw::set("QV_AUDIO_DEVICE", "0");
			testing::internal::CaptureStdout();
			ASSERT_TRUE(qvAudioInit(true));
			testing::internal::GetCapturedStdout();
		}

		// A looped voice of 16 ADPCM blocks, moved into sound memory and keyed
		// on through the hooks the IOP would call, at guest time t.
		static void keyOnLoopedVoice(uint64_t t)
		{
			std::vector<uint16_t> sample(16 * 8);
			for (uint32_t b = 0; b < 16; ++b)
			{
				const uint16_t flags = b == 0 ? 0x04 : (b == 15 ? 0x03 : 0x00);
				sample[b * 8] = static_cast<uint16_t>((flags << 8) | 0x22);
				for (uint32_t i = 1; i < 8; ++i)
					sample[b * 8 + i] = static_cast<uint16_t>(0x1357 * (b + i));
			}
			auto w = [&](uint32_t a, uint16_t v) { qvAudioWriteRegister(0x1F900000 + a, v, t); };
			w(0x1A8, 0);
			w(0x1AA, 0x6000);
			qvAudioDma(0, sample.data(), 0x10000, static_cast<uint32_t>(sample.size()), true, t);
			for (uint32_t a : {0x760u, 0x762u, 0x788u, 0x78Au, 0x000u, 0x002u})
				w(a, 0x3FFF);
			w(0x598, 0xFFC);
			w(0x004, 0x0C00);
			w(0x006, 0x00FF);
			w(0x008, 0x0000);
			w(0x1C2, 0x6000);
			w(0x1A0, 1);
		}

		// Frame i of a recognisable pattern: never zero, even at half gain.
		static int16_t patternLeft(uint32_t i) { return static_cast<int16_t>(100 + (i * 37) % 30000); }
		static int16_t patternRight(uint32_t i) { return static_cast<int16_t>(-100 - (i * 91) % 30000); }

		// Publishes frames [first, first + n) of the pattern in blocks of 256.
		static void publish(uint32_t first, uint32_t n)
		{
			while (n)
			{
				const uint32_t k = std::min<uint32_t>(n, 256);
				for (uint32_t i = 0; i < k; ++i)
				{
					SPU2::outputBlock[i][0] = patternLeft(first + i);
					SPU2::outputBlock[i][1] = patternRight(first + i);
				}
				qvspu2.blockFrames = k;
				qvspu2PublishMixed();
				first += k;
				n -= k;
			}
		}
	};
} // namespace qvaudio_test
