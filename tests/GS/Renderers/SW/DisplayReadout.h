#pragma once
// The display readout comparison: the Areas stream's 512 x 448 display read by
// the CPU back end, against the software renderer's output texture read
// through whichever device it was drawn on.

#include "SWStreams.h"

#include <functional>

namespace swr
{
	struct DisplayReadout
	{
		static constexpr u64 kDispfb = 0 | (8ull << 9) | (u64(PSMCT32) << 15);
		// 512 x 448 pixels from the top left of the buffer: 2560 clocks at 5 per pixel.
		static constexpr u64 kDisplay = (4ull << 23) | (2559ull << 32) | (447ull << 44);
		// MMOD 1 with ALP 255: circuit 1 shows as drawn, whatever its alpha.
		static constexpr u64 kPmode = 1 | (1ull << 5) | (0xFFull << 8);

		Stream stream = Areas();
		GSDisplayFrame cpu;
		GSPrivRegSet regs{};

		explicit DisplayReadout(u64 pmode = kPmode, u32 bgcolor = 0)
		{
			GSCpuBackend backend;
			std::vector<u8> vram = RunCpu(stream);
			backend.bindVram(vram.data(), static_cast<u32>(vram.size()));
			GSDisplayReadoutRequest req;
			req.pmode = pmode;
			req.smode2 = 0;
			req.dispfb1 = kDispfb;
			req.display1 = kDisplay;
			req.bgcolor = bgcolor;
			cpu = backend.readoutDisplay(req);
			regs.PMODE.U64 = pmode;
			regs.BGCOLOR.U64 = bgcolor;
			regs.DISP[0].DISPFB.U64 = kDispfb;
			regs.DISP[0].DISPLAY.U64 = kDisplay;
		}

		// Draws the stream into the renderer and returns its output for circuit 0.
		template <class SW>
		GSTexture* Draw(SW& sw)
		{
			sw.privRegs = &regs;
			sw.template Transfer<1>(stream.bytes.data(), static_cast<u32>(stream.bytes.size() / 16));
			sw.Flush(CONTEXTCHANGE);
			sw.ReloadDisplayState();
			float scale = 0;
			int y = 0;
			return sw.GetOutput(0, scale, y);
		}

		// At most 0.5% of the compared pixels beyond 2 per channel.
		void ExpectMatches(int h, const std::function<u32(int x, int y)>& pixel) const
		{
			ASSERT_EQ(cpu.width, 512u);
			ASSERT_EQ(cpu.height, 448u);
			std::vector<u32> a, b;
			for (int row = 0; row < h; row++)
				for (int x = 0; x < 512; x++)
				{
					u32 c;
					std::memcpy(&c, cpu.pixels.data() + size_t(row) * GSDisplayFrame::kPitch + size_t(x) * 4, 4);
					b.push_back(c & 0x00FFFFFF);
					a.push_back(pixel(x, row) & 0x00FFFFFF);
				}
			std::string first;
			const int diff = CountDifferent(a, b, 512, 2, &first);
			EXPECT_LE(diff, 512 * h / 200) << diff << " pixels, first " << first;
		}
	};
} // namespace swr
