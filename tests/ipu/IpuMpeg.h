/*
 * Makes a one-picture MPEG stream with the tool, reads its headers and decodes it through the
 * IPU's registers. MakeStream yields the bytes, ParsePicture extracts the fields that the control
 * word and the commands need, and Driver::Run issues one command at a time, waiting for each to
 * end. Data moves by DMA through the host's memory or, in trickle mode, through the FIFO ports
 * into trace.output. All drivers share the one global IPU, so runs must follow each other, and
 * g_ipu describes only the latest. YuvToRgb32 and PackRgb16 are plain models of the colour
 * conversion for checking IDEC.
 */
#pragma once
// MPEG test streams made by the ffmpeg tool at test time, a header parser,
// and a driver that plays the part of the SDK: it loads the matrices, walks
// the slices with FDEC and VDEC and decodes them with BDEC or IDEC.

#include "IpuTestHost.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace ipu_test
{
	inline std::vector<uint8_t> ReadFile(const std::string& path)
	{
		std::ifstream f(path, std::ios::binary);
		return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	}

	inline bool HaveFfmpeg()
	{
		return std::system("ffmpeg -version >/dev/null 2>&1") == 0;
	}

	// One folder per process, removed at exit.
	inline std::string TempDirectory()
	{
		struct Folder
		{
			std::string path;
			Folder()
			{
				std::string d = testing::TempDir() + "ipu_mpeg_XXXXXX";
				// mkdtemp writes the final name over the X's, so it needs a writable buffer with a
				// closing zero. If it fails, path stays empty and the destructor removes nothing.
				std::vector<char> buf(d.begin(), d.end());
				buf.push_back(0);
				if (const char* made = mkdtemp(buf.data()))
					path = made;
			}
			~Folder()
			{
				if (!path.empty())
					std::filesystem::remove_all(path);
			}
		};
		static const Folder folder;
		return folder.path;
	}

	struct Stream
	{
		std::vector<uint8_t> es;
		std::vector<uint8_t> yuv; // the tool's own decode, yuv420p
		std::string trace;        // trace_headers log
	};

	// Encodes one intra picture of `source` (a lavfi graph) and decodes it
	// back with the tool's simple IDCT. Empty when the tool fails.
	inline std::optional<Stream> MakeStream(const std::string& name, const std::string& source, const std::string& codecArgs)
	{
		// The name alone is the key, and also the file name, so two callers that share a name must
		// pass the same source and arguments. Failures are not cached and are tried again.
		static std::map<std::string, Stream> cache;
		if (auto it = cache.find(name); it != cache.end())
			return it->second;
		const std::string dir = TempDirectory();
		const std::string es = dir + "/" + name + ".es", yuv = dir + "/" + name + ".yuv", trace = dir + "/" + name + ".trace";
		const std::string format = codecArgs.find("mpeg1video") != std::string::npos ? "mpeg1video" : "mpeg2video";
		// The shell splits this line, which lets codecArgs carry several options in one string. A
		// source containing a space would fall apart into two arguments.
		const std::string encode = "ffmpeg -v error -y -f lavfi -i " + source + " -frames:v 1 " + codecArgs + " -f " + format + " " + es;
		const std::string decode = "ffmpeg -v error -y -idct simple -i " + es + " -pix_fmt yuv420p -f rawvideo " + yuv;
		// The trace goes to the tool's error output, so 2>&1 must come after the redirection to
		// the file for both to land there.
		const std::string headers = "ffmpeg -hide_banner -i " + es + " -c copy -bsf:v trace_headers -f null - >" + trace + " 2>&1";
		if (std::system(encode.c_str()) != 0 || std::system(decode.c_str()) != 0)
			return std::nullopt;
		// The tool traces MPEG-2 headers only.
		if (format == "mpeg2video" && std::system(headers.c_str()) != 0)
			return std::nullopt;
		Stream s;
		s.es = ReadFile(es);
		s.yuv = ReadFile(yuv);
		std::ifstream t(trace);
		std::stringstream ss;
		ss << t.rdbuf();
		s.trace = ss.str();
		cache[name] = s;
		return s;
	}

	// The first values trace_headers prints for the named syntax elements.
	inline std::map<std::string, std::vector<int>> TraceValues(const std::string& trace)
	{
		std::map<std::string, std::vector<int>> values;
		// Picks name and value from lines such as "] 32 picture_coding_type 001 = 1". Values of a
		// repeated element are kept in stream order, one entry per occurrence.
		static const std::regex line(R"(\]\s+\d+\s+(\w+)\s+[01]+ = (-?\d+))");
		std::istringstream in(trace);
		std::string l;
		while (std::getline(in, l))
		{
			std::smatch m;
			if (std::regex_search(l, m, line))
				values[m[1]].push_back(std::stoi(m[2]));
		}
		return values;
	}

	constexpr std::array<uint8_t, 64> kDefaultIntraMatrix = {
		8, 16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37,
		19, 22, 26, 27, 29, 34, 34, 38, 22, 22, 26, 27, 29, 34, 37, 40,
		22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
		26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};
	// Entry k is the raster position of the k-th coefficient in scan order, so entry 2 = 8 is row
	// 1, column 0. The alternate table below reads the same way.
	constexpr std::array<uint8_t, 64> kZigzagRaster = {
		0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5,
		12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6, 7, 14, 21, 28,
		35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
		58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
	constexpr std::array<uint8_t, 64> kAlternateRaster = {
		0, 8, 16, 24, 1, 9, 2, 10, 17, 25, 32, 40, 48, 56, 57, 49,
		41, 33, 26, 18, 3, 11, 4, 12, 19, 27, 34, 42, 50, 58, 35, 43,
		51, 59, 20, 28, 5, 13, 6, 14, 21, 29, 36, 44, 52, 60, 37, 45,
		53, 61, 22, 30, 7, 15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63};

	// The defaults describe an MPEG-1 picture, which has no extension headers to change them.
	// ParsePicture overwrites only what the stream contains.
	struct Picture
	{
		int width = 0, height = 0, mbw = 0, mbh = 0;
		int picture_coding_type = 0, intra_dc_precision = 0, frame_pred_frame_dct = 1;
		int q_scale_type = 0, intra_vlc_format = 0, alternate_scan = 0, mpeg1 = 1;
		std::array<uint8_t, 64> intra_matrix = kDefaultIntraMatrix; // raster order
		// Zero also means that no slice has been found yet.
		size_t first_slice = 0;
		std::vector<int> slice_quantiser_codes;
	};

	// Reads bits from the top of each byte down and gives zeros past the end. It keeps a
	// reference, so the vector must outlive the reader.
	class BitReader
	{
	public:
		BitReader(const std::vector<uint8_t>& d, size_t byte) : data(d), pos(byte * 8) {}
		// The result holds the last 32 bits read. A larger n is still fine for skipping, because
		// the position moves by one for each bit.
		uint32_t Get(int n)
		{
			uint32_t v = 0;
			for (int i = 0; i < n; i++, pos++)
				v = (v << 1) | ((pos / 8 < data.size()) ? (data[pos / 8] >> (7 - pos % 8)) & 1 : 0);
			return v;
		}

	private:
		const std::vector<uint8_t>& data;
		size_t pos;
	};

	inline Picture ParsePicture(const std::vector<uint8_t>& es)
	{
		Picture p;
		for (size_t i = 0; i + 4 <= es.size(); i++)
		{
			if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1)
				continue;
			const uint8_t code = es[i + 3];
			BitReader r(es, i + 4);
			if (code == 0xB3)
			{
				// Each size takes 12 bits, so the bytes 03 00 20 give 0x030 = 48 and 0x020 = 32.
				p.width = static_cast<int>(r.Get(12));
				p.height = static_cast<int>(r.Get(12));
				r.Get(4 + 4 + 18 + 1 + 10 + 1);
				if (r.Get(1))
					for (int k = 0; k < 64; k++)
						p.intra_matrix[kZigzagRaster[k]] = static_cast<uint8_t>(r.Get(8));
			}
			else if (code == 0xB5)
			{
				const uint32_t id = r.Get(4);
				// Only MPEG-2 streams carry a sequence extension, so its presence is what clears
				// mpeg1.
				if (id == 1)
					p.mpeg1 = 0;
				else if (id == 8)
				{
					r.Get(16);
					p.intra_dc_precision = static_cast<int>(r.Get(2));
					r.Get(2 + 1);
					p.frame_pred_frame_dct = static_cast<int>(r.Get(1));
					r.Get(1);
					p.q_scale_type = static_cast<int>(r.Get(1));
					p.intra_vlc_format = static_cast<int>(r.Get(1));
					p.alternate_scan = static_cast<int>(r.Get(1));
				}
				else if (id == 3 && r.Get(1))
				{
					for (int k = 0; k < 64; k++)
						p.intra_matrix[kZigzagRaster[k]] = static_cast<uint8_t>(r.Get(8));
				}
			}
			else if (code == 0x00)
			{
				r.Get(10);
				p.picture_coding_type = static_cast<int>(r.Get(3));
			}
			else if (code >= 0x01 && code <= 0xAF)
			{
				if (!p.first_slice)
					p.first_slice = i;
				// The slice header opens with its five-bit quantiser code, one entry per slice.
				p.slice_quantiser_codes.push_back(static_cast<int>(r.Get(5)));
			}
		}
		// Rounds up to whole macroblocks: 48x32 gives 3 by 2.
		p.mbw = (p.width + 15) / 16;
		p.mbh = (p.height + 15) / 16;
		return p;
	}

	// What the driver saw, for comparing runs with each other.
	struct Trace
	{
		std::vector<uint32_t> reads;    // command results and register reads
		std::vector<uint64_t> cycles;   // the IPU's cycle at each interrupt
		std::vector<uint8_t> output;    // every output quadword, in order
		int interrupts = 0;
		bool operator==(const Trace&) const = default;
	};

	enum class Decode
	{
		Bdec,
		IdecRgb32,
		IdecRgb16,
	};

	struct DriveOptions
	{
		Decode decode = Decode::Bdec;
		bool trickle = false; // one quadword in and out at a time, through the FIFO ports
		int level = -1;
		uint32_t idecFlags = 0; // SGN, DTE bits of the IDEC word
		uint32_t th = 0;        // SETTH word, 0 for none
		bool stepwise = false;  // the host runs the IPU one event at a time
	};

	class Driver
	{
	public:
		// The stream lies below the output in the same memory, so it must stay shorter than
		// 0x1F0000 bytes or decoding would overwrite it.
		static constexpr uint32_t kEsBase = 0x10000;
		static constexpr uint32_t kOutBase = 0x200000;

		Driver(const std::vector<uint8_t>& streamBytes, const DriveOptions& o) : es(streamBytes), opt(o), pic(ParsePicture(streamBytes))
		{
			// The tool's single picture has no code after it; a sequence end follows.
			for (uint8_t b : {0x00, 0x00, 0x01, 0xB7})
				es.push_back(b);
			// Input moves in whole quadwords, so the size is rounded up to 16, with two zero
			// quadwords added for reads beyond the last code. 1004 bytes become 1008, then 1040.
			es.resize((es.size() + 15) / 16 * 16 + 32, 0);
		}

		Host host;
		Trace trace;
		std::vector<uint8_t> es;
		DriveOptions opt;
		Picture pic;
		bool failed = false;

		// Decodes the picture; the output of each macroblock lands in
		// macroblock order at kOutBase (DMA mode) or in trace.output.
		void Run()
		{
			// The interrupt callback is a lambda without captures and can reach the driver only
			// through a static pointer, which each run sets anew.
			static Driver* current;
			current = this;
			host.Init(opt.level, opt.trickle, true);
			host.stepwise = opt.stepwise;
			// The per-build fields no reset touches start as at program start,
			// whatever earlier tests left in them.
			for (IpuBuildFields* f : {&isa_sse4::IpuWorkerFields(), &isa_avx::IpuWorkerFields(), &isa_avx2::IpuWorkerFields()})
				*f = IpuBuildFields{nullptr, 0, 1, 1};
			// Cycles at each interrupt, through a wrapper of the host's callback.
			QvipuConfig& c = g_ipu.config;
			// This takes the place of the host's callback, so it must count the interrupt itself
			// besides noting the cycle.
			c.onInterrupt = [](void*) {
				current->host.interrupts++;
				current->trace.cycles.push_back(g_ipu.sched.now);
			};
			host.Put(kEsBase, es.data(), es.size());
			// The picture type in bits 24 and up is fixed at 1, intra. A plain MPEG-1 picture
			// gives 0x01800000.
			const uint32_t ctrl = (static_cast<uint32_t>(pic.intra_dc_precision) << 16) | (static_cast<uint32_t>(pic.alternate_scan) << 20) |
				(static_cast<uint32_t>(pic.intra_vlc_format) << 21) | (static_cast<uint32_t>(pic.q_scale_type) << 22) |
				(static_cast<uint32_t>(pic.mpeg1) << 23) | (1u << 24);
			host.Write(kCtrl, ctrl);
			if (opt.th)
				Command(opt.th);
			// The intra matrix in the order of the scan in force.
			const auto& scan = pic.alternate_scan ? kAlternateRaster : kZigzagRaster;
			uint8_t matrix[64];
			for (int i = 0; i < 64; i++)
				matrix[i] = pic.intra_matrix[scan[i]];
			Command(0x00000000);
			qvipuWriteInFifo(matrix, 4);
			Command(0x50000000);
			// The stream from the first slice on.
			Command(static_cast<uint32_t>(pic.first_slice % 16) * 8);
			feed = pic.first_slice / 16 * 16;
			if (!opt.trickle)
				host.StartIpu1Normal(kEsBase + static_cast<uint32_t>(feed), static_cast<uint32_t>((es.size() - feed) / 16));
			for (int slices = 0; slices < 64 && !failed; slices++)
			{
				// Skipping zero bits makes this a peek. Anything but a slice start code,
				// 0x00000101 to 0x000001AF, ends the picture.
				const uint32_t sc = Fdec(0);
				if ((sc >> 8) != 1 || (sc & 0xFF) == 0 || (sc & 0xFF) > 0xAF)
					break;
				// Steps over the start code and returns the 32 bits after it, whose top five are
				// the quantiser code. The next VDEC skips those five and one more bit to reach the
				// address increment.
				const uint32_t header = Fdec(32);
				uint32_t qcode = header >> 27;
				const uint32_t inc = Vdec(0, 6) & 0xFFFF;
				// The increment counts from 1, as does the row in the start code, so both lose one
				// to become indexes.
				int mbx = static_cast<int>(inc) - 1;
				const int mby = static_cast<int>(sc & 0xFF) - 1;
				if (opt.decode == Decode::Bdec)
				{
					bool first = true;
					for (int guard = 0; guard < 1000 && !failed; guard++)
					{
						const uint32_t mode = Vdec(1, 0) & 0xFFFF;
						uint32_t fb = 0, dt = 0;
						if ((mode & 0x10) || !pic.frame_pred_frame_dct)
						{
							// dct_type, then quantiser_scale_code.
							const uint32_t w = Fdec(0);
							if (!pic.frame_pred_frame_dct)
							{
								dt = w >> 31;
								fb = 1;
							}
							if (mode & 0x10)
							{
								// The code sits just below dct_type when that bit is present: bits
								// 30 to 26 with it, 31 to 27 without. fb ends as the number of
								// bits BDEC must skip, and qcode stays in force for the
								// macroblocks that follow.
								qcode = (w >> (27 - fb)) & 31;
								fb += 5;
							}
						}
						if (!opt.trickle)
							host.StartIpu0(kOutBase + 768u * static_cast<uint32_t>(mby * pic.mbw + mbx), 48);
						// Bit 26 is set only for the first macroblock of a slice, where DC
						// prediction starts afresh.
						Command(0x28000000 | (first ? 1u << 26 : 0) | (dt << 25) | (qcode << 16) | fb);
						first = false;
						// The low byte holds the FIFO counts, which depend on how the data is fed,
						// so it is masked out to keep the traces of different runs comparable.
						const uint32_t c2 = Record(host.Ctrl() & ~0xFFu);
						if (c2 & IPU_CTRL_SCD)
							break;
						if (c2 & IPU_CTRL_ECD)
						{
							ADD_FAILURE() << "ECD after a macroblock";
							failed = true;
							break;
						}
						mbx += static_cast<int>(Vdec(0, 0) & 0xFFFF);
					}
				}
				else
				{
					const bool rgb16 = opt.decode == Decode::IdecRgb16;
					const uint32_t perMb = rgb16 ? 32 : 64;
					if (!opt.trickle)
						host.StartIpu0(kOutBase + perMb * 16 * static_cast<uint32_t>(mby * pic.mbw + mbx), perMb * static_cast<uint32_t>(pic.mbw - mbx));
					const uint32_t word = 0x10000000 | (rgb16 ? 1u << 27 : 0) | opt.idecFlags | (pic.frame_pred_frame_dct ? 0 : 1u << 24) | (qcode << 16);
					Command(word);
					const uint32_t c2 = Record(host.Ctrl() & ~0xFFu);
					if (!(c2 & IPU_CTRL_SCD))
					{
						ADD_FAILURE() << "no start code after the slice";
						failed = true;
					}
				}
				Record(qvipuRead32(kTop));
				// Only the bit position within the quadword is kept, as the fields above it vary
				// with the feeding.
				Record(qvipuRead32(kBp) & 0x7F);
			}
			trace.interrupts = host.interrupts;
		}

	private:
		size_t feed = 0;

		uint32_t Record(uint32_t v)
		{
			trace.reads.push_back(v);
			return v;
		}

		uint32_t Fdec(uint32_t fb)
		{
			Command(0x40000000 | fb);
			return Record(qvipuRead32(kCmd));
		}

		uint32_t Vdec(uint32_t tbl, uint32_t fb)
		{
			Command(0x30000000 | (tbl << 26) | fb);
			return Record(qvipuRead32(kCmd));
		}

		void Command(uint32_t word)
		{
			qvipuWrite32(kCmd, word);
			Wait();
		}

		// Runs the IPU until the busy bit clears. In trickle mode output is drained before input
		// is offered, and a quadword goes in only when the input FIFO is empty. When nothing ran,
		// nothing is pending and nothing could be moved, the command is stuck and the driver is
		// marked as failed, which ends the loops in Run.
		void Wait()
		{
			for (int i = 0; i < 2000000; i++)
			{
				const uint32_t ran = host.Run();
				if (!(IpuCtrl() & IPU_CTRL_BUSY))
				{
					// A command can end with output still in the FIFO.
					uint8_t q[16];
					while (opt.trickle && qvipuReadOutFifo(q, 1) == 1)
						trace.output.insert(trace.output.end(), q, q + 16);
					return;
				}
				if (opt.trickle)
				{
					if (IpuOfc() > 0)
					{
						uint8_t q[16];
						if (qvipuReadOutFifo(q, 1) == 1)
							trace.output.insert(trace.output.end(), q, q + 16);
						continue;
					}
					if (g_ipu.fifos.in.count == 0 && feed < es.size())
					{
						qvipuWriteInFifo(es.data() + feed, 1);
						feed += 16;
						continue;
					}
				}
				if (ran == 0 && g_ipu.sched.pending_mask == 0)
					break;
			}
			ADD_FAILURE() << "the IPU did not finish command " << std::hex << g_ipu.cmd.command << " sub_state " << g_ipu.cmd.sub_state
						  << " step " << g_ipu.cmd.step << " stalls " << g_ipu.cmd.input_stalled << g_ipu.cmd.output_stalled << " ctrl "
						  << IpuCtrl() << " ifc " << g_ipu.fifos.in.count << " pending " << g_ipu.sched.pending_mask << " ipu0 " << g_ipu.ipu0.chcr
						  << "/" << g_ipu.ipu0.qwc << " ipu1 " << g_ipu.ipu1.chcr << "/" << g_ipu.ipu1.qwc << " madr " << g_ipu.ipu1.madr << " bp " << g_ipu.bits.bit_position << " held " << g_ipu.bits.quadwords_held << " es " << es.size();
			failed = true;
		}
	};

	// The studio-range integer conversion, pixel by pixel.
	inline void YuvToRgb32(const uint8_t* mb8, uint8_t* rgb)
	{
		for (int y = 0; y < 16; y++)
		{
			for (int x = 0; x < 16; x++)
			{
				const int Y = mb8[16 * y + x], cb = mb8[256 + 8 * (y / 2) + x / 2] - 128, cr = mb8[320 + 8 * (y / 2) + x / 2] - 128;
				// All terms are at twice their final scale, and the + 1 and shift below halve them
				// with rounding. Y = 235 gives (596 * 219) >> 8 = 509, then 510 >> 1 = 255.
				const int L = (596 * (Y < 16 ? 0 : Y - 16)) >> 8;
				const int rc = (816 * cr) >> 8, gc = ((-200 * cb) >> 8) + ((-416 * cr) >> 8), bc = (1032 * cb) >> 8;
				auto clamp = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); };
				uint8_t* p = rgb + 4 * (16 * y + x);
				p[0] = clamp((L + rc + 1) >> 1);
				p[1] = clamp((L + gc + 1) >> 1);
				p[2] = clamp((L + bc + 1) >> 1);
				p[3] = 0x80;
			}
		}
	}

	constexpr int kDither[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};

	inline void PackRgb16(const uint8_t* rgb, uint16_t* out, bool dither)
	{
		for (int y = 0; y < 16; y++)
		{
			for (int x = 0; x < 16; x++)
			{
				const uint8_t* p = rgb + 4 * (16 * y + x);
				int c[3];
				for (int k = 0; k < 3; k++)
				{
					// The offset is added before the clamp, so 255 + 3 stays 255 and 2 - 4 becomes
					// 0 instead of wrapping.
					const int v = p[k] + (dither ? kDither[y & 3][x & 3] : 0);
					c[k] = v < 0 ? 0 : (v > 255 ? 255 : v);
				}
				// Red takes the low five bits, so (255, 128, 0) packs to 31 + (16 << 5) = 0x21F.
				// The top bit is set only for alpha 0x40, which YuvToRgb32 does not write.
				out[16 * y + x] = static_cast<uint16_t>((c[0] >> 3) | ((c[1] >> 3) << 5) | ((c[2] >> 3) << 10) | (p[3] == 0x40 ? 0x8000 : 0));
			}
		}
	}
} // namespace ipu_test
