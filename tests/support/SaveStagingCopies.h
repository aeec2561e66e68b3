#pragma once
// The staging copies a save left below a folder: none once a save is over,
// however it ended.

#include "runtime/devices/SaveStaging.h"

#include <filesystem>
#include <vector>

namespace testsupport
{
	inline std::vector<std::filesystem::path> saveStagingCopies(const std::filesystem::path& folder)
	{
		std::vector<std::filesystem::path> out;
		for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
			if (isSaveStagingName(e.path().filename().string()))
				out.push_back(e.path());
		return out;
	}
} // namespace testsupport
