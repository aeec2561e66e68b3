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
