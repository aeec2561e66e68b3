// The DDS replacement loader, reading the input from a file as it does in a
// run.

#include "fuzz/FuzzTarget.h"

#include "GS/Renderers/HW/TextureCache/GSTextureReplacementLoaders.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	const std::string path = fuzz::writeInput(data, size, "input.dds");
	for (bool base : {false, true})
	{
		ReplacementTexture t;
		LoadDDSReplacement(path, &t, base);
	}
	return 0;
}

namespace
{
	// The header's words at their offsets, then the data.
	std::vector<uint8_t> dds(uint32_t w, uint32_t h, uint32_t levels, const char* fourcc, size_t dataBytes)
	{
		std::vector<uint8_t> f(128, 0);
		auto put = [&f](size_t at, uint32_t v) { std::memcpy(f.data() + at, &v, 4); };
		put(0, 0x20534444);
		put(4, 124);
		put(8, levels ? 0x21007 : 0x1007);
		put(12, h);
		put(16, w);
		put(28, levels);
		put(76, 32);
		if (fourcc)
		{
			put(80, 4);
			std::memcpy(f.data() + 84, fourcc, 4);
		}
		else
		{
			put(80, 0x41);
			put(88, 32);
			put(92, 0x000000ff);
			put(96, 0x0000ff00);
			put(100, 0x00ff0000);
			put(104, 0xff000000);
		}
		for (size_t i = 0; i < dataBytes; i++)
			f.push_back(static_cast<uint8_t>(i * 13));
		return f;
	}
} // namespace

std::vector<std::vector<uint8_t>> fuzz::seeds()
{
	return {dds(4, 4, 0, nullptr, 64), dds(8, 8, 4, "DXT1", 32 + 8 + 8 + 8), dds(8, 4, 0, "DXT5", 32)};
}
