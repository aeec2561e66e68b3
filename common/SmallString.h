/*
 * Keeps null-terminated text with its length, and appends or formats into it, moving to a larger
 * buffer only when the text outgrows the present one. The base class does the work on a pointer
 * and a size, whatever buffer the derived template supplies. Formatting ends in append_vformat,
 * which renders elsewhere and then appends, and append asks reserve for more room.
 */
#pragma once
// A string that lives in a caller-supplied inline buffer until it outgrows it,
// then moves to the C heap.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

class SmallStringBase
{
public:
	SmallStringBase() = default;
	SmallStringBase(const SmallStringBase&) = delete;
	SmallStringBase& operator=(const SmallStringBase&) = delete;
	~SmallStringBase();

	void reserve(uint32_t n);
	void append(char c);
	void append(std::string_view text);
	void assign(std::string_view text);
	void clear();

	template <typename... T>
	void append_format(fmt::format_string<T...> format, T&&... args)
	{
		append_vformat(format, fmt::make_format_args(args...));
	}
	template <typename... T>
	void format(fmt::format_string<T...> format, T&&... args)
	{
		// Arguments must not view this string's own text, which is emptied before they are read.
		clear();
		append_vformat(format, fmt::make_format_args(args...));
	}
	void append_vformat(fmt::string_view format, fmt::format_args args);

	// Null pointer and length 0 for an empty string.
	std::string_view view() const;
	const char* c_str() const { return m_buffer ? m_buffer : ""; }
	uint32_t length() const { return m_length; }
	bool empty() const { return m_length == 0; }
	uint32_t buffer_size() const { return m_buffer_size; }
	bool on_heap() const { return m_on_heap; }
	const char* data() const { return m_buffer; }

	operator std::string_view() const { return view(); }

protected:
	SmallStringBase(char* inlineBuffer, uint32_t inlineSize)
		: m_buffer(inlineBuffer)
		, m_buffer_size(inlineSize)
	{
		m_buffer[0] = '\0';
	}

	char* m_buffer = nullptr;
	uint32_t m_length = 0;
	// Counts the terminator too: a SmallString starts at 257 and holds 256 characters before it
	// moves to the heap.
	uint32_t m_buffer_size = 0;
	bool m_on_heap = false;
};

// A small string with room for N characters inline.
template <uint32_t N>
class SmallStackString : public SmallStringBase
{
public:
	SmallStackString()
		: SmallStringBase(m_inline, N + 1)
	{
	}
	explicit SmallStackString(std::string_view text)
		: SmallStackString()
	{
		append(text);
	}

	template <typename... T>
	static SmallStackString from_format(fmt::format_string<T...> format, T&&... args)
	{
		SmallStackString s;
		s.append_vformat(format, fmt::make_format_args(args...));
		return s;
	}

	SmallStackString(SmallStackString&& other)
		: SmallStackString()
	{
		// The text is copied, since the other string's inline buffer goes away with it; the other
		// keeps its text.
		append(other.view());
	}

private:
	char m_inline[N + 1];
};

using SmallString = SmallStackString<256>;
using TinyString = SmallStackString<64>;
