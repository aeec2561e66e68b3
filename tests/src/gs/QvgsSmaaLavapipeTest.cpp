// The SMAA passes run for real: the shader library with its entry points,
// compiled by glslang's HLSL front end, draws the three passes on lavapipe
// (validation on) with the generated tables. A straight edge comes out as it
// went in; a staircase of eight-pixel steps comes out with the ramps of the
// line through the middles of the steps, and the same mirrored, transposed
// and with its colours inverted; a 45-degree edge is cut along the middle of
// its steps on either diagonal.

#include "tests/src/gs/SmaaWholePasses.h"

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>


namespace
{
	constexpr u32 kN = 64;
	using Picture = std::vector<u8>; // kN x kN grey levels

	class SmaaLavapipe : public vktest::VulkanInstanceTest
	{
	protected:
		// The three passes over a grey picture; the destination's grey levels.
		Picture Run(const Picture& grey)
		{
			std::vector<u8> rgba(size_t(kN) * kN * 4);
			for (size_t i = 0; i < grey.size(); i++)
				rgba[i * 4] = rgba[i * 4 + 1] = rgba[i * 4 + 2] = grey[i], rgba[i * 4 + 3] = 255;
			const std::vector<u8> drawn = vktest::RunSmaaWhole(setup, kN, kN, rgba, 0.1f);
			Picture out(grey.size());
			for (size_t i = 0; i < out.size(); i++)
				out[i] = drawn[i * 4 + 1];
			return out;
		}

		static Picture Make(const std::function<u8(u32 x, u32 y)>& f)
		{
			Picture p(size_t(kN) * kN);
			for (u32 y = 0; y < kN; y++)
				for (u32 x = 0; x < kN; x++)
					p[y * kN + x] = f(x, y);
			return p;
		}
		static Picture Map(const Picture& in, const std::function<u8(const Picture&, u32 x, u32 y)>& f)
		{
			return Make([&](u32 x, u32 y) { return f(in, x, y); });
		}
		static u8 At(const Picture& p, u32 x, u32 y) { return p[y * kN + x]; }
		static int MaxDifference(const Picture& a, const Picture& b)
		{
			int worst = 0;
			for (size_t i = 0; i < a.size(); i++)
				worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
			return worst;
		}
	};

	// Black above, white below; the first white row is 24 + x / 8, so the
	// middle steps are Z-shaped lines eight pixels long.
	u8 Staircase(u32 x, u32 y)
	{
		return y >= 24 + x / 8 ? 255 : 0;
	}
} // namespace

TEST_F(SmaaLavapipe, AStraightEdgeStaysAndAStaircaseGetsItsRamps)
{
	if (std::system("command -v glslangValidator >/dev/null 2>&1") != 0)
		TESTSUPPORT_SKIP_WITHOUT_TOOL("glslangValidator is not installed");
	CreateDevice();

	const Picture straight = Make([](u32, u32 y) { return y >= 30 ? u8(255) : u8(0); });
	EXPECT_EQ(MaxDifference(Run(straight), straight), 0);

	const Picture stairs = Make(Staircase);
	const Picture out = Run(stairs);
	// Rows away from the steps do not change.
	for (u32 y = 0; y < kN; y++)
		for (u32 x = 0; x < kN; x++)
		{
			const u32 first = 24 + x / 8;
			if (y + 1 < first || y > first)
			{
				ASSERT_EQ(At(out, x, y), At(stairs, x, y)) << x << "," << y;
			}
		}
	// The middle steps: the line from half a pixel up at a step's left end to
	// half a pixel down at its right end takes (i + 1/2) / 8 - 1/2 of the
	// white pixel i in the right half and gives the black one above pixel
	// 7 - i as much. The table's square-root spacing is read bilinearly,
	// which costs a few levels.
	for (u32 step = 2; step < 6; step++)
		for (u32 i = 0; i < 8; i++)
		{
			const u32 x = step * 8 + i, white = 24 + step;
			const double taken = i >= 4 ? (i + 0.5) / 8.0 - 0.5 : 0.0;
			const double given = i < 4 ? (7 - i + 0.5) / 8.0 - 0.5 : 0.0;
			EXPECT_NEAR(At(out, x, white), 255.0 * (1.0 - taken), 6.0) << "white pixel " << i << " of step " << step;
			EXPECT_NEAR(At(out, x, white - 1), 255.0 * given, 6.0) << "black pixel " << i << " of step " << step;
		}

	// The same picture mirrored, transposed and inverted comes out the same
	// way (within the rounding of the bilinear fetches).
	auto mirror = [](const Picture& p, u32 x, u32 y) { return At(p, kN - 1 - x, y); };
	auto transpose = [](const Picture& p, u32 x, u32 y) { return At(p, y, x); };
	auto invert = [](const Picture& p, u32 x, u32 y) { return u8(255 - At(p, x, y)); };
	EXPECT_LE(MaxDifference(Run(Map(stairs, mirror)), Map(out, mirror)), 2) << "mirrored";
	EXPECT_LE(MaxDifference(Run(Map(stairs, transpose)), Map(out, transpose)), 2) << "transposed";
	EXPECT_LE(MaxDifference(Run(Map(stairs, invert)), Map(out, invert)), 2) << "inverted";
}

TEST_F(SmaaLavapipe, ADiagonalEdgeIsCutAlongTheMiddleOfItsSteps)
{
	if (std::system("command -v glslangValidator >/dev/null 2>&1") != 0)
		TESTSUPPORT_SKIP_WITHOUT_TOOL("glslangValidator is not installed");
	CreateDevice();
	// Black above the anti-diagonal, white from it on: each white pixel on it
	// has an edge on its left and on top. The line through the middles of the
	// steps cuts an eighth off it and off the black pixel above it.
	const Picture diagonal = Make([](u32 x, u32 y) { return x + y >= kN ? u8(255) : u8(0); });
	const Picture out = Run(diagonal);
	for (u32 x = 16; x < 48; x++)
	{
		const u32 y = kN - x;
		EXPECT_NEAR(At(out, x, y), 255.0 * 7.0 / 8.0, 2.0) << "white pixel at " << x;
		EXPECT_NEAR(At(out, x, y - 1), 255.0 / 8.0, 2.0) << "black pixel at " << x;
		EXPECT_EQ(At(out, x, y + 1), 255) << x;
		EXPECT_EQ(At(out, x, y - 2), 0) << x;
	}
	// The other diagonal, through its own search: the same cut, and near the
	// ends the same taper on the white pixels. (The black pixels there differ:
	// on this diagonal each has its own vertical edge, which blends them
	// sideways.)
	auto mirror = [](const Picture& p, u32 x, u32 y) { return At(p, kN - 1 - x, y); };
	const Picture mirrored = Run(Map(diagonal, mirror)), expected = Map(out, mirror);
	for (u32 x = 0; x + 1 < kN; x++)
	{
		EXPECT_NEAR(At(mirrored, x, x + 1), At(expected, x, x + 1), 2.0) << "white pixel at " << x;
		if (x >= 16 && x < 48)
		{
			EXPECT_NEAR(At(mirrored, x, x), At(expected, x, x), 2.0) << "black pixel at " << x;
		}
	}
	// The taper is there to be compared.
	EXPECT_LT(At(out, 2, kN - 2), 255.0 * 7.0 / 8.0 - 8.0);
}
