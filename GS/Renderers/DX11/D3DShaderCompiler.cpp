// HLSL compiling through glslang's HLSL front end, linked in, with the
// bad-shader files and the shared compile statistics.

#include "GS/Renderers/DX11/D3D.h"
#include "GS/State/GSRegisterImages.h"
#include "GS/Renderers/Common/EmuHost.h"

#include "common/FileUtil.h"
#include "common/GlslangTool.h"
#include "common/HostTimer.h"
#include "common/Log.h"
#include "common/PathUtil.h"

#include <fmt/format.h>


#include <atomic>
#include <cstring>
#include <cstdio>
#include <mutex>

namespace
{
	// Turns HLSL text into bytecode and keeps statistics on the time spent. CompileShader derives
	// a profile name, passes code and macros to GlslangTool and returns the bytes; on failure it
	// returns null, after logging the messages and writing them with the source to a numbered text
	// file. A ShaderCompileTimer that lives through the call feeds the totals GetCompileStats
	// reads. Clock, totals and file number are process-wide atomics shared by all callers.
	u64 DefaultClock()
	{
		return HostTimer::GetCurrentValue();
	}
	std::atomic<D3D::ClockFunction> s_clock{DefaultClock};
	std::atomic<u64> s_compile_count{0};
	std::atomic<u64> s_compile_total_ns{0};
	std::atomic<u64> s_last_compile_end{0};
	std::atomic<u32> s_next_bad_shader{1};

	// Times one compile into the shared statistics; a pause of 1.5 s or more starts them afresh.
	class ShaderCompileTimer
	{
	public:
		ShaderCompileTimer()
			: m_start(s_clock.load()())
		{
		}
		~ShaderCompileTimer()
		{
			const u64 end = s_clock.load()();
			const u64 last = s_last_compile_end.load();
			// last is 0 before the first compile. A start earlier than the last end is caught
			// first, since the unsigned difference would wrap. With the last end at 10.0 s, a
			// start at 11.4 s adds to the totals and one at 11.5 s begins new ones.
			if (last == 0 || m_start < last || m_start - last >= 1500000000ull)
			{
				s_compile_count.store(0);
				s_compile_total_ns.store(0);
			}
			s_compile_count.fetch_add(1);
			s_compile_total_ns.fetch_add(end - m_start);
			s_last_compile_end.store(end);
		}
		ShaderCompileTimer(const ShaderCompileTimer&) = delete;
		ShaderCompileTimer& operator=(const ShaderCompileTimer&) = delete;

	private:
		u64 m_start;
	};

	void WriteBadShaderFile(std::string_view code, const std::string& profile, long result, const std::string& errors, const ShaderMacro* macros)
	{
		// Taken before the file is opened, so a failed open leaves a gap in the numbers instead of
		// using one twice.
		const u32 n = s_next_bad_shader.fetch_add(1);
		const std::string path = PathUtil::Join(EmuHost::GetCacheFolder(), fmt::format("brontal_bad_shader_{}.txt", n));
		std::FILE* fp = FileUtil::OpenFile(path, "wb", nullptr);
		if (!fp)
			return;
		std::string text(code);
		text += fmt::format("\n\nCompile as {} failed: {}\n{}\n", profile, result, errors);
		// The list ends at the first entry with a null Name, and a null list is allowed.
		for (const ShaderMacro* m = macros; m && m->Name; m++)
			text += fmt::format("#define {} {}\n", m->Name, m->Definition ? m->Definition : "");
		std::fwrite(text.data(), 1, text.size(), fp);
		std::fclose(fp);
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
	// A type outside the enum counts as compute, both here and for the stage in CompileShader, so
	// profile and stage agree.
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
	// A pixel shader for SM50 gives "ps_5_0", and one for SM60 gives "ps_5_1".
	return fmt::format("{}_{}", prefix, suffix);
}

std::unique_ptr<D3D::Blob> D3D::CompileShader(ShaderType type, ShaderModel model, bool debug, std::string_view code,
	const ShaderMacro* macros, const char* entry_point, std::string* errors_out)
{
	std::unique_ptr<Blob> blob;
	// Being a named local, it runs until the function returns, so the measured time includes
	// logging and the bad-shader file.
	const ShaderCompileTimer timer;
	const std::string profile = GetProfile(type, model);

	GlslangTool::Options options;
	options.language = GlslangTool::Language::HLSL;
	options.stage = static_cast<u32>(type) < 3 ? static_cast<GlslangTool::Stage>(static_cast<u32>(type)) : GlslangTool::Stage::Compute;
	options.entry_point = entry_point ? entry_point : "main";
	options.debug = debug;
	options.auto_map = true;
	options.source_name = "0";
	for (const ShaderMacro* m = macros; m && m->Name; m++)
		options.macros.emplace_back(m->Name, m->Definition ? m->Definition : "");
	const GlslangTool::Result result = GlslangTool::Compile(code, options);
	// Filled on success as well, when the message can hold warnings.
	if (errors_out)
		*errors_out = result.message;
	if (!result.Succeeded())
	{
		Log::ErrorFmt("D3D: Failed to compile '{}':\n{}", profile, result.message);
		WriteBadShaderFile(code, profile, static_cast<long>(result.status), result.message, macros);
	}
	else
	{
		if (result.warnings != 0)
			Log::WarningFmt("'{}' compiled with warnings:\n{}", profile, result.message);
		blob = std::make_unique<Blob>(result.spirv);
	}
	return blob;
}

D3D::CompileStats D3D::GetCompileStats()
{
	return {s_compile_count.load(), s_compile_total_ns.load()};
}

void D3D::SetCompileClock(ClockFunction clock)
{
	// Null puts the default clock back. A timer that is already running reads its end from the new
	// clock.
	s_clock.store(clock ? clock : DefaultClock);
}

void D3D::ResetBadShaderCounter()
{
	s_next_bad_shader.store(1);
}
