#pragma once
// The stream-ring benchmarks' shared halves: 64-byte blocks written with
// non-temporal stores through reserve and commit, against memcpy of the same
// blocks into the same mapped memory.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <emmintrin.h>

namespace streamring
{
	constexpr uint32_t kBlock = 64;
	constexpr uint32_t kBlocksPerBatch = 1024;

	alignas(64) inline uint8_t s_source[kBlock * kBlocksPerBatch];

	inline void CopyNonTemporal64(void* dst, const void* src)
	{
		const __m128i* s = static_cast<const __m128i*>(src);
		__m128i* d = static_cast<__m128i*>(dst);
		_mm_stream_si128(d + 0, _mm_load_si128(s + 0));
		_mm_stream_si128(d + 1, _mm_load_si128(s + 1));
		_mm_stream_si128(d + 2, _mm_load_si128(s + 2));
		_mm_stream_si128(d + 3, _mm_load_si128(s + 3));
	}

	// memcpy of each block into the mapped ring from its start, wrapping.
	inline void MemcpyInto(benchmark::State& state, uint8_t* base, uint32_t ring_size)
	{
		uint32_t offset = 0;
		for (auto _ : state)
		{
			for (uint32_t i = 0; i < kBlocksPerBatch; i++)
			{
				if (offset + kBlock > ring_size)
					offset = 0;
				std::memcpy(base + offset, s_source + i * kBlock, kBlock);
				offset += kBlock;
			}
			benchmark::ClobberMemory();
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock * kBlocksPerBatch);
	}

	// Reserve, write, commit per block; a full ring submits once and retries.
	template <class Ring, class Submit>
	void ReserveCommit(benchmark::State& state, Ring& ring, Submit submit)
	{
		for (auto _ : state)
		{
			for (uint32_t i = 0; i < kBlocksPerBatch; i++)
			{
				if (!ring.ReserveMemory(kBlock, kBlock))
				{
					submit();
					if (!ring.ReserveMemory(kBlock, kBlock))
					{
						state.SkipWithError("ring stayed full");
						return;
					}
				}
				CopyNonTemporal64(ring.GetCurrentHostPointer(), s_source + i * kBlock);
				ring.CommitMemory(kBlock);
			}
			_mm_sfence();
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock * kBlocksPerBatch);
	}
} // namespace streamring
