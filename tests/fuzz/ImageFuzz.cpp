// The JPEG, WebP and BMP readers, one per build of this file (FUZZ_FORMAT).

#include "fuzz/FuzzTarget.h"

#include "common/Image.h"

#include <cstring>

namespace
{
	// Makes the 24 x 16 picture that the seeds below are saved from. The product outgrows 24 bits
	// from pixel 254 on, but the carry falls into the alpha byte, which the OR has already filled:
	// pixel 256 gives 0x01030500 and is stored as 0xFF030500, still opaque.
	RGBAImage picture()
	{
		std::vector<uint32_t> px(24 * 16);
		for (size_t i = 0; i < px.size(); i++)
			px[i] = 0xFF000000u | static_cast<uint32_t>(i * 0x010305);
		RGBAImage img;
		img.SetPixels(24, 16, std::move(px));
		return img;
	}
} // namespace

#if FUZZ_FORMAT == 1
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	RGBAImage image;
	LoadJPEGFromBuffer(&image, data, size);
	return 0;
}

std::vector<std::vector<uint8_t>> fuzz::seeds()
{
	std::vector<std::vector<uint8_t>> out(2);
	SaveJPEGToBuffer(picture(), &out[0], 90);
	SaveJPEGToBuffer(picture(), &out[1], 20);
	return out;
}
#elif FUZZ_FORMAT == 2
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	RGBAImage image;
	LoadWebPFromBuffer(&image, data, size);
	return 0;
}

std::vector<std::vector<uint8_t>> fuzz::seeds()
{
	std::vector<std::vector<uint8_t>> out(2);
	SaveWebPToBuffer(picture(), &out[0], 100);
	SaveWebPToBuffer(picture(), &out[1], 50);
	return out;
}
#else
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	RGBAImage image;
	LoadBMPFromBuffer(&image, data, size);
	return 0;
}

std::vector<std::vector<uint8_t>> fuzz::seeds()
{
	std::vector<std::vector<uint8_t>> out(1);
	SaveBMPToBuffer(picture(), &out[0], 0);
	// An 8-bit run-length picture of 8 x 2 in two colours: runs, a literal
	// run, an end of line and the end.
	std::vector<uint8_t> rle(54 + 8, 0);
	// Copies in host byte order, which matches BMP's little-endian fields only on a little-endian
	// host. It asks for rle.data() at each call, so it still works after the insert below moves
	// the buffer.
	auto put32 = [&rle](size_t at, uint32_t v) { std::memcpy(rle.data() + at, &v, 4); };
	rle[0] = 'B';
	rle[1] = 'M';
	// The pixels start after the 14-byte file header, the 40-byte info header and two 4-byte
	// palette entries: 14 + 40 + 8 = 62.
	put32(10, 62);
	put32(14, 40);
	put32(18, 8);
	put32(22, 2);
	rle[26] = 1;
	rle[28] = 8;
	put32(30, 1);
	put32(46, 2);
	rle[58] = 0xFF;
	rle[59] = 0xFF;
	rle[60] = 0xFF;
	// The first row is 4 pixels of colour 1, then the literals 0, 1, 1, 0, which fill its 8. An
	// even literal count needs no padding byte.
	rle.insert(rle.end(), {4, 1, 0, 4, 0, 1, 1, 0, 0, 0, 8, 0, 0, 1});
	// The file size goes in last, once the runs are there: 62 + 14 = 76.
	put32(2, static_cast<uint32_t>(rle.size()));
	out.push_back(std::move(rle));
	return out;
}
#endif
