/*
 * Gathers text and numbers in a 512-byte buffer inside the object, using no heap, and sends them
 * to a file descriptor on request. The appending methods return the object so calls can be
 * chained, and what does not fit is dropped.
 */
#pragma once
// Text built inside signal handlers without the C library's formatting,
// written with write(2).

#include <cstddef>
#include <cstdint>
#include <unistd.h>

namespace qvdiag
{
	class SignalText
	{
	public:
		SignalText& text(const char* s)
		{
			while (*s && m_len < sizeof m_buf)
				m_buf[m_len++] = *s++;
			return *this;
		}
		SignalText& hex(uint64_t v, int minDigits = 1)
		{
			char tmp[16];
			int n = 0;
			do
			{
				tmp[n++] = "0123456789abcdef"[v & 15];
				v >>= 4;
			} while (v && n < 16);
			while (n < minDigits && n < 16)
				tmp[n++] = '0';
			while (n && m_len < sizeof m_buf)
				m_buf[m_len++] = tmp[--n];
			return *this;
		}
		SignalText& dec(int64_t v)
		{
			char tmp[20];
			int n = 0;
			// Negate as unsigned: the smallest int64_t has no positive counterpart, and negating
			// it as signed would overflow.
			uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
			do
			{
				tmp[n++] = static_cast<char>('0' + u % 10);
				u /= 10;
			} while (u && n < 20);
			if (v < 0 && m_len < sizeof m_buf)
				m_buf[m_len++] = '-';
			while (n && m_len < sizeof m_buf)
				m_buf[m_len++] = tmp[--n];
			return *this;
		}
		// Two decimals, as "%.2f" prints a time.
		SignalText& fixed2(double v)
		{
			// Round to hundredths, halves away from zero: -0.256 becomes -26. Its whole part is 0,
			// which loses the sign, so the minus is added separately, giving -0.26.
			const int64_t hundredths = static_cast<int64_t>(v * 100.0 + (v < 0 ? -0.5 : 0.5));
			const int64_t whole = hundredths / 100;
			const int64_t frac = hundredths < 0 ? -(hundredths % 100) : hundredths % 100;
			if (hundredths < 0 && whole == 0)
				text("-");
			dec(whole).text(".");
			if (frac < 10)
				text("0");
			return dec(frac);
		}
		void write(int fd) const
		{
			size_t done = 0;
			while (done < m_len)
			{
				const ssize_t n = ::write(fd, m_buf + done, m_len - done);
				if (n <= 0)
					return;
				done += static_cast<size_t>(n);
			}
		}

	private:
		char m_buf[512];
		size_t m_len = 0;
	};
} // namespace qvdiag
