// Region clamp with crossed bounds: the upper bound wins, and the texels it
// lands on are decoded before any worker reads them, whatever the worker count.

#include "GS/Renderers/SW/GSTextureCacheSW.h"
#include "SWStreams.h"

using namespace swr;

namespace
{
	// Texel (x, y) of the 64 x 64 test texture.
	u32 Texel(int x, int y) { return u32(x) | (u32(y) << 8) | (0x5Au << 16) | (0x40u << 24); }

	struct CrossedCase
	{
		const char* name;
		u32 wms, minu, maxu;
		u32 wmt, minv, maxv;
		bool linear;
		// The texel a pixel (x, y) of the sprite reads.
		int (*u)(int x);
		int (*v)(int y);
	};

	const CrossedCase kCrossed[] = {
		{"u_crossed", 2, 49, 40, 1, 0, 0, false, [](int) { return 40; }, [](int y) { return y; }},
		{"v_crossed", 1, 0, 0, 2, 30, 20, false, [](int x) { return x; }, [](int) { return 20; }},
		{"both_crossed_linear", 2, 49, 40, 2, 30, 20, true, [](int) { return 40; }, [](int) { return 20; }},
		// Past the texture's width the region reads on in memory: u 70 of a
		// one-page-wide buffer is u 6 of the page row below.
		{"upper_beyond_texture", 2, 100, 70, 1, 0, 0, false, [](int) { return 6; }, [](int y) { return y + 32; }},
		// Coordinates all left of an uncrossed region read its first column.
		{"below_the_region", 2, 40, 50, 1, 0, 0, false, [](int) { return 40; }, [](int y) { return y; }},
	};

	Stream CrossedStream(const CrossedCase& c)
	{
		Stream s = Background(BaseSetup());
		std::vector<u8> tex(64 * 64 * 4);
		for (int y = 0; y < 64; y++)
			for (int x = 0; x < 64; x++)
			{
				const u32 t = Texel(x, y);
				std::memcpy(&tex[size_t(y * 64 + x) * 4], &t, 4);
			}
		s.Upload(kTexBlock, 1, PSMCT32, 0, 0, 64, 64, tex);
		const u64 clamp = u64(c.wms) | (u64(c.wmt) << 2) | (u64(c.minu) << 4) | (u64(c.maxu) << 14) | (u64(c.minv) << 24) |
						  (u64(c.maxv) << 34);
		s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, Tex0(kTexBlock, 1, PSMCT32, 6, 6, 1, 1)},
			{GIF_A_D_REG_TEX1_1, c.linear ? (1u << 5) | (1u << 6) : 0}, {GIF_A_D_REG_CLAMP_1, clamp}});
		s.AD({{GIF_A_D_REG_PRIM, PrimReg(6, false, true, false, false, false, true)}, {GIF_A_D_REG_RGBAQ, Rgbaq(128, 128, 128, 128)},
			{GIF_A_D_REG_UV, Uv(0, 0)}, {GIF_A_D_REG_XYZ2, Xyz(0, 0)}, {GIF_A_D_REG_UV, Uv(16, 16)}, {GIF_A_D_REG_XYZ2, Xyz(16, 16)}});
		return s;
	}

	struct UndecodedFill
	{
		UndecodedFill() { GSTextureCacheSW::Texture::SetUndecodedFill(0xC5); }
		~UndecodedFill() { GSTextureCacheSW::Texture::SetUndecodedFill(-1); }
	};
} // namespace

TEST(SWRegionClamp, CrossedBoundsReadTheUpperBoundAtEveryWorkerCount)
{
	UndecodedFill fill;
	for (const CrossedCase& c : kCrossed)
	{
		const Stream s = CrossedStream(c);
		std::vector<u32> want;
		for (int y = 0; y < 16; y++)
			for (int x = 0; x < 16; x++)
				want.push_back(Texel(c.u(x), c.v(y)));
		for (Isa isa : kIsas)
		{
			if (!HostHas(isa))
				continue;
			for (int threads : {0, 1, 2, 4, 7})
			{
				SCOPED_TRACE(std::string(c.name) + " " + IsaName(isa) + " threads " + std::to_string(threads));
				const std::vector<u32> got = Pixels(RunSW(s, isa, threads), PSMCT32, 0, 4, 16, 16);
				std::string first;
				EXPECT_EQ(CountDifferent(got, want, 16, 0, &first), 0) << first;
			}
		}
	}
}
