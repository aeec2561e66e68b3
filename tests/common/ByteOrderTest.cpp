/*
 * Checks the ByteOrder readers and writers against one table of expected values. The table pairs
 * an offset with the 16, 32 and 64-bit value that begins there in a buffer of rising bytes. The
 * read test compares loads with the table, and the write test stores the same values and compares
 * the buffer byte by byte.
 */
#include "common/ByteOrder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace
{
	struct ReadCase
	{
		uint32_t offset;
		uint16_t le16;
		uint32_t le32;
		uint64_t le64;
	};

	// Bytes 0x10, 0x11, ... : the lowest address is the lowest byte, at any alignment.
	constexpr ReadCase kReads[] = {
		{0, 0x1110, 0x13121110u, 0x1716151413121110ull},
		{1, 0x1211, 0x14131211u, 0x1817161514131211ull},
		{3, 0x1413, 0x16151413u, 0x1A19181716151413ull},
		{7, 0x1817, 0x1A191817u, 0x1E1D1C1B1A191817ull},
	};

	// Byte i holds 0x10 + i, so a value names the bytes it came from: 0x1413 was read at offsets 3
	// and 4.
	std::array<uint8_t, 32> counting()
	{
		std::array<uint8_t, 32> b{};
		for (size_t i = 0; i < b.size(); i++)
			b[i] = static_cast<uint8_t>(0x10 + i);
		return b;
	}
} // namespace

TEST(ByteOrder, ReadsLittleEndianAtAnyAlignment)
{
	const std::array<uint8_t, 32> b = counting();
	for (const ReadCase& c : kReads)
	{
		SCOPED_TRACE(c.offset);
		EXPECT_EQ(ByteOrder::ReadLE16(b.data() + c.offset), c.le16);
		EXPECT_EQ(ByteOrder::ReadLE32(b.data() + c.offset), c.le32);
		EXPECT_EQ(ByteOrder::ReadLE64(b.data() + c.offset), c.le64);
	}
}

TEST(ByteOrder, WritesOnlyTheFieldLowByteFirst)
{
	for (const ReadCase& c : kReads)
	{
		SCOPED_TRACE(c.offset);
		for (const uint32_t width : {2u, 4u, 8u})
		{
			std::array<uint8_t, 32> b{};
			// The rising bytes stop at 0x2F, so 0xEE can't be mistaken for a written one and a
			// store past its field shows.
			b.fill(0xEE);
			if (width == 2)
				ByteOrder::WriteLE16(b.data() + c.offset, c.le16);
			else if (width == 4)
				ByteOrder::WriteLE32(b.data() + c.offset, c.le32);
			else
				ByteOrder::WriteLE64(b.data() + c.offset, c.le64);
			for (uint32_t i = 0; i < b.size(); i++)
			{
				const bool inside = i >= c.offset && i < c.offset + width;
				EXPECT_EQ(b[i], inside ? 0x10 + i : 0xEEu) << "width " << width << " byte " << i;
			}
		}
	}
}
