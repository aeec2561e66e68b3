#pragma once
// GLSL and HLSL to SPIR-V through glslang, linked into the process (shaderc's
// static build over Debian's glslang and SPIRV-Tools libraries): compiling
// starts no process, writes no file and does not depend on PATH.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace GlslangTool
{
	enum class Language : uint8_t
	{
		GLSL,
		HLSL,
	};

	enum class Stage : uint8_t
	{
		Vertex = 0,
		Fragment = 1,
		Compute = 2,
	};

	struct Options
	{
		Language language = Language::GLSL;
		Stage stage = Stage::Vertex;
		std::string entry_point = "main";
		// Debug information in the module; no optimisation.
		bool debug = false;
		// Optimise for performance (ignored with debug).
		bool optimize = true;
		// HLSL: bindings and locations the source does not give are numbered in order.
		bool auto_map = false;
		// Names the source in messages.
		std::string source_name = "source";
		std::vector<std::pair<std::string, std::string>> macros;
	};

	struct Result
	{
		// 0 success; otherwise the compiler's status code (2 compilation error, 3 internal error, ...).
		int status = -1;
		uint32_t warnings = 0;
		// Errors and warnings as the compiler wrote them.
		std::string message;
		std::vector<uint8_t> spirv;

		bool Succeeded() const { return status == 0; }
	};

	// Safe to call from several threads at once.
	Result Compile(std::string_view source, const Options& options);

	// The compiler's name for a status code ("compilation_error", ...).
	const char* StatusName(int status);
} // namespace GlslangTool
