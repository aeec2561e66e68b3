#include "runtime/sdk/GuestMemoryAccess.h"

#include "SdkTestSupport.h"
#include "support/LogSink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>
#include <string>

using namespace kw2_stubs;

class GuestMemory : public SdkTest
{
};

TEST_F(GuestMemory, TranslationOfSegmentsMirrorsAndScratchpad)
{
	enum class Where
	{
		Rdram,
		Scratchpad,
		Nowhere,
	};
	struct Case
	{
		uint32_t address;
		Where where;
		uint32_t offset;
	};
	const Case cases[] = {
		{0x00100000, Where::Rdram, 0x100000},
		{0x20100000, Where::Rdram, 0x100000},
		{0x80100000, Where::Rdram, 0x100000},
		{0xa0100000, Where::Rdram, 0x100000},
		{0x02100000, Where::Rdram, 0x100000}, // 32 MB mirror
		{0x00000000, Where::Rdram, 0},
		{0x3fffffff, Where::Rdram, 0x1ffffff},
		{0x40000000, Where::Nowhere, 0},
		{0x6fffffff, Where::Nowhere, 0},
		{0xc0001000, Where::Nowhere, 0},
		{0xffffffff, Where::Nowhere, 0},
		{0x70000100, Where::Scratchpad, 0x100},
		{0xf0000100, Where::Scratchpad, 0x100},
		{0x70004000, Where::Nowhere, 0},
		// Devices, not RDRAM: hardware registers, VU memory, GS registers, boot ROM.
		{0x1000f010, Where::Nowhere, 0},
		{0xb1004000, Where::Nowhere, 0},
		{0x12001000, Where::Nowhere, 0},
		{0xbfc00010, Where::Nowhere, 0},
		{0x30000010, Where::Rdram, 0x10}, // this window reaches RDRAM only
	};
	for (const Case& c : cases)
	{
		uint32_t room = 123;
		const uint8_t* p = guestHostPtr(ram, c.address, &room);
		switch (c.where)
		{
			case Where::Rdram:
				EXPECT_EQ(p, ram + c.offset) << std::hex << c.address;
				EXPECT_EQ(room, 0x2000000u - c.offset) << std::hex << c.address;
				break;
			case Where::Scratchpad:
				EXPECT_EQ(p, spr + c.offset) << std::hex << c.address;
				EXPECT_EQ(room, 0x4000u - c.offset) << std::hex << c.address;
				break;
			case Where::Nowhere:
				EXPECT_EQ(p, nullptr) << std::hex << c.address;
				EXPECT_EQ(room, 0u) << std::hex << c.address;
				break;
		}
	}
	EXPECT_EQ(guestHostPtr(nullptr, 0x100), nullptr);
}

// Handlers given an address in a segment that holds nothing fail or do
// nothing; none of them reaches RDRAM 0 in its place.
TEST_F(GuestMemory, HandlersNeverTurnAnUnmappedAddressIntoRdramZero)
{
	struct Case
	{
		const char* name;
		RecompiledFunction f;
		std::initializer_list<uint32_t> arguments;
	};
	constexpr uint32_t kSource = 0x100000;
	const Case cases[] = {
		{"memset", &kw2_stubs::memset, {0x40000000, 0x5a, 16}},
		{"memset kseg3", &kw2_stubs::memset, {0xc0000000, 0x5a, 16}},
		{"memclr", &kw2_stubs::memclr, {0x60000000, 16}},
		{"memcpy", &kw2_stubs::memcpy, {0x40000000, kSource, 16}},
		{"memmove", &kw2_stubs::memmove, {0xe0000000, kSource, 16}},
		{"strcpy", &kw2_stubs::strcpy, {0x40000000, kSource}},
		{"strncpy", &kw2_stubs::strncpy, {0xc0000010, kSource, 16}},
		{"strcat", &kw2_stubs::strcat, {0x50000000, kSource}},
		{"sprintf", &kw2_stubs::sprintf, {0x40000000, kSource}},
	};
	for (const Case& c : cases)
	{
		std::vector<uint8_t> canary(256);
		for (size_t i = 0; i < canary.size(); i++)
			canary[i] = static_cast<uint8_t>(0xA0 + i);
		std::memcpy(ram, canary.data(), canary.size());
		putString(kSource, "overwrite-me-now");
		ctx.reset();
		ctx.setGprWord(GPR_SP, 0x1f0000);
		ctx.setGprWord(GPR_RA, 0x150000);
		args(c.arguments);
		call(c.f);
		EXPECT_EQ(std::memcmp(ram, canary.data(), canary.size()), 0) << c.name;
	}

	// The word and block helpers refuse such addresses too.
	std::memset(ram, 0x11, 16);
	const uint32_t value = 0xdeadbeef;
	writeGuestWord(ram, 0x40000000, value);
	EXPECT_FALSE(writeGuestBytes(ram, nullptr, 0xc0000000, &value, 4));
	EXPECT_EQ(wordAt(0), 0x11111111u);
	EXPECT_EQ(readGuestWord(ram, 0x40000000), 0u);
	uint32_t out = 7;
	EXPECT_FALSE(readGuestBytes(ram, 0xc0000000, &out, 4));
	EXPECT_EQ(readGuestString(ram, nullptr, 0x40000000, 16), "");
}

// Device transfers reach RDRAM only: any segment's address modulo 32 MB, a
// scratchpad address in low RDRAM, cut at RDRAM's end; only plain RDRAM
// addresses with room for everything count as fitting.
TEST_F(GuestMemory, DeviceTransfersLandInRdramModulo32MB)
{
	struct Case
	{
		uint32_t address;
		uint64_t wanted;
		uint32_t offset;
		uint64_t size;
		bool fits;
	};
	const Case cases[] = {
		{0x00100000, 0x800, 0x100000, 0x800, true},
		{0x80100000, 0x800, 0x100000, 0x800, true},
		{0xa0100000, 0x800, 0x100000, 0x800, true},
		{0x20100000, 0x800, 0x100000, 0x800, false},
		{0x02100000, 0x800, 0x100000, 0x800, false}, // 32 MB mirror
		{0x70000800, 0x800, 0x800, 0x800, false},    // scratchpad
		{0xc0000000, 0x800, 0, 0x800, false},
		{0x01fff800, 0x800, 0x1fff800, 0x800, true},
		{0x01fff800, 0x1000, 0x1fff800, 0x800, false},
		{0x81fff800, 0x1000, 0x1fff800, 0x800, false},
	};
	for (const Case& c : cases)
	{
		const DeviceTransferSpan span = deviceTransferSpan(ram, c.address, c.wanted);
		EXPECT_EQ(span.bytes, ram + c.offset) << std::hex << c.address;
		EXPECT_EQ(span.size, c.size) << std::hex << c.address;
		EXPECT_EQ(deviceTransferFitsRdram(c.address, c.wanted), c.fits) << std::hex << c.address;
	}
	EXPECT_EQ(deviceTransferSpan(nullptr, 0x100000, 0x800).bytes, nullptr);
}

// A transfer's range check and the copy it guards walk the bytes by one rule.
TEST_F(GuestMemory, RangeChecksAgreeWithTheReadsTheyGuard)
{
	struct Case
	{
		uint32_t address;
		uint32_t length;
		bool mapped;
	};
	const Case cases[] = {
		{0x00100000, 0x40, true},
		{0x01fffff0, 0x20, true},  // on into RDRAM's mirror
		{0x1ffffff0, 0x20, false}, // the boot ROM is not RDRAM
		{0x1fbffff0, 0x20, false}, // a mirror stops where the boot ROM begins
		{0x0ffffff0, 0x20, false}, // and where the hardware registers begin
		{0x0fffff00, 0x100, true},
		{0x3ffffff0, 0x20, false}, // into the empty segment
		{0x80100000, 0x40, true},
		{0xbffffff0, 0x20, false},
		{0x70003ff0, 0x10, true},
		{0x70003ff0, 0x11, false}, // not past the scratchpad's end
		{0xf0003ff0, 0x10, true},  // the scratchpad's other window
		{0x40000000, 0x10, false},
		{0xc0000000, 0x10, false},
		{0xfffffff0, 0x20, false}, // kseg3 holds nothing
		{0x00100000, 0, true},
	};
	for (const Case& c : cases)
	{
		std::vector<uint8_t> out(c.length);
		EXPECT_EQ(guestRangeMapped(ram, c.address, c.length), c.mapped) << std::hex << c.address << "+" << c.length;
		EXPECT_EQ(readGuestBytes(ram, c.address, out.data(), c.length), c.mapped) << std::hex << c.address << "+" << c.length;
	}
	EXPECT_FALSE(guestRangeMapped(nullptr, 0x100000, 16));
}

TEST_F(GuestMemory, BlockWritesLandWhollyInsideOneRegionOrNotAtAll)
{
	struct Case
	{
		uint32_t address;
		uint32_t size;
		uint32_t alignment;
		bool scratchpad;
		int64_t offset; // -1: refused
	};
	const Case cases[] = {
		{0x00100000, 8, 8, false, 0x100000},
		{0x80100000, 8, 8, false, 0x100000},
		{0xa0100004, 4, 4, false, 0x100004},
		{0x01fffff8, 8, 8, false, 0x1fffff8},
		{0x01fffffc, 8, 4, false, -1},  // runs past the end of RDRAM: no mirror
		{0x02000000, 4, 4, false, -1},  // the mirror itself
		{0x40000000, 4, 4, false, -1},
		{0x00100002, 4, 4, false, -1},  // misaligned
		{0x70003ffc, 4, 4, true, 0x3ffc},
		{0xf0000010, 8, 8, true, 0x10},
		{0x70003ffc, 8, 4, true, -1},   // runs past the end of the scratchpad
	};
	for (const Case& c : cases)
	{
		for (const uint32_t at : {0x0u, 0x100000u, 0x1fffff8u})
			std::memset(ram + at, 0, 8);
		std::memset(spr, 0, 0x4000);
		const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
		const bool written = writeGuestBlock(ram, spr, c.address, bytes, c.size, c.alignment);
		EXPECT_EQ(written, c.offset >= 0) << std::hex << c.address;
		if (c.offset >= 0)
		{
			EXPECT_EQ(guestBlockPtr(ram, spr, c.address, c.size, c.alignment), (c.scratchpad ? spr : ram) + c.offset);
			EXPECT_EQ(std::memcmp((c.scratchpad ? spr : ram) + c.offset, bytes, c.size), 0) << std::hex << c.address;
		}
		else
		{
			// Nothing at all was written, not even the part that would fit.
			EXPECT_EQ(ram[0x1fffffc] | ram[0] | ram[0x100002] | spr[0x3ffc], 0) << std::hex << c.address;
		}
	}
	// Without a scratchpad, its window resolves to nothing.
	EXPECT_FALSE(writeGuestBlock(ram, nullptr, 0x70000000, "abcd", 4, 4));
}

TEST_F(GuestMemory, WriteGuestBytesRefusesBytesPastTheTopAddress)
{
	const uint8_t bytes[4] = {1, 2, 3, 4};
	// Without a TLB entry the top page holds nothing; with one it reaches the
	// page it maps (here RDRAM 0x100000), never RDRAM 0.
	std::memset(ram, 0x11, 4);
	EXPECT_FALSE(writeGuestBytes(ram, rt.get(), 0xfffffffc, bytes, 4));
	ASSERT_TRUE(rt->memory.setTlbEntry(0, 0xfffff000, 0x100, 0, true));
	EXPECT_TRUE(writeGuestBytes(ram, rt.get(), 0xfffffffc, bytes, 4));
	EXPECT_EQ(wordAt(0x100ffc), 0x04030201u);
	EXPECT_FALSE(writeGuestBytes(ram, rt.get(), 0xfffffffd, bytes, 4));
	EXPECT_EQ(wordAt(0), 0x11111111u);
	EXPECT_TRUE(writeGuestBytes(ram, rt.get(), 0x1000, nullptr, 4));
	uint32_t w = 0;
	ram[0x1fffffe] = 0xaa;
	ram[0x1ffffff] = 0xbb;
	ram[0] = 0xcc;
	ram[1] = 0xdd;
	EXPECT_TRUE(readGuestU32(ram, rt.get(), 0x1fffffe, w));
	EXPECT_EQ(w, 0xddccbbaau);
	EXPECT_EQ(sanitizeLogText(std::string("a\tb\x01\x7f\xff\n")), "a\tb...\n");
}

TEST_F(GuestMemory, BlockOperationsClampAndRunAcrossTheEnd)
{
	args({0x100000, 0x5a, 0x3000000});
	const testsupport::LogSink logSink;
	call(&kw2_stubs::memset);
	EXPECT_EQ(logSink.warnings(), "[memset] size clamp from 0x3000000 to 0x2000000\n");
	EXPECT_EQ(ram[0], 0x5a);
	EXPECT_EQ(ram[0x1ffffff], 0x5a);
	EXPECT_EQ(ctx.r[GPR_V0].u64[0], ctx.r[GPR_A0].u64[0]);
	const testsupport::LogSink logSink2;
	for (int i = 2; i <= 16; i++)
		clampGuestSize(0x2000001, "memset");
	EXPECT_EQ(logSink2.warnings().size(), 15 * std::strlen("[memset] size clamp from 0x2000001 to 0x2000000\n"));
	const testsupport::LogSink logSink3;
	clampGuestSize(0x2000001, "memset");
	clampGuestSize(0x2000001, "memcpy");
	EXPECT_EQ(logSink3.warnings(), "[memcpy] size clamp from 0x2000001 to 0x2000000\n");

	// memcpy from the last 16 bytes of RDRAM continues at offset 0.
	for (int i = 0; i < 16; i++)
	{
		ram[0x1fffff0 + i] = static_cast<uint8_t>(0x80 + i);
		ram[i] = static_cast<uint8_t>(i);
	}
	args({0x200000, 0x81fffff0, 0x20});
	call(&kw2_stubs::memcpy);
	for (int i = 0; i < 16; i++)
	{
		EXPECT_EQ(ram[0x200000 + i], 0x80 + i);
		EXPECT_EQ(ram[0x200010 + i], i);
	}

	// A scratchpad range stops at the end of the scratchpad.
	std::memset(ram, 0, 16);
	args({0x70003ff8, 0x11, 16});
	call(&kw2_stubs::memset);
	EXPECT_EQ(spr[0x3fff], 0x11);
	EXPECT_EQ(ram[0], 0);
	EXPECT_EQ(ctx.r[GPR_V0].u64[0], ctx.r[GPR_A0].u64[0]);

	const uint8_t pattern[] = {1, 2, 3, 4, 5, 6, 7, 8};
	putBytes(0x300000, pattern, 8);
	args({0x300002, 0x300000, 6});
	call(&kw2_stubs::memmove);
	const uint8_t moved[] = {1, 2, 1, 2, 3, 4, 5, 6};
	EXPECT_EQ(std::memcmp(ram + 0x300000, moved, 8), 0);

	args({0x300000, 8});
	call(&kw2_stubs::memclr);
	EXPECT_EQ(wordAt(0x300004), 0u);
}

TEST_F(GuestMemory, ComparesAndSearches)
{
	ram[0x1000] = 0xff;
	ram[0x2000] = 0x01;
	args({0x1000, 0x2000, 1});
	call(&kw2_stubs::memcmp);
	EXPECT_EQ(v0(), 254);

	ram[0x1ffffff] = 'q';
	ram[0] = 'z';
	args({0x1fffffe, 'z', 8});
	call(&kw2_stubs::memchr);
	EXPECT_EQ(v0(), 0x2000000); // the guest address it was given, plus the index

	struct Case
	{
		const char* a;
		const char* b;
		int32_t expected;
	};
	const Case cases[] = {{"abc", "ab", 1}, {"ABC", "abd", -1}, {"Hello", "hELLO", 0}, {"", "x", -1}};
	for (const Case& c : cases)
	{
		putString(0x4000, c.a);
		putString(0x5000, c.b);
		args({0x4000, 0x5000});
		call(&kw2_stubs::strcasecmp);
		EXPECT_EQ(v0(), c.expected) << c.a << " " << c.b;
	}

	putString(0x100000, "abcabc");
	args({0x80100000, 'c'});
	call(&kw2_stubs::strchr);
	EXPECT_EQ(v0(), 0x100002);
	args({0x80100000, 'c'});
	call(&kw2_stubs::strrchr);
	EXPECT_EQ(v0(), 0x100005);
	args({0x100000, 0});
	call(&kw2_stubs::strchr);
	EXPECT_EQ(v0(), 0x100006);
	putString(0x100100, "ca");
	args({0x100000, 0x100100});
	call(&kw2_stubs::strstr);
	EXPECT_EQ(v0(), 0x100002);

	// A match in a scratchpad string is its scratchpad address, whichever
	// window the argument used.
	std::strcpy(reinterpret_cast<char*>(spr + 0x10), "xyzy");
	std::strcpy(reinterpret_cast<char*>(spr + 0x20), "zy");
	struct Found
	{
		RecompiledFunction f;
		uint32_t a0;
		uint32_t a1;
		int64_t expected;
	};
	const Found found[] = {
		{&kw2_stubs::strchr, 0x70000010, 'y', 0x70000011},
		{&kw2_stubs::strrchr, 0xf0000010, 'y', 0x70000013},
		{&kw2_stubs::strstr, 0x70000010, 0x70000020, 0x70000012},
		{&kw2_stubs::strstr, 0x70000010, 0x100100, 0},
	};
	const testsupport::LogSink logSink4;
	for (const Found& f : found)
	{
		args({f.a0, f.a1});
		call(f.f);
		EXPECT_EQ(v0(), f.expected) << std::hex << f.a0;
	}
	EXPECT_EQ(logSink4.warnings(), "");
}

TEST_F(GuestMemory, RangesThatStartInTheScratchpadStopAtItsEnd)
{
	// Whatever lies at RDRAM offset 0 is never read or written by them.
	std::memset(ram, 0xee, 16);
	std::memset(spr + 0x3ff0, 0x33, 16);
	const uint8_t pattern[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
	putBytes(0x200000, pattern, 16);

	// memcpy and memmove into the last 8 bytes, from either window.
	for (uint32_t dst : {0x70003ff8u, 0xf0003ff8u})
	{
		for (RecompiledFunction f : {&kw2_stubs::memcpy, &kw2_stubs::memmove})
		{
			args({dst, 0x200000, 16});
			call(f);
			EXPECT_EQ(std::memcmp(spr + 0x3ff8, pattern, 8), 0);
			EXPECT_EQ(ram[0], 0xee);
		}
	}
	args({0x70003ffc, 8});
	call(&kw2_stubs::memclr);
	EXPECT_EQ(spr[0x3fff], 0);
	EXPECT_EQ(ram[0], 0xee);

	// Copying out of the scratchpad's end takes what is there and no more.
	std::memset(ram + 0x300000, 0, 16);
	args({0x300000, 0x70003ffc, 16});
	call(&kw2_stubs::memcpy);
	EXPECT_EQ(ram[0x300004], 0);
	args({0x300000, 0x70003ffc, 16});
	call(&kw2_stubs::memmove);
	EXPECT_EQ(ram[0x300004], 0);

	// memchr and memcmp do not look past it either.
	args({0x70003ff8, 0xee, 16});
	call(&kw2_stubs::memchr);
	EXPECT_EQ(v0(), 0);
	std::memset(ram + 0x300000, 0, 8);
	std::memset(spr + 0x3ff8, 0, 8);
	args({0x70003ff8, 0x300000, 16});
	call(&kw2_stubs::memcmp);
	EXPECT_EQ(v0(), -1) << "the scratchpad side ran out";

	// The guest-bytes helpers: the bytes that fit, then failure.
	const uint8_t bytes[8] = {9, 9, 9, 9, 9, 9, 9, 9};
	EXPECT_FALSE(writeGuestBytes(ram, rt.get(), 0x70003ffc, bytes, 8));
	EXPECT_EQ(spr[0x3fff], 9);
	EXPECT_EQ(ram[0], 0xee);
	uint8_t back[8] = {};
	EXPECT_FALSE(readGuestBytes(ram, 0x70003ffc, back, 8));
	EXPECT_EQ(back[3], 9);
	EXPECT_EQ(back[4], 0);
	uint32_t w = 0;
	EXPECT_FALSE(readGuestU32(ram, rt.get(), 0x70003ffe, w));
	std::memset(spr + 0x3ffc, 'a', 4);
	std::memset(ram, 'b', 16);
	EXPECT_EQ(readGuestString(ram, rt.get(), 0x70003ffc, 64), "aaaa");
}

TEST_F(GuestMemory, StringFunctionsStopAtTheEndOfTheirRegion)
{
	// Unterminated strings at the end of RDRAM and of the scratchpad: every
	// function stops there (the asan preset checks that nothing reads or
	// writes past the buffers).
	std::memset(ram + 0x1fffff8, 'r', 8);
	std::memset(spr + 0x3ffc, 's', 4);
	struct End
	{
		uint32_t address;
		uint32_t length;
	};
	const testsupport::LogSink logSink5; // strstr's scratchpad match warns
	for (const End& e : {End{0x1fffff8, 8}, End{0x70003ffc, 4}})
	{
		args({e.address});
		call(&kw2_stubs::strlen);
		EXPECT_EQ(v0(), e.length);
		args({e.address, 0});
		call(&kw2_stubs::strchr);
		EXPECT_EQ(v0(), 0);
		args({e.address, e.address});
		call(&kw2_stubs::strcmp);
		EXPECT_EQ(v0(), 0);
		args({e.address, e.address, 100});
		call(&kw2_stubs::strncmp);
		EXPECT_EQ(v0(), 0);
		args({e.address, e.address});
		call(&kw2_stubs::strstr);
		// strcat onto a full string has no room left and changes nothing.
		putString(0x6000, "tail");
		args({e.address, 0x6000});
		call(&kw2_stubs::strcat);
		args({e.address, 0x6000, 2});
		call(&kw2_stubs::strncat);
	}
	EXPECT_EQ(ram[0], 0);
	EXPECT_EQ(spr[0x3fff], 's');
	logSink5.warnings();

	// Copies into the last bytes of a region write what fits.
	putString(0x6000, "0123456789");
	args({0x1fffffc, 0x6000});
	call(&kw2_stubs::strcpy);
	EXPECT_EQ(std::memcmp(ram + 0x1fffffc, "0123", 4), 0);
	EXPECT_EQ(ctx.r[GPR_V0].u64[0], ctx.r[GPR_A0].u64[0]);
	args({0x70003ffe, 0x6000, 8});
	call(&kw2_stubs::strncpy);
	EXPECT_EQ(spr[0x3ffe], '0');
	EXPECT_EQ(spr[0x3fff], '1');

	// strncpy pads with zeros; strncat adds a terminator.
	std::memset(ram + 0x7000, 0x55, 16);
	putString(0x6000, "ab");
	args({0x7000, 0x6000, 6});
	call(&kw2_stubs::strncpy);
	EXPECT_EQ(std::memcmp(ram + 0x7000, "ab\0\0\0\0\x55", 7), 0);
	putString(0x6100, "xyz");
	args({0x7000, 0x6100, 2});
	call(&kw2_stubs::strncat);
	EXPECT_EQ(stringAt(0x7000), "abxy");
	args({0x7000, 0x6100});
	call(&kw2_stubs::strcmp);
	EXPECT_LT(v0(), 0);
	args({0x7000, 0x6100, 0});
	call(&kw2_stubs::strncmp);
	EXPECT_EQ(v0(), 0);
}

TEST_F(GuestMemory, MissingPointersAreReported)
{
	struct Case
	{
		RecompiledFunction f;
		const char* message;
		int64_t result;
	};
	args({0x10, 0x20});
	const Case cases[] = {
		{&kw2_stubs::strcpy, "strcpy error: Invalid address provided. Dest: 0x10 (host ptr valid: 0), Src: 0x20 (host ptr valid: 0)\n", 0x10},
		{&kw2_stubs::strcmp, "strcmp error: Invalid address provided. Str1: 0x10 (host ptr valid: 0), Str2: 0x20 (host ptr valid: 0)\n", 1},
		{&kw2_stubs::strstr, "strstr error: Invalid address provided. Haystack: 0x10 (host ptr valid: 0), Needle: 0x20 (host ptr valid: 0)\n", 0},
		{&kw2_stubs::strlen, "strlen error: Invalid address provided: 0x10\n", 0},
		{&kw2_stubs::memcmp, "", 0},
	};
	for (const Case& c : cases)
	{
		const testsupport::LogSink logSink6;
		c.f(nullptr, &ctx, rt.get());
		EXPECT_EQ(logSink6.warnings(), c.message);
		EXPECT_EQ(v0(), c.result);
	}
}
