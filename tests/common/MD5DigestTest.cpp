/*
 * Checks the MD5 class against known digests and against itself. Messages go through Update and
 * Final, and the 16 result bytes are compared as lower-case hex. The known digests cover the
 * published suite and the lengths around a block's end, while the last test feeds one message in
 * pieces of several sizes and reuses an object after Reset.
 */
#include "common/MD5Digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{
	std::string Hex(const uint8_t d[16])
	{
		std::string s;
		// Two hex digits and the NUL that snprintf adds.
		char b[3];
		for (int i = 0; i < 16; i++)
		{
			std::snprintf(b, sizeof(b), "%02x", d[i]);
			s += b;
		}
		return s;
	}

	std::string Digest(const std::string& msg)
	{
		MD5Digest md5;
		md5.Update(msg.data(), static_cast<uint32_t>(msg.size()));
		uint8_t out[16];
		md5.Final(out);
		return Hex(out);
	}
} // namespace

TEST(MD5Digest, Rfc1321TestSuite)
{
	// The last two messages, of 62 and 80 bytes, are the ones here whose padded form takes a
	// second 64-byte block.
	const std::pair<const char*, const char*> vectors[] = {
		{"", "d41d8cd98f00b204e9800998ecf8427e"},
		{"a", "0cc175b9c0f1b6a831c399e269772661"},
		{"abc", "900150983cd24fb0d6963f7d28e17f72"},
		{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
		{"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
		{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
		{"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
			"57edf4a22be3c955ac49da2e2107b67a"},
	};
	for (const auto& [msg, hex] : vectors)
		EXPECT_EQ(Digest(msg), hex) << "message: \"" << msg << "\"";
}

// Padding adds one marker byte and 8 length bytes, so a 64-byte block has room for 64 - 9 = 55
// message bytes.
TEST(MD5Digest, PaddingBoundaries)
{
	// 55 bytes fit the length into the last block, 56 and 64 need another.
	// Digests from coreutils' md5sum of the same runs of 'a'.
	const std::pair<size_t, const char*> vectors[] = {
		{55, "ef1772b6dff9a122358552954ad0df65"},
		{56, "3b0c8ac703f828b04c6c197006d17218"},
		{57, "652b906d60af96844ebd21b674f35e93"},
		{63, "b06521f39153d618550606be297466d5"},
		{64, "014842d480b571495a4a0363793f7367"},
		{65, "c743a45e0d2e6a95cb859adae0248435"},
	};
	for (const auto& [len, hex] : vectors)
		EXPECT_EQ(Digest(std::string(len, 'a')), hex) << len << " bytes";
}

TEST(MD5Digest, PiecewiseEqualsWholeAndResetRestarts)
{
	std::vector<uint8_t> data(1000);
	// The factor is odd, so the bytes repeat only after 256 and neighbouring 64-byte blocks
	// differ. A block skipped or taken twice therefore changes the digest.
	for (size_t i = 0; i < data.size(); i++)
		data[i] = static_cast<uint8_t>(i * 131 + 7);
	MD5Digest whole;
	whole.Update(data.data(), static_cast<uint32_t>(data.size()));
	uint8_t expected[16];
	whole.Final(expected);

	// Small pieces fill a block bit by bit, 64 always lands on its edge, 63 and 65 drift across
	// it, and 200 covers several blocks at once.
	for (uint32_t piece : {1u, 3u, 55u, 63u, 64u, 65u, 200u})
	{
		MD5Digest md5;
		// Dirty the object first: Reset must bring it back to the initial state.
		md5.Update("garbage", 7);
		md5.Reset();
		for (uint32_t off = 0; off < data.size(); off += piece)
		{
			// The last piece may be shorter: with pieces of 65, fifteen make 975 and 25 bytes
			// remain.
			const uint32_t n = std::min<uint32_t>(piece, static_cast<uint32_t>(data.size()) - off);
			md5.Update(data.data() + off, n);
		}
		uint8_t out[16];
		md5.Final(out);
		EXPECT_EQ(Hex(out), Hex(expected)) << "pieces of " << piece;
	}
}
