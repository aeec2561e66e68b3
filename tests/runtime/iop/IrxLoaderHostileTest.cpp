// Crafted images that cost far more than any real module must be refused, or
// loaded at a cost that grows with their size, never stall the IOP.

#include "IopMachine.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace kw2x::iop::detail;
using namespace iop_test;

namespace
{
	struct Section
	{
		uint32_t type = 0, flags = 0, link = 0, info = 0, entsize = 0, size = 0, addr = 0;
		std::vector<uint8_t> bytes;
		int sharesDataOf = -1; // points sh_offset at another section's bytes
	};

	Section makeSection(uint32_t type, uint32_t flags, uint32_t link = 0, uint32_t info = 0, uint32_t entsize = 0)
	{
		Section s;
		s.type = type, s.flags = flags, s.link = link, s.info = info, s.entsize = entsize;
		return s;
	}

	struct Segment
	{
		uint32_t offset = 0, vaddr = 0, filesz = 0, memsz = 0;
	};

	void put16(std::vector<uint8_t>& b, size_t o, uint16_t v) { std::memcpy(&b[o], &v, 2); }
	void put32(std::vector<uint8_t>& b, size_t o, uint32_t v) { std::memcpy(&b[o], &v, 4); }

	// An IOP module image: ELF header, program headers, section data, section headers.
	std::vector<uint8_t> buildImage(uint16_t type, const std::vector<Segment>& segments, const std::vector<Section>& sections)
	{
		std::vector<uint8_t> b(52 + 32 * segments.size());
		b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 1, b[5] = 1, b[6] = 1;
		put16(b, 16, type);
		put16(b, 18, 8);
		put32(b, 20, 1);
		put32(b, 28, segments.empty() ? 0 : 52);
		put16(b, 40, 52);
		put16(b, 42, 32);
		put16(b, 44, static_cast<uint16_t>(segments.size()));
		for (size_t i = 0; i < segments.size(); ++i)
		{
			const size_t o = 52 + 32 * i;
			put32(b, o, 1);
			put32(b, o + 4, segments[i].offset);
			put32(b, o + 8, segments[i].vaddr);
			put32(b, o + 16, segments[i].filesz);
			put32(b, o + 20, segments[i].memsz);
		}
		std::vector<uint32_t> offsets;
		for (const Section& s : sections)
		{
			offsets.push_back(s.sharesDataOf >= 0 ? offsets[s.sharesDataOf] : static_cast<uint32_t>(b.size()));
			if (s.sharesDataOf < 0)
				b.insert(b.end(), s.bytes.begin(), s.bytes.end());
		}
		if (sections.empty())
			return b;
		const size_t shoff = b.size();
		b.resize(shoff + 40 * (sections.size() + 1));
		put32(b, 32, static_cast<uint32_t>(shoff));
		put16(b, 46, 40);
		put16(b, 48, static_cast<uint16_t>(sections.size() + 1));
		for (size_t i = 0; i < sections.size(); ++i)
		{
			const Section& s = sections[i];
			const size_t o = shoff + 40 * (i + 1);
			put32(b, o + 4, s.type);
			put32(b, o + 8, s.flags);
			put32(b, o + 12, s.addr);
			put32(b, o + 16, offsets[i]);
			put32(b, o + 20, s.bytes.empty() ? s.size : static_cast<uint32_t>(s.bytes.size()));
			put32(b, o + 24, s.link);
			put32(b, o + 28, s.info);
			put32(b, o + 32, 4);
			put32(b, o + 36, s.entsize);
		}
		return b;
	}

	constexpr uint32_t kRel = 9, kSymtab = 2, kProgbits = 1, kAlloc = 2;

	std::vector<uint8_t> relEntries(const std::vector<std::pair<uint32_t, uint32_t>>& entries)
	{
		std::vector<uint8_t> b(entries.size() * 8);
		for (size_t i = 0; i < entries.size(); ++i)
		{
			put32(b, i * 8, entries[i].first);
			put32(b, i * 8 + 4, entries[i].second);
		}
		return b;
	}

	// Three symbols in section 1: the null symbol, A at 0x1000 and B at 0x2000.
	Section symbols()
	{
		Section s = makeSection(kSymtab, 0, 0, 0, 16);
		s.bytes.resize(48);
		put32(s.bytes, 16 + 4, 0x1000);
		put16(s.bytes, 16 + 14, 1);
		put32(s.bytes, 32 + 4, 0x2000);
		put16(s.bytes, 32 + 14, 1);
		return s;
	}
} // namespace

TEST(IrxLoaderHostile, PendingHighHalvesAreKeptPerSymbol)
{
	// Many high halves of A, then many low halves of B, then A's one low half:
	// every high half of A is finished by it, none by B's.
	constexpr uint32_t kHighs = 60000, kLows = 60000;
	Section text = makeSection(kProgbits, kAlloc);
	text.bytes.resize(4 * (kHighs + kLows + 1));
	for (uint32_t i = 0; i < kHighs; ++i)
		put32(text.bytes, 4 * i, 0x3c020000u); // lui v0, 0
	for (uint32_t i = kHighs; i <= kHighs + kLows; ++i)
		put32(text.bytes, 4 * i, 0x24420010u); // addiu v0, v0, 0x10
	std::vector<std::pair<uint32_t, uint32_t>> rel;
	for (uint32_t i = 0; i < kHighs; ++i)
		rel.push_back({4 * i, (1u << 8) | 5});
	for (uint32_t i = kHighs; i < kHighs + kLows; ++i)
		rel.push_back({4 * i, (2u << 8) | 6});
	rel.push_back({4 * (kHighs + kLows), (1u << 8) | 6});
	Section relocations = makeSection(kRel, 0, 2, 1, 8);
	relocations.bytes = relEntries(rel);
	auto image = buildImage(0xff80, {}, {text, symbols(), relocations});

	IopMemory mem;
	const IrxPlacement placed = placeIrxImage(image, mem, 0x10000);
	ASSERT_EQ(placed.status, 0);
	EXPECT_TRUE(placed.relocationsSupported);
	// A = base + 0x1000 + 0x10 and B = base + 0x2000 + 0x10, high halves rounded.
	const uint32_t a = placed.base + 0x1010, b = placed.base + 0x2010;
	for (uint32_t i : {0u, kHighs / 2, kHighs - 1})
		EXPECT_EQ(mem.read32(placed.base + 4 * i), 0x3c020000u | ((a + 0x8000) >> 16)) << i;
	EXPECT_EQ(mem.read32(placed.base + 4 * kHighs), 0x24420000u | (b & 0xffff));
	EXPECT_EQ(mem.read32(placed.base + 4 * (kHighs + kLows)), 0x24420000u | (a & 0xffff));
}

TEST(IrxLoaderHostile, RefusesWhatNoModuleNeeds)
{
	Section text = makeSection(kProgbits, kAlloc);
	text.bytes.resize(0x100);
	Section relocations = makeSection(kRel, 0, 2, 1, 8);
	relocations.bytes = relEntries({{0, (1u << 8) | 2}});

	struct Case
	{
		const char* what;
		std::vector<uint8_t> image;
		const char* reason;
	};
	std::vector<Case> cases;
	{
		// Many relocation sections over one table.
		std::vector<Section> sections{text, symbols(), relocations};
		for (int i = 0; i < 4000; ++i)
		{
			Section again = relocations;
			again.bytes.clear();
			again.size = 8;
			again.sharesDataOf = 2;
			sections.push_back(again);
		}
		cases.push_back({"shared table", buildImage(0xff80, {}, sections), "relocation sections share a table"});
	}
	{
		// Two tables that overlap by one entry.
		Section two = makeSection(kRel, 0, 2, 1, 8);
		two.bytes = relEntries({{0, (1u << 8) | 2}, {4, (1u << 8) | 2}});
		std::vector<Section> sections{text, symbols(), two, two};
		sections[3].bytes.clear();
		sections[3].size = 16;
		sections[3].sharesDataOf = 2;
		cases.push_back({"overlapping tables", buildImage(0xff80, {}, sections), "relocation sections share a table"});
	}
	{
		// More relocations than IOP RAM has words.
		Section many = makeSection(kRel, 0, 2, 1, 8);
		many.bytes = relEntries(std::vector<std::pair<uint32_t, uint32_t>>(kIopRamSize / 4 + 1, {0, 0}));
		cases.push_back({"too many relocations", buildImage(0xff80, {}, {text, symbols(), many}), "too many relocations"});
	}
	{
		// An executable with many segments, each nearly all of IOP RAM.
		std::vector<Segment> segments(65535);
		for (Segment& s : segments)
			s = {0, 0x10000, 0x1f0000, 0x1f0000};
		cases.push_back({"repeated segments", buildImage(2, segments, {}), "its segments exceed IOP RAM"});
	}
	{
		// Sections without segments, each in range, together beyond IOP RAM.
		Section big = makeSection(8, kAlloc);
		big.size = 0x100000;
		big.addr = 0x10000;
		cases.push_back({"repeated sections", buildImage(2, {}, {big, big, big}), "its segments exceed IOP RAM"});
	}

	for (Case& c : cases)
	{
		IopMemory mem;
		mem.write32(0x10000, 0x12345678);
		const IrxPlacement placed = placeIrxImage(c.image, mem, 0x10000);
		EXPECT_EQ(placed.status, 4) << c.what;
		EXPECT_STREQ(placed.refusal, c.reason) << c.what;
		EXPECT_EQ(placed.moduleArenaCursor, 0x10000u) << c.what;
		EXPECT_EQ(mem.read32(0x10000), 0x12345678u) << c.what << ": nothing is copied";
	}

	// The guest's load fails and the log says why.
	Machine x;
	const auto& shared = cases.front().image;
	ASSERT_LE(shared.size(), FakeHost::kEeSize - 0x100);
	x.host.writeEeMemory(0x100, shared.data(), static_cast<uint32_t>(shared.size()));
	const auto r = x.emu.loadModuleBuffer(0x100, nullptr, 0);
	EXPECT_EQ(r.id, -1);
	EXPECT_EQ(r.startResult, -1);
	EXPECT_TRUE(x.host.logged(3, "[IOP] refused IRX 'buffer@0x100': relocation sections share a table"));
}
