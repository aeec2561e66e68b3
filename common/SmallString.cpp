#include "common/SmallString.h"

#include "common/Assertions.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

SmallStringBase::~SmallStringBase()
{
	if (m_on_heap)
		std::free(m_buffer);
}

void SmallStringBase::reserve(uint32_t n)
{
	if (m_buffer_size >= n + 1)
		return;
	const uint32_t size = n + 1;
	if (m_on_heap)
	{
		char* grown = static_cast<char*>(std::realloc(m_buffer, size));
		if (!grown)
		{
			// The system's own report: source, line and function as it names them.
			ReportAssertionFailure(AssertionSource::SmallString, __LINE__, "SmallStringBase::reserve", "Memory allocation failed.");
			// The old buffer is still ours and still holds the text.
			return;
		}
		m_buffer = grown;
	}
	else
	{
		char* fresh = static_cast<char*>(std::malloc(size));
		if (!fresh)
		{
			// The system's own report: source, line and function as it names them.
			ReportAssertionFailure(AssertionSource::SmallString, __LINE__, "SmallStringBase::reserve", "Memory allocation failed.");
			return;
		}
		if (m_length > 0)
			std::memcpy(fresh, m_buffer, m_length);
		fresh[m_length] = '\0';
		m_buffer = fresh;
		m_on_heap = true;
	}
	m_buffer_size = size;
}

void SmallStringBase::append(char c)
{
	if (m_buffer_size < m_length + 2)
		reserve(std::max(m_buffer_size * 2, m_length + 2));
	// A failed growth that the user chose to ignore leaves the text as it was.
	if (m_buffer_size < m_length + 2)
		return;
	m_buffer[m_length++] = c;
	m_buffer[m_length] = '\0';
}

void SmallStringBase::append(std::string_view text)
{
	if (text.empty())
		return;
	const uint32_t len = static_cast<uint32_t>(text.size());
	if (m_buffer_size < m_length + len + 1)
		reserve(std::max(m_buffer_size * 2, m_length + len + 1));
	if (m_buffer_size < m_length + len + 1)
		return;
	std::memcpy(m_buffer + m_length, text.data(), len);
	m_length += len;
	m_buffer[m_length] = '\0';
}

void SmallStringBase::assign(std::string_view text)
{
	clear();
	append(text);
}

void SmallStringBase::clear()
{
	m_length = 0;
	if (m_buffer)
		m_buffer[0] = '\0';
}

void SmallStringBase::append_vformat(fmt::string_view format, fmt::format_args args)
{
	fmt::memory_buffer buf;
	fmt::vformat_to(std::back_inserter(buf), format, args);
	append(std::string_view(buf.data(), buf.size()));
}

std::string_view SmallStringBase::view() const
{
	if (m_length == 0)
		return std::string_view();
	return std::string_view(m_buffer, m_length);
}
