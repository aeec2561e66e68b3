#include "shim/QvvuShim.h"

#include "vu/InterpVU.h"
#include "vu/VuRegisterFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

VuConfigValues vuConfig;
BaseVUmicroCPU* CpuVU0 = nullptr;
BaseVUmicroCPU* CpuVU1 = nullptr;
uint32_t vifRegisterImage[2][kVifImageWords]{};
VuMemories vuMemories{};
VuGifUnit vuGifUnit;

namespace
{
	thread_local uint32_t t_interruptMask = 0;

	// Bytes of one GIF tag's data: PACKED NLOOP x NREG quadwords, REGLIST
	// NLOOP x NREG halves rounded up, IMAGE (and the disabled mode) NLOOP quadwords.
	uint32_t gifTagDataBytes(uint64_t tag)
	{
		const uint32_t nloop = tag & 0x7fff;
		const uint32_t flg = (tag >> 58) & 3;
		uint32_t nreg = (tag >> 60) & 15;
		if (nreg == 0)
			nreg = 16;
		if (flg == 0)
			return nloop * nreg * 16;
		if (flg == 1)
			return (nloop * nreg + 1) / 2 * 16;
		return nloop * 16;
	}
} // namespace

void qvvuApplyConfig(const QvvuConfig& config)
{
	const int vu1Mode = std::clamp(config.vu1ClampMode, 0, 3);
	const int vu0Mode = config.vu0ClampMode < 0 ? vu1Mode : std::min(config.vu0ClampMode, 3);
	vu0OverflowClamp = vu0Mode >= 1 ? 1 : 0;
	vu1OverflowClamp = vu1Mode >= 1 ? 1 : 0;
	vuConfig.vu0Mxcsr = 0xffc0;
	vuConfig.vu1Mxcsr = 0xffc0;
	vuConfig.eeCycleRate = config.eeCycleRate;
	vuConfig.vuSyncFix = config.vuSyncFix;
	vuConfig.instantVu1 = config.instantVu1;
	CpuVU0 = config.vu0Recompiler ? nullptr : &interpVU0;
	CpuVU1 = config.vu1Recompiler ? nullptr : &interpVU1;
}

void qvvuResetRegisters()
{
	std::memset(vu0Regs, 0, sizeof(VuRegisterFile));
	std::memset(vu1Regs, 0, sizeof(VuRegisterFile));
	vu0Regs->vf[0].f[3] = 1.0f;
	vu1Regs->vf[0].f[3] = 1.0f;
	vu1Regs->unitIndex = 1;
	vu0Regs->microMemory = vuMemories.vu0Micro;
	vu0Regs->dataMemory = vuMemories.vu0Data;
	vu1Regs->microMemory = vuMemories.vu1Micro;
	vu1Regs->dataMemory = vuMemories.vu1Data;
}

void bindVuWorkerThread()
{
	thread_local VuRegisterFile scratch{};
	vu0Regs = &scratch;
}

namespace QvvuShim
{
	void RaiseInterrupt(uint32_t number) { t_interruptMask |= 1u << (number & 31); }
	uint32_t interruptMask() { return t_interruptMask; }
	void clearInterruptMask() { t_interruptMask = 0; }

	uint32_t Path1PacketSize(VuGifUnit&, uint32_t, const uint8_t* memory, uint32_t offset, uint32_t limit, bool flush)
	{
		if (!memory)
			return 0;
		uint64_t total = 0;
		uint32_t at = offset & 0x3fff;
		for (;;)
		{
			uint64_t tag;
			std::memcpy(&tag, memory + at, 8);
			const uint32_t size = 16 + gifTagDataBytes(tag);
			total += size;
			const bool eop = (tag >> 15) & 1;
			if (total > 0x3fff)
			{
				std::fprintf(stderr, "Gif Unit - GS packet size exceeded VU memory size!\n");
				return 0;
			}
			if (total >= limit)
				return limit;
			if (!flush || eop)
				return static_cast<uint32_t>(total) | (eop ? 0x80000000u : 0u);
			at = (at + size) & 0x3fff;
		}
	}

	void XgkickTransfer(VuGifUnit& unit, uint32_t, const uint8_t* data, uint32_t bytes, uint32_t)
	{
		// A packet never exceeds VU1 data memory: room for one, once.
		if (unit.packet.capacity() < 0x4000)
			unit.packet.reserve(0x4000);
		for (uint32_t offset = 0; offset + 16 <= bytes; offset += 16)
		{
			const uint8_t* qw = data + offset;
			unit.packet.insert(unit.packet.end(), qw, qw + 16);
			if (unit.expectTag)
			{
				uint64_t tag;
				std::memcpy(&tag, qw, 8);
				unit.dataLeft = gifTagDataBytes(tag);
				unit.endOfPacket = (tag >> 15) & 1;
				unit.expectTag = unit.dataLeft == 0;
			}
			else
			{
				unit.dataLeft -= 16;
				unit.expectTag = unit.dataLeft == 0;
			}
			if (unit.dataLeft == 0 && unit.endOfPacket)
			{
				if (unit.sink)
					unit.sink(unit.packet.data(), static_cast<uint32_t>(unit.packet.size()));
				unit.packet.clear();
				unit.endOfPacket = false;
				unit.expectTag = true;
			}
		}
	}

	void resetPath1(VuGifUnit& unit)
	{
		unit.packet.clear();
		unit.dataLeft = 0;
		unit.expectTag = true;
		unit.endOfPacket = false;
	}
} // namespace QvvuShim
