// The Direct3D 12 stream buffer on the stand-in: reserving, writing 64-byte
// blocks with non-temporal stores and committing, against memcpy of the same
// blocks into the same mapped memory.
#include "GS/Renderers/DX12/GSDevice12.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <emmintrin.h>
#include <memory>

namespace
{
	constexpr u32 kBlock = 64;
	constexpr u32 kBlocksPerBatch = 1024;
	constexpr u32 kRingSize = 8 * 1024 * 1024;

	// The ring is declared after the device and so is destroyed before it. If the device fails to
	// open, the ring is not created and ok stays false.
	struct Device
	{
		GSDevice12 dev;
		D3D12StreamBuffer ring;
		bool ok = false;
		Device() { ok = dev.CreateDevice() && ring.Create(kRingSize, false); }
	};

	Device& TheDevice()
	{
		static Device device;
		return device;
	}

	alignas(64) u8 s_source[kBlock * kBlocksPerBatch];

	// Both pointers must be 16-byte aligned or the loads and stores fault. The stores are weakly
	// ordered, so the caller has to fence.
	void CopyNonTemporal64(void* dst, const void* src)
	{
		const __m128i* s = static_cast<const __m128i*>(src);
		__m128i* d = static_cast<__m128i*>(dst);
		_mm_stream_si128(d + 0, _mm_load_si128(s + 0));
		_mm_stream_si128(d + 1, _mm_load_si128(s + 1));
		_mm_stream_si128(d + 2, _mm_load_si128(s + 2));
		_mm_stream_si128(d + 3, _mm_load_si128(s + 3));
	}

	void MemcpyIntoMapped(benchmark::State& state)
	{
		Device& d = TheDevice();
		if (!d.ok)
		{
			state.SkipWithError("device did not open");
			return;
		}
		// Stepping back by the current offset gives the start of the mapping. Nothing is reserved
		// or committed here, so the ring's own position does not move.
		u8* base = d.ring.GetCurrentHostPointer() - d.ring.GetCurrentOffset();
		u32 offset = 0;
		for (auto _ : state)
		{
			for (u32 i = 0; i < kBlocksPerBatch; i++)
			{
				// The last block starts at 8388544 and ends exactly at the ring's size, so it
				// still fits; the next one wraps to 0. The offset carries over between iterations,
				// so 128 batches cover the ring.
				if (offset + kBlock > kRingSize)
					offset = 0;
				std::memcpy(base + offset, s_source + i * kBlock, kBlock);
				offset += kBlock;
			}
			benchmark::ClobberMemory();
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock * kBlocksPerBatch);
	}

	void ReserveCommit(benchmark::State& state)
	{
		Device& d = TheDevice();
		if (!d.ok)
		{
			state.SkipWithError("device did not open");
			return;
		}
		for (auto _ : state)
		{
			for (u32 i = 0; i < kBlocksPerBatch; i++)
			{
				// A full ring gets one submission and one retry. A second failure ends the run
				// before anything is written to unreserved space.
				if (!d.ring.ReserveMemory(kBlock, kBlock))
				{
					d.dev.ExecuteCommandList(false);
					if (!d.ring.ReserveMemory(kBlock, kBlock))
					{
						state.SkipWithError("ring stayed full");
						return;
					}
				}
				// The pointer is read after the reservation, which may move it, and its 64-byte
				// alignment satisfies the streaming stores.
				CopyNonTemporal64(d.ring.GetCurrentHostPointer(), s_source + i * kBlock);
				d.ring.CommitMemory(kBlock);
			}
			// One fence orders the whole batch's streamed stores, and its cost is part of the
			// timing.
			_mm_sfence();
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock * kBlocksPerBatch);
	}

	BENCHMARK(MemcpyIntoMapped)->Name("D3D12StreamRing/baseline");
	BENCHMARK(ReserveCommit)->Name("D3D12StreamRing/reserve_commit");
} // namespace

BENCHMARK_MAIN();
