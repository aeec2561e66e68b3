#pragma once
// Runtime, scheduler and a controllable clock for the kernel's tests; guest
// functions are plain lambdas put into the function table.

#include "runtime/KW2Runtime.h"
#include "runtime/kernel/EeRuntimeAccess.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/kernel/KernelSyscalls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace kerneltest
{
	using Fn = eeRuntime::GuestFunction;

	inline std::vector<std::string>& events()
	{
		static std::vector<std::string> e;
		return e;
	}

	inline void note(const std::string& text) { events().push_back(text); }

	inline void setReg(R5900Context* ctx, uint32_t reg, uint32_t value)
	{
		ctx->r[reg].s64[0] = static_cast<int32_t>(value);
		ctx->r[reg].u64[1] = 0;
	}

	inline int32_t v0(const R5900Context* ctx) { return ctx->r[GPR_V0].s32[0]; }

	// A system-call stub as the game has them: number in v1, arguments in
	// a0..a3, continuing at `resume` (its return address).
	inline void sys(uint8_t* ram, R5900Context* ctx, KW2Runtime* rt, int32_t number, uint32_t resume,
		std::initializer_list<uint32_t> args = {})
	{
		uint32_t i = 0;
		for (uint32_t a : args)
			setReg(ctx, GPR_A0 + i++, a);
		setReg(ctx, GPR_V1, static_cast<uint32_t>(number));
		setReg(ctx, GPR_RA, resume);
		ctx->pc = resume - 8;
		KW2Runtime::syscall(rt, ram, ctx, 0);
		ctx->pc = resume;
	}

	// Returns from a guest function: pc = ra.
	inline void ret(R5900Context* ctx) { ctx->pc = ctx->r[GPR_RA].u32[0]; }

	// Ends the whole run from guest code.
	inline void stopAll(KW2Runtime* rt) { rt->scheduler()->wake(); }

	inline void install(std::initializer_list<uint32_t> pcs, Fn fn)
	{
		for (uint32_t pc : pcs)
			eeRuntime::installFunction(pc, fn);
	}

	class KernelTest : public ::testing::Test
	{
	protected:
		static constexpr int SleepLimit = 20000;

		void SetUp() override
		{
			ASSERT_TRUE(rt.memory.initialize(0x2000000));
			ram = rt.memory.rdram();
			s = rt.scheduler();
			eeRuntime::clearFunctions();
			events().clear();
			s->setClockSource({[this] { return clockNs; },
				[this](int64_t until) {
					clockNs = std::max(clockNs, until);
					sleepTargets.push_back(until);
					if (static_cast<int>(sleepTargets.size()) > SleepLimit)
						throw std::runtime_error("test clock: the guest never stopped");
				}});
		}

		void TearDown() override { eeRuntime::clearFunctions(); }

		// Starts the kernel with the main thread at `entry`.
		void boot(uint32_t entry = 0)
		{
			R5900Context c = rt.initialContext;
			c.pc = entry;
			setReg(&c, GPR_SP, 0x1ff0000);
			s->start(ram, c);
		}

		// Boots and binds the main thread, as the first kernel call does.
		R5900Context& bootBound()
		{
			boot(0x140000);
			s->bindCallingThread(nullptr, ram);
			return *s->currentGuestContext();
		}

		// A dormant thread of the given priority; started when `start`.
		int32_t thread(int32_t priority, uint32_t entry = 0x150000, bool start = true)
		{
			EeThreadParams p;
			p.entry = entry;
			p.stack = 0x800000;
			p.stackSize = 0x1000;
			p.initialPriority = priority;
			const int32_t id = s->createThread(p);
			if (start && id > 0)
			{
				R5900Context caller{};
				s->startThread(id, 0, caller, false);
			}
			return id;
		}

		// Runs the op, expecting it to block or switch.
		template <typename Op>
		static bool transfers(Op op)
		{
			try
			{
				op();
			}
			catch (const EeDispatcherTransfer&)
			{
				return true;
			}
			return false;
		}

		void makeCurrent(int32_t id)
		{
			EeThread* t = s->findThread(id);
			ASSERT_NE(t, nullptr);
			s->removeFromReadyQueue(*t);
			s->makeCurrent(*t);
		}

		std::vector<int32_t> queue(int priority) const
		{
			const auto& q = s->readyQueue(priority);
			return {q.begin(), q.end()};
		}

		KW2Runtime rt;
		uint8_t* ram = nullptr;
		EeScheduler* s = nullptr;
		int64_t clockNs = 1'000'000'000;
		std::vector<int64_t> sleepTargets;
	};
} // namespace kerneltest
