#pragma once
// Helpers for tests that build MIPS code with the cross toolchain at test time
// and run it under qemu-mipsel.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace iop_test
{
	inline bool haveTool(const char* name)
	{
		const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
		return std::system(cmd.c_str()) == 0;
	}

	// A fresh folder removed when the object goes.
	class TempDir
	{
	public:
		TempDir()
		{
			std::string tmpl = (std::filesystem::temp_directory_path() / "brontal-iop-XXXXXX").string();
			if (mkdtemp(tmpl.data()))
				m_path = tmpl;
		}
		~TempDir()
		{
			std::error_code ec;
			if (!m_path.empty())
				std::filesystem::remove_all(m_path, ec);
		}
		TempDir(const TempDir&) = delete;
		TempDir& operator=(const TempDir&) = delete;
		const std::filesystem::path& path() const { return m_path; }
		std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

	private:
		std::filesystem::path m_path;
	};

	inline void writeText(const std::filesystem::path& p, const std::string& text)
	{
		std::ofstream f(p, std::ios::binary);
		f << text;
	}

	inline std::vector<uint8_t> readBytes(const std::filesystem::path& p)
	{
		std::ifstream f(p, std::ios::binary);
		return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
	}

	// Runs a shell command; true on exit status 0. Output goes to log.
	inline bool run(const std::string& command, const std::filesystem::path& log)
	{
		const std::string cmd = command + " >" + log.string() + " 2>&1";
		return std::system(cmd.c_str()) == 0;
	}

	inline std::string readText(const std::filesystem::path& p)
	{
		auto b = readBytes(p);
		return std::string(b.begin(), b.end());
	}

	inline uint32_t le32(const std::vector<uint8_t>& b, size_t off)
	{
		return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
	}
	inline uint16_t le16(const std::vector<uint8_t>& b, size_t off) { return static_cast<uint16_t>(b[off] | (b[off + 1] << 8)); }

	struct ElfSection
	{
		std::string name;
		uint32_t type = 0, flags = 0, addr = 0, offset = 0, size = 0, link = 0, info = 0;
	};

	inline std::vector<ElfSection> elfSections(const std::vector<uint8_t>& b)
	{
		std::vector<ElfSection> out;
		if (b.size() < 52)
			return out;
		const uint32_t shoff = le32(b, 32);
		const uint16_t shentsize = le16(b, 46), shnum = le16(b, 48), shstrndx = le16(b, 50);
		if (!shoff || shentsize < 40 || shoff + uint64_t{shnum} * shentsize > b.size())
			return out;
		for (uint32_t i = 0; i < shnum; ++i)
		{
			const size_t h = shoff + i * shentsize;
			ElfSection s;
			s.name = std::to_string(le32(b, h));
			s.type = le32(b, h + 4);
			s.flags = le32(b, h + 8);
			s.addr = le32(b, h + 12);
			s.offset = le32(b, h + 16);
			s.size = le32(b, h + 20);
			s.link = le32(b, h + 24);
			s.info = le32(b, h + 28);
			out.push_back(s);
		}
		if (shstrndx < out.size())
		{
			const uint32_t strOff = out[shstrndx].offset;
			for (auto& s : out)
			{
				size_t at = strOff + std::stoul(s.name);
				std::string n;
				while (at < b.size() && b[at])
					n.push_back(static_cast<char>(b[at++]));
				s.name = n;
			}
		}
		return out;
	}
} // namespace iop_test
