/*
 * Holds the state that the SPU2 cores, the mixer and the DMA code share, and brings it to its
 * start values. Reset picks the mixing and reverb filter functions for the processor, clears the
 * memories and calls Init for each core. OutputSample collects finished frames in outputBlock and
 * publishes each full block. The DMA accessors return references into iopRegisters, so a write
 * through them is seen by later IopRegister calls for that address.
 */
#include "spu2/SPU2.h"

#include "common/VectorIsa.h"
#include "spu2/Qvspu2.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace SPU2
{
	SPU2Core cores[2];
	uint16_t soundRam[kSoundRamHalfwords];
	uint16_t registerMemory[32768];
	uint16_t* registerTable[1025];
	SPU2Spdif spdif;
	int32_t playMode;
	// AdvanceTime raises this once per mixed frame; its lowest bit selects the channel that Reverb
	// works on.
	uint32_t sampleCounter;
	uint16_t capturePosition;
	uint8_t dmaIrqPending[2];
	uint32_t iopRegisters[0x4000];
	SPU2BlockCacheEntry blockCache[kBlockCacheEntries];
	// These three pointers are callable from the start, before Reset has chosen a set.
	SPU2MixFunction mixFunction = &isa_sse4::SPU2Mix;
	SPU2DownsampleFunction reverbDownsample = &isa_sse4::SPU2ReverbDownsample;
	SPU2UpsampleFunction reverbUpsample = &isa_sse4::SPU2ReverbUpsample;
	uint64_t mixTime;
	// The program's one detector: it also tests BMI1 and BMI2, which the AVX2
	// objects use, and never lets OVERRIDE_VECTOR_ISA raise the level.
	int32_t isaLevel = DetectVectorIsaLevel();
	int16_t outputBlock[kOutputBlockFrames][2];
	SPU2DcFilterChannel dcFilterState[2];

	namespace
	{
		struct IsaFunctions
		{
			SPU2MixFunction mix;
			SPU2DownsampleFunction down;
			SPU2UpsampleFunction up;
		};
		constexpr IsaFunctions kIsaFunctions[3] = {
			{&isa_sse4::SPU2Mix, &isa_sse4::SPU2ReverbDownsample, &isa_sse4::SPU2ReverbUpsample},
			{&isa_avx::SPU2Mix, &isa_avx::SPU2ReverbDownsample, &isa_avx::SPU2ReverbUpsample},
			{&isa_avx2::SPU2Mix, &isa_avx2::SPU2ReverbDownsample, &isa_avx2::SPU2ReverbUpsample},
		};

		// The table is complete before main.
		const bool registerTableBuilt = (InitRegisterTable(registerTable), true);
	} // namespace

	uint16_t* SoundRamPointer(uint32_t address)
	{
		return &soundRam[address];
	}

	uint32_t& IopRegister(uint32_t address)
	{
		// Only the low 16 bits select the word: 0x1F8010C0 gives index 0x430.
		return iopRegisters[(address & 0xFFFF) >> 2];
	}

	void Reset()
	{
		(void)registerTableBuilt;
		// A level other than 1 or 2 falls back to the SSE4 set.
		const IsaFunctions& f = kIsaFunctions[isaLevel == 2 ? 2 : (isaLevel == 1 ? 1 : 0)];
		mixFunction = f.mix;
		reverbDownsample = f.down;
		reverbUpsample = f.up;

		std::memset(registerMemory, 0, sizeof(registerMemory));
		std::memset(soundRam, 0, sizeof(soundRam));
		// Init starts the voices at halfword 0x2800, which is this 16-byte block.
		std::memset(&soundRam[0x2800], 0x07, 16);
		std::memset(&soundRam[0xE870], 0x07, 16);
		// The sound RAM behind the cached blocks has just been overwritten.
		for (SPU2BlockCacheEntry& e : blockCache)
			e.valid = 0;
		std::memset(dcFilterState, 0, sizeof(dcFilterState));
		spdif.irqInfo = 0;
		SPU2Core::Init(cores[0], 0);
		SPU2Core::Init(cores[1], 1);
		std::memset(iopRegisters, 0, sizeof(iopRegisters));
		// Starting from the present time keeps the next AdvanceTime from mixing frames for the
		// time before the reset.
		mixTime = qvspu2.spu2Time.load(std::memory_order_relaxed);
		// Drops a partly filled output block.
		qvspu2.blockFrames = 0;
	}

	void Log(const char* format, ...)
	{
		char text[1024];
		va_list args;
		va_start(args, format);
		std::vsnprintf(text, sizeof(text), format, args);
		va_end(args);
		if (qvspu2.config.onLog)
			qvspu2.config.onLog(qvspu2.config.context, 1, text);
	}

	void OutputSample(SPU2StereoPair pair)
	{
		int32_t s[2] = {std::clamp(pair.left, -0x8000, 0x7FFF), std::clamp(pair.right, -0x8000, 0x7FFF)};
		if (qvspu2.config.dcFilter)
		{
			for (int c = 0; c < 2; ++c)
			{
				SPU2DcFilterChannel& f = dcFilterState[c];
				const float x = static_cast<float>(s[c]);
				// A constant input fades out: a step from 0 to 1000 gives 1000, 995, then about
				// 990. The state stays an unclamped float; only the output is rounded and limited.
				f.value = f.value * 0.995f + (x - f.previous);
				f.previous = x;
				s[c] = static_cast<int32_t>(std::clamp(std::lroundf(f.value), -0x8000L, 0x7FFFL));
			}
		}
		outputBlock[qvspu2.blockFrames][0] = static_cast<int16_t>(s[0]);
		outputBlock[qvspu2.blockFrames][1] = static_cast<int16_t>(s[1]);
		// blockFrames is the index of the next write, so it must be below kOutputBlockFrames again
		// when the next sample arrives.
		if (++qvspu2.blockFrames >= kOutputBlockFrames)
			qvspu2PublishMixed();
	}
} // namespace SPU2

void SPU2Core::Init(SPU2Core& core, uint32_t index)
{
	core.index = index;
	for (SPU2VoiceGates& g : core.voiceGates)
		g = {-1, -1, -1, -1};
	core.dryGates = {-1, -1, -1, -1, 0, 0};
	const int32_t external = index == 1 ? -1 : 0;
	core.wetGates = {-1, -1, -1, -1, external, external};
	core.masterVolumeLeft = {};
	core.masterVolumeRight = {};
	core.externalVolumeLeft = core.externalVolumeRight = 0x7FFF;
	core.inputVolumeLeft = core.inputVolumeRight = 0x7FFF;
	core.reverbReturnVolumeLeft = core.reverbReturnVolumeRight = 0;
	core.irqAddress = 0x800;
	core.irqEnable = core.reverbEnable = core.autoDmaActive = core.noiseClock = 0;
	core.noiseCounter = core.noiseValue = 0;
	core.autoDmaControl = 0;
	core.dmaCountdown = 0;
	core.inputDataLeft = core.inputDataTransferred = core.inputDataProgress = 0;
	core.inputPositionWrite = 0x100;
	// Each core gets its own eight halfwords. As the start is below the end, Reverb does not take
	// its silent early return.
	core.reverbStart = index == 0 ? 0xEFFF8 : 0xFFFF8;
	core.reverbEnd = index == 0 ? 0xEFFFF : 0xFFFFF;
	std::memset(core.reverbInput, 0, sizeof(core.reverbInput));
	std::memset(core.reverbOutput, 0, sizeof(core.reverbOutput));
	core.reverbPosition = 0;
	core.dryLeftRegister = core.dryRightRegister = core.wetLeftRegister = core.wetRightRegister = 0xFFFFFF;
	core.mixRegister = index == 0 ? 0xFF0 : 0xFFC;
	core.status = 0x80;
	core.attrRegister = 0;
	core.dmaMode = 0;
	core.endFlags = 0xFFFFFF;
	core.dmaBuffer = nullptr;
	core.keyOnMask = 0;
	core.legacyRegister = 0;
	// Both cores share this, so a call for either one resets it.
	SPU2::capturePosition = 0;
	for (SPU2Voice& v : core.voices)
	{
		v.volumeLeft = {};
		v.volumeRight = {};
		v.envelope.counter = 0;
		v.envelope.level = 0;
		v.envelope.phase = 0;
		v.pitch = 0x3FFF;
		v.startAddress = v.loopStartAddress = 0x2800;
		v.nextAddress = 0x2801;
		std::memset(v.ring, 0, sizeof(v.ring));
		v.ringWrite = v.ringRead = 0;
	}
}

namespace
{
	// Madr, Bcr, Chcr and Tadr are four consecutive words from these bases, so Tadr of core 1 is
	// at 0x1F80150C.
	constexpr uint32_t kChannelBase[2] = {0x1F8010C0, 0x1F801500};
}

uint32_t& SPU2Core::Madr()
{
	return SPU2::IopRegister(kChannelBase[index & 1]);
}
uint32_t& SPU2Core::Bcr()
{
	return SPU2::IopRegister(kChannelBase[index & 1] + 4);
}
uint32_t& SPU2Core::Chcr()
{
	return SPU2::IopRegister(kChannelBase[index & 1] + 8);
}
// countDownDma copies this into Madr when a transfer is complete.
uint32_t& SPU2Core::Tadr()
{
	return SPU2::IopRegister(kChannelBase[index & 1] + 12);
}
