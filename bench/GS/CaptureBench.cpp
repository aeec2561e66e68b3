// 1080p capture frames per second on the fake device, against the ffmpeg tool
// encoding the same raw frames with the same encoder and settings.
#include "GS/Util/GSConfig.h"
#include "GS/Renderers/Common/GSCapture.h"

#include "tests/GS/Renderers/Common/FakeDevice.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace
{
	constexpr int kW = 1920, kH = 1080, kFrames = 60;

	// A gradient, not a flat colour: red is (x + n) & 0xFF and green is y & 0xFF, so with n = 0
	// the pixel at x = 300 has red 44. The caller owns the texture and hands it back to the
	// device's pool.
	fakegs::FakeTexture* MakeFrame(fakegs::FakeDevice& dev, int n)
	{
		auto* t = static_cast<fakegs::FakeTexture*>(dev.CreateRenderTarget(kW, kH, GSTexture::Format::Color, false, true));
		for (int y = 0; y < kH; y++)
			for (int x = 0; x < kW; x++)
				*t->Pixel(x, y) = 0xFF000000u | static_cast<u32>((x + n) & 0xFF) | (static_cast<u32>(y & 0xFF) << 8);
		return t;
	}

	void CaptureFrames(benchmark::State& state)
	{
		g_gs_device = std::make_unique<fakegs::FakeDevice>();
		auto& dev = static_cast<fakegs::FakeDevice&>(*g_gs_device);
		GSConfig.EnableAudioCapture = false;
		const std::string file = (std::filesystem::temp_directory_path() / "bench_capture.mp4").string();
		fakegs::FakeTexture* frame = MakeFrame(dev, 0);
		for (auto _ : state)
		{
			// Opening and closing the file are timed along with the 60 frames. Each iteration
			// writes the same path again.
			if (!GSCapture::BeginCapture(60.0f, {kW, kH}, 16.0f / 9.0f, file))
			{
				state.SkipWithError("capture did not start");
				break;
			}
			for (int i = 0; i < kFrames; i++)
				GSCapture::DeliverVideoFrame(frame);
			GSCapture::EndCapture();
		}
		// The frame goes back while its device still exists. After the reset, both dev and frame
		// dangle.
		dev.Recycle(frame);
		g_gs_device->PurgePool();
		g_gs_device.reset();
		std::filesystem::remove(file);
		state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kFrames), benchmark::Counter::kIsRate);
	}

	void FfmpegTool(benchmark::State& state)
	{
		const auto dir = std::filesystem::temp_directory_path();
		const std::string raw = (dir / "bench_capture.rgba").string();
		const std::string out = (dir / "bench_capture_tool.mp4").string();
		{
			// The block closes the file before the tool opens it, so buffered frames are on disk
			// by then. The file holds 1920 x 1080 x 4 x 60 = 497,664,000 bytes.
			std::FILE* f = std::fopen(raw.c_str(), "wb");
			std::vector<u32> px(static_cast<size_t>(kW) * kH);
			// The same picture as MakeFrame with n = 0, so both encoders get equal content.
			for (int y = 0; y < kH; y++)
				for (int x = 0; x < kW; x++)
					px[static_cast<size_t>(y) * kW + x] = 0xFF000000u | static_cast<u32>(x & 0xFF) | (static_cast<u32>(y & 0xFF) << 8);
			for (int i = 0; i < kFrames; i++)
				std::fwrite(px.data(), 4, px.size(), f);
			std::fclose(f);
		}
		// Raw video has no header, so the size and rate written here must follow kW, kH and the 60
		// passed to BeginCapture. The -y lets later iterations overwrite the first one's output.
		const std::string cmd = "ffmpeg -v error -y -f rawvideo -pix_fmt rgba -s 1920x1080 -r 60 -i '" + raw +
								"' -c:v libx264 -b:v 6000k -pix_fmt nv12 -sws_flags bicubic '" + out + "'";
		for (auto _ : state)
		{
			if (std::system(cmd.c_str()) != 0)
			{
				state.SkipWithError("the ffmpeg tool failed");
				break;
			}
		}
		std::filesystem::remove(raw);
		std::filesystem::remove(out);
		state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kFrames), benchmark::Counter::kIsRate);
	}

	BENCHMARK(FfmpegTool)->Name("Capture1080p/baseline")->Unit(benchmark::kMillisecond);
	BENCHMARK(CaptureFrames)->Name("Capture1080p/fake_device")->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
