/*
 * Brings an IRX module into IOP RAM, starts it, and later takes it out again. The image bytes come
 * from a host file or from EE memory and go through loadIrxImage to placeIrxImage, which checks
 * them, picks a base, copies the contents, relocates them and finds entry and gp. The order
 * matters: relocation patches the copied words and relies on section addresses that placement
 * writes back into the image. The arena cursor links successive loads, and the module record gives
 * stopModule the address range to clear.
 */
#include "runtime/iop/IopEmulatorImpl.h"
#include "runtime/iop/IopHost.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unordered_map>

namespace kw2x::iop::detail
{
	namespace
	{
		using namespace r3000;
		// Upper bound of 64 MiB for an image from either source, tested before a buffer of that
		// size is allocated.
		constexpr uint64_t kMaxImage = 0x4000000;
		constexpr uint32_t kPtLoad = 1;
		constexpr uint32_t kShtSymtab = 2, kShtRela = 4, kShtNobits = 8, kShtRel = 9;
		constexpr uint16_t kEtRel = 1, kEtExec = 2, kEtIrx = 0xff80, kEtIrx2 = 0xff81;
		// A module fits in IOP RAM, so it never needs more relocations than the
		// RAM has words, nor more placed bytes than the RAM holds.
		constexpr uint64_t kMaxRelocations = kIopRamSize / 4;
		constexpr uint64_t kMaxPlacedBytes = kIopRamSize;

		// Bounds-checked view of the image, which it refers to but does not own. Reads outside it
		// give 0 and writes outside it do nothing, so a damaged offset cannot leave the buffer.
		struct Image
		{
			std::vector<uint8_t>& b;
			// off is tested first, so the subtraction cannot wrap, and no sum of off and len is
			// formed that could overflow.
			bool in(uint64_t off, uint64_t len) const { return off <= b.size() && len <= b.size() - off; }
			uint32_t u32(uint64_t off) const
			{
				if (!in(off, 4))
					return 0;
				uint32_t v;
				std::memcpy(&v, &b[off], 4);
				return v;
			}
			uint16_t u16(uint64_t off) const { return in(off, 2) ? static_cast<uint16_t>(b[off] | (b[off + 1] << 8)) : 0; }
			void put32(uint64_t off, uint32_t v)
			{
				if (in(off, 4))
					std::memcpy(&b[off], &v, 4);
			}
		};

		struct Header
		{
			uint16_t type = 0;
			uint32_t entry = 0, phoff = 0, shoff = 0;
			uint16_t phentsize = 0, phnum = 0, shentsize = 0, shnum = 0;
			bool phUsable = false, shUsable = false;
		};

		Header readHeader(const Image& im)
		{
			Header h;
			h.type = im.u16(16);
			h.entry = im.u32(24);
			h.phoff = im.u32(28);
			h.shoff = im.u32(32);
			h.phentsize = im.u16(42);
			h.phnum = im.u16(44);
			h.shentsize = im.u16(46);
			h.shnum = im.u16(48);
			// A table counts as usable only when its entries have at least the ELF32 size and the
			// whole table lies in the image. Otherwise placement acts as if it were absent.
			h.phUsable = h.phnum > 0 && h.phentsize >= 32 && im.in(h.phoff, uint64_t{h.phnum} * h.phentsize);
			h.shUsable = h.shnum > 0 && h.shentsize >= 40 && im.in(h.shoff, uint64_t{h.shnum} * h.shentsize);
			return h;
		}

		// Accepts 32-bit little-endian ELF for MIPS (machine 8) with a header of at least 52
		// bytes. It reads up to byte 41 unchecked, so callers must supply a full header.
		bool goodIdent(const uint8_t* b)
		{
			return b[0] == 0x7f && b[1] == 'E' && b[2] == 'L' && b[3] == 'F' && b[4] == 1 && b[5] == 1 && (b[18] | (b[19] << 8)) == 8 &&
				(b[40] | (b[41] << 8)) >= 52;
		}

		uint32_t alignUp(uint64_t v, uint64_t a) { return static_cast<uint32_t>((v + a - 1) / a * a); }
		int32_t sext16(uint32_t v) { return static_cast<int16_t>(v & 0xffff); }
	} // namespace

	namespace
	{
		// A relocation section the loader applies: its entries and their target.
		struct RelocationTable
		{
			uint64_t off = 0, size = 0;
			uint32_t ent = 0, targetIndex = 0;
			bool rela = false;
		};

		// Both the check before loading and the relocation pass pick their tables here, so they
		// agree on which sections count and how many entries each has.
		std::optional<RelocationTable> relocationTable(const Image& im, const Header& h, uint32_t i)
		{
			auto sh = [&](uint32_t n, uint32_t field) { return im.u32(h.shoff + uint64_t{n} * h.shentsize + field); };
			const uint32_t type = sh(i, 4);
			if (type != kShtRela && type != kShtRel)
				return std::nullopt;
			RelocationTable t;
			t.targetIndex = sh(i, 28);
			// Relocations of sections that are not loaded (debug tables) would
			// land on whatever lies at the module's base.
			if (t.targetIndex >= h.shnum || !(sh(t.targetIndex, 8) & 2))
				return std::nullopt;
			t.rela = type == kShtRela;
			// The floor also covers an entry size of 0, which would otherwise divide by zero in
			// the count and keep the relocation loop from advancing.
			t.ent = std::max<uint32_t>(sh(i, 36), t.rela ? 12 : 8);
			t.off = sh(i, 16);
			t.size = sh(i, 20);
			if (!im.in(t.off, t.size) || t.size < t.ent)
				return std::nullopt;
			return t;
		}

		// Why the image's relocation sections make it unloadable, or null. Tables
		// that overlap would be walked once per section that names them.
		const char* refusedRelocations(const Image& im, const Header& h)
		{
			if (!h.shUsable)
				return nullptr;
			std::vector<std::pair<uint64_t, uint64_t>> spans;
			uint64_t entries = 0;
			for (uint32_t i = 0; i < h.shnum; ++i)
				if (const auto t = relocationTable(im, h, i))
				{
					entries += t->size / t->ent;
					spans.emplace_back(t->off, t->off + t->size);
				}
			if (entries > kMaxRelocations)
				return "too many relocations";
			// Once sorted by start, comparing neighbours is enough to find an overlap. Spans
			// 0x100-0x180 and 0x140-0x200 are refused because 0x140 < 0x180; tables that merely
			// touch pass.
			std::sort(spans.begin(), spans.end());
			for (size_t k = 1; k < spans.size(); ++k)
				if (spans[k].first < spans[k - 1].second)
					return "relocation sections share a table";
			return nullptr;
		}
	} // namespace

	// Reads tables and symbols from the image but patches the copy already in IOP memory. A bad
	// entry makes the result false without stopping the pass, so later entries are still applied.
	bool relocateIrxImage(const std::vector<uint8_t>& bytes, uint32_t delta, uint32_t base, bool irx, bool relocatable,
		IopMemory& memory)
	{
		Image im{const_cast<std::vector<uint8_t>&>(bytes)};
		const Header h = readHeader(im);
		if (!h.shUsable)
			return true;
		auto sh = [&](uint32_t i, uint32_t field) { return im.u32(h.shoff + uint64_t{i} * h.shentsize + field); };
		struct PendingHigh
		{
			uint32_t p, s;
		};
		// Pending high halves by symbol, each list in the order the entries came.
		std::unordered_map<uint32_t, std::vector<PendingHigh>> highs;
		bool ok = true;
		for (uint32_t i = 0; i < h.shnum; ++i)
		{
			const auto table = relocationTable(im, h, i);
			if (!table)
				continue;
			const uint32_t targetAddr = sh(table->targetIndex, 12);
			const bool rela = table->rela;

			uint64_t symOff = 0, symCount = 0;
			uint32_t symEnt = 0;
			const uint32_t link = sh(i, 24);
			// Without a complete symbol table symCount stays 0, and each entry falls back to the
			// default S: the base for IRX types, 0 otherwise.
			if (link < h.shnum && sh(link, 4) == kShtSymtab && sh(link, 36) >= 16 && im.in(sh(link, 16), sh(link, 20)))
			{
				symOff = sh(link, 16);
				symEnt = sh(link, 36);
				symCount = sh(link, 20) / symEnt;
			}
			const uint32_t ent = table->ent;
			const uint64_t off = table->off, size = table->size;
			for (uint64_t e = off; e + ent <= off + size; e += ent)
			{
				const uint32_t rOffset = im.u32(e), rInfo = im.u32(e + 4);
				const uint32_t addend = rela ? im.u32(e + 8) : 0;
				const uint32_t symbol = rInfo >> 8, rtype = rInfo & 0xff;
				uint32_t S = irx ? base : 0;
				if (symbol < symCount && (!irx || symbol != 0))
				{
					const uint64_t sym = symOff + uint64_t{symbol} * symEnt;
					const uint32_t value = im.u32(sym + 4);
					const uint16_t shndx = im.u16(sym + 14);
					// Section index 0 marks an undefined symbol, whose value is taken as it is,
					// without the load offset.
					S = value + (shndx ? delta : 0);
					// Symbols of a relocatable object count from their section.
					if (relocatable && shndx && shndx < h.shnum)
						S += sh(shndx, 12);
				}
				// Relocatable objects give offsets within the target section,
				// linked images give addresses.
				const uint32_t origin = irx ? base : relocatable ? delta + targetAddr : delta;
				// Linked images need 32-bit wrapping, since delta may stand for a move downwards.
				// Linked at 0x400000 and placed at 0x10000, delta is 0xFFC10000, and offset
				// 0x400100 becomes 0x10100. The other kinds keep the 64-bit sum so that the range
				// test sees an overflow.
				const uint64_t P32 = irx || relocatable ? uint64_t{rOffset} + origin : static_cast<uint32_t>(rOffset + origin);
				if (P32 > 0xffffffffu || P32 + 3 >= kIopRamSize)
				{
					ok = false;
					continue;
				}
				const uint32_t p = static_cast<uint32_t>(P32);
				const uint32_t J = memory.read32(p);
				const uint32_t A = rela ? addend : J;
				switch (rtype)
				{
				case 0: break;
				case 1: memory.write32(p, (J & 0xffff0000u) | ((S + A) & 0xffff)); break;
				case 2:
				case 3: memory.write32(p, S + A); break;
				// The jump field counts words, so it is turned into bytes before S is added. With
				// S = 0x10000, 0x0C000040 becomes 0x0C004040: 0x100 + 0x10000 = 0x10100, divided
				// by 4.
				case 4: memory.write32(p, (J & 0xfc000000u) | (((((J & 0x3ffffffu) << 2) + S) >> 2) & 0x3ffffffu)); break;
				// A high half cannot be finished alone, because the low half may carry into it. It
				// waits for the next low-half entry of the same symbol.
				case 5: highs[symbol].push_back({p, S}); break;
				case 6:
				{
					const int32_t lo = sext16(J);
					if (const auto pending = highs.find(symbol); pending != highs.end())
					{
						for (const PendingHigh& high : pending->second)
						{
							const uint32_t M = memory.read32(high.p);
							// The CPU sign-extends the low half, and adding 0x8000 makes up for
							// that. With S = 0x10000, high 0 and low 0x9000 (-0x7000), the sum is
							// 0x11000 and the high half becomes 1; 0x10000 - 0x7000 then gives the
							// wanted 0x9000.
							const uint32_t hi = (static_cast<uint32_t>(sext16(M)) << 16) + S + static_cast<uint32_t>(lo) + 0x8000u;
							memory.write32(high.p, (M & 0xffff0000u) | (hi >> 16));
						}
						highs.erase(pending);
					}
					memory.write32(p, (J & 0xffff0000u) | ((S + J) & 0xffff));
					break;
				}
				default: ok = false; break;
				}
			}
		}
		return ok;
	}

	// Size and relocation limits are tested before IOP memory is written. A malformed segment
	// found during copying still ends the load, but what was copied before it stays in RAM.
	IrxPlacement placeIrxImage(std::vector<uint8_t>& bytes, IopMemory& memory, uint32_t cursor)
	{
		IrxPlacement out;
		out.moduleArenaCursor = cursor;
		Image im{bytes};
		if (bytes.size() < 52)
		{
			out.status = 3;
			return out;
		}
		if (!goodIdent(bytes.data()))
		{
			out.status = 1;
			return out;
		}
		const Header h = readHeader(im);
		auto ph = [&](uint32_t i, uint32_t field) { return im.u32(h.phoff + uint64_t{i} * h.phentsize + field); };
		auto sh = [&](uint32_t i, uint32_t field) { return im.u32(h.shoff + uint64_t{i} * h.shentsize + field); };
		auto shOff = [&](uint32_t i) { return h.shoff + uint64_t{i} * h.shentsize; };

		// low and high span the addresses the module asks for. Sections are consulted only when no
		// loadable segment has a size.
		uint64_t low = ~uint64_t{0}, high = 0;
		bool counted = false, haveLoads = false;
		if (h.phUsable)
			for (uint32_t i = 0; i < h.phnum; ++i)
				if (ph(i, 0) == kPtLoad && ph(i, 20))
				{
					low = std::min<uint64_t>(low, ph(i, 8));
					high = std::max<uint64_t>(high, uint64_t{ph(i, 8)} + ph(i, 20));
					counted = haveLoads = true;
				}
		if (!haveLoads && h.shUsable)
		{
			// Sections without an address are laid out one after another; the
			// module's size must cover that layout, not only the largest one.
			uint64_t layout = 0, slack = 0;
			bool anyUnplaced = false;
			for (uint32_t i = 0; i < h.shnum; ++i)
			{
				const uint32_t flags = sh(i, 8), addr = sh(i, 12), size = sh(i, 20);
				if (!(flags & 2) || !size)
					continue;
				low = std::min<uint64_t>(low, addr);
				high = std::max<uint64_t>(high, uint64_t{addr} + size);
				counted = true;
				if (!addr)
				{
					const uint64_t align = std::max<uint32_t>(sh(i, 32), 4);
					// The base is aligned to 256 bytes only, so a stricter section can skip space.
					// With base 0x10100 and alignment 4096 the section starts at 0x11000, losing
					// 0xF00 bytes, which the slack covers.
					if (align > 256)
						slack = std::max(slack, align);
					layout = (layout + align - 1) / align * align + size;
					anyUnplaced = true;
				}
			}
			if (anyUnplaced)
				high = std::max(high, low + layout + slack);
		}
		if (!counted)
			low = high = 0;
		// Rounded up to 256 bytes, so a span of 0x1234 takes 0x1300. An image with nothing to load
		// still gets 4096.
		const uint32_t size = high > low ? alignUp(high - low, 256) : 4096;

		uint32_t base, delta;
		// A linked executable that fits in RAM and starts at 0 or from 0x10000 up stays at its own
		// addresses and takes nothing from the arena. Everything else moves to the cursor.
		if (h.type == kEtExec && high <= kIopRamSize && (low == 0 || low >= 0x10000))
		{
			base = static_cast<uint32_t>(low);
			delta = 0;
		}
		else
		{
			base = alignUp(cursor, 256);
			// A module must end below kModuleArenaEnd; one ending exactly on it is refused as
			// well.
			if (uint64_t{base} + size >= kModuleArenaEnd)
			{
				out.status = 2;
				out.base = base;
				return out;
			}
			delta = base - static_cast<uint32_t>(low);
			out.moduleArenaCursor = base + size;
		}
		// Failures from here on hand back the cursor passed in, so a rejected module does not use
		// up the arena space just set aside.
		auto malformed = [&]() {
			IrxPlacement bad;
			bad.status = 3;
			bad.moduleArenaCursor = cursor;
			return bad;
		};
		auto refused = [&](const char* reason) {
			IrxPlacement bad = malformed();
			bad.status = 4;
			bad.refusal = reason;
			return bad;
		};

		// Refuse what would cost far more than any real module before anything
		// is copied.
		uint64_t placedBytes = 0;
		if (haveLoads)
		{
			for (uint32_t i = 0; i < h.phnum; ++i)
				if (ph(i, 0) == kPtLoad)
					placedBytes += ph(i, 20);
		}
		else if (h.shUsable)
		{
			for (uint32_t i = 0; i < h.shnum; ++i)
				if (sh(i, 8) & 2)
					placedBytes += sh(i, 20);
		}
		if (placedBytes > kMaxPlacedBytes)
			return refused("its segments exceed IOP RAM");
		if (const char* reason = refusedRelocations(im, h))
			return refused(reason);

		const uint64_t n = bytes.size();
		if (haveLoads)
		{
			for (uint32_t i = 0; i < h.phnum; ++i)
			{
				if (ph(i, 0) != kPtLoad || !ph(i, 20))
					continue;
				const uint32_t off = ph(i, 4), vaddr = ph(i, 8), filesz = ph(i, 16), memsz = ph(i, 20);
				const uint64_t dest = static_cast<uint32_t>(vaddr + delta);
				// filesz <= memsz keeps the zero-fill length below from wrapping, and dest is
				// bounded before it is subtracted from the RAM size.
				if (off > n || filesz > n - off || filesz > memsz || dest > 0x1fffff || memsz > kIopRamSize - dest)
					return malformed();
				memory.writeBlock(static_cast<uint32_t>(dest), bytes.data() + off, filesz);
				// The part beyond the file data is cleared explicitly, since this RAM may hold
				// older contents.
				memory.zeroBlock(static_cast<uint32_t>(dest + filesz), memsz - filesz);
			}
		}
		else if (h.shUsable)
		{
			uint64_t running = base;
			for (uint32_t i = 0; i < h.shnum; ++i)
			{
				const uint32_t type = sh(i, 4), flags = sh(i, 8), addr = sh(i, 12), off = sh(i, 16), ssize = sh(i, 20);
				if (!(flags & 2) || !ssize)
					continue;
				uint64_t dest;
				if (addr)
					dest = static_cast<uint32_t>(addr + delta);
				else
				{
					const uint64_t align = std::max<uint32_t>(sh(i, 32), 4);
					dest = (running + align - 1) / align * align;
					running = dest + ssize;
					// Stored without delta because relocation adds delta again. With delta 0x10000
					// and dest 0x10400 the table gets 0x400, and a symbol at offset 0x20 of that
					// section in a relocatable object resolves to 0x10420.
					im.put32(shOff(i) + 12, static_cast<uint32_t>(dest - delta));
				}
				if (dest > kIopRamSize || ssize > kIopRamSize - dest)
					return malformed();
				if (type == kShtNobits)
					memory.zeroBlock(static_cast<uint32_t>(dest), ssize);
				else
				{
					if (!im.in(off, ssize))
						return malformed();
					memory.writeBlock(static_cast<uint32_t>(dest), bytes.data() + off, ssize);
				}
			}
		}

		const bool irx = h.type == kEtIrx || h.type == kEtIrx2;
		out.relocationsSupported = relocateIrxImage(bytes, delta, base, irx, h.type == kEtRel, memory);
		out.base = base;
		out.size = size;
		out.entry = h.entry + delta;

		uint32_t gpv = 0;
		bool haveGp = false;
		if (h.phUsable)
		{
			for (uint32_t i = 0; i < h.phnum && !haveGp; ++i)
				if (ph(i, 0) == 0x70000080 && ph(i, 16) > 11 && im.in(ph(i, 4), ph(i, 16)))
				{
					// This entry address replaces the one from the ELF header even if the gp
					// beside it is 0. In that case the search for gp goes on below.
					out.entry = delta + im.u32(uint64_t{ph(i, 4)} + 4);
					gpv = im.u32(uint64_t{ph(i, 4)} + 8);
					haveGp = gpv != 0;
					break;
				}
			for (uint32_t i = 0; i < h.phnum && !haveGp; ++i)
				if (ph(i, 0) == 0x70000000 && ph(i, 16) > 23 && im.in(ph(i, 4), ph(i, 16)))
				{
					gpv = im.u32(uint64_t{ph(i, 4)} + 20);
					haveGp = true;
				}
		}
		if (!haveGp && h.shUsable)
			for (uint32_t i = 0; i < h.shnum; ++i)
				if (sh(i, 4) == 0x70000006 && sh(i, 20) > 23 && im.in(sh(i, 16), sh(i, 20)))
				{
					gpv = im.u32(uint64_t{sh(i, 16)} + 20);
					break;
				}
		// 0 means that the module has no gp, so it must stay 0 rather than become delta.
		out.gp = gpv ? gpv + delta : 0;
		out.status = 0;
		return out;
	}

	std::optional<std::vector<uint8_t>> IopEmulator::Impl::readIrxImageFromHost(const std::string& path)
	{
		// Only what the checked translation maps, and only inside the disc or
		// host folders: a guest path never opens an arbitrary host file.
		const std::string resolved = host.resolveHostPath(path);
		if (resolved.empty())
			return std::nullopt;
		namespace fs = std::filesystem;
		std::error_code ec;
		// Links and ".." are resolved on both sides before comparing, so the test concerns where
		// the file really lies.
		const fs::path target = fs::weakly_canonical(fs::path(resolved), ec);
		if (ec)
			return std::nullopt;
		bool inside = false;
		for (int kind : {1, 3})
		{
			const std::string root = host.hostRootForDevice(kind);
			if (root.empty())
				continue;
			fs::path r = fs::weakly_canonical(fs::path(root), ec);
			if (ec)
				continue;
			// A root written with a trailing separator ends in an empty component, which would
			// match nothing in the target.
			if (r.filename().empty())
				r = r.parent_path();
			// Whole path components are compared, not characters: "/games/disc2/a.irx" is not
			// inside "/games/disc". The root itself does not count as inside either.
			auto [ri, ti] = std::mismatch(r.begin(), r.end(), target.begin(), target.end());
			if (ri == r.end() && ti != target.end())
			{
				inside = true;
				break;
			}
		}
		if (!inside)
			return std::nullopt;

		const std::string hostPath = target.string();
		const uint64_t handle = host.openHostFile(hostPath);
		if (!handle)
			return std::nullopt;
		std::optional<std::vector<uint8_t>> out;
		uint64_t size = 0;
		if (host.hostFileSize(handle, size) && size >= 1 && size <= kMaxImage)
		{
			std::vector<uint8_t> bytes(size);
			uint64_t got = 0;
			if (host.readHostFile(handle, 0, bytes.data(), size, got) && got == size)
				out = std::move(bytes);
		}
		// A failed or short read also arrives here, so the handle is closed before the empty
		// result is returned.
		host.closeHostFile(handle);
		return out;
	}

	// An image in EE memory comes without a length, so it is worked out in steps: the header gives
	// the extent of the tables, and the tables give the extent of the contents. With one 32-byte
	// program header at 52 the first size is 84; a segment of 0x400 bytes at 0x80 raises it to
	// 0x480.
	std::optional<std::vector<uint8_t>> IopEmulator::Impl::readIrxImageFromEe(uint32_t ee)
	{
		std::vector<uint8_t> hdr(52);
		if (!host.readEeMemory(ee, hdr.data(), hdr.size()) || !goodIdent(hdr.data()))
			return std::nullopt;
		Image hi{hdr};
		Header h = readHeader(hi);
		uint64_t needed = std::max<uint64_t>({52, uint64_t{h.phoff} + uint64_t{h.phnum} * h.phentsize,
			uint64_t{h.shoff} + uint64_t{h.shnum} * h.shentsize});
		if (needed > kMaxImage)
			return std::nullopt;
		std::vector<uint8_t> bytes(needed);
		if (!host.readEeMemory(ee, bytes.data(), needed))
			return std::nullopt;
		Image im{bytes};
		h = readHeader(im);
		uint64_t grown = needed;
		if (h.shentsize >= 40)
			for (uint32_t i = 0; i < h.shnum; ++i)
			{
				const uint64_t o = h.shoff + uint64_t{i} * h.shentsize;
				// Sections of this type have a size but no bytes in the file, so counting them
				// would read past the image.
				if (im.u32(o + 4) != kShtNobits)
					grown = std::max<uint64_t>(grown, uint64_t{im.u32(o + 16)} + im.u32(o + 20));
			}
		if (h.phentsize >= 32)
			for (uint32_t i = 0; i < h.phnum; ++i)
			{
				const uint64_t o = h.phoff + uint64_t{i} * h.phentsize;
				grown = std::max<uint64_t>(grown, uint64_t{im.u32(o + 4)} + im.u32(o + 16));
			}
		if (grown > kMaxImage)
			return std::nullopt;
		if (grown > needed)
		{
			bytes.assign(grown, 0);
			if (!host.readEeMemory(ee, bytes.data(), grown))
				return std::nullopt;
		}
		return bytes;
	}

	IopModuleLoadResult IopEmulator::Impl::loadIrxImage(const std::string& path, std::vector<uint8_t> image,
		const uint8_t* args, uint32_t argLength)
	{
		IopModuleLoadResult result;
		const IrxPlacement placed = placeIrxImage(image, memory, moduleArenaCursor);
		// Taken over before the status is looked at, because a failed placement returns the old
		// cursor.
		moduleArenaCursor = placed.moduleArenaCursor;
		if (placed.status == 1)
		{
			host.log(3, "[IOP] rejected invalid/non-MIPS IRX ELF");
			return result;
		}
		if (placed.status == 2)
		{
			host.log(3, "[IOP] module arena exhausted");
			return result;
		}
		if (placed.status == 4)
		{
			host.log(3, "[IOP] refused IRX '" + path + "': " + placed.refusal);
			return result;
		}
		if (placed.status != 0)
			return result;
		// Only a warning: the module is started even if some relocations were skipped.
		if (!placed.relocationsSupported)
			host.log(2, "[IOP] one or more IRX relocations were unsupported");

		// The id is taken before the entry point runs, but the record is stored only after it
		// returns. Until then the module cannot be found in modules.
		const int32_t id = nextModuleId++;
		uint32_t argBlock = 0;
		if (args && argLength > 0)
		{
			// One extra byte holds a terminating zero. The 64-bit test stops a length of
			// 0xFFFFFFFF from wrapping to a zero-byte request.
			argBlock = uint64_t{argLength} + 1 <= 0xFFFFFFFFull ? memory.heap().allocate(argLength + 1, 16) : 0;
			if (argBlock)
			{
				memory.writeBlock(argBlock, args, argLength);
				memory.write8(argBlock + argLength, 0);
				pollDeviceEvents();
			}
		}
		const int32_t start =
			static_cast<int32_t>(callWithBudget(placed.entry, argLength, argBlock, 0, 0, placed.gp, kDefaultCallBudget));
		// The argument block lives only as long as the entry call, so the module must copy
		// whatever it wants to keep.
		if (argBlock)
			memory.heap().free(argBlock);

		IopModuleRecord rec;
		rec.id = id;
		rec.path = path;
		// Keeps what follows the last separator or device colon: "cdrom0:\MODULES\A.IRX;1" is
		// named "A.IRX;1".
		const size_t cut = path.find_last_of("/\\:");
		rec.name = cut == std::string::npos ? path : path.substr(cut + 1);
		rec.base = placed.base;
		rec.size = placed.size;
		rec.entry = placed.entry;
		rec.gp = placed.gp;
		// Other start results leave resident false, yet the module is still recorded and keeps its
		// memory.
		rec.resident = start == 0 || start == 2;
		modules[id] = rec;
		result.id = id;
		result.startResult = start;

		char line[128];
		std::snprintf(line, sizeof line, "[IOP] loaded IRX id=%d entry=0x%x base=0x%x start=%d", id, placed.entry, placed.base,
			start);
		host.log(1, line);
		return result;
	}

	// Cleans up by address range and runs no guest code of the module itself. The arena cursor
	// does not move back, so the space is not reused by the next load. An unknown id returns false
	// and leaves *result untouched.
	bool IopEmulator::Impl::stopModule(int32_t id, int32_t* result)
	{
		auto it = modules.find(id);
		if (it == modules.end())
			return false;
		const IopModuleRecord rec = it->second;
		threads.killThreadsInRange(rec.base, rec.size);
		sif.dropServersInRange(rec.base, rec.size);
		libraries.releaseLibrariesInRange(rec.base, rec.size);
		modules.erase(it);
		threads.reapDeadThreads();
		if (result)
			*result = 0;
		return true;
	}
} // namespace kw2x::iop::detail
