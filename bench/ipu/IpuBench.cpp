// IDEC macroblocks per second through the registers and DMA channels against
// libavcodec's MPEG-2 decode with sws_scale to RGBA of the same picture (the
// IDEC's first picture checked against that decode); the
// inverse DCT and the colour stage per vector-ISA level against plain scalar
// forms of the same arithmetic.
#include "ipu/IpuState.h"
#include "ipu/qvipu.h"

#include "common/VectorIsa.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{
	// Times three stages, a whole picture, the inverse DCT and the colour conversion, as a
	// baseline and per vector level. For the picture, one encoded stream is copied into s_memory,
	// DecodeWithIdec drives the device's registers over it, and the macroblocks it writes back are
	// compared with ReferenceRgba before timing starts. The colour runs read and write the global
	// g_ipu and the picture runs share s_memory, so the benchmarks have to run one after another.
	// kRegistered adds them during static initialisation, before main looks for them.
	constexpr int kWidth = 320, kHeight = 240;
	constexpr int kMbw = kWidth / 16, kMbh = kHeight / 16;
	constexpr uint32_t kCmd = 0x10002000, kCtrl = 0x10002010, kIpu0 = 0x1000B000, kIpu1 = 0x1000B400;
	constexpr uint32_t kEsBase = 0x10000, kOutBase = 0x100000;

	// One intra picture, encoded in-process.
	const std::vector<uint8_t>& Picture()
	{
		// Built on first use and then shared, so the baseline, the reference and the IDEC runs
		// decode the same bytes. The stream stays empty if the encoder cannot be opened.
		static const std::vector<uint8_t> es = [] {
			std::vector<uint8_t> out;
			const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO);
			AVCodecContext* c = avcodec_alloc_context3(codec);
			c->width = kWidth;
			c->height = kHeight;
			c->time_base = {1, 25};
			c->pix_fmt = AV_PIX_FMT_YUV420P;
			c->gop_size = 1;
			c->bit_rate = 4000000;
			if (avcodec_open2(c, codec, nullptr) < 0)
				return out;
			AVFrame* f = av_frame_alloc();
			f->format = c->pix_fmt;
			f->width = kWidth;
			f->height = kHeight;
			av_frame_get_buffer(f, 0);
			// A fixed seed gives the same picture in each run. The noise of 0 to 15 on top of the
			// ramp leaves detail in the blocks: luma at x = 10, y = 5 is 30 + 5 plus noise, so 35
			// to 50.
			std::mt19937 rng(9);
			for (int p = 0; p < 3; p++)
			{
				const int w = p ? kWidth / 2 : kWidth, h = p ? kHeight / 2 : kHeight;
				for (int y = 0; y < h; y++)
					for (int x = 0; x < w; x++)
						f->data[p][y * f->linesize[p] + x] = static_cast<uint8_t>((x * 3 + y * (p + 1) + (rng() & 15)) & 0xFF);
			}
			f->pts = 0;
			AVPacket* pkt = av_packet_alloc();
			avcodec_send_frame(c, f);
			// A null frame puts the encoder into draining, so the loop below receives the packets
			// it still holds and then ends.
			avcodec_send_frame(c, nullptr);
			while (avcodec_receive_packet(c, pkt) == 0)
			{
				out.insert(out.end(), pkt->data, pkt->data + pkt->size);
				av_packet_unref(pkt);
			}
			av_packet_free(&pkt);
			av_frame_free(&f);
			avcodec_free_context(&c);
			return out;
		}();
		return es;
	}

	// libavcodec's decode of the picture as RGBA rows.
	std::vector<uint8_t> ReferenceRgba()
	{
		const auto& es = Picture();
		std::vector<uint8_t> rgba(kWidth * kHeight * 4);
		const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO);
		AVCodecContext* c = avcodec_alloc_context3(codec);
		c->thread_count = 1;
		avcodec_open2(c, codec, nullptr);
		AVPacket* pkt = av_packet_alloc();
		AVFrame* f = av_frame_alloc();
		SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, kWidth, kHeight, AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr);
		av_new_packet(pkt, static_cast<int>(es.size()));
		std::memcpy(pkt->data, es.data(), es.size());
		avcodec_send_packet(c, pkt);
		// Draining makes the decoder give up a picture it would otherwise hold back while waiting
		// for more input.
		avcodec_send_packet(c, nullptr);
		while (avcodec_receive_frame(c, f) == 0)
		{
			uint8_t* dst[1] = {rgba.data()};
			const int stride[1] = {kWidth * 4};
			sws_scale(sws, f->data, f->linesize, 0, kHeight, dst, stride);
		}
		sws_freeContext(sws);
		av_frame_free(&f);
		av_packet_free(&pkt);
		avcodec_free_context(&c);
		return rgba;
	}

	// The mean difference per colour channel between the IDEC's macroblocks
	// (16 x 16 RGBA32 each, in raster order) and libavcodec's picture.
	double MeanDifference(const uint8_t* out, const std::vector<uint8_t>& reference)
	{
		double sum = 0;
		for (int y = 0; y < kHeight; y++)
			for (int x = 0; x < kWidth; x++)
			{
				// A macroblock takes 16 * 16 * 4 = 1024 bytes, stored whole before the next one.
				// Pixel (17, 1) is in macroblock 1 at 1024 + 4 * (16 + 1) = 1092, whereas the
				// reference's plain rows have it at 4 * (320 + 17) = 1348.
				const uint8_t* p = out + 1024 * ((y / 16) * kMbw + x / 16) + 4 * (16 * (y % 16) + x % 16);
				const uint8_t* q = reference.data() + 4 * (y * kWidth + x);
				// Alpha is left out, because opaque is 0x80 in the colour stage's output but 255
				// in the scaler's.
				for (int k = 0; k < 3; k++)
					sum += std::abs(int(p[k]) - int(q[k]));
			}
		return sum / (3.0 * kWidth * kHeight);
	}

	// Rounding of the two inverse transforms and colour conversions differs
	// by a level or two; a wrong macroblock differs by tens.
	constexpr double kMeanDifferenceBound = 3.0;

	// The decoder, frame and scaler are set up once outside the loop, so an iteration pays for the
	// packet copy, the decode and the conversion to RGBA.
	void Baseline(benchmark::State& state)
	{
		const auto& es = Picture();
		const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO);
		AVCodecContext* c = avcodec_alloc_context3(codec);
		c->thread_count = 1;
		avcodec_open2(c, codec, nullptr);
		AVPacket* pkt = av_packet_alloc();
		AVFrame* f = av_frame_alloc();
		std::vector<uint8_t> rgba(kWidth * kHeight * 4);
		SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, kWidth, kHeight, AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr);
		for (auto _ : state)
		{
			av_new_packet(pkt, static_cast<int>(es.size()));
			std::memcpy(pkt->data, es.data(), es.size());
			avcodec_send_packet(c, pkt);
			// The decoder keeps its own reference to the data, so the packet can be released here
			// and allocated anew in the next iteration.
			av_packet_unref(pkt);
			avcodec_send_packet(c, nullptr);
			while (avcodec_receive_frame(c, f) == 0)
			{
				uint8_t* dst[1] = {rgba.data()};
				const int stride[1] = {kWidth * 4};
				sws_scale(sws, f->data, f->linesize, 0, kHeight, dst, stride);
			}
			// After the null packet the decoder accepts no more input until it is flushed; without
			// this, only the first iteration would decode anything.
			avcodec_flush_buffers(c);
			benchmark::DoNotOptimize(rgba.data());
		}
		state.SetItemsProcessed(state.iterations() * kMbw * kMbh);
		sws_freeContext(sws);
		av_frame_free(&f);
		av_packet_free(&pkt);
		avcodec_free_context(&c);
	}

	// Plays the guest's memory for both DMA channels. The stream has 0xF0000 bytes between kEsBase
	// and kOutBase, and the picture's 300 macroblocks of 1024 bytes end at 0x14B000, well within
	// the 4 MiB.
	std::vector<uint8_t> s_memory(4u << 20);

	// Runs the device in slices of cycles until the top bit of the control register clears or
	// qvipuRunCycles returns zero. Cycles run before the first look at that bit, so a command just
	// written gets time in any case.
	void Wait()
	{
		while (qvipuRunCycles(100000) && (qvipuRead32(kCtrl) & 0x80000000u))
		{
		}
	}

	void Command(uint32_t word)
	{
		qvipuWrite32(kCmd, word);
		Wait();
	}

	// The SDK's road through one picture: the matrix, then every slice.
	void DecodeWithIdec(size_t firstSlice, size_t esSize)
	{
		Command(0x00000000);
		// The default intra matrix, in the zigzag order of the scan in force.
		static const uint8_t kNatural[64] = {
			8, 16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34, 34, 38, 22, 22, 26, 27, 29, 34, 37, 40,
			22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};
		static const uint8_t kZigzag[64] = {
			0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6, 7, 14, 21, 28,
			35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
		uint8_t kMatrix[64];
		// Entry i of the upload is the coefficient the scan visits i-th: entry 2 is kNatural[8] =
		// 16 and entry 3 is kNatural[16] = 19.
		for (int i = 0; i < 64; i++)
			kMatrix[i] = kNatural[kZigzag[i]];
		// The 64 bytes go in as four quadwords, and have to be in the FIFO before SETIQ consumes
		// them.
		qvipuWriteInFifo(kMatrix, 4);
		Command(0x50000000);
		// DMA moves whole quadwords, so the transfer starts at the one holding the first slice and
		// this BCLR skips the bytes before it, in bits. For a slice at byte 37, the channel starts
		// at 32 and 5 * 8 = 40 bits are skipped. The position is set before the channel starts
		// feeding the FIFO.
		Command(static_cast<uint32_t>(firstSlice % 16) * 8);
		const uint32_t from = static_cast<uint32_t>(firstSlice / 16 * 16);
		qvipuWrite32(kIpu1 + 0x10, kEsBase + from);
		qvipuWrite32(kIpu1 + 0x20, static_cast<uint32_t>((esSize - from) / 16));
		qvipuWrite32(kIpu1, 0x100);
		for (;;)
		{
			// With a skip of zero this only looks at the next 32 bits. A slice start code reads as
			// 0x00000101 to 0x000001AF, its low byte being the row plus one; the appended
			// 0x000001B7 ends the loop.
			Command(0x40000000);
			const uint32_t sc = qvipuRead32(kCmd);
			if ((sc >> 8) != 1 || (sc & 0xFF) == 0 || (sc & 0xFF) > 0xAF)
				break;
			// Skips the 32 bits of the start code. The slice's quantiser code is then the top five
			// bits of the result.
			Command(0x40000020);
			const uint32_t qcode = qvipuRead32(kCmd) >> 27;
			// Skips those five bits and the one flag bit after them, then decodes the macroblock
			// address increment. An increment of 1 means column 0, hence the minus one.
			Command(0x30000006);
			const int mbx = static_cast<int>(qvipuRead32(kCmd) & 0xFFFF) - 1, mby = static_cast<int>(sc & 0xFF) - 1;
			// The output channel is aimed at this slice's first macroblock, with 64 quadwords for
			// each one left in the row, before IDEC starts to produce data. Start code 0x103 with
			// increment 1 gives row 2, column 0: address 0x100000 + 1024 * 40 = 0x10A000 and 1280
			// quadwords.
			qvipuWrite32(kIpu0 + 0x10, kOutBase + 1024u * static_cast<uint32_t>(mby * kMbw + mbx));
			qvipuWrite32(kIpu0 + 0x20, 64u * static_cast<uint32_t>(kMbw - mbx));
			qvipuWrite32(kIpu0, 0x100);
			Command(0x10000000 | (qcode << 16));
		}
	}

	void Idec(benchmark::State& state, int level)
	{
		std::vector<uint8_t> es = Picture();
		// A sequence end code stops the slice loop, as 0xB7 lies above the last slice code, 0xAF.
		for (uint8_t b : {0x00, 0x00, 0x01, 0xB7})
			es.push_back(b);
		// Rounds up to whole quadwords and adds two of zeros, so the quadword count in
		// DecodeWithIdec divides evenly: 1000 bytes become 1008 + 32 = 1040.
		es.resize((es.size() + 15) / 16 * 16 + 32, 0);
		std::memcpy(s_memory.data() + kEsBase, es.data(), es.size());
		size_t firstSlice = 0;
		for (size_t i = 0; i + 4 < es.size(); i++)
		{
			if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] >= 1 && es[i + 3] <= 0xAF)
			{
				firstSlice = i;
				break;
			}
		}
		VectorIsaLevel = level;
		QvipuConfig config{};
		config.translateAddress = [](void*, uint32_t address, uint32_t bytes, bool) -> void* {
			// Drops the top three address bits and aligns to a quadword; a range that would pass
			// the end of s_memory gets null.
			const uint32_t offset = address & 0x1FFFFFF0;
			return offset + bytes <= s_memory.size() ? s_memory.data() + offset : nullptr;
		};
		config.mapIdecQuantiserScale = 1;
		qvipuInit(&config);
		qvipuWrite32(kCtrl, 1u << 24);
		int interrupts = 0;
		config.context = &interrupts;
		config.onInterrupt = [](void* ctx) { ++*static_cast<int*>(ctx); };
		qvipuInit(&config);
		qvipuWrite32(kCtrl, 1u << 24);
		// Cleared so that a macroblock the device fails to write shows up in the comparison,
		// instead of pixels left by an earlier level's run.
		std::fill(s_memory.begin() + kOutBase, s_memory.begin() + kOutBase + 1024 * kMbw * kMbh, 0);
		DecodeWithIdec(firstSlice, es.size());
		const double difference = MeanDifference(s_memory.data() + kOutBase, ReferenceRgba());
		state.counters["mean_difference"] = difference;
		if (difference > kMeanDifferenceBound)
		{
			state.SkipWithError("the picture differs from libavcodec's decode");
			return;
		}
		// Drops the check decode's interrupts, so the test after the loop sees only the timed
		// ones. It expects one per command: 3 + 4 * 15 for the slices + 1 for the FDEC that meets
		// the end code, 64 per picture.
		interrupts = 0;
		for (auto _ : state)
		{
			DecodeWithIdec(firstSlice, es.size());
			benchmark::DoNotOptimize(s_memory.data());
		}
		// BCLR, SETIQ, BCLR, then per slice two FDECs, a VDEC and an IDEC.
		if (interrupts != static_cast<int>(state.iterations()) * (3 + 4 * kMbh + 1))
			state.SkipWithError("the picture did not decode");
		state.SetItemsProcessed(state.iterations() * kMbw * kMbh);
	}

	// The inverse DCT's arithmetic written plainly, as the scalar reference.
	void ReferenceIdct(int16_t* b)
	{
		// One 8-point pass, in place. Inputs are ordered by frequency 0, 2, 4, 6, 1, 3, 5, 7,
		// evens first, while outputs are in natural order. The factors are scaled by 2048. A lone
		// DC of 8 gives (8 * 2048 + 128) >> 8 = 64 along its row, then (64 + 32) * 2048 >> 17 = 1
		// down each column.
		auto pass = [](int32_t* e, int rounding, int shift, bool column) {
			const int32_t x0 = column ? (e[0] + 32) * 2048 : e[0] * 2048 + rounding;
			const int32_t t0 = x0 + e[2] * 2048, t1 = x0 - e[2] * 2048;
			const int32_t k = 1108 * (e[1] + e[3]);
			const int32_t t2 = k + 1568 * e[1], t3 = k - 3784 * e[3];
			const int32_t a0 = t0 + t2, a1 = t1 + t3, a2 = t1 - t3, a3 = t0 - t2;
			const int32_t k2 = 565 * (e[4] + e[7]), k3 = 2408 * (e[5] + e[6]);
			const int32_t u0 = k2 + 2276 * e[4], u1 = k2 - 3406 * e[7], u2 = k3 - 799 * e[6], u3 = k3 - 4017 * e[5];
			const int32_t b0 = u0 + u2, b3 = u1 + u3;
			// 181 / 256 approximates 1 / sqrt(2). The column pass shifts before multiplying, as
			// its larger values need the headroom in 32 bits; the order changes the low bits, so
			// the two forms are not interchangeable.
			const int32_t b1 = column ? 181 * (((u0 - u2) >> 8) + ((u1 - u3) >> 8)) : (181 * ((u0 - u2) + (u1 - u3))) >> 8;
			const int32_t b2 = column ? 181 * (((u0 - u2) >> 8) - ((u1 - u3) >> 8)) : (181 * ((u0 - u2) - (u1 - u3))) >> 8;
			const int32_t r[8] = {a0 + b0, a1 + b1, a2 + b2, a3 + b3, a3 - b3, a2 - b2, a1 - b1, a0 - b0};
			for (int i = 0; i < 8; i++)
				e[i] = r[i] >> shift;
		};
		int32_t e[8];
		for (int r = 0; r < 8; r++)
		{
			for (int i = 0; i < 8; i++)
				e[i] = b[8 * r + i];
			pass(e, 128, 8, false);
			for (int i = 0; i < 8; i++)
				b[8 * r + i] = static_cast<int16_t>(e[i]);
		}
		for (int c = 0; c < 8; c++)
		{
			for (int i = 0; i < 8; i++)
				e[i] = b[8 * i + c];
			pass(e, 0, 17, true);
			for (int i = 0; i < 8; i++)
				b[8 * i + c] = static_cast<int16_t>(e[i]);
		}
	}

	std::vector<std::array<int16_t, 64>> Blocks()
	{
		std::mt19937 rng(1);
		std::vector<std::array<int16_t, 64>> blocks(1024);
		for (auto& b : blocks)
		{
			b.fill(0);
			// At most 12 coefficients are set, from -256 to 255, since positions may repeat.
			for (int i = 0; i < 12; i++)
				b[rng() % 64] = static_cast<int16_t>(static_cast<int>(rng() % 512) - 256);
		}
		return blocks;
	}

	void Idct(benchmark::State& state, void (*idct)(int16_t*))
	{
		const auto source = Blocks();
		auto work = source;
		for (auto _ : state)
		{
			// The transform overwrites its blocks, so each iteration starts from a new copy. The
			// copy is timed in every variant alike.
			work = source;
			for (auto& b : work)
				idct(b.data());
			benchmark::DoNotOptimize(work.data());
		}
		state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(source.size()));
	}

	void ReferenceColour()
	{
		const uint8_t* mb8 = g_ipu.dec.mb.mb8;
		uint8_t* rgb = g_ipu.dec.mb.rgb32;
		static const int kDither[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};
		for (int y = 0; y < 16; y++)
		{
			for (int x = 0; x < 16; x++)
			{
				// mb8 holds 256 luma bytes, then 64 of Cb and 64 of Cr, each chroma sample
				// covering 2 x 2 pixels.
				const int Y = mb8[16 * y + x], cb = mb8[256 + 8 * (y / 2) + x / 2] - 128, cr = mb8[320 + 8 * (y / 2) + x / 2] - 128;
				// l is twice the final level, so the + 1 and >> 1 below round it. Y = 235 without
				// chroma gives (596 * 219) >> 8 = 509, then 510 >> 1 = 255.
				const int l = (596 * (Y < 16 ? 0 : Y - 16)) >> 8;
				const int v[3] = {(l + ((816 * cr) >> 8) + 1) >> 1, (l + ((-200 * cb) >> 8) + ((-416 * cr) >> 8) + 1) >> 1, (l + ((1032 * cb) >> 8) + 1) >> 1};
				uint8_t* p = rgb + 4 * (16 * y + x);
				int c[3];
				for (int k = 0; k < 3; k++)
				{
					p[k] = static_cast<uint8_t>(std::clamp(v[k], 0, 255));
					// Only the 16-bit result is dithered. A level of 6 becomes 9 >> 3 = 1 where
					// the offset is 3 and 2 >> 3 = 0 where it is -4; clamping keeps 255 + 3 from
					// overflowing five bits.
					c[k] = std::clamp(p[k] + kDither[y & 3][x & 3], 0, 255);
				}
				p[3] = 0x80;
				g_ipu.dec.mb.rgb16[16 * y + x] = static_cast<uint16_t>((c[0] >> 3) | ((c[1] >> 3) << 5) | ((c[2] >> 3) << 10));
			}
		}
	}

	// Dither takes rgb32 as its input, so the conversion has to run first. As template arguments,
	// the pair fits the plain void() signature that Colour calls.
	template <void (*YuvToRgb)(), void (*Dither)(const uint8_t*, uint16_t*, int)>
	void IsaColour()
	{
		YuvToRgb();
		Dither(g_ipu.dec.mb.rgb32, g_ipu.dec.mb.rgb16, 1);
	}

	void Colour(benchmark::State& state, void (*convert)())
	{
		std::mt19937 rng(2);
		// Random bytes also reach values outside the nominal video range, so the clamps are
		// exercised. One item is one macroblock.
		for (uint8_t& v : g_ipu.dec.mb.mb8)
			v = static_cast<uint8_t>(rng());
		for (auto _ : state)
		{
			convert();
			benchmark::DoNotOptimize(g_ipu.dec.mb.rgb16);
		}
		state.SetItemsProcessed(state.iterations());
	}

	// The initialiser is run for its side effect; the value is of no use. The detected level
	// indexes the tables, 0 for sse4 up to 2 for avx2, and levels above it are not registered
	// because the CPU could not run them.
	const int kRegistered = [] {
		const int level = DetectVectorIsaLevel();
		static const char* const kNames[] = {"sse4", "avx", "avx2"};
		static void (*const kIdct[])(int16_t*) = {&isa_sse4::IpuIdct, &isa_avx::IpuIdct, &isa_avx2::IpuIdct};
		static void (*const kColour[])() = {&IsaColour<&isa_sse4::IpuYuvToRgb, &isa_sse4::IpuDither>,
			&IsaColour<&isa_avx::IpuYuvToRgb, &isa_avx::IpuDither>};
		benchmark::RegisterBenchmark("IdecPicture/baseline", Baseline)->Unit(benchmark::kMicrosecond);
		benchmark::RegisterBenchmark("Idct/baseline", Idct, &ReferenceIdct);
		benchmark::RegisterBenchmark("Colour/baseline", Colour, &ReferenceColour);
		for (int l = 0; l <= level; l++)
		{
			benchmark::RegisterBenchmark((std::string("IdecPicture/") + kNames[l]).c_str(), Idec, l)->Unit(benchmark::kMicrosecond);
			benchmark::RegisterBenchmark((std::string("Idct/") + kNames[l]).c_str(), Idct, kIdct[l]);
			// The colour table has entries for the first two levels only.
			if (l < 2)
				benchmark::RegisterBenchmark((std::string("Colour/") + kNames[l]).c_str(), Colour, kColour[l]);
		}
		return 0;
	}();
} // namespace

BENCHMARK_MAIN();
