// Video and audio capture through FFmpeg loaded at run time. Frames are copied
// into download textures on the GS thread and converted, encoded and written
// by the encoder thread.

#include "GS/Renderers/Common/GSCapture.h"
#include "common/Threading.h"
#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Common/GSDevice.h"

#include "GS/Util/GSConfig.h"

#include "common/Log.h"
#include "common/PathUtil.h"
#include "common/SharedLibrary.h"
#include "common/TextUtil.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <fmt/format.h>

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <thread>
#include <vector>

// The entry points, by library, in the order they are resolved.
#define CAPTURE_AVCODEC(X) \
	X(avcodec_find_encoder_by_name) X(avcodec_find_encoder) X(avcodec_alloc_context3) X(avcodec_open2) X(avcodec_free_context) \
	X(avcodec_send_frame) X(avcodec_receive_packet) X(avcodec_parameters_from_context) X(avcodec_get_hw_config) X(av_codec_iterate) \
	X(av_packet_alloc) X(av_packet_free) X(av_packet_rescale_ts) X(av_packet_unref)
// A name added to one of these lists becomes both a member of Api and a symbol that LoadFFmpeg
// looks up; if it can't be found, the whole load fails.
#define CAPTURE_AVFORMAT(X) \
	X(avformat_alloc_output_context2) X(avformat_new_stream) X(avformat_write_header) X(av_guess_format) X(av_interleaved_write_frame) \
	X(av_write_trailer) X(avformat_free_context) X(avformat_query_codec) X(avio_open) X(avio_closep)
#define CAPTURE_AVUTIL(X) \
	X(av_channel_layout_default) X(av_channel_layout_copy) X(av_opt_set_chlayout) X(av_frame_alloc) X(av_frame_get_buffer) \
	X(av_frame_free) X(av_frame_make_writable) X(av_strerror) X(av_reduce) X(av_dict_parse_string) X(av_dict_get) X(av_dict_free) \
	X(av_opt_set_int) X(av_opt_set_sample_fmt) X(av_compare_ts) X(av_get_bytes_per_sample) X(av_sample_fmt_is_planar) X(av_d2q) \
	X(av_hwdevice_get_type_name) X(av_hwdevice_ctx_create) X(av_hwframe_ctx_alloc) X(av_hwframe_ctx_init) \
	X(av_hwframe_transfer_data) X(av_hwframe_get_buffer) X(av_buffer_ref) X(av_buffer_unref) X(av_get_pix_fmt_name)
#define CAPTURE_SWSCALE(X) X(sws_getCachedContext) X(sws_scale) X(sws_freeContext)
#define CAPTURE_SWRESAMPLE(X) X(swr_alloc) X(swr_init) X(swr_free) X(swr_convert) X(swr_next_pts)

namespace
{
	// The code reads and writes FFmpeg structures directly, and their layout is tied to the major
	// version. These numbers must therefore match the headers the program is built with.
	constexpr int AVCODEC_MAJOR = 59, AVFORMAT_MAJOR = 59, AVUTIL_MAJOR = 57, SWSCALE_MAJOR = 6, SWRESAMPLE_MAJOR = 4;
	// Copies left unmapped before the oldest is mapped. The delay gives the GPU time to finish, so
	// mapping is less likely to stall.
	constexpr u32 MAX_PENDING_FRAMES = 3;
	// Must stay above MAX_PENDING_FRAMES: the slots beyond those waiting to be mapped are the ones
	// the encoder can hold, here three.
	constexpr u32 NUM_FRAMES_IN_FLIGHT = 6;
	// Counted in stereo frames, not floats, so the ring holds twice as many values. At 48000 Hz it
	// covers a tenth of a second.
	constexpr u32 AUDIO_BUFFER_SIZE = 4800;
	constexpr u32 AUDIO_CHANNELS = 2;

	struct Api
	{
// Takes the pointer type from the FFmpeg header, so calls through Api are checked like direct
// ones.
#define CAPTURE_DECLARE(name) decltype(&::name) name = nullptr;
		CAPTURE_AVCODEC(CAPTURE_DECLARE)
		CAPTURE_AVFORMAT(CAPTURE_DECLARE)
		CAPTURE_AVUTIL(CAPTURE_DECLARE)
		CAPTURE_SWSCALE(CAPTURE_DECLARE)
		CAPTURE_SWRESAMPLE(CAPTURE_DECLARE)
#undef CAPTURE_DECLARE
	};

	// Loader state.
	std::mutex s_load_mutex;
	// Guarded by s_load_mutex. While it is false the pointers in s_api are null and must not be
	// called.
	bool s_library_loaded = false;
	std::string s_library_dir;
	SharedLibrary s_avcodec, s_avformat, s_avutil, s_swscale, s_swresample;
	Api s_api;

	// One slot of the frame ring. It moves from Unused to NeedsMap to NeedsEncoding and back; the
	// state tells which thread may touch the texture while s_lock is released.
	struct PendingFrame
	{
		enum class State : u8
		{
			Unused,
			// The copy has been issued, and the slot belongs to the delivering thread.
			NeedsMap,
			// The slot belongs to the encoder thread until it sets Unused again.
			NeedsEncoding,
		};
		std::unique_ptr<GSDownloadTexture> tex;
		// Frame number since the capture began, in units of the video codec's time base.
		s64 pts = 0;
		State state = State::Unused;
	};

	// Capture state, under s_lock.
	std::mutex s_lock;
	// Wakes the encoder, for a mapped frame or for the end of the capture.
	std::condition_variable s_frame_ready_cv;
	// Signalled after a slot is released; both a delivery that ran into a busy slot and the end of
	// a capture wait on it.
	std::condition_variable s_frame_encoded_cv;
	bool s_capturing = false;
	// Set by the encoder thread. It doesn't end the capture itself: the next delivered frame, or
	// EndCapture, does the teardown.
	std::atomic_bool s_encoding_error{false};
	std::string s_filename;
	// The encoded size, a multiple of 8. Delivered textures may differ from it and are scaled.
	GSTexture::Size s_size;
	std::thread s_encoder_thread;

	AVFormatContext* s_format_context = nullptr;
	AVCodecContext* s_video_codec_context = nullptr;
	AVStream* s_video_stream = nullptr;
	AVFrame* s_converted_video_frame = nullptr;
	AVFrame* s_hw_video_frame = nullptr;
	AVPacket* s_video_packet = nullptr;
	SwsContext* s_sws_context = nullptr;
	AVDictionary* s_video_dict = nullptr;
	AVBufferRef* s_video_hw_context = nullptr;
	AVBufferRef* s_video_hw_frames = nullptr;
	s64 s_next_video_pts = 0;

	AVCodecContext* s_audio_codec_context = nullptr;
	AVStream* s_audio_stream = nullptr;
	AVFrame* s_converted_audio_frame = nullptr;
	AVPacket* s_audio_packet = nullptr;
	SwrContext* s_swr_context = nullptr;
	AVDictionary* s_audio_dict = nullptr;
	// Counted in samples, as the audio time base is 1 / sample rate.
	s64 s_next_audio_pts = 0;
	u32 s_audio_sample_size = 0;
	u32 s_audio_frame_size = 0;
	// How far the current audio frame is filled. It survives between calls, so one encoder frame
	// can be collected over several video frames.
	u32 s_audio_frame_pos = 0;
	bool s_audio_frame_planar = false;

	std::array<PendingFrame, NUM_FRAMES_IN_FLIGHT> s_pending_frames;
	// The ring has three cursors that advance in the same order: copy, map, encode. The two
	// pending counts are the distances between them.
	u32 s_pending_frames_pos = 0;
	u32 s_frames_pending_map = 0;
	u32 s_frames_map_consume_pos = 0;
	u32 s_frames_pending_encode = 0;
	u32 s_frames_encode_consume_pos = 0;

	// The audio ring: one producer (the sound thread) and the encoder.
	std::vector<float> s_audio_buffer;
	std::mutex s_audio_write_mutex;
	u32 s_audio_buffer_read_pos = 0;
	u32 s_audio_buffer_write_pos = 0;
	// The only ring value both sides update. Adding to it publishes written samples and
	// subtracting frees the space again.
	std::atomic<u32> s_audio_buffer_size{0};
	std::atomic<u64> s_audio_dropped{0};

	// Clears the entry points before closing the libraries, so no pointer into a closed one
	// remains.
	void UnloadFFmpeg()
	{
		s_api = Api{};
		s_swresample.Close();
		s_swscale.Close();
		s_avutil.Close();
		s_avformat.Close();
		s_avcodec.Close();
	}

	// Looks in the configured directory if one is set, otherwise leaves the search to the system's
	// loader.
	bool OpenLibrary(SharedLibrary& lib, const char* name, int major)
	{
		std::string file = SharedLibrary::GetVersionedFilename(name, major);
		if (!s_library_dir.empty())
			file = PathUtil::Join(s_library_dir, file);
		if (!lib.Open(file, nullptr))
			return false;
		// The codec libraries keep one-time state that a real unload would
		// leak on every capture; they stay mapped once loaded, and unloading
		// only drops our handles and entry points.
		dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
		return true;
	}

	// Loads all five libraries and resolves every entry point, or keeps nothing. It returns at
	// once when they are already loaded. The lock is released before the error is reported.
	bool LoadFFmpeg(bool report_errors)
	{
		{
			std::lock_guard lock(s_load_mutex);
			if (s_library_loaded)
				return true;
			// avutil comes first because the other libraries depend on it.
			bool ok = OpenLibrary(s_avutil, "avutil", AVUTIL_MAJOR) && OpenLibrary(s_avcodec, "avcodec", AVCODEC_MAJOR) &&
					  OpenLibrary(s_avformat, "avformat", AVFORMAT_MAJOR) && OpenLibrary(s_swscale, "swscale", SWSCALE_MAJOR) &&
					  OpenLibrary(s_swresample, "swresample", SWRESAMPLE_MAJOR);
// Once ok is false, the remaining lookups are skipped, so one missing symbol is enough to reject
// the set.
#define CAPTURE_RESOLVE(lib) [&](auto& ptr, const char* sym) { ok = ok && lib.GetSymbol(sym, &ptr); }
			auto codec = CAPTURE_RESOLVE(s_avcodec);
			auto format = CAPTURE_RESOLVE(s_avformat);
			auto util = CAPTURE_RESOLVE(s_avutil);
			auto scale = CAPTURE_RESOLVE(s_swscale);
			auto resample = CAPTURE_RESOLVE(s_swresample);
#undef CAPTURE_RESOLVE
#define CAPTURE_GET_CODEC(name) codec(s_api.name, #name);
#define CAPTURE_GET_FORMAT(name) format(s_api.name, #name);
#define CAPTURE_GET_UTIL(name) util(s_api.name, #name);
#define CAPTURE_GET_SCALE(name) scale(s_api.name, #name);
#define CAPTURE_GET_RESAMPLE(name) resample(s_api.name, #name);
			CAPTURE_AVCODEC(CAPTURE_GET_CODEC)
			CAPTURE_AVFORMAT(CAPTURE_GET_FORMAT)
			CAPTURE_AVUTIL(CAPTURE_GET_UTIL)
			CAPTURE_SWSCALE(CAPTURE_GET_SCALE)
			CAPTURE_SWRESAMPLE(CAPTURE_GET_RESAMPLE)
			if (ok)
			{
				s_library_loaded = true;
				return true;
			}
			// Also reached when just some of the libraries opened; it drops those handles and the
			// pointers found so far.
			UnloadFFmpeg();
		}
		if (report_errors)
		{
			EmuHost::ReportError("Failed to load FFmpeg",
				fmt::format("You may be missing one or more files, or are using the incorrect version. This build of Brontal requires:\n"
							"  libavcodec: {}\n  libavformat: {}\n  libavutil: {}\n  libswscale: {}\n  libswresample: {}\n\n"
							"Please see our official documentation for more information.",
					AVCODEC_MAJOR, AVFORMAT_MAJOR, AVUTIL_MAJOR, SWSCALE_MAJOR, SWRESAMPLE_MAJOR));
		}
		return false;
	}

	void LogAVError(int errnum, const char* format, ...) __attribute__((format(printf, 2, 3)));
	// Shows the formatted text followed by FFmpeg's description and the code in parentheses. The
	// description is left out when av_strerror isn't loaded.
	void LogAVError(int errnum, const char* format, ...)
	{
		va_list ap;
		va_start(ap, format);
		const std::string msg = TextUtil::FormatToStringV(format, ap);
		va_end(ap);
		char errbuf[128] = {};
		if (s_api.av_strerror)
			s_api.av_strerror(errnum, errbuf, sizeof(errbuf));
		EmuHost::AddOSDMessage("GSCaptureError", ICON_FA_CAMERA, fmt::format("{}{} ({})", msg, errbuf, errnum), 15.0f);
	}

	std::string GetCaptureTypeForMessage(bool video, bool audio)
	{
		const char* t = (video && audio) ? "capturing audio and video" : (video ? "capturing video" : "capturing audio");
		return std::string(EmuHost::TranslateString("GSCapture", t));
	}

	// Moves the packets an encoder has ready into the file. One frame sent may yield none or
	// several packets, so it loops until the encoder has no more.
	bool ReceiveEncodedPackets(AVCodecContext* ctx, AVStream* stream, AVPacket* pkt)
	{
		for (;;)
		{
			const int res = s_api.avcodec_receive_packet(ctx, pkt);
			// EAGAIN means the encoder wants more input, and EOF that it has been flushed; neither
			// is an error.
			if (res == AVERROR(EAGAIN) || res == AVERROR_EOF)
				return true;
			if (res < 0)
			{
				LogAVError(res, "avcodec_receive_packet() failed: ");
				return false;
			}
			pkt->stream_index = stream->index;
			// The muxer may pick another stream time base when the header is written, so codec
			// timestamps have to be converted.
			s_api.av_packet_rescale_ts(pkt, ctx->time_base, stream->time_base);
			const int wres = s_api.av_interleaved_write_frame(s_format_context, pkt);
			s_api.av_packet_unref(pkt);
			if (wres < 0)
			{
				LogAVError(wres, "av_interleaved_write_frame() failed: ");
				return false;
			}
		}
	}

	// Encodes buffered audio up to the time of the given video frame, so the two streams advance
	// together. It runs on the encoder thread after a frame, and what is left stays in the ring
	// for the next one. Without video, all the pending audio is taken.
	bool ProcessAudioPackets(s64 video_pts)
	{
		// Read once: samples that arrive during the loop wait for the next call. The acquire makes
		// the samples behind the count visible.
		u32 pending = s_audio_buffer_size.load(std::memory_order_acquire);
		if (pending == 0)
			return true;
		while (pending > 0)
		{
			// The time bases differ, so the comparison can't be done on the raw numbers. At a
			// video time base of 1/50 and 48000 Hz, frame 50 and sample 48000 are the same moment.
			if (s_video_codec_context &&
				s_api.av_compare_ts(video_pts, s_video_codec_context->time_base, s_next_audio_pts, s_audio_codec_context->time_base) <= 0)
				return true;
			// The encoder may still hold the buffer of the frame sent last; this gives a private
			// one before new samples are written.
			if (s_audio_frame_pos == 0)
				s_api.av_frame_make_writable(s_converted_audio_frame);

			// Limited by the end of the ring, the samples present and the room in the frame. With
			// the read position at 4700, 300 pending and an empty 1024-sample frame, the first
			// pass takes 100 and the second, from position 0, takes 200.
			const u32 count = std::min({AUDIO_BUFFER_SIZE - s_audio_buffer_read_pos, pending, s_audio_frame_size - s_audio_frame_pos});
			const float* src = s_audio_buffer.data() + s_audio_buffer_read_pos * AUDIO_CHANNELS;
			if (s_swr_context)
			{
				const u8* in = reinterpret_cast<const u8*>(src);
				u8* out[AV_NUM_DATA_POINTERS];
				// A planar format has one array per channel, so the offset counts single samples;
				// an interleaved one has both channels in the first array and needs twice that.
				for (int i = 0; i < AV_NUM_DATA_POINTERS; i++)
					out[i] = s_converted_audio_frame->data[i] ? s_converted_audio_frame->data[i] +
																	s_audio_frame_pos * s_audio_sample_size * (s_audio_frame_planar ? 1 : AUDIO_CHANNELS) :
																nullptr;
				// Input and output rates are equal, so the same count serves as output room and
				// input length.
				const int res = s_api.swr_convert(s_swr_context, out, static_cast<int>(count), &in, static_cast<int>(count));
				if (res < 0)
				{
					LogAVError(res, "swr_convert() failed: ");
					return false;
				}
			}
			else if (s_audio_frame_planar)
			{
				float* l = reinterpret_cast<float*>(s_converted_audio_frame->data[0]) + s_audio_frame_pos;
				float* r = reinterpret_cast<float*>(s_converted_audio_frame->data[1]) + s_audio_frame_pos;
				for (u32 i = 0; i < count; i++)
				{
					l[i] = src[i * 2];
					r[i] = src[i * 2 + 1];
				}
			}
			else
			{
				std::memcpy(s_converted_audio_frame->data[0] + s_audio_frame_pos * s_audio_sample_size * AUDIO_CHANNELS, src,
					static_cast<size_t>(count) * AUDIO_CHANNELS * s_audio_sample_size);
			}

			s_audio_buffer_read_pos = (s_audio_buffer_read_pos + count) % AUDIO_BUFFER_SIZE;
			// Done after the copy, because the producer may overwrite the space as soon as the
			// count drops.
			s_audio_buffer_size.fetch_sub(count, std::memory_order_acq_rel);
			s_audio_frame_pos += count;
			// Only full frames are sent; an incomplete one waits for more samples.
			if (s_audio_frame_pos == s_audio_frame_size)
			{
				s_audio_frame_pos = 0;
				s_converted_audio_frame->pts = s_swr_context ? s_api.swr_next_pts(s_swr_context, s_next_audio_pts) : s_next_audio_pts;
				s_next_audio_pts += s_audio_frame_size;
				const int res = s_api.avcodec_send_frame(s_audio_codec_context, s_converted_audio_frame);
				if (res < 0)
				{
					LogAVError(res, "avcodec_send_frame() for audio failed: ");
					return false;
				}
				if (!ReceiveEncodedPackets(s_audio_codec_context, s_audio_stream, s_audio_packet))
					return false;
			}
			pending -= count;
		}
		return true;
	}

	// Maps the oldest copied frame and hands it to the encoder; s_lock held.
	void MapNextPendingFrame(std::unique_lock<std::mutex>& lock)
	{
		PendingFrame& pf = s_pending_frames[s_frames_map_consume_pos];
		// Mapping may wait for the GPU, so the lock is released to let the encoder go on. The slot
		// stays untouched meanwhile, as its state is still NeedsMap.
		lock.unlock();
		if (pf.tex)
		{
			if (pf.tex->NeedsFlush())
				pf.tex->Flush();
			// A failed map still passes the frame on. The encoder then repeats the previous
			// picture under the new timestamp, which keeps the timing intact.
			if (!pf.tex->Map(GSRect{0, 0, static_cast<int>(pf.tex->GetWidth()), static_cast<int>(pf.tex->GetHeight())}))
				Log::WarningFmt("GSCapture: Failed to map previously flushed frame.");
		}
		lock.lock();
		pf.state = PendingFrame::State::NeedsEncoding;
		s_frames_map_consume_pos = (s_frames_map_consume_pos + 1) % NUM_FRAMES_IN_FLIGHT;
		s_frames_pending_map--;
		s_frames_pending_encode++;
		s_frame_ready_cv.notify_one();
	}

	// Takes mapped frames in ring order, converts, encodes and writes them, then encodes the audio
	// up to each frame's time. The work on a slot is done without s_lock. The thread ends when
	// capturing has stopped and no mapped frame is left.
	void EncoderThread()
	{
		Threading::RunThreadStartHook();
		Threading::SetNameOfCurrentThread("GS Capture Enc");
		std::unique_lock lock(s_lock);
		for (;;)
		{
			// Tests the count again after each wake-up, since a condition variable can wake
			// without cause.
			while (s_frames_pending_encode == 0 && s_capturing)
				s_frame_ready_cv.wait(lock);
			// Reached only with capturing off; frames still queued at the end are handled before
			// the thread leaves.
			if (s_frames_pending_encode == 0)
				break;

			PendingFrame& pf = s_pending_frames[s_frames_encode_consume_pos];
			lock.unlock();

			// After an error the remaining frames are still taken off the ring but not encoded.
			// That keeps the counts moving, so threads waiting for a slot are released.
			bool ok = !s_encoding_error.load();
			if (ok && s_video_stream)
			{
				if (pf.tex && pf.tex->IsMapped())
				{
					// The codec may still refer to the picture sent before, so it must not be
					// overwritten in place.
					s_api.av_frame_make_writable(s_converted_video_frame);
					// Reuses the scaler while sizes and formats stay the same and makes a new one
					// when they change, for instance after the texture size changed.
					s_sws_context = s_api.sws_getCachedContext(s_sws_context, static_cast<int>(pf.tex->GetWidth()),
						static_cast<int>(pf.tex->GetHeight()), AV_PIX_FMT_RGBA, s_converted_video_frame->width, s_converted_video_frame->height,
						static_cast<AVPixelFormat>(s_converted_video_frame->format), SWS_BICUBIC, nullptr, nullptr, nullptr);
					if (!s_sws_context)
					{
						Log::ErrorFmt("sws_getCachedContext() failed");
						ok = false;
					}
					else
					{
						const u8* src = pf.tex->GetMapPointer();
						const int pitch = static_cast<int>(pf.tex->GetMapPitch());
						s_api.sws_scale(s_sws_context, &src, &pitch, 0, static_cast<int>(pf.tex->GetHeight()), s_converted_video_frame->data,
							s_converted_video_frame->linesize);
					}
				}
				AVFrame* frame = s_converted_video_frame;
				if (ok && s_hw_video_frame)
				{
					// A hardware encoder takes frames from its own pool, so the converted picture
					// is uploaded to one first.
					const int res = s_api.av_hwframe_transfer_data(s_hw_video_frame, s_converted_video_frame, 0);
					if (res < 0)
					{
						LogAVError(res, "av_hwframe_transfer_data() failed: ");
						ok = false;
					}
					frame = s_hw_video_frame;
				}
				if (ok)
				{
					frame->pts = pf.pts;
					const int res = s_api.avcodec_send_frame(s_video_codec_context, frame);
					if (res < 0)
					{
						LogAVError(res, "avcodec_send_frame() failed: ");
						ok = false;
					}
					else
						ok = ReceiveEncodedPackets(s_video_codec_context, s_video_stream, s_video_packet);
				}
			}
			// Audio is handled just here, so video frames have to keep arriving even for an
			// audio-only capture.
			if (ok && s_audio_stream)
				ok = ProcessAudioPackets(pf.pts);

			lock.lock();
			if (!ok)
				s_encoding_error.store(true);
			// Released under the lock and on errors too; otherwise a delivery waiting for this
			// slot would never go on.
			pf.state = PendingFrame::State::Unused;
			s_frames_encode_consume_pos = (s_frames_encode_consume_pos + 1) % NUM_FRAMES_IN_FLIGHT;
			s_frames_pending_encode--;
			s_frame_encoded_cv.notify_all();
		}
	}

	// Finishes a running capture or clears up a start that failed halfway. With a capture running
	// it drains the frames, joins the encoder, flushes the codecs and writes the trailer; the
	// freeing that follows tolerates any subset of objects. The caller holds s_lock, which is
	// released and retaken along the way.
	void InternalEndCapture(std::unique_lock<std::mutex>& lock)
	{
		const bool was_capturing = s_capturing;
		if (was_capturing)
		{
			// Taken now, because the streams and the file name are cleared further down.
			const std::string type = GetCaptureTypeForMessage(s_video_stream != nullptr, s_audio_stream != nullptr);
			const std::string name(PathUtil::GetFileName(s_filename));
			if (s_encoding_error.load())
			{
				EmuHost::AddOSDMessage("GSCapture", "\xef\x93\xa2", fmt::format("Aborted {} due to encoding error in '{}'.", type, name), 5.0f);
			}
			else
			{
				// Frames copied but not yet mapped are handed over first, so the last pictures
				// reach the file.
				while (s_frames_pending_map > 0)
					MapNextPendingFrame(lock);
				// The error flag is tested as well, so a failing encoder doesn't hold up the end
				// for its whole queue.
				while (s_frames_pending_encode > 0 && !s_encoding_error.load())
					s_frame_encoded_cv.wait(lock);
				EmuHost::AddOSDMessage("GSCapture", "\xef\x93\xa2", fmt::format("Stopped {} to '{}'.", type, name), 5.0f);
			}

			// Cleared before the thread is woken, as its loop leaves only once this is false.
			s_capturing = false;
			if (s_encoder_thread.joinable())
			{
				Log::InfoFmt("GSCapture: Stopping encoder thread.");
				s_frame_ready_cv.notify_one();
				// The encoder needs s_lock to finish its loop, so joining while holding it would
				// deadlock.
				lock.unlock();
				s_encoder_thread.join();
				lock.lock();
			}

			for (PendingFrame& pf : s_pending_frames)
			{
				// Download textures are released here, while the device that made them still
				// exists; callers therefore end the capture before destroying the device.
				pf.tex.reset();
				pf.pts = 0;
				pf.state = PendingFrame::State::Unused;
			}
			s_pending_frames_pos = s_frames_pending_map = s_frames_map_consume_pos = 0;
			s_frames_pending_encode = s_frames_encode_consume_pos = 0;
			{
				// Audio may still be delivered from another thread, so the ring positions are
				// reset under the writer's mutex.
				std::lock_guard alock(s_audio_write_mutex);
				s_audio_buffer_read_pos = s_audio_buffer_write_pos = 0;
				s_audio_buffer_size.store(0);
			}
			s_audio_frame_pos = 0;
			s_filename.clear();
			s_encoding_error.store(false);

			// The trailer is written even after an encoding error, so the file
			// keeps what was encoded.
			if (s_video_stream)
			{
				// A null frame tells the encoder that no more input follows, so that it gives out
				// the packets it held back. The thread has ended by now, so the codec can be used
				// here.
				int res = s_api.avcodec_send_frame(s_video_codec_context, nullptr);
				if (res < 0)
					LogAVError(res, "avcodec_send_frame() for video EOS failed: ");
				else
					ReceiveEncodedPackets(s_video_codec_context, s_video_stream, s_video_packet);
			}
			if (s_audio_stream)
			{
				int res = s_api.avcodec_send_frame(s_audio_codec_context, nullptr);
				if (res < 0)
					LogAVError(res, "avcodec_send_frame() for audio EOS failed: ");
				else
					ReceiveEncodedPackets(s_audio_codec_context, s_audio_stream, s_audio_packet);
			}
			// A trailer may be written only after a header. s_capturing is set after the header,
			// so this block is never reached by a failed start.
			if (s_format_context)
			{
				const int res = s_api.av_write_trailer(s_format_context);
				if (res < 0)
					LogAVError(res, "av_write_trailer() failed: ");
			}
		}

		// Closed after the trailer, which still writes through it.
		if (s_format_context && s_format_context->pb)
		{
			const int res = s_api.avio_closep(&s_format_context->pb);
			if (res < 0)
				LogAVError(res, "avio_closep() failed: ");
		}
		if (s_sws_context)
		{
			s_api.sws_freeContext(s_sws_context);
			s_sws_context = nullptr;
		}
		if (s_video_packet)
			s_api.av_packet_free(&s_video_packet);
		if (s_converted_video_frame)
			s_api.av_frame_free(&s_converted_video_frame);
		if (s_hw_video_frame)
			s_api.av_frame_free(&s_hw_video_frame);
		if (s_video_hw_frames)
			s_api.av_buffer_unref(&s_video_hw_frames);
		if (s_video_hw_context)
			s_api.av_buffer_unref(&s_video_hw_context);
		// The codec context holds its own reference to the hardware frames, so the order relative
		// to the unrefs above doesn't matter.
		if (s_video_codec_context)
		{
			s_api.avcodec_free_context(&s_video_codec_context);
			s_video_stream = nullptr;
		}
		if (s_swr_context)
			s_api.swr_free(&s_swr_context);
		if (s_audio_packet)
			s_api.av_packet_free(&s_audio_packet);
		if (s_converted_audio_frame)
			s_api.av_frame_free(&s_converted_audio_frame);
		if (s_audio_codec_context)
		{
			s_api.avcodec_free_context(&s_audio_codec_context);
			s_audio_stream = nullptr;
		}
		// The streams belong to the format context freed below, so these pointers are cleared
		// rather than freed.
		s_video_stream = nullptr;
		s_audio_stream = nullptr;
		if (s_format_context)
		{
			s_api.avformat_free_context(s_format_context);
			s_format_context = nullptr;
		}
		if (s_video_dict)
			s_api.av_dict_free(&s_video_dict);
		if (s_audio_dict)
			s_api.av_dict_free(&s_audio_dict);

		// A failed start isn't marked as capturing, so BeginCapture's failure path does the
		// unloading in that case.
		if (was_capturing)
		{
			std::lock_guard llock(s_load_mutex);
			if (s_library_loaded)
			{
				s_library_loaded = false;
				UnloadFFmpeg();
			}
		}
	}

	// Picks the named encoder if it exists and has the right type. Failing that, video takes H.264
	// when the container allows it, and otherwise the container's default codec is used. The
	// result may be null.
	const AVCodec* FindEncoder(const std::string& name, AVMediaType type, const AVOutputFormat* fmt, const char* key)
	{
		const AVCodec* codec = nullptr;
		if (!name.empty())
		{
			codec = s_api.avcodec_find_encoder_by_name(name.c_str());
			if (!codec || codec->type != type)
			{
				EmuHost::AddKeyedOSDMessage(key,
					fmt::format("{} codec {} not found, using default.", type == AVMEDIA_TYPE_VIDEO ? "Video" : "Audio", name), 15.0f);
				codec = nullptr;
			}
		}
		// The query returns 0 only for a clear no. A negative answer means the container doesn't
		// know, and H.264 is tried then too.
		if (!codec && type == AVMEDIA_TYPE_VIDEO && s_api.avformat_query_codec(fmt, AV_CODEC_ID_H264, FF_COMPLIANCE_NORMAL) != 0)
			codec = s_api.avcodec_find_encoder(AV_CODEC_ID_H264);
		if (!codec)
			codec = s_api.avcodec_find_encoder(type == AVMEDIA_TYPE_VIDEO ? fmt->video_codec : fmt->audio_codec);
		return codec;
	}

	// Sets up the video encoder, its frames and its stream, with a hardware device where one
	// works. On failure it returns without freeing; the caller's cleanup releases whatever was
	// made.
	bool OpenVideo(const AVOutputFormat* output_format, float fps, float aspect)
	{
		const AVCodec* codec = FindEncoder(GSConfig.CaptureVideoCodec, AVMEDIA_TYPE_VIDEO, output_format, "GSCaptureCodecNotFound");
		if (!codec)
		{
			EmuHost::AddKeyedOSDMessage("GSCaptureError", "Failed to find video encoder.", 15.0f);
			return false;
		}
		s_video_codec_context = s_api.avcodec_alloc_context3(codec);
		if (!s_video_codec_context)
		{
			EmuHost::AddKeyedOSDMessage("GSCaptureError", "Failed to allocate video codec context.", 15.0f);
			return false;
		}
		AVCodecContext* ctx = s_video_codec_context;
		ctx->codec_type = AVMEDIA_TYPE_VIDEO;
		// The setting is in kilobits per second, the codec wants bits.
		ctx->bit_rate = static_cast<s64>(GSConfig.CaptureVideoBitrate) * 1000;
		ctx->width = s_size.x;
		ctx->height = s_size.y;
		// The pixel shape that makes the encoded size appear at the wanted aspect: 640x448 shown
		// at 4:3 gives 1.3333 / 1.4286, about 14/15.
		ctx->sample_aspect_ratio = s_api.av_d2q(aspect / (static_cast<double>(s_size.x) / s_size.y), 100000);
		// The time base is the length of one frame, with the rate scaled by 10000 to keep its
		// decimals: 50 fps gives 10000/500000, reduced to 1/50.
		s_api.av_reduce(&ctx->time_base.num, &ctx->time_base.den, 10000, static_cast<s64>(static_cast<double>(fps) * 10000.0), 2147483647);

		AVPixelFormat preferred = AV_PIX_FMT_NV12;
		if (!GSConfig.CaptureContainer.empty())
			preferred = static_cast<AVPixelFormat>(std::atoi(GSConfig.CaptureContainer.c_str()));
		AVPixelFormat sw_format = preferred;
		if (codec->pix_fmts)
		{
			bool found = false;
			for (const AVPixelFormat* p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; p++)
				found = found || *p == preferred;
			// Falls back to the first format the codec lists, which may be a hardware one.
			if (!found && codec->pix_fmts[0] != AV_PIX_FMT_NONE)
				sw_format = codec->pix_fmts[0];
		}
		// VAAPI frames live in GPU memory and can't be written by the scaler, so the picture is
		// converted to NV12 and uploaded.
		if (sw_format == AV_PIX_FMT_VAAPI)
			sw_format = AV_PIX_FMT_NV12;
		if (sw_format != preferred)
			Log::WarningFmt("GSCapture: preferred pixel format ({}) was unsupported by the codec. Using ({}) instead.",
				static_cast<int>(preferred), static_cast<int>(sw_format));
		ctx->pix_fmt = sw_format;

		// Null for a codec without hardware support; the device setup below is then skipped.
		const AVCodecHWConfig* hw = s_api.avcodec_get_hw_config(codec, 0);
		if (hw && hw->pix_fmt != AV_PIX_FMT_NONE && hw->pix_fmt != sw_format)
		{
			const AVCodecHWConfig* match = nullptr;
			// Prefers a configuration that takes the software format directly, and keeps the first
			// one if there is none.
			for (int i = 1; const AVCodecHWConfig* c = s_api.avcodec_get_hw_config(codec, i); i++)
				if (c->pix_fmt == sw_format)
				{
					match = c;
					break;
				}
			if (match)
				hw = match;
		}

		if (GSConfig.EnableVideoCaptureParameters)
		{
			const int res = s_api.av_dict_parse_string(&s_video_dict, GSConfig.CaptureVideoArgs.c_str(), "=", ":", 0);
			if (res < 0)
			{
				LogAVError(res, "av_dict_parse_string() for video failed: ");
				return false;
			}
		}

		if (hw)
		{
			const char* device = nullptr;
			if (const AVDictionaryEntry* e = s_api.av_dict_get(s_video_dict, "vaapi_device", nullptr, 0))
				device = e->value;
			// Read second, so hwaccel_device wins when both options are given.
			if (const AVDictionaryEntry* e = s_api.av_dict_get(s_video_dict, "hwaccel_device", nullptr, 0))
				device = e->value;
			Log::InfoFmt("Trying to use {}:{} for video encoding.", s_api.av_hwdevice_get_type_name(hw->device_type), device ? device : "default");
			// A failure from here to the frame pool isn't fatal: the references are dropped and
			// encoding goes on in software with the format set above.
			int res = s_api.av_hwdevice_ctx_create(&s_video_hw_context, hw->device_type, device, nullptr, 0);
			if (res < 0)
				LogAVError(res, "av_hwdevice_ctx_create() failed: ");
			else
			{
				s_video_hw_frames = s_api.av_hwframe_ctx_alloc(s_video_hw_context);
				if (!s_video_hw_frames)
				{
					Log::ErrorFmt("s_video_hw_frames() failed");
					s_api.av_buffer_unref(&s_video_hw_context);
				}
				else
				{
					auto* frames_ctx = reinterpret_cast<AVHWFramesContext*>(s_video_hw_frames->data);
					// Two formats are involved: the one the encoder sees on the device, and the
					// one pictures have when they are uploaded.
					frames_ctx->format = hw->pix_fmt != AV_PIX_FMT_NONE ? hw->pix_fmt : sw_format;
					frames_ctx->sw_format = sw_format;
					frames_ctx->width = ctx->width;
					frames_ctx->height = ctx->height;
					res = s_api.av_hwframe_ctx_init(s_video_hw_frames);
					if (res < 0)
					{
						LogAVError(res, "av_hwframe_ctx_init() failed: ");
						s_api.av_buffer_unref(&s_video_hw_frames);
						s_api.av_buffer_unref(&s_video_hw_context);
					}
					else
					{
						// A separate reference, which the codec context releases itself; ours is
						// kept for allocating the upload frame.
						ctx->hw_frames_ctx = s_api.av_buffer_ref(s_video_hw_frames);
						if (hw->pix_fmt != AV_PIX_FMT_NONE)
							ctx->pix_fmt = hw->pix_fmt;
					}
				}
			}
			if (!s_video_hw_context)
				EmuHost::AddKeyedOSDMessage("GSCaptureHWError", "Failed to create hardware encoder, using software encoding.", 15.0f);
		}

		// Such containers store the codec headers once in the file header, and the encoder has to
		// know that before it is opened.
		if (output_format->flags & AVFMT_GLOBALHEADER)
			ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

		// Looked up before avcodec_open2, which removes the options it has used from the
		// dictionary.
		const bool has_pixel_format = s_api.av_dict_get(s_video_dict, "pixel_format", nullptr, 0) != nullptr;
		int res = s_api.avcodec_open2(ctx, codec, &s_video_dict);
		if (res < 0)
		{
			LogAVError(res, "avcodec_open2() for video failed: ");
			return false;
		}
		// The option may have changed the codec's format on opening, and the converted frame has
		// to match it.
		if (has_pixel_format)
			sw_format = ctx->pix_fmt;

		s_converted_video_frame = s_api.av_frame_alloc();
		s_hw_video_frame = s_video_hw_frames ? s_api.av_frame_alloc() : nullptr;
		if (!s_converted_video_frame || (s_video_hw_frames && !s_hw_video_frame))
		{
			LogAVError(AVERROR(ENOMEM), "Failed to allocate frame: ");
			return false;
		}
		// Format and size must be set before av_frame_get_buffer, which works out the allocation
		// from them.
		s_converted_video_frame->format = sw_format;
		s_converted_video_frame->width = s_size.x;
		s_converted_video_frame->height = s_size.y;
		res = s_api.av_frame_get_buffer(s_converted_video_frame, 0);
		if (res < 0)
		{
			LogAVError(res, "av_frame_get_buffer() for converted frame failed: ");
			return false;
		}
		if (s_hw_video_frame)
		{
			s_hw_video_frame->format = ctx->pix_fmt;
			s_hw_video_frame->width = s_size.x;
			s_hw_video_frame->height = s_size.y;
			res = s_api.av_hwframe_get_buffer(s_video_hw_frames, s_hw_video_frame, 0);
			if (res < 0)
			{
				LogAVError(res, "av_frame_get_buffer() for HW frame failed: ");
				return false;
			}
		}

		s_video_stream = s_api.avformat_new_stream(s_format_context, codec);
		if (!s_video_stream)
		{
			LogAVError(AVERROR(ENOMEM), "avformat_new_stream() for video failed: ");
			return false;
		}
		res = s_api.avcodec_parameters_from_context(s_video_stream->codecpar, ctx);
		if (res < 0)
		{
			LogAVError(res, "avcodec_parameters_from_context() for video failed: ");
			return false;
		}
		// A wish only: the muxer may change it when the header is written, hence the rescaling of
		// each packet.
		s_video_stream->time_base = ctx->time_base;
		s_video_stream->sample_aspect_ratio = ctx->sample_aspect_ratio;
		s_video_packet = s_api.av_packet_alloc();
		if (!s_video_packet)
		{
			LogAVError(AVERROR(ENOMEM), "av_packet_alloc() for video failed: ");
			return false;
		}
		s_next_video_pts = 0;
		return true;
	}

	// The audio counterpart of OpenVideo, with the ring emptied first. A resampler is created only
	// when the codec doesn't accept interleaved float, the form in which samples are delivered.
	// Partial results are again left for the caller to free.
	bool OpenAudio(const AVOutputFormat* output_format)
	{
		{
			std::lock_guard alock(s_audio_write_mutex);
			s_audio_buffer_read_pos = s_audio_buffer_write_pos = 0;
			s_audio_buffer_size.store(0);
			// Allocated for the first audio capture and kept afterwards. Until then
			// DeliverAudioFrames sees an empty ring and returns.
			if (s_audio_buffer.empty())
				s_audio_buffer.assign(AUDIO_BUFFER_SIZE * AUDIO_CHANNELS, 0.0f);
		}
		const AVCodec* codec = FindEncoder(GSConfig.CaptureAudioCodec, AVMEDIA_TYPE_AUDIO, output_format, "GSCaptureCodecNotFound");
		if (!codec)
		{
			EmuHost::AddKeyedOSDMessage("GSCaptureError", "Failed to find audio encoder.", 15.0f);
			return false;
		}
		s_audio_codec_context = s_api.avcodec_alloc_context3(codec);
		if (!s_audio_codec_context)
		{
			EmuHost::AddKeyedOSDMessage("GSCaptureError", "Failed to allocate audio codec context.", 15.0f);
			return false;
		}
		AVCodecContext* ctx = s_audio_codec_context;
		const int rate = EmuHost::AudioSampleRate();
		ctx->codec_type = AVMEDIA_TYPE_AUDIO;
		ctx->bit_rate = static_cast<s64>(GSConfig.CaptureAudioBitrate) * 1000;
		ctx->sample_fmt = AV_SAMPLE_FMT_FLT;
		ctx->sample_rate = rate;
		ctx->time_base = AVRational{1, rate};
		s_api.av_channel_layout_default(&ctx->ch_layout, AUDIO_CHANNELS);

		bool supports_float = true;
		// A codec without a format list doesn't restrict the choice, so float is assumed to work.
		if (codec->sample_fmts)
		{
			supports_float = false;
			for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; f++)
				supports_float = supports_float || *f == AV_SAMPLE_FMT_FLT;
		}
		if (!supports_float)
		{
			Log::InfoFmt("Audio codec '{}' does not support float samples, using default.", codec->name);
			// FFmpeg's own AAC encoder, for example, lists only planar float, so its samples go
			// through the converter.
			ctx->sample_fmt = codec->sample_fmts[0];
			s_swr_context = s_api.swr_alloc();
			if (!s_swr_context)
			{
				LogAVError(AVERROR(ENOMEM), "swr_alloc() failed: ");
				return false;
			}
			AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
			s_api.av_opt_set_chlayout(s_swr_context, "in_chlayout", &stereo, 0);
			s_api.av_opt_set_chlayout(s_swr_context, "out_chlayout", &stereo, 0);
			s_api.av_opt_set_int(s_swr_context, "in_channel_count", AUDIO_CHANNELS, 0);
			s_api.av_opt_set_int(s_swr_context, "in_sample_rate", rate, 0);
			s_api.av_opt_set_sample_fmt(s_swr_context, "in_sample_fmt", AV_SAMPLE_FMT_FLT, 0);
			s_api.av_opt_set_int(s_swr_context, "out_channel_count", AUDIO_CHANNELS, 0);
			// The same rate on both sides: just the sample format is converted, so one sample in
			// gives one sample out.
			s_api.av_opt_set_int(s_swr_context, "out_sample_rate", rate, 0);
			s_api.av_opt_set_sample_fmt(s_swr_context, "out_sample_fmt", ctx->sample_fmt, 0);
			const int res = s_api.swr_init(s_swr_context);
			if (res < 0)
			{
				LogAVError(res, "swr_init() failed: ");
				return false;
			}
		}

		if (GSConfig.EnableAudioCaptureParameters)
		{
			const int res = s_api.av_dict_parse_string(&s_audio_dict, GSConfig.AudioCaptureParameters.c_str(), "=", ":", 0);
			if (res < 0)
			{
				LogAVError(res, "av_dict_parse_string() for audio failed: ");
				return false;
			}
		}
		if (output_format->flags & AVFMT_GLOBALHEADER)
			ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
		int res = s_api.avcodec_open2(ctx, codec, &s_audio_dict);
		if (res < 0)
		{
			LogAVError(res, "avcodec_open2() for audio failed: ");
			return false;
		}

		// Codecs with a fixed frame size report it once opened, which is why this follows
		// avcodec_open2. The others accept any size and get 64 samples.
		s_audio_frame_size = (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) ? 64 : static_cast<u32>(ctx->frame_size);
		// Zero would never complete a frame, and one as large as the ring could hardly be
		// collected in time; both are refused.
		if (s_audio_frame_size == 0 || s_audio_frame_size >= AUDIO_BUFFER_SIZE)
		{
			LogAVError(AVERROR(EINVAL), "Audio frame size %u exceeds buffer size %u", s_audio_frame_size, AUDIO_BUFFER_SIZE);
			return false;
		}
		s_audio_sample_size = static_cast<u32>(s_api.av_get_bytes_per_sample(ctx->sample_fmt));
		s_audio_frame_planar = s_api.av_sample_fmt_is_planar(ctx->sample_fmt) != 0;

		s_converted_audio_frame = s_api.av_frame_alloc();
		if (!s_converted_audio_frame)
		{
			LogAVError(AVERROR(ENOMEM), "Failed to allocate audio frame: ");
			return false;
		}
		s_converted_audio_frame->format = ctx->sample_fmt;
		s_converted_audio_frame->nb_samples = static_cast<int>(s_audio_frame_size);
		s_api.av_channel_layout_copy(&s_converted_audio_frame->ch_layout, &ctx->ch_layout);
		res = s_api.av_frame_get_buffer(s_converted_audio_frame, 0);
		if (res < 0)
		{
			LogAVError(res, "av_frame_get_buffer() for audio frame failed: ");
			return false;
		}
		s_audio_stream = s_api.avformat_new_stream(s_format_context, codec);
		if (!s_audio_stream)
		{
			LogAVError(AVERROR(ENOMEM), "avformat_new_stream() for audio failed: ");
			return false;
		}
		res = s_api.avcodec_parameters_from_context(s_audio_stream->codecpar, ctx);
		if (res < 0)
		{
			LogAVError(res, "avcodec_parameters_from_context() for audio failed: ");
			return false;
		}
		s_audio_stream->time_base = ctx->time_base;
		s_audio_packet = s_api.av_packet_alloc();
		if (!s_audio_packet)
		{
			LogAVError(AVERROR(ENOMEM), "av_packet_alloc() for audio failed: ");
			return false;
		}
		s_next_audio_pts = 0;
		return true;
	}
} // namespace

// Takes effect at the next load; libraries that are already open stay as they are.
void GSCapture::SetLibraryDirectory(std::string dir)
{
	std::lock_guard lock(s_load_mutex);
	s_library_dir = std::move(dir);
}

// Loads FFmpeg, opens the encoders and the file, and starts the encoder thread. s_capturing is set
// last, so other threads see either a complete capture or none. Each failure after the lock is
// taken goes through one cleanup and returns false.
bool GSCapture::BeginCapture(float fps, GSTexture::Size recommendedResolution, float aspect, std::string filename)
{
	Log::InfoFmt("Recommended resolution: {} x {}, DAR for muxing: {:.4f}", recommendedResolution.x, recommendedResolution.y, aspect);
	if (filename.empty() || !LoadFFmpeg(true))
		return false;

	std::unique_lock lock(s_lock);
	InternalEndCapture(lock);
	// Rounded up to a multiple of 8: 1917 becomes 1920 and 1921 becomes 1928, while 640 stays.
	s_size = {(recommendedResolution.x + 7) & ~7, (recommendedResolution.y + 7) & ~7};
	s_filename = std::move(filename);

	// InternalEndCapture clears the file name and unloads FFmpeg only for a capture that was
	// running, so both are done here.
	auto fail = [&lock]() {
		InternalEndCapture(lock);
		s_filename.clear();
		// Nothing was captured: FFmpeg goes away again.
		std::lock_guard llock(s_load_mutex);
		if (s_library_loaded)
		{
			s_library_loaded = false;
			UnloadFFmpeg();
		}
		return false;
	};

	// A rate of 0 would make an empty time base; a capture with no stream
	// would leave a file with nothing in it.
	if (!(fps > 0.0f) || !std::isfinite(fps))
	{
		Log::ErrorFmt("GSCapture: refusing to capture at a refresh rate of {}", fps);
		return fail();
	}
	if (!GSConfig.EnableVideoCapture && !GSConfig.EnableAudioCapture)
	{
		EmuHost::AddKeyedOSDMessage("GSCaptureError", "Neither video nor audio capture is enabled.", 15.0f);
		return fail();
	}
	// Zero and negative sizes are caught after the rounding; they would also divide by zero in the
	// aspect calculation.
	if (s_size.x <= 0 || s_size.y <= 0)
	{
		Log::ErrorFmt("GSCapture: invalid capture size {}x{}", s_size.x, s_size.y);
		return fail();
	}

	// The container is chosen by the file name's extension.
	const AVOutputFormat* output_format = s_api.av_guess_format(nullptr, s_filename.c_str(), nullptr);
	if (!output_format)
	{
		Log::ErrorFmt("Failed to get output format for '{}'", s_filename);
		return fail();
	}
	int res = s_api.avformat_alloc_output_context2(&s_format_context, output_format, nullptr, s_filename.c_str());
	if (res < 0)
	{
		LogAVError(res, "avformat_alloc_output_context2() failed: ");
		return fail();
	}

	if (GSConfig.EnableVideoCapture && !OpenVideo(output_format, fps, aspect))
		return fail();
	if (GSConfig.EnableAudioCapture && !OpenAudio(output_format))
		return fail();

	// Opened after the encoders, so a codec that fails to open doesn't leave an empty file behind.
	res = s_api.avio_open(&s_format_context->pb, s_filename.c_str(), AVIO_FLAG_WRITE);
	if (res < 0)
	{
		LogAVError(res, "avio_open() failed: ");
		return fail();
	}
	// The streams must exist by now, since the header describes them.
	res = s_api.avformat_write_header(s_format_context, nullptr);
	if (res < 0)
	{
		LogAVError(res, "avformat_write_header() failed: ");
		return fail();
	}

	EmuHost::AddOSDMessage("GSCapture", "\xef\x80\xbd",
		fmt::format("Starting {} to '{}'.", GetCaptureTypeForMessage(s_video_stream != nullptr, s_audio_stream != nullptr),
			PathUtil::GetFileName(s_filename)),
		5.0f);
	s_capturing = true;
	s_encoding_error.store(false);
	Log::InfoFmt("GSCapture: Starting encoder thread.");
	// The thread blocks on s_lock until this function returns, so it starts with the complete
	// state.
	s_encoder_thread = std::thread(EncoderThread);
	return true;
}

// Copies a picture into the next ring slot and returns without waiting for the GPU in the usual
// case. It waits only when the encoder is a full ring behind. False means that the frame wasn't
// taken.
bool GSCapture::DeliverVideoFrame(GSTexture* stex)
{
	std::unique_lock lock(s_lock);
	if (!s_capturing)
		return false;
	// The encoder thread can't join itself, so the teardown after an error is done here by the
	// delivering thread.
	if (s_encoding_error.load())
	{
		InternalEndCapture(lock);
		return false;
	}
	// With three copies waiting, the oldest is mapped first: frame 0 is mapped when frame 3
	// arrives.
	if (s_frames_pending_map >= MAX_PENDING_FRAMES)
		MapNextPendingFrame(lock);

	PendingFrame& pf = s_pending_frames[s_pending_frames_pos];
	// The slot can't be in NeedsMap, because at most two of the six wait for mapping here. Frame 6
	// reuses the slot of frame 0 and waits if that is still being encoded.
	while (pf.state == PendingFrame::State::NeedsEncoding)
		s_frame_encoded_cv.wait(lock);

	// The texture is kept from one round to the next and replaced only when the size changes.
	if (!pf.tex || pf.tex->GetWidth() != static_cast<u32>(stex->GetWidth()) || pf.tex->GetHeight() != static_cast<u32>(stex->GetHeight()))
	{
		pf.tex.reset();
		if (g_gs_device)
			pf.tex.reset(g_gs_device->CreateDownloadTexture(static_cast<u32>(stex->GetWidth()), static_cast<u32>(stex->GetHeight()),
				stex->GetFormat()));
		if (!pf.tex)
		{
			Log::ErrorFmt("GSCapture: Failed to create {}x{} download texture", stex->GetWidth(), stex->GetHeight());
			return false;
		}
	}
	const GSRect rc = stex->GetRect();
	pf.tex->CopyFromTexture(rc, stex, rc, 0, true);
	// Advanced only after the copy, so a frame refused above leaves no gap in the timestamps.
	pf.pts = s_next_video_pts++;
	pf.state = PendingFrame::State::NeedsMap;
	s_pending_frames_pos = (s_pending_frames_pos + 1) % NUM_FRAMES_IN_FLIGHT;
	s_frames_pending_map++;
	return true;
}

// Puts interleaved stereo samples into the ring without ever waiting for the encoder. What doesn't
// fit is dropped and counted: with 100 frames free and 256 delivered, the last 156 are lost.
void GSCapture::DeliverAudioFrames(const float* frames, u32 count)
{
	// Keeps the ring from being reset halfway through a write; the encoder doesn't take this mutex
	// when reading.
	std::lock_guard lock(s_audio_write_mutex);
	if (s_audio_buffer.empty())
		return;
	const u32 free_frames = AUDIO_BUFFER_SIZE - s_audio_buffer_size.load(std::memory_order_acquire);
	const u32 n = std::min(count, free_frames);
	if (n < count)
		s_audio_dropped.fetch_add(count - n, std::memory_order_relaxed);
	for (u32 i = 0; i < n; i++)
	{
		s_audio_buffer[s_audio_buffer_write_pos * AUDIO_CHANNELS] = frames[i * 2];
		s_audio_buffer[s_audio_buffer_write_pos * AUDIO_CHANNELS + 1] = frames[i * 2 + 1];
		s_audio_buffer_write_pos = (s_audio_buffer_write_pos + 1) % AUDIO_BUFFER_SIZE;
	}
	// Raised once at the end, so the encoder never sees a count that covers unwritten samples.
	s_audio_buffer_size.fetch_add(n, std::memory_order_acq_rel);
}

// A running total that is not set back between captures, so compare two readings to judge one of
// them.
u64 GSCapture::GetDroppedAudioFrames()
{
	return s_audio_dropped.load(std::memory_order_relaxed);
}

// Does nothing harmful when no capture runs. Otherwise it blocks until the queued frames are
// encoded and the file is closed.
void GSCapture::EndCapture()
{
	std::unique_lock lock(s_lock);
	InternalEndCapture(lock);
}

bool GSCapture::IsCapturing()
{
	std::lock_guard lock(s_lock);
	return s_capturing;
}

bool GSCapture::IsCapturingVideo()
{
	std::lock_guard lock(s_lock);
	return s_capturing && s_video_stream != nullptr;
}

bool GSCapture::IsCapturingAudio()
{
	std::lock_guard lock(s_lock);
	return s_capturing && s_audio_stream != nullptr;
}

// Keeps the last size after a capture has ended; callers that need to know whether one is running
// ask IsCapturing.
GSTexture::Size GSCapture::GetSize()
{
	std::lock_guard lock(s_lock);
	return s_size;
}

// Names the next part of the running capture: "clip" becomes "clip_part002", and that becomes
// "clip_part003". Returns an empty string when nothing is being captured.
std::string GSCapture::GetNextCaptureFileName()
{
	std::lock_guard lock(s_lock);
	if (!s_capturing)
		return {};
	std::string title(PathUtil::GetFileTitle(s_filename));
	const std::string ext(PathUtil::GetExtension(s_filename));
	u32 next = 2;
	const size_t part = title.find("_part");
	if (part != std::string::npos)
	{
		const std::string digits = title.substr(part + 5);
		// A title such as "clip_partial" has other characters after the mark, so it is kept whole
		// and becomes "clip_partial_part002".
		if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
		{
			title.resize(part);
			u64 v = 0;
			// Up to nine digits, so that the number plus one fits 32 bits. With none or more than
			// nine, counting starts again at 2.
			bool ok = !digits.empty() && digits.size() < 10;
			for (char c : digits)
				v = v * 10 + static_cast<u64>(c - '0');
			next = ok ? static_cast<u32>(v + 1) : 2;
		}
	}
	return PathUtil::ReplaceFileName(s_filename, fmt::format("{}_part{:03d}.{}", title, next, ext));
}
