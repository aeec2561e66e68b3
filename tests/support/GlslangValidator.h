#pragma once
// Test oracle: the glslangValidator tool (glslang-tools) run as a child
// process on a shader text, through no shell. The program itself compiles in
// process (common/GlslangTool.h); tests compare with the tool.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace GlslangValidator
{
	// The text goes to a file named with the given extension (which picks the stage where no -S option
	// does) in a private temporary folder; the options come before "-o <output> <file>". True with the
	// SPIR-V bytes; otherwise errors holds the tool's output and status its exit code (-1 when it did
	// not exit or could not be started).
	inline bool Compile(std::string_view source, std::string_view extension, const std::vector<std::string>& options,
		std::vector<uint8_t>& spirv, std::string& errors, int& status)
	{
		std::string dir_template = (std::filesystem::temp_directory_path() / "brontal_glslang_XXXXXX").string();
		status = -1;
		spirv.clear();
		if (!mkdtemp(dir_template.data()))
		{
			errors = "no temporary folder";
			return false;
		}
		const std::string src = dir_template + "/shader." + std::string(extension), out = dir_template + "/shader.spv",
						  log = dir_template + "/shader.log";
		{
			std::ofstream f(src, std::ios::binary);
			f.write(source.data(), static_cast<std::streamsize>(source.size()));
		}
		std::vector<std::string> args = {"glslangValidator"};
		args.insert(args.end(), options.begin(), options.end());
		args.insert(args.end(), {"-o", out, src});
		std::vector<char*> argv;
		for (std::string& a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);

		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
		pid_t pid = 0;
		const int rc = posix_spawnp(&pid, "glslangValidator", &actions, nullptr, argv.data(), environ);
		posix_spawn_file_actions_destroy(&actions);
		if (rc == 0)
		{
			int ws = 0;
			while (waitpid(pid, &ws, 0) < 0 && errno == EINTR)
			{
			}
			status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
		}
		{
			std::ifstream f(log, std::ios::binary);
			errors.assign(std::istreambuf_iterator<char>(f), {});
		}
		const bool ok = rc == 0 && status == 0;
		if (ok)
		{
			std::ifstream f(out, std::ios::binary);
			spirv.assign(std::istreambuf_iterator<char>(f), {});
		}
		else if (rc != 0)
			errors = "glslangValidator could not be started";
		std::error_code ec;
		std::filesystem::remove_all(dir_template, ec);
		return ok && !spirv.empty();
	}
} // namespace GlslangValidator
