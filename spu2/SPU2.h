/*
 * Declares the state shared by the register, DMA, envelope and mixing code, and the functions that
 * work on it. The two cores sit in one global array, next to the sound RAM and a cache of decoded
 * sample blocks. Sound RAM addresses are halfword indices, not byte offsets. Voices play from
 * decoded samples, so code that writes sound RAM in the cached area must also clear the cache
 * entries it touches. The mixer both reads this RAM and writes its capture buffers back to it.
 */
#pragma once
// The emulated sound processor: two cores of 24 voices, 2 MiB of sound RAM,
// the register images, DMA, reverb and the mixer of one 48 kHz frame.
// Everything here belongs to the thread that drives the port's interface.
//
// No inline functions: the mixer and the reverb filters are compiled once per
// vector-ISA level, and nothing may be shared between those copies.

#include <cstddef>
#include <cstdint>

struct SPU2VolumeSlide
{
	// Bit 15 chooses the meaning: clear, the low 15 bits hold a fixed volume at half scale; set,
	// the other bits are the slide parameters that Step() reads.
	uint16_t reg;
	// Gathers a rate on each step; value changes only when this reaches 0x8000, and it then
	// restarts from zero.
	uint32_t counter;
	int32_t value;

	void SetRegister(uint16_t v);
	void Step();
};

struct SPU2EnvelopePhase
{
	uint8_t decreasing;
	uint8_t exponential;
	// Above 11 it slows the rate, below 11 it enlarges the change, and at 11 it does neither.
	uint8_t shift;
	int8_t step;
	// The level that ends the phase; phase 3 ignores it and lasts until release or level zero.
	int32_t target;
};

struct SPU2Envelope
{
	uint16_t adsr1;
	uint16_t adsr2;
	// Indexed by phase. SetRegisters() fills entries 1 to 4 and leaves entry 0, the stopped state,
	// alone.
	SPU2EnvelopePhase phases[5];
	uint32_t counter;
	int32_t level;
	// 0 is stopped, 1 attack, 2 decay, 3 sustain and 4 release.
	uint8_t phase;

	void SetRegisters();
	// False when the envelope has finished; the caller stops the voice.
	bool Step();
	void Start();
	void Release();
};

struct SPU2Voice
{
	SPU2VolumeSlide volumeLeft;
	SPU2VolumeSlide volumeRight;
	SPU2Envelope envelope;
	// Samples per output frame in 4.12 fixed point: 0x1000 plays one stored sample per frame.
	uint16_t pitch;
	uint32_t loopStartAddress;
	uint32_t startAddress;
	// The next halfword to decode. Its low three bits give the place within an 8-halfword block,
	// where 0 is the header and 1 to 7 are data.
	uint32_t nextAddress;
	int32_t history1;
	int32_t history2;
	uint8_t pitchModulated;
	uint8_t noise;
	// While set, a loop-start flag in a block header does not replace loopStartAddress; key-on
	// clears it.
	uint8_t loopSetByRegister;
	uint8_t blockFlags;
	uint32_t pitchCounter;
	// The sample after the envelope but before the volumes; the next voice reads it for pitch
	// modulation.
	int32_t output;
	// Points into a block cache entry. Null makes the next fetch look the block up again.
	int16_t* cachedSamples;
	int32_t ring[32];
	// Both ring positions run freely and are masked to 0-31 on access, so their difference is the
	// number of buffered samples even after they wrap.
	uint32_t ringWrite;
	uint32_t ringRead;

	void Stop();
};

struct SPU2VoiceGates
{
	// Gates are ANDed with the signal: -1 passes it unchanged and 0 mutes it.
	int32_t dryLeft;
	int32_t dryRight;
	int32_t wetLeft;
	int32_t wetRight;
};

struct SPU2CoreGates
{
	int32_t inputLeft;
	int32_t inputRight;
	int32_t voicesLeft;
	int32_t voicesRight;
	int32_t externalLeft;
	int32_t externalRight;
};

struct SPU2StereoPair
{
	int32_t left;
	int32_t right;
};

struct SPU2Core
{
	uint32_t index;
	SPU2VoiceGates voiceGates[24];
	SPU2CoreGates dryGates;
	SPU2CoreGates wetGates;
	SPU2VolumeSlide masterVolumeLeft;
	SPU2VolumeSlide masterVolumeRight;
	int32_t externalVolumeLeft;
	int32_t externalVolumeRight;
	int32_t inputVolumeLeft;
	int32_t inputVolumeRight;
	int32_t reverbReturnVolumeLeft;
	int32_t reverbReturnVolumeRight;
	SPU2Voice voices[24];
	uint32_t irqAddress;
	uint32_t transferAddress;
	uint32_t activeTransferAddress;
	uint8_t irqEnable;
	uint8_t reverbEnable;
	uint8_t autoDmaActive;
	uint8_t noiseClock;
	uint32_t noiseCounter;
	uint32_t noiseValue;
	uint16_t autoDmaControl;
	int32_t dmaCountdown;
	uint64_t dmaCountdownTime;
	uint32_t inputDataLeft;
	// Bytes already copied into the input buffers but not yet added to MADR; the input reader
	// works them off frame by frame.
	uint32_t inputDataTransferred;
	// 0xFFFF when no buffer half waits for data. Otherwise bit 8 selects the half and bit 7 the
	// channel to fill next.
	uint32_t inputPositionWrite;
	uint32_t inputDataProgress;
	int16_t reverbInputCoefLeft;
	int16_t reverbInputCoefRight;
	uint32_t reverbApf1Size;
	uint32_t reverbApf2Size;
	int16_t reverbApf1Volume;
	int16_t reverbApf2Volume;
	uint32_t reverbSameSource[2];
	uint32_t reverbDiffSource[2];
	uint32_t reverbSameDest[2];
	uint32_t reverbDiffDest[2];
	int16_t reverbIirVolume;
	int16_t reverbWallVolume;
	uint32_t reverbComb1[2];
	uint32_t reverbComb2[2];
	uint32_t reverbComb3[2];
	uint32_t reverbComb4[2];
	int16_t reverbComb1Volume;
	int16_t reverbComb2Volume;
	int16_t reverbComb3Volume;
	int16_t reverbComb4Volume;
	uint32_t reverbApf1Dest[2];
	uint32_t reverbApf2Dest[2];
	int16_t reverbInput[2][128];
	int16_t reverbOutput[2][128];
	uint32_t reverbPosition;
	uint32_t reverbStart;
	uint32_t reverbEnd;
	uint16_t pitchModLow;
	uint16_t pitchModHigh;
	uint16_t noiseLow;
	uint16_t noiseHigh;
	uint32_t dryLeftRegister;
	uint32_t dryRightRegister;
	uint32_t wetLeftRegister;
	uint32_t wetRightRegister;
	uint32_t endFlags;
	uint16_t mixRegister;
	// The DMA code sets bit 10 while a block transfer runs, and sets bit 7 at its end if dmaMode
	// is not zero.
	uint16_t status;
	uint16_t attrRegister;
	uint8_t dmaMode;
	uint16_t* dmaBuffer;
	uint16_t* dmaReadBuffer;
	uint32_t dmaLength;
	uint8_t dmaIsRead;
	uint32_t keyOnMask;
	uint32_t keyOffMask;
	uint16_t legacyRegister;

	static void Init(SPU2Core& core, uint32_t index);
	void KeyOnVoices(uint32_t mask);

	void StartDmaRead(uint16_t* buffer, uint32_t halfwords);
	void StartDmaWrite(uint16_t* buffer, uint32_t halfwords);
	void TransferDmaRead();
	void TransferDmaWrite();
	void EndDmaStatus();
	void FillAutoDmaInput();
	void ReadInput(SPU2StereoPair& out);
	void ReadInputBypass(SPU2StereoPair& out);
	void WriteDataPort(uint16_t value);
	void WriteAutoDmaControl(uint16_t value);

	SPU2StereoPair Reverb(SPU2StereoPair in);

	// The core's DMA channel registers in the SPU2's image of the IOP's.
	uint32_t& Madr();
	uint32_t& Bcr();
	uint32_t& Chcr();
	uint32_t& Tadr();
};

struct SPU2BlockCacheEntry
{
	uint8_t valid;
	int16_t samples[28];
	// The predictor history before the block was decoded. The same block decodes differently after
	// other samples, so an entry is a hit only if this pair matches the voice's.
	int32_t history1;
	int32_t history2;
};

struct SPU2Spdif
{
	uint16_t out;
	uint16_t irqInfo;
	uint16_t info2;
	uint16_t mode;
	uint16_t media;
	uint16_t info5;
	uint16_t protect;
};

struct SPU2DcFilterChannel
{
	float previous;
	float value;
};

using SPU2MixFunction = void (*)();
using SPU2DownsampleFunction = int32_t (*)(const SPU2Core& core, uint8_t channel);
using SPU2UpsampleFunction = void (*)(SPU2StereoPair& out, const SPU2Core& core);

#define SPU2_DECLARE_ISA(ns)                                                   \
	namespace ns                                                               \
	{                                                                          \
		void SPU2Mix();                                                        \
		int32_t SPU2ReverbDownsample(const SPU2Core& core, uint8_t channel);   \
		void SPU2ReverbUpsample(SPU2StereoPair& out, const SPU2Core& core);    \
	}
SPU2_DECLARE_ISA(isa_sse4)
SPU2_DECLARE_ISA(isa_avx)
SPU2_DECLARE_ISA(isa_avx2)
#undef SPU2_DECLARE_ISA

namespace SPU2
{
	constexpr uint32_t kSoundRamHalfwords = 0x100000;
	// One entry per 8-halfword block: 0x100000 / 8 = 0x20000.
	constexpr uint32_t kBlockCacheEntries = 0x20000;
	// The capture and input buffers lie below this; the last one, core 1's right input, ends at
	// 0x27FF.
	constexpr uint32_t kCachedAreaStart = 0x2800;
	constexpr uint32_t kDmaScratchBytes = 0x800000;
	constexpr uint32_t kOutputBlockFrames = 256;
	constexpr uint32_t kCyclesPerFrame = 768;

	extern SPU2Core cores[2];
	extern uint16_t soundRam[kSoundRamHalfwords];
	extern uint16_t registerMemory[32768];
	extern uint16_t* registerTable[1025];
	extern SPU2Spdif spdif;
	extern int32_t playMode;
	extern uint32_t sampleCounter;
	extern uint16_t capturePosition;
	extern uint8_t dmaIrqPending[2];
	extern uint32_t iopRegisters[0x4000];
	extern SPU2BlockCacheEntry blockCache[kBlockCacheEntries];
	extern SPU2MixFunction mixFunction;
	extern SPU2DownsampleFunction reverbDownsample;
	extern SPU2UpsampleFunction reverbUpsample;
	extern uint64_t mixTime;
	extern int32_t isaLevel;
	extern int16_t outputBlock[kOutputBlockFrames][2];
	extern SPU2DcFilterChannel dcFilterState[2];

	void Reset();
	void InitRegisterTable(uint16_t** table);
	uint16_t* SoundRamPointer(uint32_t address);
	uint32_t& IopRegister(uint32_t address);

	// Registers.
	void WriteRegister(uint32_t address, uint16_t value);
	uint16_t ReadRegister(uint32_t address);
	uint16_t ReadIopMappedRegister(uint32_t address);
	void WriteIopMappedRegister(uint32_t address, uint16_t value);
	void WriteAttributes(SPU2Core& core, uint16_t value);

	// DMA and interrupts.
	void ReadDmaCore0(uint16_t* buffer, uint32_t halfwords);
	void ReadDmaCore1(uint16_t* buffer, uint32_t halfwords);
	void WriteDmaCore0(uint16_t* buffer, uint32_t halfwords);
	void WriteDmaCore1(uint16_t* buffer, uint32_t halfwords);
	void FinishDmaCore0();
	void FinishDmaCore1();
	void FinishDma(uint32_t core);
	void RaiseCoreIrq(uint32_t core);
	void SignalIrq();
	void FlagDmaIrq(uint32_t core);
	// The IRQ test of one sound RAM access, both cores.
	void TestIrq(uint32_t address);
	uint16_t* DmaHostPointer(uint32_t address);
	// Clears the cached decode of every block that [start, end) touches.
	void InvalidateBlocks(uint32_t start, uint32_t end);

	// Time and output.
	void AdvanceTime(uint64_t target);
	void OutputSample(SPU2StereoPair pair);
	void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
} // namespace SPU2
