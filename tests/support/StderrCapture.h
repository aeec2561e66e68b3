#pragma once
// Collects what the code under test writes to standard error, file
// descriptor 2 itself, so that writes which bypass stdio are caught too.

#include <cstdio>
#include <string>
#include <unistd.h>

namespace testsupport
{
	class StderrCapture
	{
	public:
		StderrCapture()
		{
			std::fflush(stderr);
			m_file = std::tmpfile();
			m_saved = ::dup(2);
			::dup2(::fileno(m_file), 2);
		}
		~StderrCapture() { finish(); }
		StderrCapture(const StderrCapture&) = delete;
		StderrCapture& operator=(const StderrCapture&) = delete;

		// Puts standard error back, once, and gives all that was written.
		std::string finish()
		{
			if (m_saved >= 0)
			{
				std::fflush(stderr);
				::dup2(m_saved, 2);
				::close(m_saved);
				m_saved = -1;
				std::rewind(m_file);
				char buf[4096];
				for (size_t n; (n = std::fread(buf, 1, sizeof(buf), m_file)) > 0;)
					m_text.append(buf, n);
				std::fclose(m_file);
			}
			return m_text;
		}

	private:
		FILE* m_file = nullptr;
		int m_saved = -1;
		std::string m_text;
	};
} // namespace testsupport
