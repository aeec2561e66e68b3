// Random draws built by the software renderer's key rules, drawn by every ISA
// copy of the reference span routine on the same random local memory: the
// 4-lane and 8-lane copies must leave all 4 MiB identical. Gradients are
// chosen so that every interpolated value is exact in both group widths.

#include "ScanlineFuzzDraw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace swtest;

namespace
{
	TEST(ScanlineFuzz, EveryIsaCopyDrawsTheSameMemory)
	{
		if (!HostHasAvx2())
			GTEST_SKIP() << "host lacks avx2 and fma";
		GSProcessorFeatures& features = GetGSProcessorFeatures();
		const GSProcessorFeatures saved = features;
		Runner runner;
		std::vector<uint8_t> start(kLocalMemorySize), mem[3];
		for (auto& m : mem)
			m.resize(kLocalMemorySize);
		int computed = 0, changed = 0;
		for (uint32_t seed = 1; seed <= 300; seed++)
		{
			Fuzz f(seed);
			const FuzzDraw fd = MakeDraw(f);
			for (size_t i = 0; i < start.size(); i += 4)
			{
				const uint32_t r = f.U32();
				std::memcpy(&start[i], &r, 4);
			}
			for (bool fma : {false, true})
			{
				// Nothing is fused, with FMA or without: the LOD rows agree too.
				features.hasFMA = fma;
				for (int i = 0; i < 3; i++)
				{
					mem[i] = start;
					runner.Run(kIsas[i], fd.draw, mem[i].data(), fd.spans);
				}
				for (int i = 1; i < 3; i++)
				{
					ASSERT_TRUE(mem[i] == mem[0]) << "seed " << seed << " fma " << fma << " " << IsaName(kIsas[i]) << " key "
												  << std::hex << fd.draw.key.key << " " << DescribeScanlineKey(fd.draw.key.key);
				}
			}
			computed += fd.computedLod;
			changed += mem[0] != start;
		}
		features = saved;
		// The sample must reach the level-of-detail code and mostly draw.
		EXPECT_GT(computed, 10);
		EXPECT_GT(changed, 150);
	}
} // namespace
