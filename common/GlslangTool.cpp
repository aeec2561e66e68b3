#include "common/GlslangTool.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

bool GlslangTool::Compile(std::string_view source, std::string_view extension, const std::vector<std::string>& options,
	std::vector<uint8_t>& spirv, std::string& errors, int& status)
{
	static std::atomic<uint32_t> serial{0};
	const std::string base = (std::filesystem::temp_directory_path() /
								 ("brontal_shader_" + std::to_string(::getpid()) + "_" + std::to_string(serial.fetch_add(1))))
								 .string();
	const std::string src = base + "." + std::string(extension), out = base + ".spv", log = base + ".log";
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
	status = -1;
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
	spirv.clear();
	const bool ok = rc == 0 && status == 0;
	if (ok)
	{
		std::ifstream f(out, std::ios::binary);
		spirv.assign(std::istreambuf_iterator<char>(f), {});
	}
	else if (rc != 0)
		errors = "glslangValidator could not be started";
	std::error_code ec;
	std::filesystem::remove(src, ec);
	std::filesystem::remove(out, ec);
	std::filesystem::remove(log, ec);
	return ok && !spirv.empty();
}
