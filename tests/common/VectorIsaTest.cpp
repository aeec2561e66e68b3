// The vector-ISA detector's features: from the cpuid registers, and on this
// host against the flags the kernel reports for the same processor.

#include "common/VectorIsa.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

TEST(VectorIsa, FeaturesFromTheRegisters)
{
	constexpr uint32_t kOsAvx = (1u << 28) | (1u << 27), kFma = 1u << 12;
	constexpr uint32_t kAvx2 = 1u << 5, kBmi1 = 1u << 3, kBmi2 = 1u << 8;
	const struct
	{
		uint32_t maxLeaf, ecx1, ebx7;
		uint64_t xcr0;
		VectorIsaFeatures want;
	} cases[] = {
		{7, kOsAvx | kFma, kAvx2 | kBmi1 | kBmi2, 0x7, {2, true, true, true}},
		{7, kOsAvx | kFma, kBmi1 | kBmi2, 0x7, {1, true, true, true}},
		{7, kOsAvx | kFma, kAvx2 | kBmi1 | kBmi2, 0x3, {0, false, true, true}}, // the system saves no AVX state
		{6, kOsAvx | kFma, kAvx2 | kBmi1 | kBmi2, 0x7, {1, true, false, false}}, // no leaf 7
		{7, kFma, kBmi1, 0x0, {0, false, true, false}},
	};
	for (const auto& c : cases)
	{
		const VectorIsaFeatures f = VectorIsaFeaturesFrom(c.maxLeaf, c.ecx1, c.ebx7, c.xcr0);
		EXPECT_EQ(f.level, c.want.level) << std::hex << c.ecx1 << " " << c.ebx7;
		EXPECT_EQ(f.fma3, c.want.fma3) << std::hex << c.ecx1 << " " << c.ebx7;
		EXPECT_EQ(f.bmi1, c.want.bmi1) << std::hex << c.ecx1 << " " << c.ebx7;
		EXPECT_EQ(f.bmi2, c.want.bmi2) << std::hex << c.ecx1 << " " << c.ebx7;
	}
}

TEST(VectorIsa, HostFeaturesMatchTheKernelsFlags)
{
	std::ifstream in("/proc/cpuinfo");
	ASSERT_TRUE(in) << "/proc/cpuinfo";
	std::set<std::string> flags;
	for (std::string line; std::getline(in, line);)
	{
		if (line.rfind("flags", 0) != 0)
			continue;
		std::istringstream words(line.substr(line.find(':') + 1));
		for (std::string w; words >> w;)
			flags.insert(w);
		break;
	}
	ASSERT_FALSE(flags.empty());
	const VectorIsaFeatures f = HostVectorIsaFeatures();
	const bool avx = flags.count("avx") != 0;
	EXPECT_EQ(f.fma3, avx && flags.count("fma") != 0);
	EXPECT_EQ(f.bmi1, flags.count("bmi1") != 0);
	EXPECT_EQ(f.bmi2, flags.count("bmi2") != 0);
	const bool avx2 = avx && flags.count("avx2") && f.fma3 && f.bmi1 && f.bmi2;
	EXPECT_EQ(f.level, avx2 ? 2 : (avx ? 1 : 0));
}
