// HLSL compiling through shaderc loaded at run time, with the bad-shader
// files and the shared compile statistics.

#include "GS/Renderers/DX11/D3D.h"
#include "GS/GSRegs.h"
#include "GS/Renderers/Common/EmuHost.h"

#include "common/FileUtil.h"
#include "common/GlslangTool.h"
#include "common/HostTimer.h"
#include "common/Log.h"
#include "common/PathUtil.h"
#include "common/SharedLibrary.h"

#include <shaderc/shaderc.h>

#include <fmt/format.h>


#include <atomic>
#include <cstring>
#include <cstdio>
#include <mutex>

namespace
{
	struct ShadercApi
	{
		decltype(&shaderc_compiler_initialize) compiler_initialize = nullptr;
		decltype(&shaderc_compiler_release) compiler_release = nullptr;
		decltype(&shaderc_compile_options_initialize) options_initialize = nullptr;
		decltype(&shaderc_compile_options_release) options_release = nullptr;
		decltype(&shaderc_compile_options_set_source_language) set_source_language = nullptr;
		decltype(&shaderc_compile_options_add_macro_definition) add_macro_definition = nullptr;
		decltype(&shaderc_compile_options_set_optimization_level) set_optimization_level = nullptr;
		decltype(&shaderc_compile_options_set_generate_debug_info) set_generate_debug_info = nullptr;
		decltype(&shaderc_compile_options_set_auto_map_locations) set_auto_map_locations = nullptr;
		decltype(&shaderc_compile_options_set_auto_bind_uniforms) set_auto_bind_uniforms = nullptr;
		decltype(&shaderc_compile_into_spv) compile_into_spv = nullptr;
		decltype(&shaderc_result_get_compilation_status) result_status = nullptr;
		decltype(&shaderc_result_get_error_message) result_error_message = nullptr;
		decltype(&shaderc_result_get_bytes) result_bytes = nullptr;
		decltype(&shaderc_result_get_length) result_length = nullptr;
		decltype(&shaderc_result_release) result_release = nullptr;
	};

	std::mutex s_shaderc_mutex;
	SharedLibrary s_shaderc_library;
	ShadercApi s_shaderc;
	bool s_shaderc_tried = false;

	bool LoadShaderc()
	{
		std::lock_guard lock(s_shaderc_mutex);
		if (s_shaderc_tried)
			return s_shaderc.compile_into_spv != nullptr;
		s_shaderc_tried = true;
		ShadercApi api;
		bool ok = s_shaderc_library.Open(SharedLibrary::GetVersionedFilename("shaderc", 1), nullptr);
		auto get = [&](auto& p, const char* name) { ok = ok && s_shaderc_library.GetSymbol(name, &p); };
		get(api.compiler_initialize, "shaderc_compiler_initialize");
		get(api.compiler_release, "shaderc_compiler_release");
		get(api.options_initialize, "shaderc_compile_options_initialize");
		get(api.options_release, "shaderc_compile_options_release");
		get(api.set_source_language, "shaderc_compile_options_set_source_language");
		get(api.add_macro_definition, "shaderc_compile_options_add_macro_definition");
		get(api.set_optimization_level, "shaderc_compile_options_set_optimization_level");
		get(api.set_generate_debug_info, "shaderc_compile_options_set_generate_debug_info");
		get(api.set_auto_map_locations, "shaderc_compile_options_set_auto_map_locations");
		get(api.set_auto_bind_uniforms, "shaderc_compile_options_set_auto_bind_uniforms");
		get(api.compile_into_spv, "shaderc_compile_into_spv");
		get(api.result_status, "shaderc_result_get_compilation_status");
		get(api.result_error_message, "shaderc_result_get_error_message");
		get(api.result_bytes, "shaderc_result_get_bytes");
		get(api.result_length, "shaderc_result_get_length");
		get(api.result_release, "shaderc_result_release");
		if (!ok)
		{
			// Debian 12's libshaderc cannot be loaded on its own (it misses a
			// SPIRV-Tools symbol); the glslang tool does the same work.
			Log::DevInfoFmt("D3D: libshaderc is not loadable, using glslangValidator");
			s_shaderc_library.Close();
			return false;
		}
		s_shaderc = api;
		return true;
	}

	u64 DefaultClock()
	{
		return HostTimer::GetCurrentValue();
	}
	std::atomic<D3D::ClockFunction> s_clock{DefaultClock};
	std::atomic<u64> s_compile_count{0};
	std::atomic<u64> s_compile_total_ns{0};
	std::atomic<u64> s_last_compile_end{0};
	std::atomic<u32> s_next_bad_shader{1};

	void WriteBadShaderFile(std::string_view code, const std::string& profile, long result, const std::string& errors, const ShaderMacro* macros)
	{
		const u32 n = s_next_bad_shader.fetch_add(1);
		const std::string path = PathUtil::Join(EmuHost::GetCacheFolder(), fmt::format("brontal_bad_shader_{}.txt", n));
		std::FILE* fp = FileUtil::OpenFile(path, "wb", nullptr);
		if (!fp)
			return;
		std::string text(code);
		text += fmt::format("\n\nCompile as {} failed: {}\n{}\n", profile, result, errors);
		for (const ShaderMacro* m = macros; m && m->Name; m++)
			text += fmt::format("#define {} {}\n", m->Name, m->Definition ? m->Definition : "");
		std::fwrite(text.data(), 1, text.size(), fp);
		std::fclose(fp);
	}

	// glslang's HLSL front end, run as a child process.
	bool CompileWithTool(D3D::ShaderType type, bool debug, std::string_view code, const ShaderMacro* macros, const char* entry_point,
		std::vector<uint8_t>& spirv, std::string& errors, int& status)
	{
		static constexpr const char* stages[] = {"vert", "frag", "comp"};
		std::vector<std::string> options = {"-V", "-D", "--auto-map-bindings", "--auto-map-locations", "-S",
			stages[static_cast<u32>(type) < 3 ? static_cast<u32>(type) : 2], "-e", entry_point ? entry_point : "main"};
		if (debug)
			options.push_back("-g");
		for (const ShaderMacro* m = macros; m && m->Name; m++)
			options.push_back(fmt::format("-D{}={}", m->Name, m->Definition ? m->Definition : ""));
		return GlslangTool::Compile(code, "hlsl", options, spirv, errors, status);
	}

	shaderc_shader_kind Kind(D3D::ShaderType type)
	{
		switch (type)
		{
			case D3D::ShaderType::Vertex: return shaderc_vertex_shader;
			case D3D::ShaderType::Pixel: return shaderc_fragment_shader;
			default: return shaderc_compute_shader;
		}
	}
} // namespace

std::string D3D::GetShaderModelName(ShaderModel model)
{
	// 5.1 to 6.4 compile alike and share one cache.
	const u32 v = static_cast<u32>(model);
	switch (v)
	{
		case 0x40: return "sm40";
		case 0x41: return "sm41";
		case 0x50: return "sm50";
		case 0x65: return "sm65";
		default: return (v == 0x51 || (v >= 0x60 && v <= 0x64)) ? "sm51" : "unk";
	}
}

std::string D3D::GetProfile(ShaderType type, ShaderModel model)
{
	static constexpr const char* prefixes[] = {"vs", "ps", "cs"};
	const char* prefix = prefixes[static_cast<u32>(type) < 3 ? static_cast<u32>(type) : 2];
	const u32 v = static_cast<u32>(model);
	const char* suffix;
	if (v == 0x40)
		suffix = "4_0";
	else if (v == 0x41)
		suffix = "4_1";
	else if (v == 0x50)
		suffix = "5_0";
	else if (v <= 0x64)
		suffix = "5_1";
	else
		suffix = "6_5";
	return fmt::format("{}_{}", prefix, suffix);
}

std::unique_ptr<D3D::Blob> D3D::CompileShader(ShaderType type, ShaderModel model, bool debug, std::string_view code,
	const ShaderMacro* macros, const char* entry_point, std::string* errors_out)
{
	const u64 start = s_clock.load()();
	const std::string profile = GetProfile(type, model);
	std::unique_ptr<Blob> blob;

	if (!LoadShaderc())
	{
		std::vector<uint8_t> spirv;
		std::string errors;
		int status = 0;
		const bool compiled = CompileWithTool(type, debug, code, macros, entry_point, spirv, errors, status);
		if (errors_out)
			*errors_out = errors;
		if (!compiled)
		{
			Log::ErrorFmt("D3D: Failed to compile '{}':\n{}", profile, errors);
			WriteBadShaderFile(code, profile, status, errors, macros);
		}
		else
			blob = std::make_unique<Blob>(std::move(spirv));
	}
	else
	{
		shaderc_compiler_t compiler = s_shaderc.compiler_initialize();
		shaderc_compile_options_t options = s_shaderc.options_initialize();
		s_shaderc.set_source_language(options, shaderc_source_language_hlsl);
		s_shaderc.set_auto_map_locations(options, true);
		s_shaderc.set_auto_bind_uniforms(options, true);
		if (debug)
		{
			s_shaderc.set_optimization_level(options, shaderc_optimization_level_zero);
			s_shaderc.set_generate_debug_info(options);
		}
		else
			s_shaderc.set_optimization_level(options, shaderc_optimization_level_performance);
		for (const ShaderMacro* m = macros; m && m->Name; m++)
		{
			const char* def = m->Definition ? m->Definition : "";
			s_shaderc.add_macro_definition(options, m->Name, std::strlen(m->Name), def, std::strlen(def));
		}
		const std::string source(code);
		shaderc_compilation_result_t result = s_shaderc.compile_into_spv(compiler, source.data(), source.size(), Kind(type), "0",
			entry_point ? entry_point : "main", options);
		const shaderc_compilation_status status = result ? s_shaderc.result_status(result) : shaderc_compilation_status_internal_error;
		const char* msg = result ? s_shaderc.result_error_message(result) : nullptr;
		const std::string errors = msg ? msg : "";
		if (errors_out)
			*errors_out = errors;
		if (status != shaderc_compilation_status_success)
		{
			Log::ErrorFmt("D3D: Failed to compile '{}':\n{}", profile, errors);
			WriteBadShaderFile(code, profile, static_cast<long>(status), errors, macros);
		}
		else
		{
			if (!errors.empty())
				Log::WarningFmt("'{}' compiled with warnings:\n{}", profile, errors);
			const u8* bytes = reinterpret_cast<const u8*>(s_shaderc.result_bytes(result));
			blob = std::make_unique<Blob>(bytes, bytes + s_shaderc.result_length(result));
		}
		if (result)
			s_shaderc.result_release(result);
		s_shaderc.options_release(options);
		s_shaderc.compiler_release(compiler);
	}

	const u64 end = s_clock.load()();
	const u64 last = s_last_compile_end.load();
	if (last == 0 || start < last || start - last >= 1500000000ull)
	{
		s_compile_count.store(0);
		s_compile_total_ns.store(0);
	}
	s_compile_count.fetch_add(1);
	s_compile_total_ns.fetch_add(end - start);
	s_last_compile_end.store(end);
	return blob;
}

D3D::CompileStats D3D::GetCompileStats()
{
	return {s_compile_count.load(), s_compile_total_ns.load()};
}

void D3D::SetCompileClock(ClockFunction clock)
{
	s_clock.store(clock ? clock : DefaultClock);
}

void D3D::ResetBadShaderCounter()
{
	s_next_bad_shader.store(1);
}
