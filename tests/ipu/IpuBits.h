#pragma once
// A bit writer for synthetic streams, and a small runner that feeds a stream
// to one command in bulk (IPU1 and IPU0) or one quadword at a time.

#include "IpuTestHost.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ipu_test
{
	class Bits
	{
	public:
		// '0' and '1'; anything else is ignored.
		Bits& operator()(const char* s)
		{
			for (; *s; s++)
				if (*s == '0' || *s == '1')
					Bit(*s == '1');
			return *this;
		}
		Bits& Value(uint32_t v, int n)
		{
			for (int i = n - 1; i >= 0; i--)
				Bit((v >> i) & 1);
			return *this;
		}
		Bits& AlignZero()
		{
			while (count % 8)
				Bit(false);
			return *this;
		}
		Bits& Bytes(std::initializer_list<uint8_t> b)
		{
			for (uint8_t v : b)
				Value(v, 8);
			return *this;
		}
		// The bytes, padded to whole quadwords (plus one more of zeros).
		std::vector<uint8_t> Quadwords() const
		{
			std::vector<uint8_t> q = bytes;
			q.resize((q.size() + 15) / 16 * 16 + 16, 0);
			return q;
		}
		size_t size() const { return count; }

	private:
		void Bit(bool b)
		{
			if (count % 8 == 0)
				bytes.push_back(0);
			if (b)
				bytes.back() |= static_cast<uint8_t>(0x80 >> (count % 8));
			count++;
		}
		std::vector<uint8_t> bytes;
		size_t count = 0;
	};

	// Runs one command over a stream; returns the output quadwords.
	inline std::vector<uint8_t> RunCommand(Host& host, const std::vector<uint8_t>& stream, uint32_t word, uint32_t outQwc, bool trickle)
	{
		constexpr uint32_t kIn = 0x40000, kOut = 0x80000;
		std::vector<uint8_t> out;
		size_t fed = 0;
		if (!trickle)
		{
			host.Put(kIn, stream.data(), stream.size());
			host.StartIpu1Normal(kIn, static_cast<uint32_t>(stream.size() / 16));
			if (outQwc)
				host.StartIpu0(kOut, outQwc);
		}
		qvipuWrite32(kCmd, word);
		for (int i = 0; i < 100000; i++)
		{
			host.Run();
			if (trickle)
			{
				uint8_t q[16];
				if (qvipuReadOutFifo(q, 1))
				{
					out.insert(out.end(), q, q + 16);
					continue;
				}
			}
			if (!(IpuCtrl() & IPU_CTRL_BUSY))
				break;
			if (trickle && g_ipu.fifos.in.count == 0 && fed < stream.size())
			{
				qvipuWriteInFifo(stream.data() + fed, 1);
				fed += 16;
			}
		}
		EXPECT_EQ(IpuCtrl() & IPU_CTRL_BUSY, 0u) << "command " << std::hex << word << " did not end";
		if (!trickle)
			out.assign(host.memory.begin() + kOut, host.memory.begin() + kOut + 16 * outQwc);
		return out;
	}
} // namespace ipu_test
