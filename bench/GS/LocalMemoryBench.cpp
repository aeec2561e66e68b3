// Aligned uploads and local-to-host downloads of 1 to 2 MiB, and 1024 x 1024
// texture reads, per vector-ISA level, against a memcpy of the same bytes. An upload and a
// download are checked once against the pixel-by-pixel transfer before they
// are timed. The palette readers that can use gathers run
// both ways at the avx2 level ("avx2" with gathers, "avx2-nogather" without);
// the local memory's default takes the faster variant of each.
#include "GS/Memory/GSLocalMemory.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{
	constexpr int kSide = 1024;

	using DownloadFn = void (*)(GSLocalMemory&, int&, int&, uint8_t*, int, const GIFRegBITBLTBUF&, const GIFRegTRXPOS&,
		const GIFRegTRXREG&);

	struct Level
	{
		const char* name;
		void (*populate)();
		bool slowGather;
		bool gatherP8;
		DownloadFn downloadPixelwise;
		GSUploadImageFn uploadPixelwise;
	};

	struct Format
	{
		const char* name;
		uint32_t psm;
		int bits;
		// Transfers move a rectangle of w x h pixels: at least 1 MiB sent, so
		// that the row and its memcpy of the bytes sent both work past the
		// 1 MiB second-level cache, in the third.
		int w = 1024, h = 1024;
	};

	const Format kFormats[] = {{"C32", PSMCT32, 32, 1024, 512}, {"C16", PSMCT16, 16, 1024, 1024}, {"P8", PSMT8, 8, 2048, 1024},
		{"P4", PSMT4, 4, 2048, 2048}, {"P8H", PSMT8H, 8, 1024, 1024}};
	// Every format a download sends, by its transfer size. The 4-bit formats
	// in the high bits of words pass the end of local memory and wrap.
	const Format kDownloadFormats[] = {{"C32", PSMCT32, 32, 1024, 512}, {"C24", PSMCT24, 24, 1024, 512},
		{"C16", PSMCT16, 16, 1024, 1024}, {"C16S", PSMCT16S, 16, 1024, 1024}, {"P8", PSMT8, 8, 2048, 1024},
		{"P4", PSMT4, 4, 2048, 2048}, {"P8H", PSMT8H, 8, 1024, 1024}, {"P4HL", PSMT4HL, 4, 2048, 1024},
		{"P4HH", PSMT4HH, 4, 2048, 1024}, {"Z32", PSMZ32, 32, 1024, 512}, {"Z24", PSMZ24, 24, 1024, 512},
		{"Z16", PSMZ16, 16, 1024, 1024}, {"Z16S", PSMZ16S, 16, 1024, 1024}};

	// The formats whose readers have gather variants.
	bool HasGatherVariant(uint32_t psm) { return psm == PSMT8 || psm == PSMT8H; }

	GSLocalMemory* s_mem;

	size_t Bytes(const Format& f) { return static_cast<size_t>(f.w) * f.h * f.bits / 8; }

	std::vector<uint8_t>& Source()
	{
		static std::vector<uint8_t> buf = [] {
			std::vector<uint8_t> b(static_cast<size_t>(kSide) * kSide * 4);
			for (size_t i = 0; i < b.size(); i++)
				b[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
			return b;
		}();
		return buf;
	}

	struct alignas(8) Regs
	{
		uint64_t bitbltbuf, trxpos, trxreg;
	};

	void Upload(benchmark::State& state, Level level, Format f)
	{
		GSLocalMemory::slowGather = level.slowGather;
		GSLocalMemory::gatherP8 = level.gatherP8;
		level.populate();
		const Regs r{uint64_t(f.w / 64) << 48 | uint64_t(f.psm) << 56, 0, uint64_t(f.w) | uint64_t(f.h) << 32};
		const auto& B = *reinterpret_cast<const GIFRegBITBLTBUF*>(&r.bitbltbuf);
		const auto& P = *reinterpret_cast<const GIFRegTRXPOS*>(&r.trxpos);
		const auto& R = *reinterpret_cast<const GIFRegTRXREG*>(&r.trxreg);
		{
			// The memory as the pixel-by-pixel upload leaves it.
			int ex = 0, ey = 0, tx = 0, ty = 0;
			std::memset(s_mem->memory, 0, GSLocalMemory::Size);
			level.uploadPixelwise(*s_mem, ex, ey, Source().data(), static_cast<int>(Bytes(f)), B, P, R);
			const std::vector<uint8_t> expected(s_mem->memory, s_mem->memory + GSLocalMemory::Size);
			std::memset(s_mem->memory, 0, GSLocalMemory::Size);
			GSLocalMemory::PsmTable[f.psm].uploadImage(*s_mem, tx, ty, Source().data(), static_cast<int>(Bytes(f)), B, P, R);
			if (std::memcmp(expected.data(), s_mem->memory, expected.size()) != 0 || tx != ex || ty != ey)
			{
				state.SkipWithError("the upload differs from the pixel-by-pixel one");
				return;
			}
		}
		for (auto _ : state)
		{
			int tx = 0, ty = 0;
			GSLocalMemory::PsmTable[f.psm].uploadImage(*s_mem, tx, ty, Source().data(), static_cast<int>(Bytes(f)), B, P, R);
			benchmark::ClobberMemory();
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Bytes(f)));
	}

	void Read(benchmark::State& state, Level level, Format f)
	{
		GSLocalMemory::slowGather = level.slowGather;
		GSLocalMemory::gatherP8 = level.gatherP8;
		level.populate();
		const GSOffset off(0, 16, f.psm);
		std::vector<uint8_t> dst(static_cast<size_t>(kSide) * kSide * 4);
		alignas(8) const uint64_t texa = 0x80;
		for (auto _ : state)
		{
			GSLocalMemory::PsmTable[f.psm].readTexture(*s_mem, off, GSRect{0, 0, kSide, kSide}, dst.data(), kSide * 4,
				*reinterpret_cast<const GIFRegTEXA*>(&texa));
			benchmark::DoNotOptimize(dst.data());
			benchmark::ClobberMemory();
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * dst.size()));
	}

	// Every block of the picture through the single-block reader.
	void ReadBlocks(benchmark::State& state, Level level, Format f)
	{
		GSLocalMemory::slowGather = level.slowGather;
		GSLocalMemory::gatherP8 = level.gatherP8;
		level.populate();
		const GSPsmInfo& info = GSLocalMemory::PsmTable[f.psm];
		const int bw = info.blockSize.x, bh = info.blockSize.y;
		const GSOffset off(0, 16, f.psm);
		std::vector<uint8_t> dst(static_cast<size_t>(kSide) * kSide * 4);
		alignas(8) const uint64_t texa = 0x80;
		const auto& TEXA = *reinterpret_cast<const GIFRegTEXA*>(&texa);
		for (auto _ : state)
		{
			for (int y = 0; y < kSide; y += bh)
				for (int x = 0; x < kSide; x += bw)
					info.readTextureBlock(*s_mem, static_cast<uint32_t>(off.GetBlockPointer(x, y, 0, 16)),
						dst.data() + (static_cast<size_t>(y) * kSide + x) * 4, kSide * 4, TEXA);
			benchmark::DoNotOptimize(dst.data());
			benchmark::ClobberMemory();
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * dst.size()));
	}

	// The whole picture back to the host; the first call is checked against
	// the pixel-by-pixel download.
	void Download(benchmark::State& state, Level level, Format f)
	{
		level.populate();
		for (size_t i = 0; i < GSLocalMemory::Size; i++)
			s_mem->memory[i] = static_cast<uint8_t>(i * 2246822519u >> 11);
		const Regs r{uint64_t(f.w / 64) << 16 | uint64_t(f.psm) << 24, 0, uint64_t(f.w) | uint64_t(f.h) << 32};
		const auto& B = *reinterpret_cast<const GIFRegBITBLTBUF*>(&r.bitbltbuf);
		const auto& P = *reinterpret_cast<const GIFRegTRXPOS*>(&r.trxpos);
		const auto& R = *reinterpret_cast<const GIFRegTRXREG*>(&r.trxreg);
		const int bytes = static_cast<int>(Bytes(f));
		std::vector<uint8_t> dst(Bytes(f)), expected(Bytes(f));
		int ex = 0, ey = 0, tx = 0, ty = 0;
		level.downloadPixelwise(*s_mem, ex, ey, expected.data(), bytes, B, P, R);
		GSLocalMemory::PsmTable[f.psm].downloadImage(*s_mem, tx, ty, dst.data(), bytes, B, P, R);
		if (dst != expected || tx != ex || ty != ey)
		{
			state.SkipWithError("the download differs from the pixel-by-pixel one");
			return;
		}
		for (auto _ : state)
		{
			tx = ty = 0;
			GSLocalMemory::PsmTable[f.psm].downloadImage(*s_mem, tx, ty, dst.data(), bytes, B, P, R);
			benchmark::DoNotOptimize(dst.data());
			benchmark::ClobberMemory();
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Bytes(f)));
	}

	void Copy(benchmark::State& state, size_t bytes)
	{
		std::vector<uint8_t> dst(bytes);
		for (auto _ : state)
		{
			std::memcpy(dst.data(), Source().data(), bytes);
			benchmark::DoNotOptimize(dst.data());
			benchmark::ClobberMemory();
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
	}
} // namespace

int main(int argc, char** argv)
{
	GSLocalMemory mem;
	s_mem = &mem;
	std::vector<Level> levels{{"sse4", isa_sse4::PopulateLocalMemoryReaders, false, false, isa_sse4::downloadPixelwise, isa_sse4::uploadPixelwise}};
	const int best = GSLocalMemory::DetectIsaLevel();
	if (best >= 1)
		levels.push_back({"avx", isa_avx::PopulateLocalMemoryReaders, false, false, isa_avx::downloadPixelwise, isa_avx::uploadPixelwise});
	if (best >= 2)
	{
		// Gathers wherever a reader has them, and nowhere.
		levels.push_back({"avx2", isa_avx2::PopulateLocalMemoryReaders, false, true, isa_avx2::downloadPixelwise, isa_avx2::uploadPixelwise});
		levels.push_back({"avx2-nogather", isa_avx2::PopulateLocalMemoryReaders, true, false, isa_avx2::downloadPixelwise, isa_avx2::uploadPixelwise});
	}
	// Downloads at the best level the processor runs.
	const Level& top = levels[std::min<size_t>(static_cast<size_t>(best), 2)];
	for (const Format& f : kDownloadFormats)
	{
		const std::string down = std::string("Download") + f.name;
		benchmark::RegisterBenchmark((down + "/baseline").c_str(), Copy, Bytes(f))->Unit(benchmark::kMillisecond);
		benchmark::RegisterBenchmark((down + "/" + top.name).c_str(), Download, top, f)->Unit(benchmark::kMillisecond);
	}

	for (const Format& f : kFormats)
	{
		const std::string up = std::string("Upload") + f.name, rd = std::string("Read") + f.name;
		const std::string blk = std::string("ReadBlocks") + f.name;
		const size_t picture = static_cast<size_t>(kSide) * kSide * 4;
		benchmark::RegisterBenchmark((up + "/baseline").c_str(), Copy, Bytes(f))->Unit(benchmark::kMillisecond);
		benchmark::RegisterBenchmark((rd + "/baseline").c_str(), Copy, picture)->Unit(benchmark::kMillisecond);
		if (HasGatherVariant(f.psm))
			benchmark::RegisterBenchmark((blk + "/baseline").c_str(), Copy, picture)->Unit(benchmark::kMillisecond);
		for (const Level& l : levels)
		{
			if (l.slowGather && !HasGatherVariant(f.psm))
				continue;
			if (!l.slowGather)
				benchmark::RegisterBenchmark((up + "/" + l.name).c_str(), Upload, l, f)->Unit(benchmark::kMillisecond);
			benchmark::RegisterBenchmark((rd + "/" + l.name).c_str(), Read, l, f)->Unit(benchmark::kMillisecond);
			if (HasGatherVariant(f.psm))
				benchmark::RegisterBenchmark((blk + "/" + l.name).c_str(), ReadBlocks, l, f)->Unit(benchmark::kMillisecond);
		}
	}
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
