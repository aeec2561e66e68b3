// The runtime's CPU GS back end: uploads, pixel reads and local-to-host
// read-backs against a memcpy of the same bytes (a read-back checked once
// against the format's pixel reads), the display readout against one 4 MiB memcpy, and sprite
// and triangle fills against a linear fill of the same pixels. Pixel reads
// and read-backs move 1 to 2 MiB, so that the row and its memcpy both work
// past the 1 MiB second-level cache, in the third.
#include "runtime/gs/GSCpuBackend.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
	constexpr uint32_t kSide = 256;

	struct Format
	{
		const char* name;
		uint8_t psm;
	};
	const Format kFormats[] = {{"PSMCT32", 0x00}, {"PSMCT16", 0x02}, {"PSMT8", 0x13}, {"PSMT4", 0x14}};

	// The rectangle a read-back or the pixel reads cover: 2 MiB in every format.
	struct Rect
	{
		uint32_t w, h;
	};
	Rect readRect(uint8_t psm)
	{
		switch (gsmem::pixelBits(psm))
		{
		case 32: return {1024, 512};
		case 16: return {1024, 1024};
		case 8: return {2048, 1024};
		default: return {2048, 2048};
		}
	}
	size_t readBytes(uint8_t psm)
	{
		const Rect r = readRect(psm);
		return static_cast<size_t>(r.w) * r.h * gsmem::pixelBits(psm) / 8;
	}

	struct Bound
	{
		std::vector<uint8_t> mem = std::vector<uint8_t>(0x400000, 0);
		GSCpuBackend be;
		Bound() { be.bindVram(mem.data(), static_cast<uint32_t>(mem.size())); }
	};

	size_t uploadBytes(uint8_t psm) { return static_cast<size_t>(kSide) * kSide * gsmem::pixelBits(psm) / 8; }

	const std::vector<uint8_t>& source()
	{
		static const std::vector<uint8_t> buf = [] {
			std::vector<uint8_t> b(static_cast<size_t>(kSide) * kSide * 4);
			for (size_t i = 0; i < b.size(); i++)
				b[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
			return b;
		}();
		return buf;
	}

	// The uploads' baseline: never more than the source holds (a larger copy takes CopyOwn).
	void Copy(benchmark::State& state, size_t bytes)
	{
		std::vector<uint8_t> dst(bytes);
		for (auto _ : state)
		{
			std::memcpy(dst.data(), source().data(), std::min(bytes, source().size()));
			benchmark::DoNotOptimize(dst.data());
			benchmark::ClobberMemory();
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
	}

	// A memcpy from a source of its own size (the one above is 256 KiB).
	void CopyOwn(benchmark::State& state, size_t bytes)
	{
		std::vector<uint8_t> src(bytes), dst(bytes);
		for (size_t i = 0; i < bytes; i++)
			src[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
		for (auto _ : state)
		{
			std::memcpy(dst.data(), src.data(), bytes);
			benchmark::DoNotOptimize(dst.data());
			benchmark::ClobberMemory();
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
	}

	void Upload(benchmark::State& state, Format f)
	{
		Bound b;
		GSTransferSetup s;
		s.dbw = kSide / 64;
		s.dpsm = f.psm;
		s.rrw = s.rrh = kSide;
		s.xdir = 0;
		const size_t bytes = uploadBytes(f.psm);
		for (auto _ : state)
		{
			b.be.beginTransfer(s);
			b.be.writeTransferData(source().data(), static_cast<uint32_t>(bytes));
			benchmark::ClobberMemory();
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
	}

	void ReadPixels(benchmark::State& state, Format f)
	{
		Bound b;
		const GSPixelReadFn read = gsPixelReadFunction(f.psm);
		const Rect r = readRect(f.psm);
		for (auto _ : state)
		{
			uint32_t sum = 0;
			for (uint32_t y = 0; y < r.h; y++)
				for (uint32_t x = 0; x < r.w; x++)
					sum += read(b.mem.data(), 0, r.w / 64, x, y);
			benchmark::DoNotOptimize(sum);
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * readBytes(f.psm)));
	}

	// The host bytes of a read-back of the rectangle, from the pixel reads.
	std::vector<uint8_t> expectedReadback(const std::vector<uint8_t>& mem, uint8_t psm)
	{
		const GSPixelReadFn read = gsPixelReadFunction(psm);
		const uint32_t bits = gsmem::pixelBits(psm);
		const Rect r = readRect(psm);
		std::vector<uint8_t> out(readBytes(psm));
		for (uint32_t i = 0; i < r.w * r.h; i++)
		{
			const uint32_t v = read(mem.data(), 0, r.w / 64, i % r.w, i / r.w);
			if (bits == 4)
				out[i / 2] |= static_cast<uint8_t>((v & 15) << (4 * (i & 1)));
			else
				for (uint32_t k = 0; k < bits / 8; k++)
					out[i * bits / 8 + k] = static_cast<uint8_t>(v >> (8 * k));
		}
		return out;
	}

	void Readback(benchmark::State& state, Format f)
	{
		Bound b;
		for (size_t i = 0; i < b.mem.size(); i++)
			b.mem[i] = static_cast<uint8_t>(i * 2246822519u >> 11);
		const Rect r = readRect(f.psm);
		GSTransferSetup s;
		s.sbw = static_cast<uint8_t>(r.w / 64);
		s.spsm = f.psm;
		s.rrw = static_cast<uint16_t>(r.w);
		s.rrh = static_cast<uint16_t>(r.h);
		s.xdir = 1;
		std::vector<uint8_t> out(readBytes(f.psm));
		b.be.beginTransfer(s);
		if (b.be.readTransferData(out.data(), static_cast<uint32_t>(out.size())) != out.size() ||
			out != expectedReadback(b.mem, f.psm))
		{
			state.SkipWithError("the read-back differs from the pixel reads");
			return;
		}
		for (auto _ : state)
		{
			b.be.beginTransfer(s);
			b.be.readTransferData(out.data(), static_cast<uint32_t>(out.size()));
			benchmark::DoNotOptimize(out.data());
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
	}

	void Readout(benchmark::State& state)
	{
		Bound b;
		GSDisplayReadoutRequest req;
		req.pmode = 1;
		req.dispfb1 = 10ull << 9;
		req.display1 = (639ull << 32) | (447ull << 44);
		b.mem[1] = 1;
		for (auto _ : state)
		{
			GSDisplayFrame f = b.be.readoutDisplay(req);
			benchmark::DoNotOptimize(f.pixels.data());
		}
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

	void Fill(benchmark::State& state, uint8_t type)
	{
		Bound b;
		GSDrawRecord d;
		d.prim.type = type;
		d.count = type == 6 ? 2 : 3;
		d.context.fbw = kSide / 64;
		d.context.scx1 = kSide - 1;
		d.context.scy1 = kSide - 1;
		d.context.zmsk = 1;
		d.context.test = 1u << 17;
		d.vertices[1].x = d.vertices[1].y = kSide;
		if (type == 3)
		{
			// Two triangles cover the square; one covers half of it.
			d.vertices[1].x = 2 * kSide;
			d.vertices[1].y = 0;
			d.vertices[2].x = 0;
			d.vertices[2].y = 2 * kSide;
		}
		for (auto _ : state)
		{
			b.be.draw(d);
			benchmark::ClobberMemory();
		}
	}
} // namespace

int main(int argc, char** argv)
{
	for (const Format& f : kFormats)
	{
		const std::string up = std::string("Upload_") + f.name;
		const std::string rd = std::string("ReadPixel_") + f.name;
		benchmark::RegisterBenchmark((up + "/baseline").c_str(), Copy, uploadBytes(f.psm));
		benchmark::RegisterBenchmark((up + "/cpu").c_str(), Upload, f);
		benchmark::RegisterBenchmark((rd + "/baseline").c_str(), CopyOwn, readBytes(f.psm));
		benchmark::RegisterBenchmark((rd + "/cpu").c_str(), ReadPixels, f);
		const std::string back = std::string("Readback_") + f.name;
		benchmark::RegisterBenchmark((back + "/baseline").c_str(), CopyOwn, readBytes(f.psm));
		benchmark::RegisterBenchmark((back + "/cpu").c_str(), Readback, f);
	}
	benchmark::RegisterBenchmark("Readout640x448/baseline", CopyOwn, size_t(0x400000))->Unit(benchmark::kMillisecond);
	benchmark::RegisterBenchmark("Readout640x448/cpu", Readout)->Unit(benchmark::kMillisecond);
	benchmark::RegisterBenchmark("Sprite/baseline", LinearFill);
	benchmark::RegisterBenchmark("Sprite/cpu", Fill, uint8_t(6));
	benchmark::RegisterBenchmark("Triangle/baseline", LinearFill);
	benchmark::RegisterBenchmark("Triangle/cpu", Fill, uint8_t(3));
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
