// The vertex-trace finders of each vector level against the scalar finder
// and against copying the batch (32 bytes a vertex), on one textured sprite
// batch and one Gouraud triangle batch.
#include "GS/State/GSState.h"
#include "GS/Vertex/GSVertexTrace.h"

#include "tests/GS/Renderers/HW/vertex/ScalarFindMinMax.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{
	// GSVertexTrace is constructed with a pointer to a GSState, and this is the smallest one that
	// serves here.
	struct TraceOwner final : GSState
	{
		void Draw() override {}
	};

	// A multiple of both 2 and 3, so it holds whole sprites or triangles, and small enough for
	// every index to fit in a u16.
	constexpr int kCount = 6000;

	struct Batch
	{
		std::vector<GSVertex> v;
		std::vector<u16> idx;
		Batch()
		{
			// The fixed seed gives every row and every run the same vertices.
			std::mt19937 rng(7);
			v.resize(kCount);
			idx.resize(kCount);
			for (int i = 0; i < kCount; i++)
			{
				GSVertex& x = v[i];
				x.ST[0] = static_cast<float>(rng() % 4096);
				x.ST[1] = static_cast<float>(rng() % 4096);
				// Q lies between 1 and 16 and is never zero, so dividing S or T by it stays
				// finite.
				x.Q = 1.0f + static_cast<float>(rng() % 16);
				x.RGBA_U32 = rng();
				x.X = static_cast<u16>(rng());
				x.Y = static_cast<u16>(rng());
				x.Z = rng();
				idx[i] = static_cast<u16>(i);
			}
		}
	};
	// Built on the first call and then shared by all rows. Callers fetch it before their timed
	// loop, so the random fill is not measured.
	const Batch& TheBatch()
	{
		static const Batch b;
		return b;
	}
	TraceOwner& Owner()
	{
		static TraceOwner o;
		return o;
	}

	// Textured ST sprites with colour, and Gouraud-free flat triangles.
	constexpr u32 kEntries[2] = {3 + 8 + 32, 2 + 8 + 32};

	// Reads through the same index list that the finders are given, so the indirection is part of
	// the baseline too.
	void Copy(benchmark::State& state)
	{
		const Batch& b = TheBatch();
		std::vector<GSVertex> out(kCount);
		for (auto _ : state)
		{
			for (int i = 0; i < kCount; i++)
				std::memcpy(&out[i], &b.v[b.idx[i]], sizeof(GSVertex));
			benchmark::DoNotOptimize(out.data());
		}
		state.SetItemsProcessed(state.iterations() * kCount);
	}

	void Scalar(benchmark::State& state, int batch)
	{
		const Batch& b = TheBatch();
		GSVertexTrace t(&Owner());
		const u32 entry = kEntries[batch];
		for (auto _ : state)
		{
			hwtest::ScalarFindMinMax(t, entry, b.v.data(), b.idx.data(), kCount);
			benchmark::DoNotOptimize(t.min);
		}
		state.SetItemsProcessed(state.iterations() * kCount);
	}

	// The level is a template argument, so each one becomes a plain function that can be
	// registered by itself.
	template <void (*populate)(GSVertexTrace&)>
	void Vector(benchmark::State& state, int batch)
	{
		const Batch& b = TheBatch();
		GSVertexTrace t(&Owner());
		// Must run before the loop, which calls through the findMinMax table.
		populate(t);
		const u32 entry = kEntries[batch];
		for (auto _ : state)
		{
			t.findMinMax[entry](t, b.v.data(), b.idx.data(), kCount);
			benchmark::DoNotOptimize(t.min);
		}
		state.SetItemsProcessed(state.iterations() * kCount);
	}
} // namespace

// One group per batch, each against copying it.
const bool g_registered = [] {
	// The order must match kEntries: b = 0 picks entry 3 + 8 + 32 = 43 and b = 1 picks 42. Both
	// run over the same vertices.
	const char* const batches[2] = {"FindMinMaxSprites", "FindMinMaxTriangles"};
	for (int b = 0; b < 2; b++)
	{
		const std::string g = batches[b];
		benchmark::RegisterBenchmark((g + "/baseline").c_str(), Copy);
		benchmark::RegisterBenchmark((g + "/scalar").c_str(), Scalar, b);
		benchmark::RegisterBenchmark((g + "/sse4").c_str(), Vector<isa_sse4::PopulateVertexTraceFindMinMax>, b);
		benchmark::RegisterBenchmark((g + "/avx").c_str(), Vector<isa_avx::PopulateVertexTraceFindMinMax>, b);
		benchmark::RegisterBenchmark((g + "/avx2").c_str(), Vector<isa_avx2::PopulateVertexTraceFindMinMax>, b);
	}
	// The value itself is unused; initialising g_registered runs the lambda, which registers the
	// rows before main starts.
	return true;
}();
BENCHMARK_MAIN();
