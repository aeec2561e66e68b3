/*
 * Declares the class that answers IOP library imports on the host, one method per library, each
 * given the import's index and the CPU state to act on. It holds references, so the memory, host
 * and thread manager must outlive it.
 */
#pragma once
// Host answers of the stdio, sysclib, sysmem and vblank imports.

#include "runtime/iop/IopCpu.h"

#include <cstdint>

namespace kw2x::iop
{
	class IopHost;
}

namespace kw2x::iop::detail
{
	class IopMemory;
	class IopThreadManager;

	// At 36,864,000 cycles a second this gives about 59.94 frames a second.
	constexpr uint64_t kIopFrameCycles = 615'014;
	constexpr uint64_t kIopBlankCycles = 38'438;

	class IopSysLibraries
	{
	public:
		IopSysLibraries(IopMemory& memory, IopHost& host, IopThreadManager& threads)
			: m_memory(memory), m_host(host), m_threads(threads)
		{
		}

		bool stdioImport(uint16_t index, IopCpuState& state);
		bool sysclibImport(uint16_t index, IopCpuState& state);
		bool sysmemImport(uint16_t index, IopCpuState& state);
		bool vblankImport(uint16_t index, IopCpuState& state, uint64_t now);
		bool heaplibImport(uint16_t index, IopCpuState& state);

	private:
		IopMemory& m_memory;
		IopHost& m_host;
		IopThreadManager& m_threads;
	};
} // namespace kw2x::iop::detail
