// Small files whose headers claim big pictures: each loader refuses them
// with a message before it allocates, measured as what a child process
// running the load comes to hold.

#include "common/Image.h"

#include "tests/support/ChildPeak.h"
#include "tests/support/LogSink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{
	void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { std::memcpy(v.data() + at, &x, 4); }
	void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) { std::memcpy(v.data() + at, &x, 2); }

	// A whole RIFF container of `total` bytes holding a lossless bitstream
	// that claims w x h.
	std::vector<uint8_t> webp(uint32_t w, uint32_t h, size_t total)
	{
		std::vector<uint8_t> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 0, 0, 0, 0, 0x2F};
		const uint32_t bits = (w - 1) | ((h - 1) << 14);
		for (int i = 0; i < 4; i++)
			b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
		b.resize(total, 0);
		put32(b, 16, static_cast<uint32_t>(total - 20));
		put32(b, 4, static_cast<uint32_t>(total - 8));
		return b;
	}

	// An 8-bit run-length BMP of w x h with two colours whose runs are
	// `lines` ends of line and the end of the picture.
	std::vector<uint8_t> rleBmp(int32_t w, int32_t h, int lines)
	{
		std::vector<uint8_t> f(54 + 8, 0);
		f[0] = 'B';
		f[1] = 'M';
		put32(f, 10, 62);
		put32(f, 14, 40);
		put32(f, 18, static_cast<uint32_t>(w));
		put32(f, 22, static_cast<uint32_t>(h));
		put16(f, 26, 1);
		put16(f, 28, 8);
		put32(f, 30, 1);
		put32(f, 46, 2);
		for (int i = 0; i < lines; i++)
			f.insert(f.end(), {0, 0});
		f.insert(f.end(), {0, 1});
		put32(f, 2, static_cast<uint32_t>(f.size()));
		return f;
	}
} // namespace

TEST(HostileImages, ClaimsBeyondTheirDataAreRefusedWithoutAllocating)
{
	struct Case
	{
		const char* what;
		std::vector<uint8_t> bytes;
		bool (*load)(RGBAImage*, const void*, size_t);
		const char* message;
	};
	const Case cases[] = {
		{"an 82-byte WebP of 8000 x 8000", webp(8000, 8000, 82), LoadWebPFromBuffer, "larger than its 82 bytes can describe"},
		{"a 226-byte run-length BMP of 8192 x 8192", rleBmp(8192, 8192, 81), LoadBMPFromBuffer,
			"larger than its 164 bytes of runs can describe"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		{
			testsupport::LogSink log;
			RGBAImage out;
			EXPECT_FALSE(c.load(&out, c.bytes.data(), c.bytes.size()));
			EXPECT_NE((log.warnings() + log.info()).find(c.message), std::string::npos) << log.warnings() << log.info();
		}
		const long extra = testsupport::childExtraPeakKiB([&] {
			RGBAImage out;
			c.load(&out, c.bytes.data(), c.bytes.size());
		});
		ASSERT_GE(extra, 0);
		EXPECT_LT(extra, 16 * 1024) << "KiB held";
	}
	// What such files may describe still loads: a run-length BMP whose runs fill it.
	std::vector<uint8_t> fits = rleBmp(16, 16, 15);
	RGBAImage out;
	EXPECT_TRUE(LoadBMPFromBuffer(&out, fits.data(), fits.size()));
	EXPECT_EQ(out.GetWidth(), 16u);
}
