#include "Spu2Fixture.h"

#include <algorithm>
#include <random>

// Seeded random register, data-port, ADMAS and DMA sequences, with addresses
// near the end of sound RAM: nothing may reach outside its buffers.

using namespace spu2_test;

TEST(SPU2Fuzz, RandomAccessSequencesStayInBounds)
{
	for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u})
	{
		freshSpu2(testConfig(4096));
		std::mt19937 rng(seed);
		// Host buffers lie in IOP RAM, and a transfer never runs past its end,
		// as the IOP side bounds it.
		std::vector<uint16_t> iopRam(0x100000);
		for (auto& h : iopRam)
			h = static_cast<uint16_t>(rng());
		uint64_t t = 0;
		auto nearEnd = [&] { return 0xFFFFFu - (rng() & 0x3FF); };
		for (int op = 0; op < 6000; ++op)
		{
			t += rng() % 2000;
			switch (rng() % 8)
			{
			case 0:
			case 1: qvspu2WriteRegister(0x1F900000 + (rng() & 0x7FE), static_cast<uint16_t>(rng()), t); break;
			case 2:
			{
				const uint32_t tsa = nearEnd();
				qvspu2WriteRegister(0x1F9001A8 + (rng() & 1) * 0x400, static_cast<uint16_t>(tsa >> 16), t);
				qvspu2WriteRegister(0x1F9001AA + (rng() & 1) * 0x400, static_cast<uint16_t>(tsa), t);
				qvspu2WriteRegister(0x1F9001AC + (rng() & 1) * 0x400, static_cast<uint16_t>(rng()), t);
				break;
			}
			case 3: qvspu2WriteRegister(0x1F9001B0 + (rng() & 1) * 0x400, static_cast<uint16_t>(rng() & 3), t); break;
			case 4:
			{
				const uint32_t start = (rng() & 1) ? 0x100000 - (rng() % 0x800) : rng() % 0x100000;
				const uint32_t n = std::min<uint32_t>(rng() % 0x4000, 0x100000 - start);
				uint16_t* host = (rng() & 3) ? &iopRam[start] : nullptr;
				if (rng() & 1)
					qvspu2DmaWrite(rng() & 1, host, n, rng() & 0xFFFFFF, t);
				else
					qvspu2DmaRead(rng() & 1, host, n, rng() & 0xFFFFFF, t);
				break;
			}
			case 5: qvspu2WriteRegister(0x1F801C00 + (rng() & 0x1FE), static_cast<uint16_t>(rng()), t); break;
			case 6: qvspu2ReadRegister(0x1F801C00 + (rng() & 0x1FE), t); break;
			default:
			{
				// Voices and reverb pointed near the end of sound RAM.
				const uint32_t c = rng() & 1, v = rng() % 24;
				const uint32_t a = nearEnd();
				qvspu2WriteRegister(0x1F900000 + c * 0x400 + 0x1C0 + 12 * v + 4 * (rng() % 3), static_cast<uint16_t>(a >> 16), t);
				qvspu2WriteRegister(0x1F900000 + c * 0x400 + 0x1C2 + 12 * v + 4 * (rng() % 3), static_cast<uint16_t>(a), t);
				qvspu2WriteRegister(0x1F900000 + c * 0x400 + 0x1A0, static_cast<uint16_t>(rng()), t);
				break;
			}
			}
			qvspu2Advance(t);
			int16_t buf[2 * 512];
			qvspu2ReadFrames(buf, 512);
		}
	}
	qvspu2Init(testConfig());
	SUCCEED();
}
