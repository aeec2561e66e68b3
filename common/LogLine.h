#pragma once
// A report built with the stream operator and written as one message, at its
// level, when the object ends.

#include "common/Log.h"

#include <sstream>

namespace Log
{
	class Line
	{
	public:
		explicit Line(LogLevel level)
			: m_level(level)
		{
		}
		~Line() { WriteLines(m_level, m_text.str()); }
		Line(const Line&) = delete;
		Line& operator=(const Line&) = delete;

		template <typename T>
		Line& operator<<(const T& value)
		{
			m_text << value;
			return *this;
		}

	private:
		LogLevel m_level;
		std::ostringstream m_text;
	};
} // namespace Log
