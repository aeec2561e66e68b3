// Whole scenes through the front end and the CPU back end: each picture was
// looked at once and is pinned by a hash of its pixels. GS_GOLDEN_DUMP names a
// folder to write the pictures to (64 x 64 raw RGBA) for another look.

#include "common/EnvironmentSwitches.h"
#include "common/HashCombine.h"
#include "runtime/GSFrontEnd.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
	struct Scene
	{
		std::vector<uint8_t> mem = std::vector<uint8_t>(0x400000, 0);
		std::vector<uint64_t> priv = std::vector<uint64_t>(20, 0);
		GSFrontEnd fe;
		Scene()
		{
			priv[0] = 1 | (1u << 5) | (0xFFu << 8); // circuit 1 by ALP 255: the picture as drawn, whatever its alpha
			priv[7] = 1ull << 9; // FBW 1: a 64-pixel-wide buffer
			priv[8] = (63ull << 32) | (63ull << 44);
			fe.bindMemory(mem.data(), 0x400000, priv.data());
			w(0x4C, 1ull << 16);
			w(0x40, (63ull << 16) | (63ull << 48));
			w(0x47, 1ull << 17);
			w(0x4E, 1ull << 32);
		}
		void w(uint32_t reg, uint64_t v) { fe.writeRegister(reg, v); }
		void xyz(float x, float y) { w(0x05, uint64_t(x * 16) | (uint64_t(y * 16) << 16)); }
		void st(float s, float t)
		{
			uint32_t a, b;
			std::memcpy(&a, &s, 4);
			std::memcpy(&b, &t, 4);
			w(0x02, a | (uint64_t(b) << 32));
		}
		// FNV-1a of the 64 x 64 picture the readout gives.
		uint64_t hash(const char* dump)
		{
			fe.refreshDisplayFrame();
			std::vector<uint8_t> rgba;
			uint32_t width = 0, height = 0;
			EXPECT_TRUE(fe.copyDisplayFrame(rgba, width, height));
			EXPECT_EQ(width, 64u);
			std::vector<uint8_t> crop;
			for (uint32_t y = 0; y < 64; y++)
				for (uint32_t x = 0; x < 64 * 4; x++)
					crop.push_back(rgba[y * width * 4 + x]);
			// The pinned hashes were taken from this basis.
			const uint64_t h = HashCombine::Fnv1a(crop.data(), crop.size(), 1469598103934665603ull);
			if (const auto dir = envsw::value("GS_GOLDEN_DUMP"))
			{
				const std::string path = *dir + "/" + dump + ".rgba";
				if (FILE* f = std::fopen(path.c_str(), "wb"))
				{
					std::fwrite(crop.data(), 1, crop.size(), f);
					std::fclose(f);
				}
			}
			return h;
		}
	};
} // namespace

TEST(GSRasterGolden, GouraudTrianglesWithFogAndBlending)
{
	Scene s;
	s.w(0x3D, 0x204060);
	s.w(0x00, 3 | 0x08 | 0x20); // triangle, Gouraud, fog
	s.w(0x01, 0x800000FF);
	s.w(0x0A, 255ull << 56);
	s.xyz(2, 2);
	s.w(0x01, 0x8000FF00);
	s.w(0x0A, 0);
	s.xyz(60, 8);
	s.w(0x01, 0x80FF0000);
	s.w(0x0A, 128ull << 56);
	s.xyz(20, 60);
	// A half-transparent white sprite blended over it: Cs - Cd, As, Cd.
	s.w(0x42, 0x44);
	s.w(0x00, 6 | 0x40);
	s.w(0x01, 0x40FFFFFF);
	s.xyz(30, 20);
	s.xyz(62, 50);
	EXPECT_EQ(s.hash("gouraud"), 5720577192195107602ull);
}

TEST(GSRasterGolden, TexturedTrianglesBilinearClampAndClut)
{
	Scene s;
	// An 8 x 8 PSMT4 checker at block 64 with a 16-bit CLUT at block 96.
	s.w(0x50, (64ull << 32) | (1ull << 48) | (0x14ull << 56));
	s.w(0x51, 0);
	s.w(0x52, 8 | (8ull << 32));
	s.w(0x53, 0);
	for (int row = 0; row < 8; row += 2)
	{
		uint64_t v = 0;
		for (int p = 0; p < 16; p++)
		{
			const int x = p % 8, y = row + p / 8;
			v |= uint64_t(((x + y) & 1) ? 1 : 2 + ((y / 2) & 1)) << (4 * p);
		}
		s.w(0x54, v);
	}
	s.w(0x50, (96ull << 32) | (1ull << 48) | (0x02ull << 56));
	s.w(0x52, 8 | (2ull << 32));
	s.w(0x53, 0);
	const uint16_t clut[16] = {0, 0x801F, 0x83E0, 0xFC00};
	s.w(0x54, clut[0] | (uint64_t(clut[1]) << 16) | (uint64_t(clut[2]) << 32) | (uint64_t(clut[3]) << 48));
	s.w(0x54, 0);
	s.w(0x54, 0);
	s.w(0x54, 0);
	// TEX0: PSMT4 8 x 8, MODULATE, 16-bit CLUT loaded now; bilinear; CLAMP.
	s.w(0x06, 64 | (1ull << 14) | (0x14ull << 20) | (3ull << 26) | (3ull << 30) | (1ull << 34) | (96ull << 37)
			| (0x02ull << 51) | (1ull << 61));
	s.w(0x14, 1 << 5);
	s.w(0x08, 1 | (1 << 2));
	s.w(0x00, 3 | 0x10); // STQ triangle, textured
	s.w(0x01, 0x80808080 | (0x3F800000ull << 32));
	s.st(-0.25f, -0.25f);
	s.xyz(4, 4);
	s.st(1.25f, 0);
	s.xyz(60, 4);
	s.st(0, 1.25f);
	s.xyz(4, 60);
	// REPEAT without filtering, perspective Q 2 on one corner.
	s.w(0x14, 0);
	s.w(0x08, 0);
	s.w(0x00, 3 | 0x10);
	s.w(0x01, 0x80808080 | (0x3F800000ull << 32));
	s.st(2.0f, 0);
	s.xyz(62, 8);
	s.st(2.0f, 2.0f);
	s.xyz(62, 62);
	s.w(0x01, 0x80808080 | (0x40000000ull << 32));
	s.st(0, 4.0f);
	s.xyz(8, 62);
	EXPECT_EQ(s.hash("textured"), 6381928971834930993ull);
}
