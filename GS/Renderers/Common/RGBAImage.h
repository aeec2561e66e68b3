#pragma once
// An RGBA8 picture and its writer: PNG, JPEG, WebP or BMP by the extension.

#include <cstdint>
#include <string>
#include <vector>

class RGBAImage
{
public:
	void SetPixels(uint32_t width, uint32_t height, std::vector<uint32_t> pixels);
	uint32_t GetWidth() const { return m_width; }
	uint32_t GetHeight() const { return m_height; }
	const std::vector<uint32_t>& GetPixels() const { return m_pixels; }

	// quality 0..100 for the lossy formats; false (no file left) on failure.
	bool SaveToFile(const std::string& filename, uint8_t quality) const;

private:
	uint32_t m_width = 0;
	uint32_t m_height = 0;
	std::vector<uint32_t> m_pixels;
};
