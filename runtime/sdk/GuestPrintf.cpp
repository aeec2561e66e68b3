// The printf engine and the printf-family handlers.

#include "runtime/sdk/GuestPrintf.h"

#include "common/Log.h"

#include "runtime/R5900Context.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "runtime/sdk/GuestStdio.h"
#include "runtime/QvRuntimeMessageLog.h"
#include "runtime/sdk/SdkHandlers.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

using namespace kw2_stubs;

// `firstSlot_` is the first argument slot after the fixed parameters: 2 for sprintf, whose
// destination and format take slots 0 and 1. The stack base is fixed here from the current sp, so
// a reader belongs to the call in progress.
GuestArgReader::GuestArgReader(uint8_t* rdram_, KW2Runtime* runtime_, R5900Context* ctx_, uint32_t firstSlot_)
	: rdram(rdram_)
	, runtime(runtime_)
	, ctx(ctx_)
	, firstSlot(firstSlot_)
	, stackBase(ctx_ ? ctx_->gprWord(GPR_SP) + 16 : 0)
	, nextSlot(firstSlot_)
{
}

uint32_t GuestArgReader::next32()
{
	// The slot is used up before the read, so an argument that cannot be read counts as 0 and the
	// ones after it keep their places.
	const uint32_t slot = nextSlot++;
	if (slot < 8)
		return ctx ? ctx->gprWord(GPR_A0 + slot) : 0;
	// Slots from 8 up are 4-byte words on the guest stack: slot 9 lies at sp + 20.
	uint32_t value = 0;
	if (!readGuestU32(rdram, runtime, stackBase + (slot - 8) * 4, value))
		return 0;
	return value;
}

uint64_t GuestArgReader::next64()
{
	// A 64-bit value takes an even slot and the odd one after it. With snprintf's first slot 3, a
	// leading %f skips slot 3 and reads 4 and 5; with sprintf's first slot 2 it reads 2 and 3.
	nextSlot = (nextSlot + 1) & ~1u;
	// Two statements, not one expression: the low word must be drawn first, and C++ leaves the
	// order of operands open.
	const uint64_t low = next32();
	const uint64_t high = next32();
	return low | (high << 32);
}

uint32_t GuestVaListReader::next32()
{
	uint32_t value = 0;
	if (!readGuestU32(rdram, runtime, address, value))
		value = 0;
	// Moves on even after a failed read, so one bad word reads as 0 without shifting the rest.
	address += 4;
	return value;
}

uint64_t GuestVaListReader::next64()
{
	// Rounds up to 8: 0x1004 becomes 0x1008, and 0x1008 stays. Without it a double after a single
	// int would be put together from the padding and its own low word.
	address = (address + 7) & ~7u;
	const uint64_t low = next32();
	const uint64_t high = next32();
	return low | (high << 32);
}

// Rebuilds the directive in the host's order. Numbers taken from `*` are written in as digits, so
// the host call needs one argument only, the value: %-*d with width 8 and length "ll" becomes
// %-8lld.
std::string kw2_stubs::buildHostFormatSpec(const GuestFormatDirective& d, char conversion, const char* lengthText)
{
	std::string spec = "%";
	// A negative width from `*` means left-justified in its absolute value, so -8 gives %-8. The
	// flag is added only when the directive lacks it.
	if (d.hasWidth && d.width < 0 && d.flags.find('-') == std::string::npos)
		spec += '-';
	spec += d.flags;
	if (d.hasWidth)
	{
		// Negated in 64 bits, since the negative of INT32_MIN does not fit in 32. A `*` width
		// comes straight from the guest, and this is where it is bounded.
		const int64_t width = d.width < 0 ? -static_cast<int64_t>(d.width) : d.width;
		spec += std::to_string(std::min<int64_t>(width, kMaxFieldWidth));
	}
	if (d.hasPrecision)
	{
		spec += '.';
		spec += std::to_string(d.precision < 0 ? 0 : std::min(d.precision, kMaxFieldWidth));
	}
	if (lengthText)
		spec += lengthText;
	spec += conversion;
	return spec;
}

namespace
{
// Renders one directive: measure, then render into a buffer one longer.
// Appends nothing and answers false when the host reports an error.
template <typename T>
bool render(std::string& out, const std::string& spec, T value)
{
	// `value` must have the type that the spec's length and conversion name, as snprintf cannot
	// check it: long long for ll, int for c, double for the floating forms.
	const int size = std::snprintf(nullptr, 0, spec.c_str(), value);
	if (size < 0)
		return false;
	std::string buffer(static_cast<size_t>(size) + 1, '\0');
	std::snprintf(buffer.data(), buffer.size(), spec.c_str(), value);
	// Appended by length, not as a C string, so that a zero byte from %c stays in the text.
	out.append(buffer.data(), static_cast<size_t>(size));
	return true;
}

int32_t accumulate(int32_t value, char digit)
{
	// Cut back at each digit, so a long run of digits cannot overflow: 99999 goes 9, 99, 999,
	// 4096, 4096.
	const int64_t next = static_cast<int64_t>(value) * 10 + (digit - '0');
	return static_cast<int32_t>(std::min<int64_t>(next, kMaxFieldWidth));
}

bool isDigit(char c)
{
	return c >= '0' && c <= '9';
}

// One parser for both argument sources. Arguments are drawn from left to right, `*` width, `*`
// precision, then the value, so each branch must take as many words as the guest passed, or later
// directives read the wrong ones.
template <typename Reader>
std::string formatWith(uint8_t* rdram, std::string_view format, Reader& args, KW2Runtime* runtime)
{
	std::string out;
	out.reserve(format.size() + 32);
	size_t i = 0;
	const size_t n = format.size();
	while (i < n)
	{
		const char c = format[i];
		if (c != '%')
		{
			out += c;
			i++;
			continue;
		}
		// Catches only a directly doubled percent sign. %5% goes through the parser and comes out
		// as written by the default case.
		if (i + 1 < n && format[i + 1] == '%')
		{
			out += '%';
			i += 2;
			continue;
		}
		// Kept so that an unfinished or unknown directive can be copied out as written.
		const size_t start = i++;
		GuestFormatDirective d;
		while (i < n && std::strchr("-+ #0", format[i]))
			d.flags += format[i++];
		if (i < n && format[i] == '*')
		{
			d.width = static_cast<int32_t>(args.next32());
			d.hasWidth = true;
			i++;
		}
		else if (i < n && isDigit(format[i]))
		{
			d.hasWidth = true;
			d.width = 0;
			while (i < n && isDigit(format[i]))
				d.width = accumulate(d.width, format[i++]);
		}
		if (i < n && format[i] == '.')
		{
			d.hasPrecision = true;
			i++;
			if (i < n && format[i] == '*')
			{
				d.precision = static_cast<int32_t>(args.next32());
				i++;
				// A negative precision argument is taken as if none was given.
				if (d.precision < 0)
				{
					d.precision = -1;
					d.hasPrecision = false;
				}
			}
			else
			{
				d.precision = 0;
				while (i < n && isDigit(format[i]))
					d.precision = accumulate(d.precision, format[i++]);
			}
		}
		if (i < n)
		{
			// The two-letter lengths are tested first; otherwise %lld would lose one l as its
			// length and take the other as its conversion.
			const char l = format[i];
			const char l2 = i + 1 < n ? format[i + 1] : '\0';
			if (l == 'h' && l2 == 'h')
			{
				d.length = GuestFormatDirective::HH;
				i += 2;
			}
			else if (l == 'l' && l2 == 'l')
			{
				d.length = GuestFormatDirective::LL;
				i += 2;
			}
			else if (l == 'h' || l == 'l' || l == 'j' || l == 'z' || l == 't' || l == 'L')
			{
				constexpr GuestFormatDirective::Length lengths[] = {GuestFormatDirective::H, GuestFormatDirective::L,
					GuestFormatDirective::J, GuestFormatDirective::Z, GuestFormatDirective::T,
					GuestFormatDirective::LongDouble};
				// The letter's position picks the entry at the same index (z is at 3, which holds
				// Z), so the string and the array must keep the same order.
				d.length = lengths[std::strchr("hljztL", l) - "hljztL"];
				i++;
			}
		}
		// The format ended inside a directive, as in %-5, so there is no conversion to render and
		// its text goes out raw.
		if (i >= n)
		{
			out.append(format.substr(start));
			break;
		}
		d.conversion = format[i++];
		// Only ll and j draw two guest words for an integer; l, z and t draw one.
		const bool wide = d.length == GuestFormatDirective::LL || d.length == GuestFormatDirective::J;
		bool ok = true;
		switch (d.conversion)
		{
			case 'd':
			case 'i':
			{
				// A narrow value is sign-extended from 32 bits and then goes to the host as long
				// long, so one "ll" spec serves both widths: 0xFFFFFFFF prints as -1.
				const auto value = wide ? static_cast<long long>(args.next64())
										: static_cast<long long>(static_cast<int32_t>(args.next32()));
				ok = render(out, buildHostFormatSpec(d, d.conversion, "ll"), value);
				if (!ok)
					out += std::to_string(value);
				break;
			}
			case 'o':
			case 'u':
			case 'x':
			case 'X':
			{
				// Zero-extended here: 0xFFFFFFFF under %x prints eight f's, not sixteen.
				const auto value = wide ? static_cast<unsigned long long>(args.next64())
										: static_cast<unsigned long long>(args.next32());
				ok = render(out, buildHostFormatSpec(d, d.conversion, "ll"), value);
				// When the host refuses the spec, the bare number goes out in the same base,
				// without width or flags.
				if (!ok)
				{
					char plain[32];
					const char* form = d.conversion == 'o' ? "%llo" : d.conversion == 'X' ? "%llX"
						: d.conversion == 'x' ? "%llx" : "%llu";
					std::snprintf(plain, sizeof(plain), form, value);
					out += plain;
				}
				break;
			}
			case 'c':
			{
				const int value = static_cast<unsigned char>(args.next32() & 0xff);
				if (!render(out, buildHostFormatSpec(d, 'c', nullptr), value))
					out += static_cast<char>(value);
				break;
			}
			case 's':
			{
				// The string is first copied to the host, at most 512 bytes of it, and a precision
				// can only shorten that copy.
				const uint32_t address = args.next32();
				const std::string text = address == 0 ? std::string("(null)")
					: readGuestString(rdram, runtime, address, kGuestStringArgMax);
				if (!render(out, buildHostFormatSpec(d, 's', nullptr), text.c_str()))
					out += text;
				break;
			}
			case 'p':
			{
				const uint32_t address = args.next32();
				// Widened to a host pointer only as a number to print; nothing reads through it.
				const void* pointer = reinterpret_cast<const void*>(static_cast<uintptr_t>(address));
				if (!render(out, buildHostFormatSpec(d, 'p', nullptr), pointer))
				{
					char plain[24];
					std::snprintf(plain, sizeof(plain), "0x%x", address);
					out += plain;
				}
				break;
			}
			case 'a':
			case 'A':
			case 'e':
			case 'E':
			case 'f':
			case 'F':
			case 'g':
			case 'G':
			{
				// The guest's long double is its double: the value is always
				// handed to the host as a double, with no L.
				const uint64_t bits = args.next64();
				double value = 0;
				// The two words are the double's own bits, so they are copied and not converted.
				std::memcpy(&value, &bits, sizeof(value));
				if (!render(out, buildHostFormatSpec(d, d.conversion, nullptr), value))
					render(out, "%f", value);
				break;
			}
			case 'n':
				// The pointer is drawn and dropped to keep the later arguments in step; nothing is
				// written to guest memory.
				args.next32();
				break;
			default:
				// Takes no value, though a `*` in the directive has already drawn its word.
				out.append(format.substr(start, i - start));
				break;
		}
	}
	return out;
}

uint32_t guestWord(R5900Context* ctx, uint32_t reg)
{
	return ctx->gprWord(reg);
}

void printfTo(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, const char* name, uint32_t formatReg)
{
	const uint32_t format = guestWord(ctx, formatReg);
	if (format == 0)
	{
		Log::ErrorPrintf("%s error: Invalid format string address provided: 0x0\n", name);
		ctx->setResult(-1);
		return;
	}
	// The slot after the format: 1 when the format is in a0, 2 when it is in a1.
	GuestArgReader args(rdram, runtime, ctx, formatReg - GPR_A0 + 1);
	std::string text = formatGuestPrintf(rdram, readGuestString(rdram, runtime, format, kGuestFormatMax), args, runtime);
	if (text.size() > kGuestPrintfTextMax)
		text.resize(kGuestPrintfTextMax);
	ctx->setResult(static_cast<int32_t>(text.size()));
}

// Writes the whole text and its zero byte: the guest's sprintf has no size
// to cut at, so cutting here would report success for a text the guest
// never got.
void storeText(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, const char* name, uint32_t dest,
	const std::string& text)
{
	std::string bytes = text;
	bytes.push_back('\0');
	if (!writeGuestBytes(rdram, runtime, dest, bytes.data(), static_cast<uint32_t>(bytes.size())))
	{
		Log::ErrorPrintf("%s error: Failed to write destination buffer at 0x%x\n", name, dest);
		ctx->setResult(-1);
		return;
	}
	// The zero byte is written but not counted.
	ctx->setResult(static_cast<int32_t>(text.size()));
}

// The text goes out whole, zero bytes from %c included.
void writeToFile(R5900Context* ctx, uint32_t handle, const std::string& text)
{
	std::FILE* file = lookupGuestFile(handle);
	const size_t written = std::fwrite(text.data(), 1, text.size(), file);
	ctx->setResult(written == text.size() ? static_cast<int32_t>(written) : -1);
}

// Must run before writeToFile, which does not test the stream for null. On failure the guest's
// result is already set and the caller only has to return.
bool checkFileArgs(R5900Context* ctx, const char* name, uint32_t handle, uint32_t format)
{
	const bool fileValid = lookupGuestFile(handle) != nullptr;
	if (fileValid && format != 0)
		return true;
	Log::ErrorPrintf(
		"%s error: Invalid file handle or format address. Handle: 0x%x (file valid: %d), Format: 0x%x\n", name,
		handle, fileValid ? 1 : 0, format);
	ctx->setResult(-1);
	return false;
}

constexpr uint32_t kWatchLines = 64;
// Never set back, so after 64 lines the watch stays silent.
uint32_t g_watchLines = 0;

void sprintfWatch(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, uint32_t dest, uint32_t format,
	const std::string& formatText)
{
	// Passes destinations whose address modulo 32 MB lies in 0x1EFFFA0 to 0x1F0019F: 0x1EFFFA0 +
	// 0x100060 is 0x2000000, which leaves 0. An address just below leaves a remainder near 32 MB
	// and is dropped. The modulo lets the same bytes match through any segment or mirror.
	if ((dest + 0x100060u) % 0x2000000u >= 512 || g_watchLines >= kWatchLines)
		return;
	// Read straight from the registers, so no argument is drawn from a reader. Both are also tried
	// as strings below, whatever the format says of them.
	const uint32_t arg0 = guestWord(ctx, GPR_A2);
	const uint32_t arg1 = guestWord(ctx, GPR_A3);
	char head[128];
	std::snprintf(head, sizeof(head), "[watch:sprintf] dest=0x%x fmt@0x%x arg0=0x%x arg1=0x%x", dest, format, arg0, arg1);
	std::string line = head;
	line += " fmt=\"" + sanitizeLogText(formatText.substr(0, 64)) + "\"";
	line += " s0=\"" + sanitizeLogText(readGuestString(rdram, runtime, arg0, 64)) + "\"";
	line += " s1=\"" + sanitizeLogText(readGuestString(rdram, runtime, arg1, 64)) + "\"";
	line += "\n";
	std::fwrite(line.data(), 1, line.size(), stdout);
	qvLogRuntimeMessage(line);
	g_watchLines++;
}
} // namespace

std::string kw2_stubs::formatGuestPrintf(uint8_t* rdram, std::string_view format, GuestArgReader& args, KW2Runtime* runtime)
{
	return formatWith(rdram, format, args, runtime);
}

std::string kw2_stubs::formatGuestPrintfV(uint8_t* rdram, std::string_view format, GuestVaListReader& args, KW2Runtime* runtime)
{
	return formatWith(rdram, format, args, runtime);
}

void kw2_stubs::printf(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	printfTo(rdram, ctx, runtime, "printf", GPR_A0);
}

void kw2_stubs::printf_r(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	printfTo(rdram, ctx, runtime, "printf_r", GPR_A1);
}

void kw2_stubs::fprintf(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	const uint32_t handle = guestWord(ctx, GPR_A0);
	const uint32_t format = guestWord(ctx, GPR_A1);
	if (!checkFileArgs(ctx, "fprintf", handle, format))
		return;
	GuestArgReader args(rdram, runtime, ctx, 2);
	const std::string text = formatGuestPrintf(rdram, readGuestString(rdram, runtime, format, kGuestFormatMax), args, runtime);
	writeToFile(ctx, handle, text);
}

void kw2_stubs::vfprintf(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	const uint32_t handle = guestWord(ctx, GPR_A0);
	const uint32_t format = guestWord(ctx, GPR_A1);
	if (!checkFileArgs(ctx, "vfprintf", handle, format))
		return;
	// a2 holds the va_list itself, a guest address, so no register slots are counted.
	GuestVaListReader args{rdram, runtime, guestWord(ctx, GPR_A2)};
	const std::string text = formatGuestPrintfV(rdram, readGuestString(rdram, runtime, format, kGuestFormatMax), args, runtime);
	writeToFile(ctx, handle, text);
}

void kw2_stubs::sprintf(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	const uint32_t dest = guestWord(ctx, GPR_A0);
	const uint32_t format = guestWord(ctx, GPR_A1);
	if (format == 0)
	{
		Log::ErrorPrintf("sprintf error: Invalid format address provided. Dest: 0x%x, Format: 0x0\n", dest);
		ctx->setResult(-1);
		return;
	}
	const std::string formatText = readGuestString(rdram, runtime, format, kGuestFormatMax);
	sprintfWatch(rdram, ctx, runtime, dest, format, formatText);
	GuestArgReader args(rdram, runtime, ctx, 2);
	// The text is complete on the host before the first guest byte is written, so a destination
	// that overlaps the format or a %s argument does not change the result.
	storeText(rdram, ctx, runtime, "sprintf", dest, formatGuestPrintf(rdram, formatText, args, runtime));
}

void kw2_stubs::vsprintf(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	const uint32_t dest = guestWord(ctx, GPR_A0);
	const uint32_t format = guestWord(ctx, GPR_A1);
	if (format == 0)
	{
		Log::ErrorPrintf("vsprintf error: Invalid address provided. Dest: 0x%x, Format: 0x0\n", dest);
		ctx->setResult(-1);
		return;
	}
	GuestVaListReader args{rdram, runtime, guestWord(ctx, GPR_A2)};
	const std::string text = formatGuestPrintfV(rdram, readGuestString(rdram, runtime, format, kGuestFormatMax), args, runtime);
	storeText(rdram, ctx, runtime, "vsprintf", dest, text);
}

void kw2_stubs::snprintf(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
{
	const uint32_t dest = guestWord(ctx, GPR_A0);
	const uint32_t size = guestWord(ctx, GPR_A1);
	const uint32_t format = guestWord(ctx, GPR_A2);
	if (format == 0)
	{
		Log::ErrorPrintf(
			"snprintf error: Invalid address provided or size is zero. Dest: 0x%x, Format: 0x0, Size: %u\n", dest, size);
		ctx->setResult(-1);
		return;
	}
	GuestArgReader args(rdram, runtime, ctx, 3);
	const std::string text = formatGuestPrintf(rdram, readGuestString(rdram, runtime, format, kGuestFormatMax), args, runtime);
	// Size 0 writes nothing, not even the zero byte. The test also keeps size - 1 from wrapping
	// round.
	if (size != 0)
	{
		// Leaves one byte for the zero: with size 8, a text of 10 characters is stored as 7 and
		// the terminator.
		std::string bytes = text.substr(0, std::min<size_t>(text.size(), size - 1));
		bytes.push_back('\0');
		if (!writeGuestBytes(rdram, runtime, dest, bytes.data(), static_cast<uint32_t>(bytes.size())))
		{
			Log::ErrorPrintf("snprintf error: Failed to write destination buffer at 0x%x\n", dest);
			ctx->setResult(-1);
			return;
		}
	}
	// The length of the whole text, not of the stored part (10 in that example), so the guest can
	// tell that it was cut.
	ctx->setResult(static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX)));
}

void kw2_stubs::puts(uint8_t* rdram, R5900Context* ctx, KW2Runtime*)
{
	const uint32_t address = guestWord(ctx, GPR_A0);
	uint32_t room = 0;
	const uint8_t* text = guestHostPtr(rdram, address, &room);
	if (!text)
	{
		Log::ErrorPrintf("puts error: Invalid address provided: 0x%x\n", address);
		ctx->setResult(-1);
		return;
	}
	// A string without a terminator ends where its region ends.
	const size_t length = strnlen(reinterpret_cast<const char*>(text), room);
	// Written by length, since the text may have no zero byte to stop at.
	const bool ok = std::fwrite(text, 1, length, stdout) == length && std::fputc('\n', stdout) != EOF;
	std::fflush(stdout);
	ctx->setResult(ok ? 0 : -1);
}
