// The three GS dump writers: uncompressed, xz and Zstandard.

#include "GS/Util/GSDump.h"
#include "GS/State/GSState.h"

#include "common/Assertions.h"
#include "common/Log.h"

#include <lzma.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
	// Writes a GS dump to disk in one of three encodings, all fed through the same AppendRawData
	// calls. The uncompressed writer passes bytes straight to Write, the xz writer gathers the
	// whole dump in memory and compresses it in its destructor, and the Zstandard writer
	// compresses in chunks as data arrives and closes its frame in its destructor. For the two
	// compressed forms the file is therefore complete only once the object has been destroyed.
	class GSDumpUncompressed final : public GSDumpBase
	{
	public:
		GSDumpUncompressed(const std::string& fn, const std::string& serial, u32 crc, u32 width, u32 height, const u8* pixels,
			const GSFreezeData& fd, const GSPrivRegSet& regs)
			: GSDumpBase(fn + ".gs")
		{
			// Called from this body and not left to the base constructor, where a virtual call
			// would not yet reach the AppendRawData overrides of this class.
			AddHeader(serial, crc, width, height, pixels, fd, regs);
		}

	protected:
		void AppendRawData(u8 v) override { Write(&v, 1); }
		void AppendRawData(const void* data, size_t size) override { Write(data, size); }
	};

	// Holds the whole dump in memory; the xz writer compresses it at the end.
	class GsDumpBuffered : public GSDumpBase
	{
	public:
		~GsDumpBuffered() override { std::free(m_buffer); }

	protected:
		explicit GsDumpBuffered(std::string fn)
			: GSDumpBase(std::move(fn))
		{
			Reserve(1024 * 1024);
		}

		void AppendRawData(u8 v) override { AppendRawData(&v, 1); }
		void AppendRawData(const void* data, size_t size) override
		{
			if (size == 0)
				return;
			// Doubling keeps repeated small appends cheap, and the max covers one large append.
			// With 1000000 bytes used of 1048576, adding 3000010 asks for 4000010, not 2097152.
			if (m_used + size > m_capacity)
				Reserve(std::max<u64>(m_capacity * 2, m_used + size));
			std::memcpy(m_buffer + m_used, data, size);
			m_used += size;
		}

		u8* m_buffer = nullptr;
		u64 m_capacity = 0;
		u64 m_used = 0;

	private:
		void Reserve(u64 capacity)
		{
			// aligned_alloc wants a size that is a multiple of the alignment, so 4000010 is
			// rounded up to 4000064. m_capacity keeps the unrounded figure.
			void* p = std::aligned_alloc(64, (capacity + 63) & ~u64(63));
			if (!p)
			{
				ReportAssertionFailure(AssertionSource::HeapArray, __LINE__, "DynamicHeapArray<unsigned char,64>::internal_resize",
					"Memory allocation failed.");
				std::abort();
			}
			// Null only on the first call, from the constructor. Later only the m_used bytes are
			// carried over, as the rest holds no data.
			if (m_buffer)
				std::memcpy(p, m_buffer, m_used);
			std::free(m_buffer);
			m_buffer = static_cast<u8*>(p);
			m_capacity = capacity;
		}
	};

	class GSDumpXz final : public GsDumpBuffered
	{
	public:
		GSDumpXz(const std::string& fn, const std::string& serial, u32 crc, u32 width, u32 height, const u8* pixels,
			const GSFreezeData& fd, const GSPrivRegSet& regs)
			: GsDumpBuffered(fn + ".gs.xz")
		{
			AddHeader(serial, crc, width, height, pixels, fd, regs);
		}

		// Compression can wait until here because the base destructor, which frees m_buffer, runs
		// after this body.
		~GSDumpXz() override
		{
			// Default xz properties: preset 6, CRC-64 check.
			lzma_stream strm = LZMA_STREAM_INIT;
			lzma_ret ret = lzma_easy_encoder(&strm, LZMA_PRESET_DEFAULT, LZMA_CHECK_CRC64);
			if (ret == LZMA_OK)
			{
				std::vector<u8> out(1024 * 1024);
				strm.next_in = m_buffer;
				strm.avail_in = m_used;
				// All input is handed over at once, so LZMA_FINISH is right from the first call.
				// LZMA_OK means more output is to come: 3.5 MiB of compressed data takes four
				// passes through the 1 MiB buffer.
				do
				{
					strm.next_out = out.data();
					strm.avail_out = out.size();
					ret = lzma_code(&strm, LZMA_FINISH);
					Write(out.data(), out.size() - strm.avail_out);
				} while (ret == LZMA_OK);
				lzma_end(&strm);
			}
			if (ret != LZMA_STREAM_END)
				Log::ErrorFmt("Xz_Encode() failed: {}", static_cast<int>(ret));
		}
	};

	class GSDumpZst final : public GSDumpBase
	{
	public:
		static constexpr size_t ChunkSize = 1024 * 1024;

		GSDumpZst(const std::string& fn, const std::string& serial, u32 crc, u32 width, u32 height, const u8* pixels,
			const GSFreezeData& fd, const GSPrivRegSet& regs)
			: GSDumpBase(fn + ".gs.zst")
		{
			m_strm = ZSTD_createCStream();
			if (m_strm)
				ZSTD_CCtx_setParameter(m_strm, ZSTD_c_compressionLevel, 6);
			m_in.reserve(ChunkSize);
			m_out.resize(ChunkSize);
			AddHeader(serial, crc, width, height, pixels, fd, regs);
		}

		~GSDumpZst() override
		{
			// Needed even when m_in is empty, since the end of the Zstandard frame still has to be
			// written.
			Compress(ZSTD_e_end);
			ZSTD_freeCStream(m_strm);
		}

	protected:
		void AppendRawData(u8 v) override { AppendRawData(&v, 1); }
		void AppendRawData(const void* data, size_t size) override
		{
			const u8* p = static_cast<const u8*>(data);
			m_in.insert(m_in.end(), p, p + size);
			// The limit is a trigger and not a maximum: one append of 3 MiB is stored whole and
			// then compressed in one go.
			if (m_in.size() >= ChunkSize)
				Compress(ZSTD_e_continue);
		}

	private:
		void Compress(ZSTD_EndDirective directive)
		{
			if (!m_strm)
				return;
			ZSTD_inBuffer in = {m_in.data(), m_in.size(), 0};
			for (;;)
			{
				ZSTD_outBuffer out = {m_out.data(), m_out.size(), 0};
				const size_t remaining = ZSTD_compressStream2(m_strm, &out, &in, directive);
				if (ZSTD_isError(remaining))
				{
					Log::ErrorFmt("GSDumpZstd: Error {}", ZSTD_getErrorName(remaining));
					return;
				}
				Write(m_out.data(), out.pos);
				// When ending, the loop runs until zstd reports nothing left to flush. When
				// continuing, it is enough that the input was consumed, as zstd may hold data back
				// for a later call.
				if (directive == ZSTD_e_end ? remaining == 0 : in.pos == in.size)
					break;
			}
			m_in.clear();
		}

		ZSTD_CStream* m_strm = nullptr;
		std::vector<u8> m_in;
		std::vector<u8> m_out;
	};
} // namespace

std::unique_ptr<GSDumpBase> GSDumpBase::CreateUncompressed(const std::string& fn, const std::string& serial, u32 crc, u32 width,
	u32 height, const u8* pixels, const GSFreezeData& fd, const GSPrivRegSet& regs)
{
	return std::make_unique<GSDumpUncompressed>(fn, serial, crc, width, height, pixels, fd, regs);
}

// The caller must destroy the returned object to get the file's content, as nothing is compressed
// before that.
std::unique_ptr<GSDumpBase> GSDumpBase::CreateXz(const std::string& fn, const std::string& serial, u32 crc, u32 width, u32 height,
	const u8* pixels, const GSFreezeData& fd, const GSPrivRegSet& regs)
{
	return std::make_unique<GSDumpXz>(fn, serial, crc, width, height, pixels, fd, regs);
}

std::unique_ptr<GSDumpBase> GSDumpBase::CreateZst(const std::string& fn, const std::string& serial, u32 crc, u32 width, u32 height,
	const u8* pixels, const GSFreezeData& fd, const GSPrivRegSet& regs)
{
	return std::make_unique<GSDumpZst>(fn, serial, crc, width, height, pixels, fd, regs);
}
