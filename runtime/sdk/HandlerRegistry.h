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
// Calls f(name, handler) for every binding, kernel calls first.
template <typename F>
void forEachHandlerBinding(F&& f);

namespace kw2_registry_detail
{
	struct HandlerBinding
	{
		std::string_view name;
		RecompiledFunction handler;
	};
	const HandlerBinding* syscallBindings(size_t& count);
	const HandlerBinding* stubBindings(size_t& count);
} // namespace kw2_registry_detail

template <typename F>
void forEachHandlerBinding(F&& f)
{
	size_t count = 0;
	const auto* sys = kw2_registry_detail::syscallBindings(count);
	for (size_t i = 0; i < count; i++)
		f(sys[i].name, sys[i].handler);
	const auto* stubs = kw2_registry_detail::stubBindings(count);
	for (size_t i = 0; i < count; i++)
		f(stubs[i].name, stubs[i].handler);
}
