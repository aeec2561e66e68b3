#pragma once
// What each fuzz target gives the driver: the libFuzzer entry point, valid
// inputs to start mutating from, and where its own temporary files go.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz
{
	// Made at start by the code's own writers (or by hand for forms nobody
	// here writes).
	std::vector<std::vector<uint8_t>> seeds();

	// A file in the run's own temporary folder holding the bytes (for readers
	// that take a path); the driver removes the folder at the end.
	std::string writeInput(const uint8_t* data, size_t size, const char* name);

	// Optional: what the target ends before the process exits (a thread of its
	// own, which must not outlive the statics it uses).
	[[gnu::weak]] void finish();
} // namespace fuzz
