// Buffers, address decoding, accesses by width, the TLB and code regions.
#include "runtime/KW2Memory.h"

#include "runtime/CoreServices.h"
#include "runtime/QvRuntimeMessageLog.h"
#include "runtime/vif/VifInterpreter.h"
#include "common/LogLine.h"
#include "common/TextUtil.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>

// Backs guest loads and stores with host buffers and passes the rest on to device registers. The
// wider accesses check alignment first; an address is then tried as scratchpad, translated to a
// physical address and matched against RDRAM, VU memory and the hardware window, with the GS
// privileged block decoded separately. The hooks, the VU1 backend, the DMA callback and the
// scratchpad pointer are shared by all instances. VU buffers are chosen when initialize runs, so
// their providers must be installed before it. Stores also leave traces for code caches:
// generation counts for VU micro memory and modified bits for registered code regions.
uint8_t* kw2ScratchpadBase = nullptr;

namespace
{
	IoRegisterHooks g_ioHooks;
	Vu1Backend g_vu1Backend;
	std::atomic<uint8_t*> g_vu0HookMicro{nullptr};
	std::atomic<uint8_t*> g_vu0HookData{nullptr};
	std::atomic<void (*)(R5900Context*, uint32_t, uint64_t)> g_vu0HookRun{nullptr};

	constexpr uint32_t kSprBase = 0x70000000;
	constexpr uint32_t kIoBase = 0x10000000;
	constexpr uint32_t kIoEnd = 0x10010000;
	constexpr uint32_t kGsPrivBase = 0x12000000;
	constexpr uint32_t kGsPrivEnd = 0x12002000;

	// The width comes in bytes and is reported in bits: a 4-byte load past RDRAM gives "read32
	// rdram out-of-bounds at address: 0x...".
	[[noreturn]] void outOfBounds(bool write, uint32_t width, const char* region, uint32_t address)
	{
		throw GuestAddressFault(std::string(write ? "write" : "read") + std::to_string(width * 8) + " " + region
			+ " out-of-bounds at address: 0x" + TextUtil::LowerHex(address), address);
	}

	[[noreturn]] void unaligned(int bits, bool write, uint32_t address)
	{
		throw GuestAddressFault("Unaligned " + std::to_string(bits) + "-bit " + (write ? "write" : "read")
			+ " at address: 0x" + TextUtil::LowerHex(address), address);
	}

	bool inIoWindow(uint32_t physical) { return physical >= kIoBase && physical < kIoEnd; }

	// The GS privileged block, reached directly and through its kseg0/kseg1
	// aliases like every other physical region.
	bool gsPrivPhysical(uint32_t address, uint32_t& physical)
	{
		// Drops the segment bits of an alias: 0xB2001000 becomes 0x12001000. The result is written
		// even when the function returns false.
		physical = (address >= 0x80000000u && address < 0xC0000000u) ? (address & 0x1FFFFFFF) : address;
		return physical >= kGsPrivBase && physical < kGsPrivEnd;
	}

	template <typename T>
	T loadLE(const uint8_t* p)
	{
		T v;
		// Copying the bytes avoids a misaligned or aliasing pointer cast. The value takes the
		// host's byte order, so a little-endian host is assumed.
		std::memcpy(&v, p, sizeof(T));
		return v;
	}

	template <typename T>
	void storeLE(uint8_t* p, T v)
	{
		std::memcpy(p, &v, sizeof(T));
	}

	std::function<void(uint32_t)>& dmaCompletionCallback()
	{
		// A local static is built on first use, so the callback can be reached whatever the order
		// of static initialization. It is empty until a memory installs itself in initialize.
		static std::function<void(uint32_t)> callback;
		return callback;
	}
	const void* g_dmaCompletionOwner = nullptr;

	struct GsPrivSlot
	{
		uint32_t offset;
		uint32_t slot;
	};
	// Offsets count from the start of the block, and each register is 8 bytes wide. No offset
	// leads to slot 16. An offset that is not listed has no storage: reads of it give 0 and writes
	// are dropped.
	constexpr GsPrivSlot kGsPrivSlots[] = {
		{0x0000, 0}, {0x0010, 1}, {0x0020, 2}, {0x0030, 3}, {0x0040, 4}, {0x0050, 5}, {0x0060, 6},
		{0x0070, 7}, {0x0080, 8}, {0x0090, 9}, {0x00A0, 10}, {0x00B0, 11}, {0x00C0, 12}, {0x00D0, 13},
		{0x00E0, 14}, {0x1000, 15}, {0x1010, 17}, {0x1040, 18}, {0x1080, 19},
	};
	// Evaluated at compile time, so a slot that would index past m_gsPriv stops the build.
	constexpr bool slotsFitRegisterFile()
	{
		for (const GsPrivSlot& s : kGsPrivSlots)
		{
			if (s.slot >= kw2mem::kGsPrivCount)
				return false;
		}
		return true;
	}
	static_assert(slotsFitRegisterFile(), "a privileged register's slot lies beyond the register file");
} // namespace

void setIoRegisterHooks(const IoRegisterHooks& hooks) { g_ioHooks = hooks; }
const IoRegisterHooks& ioRegisterHooks() { return g_ioHooks; }

void setVu0ProgramHook(const Vu0ProgramHook& hook)
{
	// The buffers go in before the run pointer. Its release store pairs with the acquire load in
	// vu0ProgramHook, so a reader that sees this run pointer also sees these buffers.
	g_vu0HookMicro.store(hook.microMemory, std::memory_order_relaxed);
	g_vu0HookData.store(hook.dataMemory, std::memory_order_relaxed);
	g_vu0HookRun.store(hook.run, std::memory_order_release);
}

Vu0ProgramHook vu0ProgramHook()
{
	Vu0ProgramHook h;
	// Must be the first load; reading the buffers earlier would lose the ordering the release
	// store gives.
	h.run = g_vu0HookRun.load(std::memory_order_acquire);
	h.microMemory = g_vu0HookMicro.load(std::memory_order_relaxed);
	h.dataMemory = g_vu0HookData.load(std::memory_order_relaxed);
	return h;
}

void setVu1Backend(const Vu1Backend& backend) { g_vu1Backend = backend; }
const Vu1Backend& vu1Backend() { return g_vu1Backend; }

void callDmaObserver(uint32_t channel)
{
	// Without an installed callback, before any initialize or after its owner is destroyed, the
	// notification is dropped.
	if (dmaCompletionCallback())
		dmaCompletionCallback()(channel);
}

int kw2mem::dmaChannelForBase(uint32_t base)
{
	// The table index is the channel number, so 0x1000A000 gives 2. Only the exact base matches;
	// 0x1000A010 gives -1.
	for (size_t i = 0; i < dmaChannelBases.size(); i++)
		if (dmaChannelBases[i] == base)
			return static_cast<int>(i);
	return -1;
}

KW2Memory::KW2Memory()
{
	kw2ScratchpadBase = nullptr;
}

KW2Memory::~KW2Memory()
{
	// Runs before release, while the buffers still exist.
	forgetVif1WorkerMemory(*this);
	// A memory initialized later may have replaced the callback; only the instance that installed
	// the current one may clear it. The callback holds a raw pointer to its owner, so it must not
	// outlive that owner.
	if (g_dmaCompletionOwner == this)
	{
		dmaCompletionCallback() = nullptr;
		g_dmaCompletionOwner = nullptr;
	}
	release();
}

void KW2Memory::releaseVuMemories()
{
	// Buffers supplied by a hook or backend belong to whoever installed them. Only those allocated
	// here are deleted, but all four pointers are cleared either way.
	if (m_ownsVu0)
	{
		delete[] m_vu0Micro;
		delete[] m_vu0Data;
	}
	if (m_ownsVu1)
	{
		delete[] m_vu1Micro;
		delete[] m_vu1Data;
	}
	m_vu0Micro = m_vu0Data = m_vu1Micro = m_vu1Data = nullptr;
	m_ownsVu0 = m_ownsVu1 = false;
}

void KW2Memory::release()
{
	// Compares first, because the shared pointer may already refer to another instance's
	// scratchpad.
	if (m_scratchpad && kw2ScratchpadBase == m_scratchpad.get())
		kw2ScratchpadBase = nullptr;
	m_rdram.reset();
	m_rdramSize = 0;
	m_scratchpad.reset();
	m_aux.reset();
	m_gsMemory.reset();
	releaseVuMemories();
}

bool KW2Memory::initialize(uint64_t rdramSize)
{
	// A repeated call starts from nothing: the old buffers go first, then counters, queues and
	// partial transfers are cleared, so that nothing left over refers to the previous contents.
	forgetVif1WorkerMemory(*this);
	release();
	initChainStatsFromEnvironment();
	gsActivity = 0;
	dmaStartCount = 0;
	gifPacketCount = 0;
	gsPrivWriteCount = 0;
	vifRegWriteCount = 0;
	{
		// The list is emptied and its count published under one lock, so the two cannot disagree
		// for another thread that takes it.
		std::lock_guard<std::mutex> lock(m_interruptMutex);
		m_pendingDmacInterrupts.clear();
		publishPendingInterruptCount(0);
	}
	m_codeRegions.clear();
	path3Masked = false;
	vif1DirectRemaining = 0;
	vif1DirectHl = false;
	path2ImageRemaining = 0;
	path2ImageHl = false;
	path2Held.clear();
	path2Waiting.clear();
	vif0FifoCarry.clear();
	vif1FifoCarry.clear();
	deferredPath3.clear();
	pendingGif.clear();
	pendingVif0.clear();
	pendingVif1.clear();
	m_dmaHeld = 0;
	resetEeTimers();
	try
	{
		m_rdram.reset(new uint8_t[rdramSize]());
		m_rdramSize = rdramSize;
		m_scratchpad.reset(new uint8_t[kw2mem::kScratchpadSize]());
		kw2ScratchpadBase = m_scratchpad.get();
		m_tlb.assign(kw2mem::kTlbEntries, TlbEntry{});
		m_aux.reset(new uint8_t[kw2mem::kAuxSize]());
		m_registers.clear();
		m_gsPriv.fill(0);
		m_gsPriv[7] = 0x1400;  // DISPFB1
		m_gsPriv[9] = 0x1400;  // DISPFB2
		// The upper word holds both sizes less one: 0x27F is 639 and 0x1BF is 447.
		m_gsPriv[8] = 0x001BF27F00000000ull;  // DISPLAY1: 640 x 448
		m_gsPriv[10] = 0x001BF27F00000000ull; // DISPLAY2
		m_gsMemory.reset(new uint8_t[kw2mem::kGsMemorySize]());

		const Vu0ProgramHook vu0Hook = vu0ProgramHook();
		// Both buffers are needed; a hook that supplies only one is passed over and both are
		// allocated here. A hook installed later takes effect at the next initialize.
		if (vu0Hook.microMemory && vu0Hook.dataMemory)
		{
			m_vu0Micro = vu0Hook.microMemory;
			m_vu0Data = vu0Hook.dataMemory;
			m_ownsVu0 = false;
		}
		else
		{
			m_vu0Micro = new uint8_t[0x1000]();
			// Set between the two allocations: if the second one throws, release still frees the
			// first.
			m_ownsVu0 = true;
			m_vu0Data = new uint8_t[0x1000]();
		}
		const Vu1Backend& vu1 = vu1Backend();
		if (vu1.microMemory && vu1.dataMemory)
		{
			m_vu1Micro = vu1.microMemory;
			m_vu1Data = vu1.dataMemory;
			m_ownsVu1 = false;
		}
		else
		{
			m_vu1Micro = new uint8_t[0x4000]();
			m_ownsVu1 = true;
			m_vu1Data = new uint8_t[0x4000]();
		}
		// Supplied buffers may hold old contents, so they are cleared like the others. They must
		// be at least 0x1000 bytes each for VU0 and 0x4000 for VU1.
		std::memset(m_vu0Micro, 0, 0x1000);
		std::memset(m_vu0Data, 0, 0x1000);
		std::memset(m_vu1Micro, 0, 0x4000);
		std::memset(m_vu1Data, 0, 0x4000);
		// The micro memories have changed, so their generations move on. The counts are never set
		// back here, which keeps a remembered old value from matching again.
		vu0CodeGeneration++;
		vu1CodeGeneration++;
		// Channels 0 to 9 index the base table and complete normally, 15 reports the bus error,
		// and other numbers are ignored.
		dmaCompletionCallback() = [this](uint32_t channel) {
			if (channel < 10)
				completeDmaChannel(kw2mem::dmaChannelBases[channel], channel);
			else if (channel == 15)
			{
				// A bus error: D_STAT BEIS, which no mask bit holds back.
				setDmaStatusBit(15);
				queueDmacInterrupt(15);
			}
		};
		g_dmaCompletionOwner = this;
		vif0Regs.fill(0);
		vif1Regs.fill(0);
		vifUnpackState.fill(0);
		return true;
	}
	catch (const std::exception& e)
	{
		// A failed allocation arrives here as std::bad_alloc. Everything obtained so far is
		// released, and the caller learns of it only through the false result.
		Log::Line(LOGLEVEL_ERROR) << "Error initializing KW2 memory: " << e.what();
		release();
		kw2ScratchpadBase = nullptr;
		return false;
	}
}

bool KW2Memory::scratchpadOffset(uint32_t address, uint32_t& offset)
{
	// Clearing bit 31 folds the upper window onto the lower one: 0xF0000010 becomes 0x70000010,
	// which is offset 0x10.
	const uint32_t a = (address & 0x80000000u) ? (address & 0x7FFFFFFFu) : address;
	if (a >= kSprBase && a < kSprBase + kw2mem::kScratchpadSize)
	{
		offset = a - kSprBase;
		return true;
	}
	return false;
}

uint32_t KW2Memory::translateAddress(uint32_t address) const
{
	uint32_t offset;
	// The offset returned here looks just like a low RDRAM address. Callers that must tell them
	// apart test scratchpadOffset before translating.
	if (scratchpadOffset(address, offset))
		return offset;
	// Folds this range onto 32 MiB: 0x20100000 and 0x30100000 both give 0x00100000.
	if (address >= 0x20000000u && address < 0x40000000u)
		return address & 0x01FFFFFFu;
	if (address >= 0x80000000u && address < 0xC0000000u)
		return address & 0x1FFFFFFFu;
	// The TLB is consulted only from 0xC0000000 up. Lower addresses outside the windows above pass
	// through unchanged, and the access that follows decides whether anything is there.
	if (address < 0xC0000000u)
		return address;
	for (const TlbEntry& e : m_tlb)
	{
		if (!e.valid)
			continue;
		// The first valid matching entry wins. With a pageMask of 0, m is 0xFFF: a page at
		// 0xC0001000 with frame 0x123 turns 0xC0001234 into 0x00123234.
		const uint32_t m = (e.pageMask & 0x01FFE000u) | 0xFFFu;
		if ((e.virtualPage & ~m) == (address & ~m))
			return (address & m) | (e.pageFrame << 12);
	}
	throw GuestAddressFault("TLB miss for address: 0x" + TextUtil::LowerHex(address), address);
}

GuestSegmentPlacement placeGuestSegment(const KW2Memory* memory, uint32_t address, uint64_t size)
{
	GuestSegmentPlacement out;
	const uint32_t low31 = address & 0x7FFFFFFFu;
	if (low31 >= kSprBase && low31 < kSprBase + kw2mem::kScratchpadSize)
	{
		out.scratchpad = true;
		out.offset = low31 - kSprBase;
		// Comparing with the space left cannot overflow, however large the 64-bit size is. Offset
		// 0x3F00 leaves room for 0x100 bytes, and a size of 0 fits.
		if (size > kw2mem::kScratchpadSize - out.offset)
			out.fault = GuestSegmentFault::ScratchpadBounds;
		return out;
	}
	// An address the translation cannot take is refused, never given a
	// stand-in offset that bounds arithmetic could wrap.
	auto translate = [memory](uint32_t a, uint64_t& physical, std::string& why) {
		// With a memory, its own translation is used and the exception becomes a fault with its
		// message. Without one, only the fixed windows apply.
		if (memory)
		{
			try
			{
				physical = memory->translateAddress(a);
				return true;
			}
			catch (const std::exception& e)
			{
				why = e.what();
				return false;
			}
		}
		if (a >= 0xC0000000u)
		{
			why = "no TLB for address: 0x" + TextUtil::LowerHex(a);
			return false;
		}
		// Repeats the fixed windows of translateAddress, so a change to either must be made in
		// both.
		physical = a >= 0x80000000u ? (a & 0x1FFFFFFFu) : a >= 0x20000000u && a < 0x40000000u ? (a & 0x01FFFFFFu) : a;
		return true;
	};
	uint64_t physical = 0;
	if (!translate(address, physical, out.detail))
	{
		out.fault = GuestSegmentFault::Untranslatable;
		return out;
	}
	// The first test keeps the subtraction in the second from going below zero. The limit is the
	// constant 32 MiB, not the size given to initialize.
	if (physical >= kw2mem::kRdramSize || size > kw2mem::kRdramSize - physical)
	{
		out.fault = GuestSegmentFault::RdramBounds;
		return out;
	}
	// The last byte must follow from the first in the same window (a TLB page
	// or a window's edge would break the run).
	if (size > 1)
	{
		uint64_t last = 0;
		std::string why;
		// The end is computed in 64 bits: address 0xFFFFF000 with size 0x2000 would end at
		// 0x100000FFF, and is refused before the cast could wrap it to a low address.
		if (uint64_t(address) + size - 1 > 0xFFFFFFFFull || !translate(static_cast<uint32_t>(address + size - 1), last, why) ||
			last != physical + size - 1)
		{
			out.fault = GuestSegmentFault::RdramBounds;
			return out;
		}
	}
	out.offset = static_cast<uint32_t>(physical);
	return out;
}

bool KW2Memory::setTlbEntry(uint32_t index, uint32_t virtualAddress, uint32_t pageFrame, uint32_t pageMask, bool valid)
{
	if (index >= kw2mem::kTlbEntries)
		return false;
	// The table is empty until initialize fills it, so an entry set earlier needs the room. A
	// later initialize clears it again.
	if (m_tlb.size() < kw2mem::kTlbEntries)
		m_tlb.resize(kw2mem::kTlbEntries);
	// Keeps only the bits translateAddress works with; 0xC0001234 is stored as page 0xC0001000.
	m_tlb[index] = TlbEntry{virtualAddress & ~0xFFFu, pageFrame & 0xFFFFFu, pageMask & 0x01FFE000u, valid};
	return true;
}

uint8_t* KW2Memory::findVuMemory(uint32_t address, uint32_t width, uint32_t* offset, uint32_t* size)
{
	struct VuRegion
	{
		uint32_t base;
		uint32_t size;
		bool vu1;
	};
	static constexpr VuRegion kRegions[] = {
		{0x11000000, 0x1000, false}, {0x11004000, 0x1000, false},
		{0x11008000, 0x4000, true}, {0x1100C000, 0x4000, true},
	};
	// Same order as kRegions; the loop pairs the two by index. The addresses are physical, so
	// aliases must be translated beforehand.
	uint8_t* const buffers[] = {m_vu0Micro, m_vu0Data, m_vu1Micro, m_vu1Data};
	for (size_t i = 0; i < 4; i++)
	{
		const VuRegion& r = kRegions[i];
		if (!buffers[i] || address < r.base)
			continue;
		const uint64_t off = static_cast<uint64_t>(address) - r.base;
		// The whole access must fit: 8 bytes at 0x11000FFC would need offset 0x1004 of 0x1000, so
		// the region is passed over.
		if (off + width > r.size)
			continue;
		// VU1 memory is shared with the VIF1 worker, so the sync comes before the pointer is
		// handed out.
		if (r.vu1)
			vif1WorkerSync(0);
		if (offset)
			*offset = static_cast<uint32_t>(off);
		if (size)
			*size = r.size;
		return buffers[i];
	}
	return nullptr;
}

uint64_t* KW2Memory::findGsPrivRegister(uint32_t address)
{
	uint32_t physical;
	if (!gsPrivPhysical(address, physical))
		return nullptr;
	// Both halves of a register lead to the same entry: 0x12001004 rounds down to offset 0x1000,
	// slot 15.
	const uint32_t off = (physical - kGsPrivBase) & ~7u;
	for (const GsPrivSlot& s : kGsPrivSlots)
		if (s.offset == off)
			return &m_gsPriv[s.slot];
	return nullptr;
}

uint32_t KW2Memory::readGsPriv32(uint32_t address)
{
	uint64_t* reg = findGsPrivRegister(address);
	if (!reg)
		return 0;
	// Relaxed is enough for an untorn value, but it orders no other memory. Bit 2 of the address
	// picks the upper half.
	const uint64_t v = std::atomic_ref<uint64_t>(*reg).load(std::memory_order_relaxed);
	return (address & 4) ? static_cast<uint32_t>(v >> 32) : static_cast<uint32_t>(v);
}

void KW2Memory::writeGsCsr(uint32_t value, bool high)
{
	uint64_t* csr = &m_gsPriv[15];
	std::atomic_ref<uint64_t> ref(*csr);
	uint64_t old = ref.load(std::memory_order_relaxed);
	uint64_t next;
	do
	{
		if (high)
			next = (static_cast<uint64_t>(value) << 32) | (old & 0xFFFFFFFFull);
		else
			next = (old & 0xFFFFFFFF00000000ull) | (value & 0xFFFFFFFCu) | (old & 3u & ~static_cast<uint64_t>(value));
	} while (!ref.compare_exchange_weak(old, next, std::memory_order_acq_rel));
}

void KW2Memory::writeGsCsr64(uint64_t value)
{
	std::atomic_ref<uint64_t> ref(m_gsPriv[15]);
	uint64_t old = ref.load(std::memory_order_relaxed);
	uint64_t next;
	do
	{
		// The same clearing rule as the 32-bit write, with the upper half replaced in the same
		// exchange. A failed exchange reloads old, so a flag raised meanwhile by another thread is
		// not lost.
		next = (value & ~3ull) | (old & 3u & ~value);
	} while (!ref.compare_exchange_weak(old, next, std::memory_order_acq_rel));
}

void KW2Memory::writeGsPriv32(uint32_t address, uint32_t value)
{
	uint32_t physical;
	gsPrivPhysical(address, physical);
	// CSR must be taken out first: the plain merge below would set its low bits where a written 1
	// has to clear them.
	if ((physical & ~7u) == kw2mem::GS_CSR)
	{
		writeGsCsr(value, (physical & 4) != 0);
		return;
	}
	uint64_t* reg = findGsPrivRegister(address);
	if (!reg)
		return;
	// Only half of the register is replaced, so the exchange loop keeps a concurrent write to the
	// other half.
	std::atomic_ref<uint64_t> ref(*reg);
	uint64_t old = ref.load(std::memory_order_relaxed);
	uint64_t next;
	do
	{
		next = (physical & 4) ? ((old & 0xFFFFFFFFull) | (static_cast<uint64_t>(value) << 32))
		                      : ((old & 0xFFFFFFFF00000000ull) | value);
	} while (!ref.compare_exchange_weak(old, next, std::memory_order_acq_rel));
}

// --- accesses by width ------------------------------------------------------

uint8_t KW2Memory::read8(uint32_t address)
{
	uint32_t off;
	if (scratchpadOffset(address, off))
		return m_scratchpad ? m_scratchpad[off] : 0;
	const uint32_t p = translateAddress(address);
	// The 32 MiB window is decoded whatever was allocated; a byte beyond the allocation reads as 0
	// instead of throwing, unlike the wider reads.
	if (p < 0x02000000u)
		return (m_rdram && p < m_rdramSize) ? m_rdram[p] : 0;
	if (uint8_t* vu = findVuMemory(p, 1, &off))
		return vu[off];
	if (inIoWindow(p))
		return static_cast<uint8_t>(readIoRegister(p & ~3u) >> ((p & 3) * 8));
	return 0;
}

template <uint32_t Width>
inline KW2Memory::PlainTarget KW2Memory::plainTarget(uint32_t address, bool write)
{
	PlainTarget t;
	uint32_t off;
	if (scratchpadOffset(address, off))
	{
		// Wider accesses throw here, also when there is no buffer yet, where the byte accesses
		// give 0 or do nothing.
		if (!m_scratchpad || off + Width > kw2mem::kScratchpadSize)
			outOfBounds(write, Width, "scratchpad", address);
		t.bytes = m_scratchpad.get() + off;
		return t;
	}
	t.physical = translateAddress(address);
	if (t.physical < 0x02000000u)
	{
		// Widened to 64 bits so that the sum cannot wrap.
		if (!m_rdram || static_cast<uint64_t>(t.physical) + Width > m_rdramSize)
			outOfBounds(write, Width, "rdram", address);
		t.bytes = m_rdram.get() + t.physical;
		t.rdram = true;
		return t;
	}
	uint32_t size;
	if (uint8_t* vu = findVuMemory(t.physical, Width, &off, &size))
	{
		if (off + Width > size)
			outOfBounds(write, Width, "vu", address);
		t.bytes = vu + off;
		t.vuBuffer = vu;
	}
	// With bytes still null, physical tells the caller which device address to try.
	return t;
}

template <uint32_t Width>
inline bool KW2Memory::storePlain(uint32_t address, const void* bytes, bool markCode, uint32_t& physical)
{
	// Any fault is thrown here, before a mark, a byte or a generation has changed.
	const PlainTarget t = plainTarget<Width>(address, true);
	physical = t.physical;
	if (!t.bytes)
		return false;
	if (t.rdram && markCode)
		markCodeModified(address, Width);
	std::memcpy(t.bytes, bytes, Width);
	// Comes after the copy, so the generation moves on only once the new bytes are in place.
	noteVuWrite(t.vuBuffer);
	return true;
}

void KW2Memory::noteVuWrite(const uint8_t* vuBuffer)
{
	if (!vuBuffer)
		return;
	// Stores into VU data memory match neither pointer and leave the generations alone.
	if (vuBuffer == m_vu0Micro)
		vu0CodeGeneration++;
	else if (vuBuffer == m_vu1Micro)
		vu1CodeGeneration++;
}

uint16_t KW2Memory::read16(uint32_t address)
{
	if (address & 1)
		unaligned(16, false, address);
	const PlainTarget t = plainTarget<2>(address, false);
	if (t.bytes)
		return loadLE<uint16_t>(t.bytes);
	if (inIoWindow(t.physical))
		return static_cast<uint16_t>(readIoRegister(t.physical & ~3u) >> ((t.physical & 2) * 8));
	return 0;
}

uint32_t KW2Memory::read32(uint32_t address)
{
	if (address & 3)
		unaligned(32, false, address);
	uint32_t physical;
	// Comes before plainTarget because the GS block is not plain memory; gsPrivPhysical resolves
	// the aliases itself.
	if (gsPrivPhysical(address, physical))
		return readGsPriv32(address);
	const PlainTarget t = plainTarget<4>(address, false);
	if (t.bytes)
		return loadLE<uint32_t>(t.bytes);
	if (inIoWindow(t.physical))
		return readIoRegister(t.physical);
	return 0;
}

uint64_t KW2Memory::read64(uint32_t address)
{
	if (address & 7)
		unaligned(64, false, address);
	uint32_t physical;
	if (gsPrivPhysical(address, physical))
	{
		uint64_t* reg = findGsPrivRegister(address);
		return reg ? std::atomic_ref<uint64_t>(*reg).load(std::memory_order_relaxed) : 0;
	}
	const PlainTarget t = plainTarget<8>(address, false);
	if (t.bytes)
		return loadLE<uint64_t>(t.bytes);
	const IoRegisterHooks& hooks = g_ioHooks;
	// A claimed register is read as one 64-bit unit, and both function pointers must be installed
	// for that.
	if (hooks.claim && hooks.read64 && hooks.claim(t.physical))
		return hooks.read64(t.physical);
	if (!inIoWindow(address))
		return static_cast<uint64_t>(read32(address)) | (static_cast<uint64_t>(read32(address + 4)) << 32);
	// Both halves are the values last stored in the register table, 0 if never written;
	// readIoRegister is not called.
	return static_cast<uint64_t>(storedRegister(address)) | (static_cast<uint64_t>(storedRegister(address + 4)) << 32);
}

void KW2Memory::read128(void* out16, uint32_t address)
{
	if (address & 15)
		unaligned(128, false, address);
	uint8_t* out = static_cast<uint8_t*>(out16);
	const PlainTarget t = plainTarget<16>(address, false);
	if (t.bytes)
	{
		std::memcpy(out, t.bytes, 16);
		return;
	}
	const IoRegisterHooks& hooks = g_ioHooks;
	// This one address goes to the hook when it is installed; everything else outside plain memory
	// reads as 16 zero bytes.
	if (t.physical == 0x10007000u && hooks.read128)
	{
		hooks.read128(out);
		return;
	}
	std::memset(out, 0, 16);
}

void KW2Memory::write8(uint32_t address, uint8_t value)
{
	uint32_t off;
	if (scratchpadOffset(address, off))
	{
		if (m_scratchpad)
			m_scratchpad[off] = value;
		return;
	}
	const uint32_t p = translateAddress(address);
	if (p < 0x02000000u)
	{
		if (m_rdram && p < m_rdramSize)
			m_rdram[p] = value;
		return;
	}
	if (uint8_t* vu = findVuMemory(p, 1, &off))
	{
		vu[off] = value;
		noteVuWrite(vu);
		return;
	}
	if (inIoWindow(p))
	{
		const uint32_t word = p & ~3u;
		const uint32_t shift = (p & 3) * 8;
		// Registers take whole words, so the byte is merged into the last stored value: 0xAA
		// written to byte 1 of 0x11223344 gives 0x1122AA44. Using the stored value avoids a device
		// read.
		const uint32_t merged = (storedRegister(word) & ~(0xFFu << shift)) | (static_cast<uint32_t>(value) << shift);
		writeIoRegister(word, merged);
	}
}

void KW2Memory::write16(uint32_t address, uint16_t value)
{
	if (address & 1)
		unaligned(16, true, address);
	uint32_t p;
	if (storePlain<2>(address, &value, false, p))
		return;
	if (inIoWindow(p))
	{
		const uint32_t word = p & ~3u;
		// The halfword at offset 2 goes into the upper 16 bits, the one at offset 0 into the
		// lower.
		const uint32_t shift = (p & 2) * 8;
		const uint32_t merged = (storedRegister(word) & ~(0xFFFFu << shift)) | (static_cast<uint32_t>(value) << shift);
		writeIoRegister(word, merged);
	}
}

void KW2Memory::write32(uint32_t address, uint32_t value)
{
	if (address & 3)
		unaligned(32, true, address);
	uint32_t physical;
	if (gsPrivPhysical(address, physical))
	{
		writeGsPriv32(address, value);
		return;
	}
	uint32_t p;
	if (storePlain<4>(address, &value, true, p))
		return;
	if (inIoWindow(p))
		writeIoRegister(p, value);
}

void KW2Memory::write64(uint32_t address, uint64_t value)
{
	if (address & 7)
		unaligned(64, true, address);
	uint32_t off;
	if (!scratchpadOffset(address, off))
	{
		const IoRegisterHooks& hooks = g_ioHooks;
		uint32_t physical;
		if (!gsPrivPhysical(address, physical))
			physical = translateAddress(address);
		// Asked before the GS block is handled, so an installed hook can take over 64-bit writes
		// there as well. It receives the physical address.
		if (hooks.claim && hooks.write64 && hooks.claim(physical))
		{
			hooks.write64(physical, value);
			return;
		}
		if (physical >= kGsPrivBase && physical < kGsPrivEnd)
		{
			if ((physical & ~7u) == kw2mem::GS_CSR)
			{
				writeGsCsr64(value);
				return;
			}
			if (uint64_t* reg = findGsPrivRegister(address))
				std::atomic_ref<uint64_t>(*reg).store(value, std::memory_order_relaxed);
			return;
		}
	}
	uint32_t p;
	if (storePlain<8>(address, &value, true, p))
		return;
	if (inIoWindow(p))
	{
		// The lower word is written first, so its register's effects come before those of the word
		// above.
		write32(address, static_cast<uint32_t>(value));
		write32(address + 4, static_cast<uint32_t>(value >> 32));
	}
}

void KW2Memory::write128(uint32_t address, const void* bytes16)
{
	if (address & 15)
		unaligned(128, true, address);
	const uint8_t* in = static_cast<const uint8_t*>(bytes16);
	uint32_t p;
	if (storePlain<16>(address, in, true, p))
		return;
	const IoRegisterHooks& hooks = g_ioHooks;
	if (p == 0x10007010u && hooks.write128)
	{
		hooks.write128(in);
		return;
	}
	// The two VIF FIFO addresses take the quadword whole instead of as separate register writes.
	if (p == 0x10004000u)
	{
		processVif0Fifo(*this, in);
		return;
	}
	if (p == 0x10005000u)
	{
		// The worker is synchronized before this thread feeds VIF1 data itself.
		vif1WorkerSync(3);
		processVif1Fifo(*this, in);
		return;
	}
	if (inIoWindow(p))
	{
		// Split in ascending order; each half may go to a 64-bit hook or be split again into
		// words.
		write64(address, loadLE<uint64_t>(in));
		write64(address + 8, loadLE<uint64_t>(in + 8));
	}
}

uint32_t KW2Memory::storedRegister(uint32_t address, uint32_t absent) const
{
	// A lookup that inserts nothing, so reading an absent register does not make hasStoredRegister
	// true.
	auto it = m_registers.find(address);
	return it == m_registers.end() ? absent : it->second;
}

// --- code regions -------------------------------------------------------------

void KW2Memory::registerCodeRegion(uint32_t start, uint32_t end)
{
	char buf[128];
	if (start >= end)
	{
		Log::ErrorPrintf("Ignoring invalid code region: start=0x%x end=0x%x\n", start, end);
		return;
	}
	if (end - start > 0x2000000u)
	{
		Log::WarningPrintf("Ignoring oversized code region: start=0x%x end=0x%x\n", start, end);
		return;
	}
	// Only an exact duplicate is skipped, which keeps its modified bits. Overlapping regions stay
	// side by side, and markCodeModified updates each.
	for (const CodeRegion& r : m_codeRegions)
		if (r.start == start && r.end == end)
			return;
	CodeRegion region;
	region.start = start;
	region.end = end;
	// Rounds up to whole words: a region of 10 bytes gets 3 bits.
	region.modified.assign((static_cast<uint64_t>(end) - start + 3) / 4, false);
	m_codeRegions.push_back(std::move(region));
	std::snprintf(buf, sizeof(buf), "Registered code region: %x - %x", start, end);
	Log::WriteLines(LOGLEVEL_INFO, buf);
	qvLogRuntimeMessage(buf);
}

void KW2Memory::markCodeModified(uint32_t address, uint32_t length)
{
	if (length == 0 || m_codeRegions.empty())
		return;
	// Kept in 64 bits: 4 bytes at 0xFFFFFFFC end at 0x100000000 and not at 0.
	const uint64_t endAddress = static_cast<uint64_t>(address) + length;
	char buf[64];
	for (CodeRegion& r : m_codeRegions)
	{
		if (endAddress <= r.start || address >= r.end)
			continue;
		const uint64_t hi = std::min<uint64_t>(r.end, endAddress);
		// Visits only the overlap with the region: 16 bytes stored at 0x1008 in a region starting
		// at 0x1000 set bits 2 to 5, as far as the region reaches.
		for (uint64_t w = std::max<uint64_t>(address, r.start); w < hi; w += 4)
		{
			const uint64_t bit = (w - r.start) / 4;
			if (bit >= r.modified.size())
				continue;
			// Set before the rate limit is asked, so the limit drops messages but never marks.
			r.modified[bit] = true;
			// Every store into code comes here: the report is rate-limited.
			static Log::RateLimit s_reports(64, 4096);
			if (!s_reports.Take())
				continue;
			std::snprintf(buf, sizeof(buf), "Marked code at %llx as modified", static_cast<unsigned long long>(w));
			Log::WriteLines(LOGLEVEL_INFO, buf);
			qvLogRuntimeMessage(buf);
		}
	}
}

bool KW2Memory::isInCodeRegion(uint32_t address) const
{
	for (const CodeRegion& r : m_codeRegions)
		if (address >= r.start && address < r.end)
			return true;
	return false;
}
