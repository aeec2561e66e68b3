// The Direct3D 12 stream buffer on the stand-in: reserving, writing 64-byte
// blocks with non-temporal stores and committing, against memcpy of the same
// blocks into the same mapped memory.
#include "GS/Renderers/DX12/GSDevice12.h"

#include "StreamRingBench.h"

#include <memory>

namespace
{
	constexpr u32 kRingSize = 8 * 1024 * 1024;

	struct Device
	{
		GSDevice12 dev;
		D3D12StreamBuffer ring;
		bool ok = false;
		Device()
		{
			u32 vendor = 0;
			ok = dev.CreateDevice(&vendor) && dev.CheckFeatures(vendor) && dev.CreateDescriptorHeaps() && dev.CreateCommandLists() &&
				 ring.Create(kRingSize, false);
		}
	};

	Device& TheDevice()
	{
		static Device device;
		return device;
	}

	void MemcpyIntoMapped(benchmark::State& state)
	{
		Device& d = TheDevice();
		if (!d.ok)
		{
			state.SkipWithError("device did not open");
			return;
		}
		streamring::MemcpyInto(state, d.ring.GetCurrentHostPointer() - d.ring.GetCurrentOffset(), kRingSize);
	}

	void ReserveCommit(benchmark::State& state)
	{
		Device& d = TheDevice();
		if (!d.ok)
		{
			state.SkipWithError("device did not open");
			return;
		}
		streamring::ReserveCommit(state, d.ring, [&] { d.dev.ExecuteCommandList(false); });
	}

	BENCHMARK(MemcpyIntoMapped)->Name("D3D12StreamRing/baseline");
	BENCHMARK(ReserveCommit)->Name("D3D12StreamRing/reserve_commit");
} // namespace

BENCHMARK_MAIN();
