// SifInitRpc, SifBindRpc, SifCallRpc and SifCheckStatRpc: the game's RPC
// calls carried to the IOP side and back.

#include "runtime/sif/SifRpc.h"

#include "common/EnvironmentSwitches.h"
#include "runtime/FunctionTable.h"
#include "runtime/KW2IopHostAdapter.h"
#include "runtime/KW2Runtime.h"
#include "runtime/QvRuntimeMessageLog.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/sdk/SdkHandlers.h"
#include "runtime/sif/EeAddress.h"
#include "runtime/sif/QvLoadedModules.h"
#include "common/LogLine.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <set>
#include <tuple>

namespace kw2x::sif
{
	namespace
	{
		// Carries a guest RPC call from the EE registers to a module service, to the IOP or to a
		// guest server function, and brings the reply back. SifBindRpc ties a client address to a
		// sid in the shared tables, and SifCallRpc needs that entry to learn the sid. SifCallRpc
		// decodes the arguments, publishes them into the guest structures, then either submits the
		// call for later completion by finishOffloadedRpc or runs it in place. In both cases
		// completeCall clears the busy flag that SifCheckStatRpc reports. The table mutex is held
		// for short lookups, while callMutex spans a whole SifCallRpc until guest code is entered.
		constexpr uint32_t kCopyClamp = 0x100000;

		std::atomic<int> g_copyClampMessages{0};
		std::atomic<int> g_refusedSizes{0};
		std::atomic<int> g_zeroClampMessages{0};

		struct SifCallRpcStats
		{
			// Times are in nanoseconds. lastPrintNs of 0 means that no call has been recorded yet,
			// and record() then starts the print interval from the current call.
			uint64_t calls = 0, nowait = 0, totalNs = 0, iopNs = 0, busyCalls = 0, lastPrintNs = 0;
		};

		bool rpcStatsOn()
		{
			// Held in a static, so the switch is looked up once and a later change to the
			// environment has no effect.
			static const bool on = envsw::offUnlessSet("KW2X_IOP_RPC_STATS");
			return on;
		}

		uint64_t nowNs()
		{
			return static_cast<uint64_t>(
				std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
		}

		std::mutex& callMutex()
		{
			static std::mutex m;
			return m;
		}

		SifCallRpcStats& callStats()
		{
			static SifCallRpcStats s;
			return s;
		}

		std::set<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>>& tracedUnhandled()
		{
			static std::set<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> s;
			return s;
		}

		// The limit is 32 MiB inclusive: 0x2000000 passes and 0x2000001 does not. Zero passes too,
		// since a call may have nothing to send or receive.
		bool acceptableSize(uint32_t v) { return v <= 0x2000000; }
		bool acceptableAddress(uint32_t v)
		{
			// The top three bits are dropped before the range check, so 0x20120000 is judged as
			// 0x120000 and passes. 0 passes as "no buffer" or "no function", while a small number
			// such as 0x8000 fails, which helps tell a size or a flag from a pointer.
			const uint32_t low = v & 0x1fffffff;
			return v == 0 || (low >= 0x10000 && low < 0x2000000);
		}
		bool validSema(uint32_t id) { return id >= 1 && id <= 0xffff; }
	} // namespace

	RpcTables& rpcTables()
	{
		static RpcTables t;
		return t;
	}

	void rpcCopyGuestBytes(uint8_t* rdram, uint32_t destination, uint32_t source, uint32_t count)
	{
		if (!rdram || count == 0)
			return;
		// At most 1 MiB is copied per call: a count of 0x180000 copies 0x100000 bytes and leaves
		// the rest of the destination as it was.
		const uint32_t n = std::min(count, kCopyClamp);
		// The counter is raised only when a copy was really clamped, as the size test comes first,
		// so the eight messages are not used up by ordinary copies.
		if (n < count && g_copyClampMessages.fetch_add(1) < 8)
			Log::WarningPrintf("[SifCallRpc] clamping copy size from %u to %u bytes (dst=0x%x src=0x%x)\n", count, n,
				destination, source);
		for (uint32_t i = 0; i < n; ++i)
		{
			// Each byte is translated separately because a range may run out of mapped memory part
			// way. The copy stops at the first unmapped byte, and the bytes before it stay
			// written.
			const uint8_t* s = eeHostPtr(rdram, source + i);
			uint8_t* d = eeHostPtr(rdram, destination + i);
			if (!s || !d)
				return;
			*d = *s;
		}
	}

	void rpcZeroGuestBytes(uint8_t* rdram, uint32_t destination, uint32_t count)
	{
		if (!rdram || count == 0)
			return;
		const uint32_t n = std::min(count, kCopyClamp);
		if (n < count && g_zeroClampMessages.fetch_add(1) < 8)
			Log::WarningPrintf("[SifCallRpc] clamping zero size from %u to %u bytes (dst=0x%x)\n", count, n, destination);
		for (uint32_t i = 0; i < n; ++i)
		{
			uint8_t* d = eeHostPtr(rdram, destination + i);
			if (!d)
				return;
			*d = 0;
		}
	}

	namespace
	{
		void signal(KW2Runtime* runtime, uint32_t sema, bool& signalled)
		{
			// Does nothing once signalled is set, so a call that reaches this from several places
			// releases its semaphore at most once. The flag is set only when a signal is really
			// sent; an id outside 1..0xffff leaves it false.
			if (signalled || !runtime || !validSema(sema) || !runtime->scheduler())
				return;
			signalled = true;
			runtime->scheduler()->signalSema(static_cast<int32_t>(sema), true);
		}

		void traceUnhandled(uint8_t* rdram, const OffloadedRpc& c)
		{
			std::string bytes;
			// Shows up to the first 16 bytes sent, for example "01 00 2F", and stops early at an
			// unmapped byte. Four characters hold a space, two hex digits and the terminator.
			if (rdram && c.sendAddress)
				for (uint32_t i = 0; i < std::min<uint32_t>(c.sendSize, 16); ++i)
				{
					const uint8_t* p = eeHostPtr(rdram, c.sendAddress + i);
					if (!p)
						break;
					char b[4];
					std::snprintf(b, sizeof b, "%s%02X", bytes.empty() ? "" : " ", *p);
					bytes += b;
				}
			{
				std::lock_guard<std::mutex> lock(rpcTables().mutex);
				auto& traced = tracedUnhandled();
				// One message per combination of sid, function number and the two sizes; addresses
				// and pc are not part of the key, so a call repeated from elsewhere stays quiet.
				// Once 128 combinations are known, new ones are no longer logged.
				if (!traced.emplace(c.sid, c.rpcNumber, c.sendSize, c.receiveSize).second || traced.size() > 128)
					return;
			}
			std::string modules;
			for (const std::string& name : loadedSifModuleNames(6))
				modules += (modules.empty() ? "" : "; ") + name;
			char line[512];
			std::snprintf(line, sizeof line,
				"[IOP/RPC trace:unhandled] sid=0x%x rpc=0x%x pc=0x%x ra=0x%x send=0x%x/%u recv=0x%x/%u sendBytes=[%s] "
				"loadedModules=[%s]\n",
				c.sid, c.rpcNumber, c.pc, c.ra, c.sendAddress, c.sendSize, c.receiveAddress, c.receiveSize, bytes.c_str(),
				modules.c_str());
			Log::Line(LOGLEVEL_WARNING) << line;
		}

		void completeCall(uint8_t* rdram, const OffloadedRpc& c, bool handled)
		{
			{
				// The lock ends with this block because traceUnhandled takes the same mutex, which
				// is not recursive; calling it with the lock held would deadlock.
				std::lock_guard<std::mutex> lock(rpcTables().mutex);
				rpcTables().clients[c.client].busy = false;
			}
			if (!handled)
				traceUnhandled(rdram, c);
		}

		// The reply of a handled call lands in the receive buffer.
		void copyReply(uint8_t* rdram, const OffloadedRpc& c, uint32_t replyAddress)
		{
			// The whole receive size is copied, whatever length the reply had. A reply already
			// standing in the receive buffer needs no copy, and a reply address of 0 means there
			// is nothing to bring over.
			if (c.receiveAddress && c.receiveSize && replyAddress && replyAddress != c.receiveAddress)
				rpcCopyGuestBytes(rdram, c.receiveAddress, replyAddress, c.receiveSize);
		}

		// The end function to call, or 0: a function 0x10000 above a translated one is called there.
		uint32_t runnableEndFunction(KW2Runtime* runtime, uint32_t e)
		{
			// The exact address wins over the shifted one. With e = 0x130000 and only 0x120000
			// translated, the result is 0x120000. The test against 0xffff keeps the subtraction
			// from wrapping below zero.
			if (!e || !runtime)
				return 0;
			if (hasRecompiledFunction(runtime, e))
				return e;
			if (e > 0xffff && hasRecompiledFunction(runtime, e - 0x10000))
				return e - 0x10000;
			return 0;
		}

		void setArg(R5900Context& ctx, uint32_t reg, uint32_t value) { ctx.setGprWord(reg, static_cast<int32_t>(value)); }

		// Times one call for the KW2X_IOP_RPC_STATS summary, whichever way it returns.
		class CallTimer
		{
		public:
			CallTimer() : m_on(rpcStatsOn()), m_started(m_on ? nowNs() : 0) {}
			// Not copyable, since the destructor of each copy would record the same call again.
			CallTimer(const CallTimer&) = delete;
			CallTimer& operator=(const CallTimer&) = delete;
			~CallTimer()
			{
				if (m_on)
					record();
			}

			void setNowait(bool nowait) { m_nowait = nowait; }

			template <class F>
			void timeIop(F&& f)
			{
				// With statistics off the function still runs, but the clock is not read.
				const uint64_t before = m_on ? nowNs() : 0;
				f();
				if (m_on)
					m_iopNs += nowNs() - before;
			}

		private:
			void record() const
			{
				SifCallRpcStats& s = callStats();
				const uint64_t now = nowNs();
				++s.calls;
				s.nowait += m_nowait ? 1 : 0;
				s.totalNs += now - m_started;
				s.iopNs += m_iopNs;
				if (s.lastPrintNs == 0)
					s.lastPrintNs = now;
				// The summary appears at most once in ten seconds, and only when a call ends. The
				// totals are not reset, so 200 calls taking 4,000,000 ns in all give an average of
				// 20 us since the start.
				if (now - s.lastPrintNs < 10'000'000'000ull)
					return;
				s.lastPrintNs = now;
				Log::WarningPrintf("[iop-rpc] EE SifCallRpc: calls=%llu nowait=%llu total=%.1fms (of which IOP handleRpc %.1fms) avg=%.1fus, "
					"calls on a still-busy client %llu\n",
					static_cast<unsigned long long>(s.calls), static_cast<unsigned long long>(s.nowait),
					static_cast<double>(s.totalNs) / 1e6, static_cast<double>(s.iopNs) / 1e6,
					static_cast<double>(s.totalNs) / 1e3 / static_cast<double>(s.calls),
					static_cast<unsigned long long>(s.busyCalls));
			}

			// Must stay declared before m_started, whose initialiser reads it; members are
			// initialised in declaration order.
			bool m_on;
			uint64_t m_started;
			bool m_nowait = false;
			uint64_t m_iopNs = 0;
		};

		// The call's words: the last five arguments stand either in t0..t3 and sp[0]
		// or on the stack at sp+16..sp+32, and the probe holds both.
		struct CallArguments
		{
			uint32_t client = 0, mode = 0, sendAddress = 0;
			kw2x::iop::EeRpcCallProbe probe;
		};

		CallArguments readCallArguments(uint8_t* rdram, const R5900Context& ctx)
		{
			// Only reads and judges; both layouts are kept, because which one applies is decided
			// later by argumentsOnStack. The sid is not filled in here: SifCallRpc adds it before
			// the probe is handed on.
			CallArguments a;
			a.client = ctx.gprWord(GPR_A0);
			a.mode = ctx.gprWord(GPR_A2);
			a.sendAddress = ctx.gprWord(GPR_A3);
			kw2x::iop::EeRpcCallProbe& p = a.probe;
			p.rpcNumber = ctx.gprWord(GPR_A1);
			p.t0 = ctx.gprWord(GPR_T0);
			p.t1 = ctx.gprWord(GPR_T1);
			p.t2 = ctx.gprWord(GPR_T2);
			p.t3 = ctx.gprWord(GPR_T3);
			const uint32_t sp = ctx.gprWord(GPR_SP);
			p.sp0 = readEeWord(rdram, sp);
			p.sp16 = readEeWord(rdram, sp + 16);
			p.sp20 = readEeWord(rdram, sp + 20);
			p.sp24 = readEeWord(rdram, sp + 24);
			p.sp28 = readEeWord(rdram, sp + 28);
			p.sp32 = readEeWord(rdram, sp + 32);
			// A layout is plausible when its two sizes and two addresses all pass. Zeros pass, so
			// a call without buffers or end function is valid in either layout; the end parameter
			// is not judged, as it may be any word.
			p.registerLayoutValid = acceptableSize(p.t0) && acceptableSize(p.t2) && acceptableAddress(p.t1) && acceptableAddress(p.t3);
			p.stackLayoutValid =
				acceptableSize(p.sp16) && acceptableSize(p.sp24) && acceptableAddress(p.sp20) && acceptableAddress(p.sp28);
			return a;
		}

		uint32_t clientSid(uint32_t client)
		{
			RpcTables& t = rpcTables();
			std::lock_guard<std::mutex> lock(t.mutex);
			// A client without a table entry gives sid 0, and find() is used so that asking does
			// not create one.
			const auto it = t.clients.find(client);
			return it != t.clients.end() ? it->second.sid : 0;
		}

		// The module services may know the layout; otherwise the stack is taken
		// only when the registers cannot be the arguments and the stack can.
		bool argumentsOnStack(KW2Runtime* runtime, const kw2x::iop::EeRpcCallProbe& p)
		{
			// An answer of 2 means the stack, 0 leaves the choice to the checks below, and any
			// other value means the registers.
			const int32_t answer = runtime ? runtime->dispatchToIopModuleServices(p) : 0;
			if (answer == 2)
				return true;
			// The end function breaks the tie. With t0 = 0x3000000 the registers are not
			// plausible, yet if t3 = 0x120000 and sp28 = 0 they are still used, since the stack
			// would lose the end function. With sp28 = 0x150000 the stack is taken.
			if (answer == 0 && !p.registerLayoutValid && p.stackLayoutValid)
				return !(p.t3 != 0 && acceptableAddress(p.t3) && !(p.sp28 != 0 && acceptableAddress(p.sp28)));
			return false;
		}

		// Neither layout may hand on a send size no guest buffer can have:
		// the size drives copies and allocations further on.
		bool sendSizeAcceptable(const CallArguments& a, bool onStack)
		{
			const uint32_t sendSize = onStack ? a.probe.sp16 : a.probe.t0;
			if (acceptableSize(sendSize))
				return true;
			if (g_refusedSizes.fetch_add(1) < 8)
				Log::WarningPrintf("[SifCallRpc] refused: send size 0x%x is larger than guest memory (client=0x%x rpc=0x%x)\n",
					sendSize, a.client, a.probe.rpcNumber);
			return false;
		}

		OffloadedRpc describeCall(const CallArguments& a, bool onStack, const R5900Context& ctx)
		{
			const kw2x::iop::EeRpcCallProbe& p = a.probe;
			OffloadedRpc c;
			c.client = a.client;
			c.sid = p.sid;
			c.rpcNumber = p.rpcNumber;
			c.mode = a.mode;
			c.sendAddress = a.sendAddress;
			// Every one of the last five values must come from the same layout. In the register
			// layout the fifth, endParam, is the word at sp itself, not a register.
			c.sendSize = onStack ? p.sp16 : p.t0;
			c.receiveAddress = onStack ? p.sp20 : p.t1;
			c.receiveSize = onStack ? p.sp24 : p.t2;
			c.endFunction = onStack ? p.sp28 : p.t3;
			c.endParam = onStack ? p.sp32 : p.sp0;
			c.gp = ctx.gprWord(GPR_GP);
			c.pc = ctx.pc;
			c.ra = ctx.gprWord(GPR_RA);
			return c;
		}

		// Writes the call into the client and its server structure, marks the
		// client busy and copies the send buffer into the server's. Fills in the
		// server and semaphore; says whether the server structure is mapped.
		bool publishCall(uint8_t* rdram, OffloadedRpc& c)
		{
			const uint32_t client = c.client;
			writeEeWord(rdram, client + offsetof(GuestRpcClient, rpcNumber), c.rpcNumber);
			writeEeWord(rdram, client + offsetof(GuestRpcClient, endFunction), c.endFunction);
			writeEeWord(rdram, client + offsetof(GuestRpcClient, endParam), c.endParam);
			writeEeWord(rdram, client + offsetof(GuestRpcClient, mode), c.mode);
			{
				RpcTables& t = rpcTables();
				std::lock_guard<std::mutex> lock(t.mutex);
				// Creates an entry with sid 0 for a client that was never bound; such a call skips
				// the server lookup below.
				RpcClientEntry& e = t.clients[client];
				if (e.busy)
					++callStats().busyCalls;
				e.busy = true;
				e.lastRpcNumber = c.rpcNumber;
				// The server word is refreshed from the table on each call, so a server registered
				// or replaced after the bind is the one used. It has to happen before c.server is
				// read back.
				if (e.sid)
					if (auto it = t.servers.find(e.sid); it != t.servers.end() && it->second.server)
						writeEeWord(rdram, client + offsetof(GuestRpcClient, server), it->second.server);
			}
			c.server = readEeWord(rdram, client + offsetof(GuestRpcClient, server));
			const bool serverMapped = c.server && eeHostRange(rdram, c.server, sizeof(GuestRpcServer));
			if (serverMapped)
			{
				const bool nowait = (c.mode & 1) != 0;
				writeEeWord(rdram, c.server + offsetof(GuestRpcServer, client), client);
				writeEeWord(rdram, c.server + offsetof(GuestRpcServer, packet), readEeWord(rdram, client));
				writeEeWord(rdram, c.server + offsetof(GuestRpcServer, rpcNumber), c.rpcNumber);
				writeEeWord(rdram, c.server + offsetof(GuestRpcServer, sendSize), c.sendSize);
				writeEeWord(rdram, c.server + offsetof(GuestRpcServer, receiveAddress), c.receiveAddress);
				writeEeWord(rdram, c.server + offsetof(GuestRpcServer, receiveSize), c.receiveSize);
				// Only a no-wait call without an end function gets 0: mode 1 with end function 0
				// gives 0, mode 1 with end function 0x120000 gives 1, and a waiting call gives 1.
				writeEeWord(rdram, c.server + offsetof(GuestRpcServer, replyMode), (nowait && !c.endFunction) ? 0 : 1);
				writeEeWord(rdram, c.server + offsetof(GuestRpcServer, replyId), 0);
				// The server's buffer word comes from the guest structure. When it is 0, as in a
				// block made by SifBindRpc, nothing is copied and the data is reached through the
				// send address alone.
				const uint32_t buffer = readEeWord(rdram, c.server + offsetof(GuestRpcServer, buffer));
				if (buffer && c.sendAddress && c.sendSize)
					rpcCopyGuestBytes(rdram, buffer, c.sendAddress, c.sendSize);
			}
			const uint32_t semaWord = readEeWord(rdram, client + offsetof(GuestRpcClient, semaphore));
			// SifBindRpc leaves 0xffffffff here, so unless the word is changed the end parameter
			// serves as the semaphore id. An end parameter that is really a pointer, such as
			// 0x120000, is then dropped by the range check in signal().
			c.semaphore = (semaWord == 0 || semaWord == 0xffffffffu) ? c.endParam : semaWord;
			return serverMapped;
		}

		kw2x::iop::RpcRequest makeRequest(uint8_t* rdram, const OffloadedRpc& c, bool serverMapped)
		{
			kw2x::iop::RpcRequest request;
			request.clientAddress = c.client;
			request.serverAddress = c.server;
			// Must follow publishCall, which settles c.server. An unmapped server gives 0 for both
			// words.
			request.serverWord4 = serverMapped ? readEeWord(rdram, c.server + offsetof(GuestRpcServer, function)) : 0;
			request.serverWord8 = serverMapped ? readEeWord(rdram, c.server + offsetof(GuestRpcServer, buffer)) : 0;
			request.sid = c.sid;
			request.function = c.rpcNumber;
			request.mode = c.mode;
			request.sendAddress = c.sendAddress;
			request.sendSize = c.sendSize;
			request.receiveAddress = c.receiveAddress;
			request.receiveSize = c.receiveSize;
			request.endFunction = c.endFunction;
			request.endParam = c.endParam;
			return request;
		}

		// Hands a no-wait call to the IOP thread; false when it must run here.
		bool submitNowait(KW2Runtime* runtime, const kw2x::iop::RpcRequest& request, const OffloadedRpc& c)
		{
			// The call is captured by value because the completion can run after SifCallRpc has
			// returned and its locals are gone.
			auto completion = [runtime, c](const kw2x::iop::RpcResult& r) {
				kw2_syscalls::finishOffloadedRpc(runtime, runtime->memory.rdram(), c, r);
			};
			return kw2IopRpcSubmit(request, completion);
		}

		// A guest function that runs on the EE before the reply is taken, its
		// arguments, and the reply used when it returns 0.
		struct EeServerCall
		{
			uint32_t function = 0;
			uint32_t args[4] = {};
			uint32_t defaultReply = 0;
		};

		EeServerCall eeServerCall(KW2Runtime* runtime, uint8_t* rdram, const OffloadedRpc& c, bool serverMapped,
			const kw2x::iop::RpcResult& result)
		{
			EeServerCall call;
			// The IOP's own callback comes first, with the arguments it names. Otherwise the
			// function in the server structure runs, unless serverDone is 1, which says that the
			// server's work is already done.
			call.defaultReply = result.eeCallbackExtra;
			if (result.eeCallback)
			{
				call.function = result.eeCallback;
				std::copy(std::begin(result.eeCallbackArgs), std::end(result.eeCallbackArgs), call.args);
			}
			else if (serverMapped && readEeWord(rdram, c.server + offsetof(GuestRpcServer, function)) && result.serverDone != 1)
			{
				call.function = readEeWord(rdram, c.server + offsetof(GuestRpcServer, function));
				const uint32_t buffer = readEeWord(rdram, c.server + offsetof(GuestRpcServer, buffer));
				call.args[0] = c.rpcNumber;
				call.args[1] = buffer;
				call.args[2] = c.sendSize;
				call.args[3] = result.eeCallbackArgs[3];
				// Used when the server function returns 0. Without a server buffer it is the
				// receive address itself, which copyReply sees as already in place and leaves
				// alone.
				call.defaultReply = buffer ? buffer : c.receiveAddress;
			}
			// A function that cannot be run is turned into 0, and SifCallRpc then goes on to
			// finishCall with the IOP's result.
			if (call.function && !(runtime && hasRecompiledFunction(runtime, call.function) && runtime->scheduler()))
				call.function = 0;
			return call;
		}

		EeCallFrame endFunctionFrame(
			KW2Runtime* runtime, uint8_t* rdram, const R5900Context& caller, const OffloadedRpc& c, uint32_t endFunction)
		{
			EeCallFrame frame;
			frame.kind = EeCallFrameKind::Callback;
			frame.context = caller;
			frame.context.pc = endFunction;
			setArg(frame.context, GPR_A0, c.endParam);
			// Runs on a stack of its own, so the end function cannot overwrite the interrupted
			// caller's frame. The other registers, gp among them, are taken over from the caller.
			setArg(frame.context, GPR_SP, runtime->scheduler()->acquireInvocationStack());
			setArg(frame.context, GPR_RA, 0);
			// The client stays busy until the end function has returned, so SifCheckStatRpc does
			// not report the call as finished while it is still running.
			frame.continuation = [rdram, c](const R5900Context&, R5900Context&) { completeCall(rdram, c, true); };
			return frame;
		}

		// The call counts as handled; the function's v0 names the reply. The end
		// function, when there is one to run, follows it.
		[[noreturn]] void runEeServerFunction(KW2Runtime* runtime, uint8_t* rdram, R5900Context& ctx, const OffloadedRpc& c,
			const EeServerCall& server, const kw2x::iop::RpcResult& result, uint32_t endFunction, bool signalled,
			std::unique_lock<std::mutex>& callLock)
		{
			// Set before control passes to the guest functions, because this method does not
			// return to its caller.
			ctx.setResult(0);
			EeCallFrame frame;
			frame.kind = EeCallFrameKind::Callback;
			frame.context = ctx;
			frame.context.pc = server.function;
			for (uint32_t i = 0; i < 4; ++i)
				setArg(frame.context, GPR_A0 + i, server.args[i]);
			setArg(frame.context, GPR_SP, runtime->scheduler()->acquireInvocationStack());
			setArg(frame.context, GPR_RA, 0);
			const bool endRuns = endFunction != 0;
			// True when an end function was asked for and has not run, but cannot be run here; the
			// semaphore is then signalled in its place once the reply is copied.
			const bool endMissing = c.endFunction && result.endFunctionDone != 1 && !endRuns;
			// Everything is captured by value: server and result are locals of SifCallRpc and need
			// not outlive the hand-over.
			frame.continuation = [runtime, rdram, c, defaultReply = server.defaultReply, endRuns, endMissing, signalled](
									 const R5900Context& finished, R5900Context&) {
				const uint32_t v0 = finished.gprWord(GPR_V0);
				copyReply(rdram, c, v0 ? v0 : defaultReply);
				bool done = signalled;
				if (endMissing)
					signal(runtime, c.semaphore, done);
				// With an end function in the sequence, that frame's continuation completes the
				// call; doing it here too would clear busy before the end function has run.
				if (!endRuns)
					completeCall(rdram, c, true);
			};
			std::vector<EeCallFrame> frames;
			frames.push_back(std::move(frame));
			if (endRuns)
				frames.push_back(endFunctionFrame(runtime, rdram, ctx, c, endFunction));
			// Released before guest code starts, since that code may itself enter SifCallRpc and
			// callMutex is not recursive.
			callLock.unlock();
			runtime->scheduler()->callGuestNowSequence(std::move(frames));
		}

		void finishCall(KW2Runtime* runtime, uint8_t* rdram, R5900Context& ctx, const OffloadedRpc& c,
			const kw2x::iop::RpcResult& result, uint32_t endFunction, bool signalled, std::unique_lock<std::mutex>& callLock)
		{
			if (!result.handled)
			{
				// Nobody answered: the caller hears of it, and its receive buffer stays as it was.
				ctx.setResult(-1);
				completeCall(rdram, c, false);
				return;
			}
			// Copied before the end function is started, so that function finds the reply in the
			// receive buffer.
			copyReply(rdram, c, result.replyAddress);
			ctx.setResult(0);
			if (endFunction)
			{
				callLock.unlock();
				runtime->scheduler()->callGuestNow(endFunctionFrame(runtime, rdram, ctx, c, endFunction));
			}
			// Stands in for an end function that could not be run, so a guest thread waiting on
			// the semaphore still wakes. It has no effect if the semaphore was signalled earlier
			// in this call.
			if (c.endFunction && result.endFunctionDone != 1)
				signal(runtime, c.semaphore, signalled);
			completeCall(rdram, c, true);
		}
	} // namespace
} // namespace kw2x::sif

using namespace kw2x::sif;

namespace kw2_syscalls
{
	void SifInitRpc(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		RpcTables& t = rpcTables();
		std::lock_guard<std::mutex> lock(t.mutex);
		// Only the first call clears the tables. Later calls still return 0 but keep the servers
		// and clients known so far, so a repeated init does not undo existing binds.
		if (!t.initialised)
		{
			t.servers.clear();
			t.clients.clear();
			t.nextRequestId = 1;
			resetEeScratchRings();
			t.queueHead = 0;
			t.initialised = true;
			Log::WriteLines(LOGLEVEL_INFO, "[SifInitRpc] Initialized");
			qvLogRuntimeMessage("[SifInitRpc] Initialized");
		}
		ctx->setResult(0);
	}

	void SifBindRpc(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		const uint32_t client = ctx->gprWord(GPR_A0), sid = ctx->gprWord(GPR_A1), mode = ctx->gprWord(GPR_A2);
		if (!eeHostRange(rdram, client, sizeof(GuestRpcClient)))
		{
			ctx->setResult(-1);
			return;
		}
		// Clears the six words from rpcNumber at offset 16 to server at offset 36; the four before
		// them are written one by one. A failed bind therefore leaves the server word at 0.
		for (uint32_t off = offsetof(GuestRpcClient, rpcNumber); off < sizeof(GuestRpcClient); off += 4)
			writeEeWord(rdram, client + off, 0);
		writeEeWord(rdram, client, 0);
		writeEeWord(rdram, client + offsetof(GuestRpcClient, semaphore), 0xffffffffu);
		writeEeWord(rdram, client + offsetof(GuestRpcClient, mode), mode);
		RpcTables& t = rpcTables();
		uint32_t server = 0;
		{
			std::lock_guard<std::mutex> lock(t.mutex);
			writeEeWord(rdram, client + offsetof(GuestRpcClient, requestId), t.nextRequestId++);
			if (auto it = t.servers.find(sid); it != t.servers.end())
				server = it->second.server;
			// Recorded even if no server is found, so that SifRegisterRpc can later find this
			// client by its sid and fill in the server. Binding again also clears the busy flag.
			t.clients[client] = {false, 0, sid};
		}
		if (!server)
		{
			// With no server on either side the result is still 0; the server word left at 0 is
			// what marks the client as unbound.
			if (runtime && !runtime->hasIopRpcServer(sid))
			{
				ctx->setResult(0);
				return;
			}
			// The block lives as long as the tables: a scratch ring would hand
			// it to someone else after a few hundred calls.
			uint32_t block = 0;
			{
				std::lock_guard<std::mutex> lock(t.mutex);
				if (auto it = t.boundBlocks.find(sid); it != t.boundBlocks.end())
					block = it->second;
			}
			// Allocated without holding the table mutex, and only once per sid: later binds find
			// the block in the tables. Its 128 bytes cover the 68 of GuestRpcServer.
			if (!block && runtime)
				block = runtime->guestMalloc(128, 64);
			if (!block)
			{
				ctx->setResult(0);
				return;
			}
			// The zeroed function word matters: eeServerCall then finds no guest function for this
			// sid, and the reply is the one the IOP gives.
			rpcZeroGuestBytes(rdram, block, 128);
			writeEeWord(rdram, block, sid);
			{
				std::lock_guard<std::mutex> lock(t.mutex);
				t.boundBlocks[sid] = block;
				t.servers[sid] = {sid, block};
			}
			server = block;
		}
		writeEeWord(rdram, client + offsetof(GuestRpcClient, server), server);
		writeEeWord(rdram, client + offsetof(GuestRpcClient, buffer), readEeWord(rdram, server + offsetof(GuestRpcServer, buffer)));
		writeEeWord(rdram, client + offsetof(GuestRpcClient, secondBuffer), readEeWord(rdram, server + offsetof(GuestRpcServer, secondBuffer)));
		ctx->setResult(0);
	}

	void SifCheckStatRpc(uint8_t*, R5900Context* ctx, KW2Runtime*)
	{
		const uint32_t client = ctx->gprWord(GPR_A0);
		RpcTables& t = rpcTables();
		std::lock_guard<std::mutex> lock(t.mutex);
		const auto it = t.clients.find(client);
		// Gives 1 while the call is under way and 0 when it is finished or the client is unknown.
		// It takes only the table mutex, so a guest can poll while another thread is inside
		// SifCallRpc.
		ctx->setResult(it != t.clients.end() && it->second.busy ? 1 : 0);
	}

	void finishOffloadedRpc(KW2Runtime* runtime, uint8_t* rdram, const OffloadedRpc& c, const kw2x::iop::RpcResult& result)
	{
		bool signalled = false;
		// The caller already got 0 when the call was submitted, so here the failure shows only in
		// the log; the receive buffer is left alone and the client is freed.
		if (!result.handled)
		{
			completeCall(rdram, c, false);
			return;
		}
		if (result.signalClient || result.signalClientAgain)
			signal(runtime, c.semaphore, signalled);
		copyReply(rdram, c, result.replyAddress);
		if (c.endFunction && result.endFunctionDone != 1)
		{
			if (const uint32_t e = runnableEndFunction(runtime, c.endFunction); e && runtime->scheduler())
			{
				EeCallFrame frame;
				frame.kind = EeCallFrameKind::Callback;
				// The caller has moved on, so there is no register set to copy. The frame starts
				// from a reset context with the end parameter and the gp saved in the call.
				frame.context.reset();
				frame.context.pc = e;
				setArg(frame.context, GPR_A0, c.endParam);
				setArg(frame.context, GPR_GP, c.gp);
				frame.continuation = [rdram, c](const R5900Context&, R5900Context&) { completeCall(rdram, c, true); };
				runtime->scheduler()->queueGuestCall(std::move(frame));
				// Leaves without completing the call: the continuation does that after the end
				// function has run.
				return;
			}
			signal(runtime, c.semaphore, signalled);
		}
		completeCall(rdram, c, true);
	}

	void SifCallRpc(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		// Made before the lock is taken, so the time spent waiting for callMutex counts in the
		// total.
		CallTimer timer;
		std::unique_lock<std::mutex> callLock(callMutex());

		CallArguments args = readCallArguments(rdram, *ctx);
		args.probe.sid = clientSid(args.client);
		const bool onStack = argumentsOnStack(runtime, args.probe);

		// Both refusals come before publishCall, so a rejected call writes nothing to guest memory
		// and does not leave its client marked busy.
		if (!eeHostRange(rdram, args.client, sizeof(GuestRpcClient)))
		{
			ctx->setResult(-1);
			return;
		}
		if (!sendSizeAcceptable(args, onStack))
		{
			ctx->setResult(-1);
			return;
		}
		OffloadedRpc c = describeCall(args, onStack, *ctx);
		const bool nowait = (c.mode & 1) != 0;
		const bool serverMapped = publishCall(rdram, c);
		const kw2x::iop::RpcRequest request = makeRequest(rdram, c, serverMapped);
		timer.setNowait(nowait);

		// Returns 0 at once, with the client still busy until finishOffloadedRpc completes it. If
		// the submission is refused, the same request runs here like a waiting call.
		if (nowait && runtime && submitNowait(runtime, request, c))
		{
			ctx->setResult(0);
			return;
		}

		kw2x::iop::RpcResult result;
		if (runtime)
			timer.timeIop([&] { runtime->callIopRpc(rdram, ctx, request, result); });

		bool signalled = false;
		// signalClient counts only for a no-wait call that ended up running here, while
		// signalClientAgain counts in either mode. The flag travels on, so the later steps do not
		// signal a second time.
		if ((result.signalClient && nowait) || result.signalClientAgain)
			signal(runtime, c.semaphore, signalled);

		const EeServerCall server = eeServerCall(runtime, rdram, c, serverMapped, result);
		const uint32_t endFunction =
			(c.endFunction && result.endFunctionDone != 1) ? runnableEndFunction(runtime, c.endFunction) : 0;
		// Does not come back when a server function is to run; finishCall handles the calls that
		// need none.
		if (server.function)
			runEeServerFunction(runtime, rdram, *ctx, c, server, result, endFunction, signalled, callLock);
		finishCall(runtime, rdram, *ctx, c, result, endFunction, signalled, callLock);
	}
} // namespace kw2_syscalls
