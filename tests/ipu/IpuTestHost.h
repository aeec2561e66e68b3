#pragma once
// A fake host for the IPU: guest memory, the four callbacks, and register,
// FIFO and channel helpers in the form a guest program would use them.

#include "ipu/IpuState.h"
#include "ipu/qvipu.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ipu_test
{
	constexpr uint32_t kCmd = 0x10002000, kCtrl = 0x10002010, kBp = 0x10002020, kTop = 0x10002030;
	constexpr uint32_t kIpu0 = 0x1000B000, kIpu1 = 0x1000B400;
	constexpr uint32_t kChcr = 0x00, kMadr = 0x10, kQwc = 0x20, kTadr = 0x30;

	struct LogLine
	{
		int level;
		std::string text;
	};

	class Host
	{
	public:
		std::vector<uint8_t> memory = std::vector<uint8_t>(4u << 20);
		int interrupts = 0;
		std::vector<int> dma_done;
		std::vector<LogLine> logs;
		uint32_t events = 0;
		// Events one at a time, so that no event can take the place of others.
		bool stepwise = false;
		// IPU0 writes translated from the command's own event.
		int writesFromTheCommand = 0;

		// level < 0 keeps the process's level.
		void Init(int level = -1, bool drainedByHost = false, bool mapIdecQuantiserScale = true)
		{
			if (level >= 0)
				VectorIsaLevel = level;
			QvipuConfig c{};
			c.context = this;
			c.onInterrupt = [](void* ctx) { static_cast<Host*>(ctx)->interrupts++; };
			c.onDmaDone = [](void* ctx, int32_t ch) { static_cast<Host*>(ctx)->dma_done.push_back(ch); };
			c.translateAddress = [](void* ctx, uint32_t address, uint32_t bytes, bool write) -> void* {
				Host* h = static_cast<Host*>(ctx);
				if (write && g_ipu.sched.dispatching && g_ipu.sched.current_event == kIpuEventCommand)
					h->writesFromTheCommand++;
				const uint32_t offset = address & 0x1FFFFFF0;
				if (static_cast<uint64_t>(offset) + bytes > h->memory.size())
					return nullptr;
				return h->memory.data() + offset;
			};
			c.onLog = [](void* ctx, int32_t level, const char* text) { static_cast<Host*>(ctx)->logs.push_back({level, text}); };
			c.ipu0DrainedByHost = drainedByHost;
			c.mapIdecQuantiserScale = mapIdecQuantiserScale;
			qvipuInit(&c);
			// What no reset clears, so that tests do not see each other's.
			g_ipu.dec.th0 = g_ipu.dec.th1 = 0;
			g_ipu.dec.reported_cbp = 0;
			interrupts = 0;
			writesFromTheCommand = 0;
			dma_done.clear();
			logs.clear();
		}

		uint32_t Run(uint32_t budget = 100000)
		{
			uint32_t n = 0;
			if (stepwise)
			{
				while (n < budget && qvipuRunCycles(1) == 1)
					n++;
			}
			else
			{
				n = qvipuRunCycles(budget);
			}
			events += n;
			return n;
		}

		void Write(uint32_t address, uint32_t value)
		{
			qvipuWrite32(address, value);
			Run();
		}

		uint32_t Read(uint32_t address)
		{
			Run();
			return qvipuRead32(address);
		}

		void Command(uint32_t word) { Write(kCmd, word); }
		uint32_t Ctrl() { return Read(kCtrl); }

		void Put(uint32_t address, const void* data, size_t size) { std::memcpy(memory.data() + address, data, size); }

		void StartIpu1Normal(uint32_t madr, uint32_t qwc)
		{
			qvipuWrite32(kIpu1 + kMadr, madr);
			qvipuWrite32(kIpu1 + kQwc, qwc);
			Write(kIpu1 + kChcr, 0x100);
		}

		void StartIpu1Chain(uint32_t tadr, uint32_t chcrExtra = 0)
		{
			qvipuWrite32(kIpu1 + kTadr, tadr);
			qvipuWrite32(kIpu1 + kQwc, 0);
			Write(kIpu1 + kChcr, 0x104 | chcrExtra);
		}

		void StartIpu0(uint32_t madr, uint32_t qwc)
		{
			qvipuWrite32(kIpu0 + kMadr, madr);
			qvipuWrite32(kIpu0 + kQwc, qwc);
			Write(kIpu0 + kChcr, 0x100);
		}

		// A DMA tag in guest memory.
		void Tag(uint32_t at, uint32_t id, uint32_t qwc, uint32_t addr, bool irq = false)
		{
			const uint32_t w0 = (qwc & 0xFFFF) | (id << 28) | (irq ? 0x80000000u : 0);
			std::memcpy(memory.data() + at, &w0, 4);
			std::memcpy(memory.data() + at + 4, &addr, 4);
		}

		bool Busy() { return (Ctrl() & IPU_CTRL_BUSY) != 0; }
	};
} // namespace ipu_test
