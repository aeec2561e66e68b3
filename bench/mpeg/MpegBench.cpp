// The movie frame path (parse, decode, RGBA, strip copy) against bare
// libavcodec decoding of the same stream; the strip copy and demultiplexing
// against memcpy of the same bytes.
#include "runtime/mpeg/MpegService.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>
#include <mutex>
#include <random>
#include <vector>

namespace
{
	// Both frame rows report kFrames items an iteration, and the encoder is fed exactly that many
	// pictures, so the count is changed here alone. Width and height must stay even, because the
	// chroma planes are filled at half of each.
	constexpr int kWidth = 320, kHeight = 240, kFrames = 12;

	// A GOP with B-frames, encoded in-process.
	const std::vector<uint8_t>& Stream()
	{
		// The static is built on the first call, and callers take the reference before their timed
		// loops, so encoding is never measured. Both frame rows then decode identical bytes.
		static const std::vector<uint8_t> es = [] {
			std::vector<uint8_t> out;
			const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO);
			AVCodecContext* c = avcodec_alloc_context3(codec);
			c->width = kWidth;
			c->height = kHeight;
			c->time_base = {1, 25};
			c->framerate = {25, 1};
			c->pix_fmt = AV_PIX_FMT_YUV420P;
			// Twelve pictures at this distance span more than one GOP, and the B-frames make coded
			// order differ from display order. Encoder and decoder therefore both hold pictures
			// back and need draining.
			c->gop_size = 6;
			c->max_b_frames = 2;
			c->bit_rate = 2000000;
			if (avcodec_open2(c, codec, nullptr) < 0)
				return out;
			AVFrame* f = av_frame_alloc();
			f->format = c->pix_fmt;
			f->width = kWidth;
			f->height = kHeight;
			av_frame_get_buffer(f, 0);
			AVPacket* pkt = av_packet_alloc();
			// The fixed seed gives the same noise on every run, so the picture content does not
			// vary between measurements.
			std::mt19937 rng(22);
			// The loop runs one step past the last picture: at n == kFrames it sends a null frame,
			// which makes the encoder release the pictures it still holds.
			for (int n = 0; n <= kFrames; n++)
			{
				if (n < kFrames)
				{
					// The encoder may still refer to the buffer of an earlier frame. Without this
					// call, painting the next picture could alter one that is waiting to be coded.
					av_frame_make_writable(f);
					for (int p = 0; p < 3; p++)
					{
						const int w = p ? kWidth / 2 : kWidth, h = p ? kHeight / 2 : kHeight;
						// Rows are addressed through linesize, which can exceed w through padding.
						// The pattern drifts by 3, 6 and 9 levels a picture in planes 0, 1 and 2:
						// x=10, y=5, n=2, p=1 gives 20+5+12=37, plus noise of 0 to 7.
						for (int y = 0; y < h; y++)
							for (int x = 0; x < w; x++)
								f->data[p][y * f->linesize[p] + x] =
									static_cast<uint8_t>((x * 2 + y + n * 3 * (p + 1) + (rng() & 7)) & 0xFF);
					}
					f->pts = n;
				}
				avcodec_send_frame(c, n < kFrames ? f : nullptr);
				// One frame sent may yield no packet or several, so this reads until the encoder
				// has nothing ready.
				while (avcodec_receive_packet(c, pkt) == 0)
				{
					out.insert(out.end(), pkt->data, pkt->data + pkt->size);
					av_packet_unref(pkt);
				}
			}
			av_packet_free(&pkt);
			av_frame_free(&f);
			avcodec_free_context(&c);
			return out;
		}();
		return es;
	}

	// Parser and decoder are created and freed inside the timed loop, matching the fresh handle
	// state that FramePath makes in each iteration. Decoded pictures are dropped without colour
	// conversion or copying.
	void FrameBaseline(benchmark::State& state)
	{
		const auto& es = Stream();
		for (auto _ : state)
		{
			const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO);
			AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_MPEG2VIDEO);
			AVCodecContext* c = avcodec_alloc_context3(codec);
			c->thread_count = 1;
			avcodec_open2(c, codec, nullptr);
			AVPacket* pkt = av_packet_alloc();
			AVFrame* f = av_frame_alloc();
			int frames = 0;
			auto drain = [&] {
				while (avcodec_receive_frame(c, f) == 0)
				{
					++frames;
					av_frame_unref(f);
				}
			};
			const uint8_t* p = es.data();
			int left = static_cast<int>(es.size());
			while (left > 0)
			{
				uint8_t* out = nullptr;
				int size = 0;
				// The parser may consume input without completing a picture, in which case size
				// stays 0. It may also stop before the end of the input, so the pointer and the
				// remaining count advance by what it used.
				const int used = av_parser_parse2(parser, c, &out, &size, p, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
				p += used;
				left -= used;
				if (size > 0)
				{
					pkt->data = out;
					pkt->size = size;
					avcodec_send_packet(c, pkt);
					drain();
				}
			}
			uint8_t* out = nullptr;
			int size = 0;
			// Empty input signals the end of the stream. The parser then hands over the last
			// picture, whose end no later start code has marked.
			av_parser_parse2(parser, c, &out, &size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
			if (size > 0)
			{
				pkt->data = out;
				pkt->size = size;
				avcodec_send_packet(c, pkt);
			}
			// A null packet switches the decoder to draining, so the pictures kept for reordering
			// come out in the last drain call.
			avcodec_send_packet(c, nullptr);
			drain();
			benchmark::DoNotOptimize(frames);
			av_frame_free(&f);
			// The packet only borrowed its bytes from the parse step and never owned them, so the
			// pointer is dropped before the packet is freed.
			pkt->data = nullptr;
			pkt->size = 0;
			av_packet_free(&pkt);
			avcodec_free_context(&c);
			av_parser_close(parser);
		}
		state.SetItemsProcessed(state.iterations() * kFrames);
	}

	void FramePath(benchmark::State& state)
	{
		const auto& es = Stream();
		std::vector<uint8_t> ram(0x400000);
		for (auto _ : state)
		{
			std::lock_guard<std::mutex> lock(mpegMutex);
			MpegHandleState s;
			mpegFeedBitstream(s, es.data(), es.size(), -1, -1);
			// The flush has to follow the feed and precede the copy loop, so that pictures still
			// held for reordering are in s.decoded as well.
			s.decoder->flush(s.decoded);
			for (const MpegDecodedFrame& f : s.decoded)
				copyPictureToGuest(ram.data(), 0x100000, f);
			benchmark::DoNotOptimize(ram.data());
		}
		state.SetItemsProcessed(state.iterations() * kFrames);
	}

	// The strip copy's picture: with its copy it stays well inside the
	// second-level cache (1 MiB a core here) and outside the first, so the
	// row and its baseline read and write at one cache level every run. A
	// full 320x240 picture and its copy (600 KiB) sat at that cache's edge.
	constexpr int kCopyWidth = 240, kCopyHeight = 160;

	MpegDecodedFrame Picture()
	{
		MpegDecodedFrame f;
		f.width = kCopyWidth;
		f.height = kCopyHeight;
		// This gives 240 x 160 x 4 = 153,600 bytes, so a picture and its copy take 300 KiB.
		f.rgba.assign(static_cast<size_t>(kCopyWidth) * kCopyHeight * 4, 0x5A);
		return f;
	}

	void CopyBaseline(benchmark::State& state)
	{
		const MpegDecodedFrame f = Picture();
		std::vector<uint8_t> ram(0x400000);
		for (auto _ : state)
		{
			std::memcpy(ram.data() + 0x100000, f.rgba.data(), f.rgba.size());
			benchmark::ClobberMemory();
		}
		state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.rgba.size()));
	}

	void CopyStrips(benchmark::State& state)
	{
		const MpegDecodedFrame f = Picture();
		std::vector<uint8_t> ram(0x400000);
		for (auto _ : state)
		{
			copyPictureToGuest(ram.data(), 0x100000, f);
			benchmark::ClobberMemory();
		}
		state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.rgba.size()));
	}

	// Audio PES packets of 2 KiB behind MPEG-2 pack headers, as a movie's
	// sound stream arrives.
	std::vector<uint8_t> ProgramStream()
	{
		std::vector<uint8_t> out;
		for (int n = 0; n < 256; ++n)
		{
			const uint8_t pack[14] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8};
			out.insert(out.end(), pack, pack + 14);
			const size_t payload = 2048 - 14 - 9;
			// The length field counts the three header bytes after it as well as the payload: 2025
			// + 3 = 2028 = 0x07EC, stored high byte first. Each pack and its packet make 2048
			// bytes, 512 KiB over all 256.
			const size_t l = payload + 3;
			const uint8_t head[9] = {0, 0, 1, 0xC0, static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l), 0x80, 0, 0};
			out.insert(out.end(), head, head + 9);
			// The fill byte changes with each packet and wraps to 0 at n = 239.
			out.insert(out.end(), payload, static_cast<uint8_t>(0x11 + n));
		}
		return out;
	}

	void DemuxBaseline(benchmark::State& state)
	{
		const std::vector<uint8_t> ps = ProgramStream();
		std::vector<uint8_t> dst(ps.size());
		for (auto _ : state)
		{
			std::memcpy(dst.data(), ps.data(), ps.size());
			benchmark::ClobberMemory();
		}
		state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ps.size()));
	}

	void Demux(benchmark::State& state)
	{
		const std::vector<uint8_t> ps = ProgramStream();
		std::vector<uint8_t> ram(0x400000);
		std::memcpy(ram.data() + 0x100000, ps.data(), ps.size());
		constexpr uint32_t kHandle = 0x80000;
		{
			// The inner scope releases the lock before the loop, which takes the same mutex in
			// each iteration. Holding it any longer would lock a std::mutex twice on one thread.
			std::lock_guard<std::mutex> lock(mpegMutex);
			MpegRegisteredCallback cb;
			cb.kind = 5;
			cb.function = 0x150000;
			cb.isStream = true;
			cb.matchValue = 0xC000000000ull;
			// The mask keeps only bits 32 to 39, where the value holds 0xC0, the stream id byte
			// that ProgramStream writes in its packet headers.
			cb.matchMask = 0xFF00000000ull;
			mpegRegistry().callbacks[kHandle].push_back(cb);
		}
		std::vector<MpegStreamCallbackEvent> events;
		for (auto _ : state)
		{
			std::lock_guard<std::mutex> lock(mpegMutex);
			// Clearing keeps the vector's capacity, so later iterations can reuse the storage, and
			// events do not pile up across iterations.
			events.clear();
			appendGuestBytes(kHandle, ram.data(), 0x100000, ps.size(), events, true);
			benchmark::DoNotOptimize(events.data());
		}
		state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ps.size()));
		resetMpegState();
	}
} // namespace

BENCHMARK(FrameBaseline)->Name("FramePath/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(FramePath)->Name("FramePath/mpeg")->Unit(benchmark::kMillisecond);
BENCHMARK(CopyBaseline)->Name("CopyPicture/baseline");
BENCHMARK(CopyStrips)->Name("CopyPicture/strips");
BENCHMARK(DemuxBaseline)->Name("Demux/baseline");
BENCHMARK(Demux)->Name("Demux/nvs");

BENCHMARK_MAIN();
