// Game-override list and its application after an executable load.

#include "runtime/sdk/GameOverrides.h"
#include "common/TextUtil.h"

#include "runtime/CoreServices.h"
#include "runtime/FunctionTable.h"
#include "runtime/QvRuntimeMessageLog.h"
#include "runtime/sdk/HandlerRegistry.h"
#include "common/Log.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

namespace
{
// Collects override descriptors in one process-wide list and, given a loaded executable's path,
// entry point and CRC, calls the apply callback of each descriptor whose criteria all match.
// Registration and application share the list under its mutex. A callback receives the runtime,
// which patchFunctionByHandlerName needs to point a guest address at a named handler.
struct OverrideList
{
	std::mutex mutex;
	std::vector<GameOverrideDescriptor> descriptors;
};

// A function-local static is built on first use, so registration objects in other source files
// find it ready whatever the order of static initialisation.
OverrideList& overrideList()
{
	static OverrideList list;
	return list;
}

void emit(const std::string& line)
{
	Log::InfoPrintf("%s\n", line.c_str());
	if (!line.empty())
		qvLogRuntimeMessage(line);
}

// The last path component after any "/" or "\"; the whole path when that
// component is empty.
std::string_view baseName(std::string_view path)
{
	const size_t slash = path.find_last_of("/\\");
	const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
	return last.empty() ? path : last;
}

} // namespace

void registerGameOverride(const GameOverrideDescriptor& descriptor)
{
	if (!descriptor.apply)
	{
		Log::WarningPrintf("[game_overrides] ignoring descriptor with null apply callback.\n");
		return;
	}
	OverrideList& list = overrideList();
	std::lock_guard<std::mutex> lock(list.mutex);
	list.descriptors.push_back(descriptor);
}

void applyGameOverrides(KW2Runtime& runtime, const std::string& elfPath, uint32_t entryPc, uint32_t crc32, bool crcValid)
{
	std::vector<GameOverrideDescriptor> snapshot;
	{
		OverrideList& list = overrideList();
		std::lock_guard<std::mutex> lock(list.mutex);
		// The callbacks run on this copy with the mutex released, so one that registers another
		// override cannot deadlock; its addition is not seen in this pass.
		snapshot = list.descriptors;
	}
	if (snapshot.empty())
		return;
	const std::string_view base = baseName(elfPath);
	uint32_t applied = 0;
	for (const auto& d : snapshot)
	{
		if (!d.apply)
			continue;
		if (d.elfName && d.elfName[0] && !TextUtil::EqualNoCase(d.elfName, base))
			continue;
		if (d.entryPc != 0 && d.entryPc != entryPc)
			continue;
		// A descriptor that names a CRC needs a valid one: with crcValid false it is skipped even
		// when the two numbers are equal.
		if (d.crc32 != 0 && (!crcValid || d.crc32 != crc32))
			continue;
		const char* name = d.name && d.name[0] ? d.name : "unnamed";
		emit(std::string("[game_overrides] applying '") + name + "'");
		d.apply(runtime);
		applied++;
	}
	if (applied != 0)
		emit("[game_overrides] applied " + std::to_string(applied) + " matching override(s).");
}

bool patchFunctionByHandlerName(KW2Runtime& runtime, uint32_t address, std::string_view handlerName)
{
	const ResolvedHandler handler = resolveHandlerByName(handlerName);
	if (!handler)
	{
		// A string_view need not end in a null byte, so the length is passed explicitly.
		Log::WarningPrintf("[game_overrides] unresolved handler '%.*s' for address 0x%x\n",
			static_cast<int>(handlerName.size()), handlerName.data(), address);
		return false;
	}
	return replaceRecompiledFunction(&runtime, address, *handler);
}
