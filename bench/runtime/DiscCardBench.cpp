// Disc sector reads (each opens, seeks and closes the file) and memory-card
// reads and writes of 1 MiB, against fread and fwrite of the same bytes.

#include "runtime/KW2Runtime.h"
#include "runtime/R5900Context.h"
#include "runtime/devices/CdDisc.h"
#include "runtime/devices/McCard.h"
#include "runtime/sdk/SdkHandlers.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace fs = std::filesystem;

namespace
{
	// 1 MiB is 512 sectors of 2048 bytes. The size must stay a multiple of 2048 for the sector row
	// to read as many bytes as it reports.
	constexpr size_t kBytes = 1 << 20;

	// The steps depend on their order: big.bin is written before it is looked up, and the paths
	// are applied before both the lookup and the card's initialisation.
	struct Setup
	{
		fs::path dir = fs::temp_directory_path() / "brontal-bench-devices";
		std::unique_ptr<KW2Runtime> rt = std::make_unique<KW2Runtime>();
		LooseCdFile file;
		std::vector<uint8_t> host = std::vector<uint8_t>(kBytes);
		Setup()
		{
			fs::create_directories(dir / "disc");
			// The stream is a temporary, so it is flushed and closed at the end of this statement,
			// before the lookup below.
			std::ofstream(dir / "disc" / "big.bin", std::ios::binary)
				.write(std::string(kBytes, 'b').data(), kBytes);
			rt->memory.initialize(0x2000000);
			// Starting from the current paths leaves the others as they were; only the disc and
			// card folders move to the temporary directory.
			RuntimePaths p = runtimePaths();
			p.cdRoot = dir / "disc";
			p.memoryCardRoot = dir / "mc0";
			rt->applyPaths(p);
			lookupLooseCdFile("big.bin", file);
			R5900Context ctx{};
			kw2_stubs::hvkMcInit(rt->memory.rdram(), &ctx, nullptr);
		}
	};
	Setup& setup()
	{
		// Built on first use and shared by the rows, which call this before their loops, so the
		// preparation stays out of the timing.
		static Setup s;
		return s;
	}

	void CdRead_baseline(benchmark::State& state)
	{
		Setup& s = setup();
		for (auto _ : state)
		{
			FILE* f = std::fopen((s.dir / "disc" / "big.bin").c_str(), "rb");
			benchmark::DoNotOptimize(std::fread(s.host.data(), 1, kBytes, f));
			std::fclose(f);
		}
		state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
	}

	void CdRead_sectors(benchmark::State& state)
	{
		Setup& s = setup();
		uint8_t* ram = s.rt->memory.rdram();
		// The 512 sectors land at 0x100000 and end at 0x200000, just where the buffer of McIo
		// begins.
		for (auto _ : state)
			benchmark::DoNotOptimize(readCdSectors(s.file.firstLbn, kBytes / 2048, ram + 0x100000, kBytes));
		state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
	}

	// The handler takes its arguments as guest registers, so the name is first placed in guest
	// memory and passed by address. The descriptor comes back through the card state's pending
	// result.
	int32_t openCard(uint8_t* ram, const char* name, uint32_t mode)
	{
		std::strcpy(reinterpret_cast<char*>(ram + 0x1000), name);
		R5900Context ctx{};
		ctx.r[GPR_A2].u64[0] = 0x1000;
		ctx.r[GPR_A3].u64[0] = mode;
		kw2_stubs::hvkMcOpen(ram, &ctx, nullptr);
		return mcStateSnapshot().pendingResult;
	}

	void McIo(benchmark::State& state, bool write)
	{
		Setup& s = setup();
		uint8_t* ram = s.rt->memory.rdram();
		const int32_t fd = openCard(ram, "/bench.bin", 0x203);
		for (auto _ : state)
		{
			R5900Context ctx{};
			ctx.r[GPR_A0].u64[0] = static_cast<uint32_t>(fd);
			ctx.r[GPR_A2].u64[0] = 2; // from the end: start over
			ctx.r[GPR_A1].u64[0] = 0;
			// Only reads make the extra seek to the end; both directions then seek to offset 0, so
			// each iteration transfers the same range.
			if (!write)
				kw2_stubs::hvkMcSeek(ram, &ctx, nullptr);
			ctx.r[GPR_A2].u64[0] = 0;
			kw2_stubs::hvkMcSeek(ram, &ctx, nullptr);
			// A1 and A2 carried the seek's offset and origin until here. They now become the
			// buffer address and byte count, so they must be set after the seeks.
			ctx.r[GPR_A1].u64[0] = 0x200000;
			ctx.r[GPR_A2].u64[0] = kBytes;
			(write ? kw2_stubs::hvkMcWrite : kw2_stubs::hvkMcRead)(ram, &ctx, nullptr);
		}
		R5900Context ctx{};
		ctx.r[GPR_A0].u64[0] = static_cast<uint32_t>(fd);
		kw2_stubs::hvkMcClose(ram, &ctx, nullptr);
		state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
	}

	void McWrite_baseline(benchmark::State& state)
	{
		Setup& s = setup();
		FILE* f = std::fopen((s.dir / "plain.bin").c_str(), "w+b");
		for (auto _ : state)
		{
			std::fseek(f, 0, SEEK_SET);
			std::fwrite(s.host.data(), 1, kBytes, f);
			// Flushing hands each pass's bytes from the stdio buffer to the system, so no write is
			// left over for the next iteration.
			std::fflush(f);
		}
		std::fclose(f);
		state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
	}

	void McRead_baseline(benchmark::State& state)
	{
		Setup& s = setup();
		FILE* f = std::fopen((s.dir / "plain.bin").c_str(), "w+b");
		std::fwrite(s.host.data(), 1, kBytes, f);
		for (auto _ : state)
		{
			// Besides rewinding, the seek is what C requires between writing and reading on one
			// update stream, as happens before the first pass.
			std::fseek(f, 0, SEEK_SET);
			benchmark::DoNotOptimize(std::fread(s.host.data(), 1, kBytes, f));
		}
		std::fclose(f);
		state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
	}
} // namespace

BENCHMARK(CdRead_baseline)->Name("CdRead/baseline");
BENCHMARK(CdRead_sectors)->Name("CdRead/sectors");
BENCHMARK(McWrite_baseline)->Name("McWrite/baseline");
BENCHMARK_CAPTURE(McIo, write, true)->Name("McWrite/hvkMcWrite");
BENCHMARK(McRead_baseline)->Name("McRead/baseline");
BENCHMARK_CAPTURE(McIo, read, false)->Name("McRead/hvkMcRead");
BENCHMARK_MAIN();
