// Seeded random streams and register, FIFO and DMA sequences: the IPU stays
// inside its records (the asan preset checks the memory) and every run ends
// within the host's event budget.
#include "IpuTestHost.h"

#include "common/VectorIsa.h"

#include <gtest/gtest.h>

#include <random>

using namespace ipu_test;

namespace
{
	// Throws seeded random commands, register writes, FIFO traffic and DMA starts at the IPU and
	// checks that its state stays in range. ExpectInvariants runs after each operation and again
	// after the host has run the resulting events. The bounds come from the buffers: two quadwords
	// held by the bit reader, and two rings of 32 words whose positions move four at a time. No
	// decoded output is compared.
	void ExpectInvariants(const char* after)
	{
		ASSERT_LT(g_ipu.bits.bit_position, 128u) << after;
		ASSERT_LE(g_ipu.bits.quadwords_held, 2u) << after;
		ASSERT_LE(g_ipu.fifos.in.count, 8u) << after;
		for (const int32_t p : {g_ipu.fifos.in.read_position, g_ipu.fifos.in.write_position, g_ipu.fifos.out.read_position, g_ipu.fifos.out.write_position})
			ASSERT_TRUE(p >= 0 && p < 32 && p % 4 == 0) << after;
		ASSERT_GE(g_ipu.dec.output_qwords_left, 0) << after;
	}
} // namespace

TEST(IpuFuzz, RandomSequencesStayInsideTheIpu)
{
	constexpr uint32_t kBudget = 2000;
	for (uint32_t seed = 1; seed <= 24; seed++)
	{
		std::mt19937 rng(seed);
		Host host;
		host.memory.assign(1u << 20, 0);
		for (uint8_t& b : host.memory)
			b = static_cast<uint8_t>(rng() >> 8);
		// The seed picks the vector level, falling back to 0 where the CPU lacks it, and its bits
		// 2 and 3 set the other options. Seed 5 asks for level 2 with only the first option on.
		host.Init(static_cast<int>(seed % 3 <= static_cast<uint32_t>(DetectVectorIsaLevel()) ? seed % 3 : 0), (seed & 4) != 0, (seed & 8) != 0);
		// Start codes sprinkled over the stream so that slices end.
		for (int i = 0; i < 200; i++)
		{
			const uint32_t at = rng() % (host.memory.size() - 4);
			host.memory[at] = 0, host.memory[at + 1] = 0, host.memory[at + 2] = 1;
		}
		// One address in eight lies beyond the 1 MiB of guest memory, to reach the bus error
		// paths.
		auto address = [&] { return (rng() & 7) == 0 ? 0x1FFFFF00u + (rng() & 0xF0) : rng() % (1u << 20); };
		for (int op = 0; op < 600; op++)
		{
			switch (rng() % 10)
			{
				case 0:
				case 1:
				{
					// Mostly decoding commands, with random fields.
					static const uint32_t kCodes[] = {0, 1, 1, 2, 2, 3, 4, 5, 6, 7, 8, 9, 12};
					const uint32_t code = kCodes[rng() % std::size(kCodes)];
					uint32_t word = (code << 28) | (rng() & 0x0FFFFFFF);
					// CSC and PACK keep a macroblock count of 0 to 2. The random field could ask
					// for up to 2047.
					if (code == 7 || code == 8)
						word = (word & ~0x7FFu) | (rng() % 3);
					qvipuWrite32(kCmd, word);
					break;
				}
				case 2:
					// Half of these writes mask out the reset bit, so that resets do not wipe the
					// state too often.
					if (rng() & 1)
						qvipuWrite32(kCtrl, rng() & ~(rng() & 1 ? 0u : IPU_CTRL_RST));
					else
						qvipuWrite64(0x10002000 + (rng() & 0xFF), (static_cast<uint64_t>(rng()) << 32) | rng());
					break;
				case 3:
				{
					uint8_t q[16 * 4];
					for (uint8_t& b : q)
						b = static_cast<uint8_t>(rng());
					qvipuWriteInFifo(q, rng() % 5);
					break;
				}
				case 4:
				{
					uint8_t q[16 * 8];
					qvipuReadOutFifo(q, rng() % 9);
					break;
				}
				case 5:
				{
					const uint32_t ch = (rng() & 1) ? kIpu1 : kIpu0;
					qvipuWrite32(ch + kMadr, address());
					qvipuWrite32(ch + kTadr, address());
					qvipuWrite32(ch + kQwc, rng() % 40);
					// Bit 8 starts the channel, so this write comes after the address and count.
					qvipuWrite32(ch + kChcr, (rng() & 0x1FC) | 0x100);
					break;
				}
				case 6:
					// When DMA is switched off it stays off for the following operations until
					// this case turns it on again.
					qvipuSetDmaEnabled(rng() % 4 != 0);
					break;
				default:
					qvipuRead32(0x10002000 + ((rng() % 4) << 4));
					qvipuRead64(0x10002000 + ((rng() % 4) << 4));
					break;
			}
			ExpectInvariants("op");
			ASSERT_LE(host.Run(kBudget), kBudget);
			ExpectInvariants("run");
		}
	}
	// Restores the detected level, so later tests in the process do not depend on the last seed.
	VectorIsaLevel = DetectVectorIsaLevel();
}
