// An EE-to-IOP RPC round trip with the IOP on its own thread (a nowait call,
// answered on the IOP thread and completed at the EE thread's drain), against the
// same call made synchronously on the EE thread; and guest-to-host copies of
// 1 MiB through the IOP host adapter against memcpy.

#include "runtime/IopCore.h"
#include "runtime/KW2IopHostAdapter.h"
#include "runtime/KW2Runtime.h"
#include "runtime/iop/IopEmulatorImpl.h"
#include "runtime/sdk/SdkHandlers.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>
#include <vector>

namespace
{
	constexpr uint32_t kSid = 0x4543484f;
	constexpr uint32_t kClient = 0x1e00000, kSend = 0x1e10000, kRecv = 0x1e20000, kStack = 0x1e30000;

	// A runtime whose IOP serves kSid with a server that answers from its buffer.
	struct RpcRig
	{
		KW2Runtime rt;
		R5900Context ctx;
		uint8_t* ram = nullptr;

		RpcRig()
		{
			rt.memory.initialize(0x2000000);
			ram = rt.memory.rdram();
			auto& m = rt.iopCore->machine().impl();
			m.memory.write32(0x20000, 0x03E00008); // jr ra
			m.memory.write32(0x20004, 0x00A01021); // move v0, a1
			kw2x::iop::detail::IopCpuState s;
			s.gpr[4] = 0x21000;
			s.gpr[5] = kSid;
			s.gpr[6] = 0x20000;
			s.gpr[7] = 0x22000;
			s.gpr[29] = 0x1f0000;
			m.sif.sifcmdImport(17, s);
			ctx.reset();
			ctx.setGprWord(GPR_SP, kStack);
			call(&kw2_syscalls::SifInitRpc, {});
			call(&kw2_syscalls::SifBindRpc, {kClient, kSid, 0});
			rt.iopCore->startThread(0);
		}
		void call(RecompiledFunction f, std::initializer_list<uint32_t> values)
		{
			uint32_t reg = GPR_A0;
			for (uint32_t v : values)
				ctx.setGprWord(reg++, static_cast<int32_t>(v));
			f(ram, &ctx, &rt);
		}
		void rpc(uint32_t mode) { call(&kw2_syscalls::SifCallRpc, {kClient, 1, mode, kSend, 64, kRecv, 64, 0}); }
	};

	RpcRig& rig()
	{
		static RpcRig* r = new RpcRig;
		return *r;
	}

	void RpcRoundTrip_offloaded(benchmark::State& state)
	{
		RpcRig& r = rig();
		for (auto _ : state)
		{
			r.rpc(1);
			while (r.rt.iopHostAdapter->pendingEeWork() == 0)
				std::this_thread::yield();
			drainIopHostAdapter();
		}
		state.counters["offloaded"] = r.rt.iopCore->threadRunning() ? 1 : 0;
	}
	BENCHMARK(RpcRoundTrip_offloaded)->Name("RpcRoundTrip/offloaded");

	void RpcRoundTrip_baseline(benchmark::State& state)
	{
		RpcRig& r = rig();
		for (auto _ : state)
			r.rpc(0);
	}
	BENCHMARK(RpcRoundTrip_baseline)->Name("RpcRoundTrip/baseline");

	constexpr size_t kCopy = 1 << 20;

	void GuestCopy_adapter(benchmark::State& state)
	{
		RpcRig& r = rig();
		std::vector<uint8_t> out(kCopy);
		for (auto _ : state)
		{
			r.rt.iopHostAdapter->readEeMemory(0x100000, out.data(), kCopy);
			benchmark::DoNotOptimize(out.data());
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCopy);
	}
	BENCHMARK(GuestCopy_adapter)->Name("GuestCopy/adapter");

	void GuestCopy_baseline(benchmark::State& state)
	{
		RpcRig& r = rig();
		std::vector<uint8_t> out(kCopy);
		for (auto _ : state)
		{
			std::memcpy(out.data(), r.ram + 0x100000, kCopy);
			benchmark::DoNotOptimize(out.data());
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCopy);
	}
	BENCHMARK(GuestCopy_baseline)->Name("GuestCopy/baseline");
} // namespace

BENCHMARK_MAIN();
