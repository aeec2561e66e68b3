// Generated SetupPrim routines against a scalar model of the values they must
// write, bit for bit, over every combination of the fields they depend on, at
// each ISA copy; everything else of the local data must stay untouched.

#include "GS/Renderers/SW/GSScanlineCodeArea.h"
#include "GS/Renderers/SW/GSDrawScanline.h"
#include "GS/Renderers/SW/GSProcessorFeatures.h"
#include "ScanlineHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <memory>

namespace
{
	// Keeps the low 16 bits, so large values wrap instead of saturating: 70000 becomes 4464.
	int16_t Low16(int32_t v) { return static_cast<int16_t>(v); }
	// Truncates toward zero like the generated code. The intrinsic also has a defined result
	// (0x80000000) for values out of range, where a plain cast would be undefined.
	int32_t Trunc(float f) { return _mm_cvttss_si32(_mm_set_ss(f)); }

	// Inputs of one routine call. The index order is deliberately not 0, 1, 2, so a routine that
	// ignored the indices would read the wrong vertex.
	struct Prim
	{
		alignas(16) GSVertexSW vertices[3];
		alignas(16) GSVertexSW gradient;
		uint16_t index[3] = {2, 0, 1};
	};

	// Writes just the fields that a routine for this key has to write. Fields it skips keep the
	// caller's fill pattern, which is how stray writes are found.
	template <class Local, int N>
	void Model(const GSScanlineKey& k, const Prim& p, Local& l)
	{
		const bool fb = k.fb() != 0;
		// A tfx of 4 means no texture. Colour drops out for tfx 1 with tcc, so neither the colour
		// steps nor the flat colour may be written then.
		const bool depth = k.zb() != 0, fog = fb && k.fge, tex = fb && k.tfx != 4, colour = fb && !(k.tfx == 1 && k.tcc);
		const bool sprite = k.prim == 3;
		// With notest only row 0 is filled in; the other rows must stay as they were.
		const int rows = k.notest ? 1 : N;
		const GSVertexSW& g = p.gradient;
		// Every copy steps four pixels a group; eight lanes are two groups of
		// four whose halves start alike.
		auto lane = [](int j, int r) { return float((j & 3) - (r & 3)); };
		// Sprites take constants from a vertex further down instead of stepping fog and depth.
		if ((depth || fog) && !sprite)
		{
			if (fog)
			{
				// Each lane's fog fills two neighbouring 16-bit slots. For row 1, lane 3 starts at
				// f * 2 and lane 0 at f * -1.
				const float f = g.stqf[3];
				for (int r = 0; r < rows; r++)
					for (int j = 0; j < N; j++)
						l.laneStart[r].f[2 * j] = l.laneStart[r].f[2 * j + 1] = Low16(Trunc(f * lane(j, r)));
				// The 8-lane data holds the fog step as one integer, the 4-lane data as an array
				// of 16-bit words.
				if constexpr (N == 8)
					l.groupStep.f = Trunc(f * 4.0f);
				else
					for (auto& w : l.groupStep.f)
						w = Low16(Trunc(f * 4.0f));
			}
			if (depth)
			{
				// Lane offsets use the gradient narrowed to float, while the step below multiplies
				// the original double. Mixing the two up changes the low bits.
				const float z = static_cast<float>(g.z);
				for (int r = 0; r < rows; r++)
					for (int j = 0; j < N; j++)
						l.laneStart[r].z[j] = z * lane(j, r);
				if constexpr (N == 8)
					l.groupStep.z = g.z * 4.0;
				else
					l.groupStep.z[0] = l.groupStep.z[1] = g.z * 4.0;
			}
		}
		// With the index order above this is vertices[0].
		const GSVertexSW& second = p.vertices[p.index[1]];
		if (sprite && (depth || fog))
		{
			// For sprites the first 16 bytes of the vertex are read as four floats, the last being
			// fog. Copying them avoids reading the members through another type.
			float pos[4];
			std::memcpy(pos, &second, 16);
			if constexpr (N == 8)
			{
				if (fog)
					l.spriteConst.f = Trunc(pos[3]);
				if (depth)
					l.spriteConst.z = second.stqu[3];
			}
			else
			{
				if (fog)
					for (auto& w : l.spriteConst.f)
						w = Low16(Trunc(pos[3]));
				if (depth)
					for (auto& z : l.spriteConst.z)
						z = second.stqu[3];
			}
		}
		if (tex)
		{
			for (int c = 0; c < 4; c++)
			{
				// Four components are stepped although only three are coordinates; the fourth,
				// stqf[3], is the fog gradient and is stored along with them.
				const float v = g.stqf[c] * 4.0f;
				if (k.fst)
					l.groupStep.stq.i[c] = Trunc(v);
				else
					l.groupStep.stq.f[c] = v;
			}
			for (int r = 0; r < rows; r++)
				for (int j = 0; j < N; j++)
				{
					const float m = lane(j, r);
					// Fixed-point coordinates are truncated to integers and need no q, so with fst
					// the q row must stay untouched.
					if (k.fst)
					{
						l.laneStart[r].s.i[j] = Trunc(g.stqf[0] * m);
						l.laneStart[r].t.i[j] = Trunc(g.stqf[1] * m);
					}
					else
					{
						l.laneStart[r].s.f[j] = g.stqf[0] * m;
						l.laneStart[r].t.f[j] = g.stqf[1] * m;
						l.laneStart[r].q[j] = g.stqf[2] * m;
					}
				}
		}
		if (colour && k.iip)
		{
			int16_t step[4];
			// Swaps the middle components, so that red and blue lie side by side, followed by
			// green and alpha.
			const int order[4] = {0, 2, 1, 3};
			for (int c = 0; c < 4; c++)
				step[c] = Low16(Trunc(g.colour[order[c]] * 4.0f));
			if constexpr (N == 8)
			{
				std::memcpy(l.groupStep.c, step, 8);
			}
			else
			{
				// The 4-lane step holds the four words twice; the 8-lane one holds them once.
				std::memcpy(&l.groupStep.c[0], step, 8);
				std::memcpy(&l.groupStep.c[4], step, 8);
			}
			for (int r = 0; r < rows; r++)
				for (int j = 0; j < N; j++)
				{
					const float m = lane(j, r);
					l.laneStart[r].rb[2 * j] = Low16(Trunc(g.colour[0] * m));
					l.laneStart[r].rb[2 * j + 1] = Low16(Trunc(g.colour[2] * m));
					l.laneStart[r].ga[2 * j] = Low16(Trunc(g.colour[1] * m));
					l.laneStart[r].ga[2 * j + 1] = Low16(Trunc(g.colour[3] * m));
				}
		}
		else if (colour)
		{
			// Position of the last vertex by prim: 0 for a point, 1 for a line, 2 for a triangle,
			// 1 for a sprite. Flat colour comes from that vertex.
			constexpr int kLast[4] = {0, 1, 2, 1};
			const GSVertexSW& v = p.vertices[p.index[kLast[k.prim]]];
			uint16_t w[4];
			const int order[4] = {0, 2, 1, 3};
			for (int c = 0; c < 4; c++)
			{
				// Colours carry 7 fraction bits. Without a texture they are shifted out, so 32640
				// becomes 255; with one they are kept.
				w[c] = static_cast<uint16_t>(Trunc(v.colour[order[c]]));
				if (!tex)
					w[c] >>= 7;
			}
			for (int j = 0; j < N; j++)
			{
				l.flatColour.rb[2 * j] = int16_t(w[0]);
				l.flatColour.rb[2 * j + 1] = int16_t(w[1]);
				l.flatColour.ga[2 * j] = int16_t(w[2]);
				l.flatColour.ga[2 * j + 1] = int16_t(w[3]);
			}
		}
	}

	// Runs one generated routine and the model on equally filled data and compares the whole
	// structure byte by byte.
	template <class Gen, class Local, int N>
	struct Runner
	{
		using Fn = void (*)(const GSVertexSW*, const uint16_t*, const GSVertexSW&, Local&);
		std::unique_ptr<Local> got = std::make_unique<Local>();
		std::unique_ptr<Local> want = std::make_unique<Local>();

		// Generates into the code area (uncommitted: each key overwrites the last).
		size_t Check(uint64_t key, const Prim& p, std::string& why)
		{
			uint8_t* code = GSScanlineCodeArea::Current();
			Gen gen(key, code, GSScanlineCodeArea::kReservation);
			gen.Generate();
			const size_t size = gen.getSize();
			// The encoder's error state outlasts the generator, so it is cleared here, and code
			// that failed to encode is not run.
			if (Xbyak::GetError())
			{
				why = "encoder error";
				Xbyak::ClearError();
				return size;
			}
			// The same fill on both sides makes untouched bytes compare equal, and a write outside
			// the expected fields shows as a difference.
			std::memset(got.get(), 0xA5, sizeof(Local));
			std::memset(want.get(), 0xA5, sizeof(Local));
			reinterpret_cast<Fn>(code)(p.vertices, p.index, p.gradient, *got);
			Model<Local, N>(GSScanlineKey(key), p, *want);
			if (std::memcmp(got.get(), want.get(), sizeof(Local)) != 0)
			{
				const uint8_t* a = reinterpret_cast<const uint8_t*>(got.get());
				const uint8_t* b = reinterpret_cast<const uint8_t*>(want.get());
				size_t i = 0;
				// Needs no bound, because memcmp has already found a difference.
				while (a[i] == b[i])
					i++;
				why = "first difference at byte " + std::to_string(i);
			}
			return size;
		}
	};

	// Vertex colours stay within 0 to 32640, while gradients take both signs so that truncation
	// toward zero is exercised on negative values too.
	Prim RandomPrim(std::mt19937& rng)
	{
		Prim p;
		std::uniform_real_distribution<float> f(-300.0f, 300.0f), c(0.0f, 32640.0f);
		auto fill = [&](GSVertexSW& v, bool colour) {
			v = swtest::Vertex();
			v.x = f(rng), v.y = f(rng);
			v.z = double(f(rng)) * 1000.123;
			for (auto& s : v.stqf)
				s = f(rng) * 100.0f;
			for (auto& x : v.colour)
				x = colour ? c(rng) : f(rng);
		};
		for (auto& v : p.vertices)
			fill(v, true);
		fill(p.gradient, false);
		// A sprite vertex: x, y, z and fog as f32 in front, the depth as u32.
		const float pos[4] = {10.5f, 20.25f, 7.0f, c(rng)};
		// Must come after the fills, since it overwrites the start of a vertex they have set.
		std::memcpy(&p.vertices[p.index[1]], pos, 16);
		p.vertices[p.index[1]].stqu[3] = uint32_t(rng());
		return p;
	}

	// Spreads nine flag bits over the key. For example, 25 (1 + 8 + 16) sets iip, fge and fwrite.
	uint64_t Key(int bits, int tfx, int prim)
	{
		GSScanlineKey k(0);
		k.iip = bits & 1;
		k.tcc = (bits >> 1) & 1;
		k.fst = (bits >> 2) & 1;
		k.fge = (bits >> 3) & 1;
		k.fwrite = (bits >> 4) & 1;
		k.ftest = (bits >> 5) & 1;
		k.zw = (bits >> 6) & 1;
		k.ztest = (bits >> 7) & 1;
		k.notest = (bits >> 8) & 1;
		k.tfx = uint32_t(tfx);
		k.prim = uint32_t(prim);
		return k.key;
	}

	class SetupPrim : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			saved = GetGSProcessorFeatures();
			GSScanlineCodeArea::Reset();
		}
		void TearDown() override { GetGSProcessorFeatures() = saved; }
		GSProcessorFeatures saved;
	};

	// Covers 4 prims, 5 tfx values and 512 flag sets, 10240 keys, each with fresh random input.
	// The level must match Gen, as it also sets the processor features.
	template <class Gen, class Local, int N>
	void EveryKey(int level)
	{
		GetGSProcessorFeatures().vectorIsa = level;
		GetGSProcessorFeatures().hasFMA = level == 2;
		Runner<Gen, Local, N> run;
		// A fixed seed per level makes a reported key fail again with the same input.
		std::mt19937 rng(level + 11);
		for (int prim = 0; prim < 4; prim++)
			for (int tfx = 0; tfx <= 4; tfx++)
				for (int bits = 0; bits < 512; bits++)
				{
					const uint64_t key = Key(bits, tfx, prim);
					const Prim p = RandomPrim(rng);
					std::string why;
					const size_t size = run.Check(key, p, why);
					ASSERT_TRUE(why.empty()) << "level " << level << " key " << std::hex << key << ": " << why;
					ASSERT_LT(size, 8192u);
				}
	}

	TEST_F(SetupPrim, Sse4EveryFlagCombination) { EveryKey<isa_sse4::GSSetupPrimCodeGenerator, GSScanline4Lane::GSScanlineLocalData, 4>(0); }

	TEST_F(SetupPrim, AvxEveryFlagCombination)
	{
		// Unlike disassembly, this test executes the routine, so the host itself must have the
		// instructions.
		if (!swtest::HostHas(swtest::Isa::avx))
			GTEST_SKIP() << "host lacks avx";
		EveryKey<isa_avx::GSSetupPrimCodeGenerator, GSScanline4Lane::GSScanlineLocalData, 4>(1);
	}

	TEST_F(SetupPrim, Avx2EveryFlagCombination)
	{
		if (!swtest::HostHasAvx2())
			GTEST_SKIP() << "host lacks avx2";
		EveryKey<isa_avx2::GSSetupPrimCodeGenerator, GSScanline8Lane::GSScanlineLocalData, 8>(2);
	}

	TEST_F(SetupPrim, RedGradientWrapsAndFogStepTruncatesInEveryCopy)
	{
		// The generator is made on the heap because RandomPrim takes a reference that a plain
		// temporary could not bind to.
		Prim p = RandomPrim(*std::make_unique<std::mt19937>(3));
		p.gradient.colour[0] = -2.5f;
		p.gradient.stqf[3] = 0.3f;
		const uint64_t key = Key(1 | 8 | 16, 4, 2); // iip, fge, fwrite; no texture
		{
			GetGSProcessorFeatures().vectorIsa = 0;
			Runner<isa_sse4::GSSetupPrimCodeGenerator, GSScanline4Lane::GSScanlineLocalData, 4> r;
			std::string why;
			r.Check(key, p, why);
			ASSERT_TRUE(why.empty()) << why;
			// Red sits in the even slots. Lanes 0 to 3 give 0, -2.5, -5 and -7.5, truncated to 0,
			// -2, -5 and -7, hence FFFE, FFFB and FFF9.
			const int16_t* rb = r.got->laneStart[0].rb;
			EXPECT_EQ(uint16_t(rb[0]), 0x0000);
			EXPECT_EQ(uint16_t(rb[2]), 0xFFFE);
			EXPECT_EQ(uint16_t(rb[4]), 0xFFFB);
			EXPECT_EQ(uint16_t(rb[6]), 0xFFF9);
			// 0.3 * 4 is about 1.2, which truncates to 1.
			EXPECT_EQ(r.got->groupStep.f[0], 1);
		}
		if (swtest::HostHasAvx2())
		{
			GetGSProcessorFeatures().vectorIsa = 2;
			Runner<isa_avx2::GSSetupPrimCodeGenerator, GSScanline8Lane::GSScanlineLocalData, 8> r;
			std::string why;
			r.Check(key, p, why);
			ASSERT_TRUE(why.empty()) << why;
			EXPECT_EQ(r.got->groupStep.f, 1);
		}
	}
} // namespace
