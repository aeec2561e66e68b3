// The MPEG handles' lifecycle, callbacks and replay, and picture delivery
// into the game's strip layout.

#include "MpegTestSupport.h"

#include "runtime/sdk/SdkHandlers.h"

#include <atomic>
#include <thread>

using namespace mpeg_test;

namespace
{
	constexpr uint32_t kHandle = 0x200000;
	constexpr uint32_t kArea = 0x201000;

	// Red is x, green is y and blue is x ^ y, each modulo 256, so a pixel shows where it came
	// from. Alpha is 0xFF to tell it from the 0x80 that the copy writes.
	MpegDecodedFrame gradient(int32_t w, int32_t h)
	{
		MpegDecodedFrame f;
		f.width = w;
		f.height = h;
		f.rgba.resize(static_cast<size_t>(w) * h * 4);
		for (int32_t y = 0; y < h; ++y)
			for (int32_t x = 0; x < w; ++x)
			{
				uint8_t* p = f.rgba.data() + (static_cast<size_t>(y) * w + x) * 4;
				p[0] = static_cast<uint8_t>(x);
				p[1] = static_cast<uint8_t>(y);
				p[2] = static_cast<uint8_t>(x ^ y);
				p[3] = 0xFF;
			}
		return f;
	}
} // namespace

TEST_F(MpegTest, CreateNeedsA280ByteWorkAreaAndWritesTheLibraryWords)
{
	// 1 + 281 bytes leave 279 after aligning to 4.
	std::memset(ram + kArea, 0xCC, 0x200);
	args({kHandle, kArea + 1, 282});
	call(kw2_stubs::hvkMpegCreate);
	EXPECT_EQ(v0(), 0);
	// The fill pattern is still there: a refused Create leaves the work area alone.
	EXPECT_EQ(wordAt(kArea + 4 + 268), 0xCCCCCCCCu);
	EXPECT_EQ(wordAt(kHandle + 64), 0u);

	args({kHandle, kArea + 1, 283});
	call(kw2_stubs::hvkMpegCreate);
	const uint32_t wa = kArea + 4;
	// kArea + 1 aligns up to kArea + 4, which costs 3 bytes, so 283 leaves just the 280 needed.
	// The answer is the first address behind them.
	EXPECT_EQ(v0(), wa + 280);
	EXPECT_EQ(wordAt(wa + 268), 0u);
	EXPECT_EQ(wordAt(kHandle + 64), wa);
	EXPECT_EQ(wordAt(wa + 28), 0x1209F8u);
	EXPECT_EQ(wordAt(wa + 36), 0x120A08u);
	EXPECT_EQ(wordAt(wa + 128), 0xFFFFFFFFu);
	EXPECT_EQ(wordAt(wa + 176), 1u);
	EXPECT_EQ(wordAt(wa + 272), wa + 280);
	EXPECT_EQ(wordAt(0x1717BC), kHandle);
	EXPECT_EQ(wordAt(0x171800), 0x171A50u);
	EXPECT_EQ(wordAt(0x171820), 0x171BF0u);
	const uint32_t block = wordAt(wa + 68);
	EXPECT_NE(block, 0u);
	EXPECT_EQ(block % 8, 0u);

	// The block goes back with Delete; the next block reuses it.
	args({kHandle});
	call(kw2_stubs::hvkMpegDelete);
	EXPECT_EQ(v0(), 0);
	args({kHandle, kArea, 0x400});
	call(kw2_stubs::hvkMpegCreate);
	// kArea is aligned already, so the work area now starts at kArea itself. The same block
	// address shows that Delete gave the block back.
	EXPECT_EQ(wordAt(kArea + 68), block);
	// And a second Create of the same handle frees the first one's block.
	args({kHandle, kArea, 0x400});
	call(kw2_stubs::hvkMpegCreate);
	EXPECT_EQ(wordAt(kArea + 68), block);

	// ClearRefBuff clears +40 of six of the library's records.
	for (uint32_t r : {0x171A50u, 0x171C58u, 0x171AB8u})
		putWord(r + 40, 7);
	call(kw2_stubs::hvkMpegClearRefBuff);
	EXPECT_EQ(v0(), 1);
	EXPECT_EQ(wordAt(0x171A50 + 40), 0u);
	EXPECT_EQ(wordAt(0x171C58 + 40), 0u);
	EXPECT_EQ(wordAt(0x171AB8 + 40), 7u);
}

TEST_F(MpegTest, UnknownHandlesAnswerDefaultsAndCallbackIdsCount)
{
	const struct
	{
		RecompiledFunction f;
		int64_t expected;
	} queries[] = {{kw2_stubs::hvkMpegDispWidth, 320}, {kw2_stubs::hvkMpegDispHeight, 240},
		{kw2_stubs::hvkMpegIsRefBuffEmpty, 1}, {kw2_stubs::hvkMpegGetDecodeMode, 0}, {kw2_stubs::hvkMpegIsEnd, 0}};
	for (const auto& q : queries)
	{
		args({0x300000});
		call(q.f);
		EXPECT_EQ(v0(), q.expected);
	}
	// Three different handles get 1, 2 and 3: the ids come from one count shared by the handles,
	// which Init and resetMpegState start again.
	for (int32_t id : {1, 2, 3})
	{
		args({0x300000u + static_cast<uint32_t>(id) * 0x100, 1, 0x150000, 0});
		call(kw2_stubs::hvkMpegAddCallback);
		EXPECT_EQ(v0(), id);
	}
	call(kw2_stubs::hvkMpegInit);
	args({0x300000, 1, 0x150000, 0});
	call(kw2_stubs::hvkMpegAddCallback);
	EXPECT_EQ(v0(), 1);
	resetMpegState();
	call(kw2_stubs::hvkMpegAddCallback);
	EXPECT_EQ(v0(), 1);
}

TEST_F(MpegTest, StreamCallbacksReplaceTheSameSelector)
{
	// t0 = 0 takes the user data from the word at sp + 16.
	putWord(0x1f0000 + 16, 0xABCD);
	args({kHandle, 6, 1, 0x150000, 0});
	call(kw2_stubs::hvkMpegAddStrCallback);
	EXPECT_EQ(v0(), 0);
	args({kHandle, 6, 1, 0x150100, 0x55});
	call(kw2_stubs::hvkMpegAddStrCallback);
	// The answer is the function that was registered for the same kind and number, or 0 if there
	// was none.
	EXPECT_EQ(v0(), 0x150000);
	args({kHandle, 12, 0, 0x150200, 0x1});
	call(kw2_stubs::hvkMpegAddStrCallback);
	EXPECT_EQ(v0(), 0);

	std::lock_guard<std::mutex> lock(mpegMutex);
	const auto& list = mpegRegistry().callbacks[kHandle];
	ASSERT_EQ(list.size(), 2u);
	EXPECT_EQ(list[0].function, 0x150100u);
	EXPECT_EQ(list[0].userData, 0x55u);
	// The key has the stream id in its top byte, the first payload byte next and 24 bits that the
	// mask leaves out. Kind 6 with number 1 gives 0xBD and 0x80 + 1.
	EXPECT_EQ(list[0].matchValue, 0xBD81000000ull);
	EXPECT_EQ(list[0].matchMask, 0xFFFF000000ull);
	// Private stream 1, first payload byte 0x81.
	EXPECT_EQ(findStreamCallback(kHandle, 0xBD81000000ull | 0x123456), &list[0]);
	EXPECT_EQ(findStreamCallback(kHandle, 0xBD80000000ull), nullptr);
	// Kind 10 and above never match.
	EXPECT_EQ(list[1].matchMask, 0u);
	// (0 & 0) == 0 holds, so an entry with mask 0 needs to be passed over expressly and not just
	// compared.
	EXPECT_EQ(findStreamCallback(kHandle, 0), nullptr);
}

TEST_F(MpegTest, StreamCallbackUserDataOnTheStack)
{
	putWord(0x1f0000 + 16, 0xABCD);
	args({kHandle, 5, 0, 0x150000, 0});
	call(kw2_stubs::hvkMpegAddStrCallback);
	std::lock_guard<std::mutex> lock(mpegMutex);
	EXPECT_EQ(mpegRegistry().callbacks[kHandle].at(0).userData, 0xABCDu);
}

TEST_F(MpegTest, ReplayStartsAtASequenceHeaderAndStaysWithin8MiB)
{
	std::lock_guard<std::mutex> lock(mpegMutex);
	MpegHandleState s;
	const uint8_t header[12] = {0xAA, 0, 0, 1, 0xB3, 0x14, 0x00, 0xF0, 0x13, 0, 0, 0};
	// 4 MiB without a start code, so it can be recorded just behind a sequence header.
	std::vector<uint8_t> body(0x400000, 0x11);
	recordReplay(s, body.data(), body.size(), -1, -1);
	EXPECT_TRUE(s.replay.empty());
	recordReplay(s, header, sizeof(header), 90, 80);
	ASSERT_EQ(s.replay.size(), 1u);
	// The 0xAA before 00 00 01 B3 is left out, so 11 of the 12 bytes remain.
	EXPECT_EQ(s.replay[0].bytes.size(), 11u);
	EXPECT_EQ(s.replay[0].pts, 90);
	recordReplay(s, body.data(), body.size(), -1, -1);
	// 11 bytes + 4 MiB are within the limit; the next 4 MiB exceed it by those 11 bytes.
	EXPECT_EQ(s.replay.size(), 2u);
	// Past 8 MiB the whole replay goes.
	recordReplay(s, body.data(), body.size(), -1, -1);
	EXPECT_TRUE(s.replay.empty());
	EXPECT_EQ(s.replayBytes, 0u);
	recordReplay(s, header, sizeof(header), -1, -1);
	EXPECT_EQ(s.replay.size(), 1u);
	// A CD-streamed movie keeps no replay.
	mpegRegistry().streamGeneration = 1;
	recordReplay(s, header, sizeof(header), -1, -1);
	EXPECT_EQ(s.replay.size(), 1u);
	// Puts the shared registry back to the state without a CD movie.
	mpegRegistry().streamGeneration = 0;
}

TEST_F(MpegTest, ResetAnswersZeroAndKeepsACdMovieOver)
{
	args({kHandle, kArea, 0x400});
	call(kw2_stubs::hvkMpegCreate);
	resetCdStreamDemux(rt.get());
	{
		std::lock_guard<std::mutex> lock(mpegMutex);
		lookupHandleState(kHandle).hasData = true;
	}
	finishStreamDemux(rt.get());
	args({kHandle});
	call(kw2_stubs::hvkMpegIsEnd);
	EXPECT_EQ(v0(), 1);
	// A value that is not 0, so that the 0 below must come from the handler.
	ctx.setGprWord(GPR_V0, 77);
	call(kw2_stubs::hvkMpegReset);
	EXPECT_EQ(v0(), 0);
	EXPECT_EQ(wordAt(kArea + 128), 0xFFFFFFFFu);
	// Reset sets the work area's word at +128 again but does not clear the end of a CD movie.
	call(kw2_stubs::hvkMpegIsEnd);
	EXPECT_EQ(v0(), 1);
}

TEST(MpegStrips, PicturesLandInSixteenPixelStripsWithGuardsUntouched)
{
	std::vector<uint8_t> ram(0x2000000, 0xEE);
	// 320 x 240 fills its strips exactly. 360 x 200 needs 22.5 strips and 12.5 blocks of 16 rows,
	// rounded up to 23 and 208; 321 leaves one picture column in the last strip.
	const struct
	{
		int32_t w;
		int32_t h;
		uint32_t strips;
		uint32_t h16;
	} sizes[] = {{320, 240, 20, 240}, {360, 200, 23, 208}, {321, 200, 21, 208}};
	constexpr uint32_t kBuffer = 0x100000;
	for (const auto& sz : sizes)
	{
		std::fill(ram.begin(), ram.end(), 0xEE);
		const MpegDecodedFrame f = gradient(sz.w, sz.h);
		copyPictureToGuest(ram.data(), kBuffer, f);
		// A strip is 16 pixels wide, so a row takes 64 bytes, and strips follow one another in
		// memory, each h16 rows long. Pixel (17, 3) of the 240-row picture lies at (240 + 3) * 64
		// + 4 = 15556.
		auto pixel = [&](uint32_t s, uint32_t y, uint32_t k) { return ram.data() + kBuffer + (s * sz.h16 + y) * 64 + k * 4; };
		// Every pixel of every strip: the picture's with alpha 0x80, black beyond it.
		int wrong = 0;
		for (uint32_t s = 0; s < sz.strips; ++s)
			for (uint32_t y = 0; y < sz.h16; ++y)
				for (uint32_t k = 0; k < 16; ++k)
				{
					const uint32_t x = 16 * s + k;
					const bool in = x < uint32_t(sz.w) && y < uint32_t(sz.h);
					const uint8_t want[4] = {uint8_t(in ? x : 0), uint8_t(in ? y : 0), uint8_t(in ? x ^ y : 0), 0x80};
					// Counted and checked once per size, as an expectation per pixel could print
					// tens of thousands of failures.
					wrong += std::memcmp(pixel(s, y, k), want, 4) != 0;
				}
		EXPECT_EQ(wrong, 0) << sz.w << "x" << sz.h;
		// Pixel (17, 3) is strip 1, row 3, pixel 1.
		const uint8_t* p = pixel(1, 3, 1);
		EXPECT_EQ(p[0], 17);
		EXPECT_EQ(p[1], 3);
		EXPECT_EQ(p[2], 17 ^ 3);
		EXPECT_EQ(p[3], 0x80);
		// Beyond the picture: black with alpha 0x80.
		const uint8_t* right = pixel(sz.strips - 1, 0, 15);
		if (sz.w % 16)
		{
			EXPECT_EQ(std::vector<uint8_t>(right, right + 4), (std::vector<uint8_t>{0, 0, 0, 0x80}));
		}
		const uint8_t* below = pixel(0, sz.h16 - 1, 0);
		if (sz.h % 16)
		{
			EXPECT_EQ(std::vector<uint8_t>(below, below + 4), (std::vector<uint8_t>{0, 0, 0, 0x80}));
		}
		const uint32_t end = kBuffer + sz.strips * sz.h16 * 64;
		EXPECT_EQ(ram[end], 0xEE);
		EXPECT_EQ(ram[kBuffer - 1], 0xEE);
	}
	// Black fill at the default size when nothing was ever decoded.
	std::fill(ram.begin(), ram.end(), 0xEE);
	// Size 0 x 0 falls back to 320 x 240, which is 20 strips of 240 rows, 307200 bytes.
	fillBlackPicture(ram.data(), kBuffer, 0, 0);
	uint32_t w;
	std::memcpy(&w, ram.data() + kBuffer + 20 * 240 * 64 - 4, 4);
	// Little-endian 00 00 00 80: black with the alpha in the last byte.
	EXPECT_EQ(w, 0x80000000u);
	EXPECT_EQ(ram[kBuffer + 20 * 240 * 64], 0xEE);
}

TEST_F(MpegTest, RangesStopAtTheScratchpadAndRdramEnds)
{
	const MpegDecodedFrame f = gradient(32, 32);
	// Two strips of 32 rows need 4 KiB; 1 KiB before the scratchpad's end
	// leaves room for 16 rows, the rest is skipped, not written past it.
	const uint32_t spr = 0x70000000 + 0x4000 - 0x400;
	std::memset(ram, 0xEE, 0x1000);
	copyPictureToGuest(ram, spr, f);
	EXPECT_EQ(rt->memory.scratchpad()[0x4000 - 0x400 + 4], 1);
	fillBlackPicture(ram, spr, 32, 32);
	// Past the scratchpad's end the addresses would reach low RDRAM.
	EXPECT_EQ(ram[0], 0xEE);
	// The 3 KiB that do not fit, 0x1000 - 0x400, would have covered bytes 0 to 0xBFF.
	EXPECT_EQ(ram[0xBFF], 0xEE);
	// A row straddling the end of RDRAM is skipped whole.
	const uint32_t tail = 0x2000000 - 0x20;
	std::memset(ram + tail, 0xEE, 0x20);
	copyPictureToGuest(ram, tail, f);
	EXPECT_EQ(ram[tail], 0xEE);

	// AddBs feeds up to the scratchpad's end only.
	args({kHandle, 0x70000000 + 0x4000 - 100, 1000});
	call(kw2_stubs::hvkMpegAddBs);
	EXPECT_EQ(v0(), 100);
}

TEST_F(MpegTest, GetPictureDeliversThenRepeatsAndMarksTheEnd)
{
	args({kHandle, kArea, 0x400});
	call(kw2_stubs::hvkMpegCreate);
	{
		std::lock_guard<std::mutex> lock(mpegMutex);
		MpegHandleState& s = lookupHandleState(kHandle);
		s.hasData = true;
		s.ended = true;
		s.decoded.push_back(gradient(48, 32));
	}
	constexpr uint32_t kBuffer = 0x280000;
	args({kHandle, kBuffer, 0x1234});
	call(kw2_stubs::hvkMpegGetPicture);
	EXPECT_EQ(v0(), 0);
	EXPECT_EQ(wordAt(kHandle + 0), 48u);
	EXPECT_EQ(wordAt(kHandle + 4), 32u);
	EXPECT_EQ(wordAt(kHandle + 8), 0u);
	EXPECT_EQ(wordAt(kArea + 216), 0x20280000u);
	EXPECT_EQ(wordAt(kArea + 228), 0x1234u);
	// Strip 1, row 3, pixel 1 is picture pixel (17, 3), and its red is 17.
	EXPECT_EQ(ram[kBuffer + (1 * 32 + 3) * 64 + 4], 17);
	EXPECT_EQ(wordAt(kArea), 0u);

	// Nothing more decoded: the last picture again, and once its time is
	// over the work area's first word says the movie ended.
	std::memset(ram + kBuffer, 0, 64);
	args({kHandle, kBuffer, 0x1234});
	call(kw2_stubs::hvkMpegGetPicture);
	// Row 0 was cleared before, so this red of 1 shows that the repeat writes the pixels again.
	EXPECT_EQ(ram[kBuffer + 4], 1);
	EXPECT_EQ(wordAt(kHandle + 8), 1u);
	EXPECT_EQ(wordAt(kArea), 0u);
	{
		std::lock_guard<std::mutex> lock(mpegMutex);
		// Brings the end time forward, so the test need not wait. The next call uses the arguments
		// still in the registers.
		lookupHandleState(kHandle).endDue = 0;
	}
	call(kw2_stubs::hvkMpegGetPicture);
	EXPECT_EQ(wordAt(kArea), 1u);
	args({kHandle});
	call(kw2_stubs::hvkMpegIsEnd);
	EXPECT_EQ(v0(), 1);
}

TEST_F(MpegTest, RunStartResetRacesTheHandlersSafely)
{
	std::atomic<bool> stop{false};
	// resetMpegState may fall between or inside the calls below, so a handle or callback just made
	// can be gone by the next one. The loop therefore expects no results but the default width,
	// which holds with or without the handle as no picture was decoded.
	std::thread resetter([&] {
		while (!stop.load())
			resetMpegState();
	});
	const uint8_t pes[16] = {0, 0, 1, 0xC0, 0, 10, 0x80, 0, 0, 1, 2, 3, 4, 5, 6, 7};
	std::memcpy(ram + 0x280000, pes, sizeof(pes));
	for (int i = 0; i < 300; ++i)
	{
		args({kHandle, kArea, 0x400});
		call(kw2_stubs::hvkMpegCreate);
		args({kHandle, 5, 0, 0x150000, 1});
		call(kw2_stubs::hvkMpegAddStrCallback);
		args({kHandle, 1, 0x150000, 0});
		call(kw2_stubs::hvkMpegAddCallback);
		args({kHandle, 0x280000, sizeof(pes)});
		call(kw2_stubs::hvkMpegDemuxNvs);
		args({kHandle, 3});
		call(kw2_stubs::hvkMpegSetDecodeMode);
		call(kw2_stubs::hvkMpegDispWidth);
		EXPECT_EQ(v0(), 320);
		call(kw2_stubs::hvkMpegIsEnd);
		call(kw2_stubs::hvkMpegFlush);
		mpegPictureDue(kHandle, static_cast<uint64_t>(i));
		args({kHandle});
		call(kw2_stubs::hvkMpegDelete);
	}
	// Must come before join, which would otherwise wait for a thread that goes on looping.
	stop = true;
	resetter.join();
}
