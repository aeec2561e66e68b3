// The CPU back end's rasteriser and pixel pipeline: coverage of each
// primitive, and per-pixel truth tables computed here for the depth test,
// alpha test, destination alpha test, blending, FBA and the frame mask.

#include "runtime/gs/GSCpuBackend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace
{
	struct Raster
	{
		std::vector<uint8_t> mem = std::vector<uint8_t>(0x400000, 0);
		std::unique_ptr<GSCpuBackend> be = std::make_unique<GSCpuBackend>();
		Raster() { be->bindVram(mem.data(), static_cast<uint32_t>(mem.size())); }

		// Frame at page 0 (PSMCT32, width 64), depth at page 100 (PSMZ32).
		static GSDrawRecord record(uint8_t type, uint8_t count)
		{
			GSDrawRecord r;
			r.count = count;
			r.prim.type = type;
			r.context.fbw = 1;
			r.context.scx1 = 63;
			r.context.scy1 = 63;
			r.context.zbp = 100;
			r.context.zpsm = 0x30;
			r.context.test = 1u << 17; // ZTST ALWAYS
			for (GSFrontEndVertex& v : r.vertices)
			{
				v.r = 10;
				v.g = 20;
				v.b = 30;
				v.a = 40;
			}
			return r;
		}
		uint32_t frame(uint32_t x, uint32_t y) { return be->readPixel(0x00, 0, 1, x, y); }
		uint32_t depth(uint32_t x, uint32_t y) { return be->readPixel(0x30, 100 * 32, 1, x, y); }
		std::set<std::pair<int, int>> covered()
		{
			std::set<std::pair<int, int>> s;
			for (int y = 0; y < 64; y++)
				for (int x = 0; x < 64; x++)
					if (frame(x, y))
						s.insert({x, y});
			return s;
		}
	};

	void at(GSFrontEndVertex& v, float x, float y, double z = 0)
	{
		v.x = x;
		v.y = y;
		v.z = z;
	}
} // namespace

TEST(GSRaster, SpriteCoverage)
{
	struct Case
	{
		float x0, y0, x1, y1;
		int minX, minY, maxX, maxY;
	};
	// Pixels from the low edge up to, not including, the high one: a sprite
	// of no width covers none (max below min).
	for (const Case& c : {Case{10, 10, 20, 20, 10, 10, 19, 19}, Case{10, 10, 11, 11, 10, 10, 10, 10},
			 Case{10, 10, 10, 10, 10, 10, 9, 9}, Case{20, 5, 10, 8, 10, 5, 19, 7}})
	{
		Raster r;
		GSDrawRecord d = Raster::record(6, 2);
		at(d.vertices[0], c.x0, c.y0);
		at(d.vertices[1], c.x1, c.y1);
		r.be->draw(d);
		std::set<std::pair<int, int>> want;
		for (int y = c.minY; y <= c.maxY; y++)
			for (int x = c.minX; x <= c.maxX; x++)
				want.insert({x, y});
		EXPECT_EQ(r.covered(), want) << c.x0 << "," << c.y0;
	}
}

TEST(GSRaster, LinesTrianglesAndPoints)
{
	{
		Raster r;
		GSDrawRecord d = Raster::record(1, 2);
		at(d.vertices[1], 3, 1);
		r.be->draw(d);
		EXPECT_EQ(r.covered(), (std::set<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 1}, {3, 1}}));
	}
	{
		Raster r; // all three vertices on one line
		GSDrawRecord d = Raster::record(3, 3);
		at(d.vertices[1], 5, 5);
		at(d.vertices[2], 10, 10);
		r.be->draw(d);
		EXPECT_TRUE(r.covered().empty());
	}
	{
		Raster r; // of two triangles sharing the diagonal, the one whose left edge it is writes its pixels
		GSDrawRecord a = Raster::record(3, 3);
		at(a.vertices[1], 10, 0);
		at(a.vertices[2], 10, 10);
		r.be->draw(a);
		for (int i = 0; i < 10; i++)
			EXPECT_EQ(r.frame(i, i), 0x281E140Au) << i;
		GSDrawRecord b = Raster::record(3, 3);
		at(b.vertices[1], 0, 10);
		at(b.vertices[2], 10, 10);
		b.vertices[2].r = 99;
		r.be->draw(b);
		for (int i = 0; i < 10; i++)
			EXPECT_EQ(r.frame(i, i) & 0xFF, 10u) << i;
		EXPECT_EQ(r.frame(1, 8) & 0xFF, 99u);
		EXPECT_EQ(r.frame(8, 1) & 0xFF, 10u);
	}
	{
		Raster r; // a point with XYOFFSET in whole pixels
		GSDrawRecord d = Raster::record(0, 1);
		d.context.ofx = 16 * 3 + 7;
		at(d.vertices[0], 8.9f, 2);
		r.be->draw(d);
		EXPECT_EQ(r.covered(), (std::set<std::pair<int, int>>{{5, 2}}));
		GSDrawRecord none = Raster::record(0, 0);
		r.be->draw(none);
	}
}

TEST(GSRaster, DepthTestTruthTable)
{
	for (uint32_t ztst = 0; ztst < 4; ztst++)
		for (uint32_t stored : {100u, 200u})
			for (uint32_t z : {100u, 150u, 250u})
			{
				Raster r;
				r.be->writePixel(0x30, 100 * 32, 1, 1, 1, stored);
				GSDrawRecord d = Raster::record(0, 1);
				d.context.test = ztst << 17;
				at(d.vertices[0], 1, 1, z);
				r.be->draw(d);
				const bool pass = ztst == 1 || (ztst == 2 && z >= stored) || (ztst == 3 && z > stored);
				EXPECT_EQ(r.frame(1, 1) != 0, pass) << ztst << " " << stored << " " << z;
				EXPECT_EQ(r.depth(1, 1), pass ? z : stored);
			}
}

TEST(GSRaster, AlphaTestTruthTable)
{
	Raster r;
	for (uint32_t atst = 0; atst < 8; atst++)
		for (uint32_t afail = 0; afail < 4; afail++)
			for (uint32_t psm : {0x00u, 0x02u})
				for (int alpha : {39, 40, 41})
				{
					r.be->writePixel(0x00, 0, 1, 1, 1, 0);
					r.be->writePixel(0x30, 100 * 32, 1, 1, 1, 0);
					r.be->writePixel(psm, 0, 1, 1, 1, psm ? 0x8000 : 0xAB000000u);
					GSDrawRecord d = Raster::record(0, 1);
					d.context.psm = static_cast<uint8_t>(psm);
					d.context.test = 1u | (atst << 1) | (40u << 4) | (afail << 12) | (1u << 17);
					d.vertices[0].a = static_cast<uint8_t>(alpha);
					at(d.vertices[0], 1, 1, 77);
					r.be->draw(d);
					const bool pass = atst == 1 || (atst == 2 && alpha < 40) || (atst == 3 && alpha <= 40)
						|| (atst == 4 && alpha == 40) || (atst == 5 && alpha >= 40) || (atst == 6 && alpha > 40)
						|| (atst == 7 && alpha != 40);
					bool fb = pass || afail == 1 || afail == 3;
					const bool zb = pass || afail == 2;
					const uint32_t got = r.be->readPixel(psm, 0, 1, 1, 1);
					uint32_t want;
					if (psm == 0)
					{
						want = fb ? 0x001E140Au | (uint32_t(alpha) << 24) : 0xAB000000u;
						if (!pass && afail == 3)
							want = 0xAB1E140Au; // RGB only: the stored alpha stays
					}
					else
						want = fb ? (10 >> 3) | ((20 >> 3) << 5) | ((30 >> 3) << 10) : 0x8000;
					EXPECT_EQ(got, want) << atst << " " << afail << " " << psm << " " << alpha;
					EXPECT_EQ(r.depth(1, 1), zb ? 77u : 0u) << atst << " " << afail;
				}
}

TEST(GSRaster, DestinationAlphaBlendFbaAndMask)
{
	// DATE: a pixel is drawn only where the stored alpha bit equals DATM.
	for (uint32_t datm : {0u, 1u})
		for (uint32_t psm : {0x00u, 0x0Au})
		{
			Raster r;
			r.be->writePixel(psm, 0, 1, 1, 1, psm ? 0x8000 : 0x80000000u);
			GSDrawRecord d = Raster::record(0, 2);
			d.count = 1;
			d.context.psm = static_cast<uint8_t>(psm);
			d.context.test = (1u << 14) | (datm << 15) | (1u << 17);
			at(d.vertices[0], 1, 1);
			r.be->draw(d);
			at(d.vertices[0], 2, 1);
			r.be->draw(d);
			const bool drawnOnSet = datm == 1;
			EXPECT_EQ(r.be->readPixel(psm, 0, 1, 1, 1) != (psm ? 0x8000u : 0x80000000u), drawnOnSet) << datm;
			EXPECT_EQ(r.be->readPixel(psm, 0, 1, 2, 1) != 0, !drawnOnSet) << datm;
		}

	// Blending: every A, B, C, D selector against the formula, with PABE;
	// COLCLAMP 1 clamps the result, 0 keeps its low byte.
	const int cs[3] = {10, 20, 30}, cd[3] = {200, 100, 50};
	Raster r;
	for (uint32_t colclamp : {0u, 1u})
		for (uint32_t sel = 0; sel < 256; sel++)
			for (uint32_t pabe : {0u, 1u})
				for (int as : {40, 200})
				{
					r.be->writePixel(0, 0, 1, 1, 1, 0x60000000u | (50u << 16) | (100u << 8) | 200u);
					GSDrawRecord d = Raster::record(0, 1);
					d.prim.abe = 1;
					d.pabe = static_cast<uint8_t>(pabe);
					d.colclamp = colclamp;
					d.context.alpha = sel | (0x55ull << 32);
					d.vertices[0].a = static_cast<uint8_t>(as);
					at(d.vertices[0], 1, 1);
					r.be->draw(d);
					const bool blend = pabe == 0 || (as & 0x80);
					auto pick = [&](uint32_t s, int i) { return s == 0 ? cs[i] : s == 1 ? cd[i] : 0; };
					const uint32_t a = sel & 3, b = (sel >> 2) & 3, c = (sel >> 4) & 3, dd = (sel >> 6) & 3;
					const int cc = c == 0 ? as : c == 1 ? 0x60 : 0x55;
					uint32_t want = uint32_t(as) << 24;
					for (int i = 0; i < 3; i++)
					{
						const int sum = pick(dd, i) + (((pick(a, i) - pick(b, i)) * cc) >> 7);
						const int v = blend ? (colclamp ? std::clamp(sum, 0, 255) : sum & 255) : cs[i];
						want |= uint32_t(v) << (8 * i);
					}
					ASSERT_EQ(r.frame(1, 1), want) << sel << " " << pabe << " " << as << " " << colclamp;
				}

	// FBA sets alpha bit 7 (not for PSMCT24); FBMSK keeps the masked bits.
	for (uint32_t fba : {0u, 1u})
		for (uint32_t mask : {0u, 0xFF00FF00u})
		{
			Raster r;
			r.be->writePixel(0, 0, 1, 1, 1, 0x11223344u);
			GSDrawRecord d = Raster::record(0, 1);
			d.context.fba = fba;
			d.context.fbmsk = mask;
			at(d.vertices[0], 1, 1);
			r.be->draw(d);
			const uint32_t src = 0x281E140Au | (fba ? 0x80000000u : 0u);
			EXPECT_EQ(r.frame(1, 1), (0x11223344u & mask) | (src & ~mask)) << fba << " " << mask;
		}
}

TEST(GSRaster, TexturesClutAndFog)
{
	Raster r;
	// A PSMT8 texture at block 64 whose texel (0, 0) is index 0x35; a 32-bit
	// CLUT with csm 0 and csa 15 reads entry 240 | 5.
	r.be->writePixel(0x13, 64, 1, 0, 0, 0x35);
	const uint32_t h = (245 & ~0x18u) | ((245 & 8) << 1) | ((245 & 0x10) >> 1);
	r.be->writePixel(0x00, 96, 1, h & 15, h / 16, 0xC0A0B0D0u);
	GSContextRegs tex;
	tex.texPsm = 0x13;
	tex.cbp = 96;
	tex.cld = 1;
	r.be->loadClut(tex, GSTexClutRegs{});
	GSDrawRecord d = Raster::record(6, 2);
	d.prim.tme = 1;
	d.prim.fst = 1;
	d.context.tbp0 = 64;
	d.context.tbw = 2;
	d.context.texPsm = 0x13;
	d.context.tcc = 1;
	d.context.tfx = 1; // DECAL
	d.context.csa = 15;
	at(d.vertices[0], 0, 0);
	at(d.vertices[1], 1, 1);
	d.vertices[1].u = 16;
	d.vertices[1].v = 16;
	r.be->draw(d);
	EXPECT_EQ(r.frame(0, 0), 0xC0A0B0D0u);

	// An unknown texture format samples opaque magenta.
	d.context.texPsm = 0x09;
	at(d.vertices[0], 2, 0);
	at(d.vertices[1], 3, 1);
	r.be->draw(d);
	EXPECT_EQ(r.frame(2, 0), 0xFFFF00FFu);

	// MODULATE with the vertex colour, then fog towards FOGCOL.
	r.be->writePixel(0x00, 64, 1, 0, 0, 0x80FF4020u);
	r.be->invalidateReadCache(); // the texture page is cached from the first draw
	d.context.texPsm = 0x00;
	d.context.tfx = 0;
	d.prim.fge = 1;
	d.fcr = 0xFF;
	d.vertices[1].fog = 128;
	for (GSFrontEndVertex& v : d.vertices)
	{
		v.r = v.g = v.b = 0x80;
		v.a = 0x40;
	}
	at(d.vertices[0], 4, 0);
	at(d.vertices[1], 5, 1);
	d.vertices[0].u = d.vertices[0].v = 0;
	d.vertices[1].u = d.vertices[1].v = 16;
	r.be->draw(d);
	const int red = 0x20 * 128 / 256 + ((0xFF * 127) >> 8), green = 0x40 * 128 / 256, blue = 0xFF * 128 / 256;
	EXPECT_EQ(r.frame(4, 0), uint32_t(red) | (uint32_t(green) << 8) | (uint32_t(blue) << 16) | (0x40u << 24));
}

TEST(GSRaster, GuestFloatsSaturate)
{
	// NaN, infinite and tiny coordinates reach the sampler and the rasteriser
	// as guest bits; they must neither crash nor overflow a conversion.
	const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
		-std::numeric_limits<float>::infinity(), 1e-30f, -1e30f};
	for (float f : bad)
		for (uint8_t type : {uint8_t(0), uint8_t(1), uint8_t(3), uint8_t(6)})
			for (uint8_t bilinear : {uint8_t(0), uint8_t(1)})
			{
				Raster r;
				GSDrawRecord d = Raster::record(type, type == 3 ? 3 : type == 0 ? 1 : 2);
				d.prim.tme = type != 1;
				d.bilinear = bilinear;
				d.context.texPsm = 0x00;
				d.texWidth = d.texHeight = 64;
				at(d.vertices[0], 1, 1, f);
				at(d.vertices[1], 9, 3, f);
				at(d.vertices[2], 3, 9, f);
				for (GSFrontEndVertex& v : d.vertices)
				{
					v.s = f;
					v.t = f;
					v.q = f;
				}
				r.be->draw(d);
				if (type == 6)
				{
					at(d.vertices[1], f, f);
					r.be->draw(d);
				}
			}
	SUCCEED();
}

TEST(GSRaster, TextureFunctionTruthTable)
{
	// Each TFX with and without TCC on a texel and vertex colour whose
	// products overflow a channel in some lanes and not in others.
	const int ct[4] = {200, 40, 255, 150}, cv[4] = {200, 90, 0, 180};
	const uint32_t texel = uint32_t(ct[0]) | uint32_t(ct[1]) << 8 | uint32_t(ct[2]) << 16 | uint32_t(ct[3]) << 24;
	for (uint8_t tfx = 0; tfx < 4; tfx++)
		for (uint8_t tcc : {uint8_t(0), uint8_t(1)})
		{
			Raster r;
			r.be->writePixel(0x00, 64, 1, 0, 0, texel);
			GSDrawRecord d = Raster::record(6, 2);
			d.prim.tme = 1;
			d.prim.fst = 1;
			d.context.tbp0 = 64;
			d.context.tbw = 1;
			d.context.tfx = tfx;
			d.context.tcc = tcc;
			for (GSFrontEndVertex& v : d.vertices)
			{
				v.r = static_cast<uint8_t>(cv[0]);
				v.g = static_cast<uint8_t>(cv[1]);
				v.b = static_cast<uint8_t>(cv[2]);
				v.a = static_cast<uint8_t>(cv[3]);
			}
			at(d.vertices[0], 0, 0);
			at(d.vertices[1], 1, 1);
			d.vertices[1].u = d.vertices[1].v = 8;
			r.be->draw(d);
			uint32_t want = 0;
			for (int i = 0; i < 3; i++)
			{
				const int modulated = (ct[i] * cv[i]) >> 7;
				const int v = tfx == 0 ? std::min(255, modulated) : tfx == 1 ? ct[i] : std::min(255, modulated + cv[3]);
				want |= uint32_t(v) << (8 * i);
			}
			const int alpha = !tcc ? cv[3]
				: tfx == 0		   ? std::min(255, (ct[3] * cv[3]) >> 7)
				: tfx == 2		   ? std::min(255, ct[3] + cv[3])
								   : ct[3];
			want |= uint32_t(alpha) << 24;
			EXPECT_EQ(r.frame(0, 0), want) << "TFX " << int(tfx) << " TCC " << int(tcc);
		}
}

TEST(GSRaster, HiddenPixelsStillReadTheirTexels)
{
	// Texture reads go through a one-page cache that only TEXFLUSH empties.
	// A triangle whose every pixel fails the depth test writes nothing, but
	// its texel reads still move the cache to their page, so that a later
	// read of the first page sees that page's bytes as they are now.
	for (uint8_t ztst : {uint8_t(0), uint8_t(2), uint8_t(3)})
		for (uint8_t bilinear : {uint8_t(0), uint8_t(1)})
		{
			Raster r;
			const uint32_t texBp = 64; // 64 x 64 PSMCT32: rows 0-31 on one page, 32-63 on the next
			r.be->writePixel(0x00, texBp, 1, 0, 0, 0x80112233u);
			r.be->writePixel(0x00, texBp, 1, 0, 40, 0x80445566u);
			for (uint32_t y = 0; y < 64; y++)
				for (uint32_t x = 0; x < 64; x++)
					r.be->writePixel(0x30, 100 * 32, 1, x, y, 0xFFFFFFFFu);
			auto sprite = [&](float x, uint16_t v) {
				GSDrawRecord d = Raster::record(6, 2);
				d.prim.tme = 1;
				d.prim.fst = 1;
				d.context.tbp0 = texBp;
				d.context.tbw = 1;
				d.context.tfx = 1;
				d.context.tcc = 1;
				d.texWidth = d.texHeight = 64;
				at(d.vertices[0], x, 0);
				at(d.vertices[1], x + 1, 1);
				d.vertices[0].v = d.vertices[1].v = v;
				d.vertices[0].u = d.vertices[1].u = 0;
				r.be->draw(d);
			};
			sprite(0, 0); // caches the first page
			GSDrawRecord hidden = Raster::record(3, 3);
			hidden.prim.tme = 1;
			hidden.prim.fst = 1;
			hidden.context.tbp0 = texBp;
			hidden.context.tbw = 1;
			hidden.context.tfx = 1;
			hidden.context.test = uint64_t(ztst) << 17;
			hidden.texWidth = hidden.texHeight = 64;
			hidden.bilinear = bilinear;
			at(hidden.vertices[0], 10, 10, 5);
			at(hidden.vertices[1], 30, 10, 5);
			at(hidden.vertices[2], 10, 30, 5);
			for (GSFrontEndVertex& v : hidden.vertices)
			{
				v.u = 0;
				v.v = 40 * 16 + 8;
			}
			r.be->draw(hidden);
			EXPECT_EQ(r.frame(15, 15), 0u) << "ZTST " << int(ztst);
			r.be->writePixel(0x00, texBp, 1, 0, 0, 0x80778899u);
			sprite(1, 0);
			EXPECT_EQ(r.frame(0, 0), 0x80112233u);
			EXPECT_EQ(r.frame(1, 0), 0x80778899u) << "ZTST " << int(ztst) << " bilinear " << int(bilinear);
		}
}
