/*
 * Compiles shader text to SPIR-V in memory through shaderc, targeting Vulkan 1.1. One shared
 * compiler handle serves each call, while the options and the result object are created and
 * released within Compile. Failures come back in Result as a status and a message, and StatusName
 * turns the status into text.
 */
#include "common/GlslangTool.h"

#include <shaderc/shaderc.h>

namespace
{
	// One compiler for the process; compiles on it may run concurrently.
	shaderc_compiler_t Compiler()
	{
		// Created on first use, once even when threads race, and kept until the process ends. Null
		// if initialisation failed, which Compile reports.
		static shaderc_compiler_t compiler = shaderc_compiler_initialize();
		return compiler;
	}

	shaderc_shader_kind Kind(GlslangTool::Stage stage)
	{
		switch (stage)
		{
			case GlslangTool::Stage::Vertex: return shaderc_vertex_shader;
			case GlslangTool::Stage::Fragment: return shaderc_fragment_shader;
			default: return shaderc_compute_shader;
		}
	}
} // namespace

const char* GlslangTool::StatusName(int status)
{
	// Indexed by shaderc's status values, so the order must match them: 2 gives
	// "compilation_error", while -1 and 9 give "unknown_error".
	static constexpr const char* names[] = {"success", "invalid_stage", "compilation_error", "internal_error", "null_result_object",
		"invalid_assembly", "validation_error", "transformation_error", "configuration_error"};
	return (status >= 0 && status <= 8) ? names[status] : "unknown_error";
}

GlslangTool::Result GlslangTool::Compile(std::string_view source, const Options& options)
{
	Result result;
	const shaderc_compiler_t compiler = Compiler();
	// Null for either failure, so one check covers both and the message tells them apart.
	shaderc_compile_options_t opts = compiler ? shaderc_compile_options_initialize() : nullptr;
	if (!opts)
	{
		result.status = shaderc_compilation_status_internal_error;
		result.message = compiler ? "shaderc_compile_options_initialize() failed" : "shaderc_compiler_initialize() failed";
		return result;
	}
	shaderc_compile_options_set_source_language(
		opts, options.language == Language::HLSL ? shaderc_source_language_hlsl : shaderc_source_language_glsl);
	shaderc_compile_options_set_target_env(opts, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_1);
	if (options.auto_map)
	{
		shaderc_compile_options_set_auto_map_locations(opts, true);
		shaderc_compile_options_set_auto_bind_uniforms(opts, true);
	}
	if (options.debug)
		shaderc_compile_options_set_generate_debug_info(opts);
	shaderc_compile_options_set_optimization_level(opts, (options.debug || !options.optimize) ? shaderc_optimization_level_zero :
																								  shaderc_optimization_level_performance);
	for (const auto& [name, value] : options.macros)
		shaderc_compile_options_add_macro_definition(opts, name.data(), name.size(), value.data(), value.size());

	// The source goes with its length and needs no terminating NUL.
	const shaderc_compilation_result_t r = shaderc_compile_into_spv(compiler, source.data(), source.size(), Kind(options.stage),
		options.source_name.c_str(), options.entry_point.empty() ? "main" : options.entry_point.c_str(), opts);
	if (!r)
	{
		result.status = shaderc_compilation_status_null_result_object;
		result.message = "null result object";
	}
	else
	{
		result.status = shaderc_result_get_compilation_status(r);
		// The message and the bytes belong to r, so they are copied before its release.
		if (const char* text = shaderc_result_get_error_message(r))
			result.message = text;
		// On failure warnings and spirv keep their defaults, so only a success carries a module.
		if (result.status == shaderc_compilation_status_success)
		{
			result.warnings = static_cast<uint32_t>(shaderc_result_get_num_warnings(r));
			const uint8_t* bytes = reinterpret_cast<const uint8_t*>(shaderc_result_get_bytes(r));
			result.spirv.assign(bytes, bytes + shaderc_result_get_length(r));
		}
		shaderc_result_release(r);
	}
	shaderc_compile_options_release(opts);
	return result;
}
