#pragma once
// The shared handler of SDK functions without a host implementation.

#include "runtime/sdk/SdkHandlers.h"

#include <cstdint>

namespace kw2_stubs
{
	// Counts the call of `name` (null counts as "unknown"). Calls 1 to 8 of a
	// name print two warning lines and throw std::runtime_error; the 9th prints
	// the suppression line; from the 9th on v0 = -1.
	void reportUnimplementedStub(const char* name, uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime);

	// What a report-only handler does: reports, and keeps the guest going.
	// The reporter's exception is caught here, its text printed, and the call
	// answers -1 like the quiet calls do.
	void runReportOnlyStub(const char* name, uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime);
} // namespace kw2_stubs
