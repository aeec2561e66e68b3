#pragma once
// An IOP machine over the fake host, with helpers to call host imports and
// place guest code.

#include "FakeHost.h"
#include "TestAsm.h"

#include "runtime/iop/IopEmulatorImpl.h"

namespace iop_test
{
	struct Machine
	{
		FakeHost host;
		kw2x::iop::detail::IopEmulator emu{host};
		kw2x::iop::detail::IopEmulator::Impl& m = emu.impl();
		kw2x::iop::detail::IopMemory& mem = m.memory;

		using Import = bool (*)(Machine&, uint16_t, kw2x::iop::detail::IopCpuState&);

		// Calls a thread-manager export as code outside any thread would.
		uint32_t thbase(uint16_t index, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0)
		{
			auto s = hostArgs(a0, a1, a2, a3);
			m.threads.thbaseImport(index, s, m.cycle);
			return s.gpr[2];
		}
		uint32_t thsemap(uint16_t index, uint32_t a0 = 0, uint32_t a1 = 0)
		{
			auto s = hostArgs(a0, a1, 0, 0);
			m.threads.thsemapImport(index, s);
			return s.gpr[2];
		}
		uint32_t thevent(uint16_t index, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0)
		{
			auto s = hostArgs(a0, a1, a2, a3);
			m.threads.theventImport(index, s);
			return s.gpr[2];
		}

		// Host calls end the idle fast path, as the facade's operations do.
		kw2x::iop::detail::IopCpuState hostArgs(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3)
		{
			m.idleUntil = 0;
			return args(a0, a1, a2, a3);
		}

		static kw2x::iop::detail::IopCpuState args(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3)
		{
			kw2x::iop::detail::IopCpuState s;
			s.gpr[4] = a0;
			s.gpr[5] = a1;
			s.gpr[6] = a2;
			s.gpr[7] = a3;
			s.gpr[2] = 0xdeadbeef;
			return s;
		}

		// A thread parameter record at address, then CreateThread.
		int32_t createThread(uint32_t record, uint32_t entry, uint32_t priority, uint32_t stackSize = 0x400)
		{
			asm_::put(mem, record, {0, 0, entry, stackSize, priority});
			return static_cast<int32_t>(thbase(4, record));
		}
	};
} // namespace iop_test
