#pragma once
// Leveled log lines and assertion reports of the GS code.

#include <fmt/format.h>

#include <functional>
#include <string>

namespace GSLog
{
	enum class Level : int
	{
		None = 0,
		Error = 1,
		Warning = 2,
		Info = 3,
		Dev = 4,
	};

	// Receives every line; tests and the bridge install one. Without one,
	// errors and warnings go to standard error.
	using Sink = std::function<void(Level level, const std::string& line)>;
	void SetSink(Sink sink);

	void Write(Level level, const std::string& line);

	template <typename... T>
	void ErrorFmt(fmt::format_string<T...> f, T&&... args) { Write(Level::Error, fmt::format(f, std::forward<T>(args)...)); }
	template <typename... T>
	void WarningFmt(fmt::format_string<T...> f, T&&... args) { Write(Level::Warning, fmt::format(f, std::forward<T>(args)...)); }
	template <typename... T>
	void DevWarningFmt(fmt::format_string<T...> f, T&&... args) { Write(Level::Dev, fmt::format(f, std::forward<T>(args)...)); }

	// A broken invariant: reported, then execution goes on.
	void AssertionFailed(const char* file, int line, const char* function, const char* message);
} // namespace GSLog

#define GS_ASSERT_FAIL(function, message) GSLog::AssertionFailed(__FILE__, __LINE__, function, message)

inline constexpr const char* GS_ISSUE_TRACKER = "https://github.com/brontal/brontal/issues";
