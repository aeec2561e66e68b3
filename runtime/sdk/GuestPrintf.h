#pragma once
// The guest's printf family, formatted on the host: the engine parses each
// directive itself, takes its argument from guest registers, the guest stack
// or a guest va_list, and renders it through the host's snprintf.

#include <cstdint>
#include <string>
#include <string_view>

struct R5900Context;
class KW2Runtime;

namespace kw2_stubs
{
	// Arguments of the fixed-argument forms: slots 0..7 are a0..a3, t0..t3
	// (low words), slot 8 on the guest stack at sp + 16.
	struct GuestArgReader
	{
		uint8_t* rdram = nullptr;
		KW2Runtime* runtime = nullptr;
		R5900Context* ctx = nullptr;
		uint32_t firstSlot = 0;
		uint32_t stackBase = 0;
		uint32_t nextSlot = 0;

		GuestArgReader(uint8_t* rdram, KW2Runtime* runtime, R5900Context* ctx, uint32_t firstSlot);
		uint32_t next32();
		uint64_t next64(); // from an even slot, low word first
	};

	// Arguments of the V forms: a guest va_list is the guest address of the
	// next argument; 64-bit values are 8-byte aligned, low word first.
	struct GuestVaListReader
	{
		uint8_t* rdram = nullptr;
		KW2Runtime* runtime = nullptr;
		uint32_t address = 0;

		uint32_t next32();
		uint64_t next64();
	};

	struct GuestFormatDirective
	{
		enum Length : uint8_t
		{
			None = 0, H = 1, HH = 2, L = 3, LL = 4, J = 5, Z = 6, T = 7, LongDouble = 8
		};
		std::string flags;
		int32_t width = -1;
		bool hasWidth = false;
		int32_t precision = -1;
		bool hasPrecision = false;
		Length length = None;
		char conversion = 0;
	};

	// Widths and precisions are bounded so that one directive cannot ask
	// the host for an unbounded amount of text.
	constexpr int32_t kMaxFieldWidth = 4096;

	std::string buildHostFormatSpec(const GuestFormatDirective& directive, char conversion, const char* lengthText);

	std::string formatGuestPrintf(uint8_t* rdram, std::string_view format, GuestArgReader& args, KW2Runtime* runtime);
	std::string formatGuestPrintfV(uint8_t* rdram, std::string_view format, GuestVaListReader& args, KW2Runtime* runtime);

	constexpr uint32_t kGuestFormatMax = 1024;
	constexpr uint32_t kGuestStringArgMax = 512;
	constexpr size_t kGuestPrintfTextMax = 2048;
} // namespace kw2_stubs
