// The CPU back end's whole-column uploads and flat fills against its own
// pixel-by-pixel paths: the same requests must leave the same bytes.

#include "common/VectorIsa.h"
#include "runtime/gs/GSCpuBackend.h"
#include "runtime/gs/GSCpuUpload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

namespace
{
	struct Pair
	{
		std::vector<uint8_t> fastMem = std::vector<uint8_t>(0x400000, 0);
		std::vector<uint8_t> plainMem = std::vector<uint8_t>(0x400000, 0);
		std::unique_ptr<GSCpuBackend> fast = std::make_unique<GSCpuBackend>();
		std::unique_ptr<GSCpuBackend> plain = std::make_unique<GSCpuBackend>();
		explicit Pair(uint32_t seed)
		{
			// Eight random bytes a step, copied whole to the other memory: the
			// fill stays a small part of a case under the sanitizers.
			uint64_t state = seed;
			for (size_t i = 0; i < fastMem.size(); i += 8)
			{
				uint64_t z = (state += 0x9E3779B97F4A7C15ull);
				z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
				z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
				z ^= z >> 31;
				std::memcpy(fastMem.data() + i, &z, 8);
			}
			plainMem = fastMem;
			fast->bindVram(fastMem.data(), 0x400000);
			plain->bindVram(plainMem.data(), 0x400000);
			plain->setFastPaths(false);
		}
		template <typename F>
		void both(F f)
		{
			f(*fast);
			f(*plain);
		}
	};

	uint32_t hostBytes(uint8_t psm, uint32_t pixels) { return (gsmem::pixelBits(psm) * pixels + 7) / 8; }

	// Random vertices over a w x h area starting 10 pixels above and left of
	// the origin, depth up to zmax, ST up to st and UV over a uw x vh texture.
	void randomVertices(GSDrawRecord& d, std::mt19937& rng, float w, float h, double zmax, float st, uint32_t uw, uint32_t vh)
	{
		auto unit = [&] { return static_cast<float>(rng() % 100000) / 100000.0f; };
		for (GSFrontEndVertex& v : d.vertices)
		{
			v.x = unit() * w - 10.0f;
			v.y = unit() * h - 10.0f;
			v.z = unit() * zmax;
			v.r = static_cast<uint8_t>(rng());
			v.g = static_cast<uint8_t>(rng());
			v.b = static_cast<uint8_t>(rng());
			v.a = static_cast<uint8_t>(rng());
			v.fog = static_cast<uint8_t>(rng());
			v.s = unit() * st;
			v.t = unit() * st;
			v.q = 0.5f + unit();
			v.u = static_cast<uint16_t>(rng() % (uw * 16));
			v.v = static_cast<uint16_t>(rng() % (vh * 16));
		}
	}

	// The draw on both back ends, with the CLUT loaded from block 0x3000 first.
	void drawWithClut(Pair& p, const GSDrawRecord& d)
	{
		GSContextRegs clut = d.context;
		clut.cld = 1;
		clut.cbp = 0x3000;
		p.both([&](GSCpuBackend& be) {
			be.loadClut(clut, GSTexClutRegs{});
			be.draw(d);
		});
	}
} // namespace

TEST(GSCpuBackendFastPath, UploadsMatchPixelByPixel)
{
	struct Case
	{
		uint8_t psm;
		uint16_t x, y, w, h;
		uint32_t bp;
		uint8_t bw;
		uint32_t chunk; // 0: one call
	};
	const Case cases[] = {
		{0x00, 0, 0, 64, 32, 0, 1, 0},
		{0x00, 8, 2, 40, 14, 5, 3, 0},      // block-unaligned base
		{0x00, 16, 6, 24, 6, 0, 2, 100},    // bands cut across calls
		{0x00, 2040, 0, 16, 4, 0, 2, 0},    // past the buffer width
		{0x00, 4, 2, 16, 4, 0, 2, 0},       // x off the column grid
		{0x00, 8, 1, 16, 4, 0, 2, 0},       // y off the column grid
		{0x00, 8, 2, 16, 5, 16383, 2, 0},   // last row pixel by pixel, base at the end of memory
		{0x30, 0, 0, 64, 64, 32, 1, 0},
		{0x30, 24, 8, 48, 10, 64, 4, 33},
		{0x13, 0, 0, 128, 64, 0, 2, 0},
		{0x13, 16, 4, 48, 24, 7, 4, 0},
		{0x13, 32, 12, 32, 8, 0, 1, 0},     // odd buffer width: pages by bw / 2
		{0x13, 16, 4, 16, 12, 3, 2, 17},
		{0x13, 8, 4, 16, 8, 0, 2, 0},
		{0x14, 0, 0, 128, 128, 0, 2, 0},
		{0x14, 32, 4, 64, 20, 9, 4, 0},
		{0x14, 96, 8, 32, 8, 16000, 3, 0},
		{0x14, 32, 4, 64, 16, 0, 2, 21},
		{0x14, 16, 4, 32, 8, 0, 2, 0},
		{0x14, 0, 4, 96, 12, 0, 3, 0},      // odd buffer width
		{0x14, 64, 12, 32, 4, 1, 1, 0},     // one odd band, base off the block grid
		{0x14, 2016, 0, 64, 8, 0, 2, 0},    // past the buffer width
		{0x14, 32, 4, 64, 10, 0, 2, 0},     // last rows pixel by pixel
		{0x14, 0, 0, 64, 16, 16383, 2, 7},  // odd chunks, base at the end of memory
		{0x14, 7, 3, 45, 9, 0, 2, 0},       // unaligned rectangle, odd width
		{0x14, 32, 4, 33, 8, 0, 2, 0},      // odd width on the grid
		{0x14, 1, 0, 31, 4, 0, 1, 0},       // odd x: rows start mid-byte
		{0x14, 32, 2, 32, 8, 0, 2, 0},      // y off the column grid
		{0x01, 0, 0, 16, 4, 0, 1, 0},       // no column writer: plain either way
		// Off the grid: the aligned interior by columns, edges and rows above it by pixels.
		{0x00, 4, 1, 40, 9, 0, 1, 0},       // both edges, one row above the first band
		{0x00, 2044, 3, 20, 6, 16383, 2, 0}, // edges across x 2048, base at the end of memory
		{0x00, 100, 1, 2100, 5, 0, 2, 0},   // wider than 2048: pixels of a row share addresses
		{0x00, 12, 0, 36, 8, 5, 3, 50},     // bands cut across calls
		{0x30, 2, 5, 30, 7, 64, 4, 0},
		{0x13, 8, 3, 72, 13, 0, 2, 0},
		{0x13, 4, 0, 60, 8, 7, 4, 23},      // odd chunks
		{0x13, 2040, 1, 40, 6, 0, 2, 0},
		{0x14, 2, 1, 100, 11, 0, 2, 0},     // interior starts on a whole byte
		{0x14, 6, 4, 122, 8, 3, 4, 37},
		{0x14, 2040, 2, 80, 9, 0, 2, 0},
		{0x14, 6, 0, 2100, 6, 0, 2, 0},
		{0x14, 3, 0, 94, 8, 0, 2, 0},       // interior starts mid-byte: plain
	};
	const int top = DetectVectorIsaLevel();
	for (int level = 0; level <= top; level++)
	{
		gsmem::setUploadKernelLevel(level);
		ASSERT_EQ(gsmem::uploadKernelLevel(), level);
		std::mt19937 rng(5);
		for (const Case& c : cases)
		{
			Pair p(c.psm * 131u + c.x);
			const uint32_t bytes = hostBytes(c.psm, uint32_t(c.w) * c.h);
			std::vector<uint8_t> data(bytes);
			for (uint8_t& v : data)
				v = static_cast<uint8_t>(rng());
			GSTransferSetup s;
			s.dbp = c.bp;
			s.dbw = c.bw;
			s.dpsm = c.psm;
			s.dsax = c.x;
			s.dsay = c.y;
			s.rrw = c.w;
			s.rrh = c.h;
			s.xdir = 0;
			p.both([&](GSCpuBackend& be) {
				be.beginTransfer(s);
				const uint32_t chunk = c.chunk ? c.chunk : bytes;
				for (uint32_t at = 0; at < bytes; at += chunk)
					be.writeTransferData(data.data() + at, std::min(chunk, bytes - at));
			});
			const GSTransferStatus fs = p.fast->transferStatus(), ps = p.plain->transferStatus();
			EXPECT_EQ(fs.direction, 3u);
			EXPECT_EQ(fs.direction, ps.direction);
			EXPECT_EQ(fs.donePixels, ps.donePixels);
			ASSERT_TRUE(p.fastMem == p.plainMem) << "psm " << int(c.psm) << " at " << c.x << "," << c.y << " " << c.w
												 << "x" << c.h << " chunk " << c.chunk << " level " << level;
		}
	}
	gsmem::setUploadKernelLevel(top);
}

TEST(GSCpuBackendFastPath, UploadStatusMidway)
{
	// A call that ends inside a band leaves the position where the plain path does.
	Pair p(9);
	GSTransferSetup s;
	s.dbw = 2;
	s.dpsm = 0x13;
	s.rrw = 32;
	s.rrh = 16;
	s.xdir = 0;
	std::vector<uint8_t> data(32 * 16, 0x5A);
	p.both([&](GSCpuBackend& be) {
		be.beginTransfer(s);
		be.writeTransferData(data.data(), 32 * 9 + 5);
	});
	const GSTransferStatus fs = p.fast->transferStatus(), ps = p.plain->transferStatus();
	EXPECT_EQ(fs.donePixels, 32u * 9 + 5);
	EXPECT_EQ(fs.donePixels, ps.donePixels);
	EXPECT_EQ(fs.x, ps.x);
	EXPECT_EQ(fs.y, ps.y);
	EXPECT_EQ(fs.direction, 0u);
	EXPECT_TRUE(p.fastMem == p.plainMem);
}

TEST(GSCpuBackendFastPath, FlatFillsMatchPixelByPixel)
{
	struct Case
	{
		const char* name;
		uint8_t type;
		uint8_t psm;
		uint64_t test;
		uint8_t zmsk, fge, abe;
		uint64_t fba;
		uint32_t fbmsk;
		uint16_t scx0, scy0, scx1, scy1;
		float x0, y0, x1, y1, x2, y2;
	};
	constexpr uint64_t zAlways = 1u << 17;
	constexpr uint64_t alphaFail = 1 | (5u << 1) | (200u << 4); // a >= 200 fails for a = 0x40
	const Case cases[] = {
		{"sprite ct32", 6, 0x00, zAlways, 1, 0, 0, 0, 0, 0, 0, 255, 255, 0, 0, 256, 256, 0, 0},
		{"sprite odd edges", 6, 0x00, zAlways, 1, 0, 0, 0, 0, 0, 0, 255, 255, 3, 5, 203, 77, 0, 0},
		{"sprite scissored", 6, 0x00, zAlways, 1, 0, 0, 0, 0, 17, 9, 100, 60, 0, 0, 256, 256, 0, 0},
		{"sprite ct24", 6, 0x01, zAlways, 1, 0, 0, 1, 0, 0, 0, 255, 255, 1, 2, 90, 70, 0, 0},
		{"sprite ct16 fba", 6, 0x02, zAlways, 1, 0, 0, 1, 0, 0, 0, 255, 255, 0, 0, 130, 70, 0, 0},
		{"sprite ct16s", 6, 0x0A, zAlways, 1, 0, 0, 0, 0, 0, 0, 255, 255, 5, 3, 120, 99, 0, 0},
		{"sprite z32 as frame", 6, 0x30, zAlways, 1, 0, 0, 0, 0, 0, 0, 255, 255, 8, 8, 72, 40, 0, 0},
		{"sprite z16s as frame", 6, 0x3A, zAlways, 1, 0, 0, 0, 0, 0, 0, 255, 255, 0, 1, 77, 50, 0, 0},
		{"sprite t8 as frame", 6, 0x13, zAlways, 1, 0, 0, 0, 0, 0, 0, 255, 255, 3, 1, 200, 90, 0, 0},
		{"sprite t4 as frame", 6, 0x14, zAlways, 1, 0, 0, 0, 0, 0, 0, 255, 255, 5, 2, 230, 140, 0, 0},
		{"sprite t8h as frame", 6, 0x1B, zAlways, 1, 0, 0, 0, 0, 0, 0, 255, 255, 0, 0, 40, 40, 0, 0},
		{"sprite t4hl as frame", 6, 0x24, zAlways, 1, 0, 0, 0, 0, 0, 0, 255, 255, 0, 0, 40, 40, 0, 0},
		{"sprite t4hh as frame", 6, 0x2C, zAlways, 1, 0, 0, 0, 0, 0, 0, 255, 255, 0, 0, 40, 40, 0, 0},
		{"sprite z24 as frame", 6, 0x31, zAlways, 1, 0, 0, 0, 0, 0, 0, 255, 255, 0, 0, 40, 40, 0, 0},
		{"sprite z24 odd edges", 6, 0x31, zAlways, 1, 0, 0, 0, 0, 0, 0, 255, 255, 3, 5, 203, 77, 0, 0},
		{"sprite t8h odd edges", 6, 0x1B, zAlways, 1, 0, 0, 0, 0, 0, 0, 255, 255, 7, 1, 150, 61, 0, 0},
		{"sprite t4hh odd edges", 6, 0x2C, zAlways, 1, 0, 0, 0, 0, 0, 0, 255, 255, 2, 9, 97, 133, 0, 0},
		{"sprite z16 as frame", 6, 0x32, zAlways, 1, 0, 0, 0, 0, 0, 0, 255, 255, 1, 1, 100, 40, 0, 0},
		{"sprite past the buffer width", 6, 0x00, zAlways, 1, 0, 0, 0, 0, 0, 0, 2047, 255, 200, 0, 600, 50, 0, 0},
		{"sprite fogged", 6, 0x00, zAlways, 1, 1, 0, 0, 0, 0, 0, 255, 255, 0, 0, 64, 64, 0, 0},
		{"sprite depth written", 6, 0x00, zAlways, 0, 0, 0, 0, 0, 0, 0, 255, 255, 0, 0, 64, 64, 0, 0},
		{"sprite alpha fail keep frame", 6, 0x00, zAlways | alphaFail | (1u << 12), 0, 0, 0, 0, 0, 0, 0, 255, 255,
			0, 0, 64, 40, 0, 0},
		{"sprite alpha fail rgb only", 6, 0x00, zAlways | alphaFail | (3u << 12), 1, 0, 0, 0, 0, 0, 0, 255, 255, 0,
			0, 64, 40, 0, 0},
		{"sprite alpha fail rgb only 16", 6, 0x02, zAlways | alphaFail | (3u << 12), 0, 0, 0, 0, 0, 0, 0, 255, 255,
			0, 0, 64, 40, 0, 0},
		{"sprite alpha fail none", 6, 0x00, zAlways | alphaFail, 1, 0, 0, 0, 0, 0, 0, 255, 255, 0, 0, 64, 40, 0, 0},
		{"sprite masked", 6, 0x00, zAlways, 1, 0, 0, 0, 0xFF00FF00u, 0, 0, 255, 255, 0, 0, 64, 40, 0, 0},
		{"sprite blended", 6, 0x00, zAlways, 1, 0, 1, 0, 0, 0, 0, 255, 255, 0, 0, 64, 40, 0, 0},
		{"sprite inverted scissor", 6, 0x00, zAlways, 1, 0, 0, 0, 0, 100, 100, 10, 10, 0, 0, 256, 256, 0, 0},
		{"triangle halves", 3, 0x00, zAlways, 1, 0, 0, 0, 0, 0, 0, 255, 255, 0, 0, 512, 0, 0, 512},
		{"triangle thin", 3, 0x00, zAlways, 1, 0, 0, 0, 0, 0, 0, 255, 255, 1.25f, 0.5f, 250.75f, 3.5f, 7.0f, 200.25f},
		{"triangle ct16 scissored", 3, 0x02, zAlways, 1, 0, 0, 1, 0, 20, 10, 180, 120, 200, 5, 10, 90, 150, 200},
		{"triangle inverted scissor", 3, 0x00, zAlways, 1, 0, 0, 0, 0, 100, 100, 10, 10, 0, 0, 512, 0, 0, 512},
		{"triangle t4 scissored", 3, 0x14, zAlways, 1, 0, 0, 0, 0, 3, 2, 250, 200, 0, 0, 300, 20, 40, 260},
		{"triangle z32 as frame, blocks", 3, 0x30, zAlways, 1, 0, 0, 0, 0, 0, 0, 255, 255, 3.5f, 250.0f, 240.25f, 9.0f,
			120.0f, 255.0f},
		{"triangle t8", 3, 0x13, zAlways, 1, 0, 0, 0, 0, 0, 0, 255, 255, 250, 0, 0, 100, 255, 255},
		{"triangle depth written", 3, 0x00, zAlways, 0, 0, 0, 0, 0, 0, 0, 255, 255, 0, 0, 80, 0, 0, 80},
	};
	for (const Case& c : cases)
	{
		Pair p(c.type * 7u + c.psm);
		GSDrawRecord d;
		d.prim.type = c.type;
		d.prim.fge = c.fge;
		d.prim.abe = c.abe;
		d.count = c.type == 6 ? 2 : 3;
		d.context.fbp = 3;
		d.context.fbw = 4;
		d.context.psm = c.psm;
		d.context.fbmsk = c.fbmsk;
		d.context.fba = c.fba;
		d.context.scx0 = c.scx0;
		d.context.scy0 = c.scy0;
		d.context.scx1 = c.scx1;
		d.context.scy1 = c.scy1;
		d.context.zbp = 200;
		d.context.zmsk = c.zmsk;
		d.context.test = c.test;
		d.context.alpha = 1 | (1u << 4) | (0x40ull << 32);
		d.fcr = 10;
		d.fcg = 200;
		d.fcb = 77;
		const float xy[3][2] = {{c.x0, c.y0}, {c.x1, c.y1}, {c.x2, c.y2}};
		for (int i = 0; i < 3; i++)
		{
			d.vertices[i].x = xy[i][0];
			d.vertices[i].y = xy[i][1];
			d.vertices[i].z = 1234 + i;
			d.vertices[i].r = static_cast<uint8_t>(0x30 + i);
			d.vertices[i].g = static_cast<uint8_t>(0x90 + i);
			d.vertices[i].b = static_cast<uint8_t>(0xF0 + i);
			d.vertices[i].a = 0x40;
			d.vertices[i].fog = static_cast<uint8_t>(100 + i);
		}
		p.both([&](GSCpuBackend& be) { be.draw(d); });
		ASSERT_TRUE(p.fastMem == p.plainMem) << c.name;
	}
}

TEST(GSCpuBackendFastPath, SpriteDepthFillsMatchPixelByPixel)
{
	// A flat sprite that writes one depth: frame and depth stored whole when
	// their pages are apart, pixel by pixel where they share pages.
	struct Case
	{
		const char* name;
		uint8_t psm, zpsm;
		uint32_t fbp, zbp, fbw;
		uint16_t x0, y0, x1, y1;
		double z;
	};
	const Case cases[] = {
		{"ct32 over z24", 0x00, 0x31, 0, 100, 4, 0, 0, 256, 224, 0x123456},
		{"ct32 over z32", 0x00, 0x30, 3, 200, 4, 5, 3, 201, 77, 0xFEDCBA98u},
		{"ct16 over z16", 0x02, 0x32, 0, 64, 5, 7, 1, 300, 120, 0xABCDE},
		{"ct16s over z16s", 0x0A, 0x3A, 10, 90, 3, 0, 0, 190, 60, 0x7777},
		{"ct24 over z24, odd edges", 0x01, 0x31, 1, 80, 2, 3, 5, 101, 93, 0xFFFFFFu},
		{"depth on the frame's pages", 0x00, 0x31, 0, 0, 4, 0, 0, 64, 64, 0x10203},
		{"depth a page past the frame's base", 0x00, 0x30, 0, 1, 4, 8, 8, 120, 60, 0x55AA55AA},
		{"depth pages overlapping the frame's", 0x00, 0x31, 0, 12, 4, 0, 0, 256, 100, 0x314159},
		{"depth at the end of memory", 0x00, 0x31, 0, 508, 4, 0, 0, 256, 100, 0x271828},
		{"depth from the page after the frame's last", 0x00, 0x31, 0, 140, 10, 0, 0, 640, 448, 0x0BADF00D},
		{"depth from the frame's last page", 0x00, 0x31, 0, 139, 10, 0, 0, 640, 448, 0x0C0FFEE},
		{"no depth format", 0x00, 0x05, 0, 100, 4, 0, 0, 64, 64, 0x1},
	};
	for (const Case& c : cases)
	{
		Pair p(c.psm * 5u + c.zbp);
		GSDrawRecord d;
		d.prim.type = 6;
		d.count = 2;
		d.context.fbp = c.fbp;
		d.context.fbw = c.fbw;
		d.context.psm = c.psm;
		d.context.scx1 = 2047;
		d.context.scy1 = 2047;
		d.context.zbp = c.zbp;
		d.context.zpsm = c.zpsm;
		d.context.zmsk = 0;
		d.context.test = 1u << 17;
		d.vertices[0].x = c.x0;
		d.vertices[0].y = c.y0;
		d.vertices[1].x = c.x1;
		d.vertices[1].y = c.y1;
		d.vertices[1].z = c.z;
		d.vertices[1].r = 0x12;
		d.vertices[1].g = 0x34;
		d.vertices[1].b = 0x56;
		d.vertices[1].a = 0x78;
		p.both([&](GSCpuBackend& be) { be.draw(d); });
		ASSERT_TRUE(p.fastMem == p.plainMem) << c.name;
	}
}

TEST(GSCpuBackendFastPath, ShadedAndTexturedTrianglesMatchPixelByPixel)
{
	// Random triangles, Gouraud and textured (direct and CLUT formats,
	// bilinear or not), depth-tested and blended: the stretches skipped
	// outside an edge leave what the pixel-by-pixel test leaves.
	std::mt19937 rng(77);
	const uint8_t texFormats[] = {0x00, 0x01, 0x02, 0x13, 0x14};
	for (int i = 0; i < 120; i++)
	{
		Pair p(1000u + static_cast<uint32_t>(i));
		GSDrawRecord d;
		d.prim.type = 3;
		d.count = 3;
		d.prim.iip = i % 2;
		d.prim.tme = (i / 2) % 2;
		d.prim.fst = (i / 4) % 2;
		d.prim.abe = (i / 8) % 2;
		d.prim.fge = (i / 3) % 2;
		d.bilinear = static_cast<uint8_t>((i / 5) % 2);
		d.context.fbp = 0;
		d.context.fbw = 5;
		d.context.psm = i % 7 == 0 ? 0x02 : 0x00;
		d.context.scx0 = static_cast<uint16_t>(rng() % 20);
		d.context.scy0 = static_cast<uint16_t>(rng() % 20);
		d.context.scx1 = static_cast<uint16_t>(250 + rng() % 70);
		d.context.scy1 = static_cast<uint16_t>(200 + rng() % 50);
		d.context.zbp = 150;
		d.context.zpsm = 0x31;
		d.context.zmsk = static_cast<uint8_t>(i % 3 == 0);
		d.context.test = (2u + (i % 2)) << 17;
		d.context.alpha = 1 | (1u << 4) | (0x40ull << 32);
		d.context.texPsm = texFormats[i % 5];
		d.context.tbp0 = 0x2000;
		d.context.tbw = 2;
		d.context.cpsm = 0x00;
		d.context.tfx = static_cast<uint8_t>(i % 4);
		d.context.tcc = static_cast<uint8_t>(i % 2);
		d.context.clamp = static_cast<uint64_t>(i % 3);
		d.texWidth = 128;
		d.texHeight = 64;
		d.fcr = 9;
		randomVertices(d, rng, 340.0f, 260.0f, 16777215.0, 1.5f, 200, 100);
		drawWithClut(p, d);
		ASSERT_TRUE(p.fastMem == p.plainMem) << "triangle " << i;
	}
}

// One frame format a test, so that each stays short under the sanitizers.
class GSCpuBackendFastPathFrame : public ::testing::TestWithParam<uint8_t>
{
};

TEST_P(GSCpuBackendFastPathFrame, PixelPipelineMatchesPerFormatPair)
{
	// Every frame and depth format pair the rows are built for, and pairs that
	// stay on the per-pixel calls, under random tests, masks and blending:
	// shaded and textured triangles (every texture format and wrap mode),
	// textured sprites, and flat sprites that read the frame. Depth on the
	// frame's own pages keeps the pixel order visible.
	const uint8_t psm = GetParam();
	const uint8_t depths[] = {0x30, 0x31, 0x32, 0x3A, 0x00, 0x02};
	// Every texture format, CLUT ones with a 32- or 16-bit CLUT.
	const uint8_t textures[] = {0x00, 0x01, 0x02, 0x0A, 0x13, 0x14, 0x1B, 0x24, 0x2C, 0x30, 0x31, 0x32, 0x3A, 0x09};
	size_t k = 0;
	std::mt19937 rng(4242u + psm);
	int changed = 0;
	for (uint8_t zpsm : depths)
		for (int i = 0; i < 6; i++)
		{
			Pair p(static_cast<uint32_t>(psm * 977u + zpsm * 31u + i));
			GSDrawRecord d;
			d.prim.type = i < 3 ? 3 : 6;
			d.count = i < 3 ? 3 : 2;
			d.prim.iip = static_cast<uint8_t>(rng() % 2);
			d.prim.tme = static_cast<uint8_t>(i != 5);
			d.prim.fst = static_cast<uint8_t>(rng() % 2);
			d.prim.abe = static_cast<uint8_t>(i == 5 || rng() % 2);
			d.prim.fge = static_cast<uint8_t>(rng() % 2);
			d.pabe = static_cast<uint8_t>(rng() % 4 == 0);
			d.context.fbw = 4;
			d.context.psm = psm;
			d.context.fbmsk = rng() % 3 == 0 ? rng() : 0;
			d.context.scx0 = static_cast<uint16_t>(rng() % 16);
			d.context.scy0 = static_cast<uint16_t>(rng() % 16);
			d.context.scx1 = static_cast<uint16_t>(180 + rng() % 60);
			d.context.scy1 = static_cast<uint16_t>(120 + rng() % 60);
			d.context.zbp = rng() % 4 == 0 ? 2 : 160; // 2: inside the frame's pages
			d.context.zpsm = zpsm;
			d.context.zmsk = static_cast<uint8_t>(rng() % 4 == 0);
			d.context.fba = rng() % 3 == 0;
			// ATE, ATST, AREF, AFAIL, DATE, DATM, ZTST.
			d.context.test = (rng() % 2) | (rng() % 8) << 1 | (rng() % 256) << 4 | (rng() % 4) << 12
				| (rng() % 2) << 14 | (rng() % 2) << 15 | (rng() % 4) << 17;
			d.context.alpha = (rng() % 3) | (rng() % 3) << 2 | (rng() % 3) << 4 | (rng() % 3) << 6
				| static_cast<uint64_t>(rng() % 256) << 32;
			d.context.texPsm = textures[(k++) % std::size(textures)];
			d.context.cpsm = rng() % 2 ? 0x00 : 0x02;
			d.context.csa = static_cast<uint8_t>(rng() % 32);
			d.context.clamp = (rng() % 4) | (rng() % 4) << 2 | static_cast<uint64_t>(rng() % 1024) << 4
				| static_cast<uint64_t>(rng() % 1024) << 14 | static_cast<uint64_t>(rng() % 1024) << 24
				| static_cast<uint64_t>(rng() % 1024) << 34;
			d.ta0 = static_cast<uint8_t>(rng());
			d.ta1 = static_cast<uint8_t>(rng());
			d.aem = static_cast<uint8_t>(rng() % 2);
			d.context.tbp0 = 0x2000;
			d.context.tbw = 2;
			d.context.tfx = static_cast<uint8_t>(rng() % 4);
			d.context.tcc = static_cast<uint8_t>(rng() % 2);
			d.texWidth = 128;
			d.texHeight = 64;
			d.bilinear = static_cast<uint8_t>(rng() % 2);
			d.fcr = 40;
			randomVertices(d, rng, 240.0f, 180.0f, 4294967295.0, 1.0f, 128, 64);
			const std::vector<uint8_t> before = p.fastMem;
			drawWithClut(p, d);
			ASSERT_TRUE(p.fastMem == p.plainMem)
				<< "psm " << int(psm) << " zpsm " << int(zpsm) << " draw " << i << " test " << d.context.test;
			changed += p.fastMem != before;
		}
	// Most draws pass their tests somewhere (ZTST never and the like draw nothing).
	EXPECT_GT(changed, 6 * 6 / 2);
}

INSTANTIATE_TEST_SUITE_P(Frames, GSCpuBackendFastPathFrame, ::testing::Values(0x00, 0x01, 0x02, 0x0A, 0x30, 0x13),
	[](const ::testing::TestParamInfo<uint8_t>& info) { return "psm" + std::to_string(info.param); });

TEST(GSCpuBackendFastPath, BilinearSpritesMatchTheChannelByChannelBlend)
{
	// Texture coordinates twice the sprite's size put every sample halfway
	// between texels in both directions, so the blend hits halves and
	// quarters: the four-channel rounding against the one channel at a time.
	for (uint32_t side : {7u, 16u, 33u})
		for (uint8_t texPsm : {uint8_t(0x00), uint8_t(0x02), uint8_t(0x13)})
		{
			Pair p(side * 3u + texPsm);
			GSDrawRecord d;
			d.prim.type = 6;
			d.count = 2;
			d.prim.tme = 1;
			d.prim.fst = 1;
			d.bilinear = 1;
			d.context.fbw = 4;
			d.context.scx1 = 255;
			d.context.scy1 = 255;
			d.context.zmsk = 1;
			d.context.test = 1u << 17;
			d.context.texPsm = texPsm;
			d.context.tbp0 = 0x1000;
			d.context.tbw = 4;
			d.context.tfx = 1;
			d.context.tcc = 1;
			d.texWidth = 256;
			d.texHeight = 256;
			d.vertices[0].x = 3;
			d.vertices[0].y = 2;
			d.vertices[1].x = static_cast<float>(3 + side);
			d.vertices[1].y = static_cast<float>(2 + side);
			d.vertices[1].u = static_cast<uint16_t>(2 * side * 16);
			d.vertices[1].v = static_cast<uint16_t>(2 * side * 16);
			GSContextRegs clut = d.context;
			clut.cld = 1;
			clut.cbp = 0x3000;
			p.both([&](GSCpuBackend& be) {
				be.loadClut(clut, GSTexClutRegs{});
				be.draw(d);
			});
			ASSERT_TRUE(p.fastMem == p.plainMem) << "side " << side << " psm " << int(texPsm);
		}
}

TEST(GSCpuBackendFastPath, TrianglesReadingPagesTheyWriteMatchPixelByPixel)
{
	// Bilinear triangles across page corners, each sampling a few pixels
	// off where it draws: a texture on the frame's own pages (or the depth
	// buffer's) must see each page as copied again after the triangle's
	// writes; one apart from both may reuse its copies.
	struct Case
	{
		const char* name;
		uint32_t tbp0;
		uint8_t texPsm;
	};
	const Case cases[] = {{"frame", 0, 0x00}, {"depth", 160 * 32, 0x00}, {"apart", 0x2000, 0x00}};
	for (const Case& k : cases)
	{
		Pair p(k.tbp0 + k.texPsm);
		std::mt19937 rng(99);
		int changed = 0;
		for (int i = 0; i < 24; i++)
		{
			GSDrawRecord d;
			d.prim.type = 3;
			d.count = 3;
			d.prim.tme = 1;
			d.prim.fst = static_cast<uint8_t>(i % 2);
			d.prim.abe = static_cast<uint8_t>(i % 3 == 0);
			d.bilinear = 1;
			d.context.fbw = 4;
			d.context.scx1 = 255;
			d.context.scy1 = 191;
			d.context.zbp = 160;
			d.context.zpsm = 0x31;
			d.context.test = (1u + (i % 2)) << 17;
			d.context.alpha = 0x44;
			d.context.texPsm = k.texPsm;
			d.context.tbp0 = k.tbp0;
			d.context.tbw = 4;
			d.context.tfx = 1;
			d.context.tcc = 1;
			d.texWidth = 256;
			d.texHeight = 256;
			const float dx = static_cast<float>(rng() % 9) - 4.0f, dy = static_cast<float>(rng() % 9) - 4.0f;
			for (GSFrontEndVertex& v : d.vertices)
			{
				v.x = static_cast<float>(40 + rng() % 120);
				v.y = static_cast<float>(10 + rng() % 100);
				v.z = static_cast<double>(rng() % 1000000);
				v.q = 1.0f;
				v.s = (v.x + dx) / 256.0f;
				v.t = (v.y + dy) / 256.0f;
				v.u = static_cast<uint16_t>((v.x + dx) * 16.0f);
				v.v = static_cast<uint16_t>((v.y + dy) * 16.0f);
				v.a = static_cast<uint8_t>(rng());
			}
			const std::vector<uint8_t> before = p.fastMem;
			drawWithClut(p, d);
			ASSERT_TRUE(p.fastMem == p.plainMem) << k.name << " triangle " << i;
			changed += p.fastMem != before;
		}
		EXPECT_GT(changed, 12) << k.name;
	}
}

TEST(GSCpuBackendFastPath, ReadoutRowsAndBlendMatchPixelByPixel)
{
	// Row reads of the display formats, offsets and a buffer past x 2048, and
	// the lone circuit's blend by alpha or ALP: the same picture both ways.
	struct Case
	{
		const char* name;
		uint32_t psm, fbp, fbw, dbx, dby;
		uint64_t pmode;
	};
	const Case cases[] = {
		{"ct32 by alpha", 0x00, 0, 10, 0, 0, 1},
		{"ct32 offset", 0x00, 37, 12, 100, 33, 1},
		{"ct32 past x 2048", 0x00, 5, 10, 1800, 2, 1},
		{"ct24", 0x01, 64, 10, 3, 1, 1},
		{"ct16", 0x02, 9, 10, 5, 7, 1},
		{"ct16s", 0x0A, 200, 8, 0, 0, 1},
		{"ct32 by ALP", 0x00, 0, 10, 0, 0, 1 | (1 << 5) | (0x5B << 8)},
		{"ct16 by ALP", 0x02, 0, 10, 0, 0, 1 | (1 << 5) | (0xA0 << 8)},
		{"circuit 2 alone", 0x00, 0, 10, 0, 0, 2},
	};
	for (const Case& c : cases)
	{
		Pair p(c.psm * 17u + c.fbp);
		GSDisplayReadoutRequest req;
		req.pmode = c.pmode;
		req.dispfb1 = req.dispfb2 = c.fbp | (uint64_t(c.fbw) << 9) | (uint64_t(c.psm) << 15) | (uint64_t(c.dbx) << 32)
			| (uint64_t(c.dby) << 43);
		req.display1 = req.display2 = (639ull << 32) | (447ull << 44);
		req.bgcolor = 0x2F71C4;
		const GSDisplayFrame fast = p.fast->readoutDisplay(req);
		const GSDisplayFrame plain = p.plain->readoutDisplay(req);
		ASSERT_EQ(fast.width, 640u) << c.name;
		ASSERT_TRUE(fast.pixels == plain.pixels) << c.name;
	}
}

TEST(GSCpuBackendFastPath, IndexedTexturesFollowEachChangeOfTheClutState)
{
	// One pair of back ends through a run of draws of one indexed texture:
	// between them the CLUT is reloaded from changed memory, or its offset,
	// format or TEXA alpha changes. Each draw must see the state in force.
	struct Step
	{
		const char* what;
		uint8_t texPsm, cpsm, csa, ta0, aem;
		bool rewriteClut;
	};
	const Step steps[] = {
		{"first draw", 0x13, 0x00, 0, 0x80, 0, false},
		{"same state again", 0x13, 0x00, 0, 0x80, 0, false},
		{"reloaded from new bytes", 0x13, 0x00, 0, 0x80, 0, true},
		{"4-bit with an offset", 0x14, 0x00, 3, 0x80, 0, false},
		{"another offset", 0x14, 0x00, 7, 0x80, 0, false},
		{"16-bit entries", 0x13, 0x02, 0, 0x80, 0, true},
		{"TEXA alpha", 0x13, 0x02, 0, 0x20, 0, false},
		{"AEM", 0x13, 0x02, 0, 0x20, 1, false},
	};
	Pair p(4242);
	std::mt19937 rng(5);
	for (const Step& step : steps)
	{
		if (step.rewriteClut)
			for (uint32_t i = 0; i < 1024; i++)
				p.fastMem[0x3000 * 256 + i] = p.plainMem[0x3000 * 256 + i] = static_cast<uint8_t>(rng() & 0xF3);
		GSDrawRecord d;
		d.prim.type = 3;
		d.count = 3;
		d.prim.tme = 1;
		d.prim.fst = 1;
		d.bilinear = 1;
		d.context.fbw = 5;
		d.context.scx1 = 319;
		d.context.scy1 = 239;
		d.context.zmsk = 1;
		d.context.test = 1u << 17;
		d.context.texPsm = step.texPsm;
		d.context.tbp0 = 0x2000;
		d.context.tbw = 2;
		d.context.cpsm = step.cpsm;
		d.context.csa = step.csa;
		d.context.tfx = 1;
		d.context.tcc = 1;
		d.ta0 = step.ta0;
		d.ta1 = 0x70;
		d.aem = step.aem;
		d.texWidth = 128;
		d.texHeight = 64;
		randomVertices(d, rng, 340.0f, 260.0f, 100.0, 1.0f, 128, 64);
		GSContextRegs clut = d.context;
		clut.cld = step.rewriteClut ? 1 : 0;
		clut.cbp = 0x3000;
		p.both([&](GSCpuBackend& be) {
			be.loadClut(clut, GSTexClutRegs{});
			be.draw(d);
		});
		ASSERT_TRUE(p.fastMem == p.plainMem) << step.what;
	}
}
