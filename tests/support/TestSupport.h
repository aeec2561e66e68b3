#pragma once
// Helpers for tests that run outside tools: private temporary folders, files
// and shell commands.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport
{
	// A fresh folder removed when the object goes.
	class TempDir
	{
	public:
		TempDir()
		{
			std::string tmpl = (std::filesystem::temp_directory_path() / "brontal-test-XXXXXX").string();
			if (!::mkdtemp(tmpl.data()))
				std::abort();
			m_path = tmpl;
		}
		~TempDir()
		{
			std::error_code ec;
			std::filesystem::remove_all(m_path, ec);
		}
		TempDir(const TempDir&) = delete;
		TempDir& operator=(const TempDir&) = delete;
		const std::filesystem::path& path() const { return m_path; }
		std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

	private:
		std::filesystem::path m_path;
	};

	inline void writeFile(const std::filesystem::path& p, const std::string& text)
	{
		std::filesystem::create_directories(p.parent_path());
		std::ofstream out(p, std::ios::binary | std::ios::trunc);
		out << text;
	}

	inline std::vector<uint8_t> readBytes(const std::filesystem::path& p)
	{
		std::ifstream in(p, std::ios::binary);
		return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
	}

	inline std::string readFile(const std::filesystem::path& p)
	{
		std::ifstream in(p, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	}

	inline std::string shellQuote(const std::string& s)
	{
		std::string out = "'";
		for (char c : s)
		{
			if (c == '\'')
				out += "'\\''";
			else
				out += c;
		}
		return out + "'";
	}

	struct RunResult
	{
		int exitCode = -1;
		std::string output;
	};

	// Runs a shell command and collects its standard output (and standard error
	// when the command redirects it).
	inline RunResult run(const std::string& command)
	{
		RunResult r;
		FILE* p = ::popen(command.c_str(), "r");
		if (!p)
			return r;
		char buf[4096];
		size_t n;
		while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
			r.output.append(buf, n);
		const int status = ::pclose(p);
		r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		return r;
	}

	// Runs this test program again, after prefix (environment assignments, or
	// a tool to run it under), on the tests filter names, disabled ones too.
	inline RunResult runSelf(const std::string& prefix, const std::string& filter)
	{
		// The program's path as read here: under qemu-user /proc/<pid>/exe
		// would name qemu itself.
		std::error_code ec;
		const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
		const std::string exe = ec ? "/proc/" + std::to_string(::getpid()) + "/exe" : shellQuote(self.string());
		return run(prefix + " " + exe + " --gtest_also_run_disabled_tests --gtest_filter=" + shellQuote(filter) + " 2>&1");
	}

	// The child exited with 0 and passed its one test.
	inline bool passedOneTest(const RunResult& r)
	{
		return r.exitCode == 0 && r.output.find("[  PASSED  ] 1 test") != std::string::npos;
	}

	// Runs a shell command with its output in log; true on exit status 0.
	inline bool run(const std::string& command, const std::filesystem::path& log)
	{
		const std::string cmd = command + " >" + log.string() + " 2>&1";
		return std::system(cmd.c_str()) == 0;
	}

	inline bool haveTool(const char* name)
	{
		const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
		return std::system(cmd.c_str()) == 0;
	}
} // namespace testsupport
