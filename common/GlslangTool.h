#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace GlslangTool
{
	// Compiles one shader text with glslangValidator run as a child process,
	// its arguments passed as they are and through no shell. The text goes to
	// a temporary file named with the given extension (which picks the stage
	// where no -S option does); the options come before "-o <output> <file>".
	// True with the SPIR-V bytes; otherwise errors holds the tool's output and
	// status its exit code (-1 when it did not exit or could not be started).
	bool Compile(std::string_view source, std::string_view extension, const std::vector<std::string>& options,
		std::vector<uint8_t>& spirv, std::string& errors, int& status);
} // namespace GlslangTool
