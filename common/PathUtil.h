#pragma once
// Path text helpers. Paths are UTF-8 in the platform's form: "/" separates
// components and a path is absolute when it begins with "/".

#include <string>
#include <string_view>
#include <vector>

namespace PathUtil
{
	constexpr char Separator = '/';

	bool IsAbsolute(std::string_view path);

	// The text before the last separator; an empty view with a null pointer when there is none.
	std::string_view GetDirectory(std::string_view path);
	// The text after the last separator, or the whole path.
	std::string_view GetFileName(std::string_view path);
	// The file name without the part from its last "." on.
	std::string_view GetFileTitle(std::string_view path);
	// The text after the last "." anywhere in the path; empty without one.
	std::string_view GetExtension(std::string_view path);
	std::string ReplaceFileName(std::string_view path, std::string_view newName);

	// Appends a part, collapsing runs of separators into one.
	void AppendNormalized(std::string& target, std::string_view part);
	// first, one separator, second; trailing separators of both are dropped.
	std::string Join(std::string_view first, std::string_view second);

	// An absolute path with "." and ".." resolved, runs of separators collapsed
	// and no trailing separator; a relative path unchanged. Empty when the path
	// cannot name a file (an embedded NUL byte).
	std::string ToNativeCanonical(std::string_view path);

	// The path with symbolic links resolved as far as the path exists; a
	// relative path is taken from the working directory.
	std::string ResolveRealPath(std::string_view path);

	// The non-empty pieces between separators.
	std::vector<std::string_view> SplitComponents(std::string_view path);
} // namespace PathUtil
