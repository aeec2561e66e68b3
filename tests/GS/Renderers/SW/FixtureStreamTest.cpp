// Fixture streams through the software renderer: every build, worker count and
// band height writes the same local memory, and the picture matches the CPU
// back end's.

#include "SWStreams.h"

using namespace swr;

namespace
{
	class SWFixtureStream : public ::testing::TestWithParam<int>
	{
	};

	const std::vector<NamedStream>& Streams()
	{
		static const std::vector<NamedStream> s = AllStreams();
		return s;
	}

	std::string Describe(const std::vector<u8>& a, const std::vector<u8>& b)
	{
		for (size_t i = 0; i < a.size(); i++)
			if (a[i] != b[i])
				return "first difference at byte " + std::to_string(i) + " (page " + std::to_string(i >> 13) + ")";
		return "equal";
	}
} // namespace

TEST_P(SWFixtureStream, EveryWorkerCountAndBandHeightWritesTheSameMemory)
{
	const NamedStream& ns = Streams()[static_cast<size_t>(GetParam())];
	auto run = [&](Isa isa, int threads, int band) {
		return RunSW(ns.stream, isa, threads, band, [&](GSRenderer& r) {
			EXPECT_TRUE(PageUsesClear(r)) << ns.name << " threads " << threads;
			WithRenderer(r, [&](auto& sw) { EXPECT_EQ(sw.Rasterizer()->SkippedDraws(), 0u); });
		});
	};
	const std::vector<u8> ref = run(Isa::sse4, 0, 4);
	// The stream draws: most of the frame is not the background colour.
	const std::vector<u32> frame = Pixels(ref, ns.fpsm, 0, 4, 256, 256);
	size_t drawn = 0;
	for (u32 p : frame)
		drawn += p != frame[255 * 256 + 255] ? 1 : 0;
	EXPECT_GT(drawn, 2000u) << ns.name;
	for (int threads = 1; threads <= 7; threads++)
	{
		const std::vector<u8> got = run(Isa::sse4, threads, 4);
		EXPECT_TRUE(got == ref) << ns.name << " with " << threads << " workers: " << Describe(got, ref);
	}
	for (int band = 1; band <= 8; band++)
	{
		const std::vector<u8> got = run(Isa::sse4, 3, band);
		EXPECT_TRUE(got == ref) << ns.name << " with band shift " << band << ": " << Describe(got, ref);
	}
	if (HostHas(Isa::avx))
	{
		const std::vector<u8> got = run(Isa::avx, 2, 4);
		EXPECT_TRUE(got == ref) << ns.name << " isa_avx: " << Describe(got, ref);
	}
	if (HostHas(Isa::avx2))
	{
		// Eight lanes step as two groups of four and nothing is fused: bit for bit.
		const std::vector<u8> got = run(Isa::avx2, 2, 4);
		EXPECT_TRUE(got == ref) << ns.name << " isa_avx2: " << Describe(got, ref);
	}
}

INSTANTIATE_TEST_SUITE_P(Streams, SWFixtureStream, ::testing::Range(0, static_cast<int>(AllStreams().size())),
	[](const ::testing::TestParamInfo<int>& info) { return AllStreams()[static_cast<size_t>(info.param)].name; });

TEST(SWFixtureStreamCpu, AreasMatchTheCpuBackEnd)
{
	struct Case
	{
		const char* name;
		Stream stream;
		u32 fbw;
		int w, h;
	};
	const std::vector<Case> cases = {{"areas", Areas(), 8, 512, 448}, {"texture_C_32", Textured(PSMCT32, false, 1, 0, false), 4, 256, 256}};
	for (const Case& c : cases)
	{
		const std::vector<u8> cpu = RunCpu(c.stream);
		const std::vector<u8> sw = RunSW(c.stream, Isa::sse4, 2);
		std::string first;
		const int diff = CountDifferent(Pixels(sw, PSMCT32, 0, c.fbw, c.w, c.h), Pixels(cpu, PSMCT32, 0, c.fbw, c.w, c.h), c.w, 2, &first);
		EXPECT_LE(diff, c.w * c.h / 200) << c.name << ": " << diff << " pixels, first " << first;
	}
}

// Triangles a few rows high, many inside one band and many across a band's
// edge, plain and antialiased: each band set draws exactly its rows of them.
TEST(SWFixtureStreamBands, SmallTrianglesAreDrawnAlikeByEveryBandSet)
{
	Stream s = Background(BaseSetup());
	s.Write(GIF_A_D_REG_ALPHA_1, 0x44);
	for (int aa = 0; aa < 2; aa++)
		for (int i = 0; i < 120; i++)
		{
			const float x = static_cast<float>((i * 37) % 240) + 0.3125f * static_cast<float>(i % 4);
			const float y = static_cast<float>((i * 29 + aa * 7) % 248) + 0.1875f * static_cast<float>(i % 5);
			const float h = 1.0f + static_cast<float>(i % 6);
			s.AD({{GIF_A_D_REG_PRIM, PrimReg(3, true, false, false, aa != 0, aa != 0)}, {GIF_A_D_REG_RGBAQ, Rgbaq(u8(i * 2), 200, u8(255 - i), 128)},
				{GIF_A_D_REG_XYZ2, Xyz(x, y, 100)}, {GIF_A_D_REG_RGBAQ, Rgbaq(9, u8(i), 70, 128)}, {GIF_A_D_REG_XYZ2, Xyz(x + 13.5f, y + h * 0.5f, 200)},
				{GIF_A_D_REG_XYZ2, Xyz(x + 4.25f, y + h, 300)}});
		}
	const std::vector<u8> ref = RunSW(s, Isa::sse4, 0, 4);
	const std::vector<u32> frame = Pixels(ref, PSMCT32, 0, 4, 256, 256);
	size_t drawn = 0;
	for (u32 p : frame)
		drawn += p != frame[255 * 256 + 255] ? 1 : 0;
	EXPECT_GT(drawn, 3000u);
	for (int band = 1; band <= 8; band++)
		for (int threads : {1, 2, 4, 7})
		{
			const std::vector<u8> got = RunSW(s, Isa::sse4, threads, band);
			EXPECT_TRUE(got == ref) << threads << " workers, band shift " << band << ": " << Describe(got, ref);
		}
}

// Random triangles, Gouraud with depth and fog, and perspective-textured with
// bilinear filtering, at fractional positions: every ISA copy draws them bit
// for bit alike, whichever lane of a group a span starts on.
TEST(SWFixtureStreamIsa, RandomTrianglesAreDrawnAlikeByEveryIsaCopy)
{
	for (u32 seed : {1u, 2u, 3u})
	{
		std::mt19937 rng(seed);
		std::uniform_real_distribution<float> pos(-20.0f, 276.0f), st(0.0f, 2.0f), q(0.25f, 4.0f);
		auto byte = [&] { return static_cast<u32>(rng() & 0xFF); };
		Stream s = Textured(PSMCT32, true, 1, 0, false);
		s.Write(GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, 2));
		s.Write(GIF_A_D_REG_FOGCOL, 0x30A050);
		for (int i = 0; i < 40; i++)
		{
			const bool textured = i % 2 != 0;
			s.Write(GIF_A_D_REG_PRIM, PrimReg(3, true, textured, !textured));
			for (int v = 0; v < 3; v++)
			{
				const float qv = textured ? q(rng) : 1.0f;
				s.Write(GIF_A_D_REG_RGBAQ, Rgbaq(byte(), byte(), byte(), 128, qv));
				if (textured)
					s.Write(GIF_A_D_REG_ST, St(st(rng) * qv, st(rng) * qv));
				s.Write(GIF_A_D_REG_FOG, u64(byte()) << 56);
				s.Write(GIF_A_D_REG_XYZ2, Xyz(std::max(pos(rng), 0.0f), std::max(pos(rng), 0.0f), static_cast<u32>(rng() & 0xFFFFFF)));
			}
		}
		const std::vector<u8> ref = RunSW(s, Isa::sse4, 0, 4);
		const std::vector<u32> frame = Pixels(ref, PSMCT32, 0, 4, 256, 256);
		size_t drawn = 0;
		for (u32 p : frame)
			drawn += p != frame[255 * 256 + 255] ? 1 : 0;
		EXPECT_GT(drawn, 10000u) << "seed " << seed;
		for (Isa isa : {Isa::avx, Isa::avx2})
		{
			if (!HostHas(isa))
				continue;
			for (int threads : {0, 3})
			{
				const std::vector<u8> got = RunSW(s, isa, threads, 4);
				EXPECT_TRUE(got == ref) << "seed " << seed << " " << IsaName(isa) << " with " << threads << " workers: " << Describe(got, ref);
			}
		}
	}
}
