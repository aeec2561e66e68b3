// The CPU GS back end's triangle pipeline as the scene uses it: textured
// (an 8-bit indexed texture, bilinear, perspective), Gouraud shaded, fogged,
// blended and depth tested, against a linear fill of the same square. The
// picture is checked once against the same draws with the fast paths off.
#include "runtime/gs/GSCpuBackend.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace
{
	constexpr uint32_t kSide = 256;
	constexpr uint32_t kTexBp = 0x1000; // 128x128 PSMT8, width 128
	constexpr uint32_t kClutBp = 0x1400;
	constexpr uint32_t kZbp = 0x40; // pages after the frame's

	struct Bound
	{
		std::vector<uint8_t> mem = std::vector<uint8_t>(0x400000, 0);
		GSCpuBackend be;
		explicit Bound(bool fast)
		{
			be.setFastPaths(fast);
			be.bindVram(mem.data(), static_cast<uint32_t>(mem.size()));
			for (uint32_t y = 0; y < 128; y++)
				for (uint32_t x = 0; x < 128; x++)
					be.writePixel(0x13, kTexBp, 2, x, y, (x * 7 + y * 13) & 255);
			for (uint32_t i = 0; i < 256; i++)
				be.writePixel(0x00, kClutBp, 1, i & 15, i / 16, 0x80000000u | (i * 0x010307u));
			GSContextRegs tex0;
			tex0.texPsm = 0x13;
			tex0.cbp = kClutBp;
			tex0.cld = 1;
			be.loadClut(tex0, GSTexClutRegs{});
		}
	};

	// Two triangles that cover the square, as one strip's pair.
	std::vector<GSDrawRecord> records()
	{
		GSDrawRecord d;
		d.prim.type = 3;
		d.prim.iip = d.prim.tme = d.prim.fge = d.prim.abe = 1;
		d.count = 3;
		d.bilinear = 1;
		d.texWidth = d.texHeight = 128;
		d.fcr = 0x50;
		d.fcg = 0x60;
		d.fcb = 0x70;
		GSContextRegs& c = d.context;
		c.fbw = kSide / 64;
		c.scx1 = c.scy1 = kSide - 1;
		c.zbp = kZbp;
		c.zpsm = 0x30;
		c.test = 0x50000; // depth GEQUAL
		c.alpha = 0x44; // (Cs - Cd) As + Cd
		c.tbp0 = kTexBp;
		c.tbw = 2;
		c.texPsm = 0x13;
		c.tw = c.th = 7;
		c.tcc = 1;
		struct Corner
		{
			float x, y, s, t, q;
			uint8_t r, g, b, fog;
			double z;
		};
		const Corner k[4] = {{0, 0, 0, 0, 1.0f, 255, 40, 40, 255, 250000},
			{kSide, 0, 2.0f, 0, 0.5f, 40, 255, 40, 200, 200000},
			{0, kSide, 0, 1.5f, 1.0f, 40, 40, 255, 150, 220000},
			{kSide, kSide, 1.0f, 0.75f, 0.5f, 200, 200, 200, 100, 125000}};
		auto vertex = [&](const Corner& p) {
			GSFrontEndVertex v;
			v.x = p.x;
			v.y = p.y;
			v.z = p.z;
			v.s = p.s * p.q;
			v.t = p.t * p.q;
			v.q = p.q;
			v.r = p.r;
			v.g = p.g;
			v.b = p.b;
			v.a = 0x60;
			v.fog = p.fog;
			return v;
		};
		std::vector<GSDrawRecord> out;
		constexpr int kTriangles[2][3] = {{0, 1, 2}, {1, 2, 3}};
		for (const auto& tri : kTriangles)
		{
			for (int i = 0; i < 3; i++)
				d.vertices[i] = vertex(k[tri[i]]);
			out.push_back(d);
		}
		return out;
	}

	void LinearFill(benchmark::State& state)
	{
		std::vector<uint32_t> dst(static_cast<size_t>(kSide) * kSide);
		for (auto _ : state)
		{
			for (uint32_t& p : dst)
				p = 0x80FF8040u;
			benchmark::DoNotOptimize(dst.data());
			benchmark::ClobberMemory();
		}
	}

	void Scene(benchmark::State& state)
	{
		const std::vector<GSDrawRecord> draws = records();
		Bound fast(true), plain(false);
		for (const GSDrawRecord& d : draws)
		{
			fast.be.draw(d);
			plain.be.draw(d);
		}
		uint32_t covered = 0;
		for (uint32_t y = 0; y < kSide; y++)
			for (uint32_t x = 0; x < kSide; x++)
				covered += fast.be.readPixel(0x30, kZbp * 32, kSide / 64, x, y) != 0;
		if (fast.mem != plain.mem || covered != kSide * kSide)
		{
			state.SkipWithError("the fast draw differs from the plain one, or left pixels undrawn");
			return;
		}
		for (auto _ : state)
		{
			for (const GSDrawRecord& d : draws)
				fast.be.draw(d);
			benchmark::ClobberMemory();
		}
	}
} // namespace

BENCHMARK(LinearFill)->Name("TexturedTriangle/baseline");
BENCHMARK(Scene)->Name("TexturedTriangle/cpu");
BENCHMARK_MAIN();
