#pragma once
// Emitted code read back by objdump, one instruction per line (Intel syntax).

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace swtest
{
	inline bool HaveObjdump() { return access("/usr/bin/objdump", X_OK) == 0; }

	// The instructions of a code buffer as objdump prints them (Intel syntax).
	inline std::vector<std::string> Disassemble(const uint8_t* code, size_t size)
	{
		char path[] = "/tmp/swjit-XXXXXX";
		const int fd = mkstemp(path);
		EXPECT_GE(fd, 0);
		EXPECT_EQ(write(fd, code, size), ssize_t(size));
		close(fd);
		const std::string cmd = std::string("objdump -D -b binary -m i386:x86-64 -M intel ") + path;
		FILE* p = popen(cmd.c_str(), "r");
		std::vector<std::string> out;
		char line[512];
		static const std::regex insn(R"(^\s+[0-9a-f]+:\s+(?:[0-9a-f]{2} )+\s*(.*)$)");
		while (p && std::fgets(line, sizeof(line), p))
		{
			std::cmatch m;
			std::string l(line);
			if (!l.empty() && l.back() == '\n')
				l.pop_back();
			if (std::regex_match(l.c_str(), m, insn))
			{
				std::string text = m[1].str();
				// Collapse runs of spaces.
				text = std::regex_replace(text, std::regex(" +"), " ");
				// A long instruction's remaining bytes come on a line of their own.
				if (!text.empty())
					out.push_back(text);
			}
		}
		if (p)
			pclose(p);
		unlink(path);
		return out;
	}
} // namespace swtest
