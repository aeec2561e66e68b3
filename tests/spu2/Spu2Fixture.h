#pragma once
// A freshly reset SPU2 behind the port's interface, with helpers to write
// registers, place ADPCM blocks and run frames.

#include "spu2/Qvspu2.h"
#include "spu2/SPU2.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace spu2_test
{
	struct Captured
	{
		std::vector<int16_t> frames;
		uint32_t irqs = 0;
		std::vector<uint32_t> dmaDone;
		std::vector<std::string> logs;
	};

	inline Captured& captured()
	{
		static Captured c;
		return c;
	}

	inline Qvspu2Config testConfig(uint32_t ringFrames = 24000, bool dcFilter = false)
	{
		Qvspu2Config c{};
		c.onIrq = [](void*) { ++captured().irqs; };
		c.onDmaDone = [](void*, uint32_t core) { captured().dmaDone.push_back(core); };
		c.onSamples = [](void*, const int16_t* f, uint32_t n) { captured().frames.insert(captured().frames.end(), f, f + 2 * n); };
		c.onLog = [](void*, int32_t, const char* text) { captured().logs.emplace_back(text); };
		c.ringFrames = ringFrames;
		c.dcFilter = dcFilter;
		return c;
	}

	// Initialises the interface and clears what a reset keeps from earlier
	// tests, so every test starts from power-on.
	inline void freshSpu2(const Qvspu2Config& config = testConfig())
	{
		captured() = {};
		qvspu2Init(config);
		SPU2::spdif = {};
		SPU2::playMode = 0;
		SPU2::sampleCounter = 0;
		for (SPU2Core& c : SPU2::cores)
		{
			c.dmaLength = 0;
			c.transferAddress = c.activeTransferAddress = 0;
			c.keyOffMask = 0;
		}
		for (uint32_t a : {0x180u, 0x182u, 0x184u, 0x186u, 0x580u, 0x582u, 0x584u, 0x586u})
			SPU2::WriteRegister(a, 0); // pitch modulation and noise flags
	}

	class Spu2Test : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			time = 0;
			freshSpu2();
		}

		static void reg(uint32_t address, uint16_t value) { SPU2::WriteRegister(address, value); }
		static uint16_t read(uint32_t address) { return SPU2::ReadRegister(address); }

		// Runs whole frames through the interface.
		void frames(uint32_t n)
		{
			time += uint64_t{768} * n;
			qvspu2Advance(time);
		}

		// One 16-byte ADPCM block at halfword address a: header then 14 bytes.
		static void block(uint32_t a, uint8_t shiftFilter, uint8_t flags, const uint8_t data[14])
		{
			SPU2::soundRam[a] = static_cast<uint16_t>(shiftFilter | (flags << 8));
			for (int i = 0; i < 7; ++i)
				SPU2::soundRam[a + 1 + i] = static_cast<uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
		}
		static void constantBlock(uint32_t a, uint8_t shiftFilter, uint8_t flags, uint8_t byte)
		{
			uint8_t d[14];
			std::memset(d, byte, sizeof(d));
			block(a, shiftFilter, flags, d);
		}

		// Voice v of core c with fixed volumes, keyed on at its start address.
		static void setupVoice(uint32_t c, uint32_t v, uint32_t start, uint16_t pitch = 0x1000)
		{
			const uint32_t base = c * 0x400;
			reg(base + 16 * v + 0x0, 0x3FFF);
			reg(base + 16 * v + 0x2, 0x3FFF);
			reg(base + 16 * v + 0x4, pitch);
			reg(base + 16 * v + 0x6, 0x00FF); // fastest attack, a decay that ends at once
			reg(base + 16 * v + 0x8, 0x0000); // sustain holds
			reg(base + 0x1C0 + 12 * v, static_cast<uint16_t>(start >> 16));
			reg(base + 0x1C2 + 12 * v, static_cast<uint16_t>(start));
		}
		static void keyOn(uint32_t c, uint32_t mask)
		{
			reg(c * 0x400 + 0x1A0, static_cast<uint16_t>(mask));
			reg(c * 0x400 + 0x1A2, static_cast<uint16_t>(mask >> 16));
		}
		// Both master volumes of both cores at full.
		static void masterVolumes()
		{
			reg(0x760, 0x3FFF);
			reg(0x762, 0x3FFF);
			reg(0x788, 0x3FFF);
			reg(0x78A, 0x3FFF);
		}

		uint64_t time = 0;
	};
} // namespace spu2_test
