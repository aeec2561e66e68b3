#pragma once
// Helpers shared by the shell's tests: private temporary folders, files,
// child processes and disc images made by xorriso.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace qvtest
{
	class TempDir
	{
	public:
		TempDir()
		{
			std::string tmpl = (std::filesystem::temp_directory_path() / "qvtest.XXXXXX").string();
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

	// Makes an ISO9660 image of the given tree (relative path -> contents).
	inline bool makeIso(const std::filesystem::path& iso, const std::map<std::string, std::string>& files,
		const std::filesystem::path& scratch)
	{
		const std::filesystem::path tree = scratch / "iso-tree";
		std::filesystem::remove_all(tree);
		std::filesystem::create_directories(tree);
		for (const auto& [name, text] : files)
			writeFile(tree / name, text);
		const std::string cmd = "xorriso -as mkisofs -quiet -V TESTDISC -o " + shellQuote(iso.string()) + " " +
								shellQuote(tree.string()) + " 2>&1";
		return run(cmd).exitCode == 0 && std::filesystem::exists(iso);
	}
} // namespace qvtest
