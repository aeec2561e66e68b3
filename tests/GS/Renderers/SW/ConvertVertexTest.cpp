// Vertex conversion: positions, texture coordinates, depth and colour of every
// converter, equal in all three builds.

#include "SWHarness.h"

#include <algorithm>
#include <cmath>

using namespace swr;

namespace
{
	// Runs the vertex converters of the three builds on small arrays and checks the GSVertexSW
	// records against exact values. Context and Vertex make the inputs, and Convert calls one
	// table entry, chosen by primitive class times 8 plus a texture mode, on a buffer filled
	// beforehand with a known byte. That fill reveals the fields and records a converter must
	// leave alone. A build is passed over when the host lacks its instruction set.
	struct Converters
	{
		const GSConvertVertexFn* table;
		Isa isa;
	};
	const Converters kBuilds[] = {{isa_sse4::GSRendererSW::s_converters, Isa::sse4}, {isa_avx::GSRendererSW::s_converters, Isa::avx},
		{isa_avx2::GSRendererSW::s_converters, Isa::avx2}};

	GSDrawingContext Context(u32 ofx, u32 ofy, u32 tw, u32 th, u32 zpsm)
	{
		GSDrawingContext ctx{};
		ctx.XYOFFSET.OFX = ofx;
		ctx.XYOFFSET.OFY = ofy;
		ctx.TEX0.TW = tw;
		ctx.TEX0.TH = th;
		ctx.ZBUF.PSM = zpsm;
		return ctx;
	}
	GSVertex Vertex(u16 x, u16 y, u32 z, float s = 0, float t = 0, float q = 1, u16 u = 0, u16 v = 0, u8 fog = 0)
	{
		GSVertex g{};
		g.X = x;
		g.Y = y;
		g.Z = z;
		g.ST[0] = s;
		g.ST[1] = t;
		g.Q = q;
		g.U = u;
		g.V = v;
		g.FOG = fog;
		g.RGBA[0] = 1;
		g.RGBA[1] = 2;
		g.RGBA[2] = 3;
		g.RGBA[3] = 255;
		return g;
	}
	// The result has one record more than the source. It keeps the 0xA5 fill unless the converter
	// writes past its count, which Untouched can then detect.
	std::vector<GSVertexSW> Convert(const Converters& c, int entry, const GSDrawingContext& ctx, const std::vector<GSVertex>& src)
	{
		std::vector<GSVertexSW> dst(src.size() + 1);
		std::memset(static_cast<void*>(dst.data()), 0xA5, dst.size() * sizeof(GSVertexSW));
		c.table[entry](ctx, dst.data(), src.data(), static_cast<int>(src.size()));
		return dst;
	}
	bool Untouched(const GSVertexSW& v, u8 fill)
	{
		const u8* bytes = reinterpret_cast<const u8*>(&v);
		return std::all_of(bytes, bytes + sizeof(v), [fill](u8 b) { return b == fill; });
	}
	// Sprite records hold a float in the first four of the eight bytes that are a double for
	// triangles, so the bits are copied out instead of reading z.
	float SpriteDepth(const GSVertexSW& v)
	{
		float f[2];
		std::memcpy(f, &v.z, 8);
		return f[0];
	}
} // namespace

TEST(SWConvertVertex, PositionsColoursAndDepth)
{
	GSLocalMemory mem; // fills the format table
	for (const Converters& c : kBuilds)
	{
		if (!HostHas(c.isa))
			continue;
		SCOPED_TRACE(IsaName(c.isa));
		const GSDrawingContext ctx = Context(0x8000, 0x8000, 6, 5, PSMZ24);
		const std::vector<GSVertex> src{Vertex(0x8000, 0x8000, 0xFFFFFFFF, 0, 0, 1, 0, 0, 200), Vertex(0x7FF0, 0x7FE8, 0x12345)};
		const std::vector<GSVertexSW> tri = Convert(c, 2 * 8, ctx, src);
		EXPECT_EQ(tri[0].x, 0.0f);
		EXPECT_EQ(tri[0].y, 0.0f);
		// 0x7FF0 - 0x8000 is -16 sixteenths, hence -1.0, and 0x7FE8 - 0x8000 is -24, hence -1.5.
		EXPECT_EQ(tri[1].x, -1.0f);
		EXPECT_EQ(tri[1].y, -1.5f);
		// Only a double holds this depth exactly; a float would round it to 4294967296.
		EXPECT_EQ(tri[0].z, 4294967295.0);
		EXPECT_EQ(tri[0].colour[0], 128.0f);
		EXPECT_EQ(tri[0].colour[3], 255.0f * 128);
		EXPECT_EQ(tri[0].stqf[3], 200.0f * 128) << "fog x 128";
		EXPECT_EQ(tri[0].rasterizer[0], 0xA5A5A5A5u) << "the extra vector is not written";
		EXPECT_TRUE(Untouched(tri[2], 0xA5)) << "one record past the count untouched";

		// Sprites with a 24-bit depth buffer: Z as signed float, clamped integer.
		const std::vector<GSVertexSW> spr = Convert(c, 3 * 8, ctx, src);
		EXPECT_EQ(SpriteDepth(spr[0]), -1.0f);
		EXPECT_EQ(spr[0].stqu[3], 0x00FFFFFFu);
		EXPECT_EQ(spr[1].stqu[3], 0x12345u);
		const std::vector<GSVertexSW> spr16 = Convert(c, 3 * 8, Context(0, 0, 0, 0, PSMZ16), src);
		// 0x12345 is clamped to the 16-bit maximum; masking would have left 0x2345.
		EXPECT_EQ(spr16[1].stqu[3], 0xFFFFu);
		// Nothing for a count of 0.
		std::vector<GSVertexSW> none(1);
		std::memset(static_cast<void*>(none.data()), 0x5A, sizeof(GSVertexSW));
		c.table[2 * 8](ctx, none.data(), src.data(), 0);
		EXPECT_TRUE(Untouched(none[0], 0x5A));
	}
}

TEST(SWConvertVertex, TextureCoordinates)
{
	for (const Converters& c : kBuilds)
	{
		if (!HostHas(c.isa))
			continue;
		SCOPED_TRACE(IsaName(c.isa));
		const GSDrawingContext ctx = Context(0, 0, 6, 5, PSMZ32);
		const std::vector<GSVertex> src{Vertex(0, 0, 0, 0.5f, 0.25f, 2.0f, 16 * 3, 16 * 7), Vertex(0, 0, 0, 1.0f, 1.0f, 4.0f, 8, 24),
			Vertex(0, 0, 0, 0.5f, 0.5f, 0.0f)};
		// TW = 6 and TH = 5 stand for 64 x 32 texels, and the factor 65536 makes the results 16.16
		// fixed-point values kept in floats. Unequal sizes expose swapped axes.
		const float sx = 65536.0f * 64, sy = 65536.0f * 32;
		const std::vector<GSVertexSW> st = Convert(c, 2 * 8 + 4, ctx, src);
		// This entry leaves S and T undivided and hands Q on as 2.0; the next one divides, so the
		// same S of 0.5 becomes 0.25.
		EXPECT_EQ(st[0].stqf[0], 0.5f * sx);
		EXPECT_EQ(st[0].stqf[1], 0.25f * sy);
		EXPECT_EQ(st[0].stqf[2], 2.0f);
		const std::vector<GSVertexSW> stq = Convert(c, 2 * 8 + 5, ctx, src);
		EXPECT_EQ(stq[0].stqf[0], 0.25f * sx) << "a triangle vertex divides by its own Q";
		EXPECT_TRUE(std::isinf(stq[2].stqf[0])) << "Q = 0 is not special";
		const std::vector<GSVertexSW> uv = Convert(c, 2 * 8 + 6, ctx, src);
		// U = 48 and V = 112 are in sixteenths of a texel, giving 3 and 7 texels.
		EXPECT_EQ(uv[0].stqf[0], 3.0f * 65536);
		EXPECT_EQ(uv[0].stqf[1], 7.0f * 65536);
		// Sprite pairs divide both vertices by the second one's Q; the odd last vertex by its own.
		const std::vector<GSVertexSW> sq = Convert(c, 3 * 8 + 5, ctx, {src[0], src[1]});
		// The second Q is 4, so S becomes 0.125 of the width; the first vertex's own Q of 2 would
		// give 0.25.
		EXPECT_EQ(sq[0].stqf[0], 0.5f / 4.0f * sx);
		EXPECT_EQ(sq[1].stqf[0], 1.0f / 4.0f * sx);
		// Three vertices: the first takes its own Q (an odd number left), the second the third's.
		const std::vector<GSVertexSW> odd = Convert(c, 3 * 8 + 5, ctx, src);
		EXPECT_EQ(odd[0].stqf[0], 0.5f / 2.0f * sx);
		// The second vertex's own Q of 4 would give a finite 0.25, so infinity proves that the
		// third vertex's Q of 0 was used.
		EXPECT_TRUE(std::isinf(odd[1].stqf[0]));
	}
}
