/*
 * Takes paths apart and builds them as text, without touching the disk except in ResolveRealPath,
 * which follows symbolic links. Functions that return a string_view point into the caller's path,
 * which must outlive the result. Join and ResolveRealPath build on AppendNormalized and
 * SplitComponents.
 */
#include "common/PathUtil.h"

#include "common/FileUtil.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

bool PathUtil::IsAbsolute(std::string_view path)
{
	return !path.empty() && path[0] == Separator;
}

std::string_view PathUtil::GetDirectory(std::string_view path)
{
	// "/a/b" gives "/a"; both "/b" and "b" give an empty view.
	const size_t pos = path.rfind(Separator);
	if (pos == std::string_view::npos)
		return std::string_view();
	return path.substr(0, pos);
}

std::string_view PathUtil::GetFileName(std::string_view path)
{
	const size_t pos = path.rfind(Separator);
	if (pos == std::string_view::npos)
		return path;
	return path.substr(pos + 1);
}

std::string_view PathUtil::GetFileTitle(std::string_view path)
{
	const std::string_view name = GetFileName(path);
	// Cuts at the last dot of the name only, so "a.tar.gz" gives "a.tar".
	const size_t dot = name.rfind('.');
	if (dot == std::string_view::npos)
		return name;
	return name.substr(0, dot);
}

std::string_view PathUtil::GetExtension(std::string_view path)
{
	const size_t dot = path.rfind('.');
	if (dot == std::string_view::npos)
		return std::string_view();
	return path.substr(dot + 1);
}

std::string PathUtil::ReplaceFileName(std::string_view path, std::string_view newName)
{
	const size_t pos = path.rfind(Separator);
	if (pos == std::string_view::npos)
		return std::string(newName);
	std::string out(path.substr(0, pos + 1));
	out.append(newName);
	return out;
}

void PathUtil::AppendNormalized(std::string& target, std::string_view part)
{
	// Starts from the end of target, so a run of separators that spans the old text and the new
	// part also shrinks to one.
	bool lastWasSeparator = !target.empty() && target.back() == Separator;
	for (const char c : part)
	{
		if (c == Separator)
		{
			if (!lastWasSeparator)
				target.push_back(Separator);
			lastWasSeparator = true;
		}
		else
		{
			target.push_back(c);
			lastWasSeparator = false;
		}
	}
}

std::string PathUtil::Join(std::string_view first, std::string_view second)
{
	std::string out;
	out.reserve(first.size() + second.size() + 1);
	AppendNormalized(out, first);
	// Exactly one separator ends up between the parts: "/a//b/" and "/c/" give "/a/b/c".
	while (!out.empty() && out.back() == Separator)
		out.pop_back();
	out.push_back(Separator);
	AppendNormalized(out, second);
	while (!out.empty() && out.back() == Separator)
		out.pop_back();
	return out;
}

std::vector<std::string_view> PathUtil::SplitComponents(std::string_view path)
{
	std::vector<std::string_view> parts;
	size_t start = 0;
	while (start <= path.size())
	{
		size_t end = path.find(Separator, start);
		if (end == std::string_view::npos)
			end = path.size();
		// Skips the empty pieces that leading, doubled or trailing separators leave.
		if (end > start)
			parts.push_back(path.substr(start, end - start));
		start = end + 1;
	}
	return parts;
}

std::string PathUtil::ToNativeCanonical(std::string_view path)
{
	// A C call would stop at an embedded null and see a different path, so such a path gives an
	// empty string.
	if (path.find('\0') != std::string_view::npos)
		return std::string();
	if (!IsAbsolute(path))
		return std::string(path);
	std::vector<std::string_view> kept;
	for (const std::string_view part : SplitComponents(path))
	{
		if (part == ".")
			continue;
		// Works on the text alone: "/a/b/../c" becomes "/a/c" even if b is a link.
		if (part == "..")
		{
			// ".." at the root stays at the root.
			if (!kept.empty())
				kept.pop_back();
			continue;
		}
		kept.push_back(part);
	}
	if (kept.empty())
		return std::string(1, Separator);
	std::string out;
	out.reserve(path.size());
	for (const std::string_view part : kept)
	{
		out.push_back(Separator);
		out.append(part);
	}
	return out;
}

std::string PathUtil::ResolveRealPath(std::string_view path)
{
	std::string joined;
	if (!IsAbsolute(path))
	{
		// joined is declared outside this block because path, and the parts split from it, point
		// into it.
		joined = Join(FileUtil::GetWorkingDirectory(), path);
		path = joined;
	}
	std::string result;
	bool resolving = true;
	for (const std::string_view part : SplitComponents(path))
	{
		result.push_back(Separator);
		result.append(part);
		if (!resolving)
			continue;
		// Only the path given to lstat is cleaned; "." and ".." stay in result. A ".." after a
		// link applies to the link's target, as result already holds that.
		const std::string native = ToNativeCanonical(result);
		struct stat st;
		if (native.empty() || lstat(native.c_str(), &st) != 0)
		{
			// From the first component that cannot be examined, the rest is appended unresolved,
			// so a path to a file that does not exist yet still gives a result.
			resolving = false;
			continue;
		}
		if (S_ISLNK(st.st_mode))
		{
			char real[PATH_MAX];
			// realpath resolves the whole chain of links, and its answer replaces everything
			// gathered so far.
			if (realpath(native.c_str(), real))
				result = real;
			else
				resolving = false;
		}
	}
	if (result.empty())
		result.push_back(Separator);
	return result;
}
