// MPEG-2 video through FFmpeg's decoder, parser and scaler, one decoder per
// guest handle, pictures as tight RGBA rows.

#include "runtime/mpeg/MpegService.h"
#include "common/Log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace
{
	// Counts per message kind over the whole process, not per decoder: both counters are shared by
	// all handles and nothing resets them, so a long run of broken packets goes quiet after 32
	// lines.
	constexpr int kMessageLimit = 32;
	std::atomic<int> g_rejectMessages{0};
	std::atomic<int> g_receiveMessages{0};

	// fetch_add returns the value before the increment, so calls 0 to 31 print and later ones only
	// count.
	void limitedMessage(std::atomic<int>& counter, const char* text, int code)
	{
		if (counter.fetch_add(1) < kMessageLimit)
			Log::WarningPrintf("[MPEG] %s%s\n", text, ffmpegErrorText(code).c_str());
	}

	// The service marks a missing time with a negative value, FFmpeg with AV_NOPTS_VALUE.
	// receivePictures maps the other way when it fills a picture.
	int64_t toAv(int64_t t) { return t < 0 ? AV_NOPTS_VALUE : t; }

	// FFmpeg's own messages (the decoder's here, the capture's encoders and
	// muxers, which load the same libavutil) go to the log rather than
	// straight to standard error. A message may come in pieces: a line is
	// written once its end arrives.
	void ffmpegLogLine(void* context, int level, const char* format, va_list args)
	{
		// FFmpeg hands a custom callback messages of every level, so the level set in
		// routeFfmpegLog has to be applied here.
		if (level > av_log_get_level())
			return;
		// Per thread, so that pieces logged by two threads at once can't be joined into one line.
		// The prefix flag must survive between calls too: av_log_format_line2 uses it to know
		// whether the next piece begins a line.
		thread_local std::string t_pending;
		thread_local int t_printPrefix = 1;
		char piece[1024];
		va_list copy;
		va_copy(copy, args);
		av_log_format_line2(context, level, format, copy, piece, sizeof(piece), &t_printPrefix);
		va_end(copy);
		t_pending += piece;
		// The 4096 limit writes out a line whose end never comes, instead of letting the buffer
		// grow.
		if (t_pending.empty() || (t_pending.back() != '\n' && t_pending.size() < 4096))
			return;
		while (!t_pending.empty() && (t_pending.back() == '\n' || t_pending.back() == '\r'))
			t_pending.pop_back();
		// FFmpeg's levels fall as severity rises, hence the <= tests. The piece that completes the
		// line decides the level of all of it.
		const LogLevel to = level <= AV_LOG_ERROR ? LOGLEVEL_ERROR
							: level <= AV_LOG_WARNING ? LOGLEVEL_WARNING
							: level <= AV_LOG_INFO	  ? LOGLEVEL_INFO
													  : LOGLEVEL_DEV;
		if (!t_pending.empty())
			Log::WriteLines(to, "[FFmpeg] " + t_pending + "\n");
		t_pending.clear();
	}

	void routeFfmpegLog()
	{
		// Run during static initialisation and again from each open(); the later calls change
		// nothing.
		static std::once_flag once;
		std::call_once(once, [] {
			av_log_set_level(AV_LOG_ERROR);
			av_log_set_callback(ffmpegLogLine);
		});
	}

	// Before any capture or decode starts.
	[[maybe_unused]] const bool s_ffmpegLogRouted = (routeFfmpegLog(), true);
} // namespace

std::string ffmpegErrorText(int code)
{
	char buffer[64];
	if (av_strerror(code, buffer, sizeof(buffer)) < 0)
		return "unknown FFmpeg error";
	return buffer;
}

// Returns the offset of the first believable sequence header, or -1. Start code bytes alone are
// not enough: both 12-bit sizes must be non-zero and the rate code 1 to 8, otherwise the search
// goes on. For 2D 01 E0 after the start code, the width is 0x2D << 4 | 0 = 720 and the height 1 <<
// 8 | 0xE0 = 480. A header with fewer than 8 bytes present is not found yet.
long findSequenceHeader(const uint8_t* bytes, size_t length)
{
	if (!bytes)
		return -1;
	for (size_t i = 0; i + 8 <= length; ++i)
	{
		if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1 || bytes[i + 3] != 0xB3)
			continue;
		const uint32_t h = (uint32_t(bytes[i + 4]) << 4) | (bytes[i + 5] >> 4);
		const uint32_t v = (uint32_t(bytes[i + 5] & 0x0F) << 8) | bytes[i + 6];
		const uint32_t code = bytes[i + 7] & 0x0F;
		if (h != 0 && v != 0 && code >= 1 && code <= 8)
			return static_cast<long>(i);
	}
	return -1;
}

MpegVideoDecoder::~MpegVideoDecoder() { close(); }

// Does nothing when already open, so submit calls it each time. m_opened is set only after the
// last step; failures after the parser exists go through close(), which leaves the object ready
// for another try.
bool MpegVideoDecoder::open()
{
	if (m_opened)
		return true;
	routeFfmpegLog();
	const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO);
	if (!codec)
	{
		Log::ErrorPrintf("[MPEG] FFmpeg MPEG-2 decoder not found.\n");
		return false;
	}
	m_parser = av_parser_init(AV_CODEC_ID_MPEG2VIDEO);
	if (!m_parser)
	{
		Log::ErrorPrintf("[MPEG] FFmpeg MPEG-video parser not found.\n");
		return false;
	}
	m_codecContext = avcodec_alloc_context3(codec);
	m_frame = av_frame_alloc();
	m_packet = av_packet_alloc();
	if (!m_codecContext || !m_frame || !m_packet)
	{
		Log::ErrorPrintf("[MPEG] failed to allocate FFmpeg decoder state.\n");
		close();
		return false;
	}
	// With one thread, decoding happens inside the send and receive calls and no pictures are held
	// back for frame threading.
	m_codecContext->thread_count = 1;
	m_codecContext->pkt_timebase = AVRational{1, 90000};
	m_codecContext->err_recognition = 0;
	m_codecContext->skip_frame = AVDISCARD_DEFAULT;
	const int r = avcodec_open2(m_codecContext, codec, nullptr);
	if (r < 0)
	{
		Log::ErrorPrintf("[MPEG] failed to open MPEG decoder: %s\n", ffmpegErrorText(r).c_str());
		close();
		return false;
	}
	m_opened = true;
	return true;
}

// Also cleans up a half-built decoder, so any pointer may be null here. The av_*_free calls and
// av_freep null their pointers themselves; the scaler and parser need it done by hand. Clearing
// m_drained lets a reopened decoder be flushed again.
void MpegVideoDecoder::close()
{
	if (m_scaler)
		sws_freeContext(m_scaler);
	m_scaler = nullptr;
	av_frame_free(&m_frame);
	av_packet_free(&m_packet);
	avcodec_free_context(&m_codecContext);
	if (m_parser)
		av_parser_close(m_parser);
	m_parser = nullptr;
	av_freep(&m_scaleBuffer);
	m_scaleBufferSize = 0;
	m_scalerWidth = 0;
	m_scalerHeight = 0;
	m_scalerFormat = -1;
	m_opened = false;
	m_drained = false;
}

// Sends one parsed picture and collects whatever comes out. False means the decoder can't go on
// and makes mpegFeedBitstream discard it; a packet FFmpeg rejects is only dropped, with true
// returned, so one damaged picture doesn't end the stream.
bool MpegVideoDecoder::sendParsed(const uint8_t* data, int size, int64_t pts, int64_t dts, MpegFrameQueue& queue)
{
	av_packet_unref(m_packet);
	const int a = av_new_packet(m_packet, size);
	if (a < 0)
	{
		Log::ErrorPrintf("[MPEG] failed to allocate packet: %s\n", ffmpegErrorText(a).c_str());
		return false;
	}
	std::memcpy(m_packet->data, data, static_cast<size_t>(size));
	m_packet->pts = pts;
	m_packet->dts = dts;
	int s = avcodec_send_packet(m_codecContext, m_packet);
	// EAGAIN here means that finished pictures must be taken out before more input fits, so drain
	// and offer the same packet once more.
	if (s == AVERROR(EAGAIN))
	{
		if (!receivePictures(queue))
		{
			av_packet_unref(m_packet);
			return false;
		}
		s = avcodec_send_packet(m_codecContext, m_packet);
	}
	av_packet_unref(m_packet);
	if (s >= 0 || s == AVERROR(EAGAIN))
		return receivePictures(queue);
	limitedMessage(g_rejectMessages, "decoder rejected packet, dropping: ", s);
	return true;
}

// Cuts the bytes into whole pictures with the parser, which keeps an unfinished one for the next
// call. A submission may therefore queue no picture, or one whose bytes began in an earlier
// submission.
bool MpegVideoDecoder::submit(const uint8_t* bytes, size_t length, MpegFrameQueue& queue, int64_t pts, int64_t dts)
{
	if (!bytes || length == 0)
		return true;
	if (!open())
		return false;
	int64_t curPts = toAv(pts);
	int64_t curDts = toAv(dts);
	m_padded.assign(length + AV_INPUT_BUFFER_PADDING_SIZE, 0);
	std::memcpy(m_padded.data(), bytes, length);
	bytes = m_padded.data();
	size_t pos = 0;
	for (;;)
	{
		uint8_t* out = nullptr;
		int outSize = 0;
		// The parser takes an int length; anything beyond INT_MAX is left for later rounds of the
		// loop.
		const int remaining = static_cast<int>(std::min<size_t>(length - pos, INT_MAX));
		const int used =
			av_parser_parse2(m_parser, m_codecContext, &out, &outSize, bytes + pos, remaining, curPts, curDts, 0);
		if (used < 0)
		{
			Log::ErrorPrintf("[MPEG] parser failed: %s\n", ffmpegErrorText(used).c_str());
			return false;
		}
		// Neither input used nor output made: another round would repeat this one forever.
		if (used == 0 && outSize == 0)
			return true;
		// The times belong to the start of this submission. Once the parser has taken them they
		// are withdrawn, or later pictures in the same bytes would carry them as well.
		if (used > 0)
		{
			curPts = AV_NOPTS_VALUE;
			curDts = AV_NOPTS_VALUE;
		}
		if (outSize > 0 && !sendParsed(out, outSize, m_parser->pts, m_parser->dts, queue))
			return false;
		if (static_cast<size_t>(used) >= length - pos)
			return true;
		pos += static_cast<size_t>(used);
	}
}

// Takes pictures until the decoder wants input or has ended. A decoding error costs only the
// picture and still returns true; an unusable size or a scaler failure returns false.
bool MpegVideoDecoder::receivePictures(MpegFrameQueue& queue)
{
	for (;;)
	{
		const int r = avcodec_receive_frame(m_codecContext, m_frame);
		if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
			return true;
		if (r < 0)
		{
			limitedMessage(g_receiveMessages, "decoder receive failed, dropping: ", r);
			return true;
		}
		const int w = m_frame->width;
		const int h = m_frame->height;
		if (w < 1 || h < 1 || m_frame->format < 0)
		{
			av_frame_unref(m_frame);
			return false;
		}
		// The scaler is reused from picture to picture and rebuilt only when size or pixel format
		// changes.
		if (m_scaler && (m_scalerWidth != w || m_scalerHeight != h || m_scalerFormat != m_frame->format))
		{
			sws_freeContext(m_scaler);
			m_scaler = nullptr;
		}
		if (!m_scaler)
		{
			m_scaler = sws_getContext(w, h, static_cast<AVPixelFormat>(m_frame->format), w, h, AV_PIX_FMT_RGBA,
				SWS_BILINEAR, nullptr, nullptr, nullptr);
			if (!m_scaler)
			{
				Log::ErrorPrintf("[MPEG] failed to create FFmpeg scaler.\n");
				av_frame_unref(m_frame);
				return false;
			}
			m_scalerWidth = w;
			m_scalerHeight = h;
			m_scalerFormat = m_frame->format;
		}
		// Rows are rounded up to 64 bytes: a width of 500 has 2000 tight bytes and a stride of
		// 2048. The further 64 bytes leave room behind the last row.
		const size_t tight = static_cast<size_t>(w) * 4;
		const size_t stride = (tight + 63) & ~size_t(63);
		const size_t need = stride * static_cast<size_t>(h) + 64;
		if (m_scaleBufferSize < need)
		{
			av_freep(&m_scaleBuffer);
			m_scaleBuffer = static_cast<uint8_t*>(av_malloc(need));
			m_scaleBufferSize = m_scaleBuffer ? need : 0;
			if (!m_scaleBuffer)
			{
				Log::ErrorPrintf("[MPEG] failed to create FFmpeg scaler.\n");
				av_frame_unref(m_frame);
				return false;
			}
		}
		MpegDecodedFrame picture;
		picture.width = w;
		picture.height = h;
		picture.repeat = m_frame->repeat_pict < 1 ? 0 : m_frame->repeat_pict;
		// Back to the service's own mark, -1, for a picture without a time.
		picture.pts = m_frame->best_effort_timestamp == AV_NOPTS_VALUE ? -1 : m_frame->best_effort_timestamp;
		uint8_t* dst[4] = {m_scaleBuffer, nullptr, nullptr, nullptr};
		int dstStride[4] = {static_cast<int>(stride), 0, 0, 0};
		const int rows = sws_scale(m_scaler, m_frame->data, m_frame->linesize, 0, h, dst, dstStride);
		if (rows < 1)
		{
			Log::ErrorPrintf("[MPEG] FFmpeg scaler produced no rows.\n");
			av_frame_unref(m_frame);
			return false;
		}
		picture.rgba.assign(tight * static_cast<size_t>(h), 0);
		for (int y = 0; y < h; ++y)
			std::memcpy(picture.rgba.data() + tight * y, m_scaleBuffer + stride * y, tight);
		queue.push_back(std::move(picture));
		av_frame_unref(m_frame);
	}
}

// Gets out the pictures still held back at the end of a stream. The empty parse releases the
// picture whose end the parser had not yet seen; the null packet then puts the decoder into
// draining, after which it takes no packets until closed and reopened. m_drained makes a second
// flush a harmless success.
bool MpegVideoDecoder::flush(MpegFrameQueue& queue)
{
	if (!m_opened || m_drained)
		return true;
	uint8_t* out = nullptr;
	int outSize = 0;
	av_parser_parse2(m_parser, m_codecContext, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
	if (outSize > 0 && !sendParsed(out, outSize, m_parser->pts, m_parser->dts, queue))
		return false;
	const int r = avcodec_send_packet(m_codecContext, nullptr);
	if (r >= 0 || r == AVERROR_EOF)
	{
		const bool ok = receivePictures(queue);
		m_drained = true;
		return ok;
	}
	Log::ErrorPrintf("[MPEG] decoder flush failed: %s\n", ffmpegErrorText(r).c_str());
	return false;
}

// After a reset or failure the bytes are collected until a believable sequence header turns up,
// and decoding starts there with a new decoder. Otherwise they go straight to the current one.
void mpegFeedBitstream(MpegHandleState& state, const uint8_t* bytes, size_t length, int64_t pts, int64_t dts)
{
	if (!bytes || length == 0)
		return;
	state.hasData = true;
	trackFrameRate(state, bytes, length);
	const uint8_t* data = bytes;
	size_t size = length;
	if (state.resync)
	{
		state.resyncBuffer.insert(state.resyncBuffer.end(), bytes, bytes + length);
		if (state.resyncBuffer.size() > 0x200000)
			state.resyncBuffer.erase(state.resyncBuffer.begin(), state.resyncBuffer.end() - 3);
		const long at = findSequenceHeader(state.resyncBuffer.data(), state.resyncBuffer.size());
		if (at < 0)
			return;
		state.resyncBuffer.erase(state.resyncBuffer.begin(), state.resyncBuffer.begin() + at);
		// The frame period survives a resync, with two vsyncs standing in for zero, but the due
		// times and the time base are dropped because they refer to the stream before the break.
		if (state.framePeriod == 0)
			state.framePeriod = 2 * kMpegClockOne;
		state.nextDue = kMpegClockNone;
		state.endDue = kMpegClockNone;
		state.basePts = -1;
		state.baseTime = 0;
		state.resync = false;
		state.decoder.reset();
		state.decoded.clear();
		// From here data points into resyncBuffer, which is why it is cleared only after submit
		// has returned.
		data = state.resyncBuffer.data();
		size = state.resyncBuffer.size();
	}
	// Describes the latest bytes only: a further piece without an end code (00 00 01 B7) clears
	// the flag again.
	state.sequenceEndSeen = false;
	for (size_t i = 0; i + 4 <= size; ++i)
		if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB7)
		{
			state.sequenceEndSeen = true;
			state.generation = mpegRegistry().streamGeneration;
			break;
		}
	if (!state.decoder)
		state.decoder = std::make_unique<MpegVideoDecoder>();
	const bool timed = mpegStatsEnabled();
	const auto start = std::chrono::steady_clock::now();
	const bool ok = state.decoder->submit(data, size, state.decoded, pts, dts);
	if (timed)
		mpegStats().decodeMicros += static_cast<uint64_t>(
			std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
	if (ok)
	{
		state.resyncBuffer.clear();
		// With the stream already ended, no later bytes will push out the last pictures, so they
		// are drained at once.
		if (state.ended)
			state.decoder->flush(state.decoded);
	}
	else
	{
		// Start over at the next sequence header. Pictures already decoded stay queued until that
		// header is found.
		state.decoder.reset();
		state.resync = true;
		state.resyncBuffer.clear();
	}
}
