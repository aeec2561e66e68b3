/*
 * Makes one output frame per SPU2Mix call. Inputs are read first, then core 0's and core 1's
 * voices are stepped, and core 0's mixed output becomes core 1's external input. The order carries
 * meaning: a voice may be modulated by the one stepped just before it, and noise advances after
 * the voices, so they hear the value from the frame before. Captures within a frame share
 * capturePosition, which moves on only at the end. Sound RAM accesses by voices and captures are
 * compared with both cores' interrupt addresses.
 */
#include "spu2/SPU2.h"

#include <algorithm>
#include <array>

// One 48 kHz frame from the 48 voices of both cores: ADPCM decode through the
// block cache, Gaussian interpolation or noise, envelopes, pitch modulation,
// the voice and core buses, capture buffers, reverb and master volumes.

namespace BRONTAL_ISA_NAMESPACE
{
	namespace
	{
		using namespace SPU2;

		struct FilterPair
		{
			int32_t f0;
			int32_t f1;
		};
		// Weights in 1/64 for the last sample and the one before it. All 16 entries exist because
		// the header's four filter bits are used as an index unchecked.
		constexpr FilterPair kAdpcmFilters[16] = {
			{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}, {0, 0}, {0, 0}, {0, 0},
			{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};

		// The interpolation kernel; row i of the table below is
		// (g[255 - i], g[511 - i], g[256 + i], g[i]).
		constexpr std::array<int16_t, 512> kGaussKernel = {
			-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
			0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 3, 3,
			3, 4, 4, 5, 5, 6, 7, 7, 8, 9, 9, 10, 11, 12, 13, 14,
			15, 16, 17, 18, 19, 21, 22, 24, 25, 27, 28, 30, 32, 33, 35, 37,
			39, 41, 44, 46, 48, 51, 53, 56, 58, 61, 64, 67, 70, 73, 77, 80,
			84, 87, 91, 95, 99, 103, 107, 111, 116, 120, 125, 130, 135, 140, 145, 150,
			156, 161, 167, 173, 179, 186, 192, 199, 205, 212, 219, 227, 234, 242, 250, 257,
			266, 274, 283, 291, 300, 309, 319, 328, 338, 348, 358, 369, 379, 390, 401, 412,
			424, 436, 448, 460, 473, 485, 498, 512, 525, 539, 553, 567, 582, 597, 612, 627,
			643, 659, 675, 692, 708, 726, 743, 761, 779, 797, 816, 835, 854, 874, 894, 914,
			935, 956, 977, 999, 1020, 1043, 1066, 1089, 1112, 1136, 1160, 1184, 1209, 1234, 1260, 1286,
			1312, 1339, 1366, 1394, 1422, 1450, 1479, 1508, 1537, 1567, 1598, 1628, 1660, 1691, 1723, 1756,
			1789, 1822, 1856, 1890, 1924, 1959, 1995, 2031, 2067, 2104, 2141, 2179, 2217, 2256, 2295, 2334,
			2374, 2415, 2456, 2497, 2539, 2582, 2624, 2668, 2712, 2756, 2801, 2846, 2892, 2938, 2985, 3032,
			3079, 3128, 3176, 3225, 3275, 3325, 3376, 3427, 3479, 3531, 3584, 3637, 3691, 3745, 3799, 3855,
			3910, 3967, 4023, 4081, 4138, 4197, 4255, 4315, 4374, 4435, 4495, 4557, 4619, 4681, 4744, 4807,
			4871, 4935, 5000, 5065, 5131, 5197, 5264, 5332, 5399, 5468, 5536, 5606, 5676, 5746, 5817, 5888,
			5959, 6032, 6104, 6177, 6251, 6325, 6400, 6475, 6550, 6626, 6702, 6779, 6856, 6934, 7012, 7091,
			7170, 7249, 7329, 7409, 7490, 7571, 7653, 7735, 7817, 7900, 7983, 8066, 8150, 8234, 8319, 8404,
			8489, 8575, 8661, 8748, 8834, 8922, 9009, 9097, 9185, 9273, 9362, 9451, 9541, 9630, 9720, 9811,
			9901, 9992, 10083, 10174, 10266, 10358, 10450, 10542, 10635, 10727, 10820, 10913, 11007, 11100, 11194, 11288,
			11382, 11476, 11571, 11665, 11760, 11855, 11950, 12045, 12140, 12236, 12331, 12427, 12522, 12618, 12714, 12809,
			12905, 13001, 13097, 13193, 13289, 13385, 13481, 13577, 13673, 13769, 13865, 13961, 14056, 14152, 14248, 14343,
			14439, 14534, 14630, 14725, 14820, 14915, 15010, 15104, 15199, 15293, 15387, 15481, 15575, 15669, 15762, 15855,
			15948, 16041, 16133, 16226, 16317, 16409, 16500, 16592, 16682, 16773, 16863, 16953, 17042, 17131, 17220, 17308,
			17396, 17484, 17571, 17658, 17744, 17830, 17916, 18001, 18086, 18170, 18254, 18337, 18420, 18502, 18584, 18665,
			18746, 18826, 18905, 18985, 19063, 19141, 19219, 19295, 19372, 19447, 19522, 19597, 19671, 19744, 19816, 19888,
			19959, 20030, 20100, 20169, 20238, 20306, 20373, 20439, 20505, 20570, 20634, 20698, 20760, 20822, 20884, 20944,
			21004, 21063, 21121, 21178, 21235, 21290, 21345, 21399, 21452, 21505, 21556, 21607, 21657, 21706, 21754, 21801,
			21848, 21893, 21938, 21982, 22025, 22066, 22107, 22148, 22187, 22225, 22262, 22299, 22334, 22369, 22402, 22435,
			22467, 22498, 22527, 22556, 22584, 22611, 22637, 22662, 22686, 22709, 22731, 22752, 22772, 22791, 22809, 22826,
			22842, 22857, 22872, 22885, 22897, 22908, 22918, 22927, 22935, 22942, 22948, 22953, 22957, 22960, 22962, 22963,
		};

		struct GaussRow
		{
			int32_t r0, r1, r2, r3;
		};
		constexpr std::array<GaussRow, 256> makeGaussTable()
		{
			std::array<GaussRow, 256> t{};
			// Puts the four weights of one fractional position side by side, oldest sample first.
			// From row 0 to row 255 the weight moves from the older samples to the newer ones.
			for (int i = 0; i < 256; ++i)
				t[i] = {kGaussKernel[255 - i], kGaussKernel[511 - i], kGaussKernel[256 + i], kGaussKernel[i]};
			return t;
		}
		constexpr std::array<GaussRow, 256> kGaussTable = makeGaussTable();

		constexpr int32_t kNoiseFraction[4] = {0, 84, 140, 180};
		constexpr int32_t kNoiseFractionLimit = 210;

		constexpr std::array<uint8_t, 64> makeNoiseFeedback()
		{
			std::array<uint8_t, 64> t{};
			for (int k = 0; k < 64; ++k)
				t[k] = static_cast<uint8_t>(1 ^ (k & 1) ^ ((k >> 1) & 1) ^ ((k >> 2) & 1) ^ ((k >> 5) & 1));
			return t;
		}
		constexpr std::array<uint8_t, 64> kNoiseFeedback = makeNoiseFeedback();

		// Indexed by core, then by voice 1 or voice 3. Each buffer holds 0x200 halfwords, one per
		// capture position.
		constexpr uint32_t kVoiceCaptureBase[2][2] = {{0x0400, 0x0600}, {0x0C00, 0x0E00}};
		// Four buffers of 0x200 follow each base: dry left, dry right, wet left, wet right. Core
		// 1's wet right therefore starts at 0x1E00.
		constexpr uint32_t kBusCaptureBase[2] = {0x1000, 0x1800};

		int32_t mul15(int32_t x, int32_t g)
		{
			// Multiplying as unsigned makes an overflow wrap instead of being undefined; the
			// signed shift then restores the 1.15 scale, so 0x4000 times 0x4000 gives 0x2000.
			return static_cast<int32_t>(static_cast<uint32_t>(x) * static_cast<uint32_t>(g)) >> 15;
		}

		int32_t clamp16(int32_t x)
		{
			return std::clamp(x, -0x8000, 0x7FFF);
		}

		// The cores' IRQ addresses for this frame, or an address no access
		// reaches when a core's interrupt is off; register writes, which are
		// all that change them, never happen inside a frame.
		uint32_t g_irqAddress[2];

		void testIrq(uint32_t address)
		{
			if (address == g_irqAddress[0])
				RaiseCoreIrq(0);
			if (address == g_irqAddress[1])
				RaiseCoreIrq(1);
		}

		void stepSlide(SPU2VolumeSlide& s)
		{
			if (s.reg & 0x8000)
				s.Step();
		}

		void capture(uint32_t address, int32_t value)
		{
			testIrq(address);
			soundRam[address] = static_cast<uint16_t>(value);
		}

		void decodeBlock(SPU2Voice& v, uint32_t blockAddress, int16_t* out)
		{
			const uint16_t* b = &soundRam[blockAddress];
			const uint16_t h = b[0];
			const int32_t shift = h & 0xF;
			const FilterPair f = kAdpcmFilters[(h >> 4) & 0xF];
			int32_t h1 = v.history1, h2 = v.history2;
			// Seven data halfwords hold 14 bytes, and each byte holds two samples with the low
			// nibble first, 28 in all.
			for (int i = 0; i < 14; ++i)
			{
				const uint32_t byte = (b[1 + i / 2] >> ((i & 1) * 8)) & 0xFF;
				// The nibble moves to the top of the word so that the right shift extends its
				// sign: 7 gives 0x7000 at shift 0 and 7 at shift 12. Adding 32 rounds the
				// predictor's division by 64.
				int32_t s0 = (static_cast<int32_t>(byte << 28) >> (16 + shift)) + ((f.f0 * h1 + f.f1 * h2 + 32) >> 6);
				// The clamped value feeds the next prediction, so clamping only at the end would
				// change all later samples.
				s0 = clamp16(s0);
				int32_t s1 = (static_cast<int32_t>((byte & 0xF0) << 24) >> (16 + shift)) + ((f.f0 * s0 + f.f1 * h1 + 32) >> 6);
				s1 = clamp16(s1);
				out[2 * i] = static_cast<int16_t>(s0);
				out[2 * i + 1] = static_cast<int16_t>(s1);
				h2 = s0;
				h1 = s1;
			}
			v.history1 = h1;
			v.history2 = h2;
		}

		void fetchSamples(SPU2Voice& v)
		{
			if (!v.cachedSamples)
			{
				SPU2BlockCacheEntry& e = blockCache[(v.nextAddress >> 3) & 0x1FFFF];
				v.cachedSamples = e.samples;
				// On a hit the voice still needs the history that decoding would have left, which
				// is the block's last two samples.
				if (e.valid && e.history1 == v.history1 && e.history2 == v.history2)
				{
					v.history1 = e.samples[27];
					v.history2 = e.samples[26];
				}
				else
				{
					// Below the cached area the SPU2 itself rewrites the blocks.
					if (v.nextAddress >= kCachedAreaStart)
					{
						// Must be stored before decodeBlock runs, as that replaces the voice's
						// history with the one after the block.
						e.history1 = v.history1;
						e.history2 = v.history2;
						e.valid = 1;
					}
					decodeBlock(v, v.nextAddress & 0xFFFF8, e.samples);
				}
			}
			// A loop address at the block's header: take its first samples.
			const uint32_t k = std::max<uint32_t>(v.nextAddress & 7, 1);
			// Each data halfword yields four samples: position 3 copies samples 8 to 11.
			for (uint32_t j = 0; j < 4; ++j)
				v.ring[(v.ringWrite + j) & 31] = v.cachedSamples[(k - 1) * 4 + j];
		}

		struct Sums
		{
			int32_t dryLeft, dryRight, wetLeft, wetRight;
		};

		void stepVoice(SPU2Core& c, uint32_t vi, Sums& sums)
		{
			SPU2Voice& v = c.voices[vi];
			const uint32_t bit = 1u << vi;
			stepSlide(v.volumeLeft);
			stepSlide(v.volumeRight);

			const uint32_t header = v.nextAddress & 0xFFFF8;
			// The header is tested on every frame, also for a stopped voice, so a voice can raise
			// interrupts without sounding.
			testIrq(header);
			v.blockFlags = static_cast<uint8_t>(soundRam[header] >> 8);
			if ((v.blockFlags & 4) && !v.loopSetByRegister)
				v.loopStartAddress = header;

			// Interpolation needs four samples, and one frame uses up at most four: (0xFFF +
			// 0x3FFF) >> 12 = 4. One refill of four per frame therefore keeps up with the highest
			// pitch.
			if (static_cast<int32_t>(v.ringWrite - v.ringRead) <= 12)
			{
				// A stopped voice skips the decoding only; its address still moves on and is still
				// tested for interrupts.
				if (v.envelope.phase != 0)
					fetchSamples(v);
				v.ringWrite += 4;
				testIrq(v.nextAddress);
				const uint32_t old = v.nextAddress;
				v.nextAddress = (v.nextAddress + 1) & 0xFFFFF;
				// After the last data halfword the address lands on a header, which is tested and
				// then skipped: 0x5007 leads to 0x5008 and on to 0x5009.
				if ((old & 7) == 7)
				{
					// Bit 0 ends the run of blocks and jumps to the loop address. Without bit 1
					// the voice also stops, but its address has already moved there.
					if (v.blockFlags & 1)
					{
						c.endFlags |= bit;
						v.nextAddress = v.loopStartAddress & 0xFFFFF;
						if (!(v.blockFlags & 2))
							v.Stop();
					}
					testIrq(v.nextAddress);
					v.nextAddress = (v.nextAddress + 1) & 0xFFFFF;
					v.cachedSamples = nullptr;
				}
			}

			int32_t left = 0, right = 0, captured = 0;
			if (v.envelope.phase != 0)
			{
				int32_t s;
				if (v.noise)
					s = static_cast<int16_t>(c.noiseValue);
				else
				{
					// The upper 8 of the 12 fraction bits select the row of weights.
					const GaussRow& r = kGaussTable[(v.pitchCounter >> 4) & 0xFF];
					const uint32_t p = v.ringRead;
					s = ((r.r0 * v.ring[p & 31]) >> 15) + ((r.r1 * v.ring[(p + 1) & 31]) >> 15) +
					    ((r.r2 * v.ring[(p + 2) & 31]) >> 15) + ((r.r3 * v.ring[(p + 3) & 31]) >> 15);
				}
				// The envelope moves before it is applied. If it has just finished, Stop sets the
				// level to 0 and this frame is already silent.
				if (!v.envelope.Step())
					v.Stop();
				v.output = (s * v.envelope.level) >> 15;
				left = mul15(v.output, v.volumeLeft.value);
				right = mul15(v.output, v.volumeRight.value);
				captured = v.output;
			}

			int32_t step = v.pitch;
			if (v.pitchModulated && vi != 0)
			{
				// The previous voice's output scales the pitch around 1: an output of 0 leaves it
				// unchanged, and 0x4000 turns pitch 0x1000 into 0x1800. Voice 0 has no predecessor
				// and is left out.
				const int32_t product = static_cast<int32_t>(static_cast<uint32_t>(c.voices[vi - 1].output + 0x8000) * v.pitch);
				step = std::clamp(product >> 15, 0, 0x3FFF);
			}
			step = std::min(step, 0x3FFF);
			// At step 0x1800 from a counter of 0, the read position moves by 1 and 0x800 remains;
			// the next frame moves it by 2.
			v.pitchCounter += static_cast<uint32_t>(step);
			v.ringRead += v.pitchCounter >> 12;
			v.pitchCounter &= 0xFFF;

			// The capture takes the sample before the voice volumes, and a stopped voice writes 0.
			if (vi == 1 || vi == 3)
				capture(kVoiceCaptureBase[c.index & 1][vi >> 1] + capturePosition, captured);

			const SPU2VoiceGates& g = c.voiceGates[vi];
			// The sums stay unclamped until mixBus; 24 voices at 16-bit scale fit easily in 32
			// bits.
			sums.dryLeft += left & g.dryLeft;
			sums.dryRight += right & g.dryRight;
			sums.wetLeft += left & g.wetLeft;
			sums.wetRight += right & g.wetRight;
		}

		void stepNoise(SPU2Core& c)
		{
			const int32_t fraction = kNoiseFraction[c.noiseClock & 3];
			c.noiseCounter += 0x10000 + static_cast<uint32_t>(fraction);
			if (static_cast<int32_t>(c.noiseCounter & 0xFFFF) >= kNoiseFractionLimit)
				c.noiseCounter += 0x10000 - static_cast<uint32_t>(fraction);
			// Every 4 steps of noiseClock halve the threshold: clock 0 shifts the noise once in
			// 0x8000 frames, clock 4 once in 0x4000. noiseClock must stay below 64, since a
			// threshold of zero would keep the loop below from ending.
			const uint32_t level = (0x8000u >> (c.noiseClock >> 2)) << 16;
			if (c.noiseCounter >= level)
			{
				while (c.noiseCounter >= level)
					c.noiseCounter -= level;
				c.noiseValue = (c.noiseValue << 1) | kNoiseFeedback[(c.noiseValue >> 10) & 63];
			}
		}

		SPU2StereoPair mixBus(SPU2Core& c, const Sums& sums, SPU2StereoPair input, SPU2StereoPair external)
		{
			stepSlide(c.masterVolumeLeft);
			stepSlide(c.masterVolumeRight);
			stepNoise(c);
			// Clamped before capturing, as the buffers keep only 16 bits and a larger sum would
			// wrap.
			const int32_t dryL = clamp16(sums.dryLeft), dryR = clamp16(sums.dryRight);
			const int32_t wetL = clamp16(sums.wetLeft), wetR = clamp16(sums.wetRight);
			const uint32_t base = kBusCaptureBase[c.index ? 1 : 0] + capturePosition;
			capture(base, dryL);
			capture(base + 0x200, dryR);
			capture(base + 0x400, wetL);
			capture(base + 0x600, wetR);

			const SPU2CoreGates& d = c.dryGates;
			const SPU2CoreGates& w = c.wetGates;
			const int32_t dryLeft = (input.left & d.inputLeft) + (dryL & d.voicesLeft) + (external.left & d.externalLeft);
			const int32_t dryRight = (input.right & d.inputRight) + (dryR & d.voicesRight) + (external.right & d.externalRight);
			const SPU2StereoPair wet = {(input.left & w.inputLeft) + (wetL & w.voicesLeft) + (external.left & w.externalLeft),
				(input.right & w.inputRight) + (wetR & w.voicesRight) + (external.right & w.externalRight)};
			// Only the wet mix enters the reverb. Its result returns through its own volume into
			// the dry mix, ahead of the clamp and the master volume.
			const SPU2StereoPair reverb = c.Reverb(wet);
			const int32_t mixLeft = dryLeft + mul15(reverb.left, c.reverbReturnVolumeLeft);
			const int32_t mixRight = dryRight + mul15(reverb.right, c.reverbReturnVolumeRight);
			return {mul15(clamp16(mixLeft), c.masterVolumeLeft.value), mul15(clamp16(mixRight), c.masterVolumeRight.value)};
		}
	} // namespace

	[[gnu::flatten]] void SPU2Mix()
	{
		SPU2Core& c0 = cores[0];
		SPU2Core& c1 = cores[1];
		for (uint32_t k = 0; k < 2; ++k)
			g_irqAddress[k] = cores[k].irqEnable ? cores[k].irqAddress : ~0u;

		// Core 0's pair stays silent where its input is not read.
		SPU2StereoPair in0{0, 0};
		c0.ReadInput(in0);
		const SPU2StereoPair input0 = {mul15(in0.left, c0.inputVolumeLeft), mul15(in0.right, c0.inputVolumeRight)};
		SPU2StereoPair input1{0, 0};
		// With bit 3 set, ReadInputBypass reads core 1's input at the end of the frame. Reading it
		// here as well would feed the input stream twice in one frame.
		if (!(playMode & 8))
		{
			SPU2StereoPair in1{0, 0};
			c1.ReadInput(in1);
			input1 = {mul15(in1.left, c1.inputVolumeLeft), mul15(in1.right, c1.inputVolumeRight)};
		}

		Sums sums0{}, sums1{};
		for (uint32_t v = 0; v < 24; ++v)
			stepVoice(c0, v, sums0);
		for (uint32_t v = 0; v < 24; ++v)
			stepVoice(c1, v, sums1);

		SPU2StereoPair out0 = mixBus(c0, sums0, input0, {0, 0});
		// Bit 2 mutes core 0 only after its voices, captures and reverb have run, so their state
		// keeps moving. Both the capture below and core 1 receive silence.
		if (playMode & 4)
			out0 = {0, 0};
		capture(0x0800 + capturePosition, out0.left);
		capture(0x0A00 + capturePosition, out0.right);

		const SPU2StereoPair external1 = {mul15(out0.left, c1.externalVolumeLeft), mul15(out0.right, c1.externalVolumeRight)};
		SPU2StereoPair out1 = mixBus(c1, sums1, input1, external1);
		// Replaces the whole mix of core 1 with the raw input, so neither the input nor the master
		// volumes apply to it.
		if (playMode & 8)
			c1.ReadInputBypass(out1);

		OutputSample(out1);
		// The buffers have 512 positions, so 511 is followed by 0.
		capturePosition = static_cast<uint16_t>((capturePosition + 1) & 511);
	}
} // namespace BRONTAL_ISA_NAMESPACE
