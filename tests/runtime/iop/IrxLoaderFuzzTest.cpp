// Broken images must be refused or loaded, never crash the loader.

#include "CrossTools.h"
#include "IopMachine.h"

#include <gtest/gtest.h>

#include <random>
#include "support/ToolSkip.h"

using namespace kw2x::iop::detail;
using namespace iop_test;

TEST(IrxLoaderFuzz, MutatedObjectsNeverCrash)
{
	if (!haveTool("mipsel-linux-gnu-gcc"))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("cross toolchain missing");
	TempDir dir;
	const std::string src = std::string(BRONTAL_SOURCE_DIR) + "/tests/runtime/iop/fixtures/reloc.S";
	ASSERT_TRUE(run("mipsel-linux-gnu-gcc -march=r3000 -mfp32 -msoft-float -mno-abicalls -fno-pic -c -o " +
						(dir / "r.o").string() + " " + src,
		dir / "cc.log"));
	const auto original = readBytes(dir / "r.o");
	ASSERT_GT(original.size(), 52u);

	std::mt19937 rng(7);
	IopMemory mem;
	int placed = 0;
	for (int round = 0; round < 400; ++round)
	{
		auto image = original;
		const int edits = 1 + static_cast<int>(rng() % 8);
		for (int e = 0; e < edits; ++e)
		{
			const size_t at = rng() % image.size();
			switch (rng() % 4)
			{
			case 0: image[at] = static_cast<uint8_t>(rng()); break;
			case 1: image[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
			case 2:
				for (size_t i = 0; i < 4 && at + i < image.size(); ++i)
					image[at + i] = 0xFF;
				break;
			default: image.resize(std::max<size_t>(1, at)); break;
			}
		}
		// Keep the header mostly sane half of the time so the deeper paths run.
		if (round % 2 && image.size() >= 52)
			std::copy(original.begin(), original.begin() + 24, image.begin());
		const auto p = placeIrxImage(image, mem, 0x10000 + (rng() % 0x100000));
		placed += p.status == 0;
	}
	EXPECT_GT(placed, 0);

	// Broken headers through the reader of EE buffers (the image is then
	// placed, not started: a mangled start function may loop for its budget).
	Machine x;
	for (int round = 0; round < 300; ++round)
	{
		auto image = original;
		for (int e = 0; e < 3; ++e)
			image[rng() % 64] = static_cast<uint8_t>(rng());
		if (round % 3 == 0)
			image[32 + rng() % 20] = 0xFF;
		x.host.zeroEeMemory(0, 0x10000);
		x.host.writeEeMemory(0x100, image.data(), image.size());
		if (auto read = x.m.readIrxImageFromEe(0x100))
		{
			EXPECT_LE(read->size(), 0x4000000u);
			placeIrxImage(*read, x.mem, 0x10000);
		}
	}
}
