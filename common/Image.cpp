// PNG (through common/Png), JPEG (libjpeg, the 6.2 interface) and WebP (libwebp) files,
// and the table that picks the codec by extension.

#include "common/Image.h"

#include "common/FileUtil.h"
#include "common/JumpContext.h"
#include "common/Log.h"
#include "common/PathUtil.h"
#include "common/Png.h"
#include "common/TextUtil.h"

#include <webp/decode.h>
#include <webp/encode.h>

#include <cstdio>
// jpeglib.h needs the C standard types first.
#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace
{
	// Turns PNG, JPEG and WebP data into RGBAImage texels and back, from memory or from an open
	// stdio file. Callers find a row of the handler table by extension and call its function
	// pointers; SaveToFile does this itself and also opens, closes and, on failure, removes the
	// file. The loaders hold the size a header claims against limits before allocating, decode
	// into a local vector and pass it to SetPixels as their last step, so a failed load leaves the
	// image as it was. JPEG has one decompress and one compress routine, and memory and file
	// differ only in the setup callback passed in.
	constexpr uint32_t MAX_DECODED_DIMENSION = PNG_MAX_DIMENSION;
	// The most a decoded picture may take, checked before its pixels are allocated: nothing the
	// program reads (screenshots, button pictures) comes near 8192 x 8192.
	constexpr uint64_t MAX_DECODED_BYTES = uint64_t{256} << 20;
	// A baseline or progressive JPEG spends at least a bit on every 8 x 8 block of its first
	// component: fewer bytes than a 1024th of the pixel count cannot hold the picture.
	constexpr uint64_t MIN_JPEG_PIXELS_PER_BYTE = 1024;
	// A ceiling for LoadWebPFromBuffer: 8192 x 8192 is 67108864 pixels, so a header claiming that
	// needs at least 16384 bytes of data behind it.
	constexpr uint64_t MAX_WEBP_PIXELS_PER_BYTE = 4096;

	// Counts four bytes a pixel. 8192 x 8192 comes to 268435456 bytes, exactly the limit, and
	// passes; one more row fails. The callers compare each side with MAX_DECODED_DIMENSION first,
	// and the 64-bit parameters keep the product from being computed in 32 bits.
	bool WithinBudget(uint64_t width, uint64_t height)
	{
		return width * height * 4 <= MAX_DECODED_BYTES;
	}

	// Bytes from the stream's position to its end, or -1 when that cannot be told.
	int64_t RemainingFileBytes(std::FILE* fp)
	{
		// Counted from the current position, so a picture that starts part way into a stream is
		// judged by the bytes from there on: position 100 in a 1000-byte file gives 900.
		const int64_t pos = FileUtil::FTell64(fp);
		const int64_t size = FileUtil::GetOpenFileSize(fp);
		return (pos < 0 || size < pos) ? -1 : size - pos;
	}

	// Shared by the buffer and file loaders, which differ only in how they construct the reader.
	// The header has to be read first, because the allocation and the row stride both come from
	// its width and height.
	bool ReadPNGImage(RGBAImage* image, PNGReader& reader)
	{
		switch (reader.ReadHeader(0xFF, MAX_DECODED_DIMENSION, MAX_DECODED_BYTES))
		{
			case PNGReader::Header::Ok: break;
			case PNGReader::Header::TooLarge:
				Log::ErrorFmt("PNG of {}x{} is larger than a picture may be", reader.Width(), reader.Height());
				return false;
			case PNGReader::Header::CutShort:
				Log::ErrorFmt("PNG of {}x{} is cut short", reader.Width(), reader.Height());
				return false;
			default: return false;
		}
		// The cast widens the width before the multiplication. ReadRows then fills the vector as
		// plain bytes, with a stride of four bytes a texel.
		std::vector<uint32_t> pixels(static_cast<size_t>(reader.Width()) * reader.Height());
		if (!reader.ReadRows(reinterpret_cast<uint8_t*>(pixels.data()), static_cast<size_t>(reader.Width()) * 4))
			return false;
		image->SetPixels(reader.Width(), reader.Height(), std::move(pixels));
		return true;
	}

	// The result points into the image's own texels, so the image must stay alive and keep its
	// size while the rows are in use.
	PNGRows RowsOf(const RGBAImage& image)
	{
		PNGRows rows;
		rows.pixels = reinterpret_cast<const uint8_t*>(image.GetPixels().data());
		rows.pitch = static_cast<size_t>(image.GetWidth()) * 4;
		return rows;
	}

	// Quality 85 gives level 8; 100 gives 10, which is capped at 9, the highest zlib has. A
	// quality below 10 gives level 0, which stores the data without compressing it.
	int PNGLevel(uint8_t quality) { return std::min(quality / 10, 9); }

	// The PNG savers' one write: 8-bit RGBA rows, quality in tenths of zlib's levels.
	template <typename Sink>
	bool WritePNGImage(Sink sink, const RGBAImage& image, uint8_t quality)
	{
		return WritePNG(sink, image.GetWidth(), image.GetHeight(), PNGLayout{}, PNGLevel(quality), RowsOf(image));
	}

	constexpr std::array<ImageFormatHandler, 6> s_format_handlers = {{
		{"png", LoadPNGFromBuffer, SavePNGToBuffer, LoadPNGFromFile, SavePNGToFile},
		{"jpg", LoadJPEGFromBuffer, SaveJPEGToBuffer, LoadJPEGFromFile, SaveJPEGToFile},
		{"jpeg", LoadJPEGFromBuffer, SaveJPEGToBuffer, LoadJPEGFromFile, SaveJPEGToFile},
		{"jpe", LoadJPEGFromBuffer, SaveJPEGToBuffer, LoadJPEGFromFile, SaveJPEGToFile},
		{"webp", LoadWebPFromBuffer, SaveWebPToBuffer, LoadWebPFromFile, SaveWebPToFile},
		{"bmp", LoadBMPFromBuffer, SaveBMPToBuffer, LoadBMPFromFile, SaveBMPToFile},
	}};

	// ---- JPEG ----

	struct JPEGErrorHandler
	{
		// Has to stay the first member: the library hands back only a jpeg_error_mgr pointer, and
		// JPEGErrorExit casts it to this struct to reach jump.
		jpeg_error_mgr err;
		JumpContext jump;
	};

	// Takes the place of the library's default handler, which would end the process. The library
	// does not expect error_exit to return, so this logs the message and jumps back to the
	// SaveJumpContext call in DecompressJPEG or CompressJPEG, which then yields a non-zero value.
	[[noreturn]] void JPEGErrorExit(j_common_ptr cinfo)
	{
		char message[JMSG_LENGTH_MAX];
		(*cinfo->err->format_message)(cinfo, message);
		Log::ErrorFmt("libjpeg fatal error: {}", message);
		RestoreJumpContext(&reinterpret_cast<JPEGErrorHandler*>(cinfo->err)->jump, 1);
	}

	// By default the library prints its warnings to stderr. Here they go to the log, and the
	// function returns, so decoding carries on.
	void JPEGOutputMessage(j_common_ptr cinfo)
	{
		char message[JMSG_LENGTH_MAX];
		(*cinfo->err->format_message)(cinfo, message);
		Log::DevWarningFmt("libjpeg: {}", message);
	}

	using JPEGSourceSetup = void (*)(j_decompress_ptr, void*);
	using JPEGDestSetup = void (*)(j_compress_ptr, void*);

	// The library leaves by RestoreJumpContext: nothing here has a destructor.
	// available: the bytes the source holds (-1 unknown). Data cut short is finished by the library
	// from what it holds, but a header whose picture the data could never hold is refused before
	// anything is allocated for it.
	bool DecompressJPEG(std::vector<uint32_t>* pixels, uint32_t* out_width, uint32_t* out_height, JPEGSourceSetup setup, void* ctx,
		int64_t available)
	{
		jpeg_decompress_struct info;
		JPEGErrorHandler handler;
		info.err = jpeg_std_error(&handler.err);
		handler.err.error_exit = JPEGErrorExit;
		handler.err.output_message = JPEGOutputMessage;
		// A fatal error in the create call, the setup or anything later resumes here with a
		// non-zero value. That is why this comes before them, and why the branch only has to
		// destroy the library object and report failure.
		if (SaveJumpContext(&handler.jump) != 0)
		{
			jpeg_destroy_decompress(&info);
			return false;
		}
		jpeg_create_decompress(&info);
		setup(&info, ctx);

		const int header = jpeg_read_header(&info, TRUE);
		if (header != JPEG_HEADER_OK)
		{
			Log::ErrorFmt("jpeg_read_header() returned {}", header);
			jpeg_destroy_decompress(&info);
			return false;
		}
		if (info.image_width == 0 || info.image_height == 0 || info.num_components < 3 ||
			info.image_width > MAX_DECODED_DIMENSION || info.image_height > MAX_DECODED_DIMENSION)
		{
			Log::ErrorFmt("Invalid image dimensions: {}x{}x{}", info.image_width, info.image_height, info.num_components);
			jpeg_destroy_decompress(&info);
			return false;
		}
		const uint64_t pixel_count = uint64_t{info.image_width} * info.image_height;
		// When the length is known, 640 x 480 is 307200 pixels and needs at least 300 bytes. An
		// unknown length of -1 skips that test, while the memory budget still applies.
		if (!WithinBudget(info.image_width, info.image_height) ||
			(available >= 0 && static_cast<uint64_t>(available) < pixel_count / MIN_JPEG_PIXELS_PER_BYTE))
		{
			Log::ErrorFmt("JPEG of {}x{} is larger than a picture may be or cut short", info.image_width, info.image_height);
			jpeg_destroy_decompress(&info);
			return false;
		}
		// Has to come after jpeg_read_header, which fills in defaults, and before
		// jpeg_start_decompress, which settles the conversion. The row buffer and the copy loop
		// below count on three bytes a pixel.
		info.out_color_space = JCS_RGB;
		info.out_color_components = 3;
		if (!jpeg_start_decompress(&info))
		{
			Log::ErrorFmt("jpeg_start_decompress() returned failure");
			jpeg_destroy_decompress(&info);
			return false;
		}

		const uint32_t width = info.output_width;
		const uint32_t height = info.output_height;
		pixels->assign(static_cast<size_t>(width) * height, 0);
		// The row comes from the library's own image pool, so jpeg_destroy_decompress frees it on
		// the normal path, on a failed row and after a jump alike.
		JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE, width * 3, 1);
		for (uint32_t y = 0; y < height; y++)
		{
			if (jpeg_read_scanlines(&info, row, 1) != 1)
			{
				Log::ErrorFmt("jpeg_read_scanlines() failed at row {}", y);
				jpeg_destroy_decompress(&info);
				return false;
			}
			// Red goes into the lowest byte and alpha is set to 255: the bytes 0x10, 0x20, 0x30
			// become 0xFF302010.
			uint32_t* dst = pixels->data() + static_cast<size_t>(y) * width;
			const uint8_t* src = row[0];
			for (uint32_t x = 0; x < width; x++)
				dst[x] = src[x * 3] | (src[x * 3 + 1] << 8) | (src[x * 3 + 2] << 16) | 0xFF000000u;
		}
		// Reached only when all rows have been read; the library treats finishing with rows still
		// outstanding as a fatal error.
		jpeg_finish_decompress(&info);
		jpeg_destroy_decompress(&info);
		*out_width = width;
		*out_height = height;
		return true;
	}

	// Owns the vector outside DecompressJPEG, so a jump inside that function does not bypass its
	// destructor. After a failure the partly filled vector is dropped and the image is not
	// touched.
	bool LoadJPEG(RGBAImage* image, JPEGSourceSetup setup, void* ctx, int64_t available)
	{
		std::vector<uint32_t> pixels;
		uint32_t width = 0, height = 0;
		if (!DecompressJPEG(&pixels, &width, &height, setup, ctx, available))
			return false;
		image->SetPixels(width, height, std::move(pixels));
		return true;
	}

	// Hands the library one RGB row at a time and drops alpha. An image with no width or height is
	// a fatal error in jpeg_start_compress, which comes back through the jump as false.
	bool CompressJPEG(const RGBAImage& image, uint8_t quality, JPEGDestSetup setup, void* ctx)
	{
		jpeg_compress_struct info;
		JPEGErrorHandler handler;
		info.err = jpeg_std_error(&handler.err);
		handler.err.error_exit = JPEGErrorExit;
		handler.err.output_message = JPEGOutputMessage;
		if (SaveJumpContext(&handler.jump) != 0)
		{
			jpeg_destroy_compress(&info);
			return false;
		}
		jpeg_create_compress(&info);
		setup(&info, ctx);
		info.image_width = image.GetWidth();
		info.image_height = image.GetHeight();
		info.input_components = 3;
		info.in_color_space = JCS_RGB;
		// The defaults depend on in_color_space, so that is set before this call. They also
		// include the quantisation tables, so jpeg_set_quality has to follow or its effect would
		// be lost.
		jpeg_set_defaults(&info);
		jpeg_set_quality(&info, quality, TRUE);
		jpeg_start_compress(&info, TRUE);

		const uint32_t width = image.GetWidth();
		JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE, std::max(width, 1u) * 3, 1);
		bool ok = true;
		for (uint32_t y = 0; y < image.GetHeight(); y++)
		{
			const uint32_t* src = image.GetPixels().data() + static_cast<size_t>(y) * width;
			uint8_t* dst = row[0];
			for (uint32_t x = 0; x < width; x++)
			{
				dst[x * 3] = static_cast<uint8_t>(src[x]);
				dst[x * 3 + 1] = static_cast<uint8_t>(src[x] >> 8);
				dst[x * 3 + 2] = static_cast<uint8_t>(src[x] >> 16);
			}
			if (jpeg_write_scanlines(&info, row, 1) != 1)
			{
				Log::ErrorFmt("jpeg_write_scanlines() failed at row {}", y);
				ok = false;
				break;
			}
		}
		// Finishing pushes the last bytes out through term_destination, so it is left out after a
		// failed row. The destroy call is needed in both cases.
		if (ok)
			jpeg_finish_compress(&info);
		jpeg_destroy_compress(&info);
		return ok;
	}

	constexpr size_t JPEG_FILE_BUFFER_SIZE = 16384;

	// Feeds a FILE to the library in blocks. mgr has to stay first, because the callbacks cast the
	// library's src pointer back to this struct.
	struct JPEGFileSource
	{
		jpeg_source_mgr mgr;
		std::FILE* fp;
		bool end_of_file;
		JOCTET buffer[JPEG_FILE_BUFFER_SIZE];
	};

	// Reads nothing yet: with no bytes in the buffer, the library calls fill_input_buffer as soon
	// as it needs data. The file is neither opened nor closed here; that stays with the caller.
	void JPEGFileSetup(j_decompress_ptr info, void* ctx)
	{
		JPEGFileSource* src = static_cast<JPEGFileSource*>(ctx);
		src->mgr.next_input_byte = nullptr;
		src->mgr.bytes_in_buffer = 0;
		src->mgr.init_source = [](j_decompress_ptr) {};
		src->mgr.fill_input_buffer = [](j_decompress_ptr cinfo) -> boolean {
			JPEGFileSource* s = reinterpret_cast<JPEGFileSource*>(cinfo->src);
			size_t n = 0;
			if (!s->end_of_file)
			{
				// A short read means the end of the file or a read error. What was read is still
				// delivered, but later calls no longer touch the file and supply the end marker
				// instead.
				n = std::fread(s->buffer, 1, JPEG_FILE_BUFFER_SIZE, s->fp);
				if (n < JPEG_FILE_BUFFER_SIZE)
					s->end_of_file = true;
			}
			if (n == 0)
			{
				// A cut file ends with an end-of-image marker; the library
				// finishes the picture from what it has.
				s->buffer[0] = 0xFF;
				s->buffer[1] = JPEG_EOI;
				n = 2;
			}
			s->mgr.next_input_byte = s->buffer;
			s->mgr.bytes_in_buffer = n;
			return TRUE;
		};
		// A skip inside the buffered bytes only moves the pointer. A longer one seeks: the file
		// already stands behind the buffered block, so skipping 100 with 40 bytes buffered seeks
		// 60 ahead. Emptying the buffer makes the library ask for a refill.
		src->mgr.skip_input_data = [](j_decompress_ptr cinfo, long num_bytes) {
			JPEGFileSource* s = reinterpret_cast<JPEGFileSource*>(cinfo->src);
			if (num_bytes <= 0)
				return;
			const size_t skip = static_cast<size_t>(num_bytes);
			if (skip <= s->mgr.bytes_in_buffer)
			{
				s->mgr.next_input_byte += skip;
				s->mgr.bytes_in_buffer -= skip;
				return;
			}
			const size_t rest = skip - s->mgr.bytes_in_buffer;
			s->mgr.bytes_in_buffer = 0;
			if (FileUtil::FSeek64(s->fp, static_cast<int64_t>(rest), SEEK_CUR) != 0)
				s->end_of_file = true;
		};
		src->mgr.resync_to_restart = jpeg_resync_to_restart;
		src->mgr.term_source = [](j_decompress_ptr) {};
		info->src = &src->mgr;
	}

	struct JPEGMemorySource
	{
		const uint8_t* data;
		size_t size;
	};

	// The library reads directly from data, so those bytes must outlive the decompression. An
	// empty buffer is a fatal error in jpeg_mem_src, one reason the setup runs only after the jump
	// context is saved.
	void JPEGMemorySetup(j_decompress_ptr info, void* ctx)
	{
		const JPEGMemorySource* src = static_cast<const JPEGMemorySource*>(ctx);
		jpeg_mem_src(info, const_cast<unsigned char*>(src->data), static_cast<unsigned long>(src->size));
	}

	// The vector's size is the space lent to the library, not the amount written; it becomes the
	// real length only when term_destination trims it.
	struct JPEGBufferDest
	{
		jpeg_destination_mgr mgr;
		std::vector<uint8_t>* buffer;
	};

	void JPEGBufferSetup(j_compress_ptr info, void* ctx)
	{
		JPEGBufferDest* dst = static_cast<JPEGBufferDest*>(ctx);
		dst->mgr.init_destination = [](j_compress_ptr cinfo) {
			JPEGBufferDest* d = reinterpret_cast<JPEGBufferDest*>(cinfo->dest);
			// Starts with two bytes a pixel and at least 1024: 100 x 50 begins with 10000 bytes,
			// 10 x 10 with 1024.
			const size_t start = std::max<size_t>(static_cast<size_t>(cinfo->image_width) * cinfo->image_height * 2, 1024);
			d->buffer->resize(start);
			d->mgr.next_output_byte = d->buffer->data();
			d->mgr.free_in_buffer = d->buffer->size();
		};
		dst->mgr.empty_output_buffer = [](j_compress_ptr cinfo) -> boolean {
			JPEGBufferDest* d = reinterpret_cast<JPEGBufferDest*>(cinfo->dest);
			// Called when the space is used up, so all the old bytes count as written. A vector of
			// 1024 grows to 2048 and writing goes on at offset 1024 with 1024 free. The pointer is
			// taken afresh because resize may move the data.
			const size_t old = d->buffer->size();
			d->buffer->resize(old * 2);
			d->mgr.next_output_byte = d->buffer->data() + old;
			d->mgr.free_in_buffer = old;
			return TRUE;
		};
		dst->mgr.term_destination = [](j_compress_ptr cinfo) {
			JPEGBufferDest* d = reinterpret_cast<JPEGBufferDest*>(cinfo->dest);
			// Cuts off the unused tail: 2048 bytes with 500 still free leave 1548.
			d->buffer->resize(d->buffer->size() - d->mgr.free_in_buffer);
		};
		info->dest = &dst->mgr;
	}

	// write_error carries a failed fwrite out of the callbacks. They do not tell the library,
	// which compresses to the end, and SaveJPEGToFile looks at the flag afterwards.
	struct JPEGFileDest
	{
		jpeg_destination_mgr mgr;
		std::FILE* fp;
		bool write_error;
		JOCTET buffer[JPEG_FILE_BUFFER_SIZE];
	};

	void JPEGFileDestSetup(j_compress_ptr info, void* ctx)
	{
		JPEGFileDest* dst = static_cast<JPEGFileDest*>(ctx);
		dst->mgr.init_destination = [](j_compress_ptr cinfo) {
			JPEGFileDest* d = reinterpret_cast<JPEGFileDest*>(cinfo->dest);
			d->mgr.next_output_byte = d->buffer;
			d->mgr.free_in_buffer = JPEG_FILE_BUFFER_SIZE;
		};
		dst->mgr.empty_output_buffer = [](j_compress_ptr cinfo) -> boolean {
			JPEGFileDest* d = reinterpret_cast<JPEGFileDest*>(cinfo->dest);
			// The library calls this with the whole block full, so the full size is written
			// without consulting free_in_buffer. After one failure nothing more is written, but
			// the block is still reset so that compression can run on.
			if (!d->write_error && std::fwrite(d->buffer, 1, JPEG_FILE_BUFFER_SIZE, d->fp) != JPEG_FILE_BUFFER_SIZE)
				d->write_error = true;
			d->mgr.next_output_byte = d->buffer;
			d->mgr.free_in_buffer = JPEG_FILE_BUFFER_SIZE;
			return TRUE;
		};
		dst->mgr.term_destination = [](j_compress_ptr cinfo) {
			JPEGFileDest* d = reinterpret_cast<JPEGFileDest*>(cinfo->dest);
			// The last block is usually only partly filled: with 16000 of its 16384 bytes free,
			// 384 are written.
			const size_t used = JPEG_FILE_BUFFER_SIZE - d->mgr.free_in_buffer;
			if (!d->write_error && used > 0 && std::fwrite(d->buffer, 1, used, d->fp) != used)
				d->write_error = true;
		};
		info->dest = &dst->mgr;
	}

	// ---- WebP ----

	bool EncodeWebP(const RGBAImage& image, uint8_t quality, uint8_t** out, size_t* out_size)
	{
		// An image without width or height is refused before the encoder runs. On success *out
		// belongs to the caller, which must release it with WebPFree.
		if (!image.IsValid())
			return false;
		*out_size = WebPEncodeRGBA(reinterpret_cast<const uint8_t*>(image.GetPixels().data()), static_cast<int>(image.GetWidth()),
			static_cast<int>(image.GetHeight()), static_cast<int>(image.GetWidth() * 4), static_cast<float>(quality), out);
		if (*out_size == 0)
		{
			WebPFree(*out);
			*out = nullptr;
			return false;
		}
		return true;
	}
} // namespace

// Keeps the texel count equal to width x height: three texels given for a 2 x 2 picture gain a
// fourth of value 0, and surplus ones are cut off.
void RGBAImage::SetPixels(uint32_t width, uint32_t height, std::vector<uint32_t> pixels)
{
	m_width = width;
	m_height = height;
	m_pixels = std::move(pixels);
	m_pixels.resize(static_cast<size_t>(width) * height);
}

void RGBAImage::Resize(uint32_t width, uint32_t height, uint32_t fill)
{
	m_width = width;
	m_height = height;
	m_pixels.assign(static_cast<size_t>(width) * height, fill);
}

// "a.b.png" gives "png"; a name without a dot, or ending in one, gives an empty view. The result
// is a view, so it must not be used after the path's characters are gone.
std::string_view GetImageFileExtension(std::string_view path)
{
	const std::string_view name = PathUtil::GetFileName(path);
	const size_t dot = name.rfind('.');
	return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// The pointer refers to the static table: it stays valid for the whole run and is not to be freed.
// An empty extension matches no row and gives null.
const ImageFormatHandler* GetImageFormatHandler(std::string_view extension)
{
	for (const ImageFormatHandler& handler : s_format_handlers)
	{
		if (TextUtil::EqualNoCase(extension, handler.extension))
			return &handler;
	}
	return nullptr;
}

bool RGBAImage::SaveToFile(const std::string& path, uint8_t quality) const
{
	const std::string_view extension = GetImageFileExtension(path);
	const ImageFormatHandler* handler = GetImageFormatHandler(extension);
	if (!handler)
	{
		// Nothing is opened, so a file already at the path is left alone.
		Log::ErrorFmt("Unknown extension '{}'", extension);
		return false;
	}

	FileUtil::ManagedCFilePtr fp = FileUtil::OpenManagedFile(path, "wb", nullptr);
	if (!fp)
		return false;
	// stdio buffers what it writes, so a full disk may show only when the buffer is flushed. The
	// save counts as good only after that has worked too.
	bool ok = handler->save_to_file(*this, path.c_str(), fp.get(), quality) && std::fflush(fp.get()) == 0;
	// release() takes the file away from its smart pointer so that it is closed only once. Closing
	// happens after a failed save as well, and before the deletion, because some platforms refuse
	// to delete an open file.
	if (std::fclose(fp.release()) != 0)
		ok = false;
	if (!ok)
		FileUtil::DeleteFilePath(path, nullptr);
	return ok;
}

bool LoadPNGFromBuffer(RGBAImage* image, const void* buffer, size_t buffer_size)
{
	PNGReader reader(buffer, buffer_size);
	return ReadPNGImage(image, reader);
}

bool SavePNGToBuffer(const RGBAImage& image, std::vector<uint8_t>* buffer, uint8_t quality)
{
	buffer->clear();
	// Two bytes a texel is only an estimate that saves regrowth; it does not set the buffer's
	// length.
	buffer->reserve(static_cast<size_t>(image.GetWidth()) * image.GetHeight() * 2);
	return WritePNGImage(buffer, image, quality);
}

bool LoadPNGFromFile(RGBAImage* image, const char*, std::FILE* fp)
{
	PNGReader reader(fp);
	return ReadPNGImage(image, reader);
}

bool SavePNGToFile(const RGBAImage& image, const char*, std::FILE* fp, uint8_t quality)
{
	return WritePNGImage(fp, image, quality);
}

bool LoadJPEGFromBuffer(RGBAImage* image, const void* buffer, size_t buffer_size)
{
	JPEGMemorySource src{static_cast<const uint8_t*>(buffer), buffer_size};
	return LoadJPEG(image, JPEGMemorySetup, &src, static_cast<int64_t>(buffer_size));
}

bool SaveJPEGToBuffer(const RGBAImage& image, std::vector<uint8_t>* buffer, uint8_t quality)
{
	JPEGBufferDest dst{};
	dst.buffer = buffer;
	// The buffer was resized to its starting guess during compression, so after a failure it may
	// hold unfinished data and is emptied.
	if (!CompressJPEG(image, quality, JPEGBufferSetup, &dst))
	{
		buffer->clear();
		return false;
	}
	return true;
}

bool LoadJPEGFromFile(RGBAImage* image, const char*, std::FILE* fp)
{
	// Kept on the heap because of its 16384-byte block, and owned here, outside the function the
	// library jumps back into, so it is released after success and failure alike.
	auto src = std::make_unique<JPEGFileSource>();
	src->fp = fp;
	src->end_of_file = false;
	return LoadJPEG(image, JPEGFileSetup, src.get(), RemainingFileBytes(fp));
}

bool SaveJPEGToFile(const RGBAImage& image, const char*, std::FILE* fp, uint8_t quality)
{
	auto dst = std::make_unique<JPEGFileDest>();
	dst->fp = fp;
	dst->write_error = false;
	const bool ok = CompressJPEG(image, quality, JPEGFileDestSetup, dst.get());
	// CompressJPEG can return true although a write failed, so the flag has to be tested as well.
	return ok && !dst->write_error;
}

bool LoadWebPFromBuffer(RGBAImage* image, const void* buffer, size_t buffer_size)
{
	int width = 0, height = 0;
	if (!WebPGetInfo(static_cast<const uint8_t*>(buffer), buffer_size, &width, &height) || width <= 0 || height <= 0 ||
		static_cast<uint32_t>(width) > MAX_DECODED_DIMENSION || static_cast<uint32_t>(height) > MAX_DECODED_DIMENSION)
	{
		Log::ErrorFmt("WebPGetInfo() failed");
		return false;
	}
	if (!WithinBudget(static_cast<uint64_t>(width), static_cast<uint64_t>(height)))
	{
		Log::ErrorFmt("WebP of {}x{} is larger than a picture may be", width, height);
		return false;
	}
	// A RIFF container says how long it is: fewer bytes than that is a cut file.
	const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
	if (buffer_size >= 12 && std::memcmp(bytes, "RIFF", 4) == 0)
	{
		// The length is little-endian and leaves out the 8 bytes of the tag and the length itself:
		// a stored 100 asks for 108 bytes. Extra bytes after the container are accepted.
		const uint64_t riff = uint64_t{bytes[4]} | (uint64_t{bytes[5]} << 8) | (uint64_t{bytes[6]} << 16) | (uint64_t{bytes[7]} << 24);
		if (riff + 8 > buffer_size)
		{
			Log::ErrorFmt("WebP data is cut short ({} of {} bytes)", buffer_size, riff + 8);
			return false;
		}
	}
	// Neither of WebP's codings packs more than this many pixels in a byte of
	// real pictures; a header claiming more is not allocated for.
	if (uint64_t(width) * uint64_t(height) > uint64_t(buffer_size) * MAX_WEBP_PIXELS_PER_BYTE)
	{
		Log::ErrorFmt("WebP of {}x{} is larger than its {} bytes can describe", width, height, buffer_size);
		return false;
	}
	std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
	if (!WebPDecodeRGBAInto(static_cast<const uint8_t*>(buffer), buffer_size, reinterpret_cast<uint8_t*>(pixels.data()),
			pixels.size() * 4, width * 4))
	{
		Log::ErrorFmt("WebPDecodeRGBAInto() failed");
		return false;
	}
	image->SetPixels(static_cast<uint32_t>(width), static_cast<uint32_t>(height), std::move(pixels));
	return true;
}

bool SaveWebPToBuffer(const RGBAImage& image, std::vector<uint8_t>* buffer, uint8_t quality)
{
	uint8_t* out = nullptr;
	size_t size = 0;
	// A failed encode returns before the buffer is touched, so its old contents stay. After a
	// success the bytes are copied, since the encoder's memory has to go back through WebPFree.
	if (!EncodeWebP(image, quality, &out, &size))
		return false;
	buffer->assign(out, out + size);
	WebPFree(out);
	return true;
}

bool LoadWebPFromFile(RGBAImage* image, const char*, std::FILE* fp)
{
	// The decoder here wants all the data in memory, so the loader works on the whole file;
	// without a result from the read, the && stops before data is dereferenced.
	const std::optional<std::vector<uint8_t>> data = FileUtil::ReadAllBytes(fp);
	return data && LoadWebPFromBuffer(image, data->data(), data->size());
}

bool SaveWebPToFile(const RGBAImage& image, const char*, std::FILE* fp, uint8_t quality)
{
	uint8_t* out = nullptr;
	size_t size = 0;
	if (!EncodeWebP(image, quality, &out, &size))
		return false;
	// The result is kept in a variable so that the encoder's memory is freed after a short write
	// too.
	const bool ok = std::fwrite(out, 1, size, fp) == size;
	WebPFree(out);
	return ok;
}
