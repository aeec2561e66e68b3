// The decoder's RGBA pictures against the ffmpeg tool's own decode, byte for
// byte, and the re-synchronisation and end-code rules of feeding.

#include "MpegTestSupport.h"

#include "support/LogSink.h"
#include "support/StderrCapture.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdio>
#include <sstream>

using namespace mpeg_test;

namespace
{
	// One stream to encode and compare, where code is the frame-rate code the decoder must report
	// for rate. A non-zero patchedWidth replaces the width in the sequence headers after encoding,
	// so the picture data stays as the encoder made it.
	struct DecodeCase
	{
		const char* name;
		int width;
		int height;
		const char* rate;
		int code;
		int patchedWidth; // 0: as encoded
	};

	// The first eight rows walk the frame-rate codes 1 to 8 at one size; the last three vary the
	// width. 360 and 344 are not multiples of the 16-pixel macroblock, and 321 is odd. The encoder
	// gets 322 for that last row: 322 and 321 both round up to 21 macroblocks, so the patched
	// header still fits the coded slices.
	constexpr DecodeCase kDecodeCases[] = {
		{"r1", 320, 240, "24000/1001", 1, 0},
		{"r2", 320, 240, "24", 2, 0},
		{"r3", 320, 240, "25", 3, 0},
		{"r4", 320, 240, "30000/1001", 4, 0},
		{"r5", 320, 240, "30", 5, 0},
		{"r6", 320, 240, "50", 6, 0},
		{"r7", 320, 240, "60000/1001", 7, 0},
		{"r8", 320, 240, "60", 8, 0},
		{"w360", 360, 200, "25", 3, 0},
		{"w344", 344, 200, "25", 3, 0},
		{"w321", 322, 200, "25", 3, 321},
	};

	// Rewrites every sequence header's horizontal size.
	void patchWidth(std::vector<uint8_t>& es, int width)
	{
		for (size_t i = 0; i + 8 <= es.size(); ++i)
			if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0xB3)
			{
				// The width is a 12-bit field: its top eight bits fill byte 4 and its low four the
				// high nibble of byte 5. For 321 (0x141) that gives 0x14 and 0x1. The low nibble
				// of byte 5 belongs to the height and must survive.
				es[i + 4] = static_cast<uint8_t>(width >> 4);
				es[i + 5] = static_cast<uint8_t>(((width & 15) << 4) | (es[i + 5] & 0x0F));
			}
	}
} // namespace

class MpegDecodeAgainstTool : public ::testing::TestWithParam<DecodeCase>
{
};

TEST_P(MpegDecodeAgainstTool, RgbaEqualsTheToolsDecode)
{
	if (!haveFfmpeg())
		TESTSUPPORT_SKIP_WITHOUT_TOOL("ffmpeg and ffprobe");
	const DecodeCase& c = GetParam();
	auto path = elementaryStream(std::string(c.name) + ".m2v", c.width, c.height, c.rate);
	ASSERT_TRUE(path);
	std::vector<uint8_t> es = testsupport::readBytes(*path);
	std::string input = *path;
	int width = c.width;
	if (c.patchedWidth)
	{
		patchWidth(es, c.patchedWidth);
		width = c.patchedWidth;
		// The tool has to decode the same patched bytes as decodeAll, so they go to a second file.
		// Overwriting *path would change the file that make hands to later callers of that name.
		input = *path + ".patched.m2v";
		FILE* f = std::fopen(input.c_str(), "wb");
		ASSERT_TRUE(f);
		std::fwrite(es.data(), 1, es.size(), f);
		std::fclose(f);
	}
	auto expected = toolRgba(input);
	ASSERT_TRUE(expected);

	const Decoded decoded = decodeAll(es);
	EXPECT_EQ(decoded.frameRateCode, c.code);
	EXPECT_EQ(decoded.framePeriod, mpegFramePeriod(static_cast<uint8_t>(c.code), 0, 0));
	const MpegFrameQueue& frames = decoded.frames;
	// Six is elementaryStream's default frame count. B-frames make the decoder hold pictures back
	// for reordering, so the full count depends on the flush at the end of decodeAll.
	ASSERT_EQ(frames.size(), 6u);
	std::vector<uint8_t> ours;
	for (const MpegDecodedFrame& f : frames)
	{
		EXPECT_EQ(f.width, width);
		EXPECT_EQ(f.height, c.height);
		// Rows carry no padding, which lets the pictures be joined and compared with the tool's
		// raw output; a 321 x 200 picture takes 256800 bytes.
		ASSERT_EQ(f.rgba.size(), static_cast<size_t>(width) * c.height * 4);
		ours.insert(ours.end(), f.rgba.begin(), f.rgba.end());
	}
	ASSERT_EQ(ours.size(), expected->size());
	EXPECT_TRUE(ours == *expected) << "RGBA differs from the tool's decode";
}

INSTANTIATE_TEST_SUITE_P(Streams, MpegDecodeAgainstTool, ::testing::ValuesIn(kDecodeCases),
	[](const auto& info) { return std::string(info.param.name); });

TEST(MpegFeed, WaitsForAValidSequenceHeaderAndNotesEndCodes)
{
	if (!haveFfmpeg())
		TESTSUPPORT_SKIP_WITHOUT_TOOL("ffmpeg and ffprobe");
	// make keys its cache on the name alone, so this call must use the same arguments as the r3
	// case; whichever runs first creates the file.
	auto path = elementaryStream("r3.m2v", 320, 240, "25");
	ASSERT_TRUE(path);
	const std::vector<uint8_t> es = testsupport::readBytes(*path);
	const long header = findSequenceHeader(es.data(), es.size());
	ASSERT_EQ(header, 0);

	// Frame-rate codes 0 and 9..15 and zero sizes are not headers.
	for (uint8_t code : {0, 9, 15})
	{
		std::vector<uint8_t> bad(es.begin(), es.begin() + 12);
		// Byte 7 holds the aspect ratio in its high nibble, which is kept, and the frame-rate code
		// in its low one.
		bad[7] = static_cast<uint8_t>((bad[7] & 0xF0) | code);
		EXPECT_EQ(findSequenceHeader(bad.data(), bad.size()), -1) << int(code);
	}
	std::vector<uint8_t> zero(es.begin(), es.begin() + 12);
	zero[4] = 0;
	zero[5] &= 0x0F;
	EXPECT_EQ(findSequenceHeader(zero.data(), zero.size()), -1);
	EXPECT_EQ(findSequenceHeader(nullptr, 100), -1);

	std::lock_guard<std::mutex> lock(mpegMutex);
	MpegHandleState state;
	// Picture data before any header produces nothing.
	const size_t tail = es.size() / 2;
	// Six frames with a group size of six make one group, so the second half of the stream has no
	// sequence header to synchronise on.
	mpegFeedBitstream(state, es.data() + tail, es.size() - tail, -1, -1);
	EXPECT_TRUE(state.resync);
	EXPECT_TRUE(state.decoded.empty());
	EXPECT_TRUE(state.hasData);
	// The whole stream then starts at its header; an end code follows it.
	std::vector<uint8_t> withEnd = es;
	withEnd.insert(withEnd.end(), {0, 0, 1, 0xB7});
	mpegFeedBitstream(state, withEnd.data(), withEnd.size(), -1, -1);
	EXPECT_FALSE(state.resync);
	EXPECT_TRUE(state.sequenceEndSeen);
	// 0xB2 starts user data, not a sequence end. The flag follows the latest feed, so it clears
	// again.
	const uint8_t noEnd[4] = {0, 0, 1, 0xB2};
	mpegFeedBitstream(state, noEnd, sizeof(noEnd), -1, -1);
	EXPECT_FALSE(state.sequenceEndSeen);
	ASSERT_TRUE(state.decoder);
	EXPECT_TRUE(state.decoder->flush(state.decoded));
	EXPECT_EQ(state.decoded.size(), 6u);
	// A drained decoder gives nothing more.
	state.decoded.clear();
	// submit still reports success after the flush but adds no pictures, so decoding another
	// stream takes a new decoder.
	EXPECT_TRUE(state.decoder->submit(es.data(), es.size(), state.decoded, -1, -1));
	EXPECT_TRUE(state.decoder->receivePictures(state.decoded));
	EXPECT_TRUE(state.decoded.empty());
}

TEST(MpegFeed, TimeStampsGoToTheFirstPictureOfAChunk)
{
	if (!haveFfmpeg())
		TESTSUPPORT_SKIP_WITHOUT_TOOL("ffmpeg and ffprobe");
	auto path = elementaryStream("intra.m2v", 64, 48, "25", 2);
	ASSERT_TRUE(path);
	const std::vector<uint8_t> es = testsupport::readBytes(*path);
	MpegVideoDecoder decoder;
	MpegFrameQueue queue;
	ASSERT_TRUE(decoder.submit(es.data(), es.size(), queue, 9000, 9000));
	ASSERT_TRUE(decoder.flush(queue));
	ASSERT_EQ(queue.size(), 2u);
	EXPECT_EQ(queue[0].pts, 9000);
	// The stream went in as one chunk, so the stamp belongs to its first picture; the second must
	// not repeat it.
	EXPECT_NE(queue[1].pts, 9000);
}

// FFmpeg's messages reach the log, whole lines at a time, and never the
// process's standard error directly.
TEST(MpegFfmpegLog, DecoderErrorsGoThroughTheLog)
{
	if (!haveFfmpeg())
		TESTSUPPORT_SKIP_WITHOUT_TOOL("ffmpeg and ffprobe");
	auto path = elementaryStream("r3.m2v", 320, 240, "25");
	ASSERT_TRUE(path);
	std::vector<uint8_t> es = testsupport::readBytes(*path);
	// Damage the picture data after the first header, leaving start codes alone.
	for (size_t i = 64; i + 4 < es.size(); i += 37)
		if (es[i] != 0 && es[i + 1] != 0 && es[i + 2] != 0 && es[i + 3] != 0)
			es[i + 1] = 0xFF;
	testsupport::LogSink log;
	std::string err;
	{
		testsupport::StderrCapture capture;
		std::lock_guard<std::mutex> lock(mpegMutex);
		MpegHandleState state;
		mpegFeedBitstream(state, es.data(), es.size(), -1, -1);
		ASSERT_TRUE(state.decoder);
		state.decoder->flush(state.decoded);
		// The first message has no newline and must wait for the second, so that the two form one
		// log line with one prefix.
		av_log(nullptr, AV_LOG_ERROR, "first half, ");
		av_log(nullptr, AV_LOG_ERROR, "second half\n");
		av_log(nullptr, AV_LOG_INFO, "below the level\n");
		err = capture.finish();
	}
	// Whatever reached standard error came through the log (whose standard
	// stream this suite turns on), none of it from FFmpeg directly.
	std::istringstream lines(err);
	for (std::string line; std::getline(lines, line);)
		EXPECT_EQ(line.rfind("[FFmpeg] ", 0), 0u) << line;
	const std::string w = log.warnings();
	EXPECT_NE(w.find("[FFmpeg] [mpeg2video @ "), std::string::npos) << w;
	EXPECT_NE(w.find("[FFmpeg] first half, second half\n"), std::string::npos) << w;
	EXPECT_EQ(w.find("below the level"), std::string::npos) << w;
	EXPECT_EQ(log.info().find("below the level"), std::string::npos);
}

// Every piece sits in an allocation of exactly its size, so a read past it
// is caught under the sanitizer; the elementary stream must still decode as
// the tool decodes it, whatever the piece size.
TEST(MpegFeed, PiecesOfAnySizeReadOnlyTheirOwnBytes)
{
	if (!haveFfmpeg())
		TESTSUPPORT_SKIP_WITHOUT_TOOL("ffmpeg and ffprobe");
	auto es = elementaryStream("pieces.m2v", 96, 64, "25", 5);
	auto vob = make("m1.vob", "ffmpeg -v error -y -f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 5 -c:v mpeg1video "
							  "-bf 2 -g 5 -q:v 3 -f vob");
	ASSERT_TRUE(es && vob);
	auto expected = toolRgba(*es);
	ASSERT_TRUE(expected);
	const struct
	{
		const std::string* path;
		size_t piece;
		bool elementary;
	} cases[] = {{&*es, 1, true}, {&*es, 2048, true}, {&*vob, 2048, false}, {&*vob, 1, false}};
	for (const auto& c : cases)
	{
		const std::vector<uint8_t> bytes = testsupport::readBytes(*c.path);
		// More than 2048 bytes guarantees that the 2048-byte cases split their stream at least
		// once.
		ASSERT_GT(bytes.size(), 2048u);
		MpegVideoDecoder decoder;
		MpegFrameQueue queue;
		for (size_t at = 0; at < bytes.size(); at += c.piece)
		{
			// The range constructor copies just this piece; std::min shortens the last one when
			// the size is not a multiple of the piece.
			const std::vector<uint8_t> piece(bytes.begin() + static_cast<long>(at),
				bytes.begin() + static_cast<long>(std::min(bytes.size(), at + c.piece)));
			ASSERT_TRUE(decoder.submit(piece.data(), piece.size(), queue, -1, -1)) << *c.path << " at " << at;
		}
		ASSERT_TRUE(decoder.flush(queue));
		if (!c.elementary)
		{
			// The program stream only has to give some picture; its pixels are not compared.
			EXPECT_FALSE(queue.empty()) << *c.path;
			continue;
		}
		std::vector<uint8_t> ours;
		for (const MpegDecodedFrame& f : queue)
			ours.insert(ours.end(), f.rgba.begin(), f.rgba.end());
		EXPECT_EQ(queue.size(), 5u) << "pieces of " << c.piece;
		EXPECT_TRUE(ours == *expected) << "pieces of " << c.piece;
	}
}
