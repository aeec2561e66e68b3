// Video capture on the fake device, checked by ffprobe.

#include "RendererTestSupport.h"

#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Common/GSCapture.h"

#include "support/ToolSkip.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

using namespace fakegs;

namespace
{
	// Returns what the command writes to standard output. The exit status is dropped, so a command
	// that fails, or a shell that cannot start, shows up only as an empty or short string.
	std::string Run(const std::string& cmd)
	{
		std::string out;
		FILE* p = ::popen(cmd.c_str(), "r");
		if (!p)
			return out;
		char buf[4096];
		size_t n;
		while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
			out.append(buf, n);
		::pclose(p);
		return out;
	}

	// ffprobe's key=value lines of each stream, by codec type.
	std::map<std::string, std::map<std::string, std::string>> Probe(const std::string& file)
	{
		// Streams are keyed by codec type, so a second stream of the same type would replace the
		// first.
		std::map<std::string, std::map<std::string, std::string>> streams;
		// Counting frames makes ffprobe decode the whole stream and fill in nb_read_frames, which
		// the tests compare with the number of frames delivered.
		std::istringstream in(Run("ffprobe -v error -count_frames -show_streams '" + file + "'"));
		std::map<std::string, std::string> cur;
		for (std::string line; std::getline(in, line);)
		{
			// The closing tag files the collected keys and empties the map for the next stream.
			// The tag itself has no equals sign, so the code below adds nothing for it.
			if (line == "[/STREAM]")
			{
				streams[cur["codec_type"]] = cur;
				cur.clear();
			}
			const size_t eq = line.find('=');
			if (eq != std::string::npos)
				cur[line.substr(0, eq)] = line.substr(eq + 1);
		}
		return streams;
	}

	class Capture : public DeviceTest
	{
	protected:
		std::filesystem::path dir;

		void SetUp() override
		{
			DeviceTest::SetUp();
			if (std::system("ffprobe -version >/dev/null 2>&1") != 0)
				TESTSUPPORT_SKIP_WITHOUT_TOOL("ffprobe is not installed");
			// The process id keeps test programs running at the same time out of each other's
			// folders. Tests within one process reuse the name, since TearDown deletes the folder.
			dir = std::filesystem::temp_directory_path() / ("gscapture_" + std::to_string(::getpid()));
			std::filesystem::create_directories(dir);
		}
		void TearDown() override
		{
			// A failed ASSERT leaves a test before its own EndCapture, so the capture is ended
			// here, before its output folder is deleted. The library directory is reset too,
			// because one test points it into that folder.
			GSCapture::EndCapture();
			GSCapture::SetLibraryDirectory({});
			std::filesystem::remove_all(dir);
			DeviceTest::TearDown();
		}

		FakeTexture* Frame(int w, int h, u8 shade)
		{
			// The low byte holds the shade, the next one x modulo 256, and alpha is full: shade 20
			// at x = 300 gives 0xFF002C14. The caller hands the texture back with Recycle.
			auto* t = static_cast<FakeTexture*>(dev->CreateRenderTarget(w, h, GSTexture::Format::Color, false, true));
			for (int y = 0; y < h; y++)
				for (int x = 0; x < w; x++)
					*t->Pixel(x, y) = 0xFF000000u | shade | (static_cast<u32>(x & 0xFF) << 8);
			return t;
		}
	};

	TEST_F(Capture, FramesSizeTimeBaseAspectAndAudio)
	{
		const std::string file = (dir / "run.mp4").string();
		// Neither side of the requested size is kept: the capture rounds 1918 x 1078 up to 1920 x
		// 1080, and the frames below are made at that final size.
		ASSERT_TRUE(GSCapture::BeginCapture(59.94f, {1918, 1078}, 16.0f / 9.0f, file));
		EXPECT_EQ(GSCapture::GetSize(), (GSTexture::Size{1920, 1080}));
		EXPECT_TRUE(GSCapture::IsCapturingVideo());
		EXPECT_TRUE(GSCapture::IsCapturingAudio());
		EXPECT_EQ(GSCapture::GetNextCaptureFileName(), (dir / "run_part002.mp4").string());

		// 800 stereo frames go with each picture, so twelve pictures carry 9600 frames, or 0.2
		// seconds at 48000 Hz, close to the length of twelve pictures at 59.94 per second.
		std::vector<float> audio(800 * 2);
		for (size_t i = 0; i < audio.size(); i++)
			audio[i] = static_cast<float>(i % 100) / 100.0f - 0.5f;
		const int frames = 12;
		for (int i = 0; i < frames; i++)
		{
			FakeTexture* t = Frame(1920, 1080, static_cast<u8>(i * 20));
			ASSERT_TRUE(GSCapture::DeliverVideoFrame(t));
			// The texture returns to the device as soon as delivery returns, not when its picture
			// has been encoded.
			dev->Recycle(t);
			GSCapture::DeliverAudioFrames(audio.data(), 800);
		}
		// The last frames are still pending when the capture ends.
		GSCapture::EndCapture();
		EXPECT_FALSE(GSCapture::IsCapturing());
		EXPECT_TRUE(Logged("OSD [GSCapture]: Stopped capturing audio and video to 'run.mp4'."));

		auto streams = Probe(file);
		ASSERT_EQ(streams.count("video"), 1u);
		EXPECT_EQ(streams["video"]["width"], "1920");
		EXPECT_EQ(streams["video"]["height"], "1080");
		EXPECT_EQ(streams["video"]["nb_read_frames"], std::to_string(frames));
		// The float nearest to 59.94 is about 59.9399986. Ten thousand times that is 599399.986,
		// which is cut to 599399 rather than rounded to 599400.
		EXPECT_EQ(streams["video"]["r_frame_rate"], "599399/10000") << "a time base of 10000 / 599399";
		EXPECT_EQ(streams["video"]["sample_aspect_ratio"], "1:1");
		ASSERT_EQ(streams.count("audio"), 1u);
		EXPECT_EQ(streams["audio"]["sample_rate"], "48000");
		EXPECT_EQ(streams["audio"]["channels"], "2");
	}

	TEST_F(Capture, ContinuationNamesAndVideoOnly)
	{
		GSConfig.EnableAudioCapture = false;
		const struct
		{
			const char* name;
			const char* next;
		} cases[] = {{"run_part002.mkv", "run_part003.mkv"}, {"run_part9.mkv", "run_part010.mkv"}, {"clip_partx.mkv", "clip_partx_part002.mkv"}};
		// A numeric part suffix is read, raised by one and written with three digits, so part9
		// leads to part010. A suffix that is not a number counts as part of the name, and a new
		// _part002 is appended.
		for (const auto& c : cases)
		{
			ASSERT_TRUE(GSCapture::BeginCapture(50.0f, {64, 64}, 4.0f / 3.0f, (dir / c.name).string()));
			EXPECT_EQ(GSCapture::GetNextCaptureFileName(), (dir / c.next).string());
			EXPECT_FALSE(GSCapture::IsCapturingAudio());
			FakeTexture* t = Frame(64, 64, 10);
			EXPECT_TRUE(GSCapture::DeliverVideoFrame(t));
			dev->Recycle(t);
			GSCapture::EndCapture();
		}
		// With no capture running there is no next name, so a caller must ask for it before ending
		// the capture.
		EXPECT_EQ(GSCapture::GetNextCaptureFileName(), "");
		auto streams = Probe((dir / "run_part9.mkv").string());
		EXPECT_EQ(streams.count("video"), 1u);
		EXPECT_EQ(streams["video"]["nb_read_frames"], "1");
		// The 64 x 64 picture is square, so the whole 4:3 display aspect has to come from the
		// shape of its pixels.
		EXPECT_EQ(streams["video"]["sample_aspect_ratio"], "4:3");
		EXPECT_EQ(streams.count("audio"), 0u);
	}

	TEST_F(Capture, RefusedCapturesLeaveNoFile)
	{
		const struct
		{
			float fps;
			bool video, audio;
			const char* name;
		} cases[] = {{0.0f, true, true, "zero.mp4"}, {59.94f, false, false, "none.mp4"}, {59.94f, true, false, "bad.notacontainer"}};
		// The cases are a frame rate of zero, nothing selected to record, and a file extension
		// that no container matches.
		for (const auto& c : cases)
		{
			GSConfig.EnableVideoCapture = c.video;
			GSConfig.EnableAudioCapture = c.audio;
			EXPECT_FALSE(GSCapture::BeginCapture(c.fps, {64, 64}, 1.0f, (dir / c.name).string())) << c.name;
			EXPECT_FALSE(GSCapture::IsCapturing());
		}
		// Checks the folder and not just the return value, since a refusal after the file was
		// created would leave an empty one behind.
		EXPECT_TRUE(std::filesystem::is_empty(dir));
		EXPECT_FALSE(GSCapture::BeginCapture(60.0f, {64, 64}, 1.0f, ""));
	}

	TEST_F(Capture, AudioRingDropsAndCountsWhenFull)
	{
		GSConfig.EnableVideoCapture = false;
		ASSERT_TRUE(GSCapture::BeginCapture(60.0f, {64, 64}, 1.0f, (dir / "a.mka").string()));
		// The counter is compared as a difference, so drops counted by an earlier capture do not
		// matter.
		const u64 before = GSCapture::GetDroppedAudioFrames();
		std::vector<float> audio(6000 * 2, 0.25f);
		// No video frames drive the encoder, so the ring only fills.
		GSCapture::DeliverAudioFrames(audio.data(), 6000);
		// 6000 frames offered and 1200 dropped means that the ring holds 4800 frames, a tenth of a
		// second at 48000 Hz.
		EXPECT_EQ(GSCapture::GetDroppedAudioFrames() - before, 1200u);
		GSCapture::EndCapture();
	}

	TEST_F(Capture, MissingEntryPointIsReported)
	{
		// A library of the right name that lacks the encoder entry points.
		const std::filesystem::path libs = dir / "libs";
		std::filesystem::create_directories(libs);
		const std::filesystem::path sys = "/usr/lib/x86_64-linux-gnu";
		std::filesystem::create_symlink(sys / "libavutil.so.57", libs / "libavutil.so.57");
		// The link carries the codec library's name but leads to the scaler, so the file can be
		// loaded and only the lookup of its functions fails.
		std::filesystem::create_symlink(sys / "libswscale.so.6", libs / "libavcodec.so.59");
		GSCapture::SetLibraryDirectory(libs.string());
		// Taking the errors also clears them, so the report read below comes from this attempt
		// alone.
		EmuHost::TakeReportedErrors();
		EXPECT_FALSE(GSCapture::BeginCapture(60.0f, {64, 64}, 1.0f, (dir / "x.mp4").string()));
		const std::string report = EmuHost::TakeReportedErrors();
		EXPECT_NE(report.find("This build of Brontal requires:\n  libavcodec: 59\n  libavformat: 59\n  libavutil: 57\n"), std::string::npos)
			<< report;
		EXPECT_FALSE(std::filesystem::exists(dir / "x.mp4"));
	}
} // namespace

#include "GS/Renderers/Common/GS.h"

namespace
{
	TEST_F(Capture, RendererCaptureSurvivesAReopenAsANewPart)
	{
		GSPrivRegSet regs = {};
		GSSetDeviceFactory([](GSRenderAPI) { return std::make_unique<FakeDevice>(); });
		// The fixture's device is dropped first, and GSopen then builds its own through the
		// factory set above.
		g_gs_device.reset();
		GSOptions o;
		o.CaptureWidth = 320;
		o.CaptureHeight = 240;
		o.EnableAudioCapture = false;
		// The renderer keeps the address of regs, so the local has to stay alive until GSclose.
		ASSERT_TRUE(GSopen(o, GSRendererType::Null, &regs, GSVSyncMode::Disabled, false));
		const std::string file = (dir / "play.mkv").string();
		ASSERT_TRUE(g_gs_renderer->BeginCapture(file));
		EXPECT_EQ(GSCapture::GetSize(), (GSTexture::Size{320, 240}));
		for (int i = 0; i < 4; i++)
			GSvsync(i & 1, true);
		// The reopen ends the first file and carries on in the next part. The four vertical blanks
		// before it land in play.mkv and the three after it in play_part002.mkv.
		ASSERT_TRUE(GSreopen(false, true, GSRendererType::Null, std::nullopt));
		EXPECT_TRUE(Logged("Restarting video capture to " + (dir / "play_part002.mkv").string()));
		EXPECT_TRUE(GSCapture::IsCapturing());
		for (int i = 0; i < 3; i++)
			GSvsync(i & 1, true);
		// Closing also finishes the second part, which has to happen before ffprobe reads it.
		GSclose();
		GSSetDeviceFactory(nullptr);
		EXPECT_EQ(Probe(file)["video"]["nb_read_frames"], "4");
		EXPECT_EQ(Probe((dir / "play_part002.mkv").string())["video"]["nb_read_frames"], "3");
	}
} // namespace

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace
{
	TEST_F(Capture, EncodingFailureStillWritesTheTrailer)
	{
		// The scaler cannot write Bayer pictures: every frame fails to
		// convert on the encoder thread.
		GSConfig.EnableAudioCapture = false;
		GSConfig.CaptureVideoCodec = "rawvideo";
		GSConfig.CaptureContainer = std::to_string(static_cast<int>(AV_PIX_FMT_BAYER_RGGB8));
		const std::string file = (dir / "broken.avi").string();
		// Starting still succeeds, because conversion is first tried when a frame reaches the
		// encoder thread.
		ASSERT_TRUE(GSCapture::BeginCapture(30.0f, {64, 64}, 1.0f, file));
		bool ended = false;
		// The failure happens on another thread and reaches the caller through a later delivery,
		// so several frames may be accepted first. The limit of 200 turns a failure that never
		// comes into a failed test instead of an endless loop.
		for (int i = 0; i < 200 && !ended; i++)
		{
			FakeTexture* t = Frame(64, 64, 1);
			ended = !GSCapture::DeliverVideoFrame(t);
			dev->Recycle(t);
		}
		// Ending an already ended capture does nothing more.
		GSCapture::EndCapture();
		EXPECT_TRUE(ended) << "the failure ended the capture";
		EXPECT_FALSE(GSCapture::IsCapturing());
		EXPECT_TRUE(Logged("sws_getCachedContext() failed"));
		EXPECT_TRUE(Logged("OSD [GSCapture]: Aborted capturing video due to encoding error in 'broken.avi'."));
		// The trailer rewrites the RIFF size, a placeholder until then.
		std::FILE* f = std::fopen(file.c_str(), "rb");
		ASSERT_NE(f, nullptr);
		u8 head[8] = {};
		ASSERT_EQ(std::fread(head, 1, 8, f), 8u);
		std::fclose(f);
		EXPECT_EQ(std::memcmp(head, "RIFF", 4), 0);
		u32 riff;
		std::memcpy(&riff, head + 4, 4);
		// The RIFF size leaves out the eight bytes of tag and size field, hence the 8 added to
		// match the file length.
		EXPECT_EQ(riff + 8u, std::filesystem::file_size(file));
	}

	TEST(CasShaderSource, IncludesAreReplacedByTheSharedHeaders)
	{
		fakegs::FakeDevice dev;
		EmuHost::SetResourcesFolder(BRONTAL_SOURCE_DIR);
		std::string text = "#include \"ffx_a.h\"\nfloat x;\n#include \"ffx_cas.h\"\n";
		ASSERT_TRUE(dev.BuildCASShaderSource(text));
		EXPECT_EQ(text.find("#include"), std::string::npos);
		EXPECT_NE(text.find("AMin3F3"), std::string::npos);
		EXPECT_NE(text.find("void CasFilter("), std::string::npos);
		// When the headers cannot be read the call fails and leaves the source text as it was,
		// with no half-replaced includes.
		EmuHost::SetResourcesFolder("/nonexistent");
		std::string kept = "#include \"ffx_a.h\"\n";
		EXPECT_FALSE(dev.BuildCASShaderSource(kept));
		EXPECT_EQ(kept, "#include \"ffx_a.h\"\n");
		// The resources folder is global state, so it is set again for the tests that follow.
		EmuHost::SetResourcesFolder("resources");
	}
} // namespace
