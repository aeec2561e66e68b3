/*
 * Backs the VU layer with its globals, an executable block for generated code, and the route that
 * turns XGKICK data into whole GIF packets for a sink. Transfers are walked tag by tag: packets
 * complete in the caller's buffer can go straight to the sink, and an unfinished tail waits in a
 * staging buffer for later data. While anything is staged, new data joins it there, which keeps
 * the byte order. Staging, sink and counters are process-wide, whereas pending interrupts and the
 * saved host control word are per thread. ReserveCodeCache must succeed before GetCodePtr gives
 * usable addresses.
 */
#include "shim/QvvuShim.h"

#include "common/Assertions.h"
#include "common/EnvironmentSwitches.h"
#include "common/Log.h"
#include "runtime/GifTag.h"
#include "vu/InterpVU.h"
#include "vu/VuRegisterFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <xmmintrin.h>

extern "C" char __executable_start;

VuConfigValues vuConfig;
thread_local uint64_t vuHostCpuCycle = 0;
BaseVUmicroCPU* CpuVU0 = nullptr;
BaseVUmicroCPU* CpuVU1 = nullptr;
uint32_t vifRegisterImage[2][kVifImageWords]{};
VuMemories vuMemories{};
VuGifUnit vuGifUnit;

namespace
{
	uint8_t* g_codeBlock = nullptr;
	uint32_t g_codeBlockBytes = 0;

	XgkickSink g_sink = nullptr;
	void* g_sinkUser = nullptr;
	std::vector<uint8_t> g_staging;
	uint64_t g_packets = 0;
	uint64_t g_dropped = 0;
	bool g_inPlace = envsw::onUnlessZero("QVVU_XGKICK_INPLACE");
	bool g_check = envsw::offUnlessSet("QVVU_XGKICK_CHECK");
	uint64_t g_checkTransfers = 0;
	uint64_t g_checkMismatches = 0;

	thread_local uint32_t t_pendingInterrupts = 0;
	// Starts as the control word the thread has when this is initialised; SaveHostMxcsr replaces
	// it.
	thread_local uint32_t t_hostMxcsr = _mm_getcsr();

	struct PacketSpan
	{
		uint32_t start, length;
		bool operator==(const PacketSpan&) const = default;
	};

	// Complete packets in bytes[0, size): the spans and where the walk stopped
	// (the start of the first incomplete packet).
	uint32_t walkPackets(const uint8_t* bytes, uint32_t size, std::vector<PacketSpan>* spans)
	{
		// offset moves past each whole tag, packetStart only past an end-of-packet tag. With 100
		// bytes holding a 48-byte tag and payload, then a 32-byte one with the end bit, the span
		// is {0, 80}; if the tag at 80 needs more than the last 20 bytes, the walk returns 80.
		uint32_t offset = 0, packetStart = 0;
		while (offset + 16 <= size)
		{
			const GifTag tag = GifTag::at(bytes + offset);
			// Summed in 64 bits so that a large payload cannot wrap and pass the size test.
			const uint64_t end = uint64_t(offset) + 16 + tag.payloadBytes();
			if (end > size)
				break;
			offset = static_cast<uint32_t>(end);
			if (tag.eop())
			{
				if (spans)
					spans->push_back({packetStart, offset - packetStart});
				packetStart = offset;
			}
		}
		return packetStart;
	}

	void deliver(const uint8_t* packet, uint32_t size)
	{
		if (g_sink)
		{
			// Transfers may arrive under the VU's rounding and flush modes, so the sink runs under
			// the host's word and the previous one is put back afterwards.
			const uint32_t vuWord = _mm_getcsr();
			_mm_setcsr(t_hostMxcsr);
			g_sink(g_sinkUser, packet, size);
			_mm_setcsr(vuWord);
		}
		// Counts packets even when no sink is set.
		g_packets++;
	}

	void flushStaging()
	{
		std::vector<PacketSpan> spans;
		// The sink is handed pointers into g_staging, so it must not append to or clear the buffer
		// during the call, and must copy what it wants to keep: the erase below moves the tail
		// down.
		const uint32_t done = walkPackets(g_staging.data(), static_cast<uint32_t>(g_staging.size()), &spans);
		for (const PacketSpan& s : spans)
			deliver(g_staging.data() + s.start, s.length);
		g_staging.erase(g_staging.begin(), g_staging.begin() + done);
		// A packet that never ends would grow the buffer without bound.
		if (g_staging.size() > QvvuShim::kXgkickStagingLimit)
		{
			// The whole tail goes, so the next transfer is read as if it began with a tag.
			g_dropped += g_staging.size();
			Log::DevWarningFmt("qvvu: XGKICK packet longer than {} bytes dropped", QvvuShim::kXgkickStagingLimit);
			g_staging.clear();
		}
	}

	// Tries up to twelve hints, below and above the image in 256 MiB steps. Without MAP_FIXED the
	// kernel may place the block elsewhere, so the real address is measured and a mapping too far
	// away is released before the next try.
	void* mapNear(size_t bytes)
	{
		const uintptr_t exe = reinterpret_cast<uintptr_t>(&__executable_start);
		const uintptr_t step = 0x10000000;
		for (int k = 1; k <= 6; k++)
		{
			for (int side = 0; side < 2; side++)
			{
				const uintptr_t hint = side == 0 ? exe - k * step - bytes : exe + k * step + 0x40000000;
				void* p = mmap(reinterpret_cast<void*>(hint & ~uintptr_t(0xffff)), bytes,
					PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
				if (p == MAP_FAILED)
					continue;
				const uintptr_t a = reinterpret_cast<uintptr_t>(p);
				// The span covers both the image start and the whole block; the limit is 64 KiB
				// short of 2 GiB, the reach of a signed 32-bit displacement.
				const uintptr_t lo = a < exe ? a : exe, hi = a + bytes > exe ? a + bytes : exe;
				if (hi - lo < 0x7fff0000u)
					return p;
				munmap(p, bytes);
			}
		}
		return nullptr;
	}
} // namespace

uint8_t* qvvuCodeBlock() { return g_codeBlock; }
uint32_t qvvuCodeBlockBytes() { return g_codeBlockBytes; }

// Offset 0x7000000 is the start of the block, so 0xb000000 lies 64 MiB in. The upper bound is
// inclusive, which lets callers ask for the end address 128 MiB in.
uint8_t* QvvuSysMemory::GetCodePtr(uint32_t offset)
{
	if (offset < 0x7000000 || offset > 0xf000000)
		ReportAssertionFailure(__FILE__, __LINE__, "QvvuSysMemory::GetCodePtr", "qvvu only provides microVU0/microVU1 code memory");
	return g_codeBlock + (static_cast<int64_t>(offset) - 0x7000000);
}

void qvvuResetRegisters()
{
	// This also wipes the memory pointers, the unit index and the constant 1.0 in vf[0].w, so all
	// of them are set again below. The contents of the VU memories stay as they are.
	std::memset(vu0Regs, 0, sizeof(VuRegisterFile));
	std::memset(vu1Regs, 0, sizeof(VuRegisterFile));
	vu0Regs->vf[0].f[3] = 1.0f;
	vu1Regs->vf[0].f[3] = 1.0f;
	vu1Regs->unitIndex = 1;
	vu0Regs->microMemory = vuMemories.vu0Micro;
	vu0Regs->dataMemory = vuMemories.vu0Data;
	vu1Regs->microMemory = vuMemories.vu1Micro;
	vu1Regs->dataMemory = vuMemories.vu1Data;
	vifRegisterImage[1][kVifImageStat] = 0;
	vifRegisterImage[1][kVifImageTop] = 0;
	vifRegisterImage[1][kVifImageItop] = 0;
	// Drops a half-received packet so that it is not joined to data sent after the reset.
	QvvuShim::ClearXgkickStaging();
}

void bindVuWorkerThread()
{
	// Built once, on the first call; later calls bind the same file again with its contents kept.
	// Its memory pointers are those of VU0, so only the registers are separate.
	static VuRegisterFile workerFile = [] {
		VuRegisterFile r{};
		r.vf[0].f[3] = 1.0f;
		r.microMemory = vuMemories.vu0Micro;
		r.dataMemory = vuMemories.vu0Data;
		return r;
	}();
	vu0Regs = &workerFile;
}

namespace QvvuShim
{
	bool ReserveCodeCache(uint32_t bytes, std::string* error)
	{
		// Only the first successful call reserves memory; later ones succeed whatever size they
		// ask for.
		if (g_codeBlock)
			return true;
		// Near the program's code, so generated code reaches its helpers with
		// 32-bit displacements.
		void* p = mapNear(bytes);
		if (!p)
		{
			if (error)
				*error = "mmap of the microVU code cache failed (error " + std::to_string(errno) + ")";
			return false;
		}
		g_codeBlock = static_cast<uint8_t*>(p);
		g_codeBlockBytes = bytes;
		// A guard page ends each unit's area: code that runs past its margin faults.
		const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
		// GetCodePtr needs g_codeBlock, which is why it is set first. The size must be a multiple
		// of the page size and reach beyond 0xb000000; with 4 KiB pages this guard covers block
		// offsets 0x3fff000 to 0x3ffffff.
		mprotect(QvvuSysMemory::GetCodePtr(0xb000000) - page, page, PROT_NONE);
		mprotect(g_codeBlock + bytes - page, page, PROT_NONE);
		return true;
	}

	void SetXgkickSink(XgkickSink sink, void* user)
	{
		g_sink = sink;
		g_sinkUser = user;
	}

	uint32_t Path1PacketSize(VuGifUnit&, uint32_t noWrap, const uint8_t* base, uint32_t start, uint32_t limit,
		bool stopAtEnd)
	{
		if (!base)
			return 0;
		// In wrapping mode offsets fold into 16 KiB: a tag at 0x3ff0 with 32 payload bytes is
		// followed by one at 0x4020, read from 0x20.
		const uint32_t mask = noWrap ? 0xffffffffu : 0x3fffu;
		uint64_t total = 0;
		uint64_t offset = start;
		for (;;)
		{
			// Without the wrap the tags must still lie inside VU1 data memory.
			if (noWrap && offset + 16 > 0x4000)
			{
				Log::DevWarningFmt("Gif Unit - GS packet size exceeded VU memory size!");
				return 0;
			}
			// The loop count, end bit, format and register count sit in the tag's low 64 bits, so
			// the high half can be zero.
			const GifTag tag{ByteOrder::ReadLE64(base + (offset & mask)), 0};
			const uint32_t size = 16 + static_cast<uint32_t>(tag.payloadBytes());
			total += size;
			const bool eop = tag.eop();
			if (!noWrap && total >= 0x4000)
			{
				Log::DevWarningFmt("Gif Unit - GS packet size exceeded VU memory size!");
				return 0;
			}
			// Reaching the limit returns it without bit 31, even if this tag ends the packet.
			if (total >= limit)
				return limit;
			// The paced transfer reads the tag's end-of-packet bit in bit 31.
			if (!stopAtEnd || eop)
				return static_cast<uint32_t>(total) | (eop ? 0x80000000u : 0u);
			offset += size;
		}
	}

	uint32_t XgkickTransfer(VuGifUnit&, uint32_t, const uint8_t* data, uint32_t size, uint32_t)
	{
		// Staged bytes precede these in the stream, so they must be joined first; fewer than 16
		// bytes cannot hold a tag.
		if (!g_inPlace || !g_staging.empty() || size < 16)
		{
			if (size)
				g_staging.insert(g_staging.end(), data, data + size);
			flushStaging();
			return size;
		}
		std::vector<PacketSpan> inPlace;
		const uint32_t done = walkPackets(data, size, g_check ? &inPlace : nullptr);
		// Delivered by a second walk so the sink sees each packet as it is found.
		uint32_t offset = 0, packetStart = 0;
		// Everything before done has been found complete, so this walk needs no bounds test.
		while (offset < done)
		{
			const GifTag tag = GifTag::at(data + offset);
			offset += 16 + static_cast<uint32_t>(tag.payloadBytes());
			if (tag.eop())
			{
				deliver(data + packetStart, offset - packetStart);
				packetStart = offset;
			}
		}
		if (g_check)
		{
			// Walks a copy again and compares spans and stopping point; mismatches are all counted
			// but only the first eight logged.
			std::vector<uint8_t> copy(data, data + size);
			std::vector<PacketSpan> reference;
			const uint32_t referenceDone = walkPackets(copy.data(), size, &reference);
			g_checkTransfers++;
			if (reference != inPlace || referenceDone != done)
			{
				if (g_checkMismatches++ < 8)
					Log::WarningPrintf(
						"[qvvu] XGKICK check MISMATCH at transfer %llu: size=%u in-place packets=%zu reference=%zu tail %u/%u\n",
						static_cast<unsigned long long>(g_checkTransfers), size, inPlace.size(), reference.size(), done,
						referenceDone);
			}
			if (g_checkTransfers % 500000 == 0)
				Log::WarningPrintf("[qvvu] XGKICK check: %llu transfers, %llu mismatches\n",
					static_cast<unsigned long long>(g_checkTransfers), static_cast<unsigned long long>(g_checkMismatches));
		}
		// The tail starts at its packet's first tag, so whole tags of an unfinished packet are
		// staged too and walked again next time.
		if (done < size)
			g_staging.insert(g_staging.end(), data + done, data + size);
		return size;
	}

	// Only stores the bytes; the next XgkickTransfer finds the buffer filled and delivers from
	// there.
	void XgkickAppend(VuGifUnit&, const uint8_t* data, uint32_t size)
	{
		g_staging.insert(g_staging.end(), data, data + size);
	}
	void ClearXgkickStaging() { g_staging.clear(); }
	size_t xgkickStagedBytes() { return g_staging.size(); }
	uint64_t xgkickPackets() { return g_packets; }
	uint64_t xgkickDroppedBytes() { return g_dropped; }
	void setXgkickInPlace(bool inPlace) { g_inPlace = inPlace; }
	void setXgkickCheck(bool check) { g_check = check; }
	uint64_t xgkickCheckMismatches() { return g_checkMismatches; }

	void SaveHostMxcsr(uint32_t word) { t_hostMxcsr = word; }
	uint32_t hostMxcsr() { return t_hostMxcsr; }

	// Numbers wrap at 32, so 33 sets the same bit as 1, and repeated raises merge until taken.
	void RaiseInterrupt(uint32_t number) { t_pendingInterrupts |= 1u << (number & 31); }
	uint32_t TakeInterrupts(uint32_t mask)
	{
		// With 0b110 pending and mask 0b010, this returns 0b010 and leaves 0b100 for a later call.
		const uint32_t taken = t_pendingInterrupts & mask;
		t_pendingInterrupts &= ~mask;
		return taken;
	}
	uint32_t interruptMask() { return t_pendingInterrupts; }
	void clearInterruptMask() { t_pendingInterrupts = 0; }
} // namespace QvvuShim
