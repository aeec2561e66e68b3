#pragma once
// Streams made by the ffmpeg tool at test time, the tool's own decodes and
// packet lists, and a runtime with guest memory for the MPEG handlers.

#include "runtime/KW2Runtime.h"
#include "runtime/devices/CdStream.h"
#include "runtime/mpeg/MpegService.h"
#include "support/TestSupport.h"
#include "support/ToolSkip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mpeg_test
{
	inline bool haveFfmpeg() { return testsupport::haveTool("ffmpeg") && testsupport::haveTool("ffprobe"); }

	inline const testsupport::TempDir& folder()
	{
		static testsupport::TempDir dir;
		return dir;
	}

	// Runs a command once per process; the file it makes, or nothing.
	inline std::optional<std::string> make(const std::string& name, const std::string& command)
	{
		static std::map<std::string, bool> done;
		const std::string path = (folder() / name).string();
		auto it = done.find(name);
		if (it == done.end())
			it = done.emplace(name, std::system((command + " " + testsupport::shellQuote(path) + " >/dev/null 2>&1").c_str()) == 0)
					 .first;
		if (!it->second)
			return std::nullopt;
		return path;
	}

	// An elementary MPEG-2 stream of testsrc2 with B-frames.
	inline std::optional<std::string> elementaryStream(const std::string& name, int width, int height, const std::string& rate,
		int frames = 6)
	{
		return make(name, "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
				std::to_string(height) + ":rate=" + rate + " -frames:v " + std::to_string(frames) +
				" -c:v mpeg2video -bf 2 -g 6 -q:v 4 -f mpeg2video");
	}

	// The tool's RGBA decode of a stream, every picture back to back.
	inline std::optional<std::vector<uint8_t>> toolRgba(const std::string& input)
	{
		const std::string out = input + ".rgba";
		const std::string cmd = "ffmpeg -v error -y -i " + testsupport::shellQuote(input) +
			" -sws_flags bilinear -pix_fmt rgba -f rawvideo " + testsupport::shellQuote(out) + " >/dev/null 2>&1";
		if (std::system(cmd.c_str()) != 0)
			return std::nullopt;
		return testsupport::readBytes(out);
	}

	// Clears the process-wide service between tests.
	class MpegTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			resetMpegState();
			rt = std::make_unique<KW2Runtime>();
			ASSERT_TRUE(rt->memory.initialize(0x2000000));
			ram = rt->memory.rdram();
			ctx.reset();
			ctx.setGprWord(GPR_SP, 0x1f0000);
			ctx.setGprWord(GPR_RA, 0x150000);
		}
		void TearDown() override { resetMpegState(); }

		void args(std::initializer_list<uint32_t> values)
		{
			uint32_t reg = GPR_A0;
			for (uint32_t v : values)
				ctx.setGprWord(reg++, static_cast<int32_t>(v));
		}
		void call(RecompiledFunction f) { f(ram, &ctx, rt.get()); }
		int64_t v0() const { return ctx.r[GPR_V0].s64[0]; }
		uint32_t wordAt(uint32_t a) const
		{
			uint32_t v;
			std::memcpy(&v, ram + a, 4);
			return v;
		}
		void putWord(uint32_t a, uint32_t v) { std::memcpy(ram + a, &v, 4); }

		std::unique_ptr<KW2Runtime> rt;
		uint8_t* ram = nullptr;
		R5900Context ctx;
	};

	struct Decoded
	{
		MpegFrameQueue frames;
		uint8_t frameRateCode = 0;
		uint64_t framePeriod = 0;
	};

	// Feeds a whole elementary stream to a fresh state in uneven chunks and
	// drains the decoder.
	inline Decoded decodeAll(const std::vector<uint8_t>& es, size_t chunk = 4093)
	{
		std::lock_guard<std::mutex> lock(mpegMutex);
		MpegHandleState state;
		for (size_t at = 0; at < es.size(); at += chunk)
			mpegFeedBitstream(state, es.data() + at, std::min(chunk, es.size() - at), -1, -1);
		if (state.decoder)
			state.decoder->flush(state.decoded);
		return {std::move(state.decoded), state.frameRateCode, state.framePeriod};
	}
} // namespace mpeg_test
