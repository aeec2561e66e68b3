#pragma once
// RGBA8 pictures and their files: PNG, JPEG, WebP and BMP, chosen by the
// file's extension.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

class RGBAImage
{
public:
	RGBAImage() = default;
	RGBAImage(const RGBAImage&) = default;
	RGBAImage(RGBAImage&&) noexcept = default;
	RGBAImage& operator=(const RGBAImage&) = default;
	RGBAImage& operator=(RGBAImage&&) noexcept = default;

	// Texels row by row from the top, bytes R, G, B, A.
	void SetPixels(uint32_t width, uint32_t height, std::vector<uint32_t> pixels);
	// Every texel, old ones included, becomes fill.
	void Resize(uint32_t width, uint32_t height, uint32_t fill);

	uint32_t GetWidth() const { return m_width; }
	uint32_t GetHeight() const { return m_height; }
	bool IsValid() const { return m_width != 0 && m_height != 0; }
	const std::vector<uint32_t>& GetPixels() const { return m_pixels; }
	std::vector<uint32_t>& GetPixels() { return m_pixels; }

	// quality: PNG compression level times ten, JPEG and WebP quality; ignored
	// by BMP. False, with no file left, on failure.
	bool SaveToFile(const std::string& path, uint8_t quality) const;

private:
	uint32_t m_width = 0;
	uint32_t m_height = 0;
	std::vector<uint32_t> m_pixels;
};

struct ImageFormatHandler
{
	const char* extension;
	bool (*load_from_buffer)(RGBAImage* image, const void* buffer, size_t buffer_size);
	bool (*save_to_buffer)(const RGBAImage& image, std::vector<uint8_t>* buffer, uint8_t quality);
	bool (*load_from_file)(RGBAImage* image, const char* path, std::FILE* fp);
	bool (*save_to_file)(const RGBAImage& image, const char* path, std::FILE* fp, uint8_t quality);
};

// The extension of a path's file name (a dot in a folder name does not count).
std::string_view GetImageFileExtension(std::string_view path);
// The row whose extension equals this one, case aside; null when none does.
const ImageFormatHandler* GetImageFormatHandler(std::string_view extension);

bool LoadPNGFromBuffer(RGBAImage* image, const void* buffer, size_t buffer_size);
bool SavePNGToBuffer(const RGBAImage& image, std::vector<uint8_t>* buffer, uint8_t quality);
bool LoadPNGFromFile(RGBAImage* image, const char* path, std::FILE* fp);
bool SavePNGToFile(const RGBAImage& image, const char* path, std::FILE* fp, uint8_t quality);
bool LoadJPEGFromBuffer(RGBAImage* image, const void* buffer, size_t buffer_size);
bool SaveJPEGToBuffer(const RGBAImage& image, std::vector<uint8_t>* buffer, uint8_t quality);
bool LoadJPEGFromFile(RGBAImage* image, const char* path, std::FILE* fp);
bool SaveJPEGToFile(const RGBAImage& image, const char* path, std::FILE* fp, uint8_t quality);
bool LoadWebPFromBuffer(RGBAImage* image, const void* buffer, size_t buffer_size);
bool SaveWebPToBuffer(const RGBAImage& image, std::vector<uint8_t>* buffer, uint8_t quality);
bool LoadWebPFromFile(RGBAImage* image, const char* path, std::FILE* fp);
bool SaveWebPToFile(const RGBAImage& image, const char* path, std::FILE* fp, uint8_t quality);
bool LoadBMPFromBuffer(RGBAImage* image, const void* buffer, size_t buffer_size);
bool SaveBMPToBuffer(const RGBAImage& image, std::vector<uint8_t>* buffer, uint8_t quality);
bool LoadBMPFromFile(RGBAImage* image, const char* path, std::FILE* fp);
bool SaveBMPToFile(const RGBAImage& image, const char* path, std::FILE* fp, uint8_t quality);
