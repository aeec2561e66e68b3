/*
 * Checks the guest printf family by laying out typed arguments the way guest code would, then
 * comparing the text in guest memory and the length in v0. One list of Arg values can be placed
 * either in registers and stack slots or in a va_list block, so the same Case runs through both
 * snprintf and vsprintf. Later tests set registers by hand to pin down slot pairing, size limits,
 * logging and error results.
 */
#include "runtime/sdk/GuestPrintf.h"

#include "SdkTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// One variadic argument, independent of where it will be placed. Word and Text take one 32-bit
// slot, Quad and Real take an aligned pair. Text keeps a host pointer, because its guest address
// exists only once stringArg has copied it.
struct Arg
{
	enum Kind
	{
		Word,
		Quad,
		Real,
		Text
	} kind;
	uint64_t bits = 0;
	const char* string = nullptr;

	static Arg word(uint32_t v) { return {Word, v, nullptr}; }
	static Arg quad(uint64_t v) { return {Quad, v, nullptr}; }
	// Keeps the double's raw bits, since the guest receives them as two 32-bit words.
	static Arg real(double d)
	{
		Arg a{Real, 0, nullptr};
		std::memcpy(&a.bits, &d, 8);
		return a;
	}
	static Arg text(const char* s) { return {Text, 0, s}; }
};

struct Case
{
	const char* format;
	std::vector<Arg> args;
	const char* expected;
};

// Expected texts were rendered by Python's % operator, which follows C's
// printf for these conversions.
const Case kCases[] = {
	{"%d", {Arg::word(0xffffffd6u)}, "-42"},
	{"%5d|%-5d|%05d", {Arg::word(0x2au), Arg::word(0xffffffd6u), Arg::word(0x2au)}, "   42|-42  |00042"},
	{"%+d % d %+.3d", {Arg::word(0x7u), Arg::word(0x7u), Arg::word(0xfffffff9u)}, "+7  7 -007"},
	{"%i", {Arg::word(0x80000000u)}, "-2147483648"},
	{"%u", {Arg::word(0xffffffffu)}, "4294967295"},
	{"%x %X %#x %#X", {Arg::word(0xdeadbeefu), Arg::word(0xbeefu), Arg::word(0xffu), Arg::word(0xabu)}, "deadbeef BEEF 0xff 0XAB"},
	{"%08x|%-8x|%.6x", {Arg::word(0x1234u), Arg::word(0x1234u), Arg::word(0xabu)}, "00001234|1234    |0000ab"},
	{"%o %5o", {Arg::word(0x8u), Arg::word(0x1ffu)}, "10   777"},
	{"%lld %llx", {Arg::quad(0xfffffee08e04fb35ull), Arg::quad(0x123456789abcdef0ull)}, "-1234567890123 123456789abcdef0"},
	{"%llu", {Arg::quad(0xffffffffffffffffull)}, "18446744073709551615"},
	{"%c%c%3c|%-3c|", {Arg::word(0x41u), Arg::word(0x142u), Arg::word(0x42u), Arg::word(0x43u)}, "AB  B|C  |"},
	{"%s|%8s|%-8s|%.3s|%8.2s", {Arg::text("abcdef"), Arg::text("abc"), Arg::text("abc"), Arg::text("abcdef"), Arg::text("abcdef")}, "abcdef|     abc|abc     |abc|      ab"},
	{"%f %.2f %10.3f %-10.1f|", {Arg::real(3.14159), Arg::real(-2.5), Arg::real(1234.5678), Arg::real(0.25)}, "3.141590 -2.50   1234.568 0.2       |"},
	{"%e %E %.0e", {Arg::real(12345.678), Arg::real(-0.000123), Arg::real(5.5)}, "1.234568e+04 -1.230000E-04 6e+00"},
	{"%g %G %.3g %g", {Arg::real(0.0001), Arg::real(1e+20), Arg::real(3.14159), Arg::real(100000.0)}, "0.0001 1E+20 3.14 100000"},
	{"%+08.2f|% .1f", {Arg::real(3.14159), Arg::real(2.0)}, "+0003.14| 2.0"},
	{"%#.0f %#g", {Arg::real(3.0), Arg::real(1.5)}, "3. 1.50000"},
	{"x=%d y=%s z=%f", {Arg::word(0x1u), Arg::text("two"), Arg::real(3.0)}, "x=1 y=two z=3.000000"},
};

// The areas lie 0x1000 bytes apart. viaSnprintf's default size of 4096 therefore ends exactly
// where kVaList begins, and the strings of one test must stay below 0x1000 bytes in total.
constexpr uint32_t kFormat = 0x100000;
constexpr uint32_t kStrings = 0x101000;
constexpr uint32_t kDest = 0x102000;
constexpr uint32_t kVaList = 0x103000;
} // namespace

class GuestPrintf : public SdkTest
{
protected:
	// Only moves forward, so strings placed earlier in a test stay intact.
	uint32_t nextString = kStrings;

	uint32_t stringArg(const char* s)
	{
		const uint32_t at = nextString;
		putString(at, s);
		// The extra 16 bytes leave room for the terminator and a gap: after "abc" at 0x101000 the
		// next string starts at 0x101013.
		nextString += static_cast<uint32_t>(std::strlen(s)) + 16;
		return at;
	}

	// Slots as the fixed-argument forms read them: a0..t3, then sp + 16.
	void setSlot(uint32_t slot, uint32_t value)
	{
		// Slot 7 is the last register; slot 8 lands at sp + 16 and slot 9 at sp + 20. The stack
		// pointer must be set before any such slot is written.
		if (slot < 8)
			ctx.setGprWord(GPR_A0 + slot, static_cast<int32_t>(value));
		else
			putWord(ctx.gprWord(GPR_SP) + 16 + (slot - 8) * 4, value);
	}

	// slot is the first one free after the function's named parameters, for example 3 for
	// snprintf.
	void placeFixed(uint32_t slot, const std::vector<Arg>& list)
	{
		for (const Arg& a : list)
		{
			if (a.kind == Arg::Word || a.kind == Arg::Text)
			{
				setSlot(slot++, a.kind == Arg::Text ? stringArg(a.string) : static_cast<uint32_t>(a.bits));
				continue;
			}
			// A 64-bit value starts at an even slot, low word first: slot 3 becomes 4, while 4
			// stays. The skipped slot is left as it was.
			slot = (slot + 1) & ~1u;
			setSlot(slot++, static_cast<uint32_t>(a.bits));
			setSlot(slot++, static_cast<uint32_t>(a.bits >> 32));
		}
	}

	void placeVaList(uint32_t address, const std::vector<Arg>& list)
	{
		for (const Arg& a : list)
		{
			if (a.kind == Arg::Word || a.kind == Arg::Text)
			{
				putWord(address, a.kind == Arg::Text ? stringArg(a.string) : static_cast<uint32_t>(a.bits));
				address += 4;
				continue;
			}
			// The same pairing rule in memory, as 8-byte alignment: after one word at 0x103000 the
			// address 0x103004 moves up to 0x103008.
			address = (address + 7) & ~7u;
			putWord(address, static_cast<uint32_t>(a.bits));
			putWord(address + 4, static_cast<uint32_t>(a.bits >> 32));
			address += 8;
		}
	}

	std::string viaSnprintf(const char* format, const std::vector<Arg>& list, uint32_t size = 4096)
	{
		putString(kFormat, format);
		// Fills slots 0 to 2, so the variadic arguments begin at slot 3.
		args({kDest, size, kFormat});
		placeFixed(3, list);
		call(&kw2_stubs::snprintf);
		return stringAt(kDest);
	}

	std::string viaVsprintf(const char* format, const std::vector<Arg>& list)
	{
		putString(kFormat, format);
		placeVaList(kVaList, list);
		// Only the address of the argument block is passed, in a2; no variadic value travels in a
		// register.
		args({kDest, kFormat, kVaList});
		call(&kw2_stubs::vsprintf);
		return stringAt(kDest);
	}
};

TEST_F(GuestPrintf, DirectivesMatchCFormatting)
{
	for (const Case& c : kCases)
	{
		EXPECT_EQ(viaSnprintf(c.format, c.args), c.expected) << c.format;
		// v0 is the text's length without the terminator, and must be checked before the next call
		// replaces it.
		EXPECT_EQ(v0(), static_cast<int64_t>(std::strlen(c.expected)));
		EXPECT_EQ(viaVsprintf(c.format, c.args), c.expected) << c.format;
		EXPECT_EQ(v0(), static_cast<int64_t>(std::strlen(c.expected)));
	}
}

TEST_F(GuestPrintf, DirectivesTheEngineParsesItself)
{
	// Incomplete or unknown directives are copied out as text and take no argument, so in "%y%d"
	// the 3 goes to %d. %hx does not narrow its value to 16 bits. %n takes its argument but prints
	// nothing. A null %s pointer prints "(null)", and a negative star width means left alignment.
	const Case cases[] = {
		{"%%5%%|%5%|", {}, "%5%|%5%|"},
		{"abc%", {}, "abc%"},
		{"abc%ll", {}, "abc%ll"},
		{"%y%d", {Arg::word(3)}, "%y3"},
		{"%hx", {Arg::word(0x12345)}, "12345"},
		{"%n%d", {Arg::word(0x1000), Arg::word(5)}, "5"},
		{"[%s]", {Arg::word(0)}, "[(null)]"},
		{"%.*d|", {Arg::word(static_cast<uint32_t>(-4)), Arg::word(7)}, "7|"},
		// A negative star precision means no precision at all.
		{"%.*s|%.*d|%.*f", {Arg::word(static_cast<uint32_t>(-1)), Arg::text("hello"), Arg::word(static_cast<uint32_t>(-4)),
			Arg::word(0), Arg::word(static_cast<uint32_t>(-1)), Arg::real(2.5)}, "hello|0|2.500000"},
		{"%*d|", {Arg::word(static_cast<uint32_t>(-5)), Arg::word(42)}, "42   |"},
		{"%-*d|", {Arg::word(static_cast<uint32_t>(-5)), Arg::word(42)}, "42   |"},
		{"%*.*f", {Arg::word(8), Arg::word(2), Arg::real(2.5)}, "    2.50"},
		// The guest's long double is a double.
		{"%Lf %Lg", {Arg::real(1.5), Arg::real(0.25)}, "1.500000 0.25"},
		{"%jd", {Arg::quad(0x100000000ull)}, "4294967296"},
	};
	for (const Case& c : cases)
	{
		EXPECT_EQ(viaSnprintf(c.format, c.args), c.expected) << c.format;
		EXPECT_EQ(viaVsprintf(c.format, c.args), c.expected) << c.format;
	}
}

TEST_F(GuestPrintf, SixtyFourBitArgumentsTakeAnEvenSlotAndStackFollowsT3)
{
	// snprintf's first argument is a3 (slot 3): the pair goes to t0/t1,
	// the next word to t2.
	putString(kFormat, "%lld %d");
	// 0xbad sits in the skipped slot 3 and must not be read. Slots 4 and 5 hold 2 and 1, which
	// make 0x100000002 = 4294967298.
	args({kDest, 64, kFormat, 0xbad, 0x2, 0x1, 9});
	call(&kw2_stubs::snprintf);
	EXPECT_EQ(stringAt(kDest), "4294967298 9");

	// sprintf: slots 2..7 in registers, the ninth and tenth words at sp + 16
	// and sp + 20.
	putString(kFormat, "%d %d %d %d %d %d %d %d");
	args({kDest, kFormat, 1, 2, 3, 4, 5, 6});
	const uint32_t sp = ctx.gprWord(GPR_SP);
	putWord(sp + 16, 7);
	putWord(sp + 20, 8);
	call(&kw2_stubs::sprintf);
	EXPECT_EQ(stringAt(kDest), "1 2 3 4 5 6 7 8");
}

TEST_F(GuestPrintf, WidthsAndPrecisionsAreBounded)
{
	// The buffer of 8 holds seven blanks and the terminator, while v0 counts the full length of
	// the bounded field.
	EXPECT_EQ(viaSnprintf("%999999999999d", {Arg::word(1)}, 8), "       ");
	EXPECT_EQ(v0(), kw2_stubs::kMaxFieldWidth);
	// 0x80000000 is the most negative int, whose magnitude does not fit back into an int. It still
	// means left alignment, so the digit comes first, and the width is bounded as before.
	EXPECT_EQ(viaSnprintf("%*d", {Arg::word(0x80000000u), Arg::word(1)}, 2), "1");
	EXPECT_EQ(v0(), kw2_stubs::kMaxFieldWidth);
	viaSnprintf("%.2147483647f", {Arg::real(1.0)}, 4);
	// The 2 stands for "1." in front of the bounded run of decimals.
	EXPECT_EQ(v0(), 2 + kw2_stubs::kMaxFieldWidth);
}

TEST_F(GuestPrintf, OutputLengthsAndBuffers)
{
	const std::string long300(300, 'x');
	putString(kFormat, long300);
	// Nonzero filler means that the terminator stringAt finds must have been written by sprintf.
	std::memset(ram + kDest, 0x55, 400);
	args({kDest, kFormat});
	call(&kw2_stubs::sprintf);
	// The whole text reaches the guest's buffer; nothing is cut silently.
	EXPECT_EQ(v0(), 300);
	EXPECT_EQ(stringAt(kDest), long300);

	std::memset(ram + kDest, 0x55, 16);
	putString(kFormat, "hello");
	// Size 1 has room for the terminator alone, yet v0 still reports the 5 characters of the full
	// text.
	args({kDest, 1, kFormat});
	call(&kw2_stubs::snprintf);
	EXPECT_EQ(v0(), 5);
	EXPECT_EQ(ram[kDest], 0);
	EXPECT_EQ(ram[kDest + 1], 0x55);
	// Size 0 writes nothing, not even a terminator, and is not an error.
	args({kDest + 4, 0, kFormat});
	call(&kw2_stubs::snprintf);
	EXPECT_EQ(v0(), 5);
	EXPECT_EQ(ram[kDest + 4], 0x55);
	// Three characters and the terminator fill the four bytes.
	args({kDest, 4, kFormat});
	call(&kw2_stubs::snprintf);
	EXPECT_EQ(stringAt(kDest), "hel");

	// The two fields would make 3000 characters, but printf reports 2048, and nothing shows up on
	// the host's stdout.
	putString(kFormat, "%2000d%1000d");
	args({kFormat, 1, 2});
	testing::internal::CaptureStdout();
	call(&kw2_stubs::printf);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
	EXPECT_EQ(v0(), 2048);
}

TEST_F(GuestPrintf, SprintfWatchLogsOneWindow)
{
	putString(kFormat, "%s=%s\x01");
	putString(kStrings, "key");
	putString(kStrings + 16, "value");
	// This destination reaches RDRAM offset 0x1f00000 through another segment. The log shows the
	// address as given and replaces the control byte with a dot, while the guest's buffer keeps
	// the byte.
	args({0x81f00000u, kFormat, kStrings, kStrings + 16});
	testing::internal::CaptureStdout();
	call(&kw2_stubs::sprintf);
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
		"[watch:sprintf] dest=0x81f00000 fmt@0x100000 arg0=0x101000 arg1=0x101010 fmt=\"%s=%s.\" s0=\"key\" s1=\"value\"\n");
	EXPECT_EQ(stringAt(0x1f00000), "key=value\x01");
	// 0x200 bytes further on is outside the watched window, so the same call logs nothing.
	args({0x01f00200u, kFormat, kStrings, kStrings + 16});
	testing::internal::CaptureStdout();
	call(&kw2_stubs::sprintf);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(GuestPrintf, ErrorsAnswerMinusOne)
{
	struct Failure
	{
		RecompiledFunction f;
		std::vector<uint32_t> regs;
		const char* message;
	};
	// A format address of 0 counts as missing, although guest address 0 is RDRAM. The last two
	// cases have a valid format and fail on the file handle alone.
	const Failure failures[] = {
		{&kw2_stubs::printf, {0}, "printf error: Invalid format string address provided: 0x0\n"},
		{&kw2_stubs::printf_r, {0x10, 0}, "printf_r error: Invalid format string address provided: 0x0\n"},
		{&kw2_stubs::sprintf, {0x2000, 0}, "sprintf error: Invalid format address provided. Dest: 0x2000, Format: 0x0\n"},
		{&kw2_stubs::vsprintf, {0x2000, 0, 0}, "vsprintf error: Invalid address provided. Dest: 0x2000, Format: 0x0\n"},
		{&kw2_stubs::snprintf, {0x2000, 9, 0},
			"snprintf error: Invalid address provided or size is zero. Dest: 0x2000, Format: 0x0, Size: 9\n"},
		{&kw2_stubs::fprintf, {7, kFormat},
			"fprintf error: Invalid file handle or format address. Handle: 0x7 (file valid: 0), Format: 0x100000\n"},
		{&kw2_stubs::vfprintf, {0, kFormat, 0},
			"vfprintf error: Invalid file handle or format address. Handle: 0x0 (file valid: 0), Format: 0x100000\n"},
	};
	putString(kFormat, "x");
	for (const Failure& f : failures)
	{
		uint32_t reg = GPR_A0;
		// Loads the listed values into consecutive registers from a0.
		for (uint32_t v : f.regs)
			ctx.setGprWord(reg++, static_cast<int32_t>(v));
		testing::internal::CaptureStderr();
		call(f.f);
		// The whole message is compared, so a change to a handler's wording must be repeated in
		// the table.
		EXPECT_EQ(testing::internal::GetCapturedStderr(), f.message);
		EXPECT_EQ(v0(), -1);
	}
}

TEST_F(GuestPrintf, PutsStopsAtTheEndOfItsRegion)
{
	// A string with no terminator before the end of the scratchpad is cut
	// there, never read past it.
	std::memset(spr + 0x3ff0, 'z', 16);
	// Exactly 16 bytes remain from here to the scratchpad's end at 0x70004000; puts prints them
	// and adds its newline.
	args({0x70003ff0});
	testing::internal::CaptureStdout();
	call(&kw2_stubs::puts);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(16, 'z') + "\n");
	EXPECT_EQ(v0(), 0);
}
