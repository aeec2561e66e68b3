// Renderer-side costs as ratios against baselines measured in the same run:
// the alpha range against a scalar loop, the texture pool against creating
// every texture, and the compressing dump writers against compressing the
// same bytes in one call at level 6.
#include "GS/Util/GSDump.h"
#include "GS/State/GSState.h"
#include "GS/Renderers/Common/GS.h"

#include "tests/GS/Renderers/Common/FakeDevice.h"

#include <benchmark/benchmark.h>

#include <lzma.h>
#include <zstd.h>

#include <filesystem>
#include <vector>

namespace
{
	// Both min/max rows scan this image of 1,048,576 pixels, or 4 MiB at four bytes each.
	constexpr int kW = 1024, kH = 1024;

	// Built on the first call and kept for the process, so both rows see the same pixels. Callers
	// take the reference before their timed loop, which keeps the building out of the measurement.
	const std::vector<u32>& Image()
	{
		static const std::vector<u32> img = [] {
			std::vector<u32> v(static_cast<size_t>(kW) * kH);
			u32 x = 12345;
			for (u32& p : v)
			{
				// A linear congruential step from a fixed seed: each run gets the same image, and
				// the multiplication relies on unsigned wraparound.
				x = x * 1103515245u + 12345u;
				p = x;
			}
			return v;
		}();
		return img;
	}

	void MinMaxVector(benchmark::State& state)
	{
		const std::vector<u32>& img = Image();
		// The width is 1021, a multiple of neither 4 nor 8, so a row does not divide evenly into
		// vectors. The pitch stays at the full 4096 bytes.
		for (auto _ : state)
			benchmark::DoNotOptimize(GSFindMinMax32(img.data(), kW - 3, kH, kW * 4));
		state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(img.size()) * 4);
	}

	void MinMaxScalar(benchmark::State& state)
	{
		const std::vector<u32>& img = Image();
		for (auto _ : state)
		{
			// The minimum starts at all ones and the maximum at zero, so the first pixel read sets
			// both.
			u32 mn = ~0u, mx = 0;
			for (int y = 0; y < kH; y++)
				for (int x = 0; x < kW - 3; x++)
				{
					const u32 p = img[static_cast<size_t>(y) * kW + x];
					mn = p < mn ? p : mn;
					mx = p > mx ? p : mx;
				}
			benchmark::DoNotOptimize(mn);
			benchmark::DoNotOptimize(mx);
		}
		state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(img.size()) * 4);
	}

	void PoolAcquireRecycle(benchmark::State& state)
	{
		fakegs::FakeDevice dev;
		for (auto _ : state)
		{
			// Size and format are the same on each pass, so a texture recycled by one pass fits
			// the request of the next.
			GSTexture* t = dev.CreateRenderTarget(256, 256, GSTexture::Format::Color, false, true);
			dev.Recycle(t);
		}
		dev.PurgePool();
	}

	// CreateSurface is called directly and the result deleted, so each pass pays for a new texture
	// object.
	void CreateSurfaceEveryTime(benchmark::State& state)
	{
		fakegs::FakeDevice dev;
		for (auto _ : state)
			delete dev.CreateSurface(GSTexture::Type::RenderTarget, 256, 256, 1, GSTexture::Format::Color);
	}

	// A dump-like stream: the state and registers, then mixed transfers.
	const std::vector<u8>& DumpBytes()
	{
		static const std::vector<u8> b = [] {
			std::vector<u8> v(8 * 1024 * 1024);
			// The low byte of i * 7 repeats every 256 bytes and i >> 9 alters it every 512: byte 0
			// is 0, byte 512 is 0 ^ 1 = 1. The data is compressible without being constant.
			for (size_t i = 0; i < v.size(); i++)
				v[i] = static_cast<u8>((i * 7) ^ (i >> 9));
			return v;
		}();
		return b;
	}

	template <bool xz>
	void DumpWriter(benchmark::State& state)
	{
		const std::vector<u8>& bytes = DumpBytes();
		const std::string base = (std::filesystem::temp_directory_path() / "bench_gsdump").string();
		GSPrivRegSet regs = {};
		GSFreezeData fd;
		fd.size = 0;
		fd.data = nullptr;
		for (auto _ : state)
		{
			// The writer lives for one pass, so creating and destroying it are timed with the
			// transfers.
			auto d = xz ? GSDumpBase::CreateXz(base, "", 0, 0, 0, nullptr, fd, regs) : GSDumpBase::CreateZst(base, "", 0, 0, 0, nullptr, fd, regs);
			// 8 MiB divides into exactly 128 chunks of 65536 bytes, so no shorter last chunk needs
			// handling. A new size for DumpBytes must stay a multiple of that.
			for (size_t at = 0; at < bytes.size(); at += 65536)
				d->Transfer(1, bytes.data() + at, 65536);
		}
		std::filesystem::remove(base + (xz ? ".gs.xz" : ".gs.zst"));
		state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
	}

	template <bool xz>
	void OneShot(benchmark::State& state)
	{
		const std::vector<u8>& bytes = DumpBytes();
		// One and a half times the input plus 64 KiB leaves room for output that does not shrink.
		std::vector<u8> out(bytes.size() + bytes.size() / 2 + 65536);
		for (auto _ : state)
		{
			if (xz)
			{
				// The encoder writes from this offset and advances it, so it must return to zero
				// on each pass or the output would pile up until the buffer is full.
				size_t pos = 0;
				lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, bytes.data(), bytes.size(), out.data(), &pos, out.size());
				benchmark::DoNotOptimize(pos);
			}
			else
				benchmark::DoNotOptimize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 6));
		}
		state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
	}

	BENCHMARK(MinMaxScalar)->Name("MinMax32/baseline");
	BENCHMARK(MinMaxVector)->Name("MinMax32/vector");
	BENCHMARK(CreateSurfaceEveryTime)->Name("TexturePool/baseline");
	BENCHMARK(PoolAcquireRecycle)->Name("TexturePool/acquire_recycle");
	BENCHMARK(OneShot<false>)->Name("DumpZst/baseline")->Unit(benchmark::kMillisecond);
	BENCHMARK(DumpWriter<false>)->Name("DumpZst/writer")->Unit(benchmark::kMillisecond);
	BENCHMARK(OneShot<true>)->Name("DumpXz/baseline")->Unit(benchmark::kMillisecond);
	BENCHMARK(DumpWriter<true>)->Name("DumpXz/writer")->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
