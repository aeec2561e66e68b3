#pragma once
// The one lookup from a kernel-call, SDK or C-library name to the host
// handler that stands in for it. The tables are fixed at build time.

#include "runtime/sdk/SdkHandlers.h"

#include <array>
#include <optional>
#include <string_view>

extern const std::array<std::string_view, 121> kSyscallNames;
extern const std::array<std::string_view, 543> kStubNames;

// A bound handler, or nothing.
using ResolvedHandler = std::optional<RecompiledFunction>;

// The table entry a name designates (one leading underscore may be added or
// removed), or the empty view.
std::string_view canonicalSyscallName(std::string_view name);
std::string_view canonicalStubName(std::string_view name);

// Kernel-call names are tried first, so a name present in both tables gets
// the kernel's handler. Never throws, never allocates.
ResolvedHandler resolveHandlerByName(std::string_view name);

// How many names each table binds (for checks of the binding's shape).
size_t boundSyscallNameCount();
size_t boundStubNameCount();
