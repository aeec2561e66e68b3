// The shell built around the demonstration's translated code in place of the
// game's: the same start-up, with a test identity table that takes the
// demonstration's boot executable for the US release. The settings and the
// disc's work folder live in the working folder the test runs it in.
//
// With --software-gs the hardware renderer draws the first frames; then the
// GS thread is given the software renderer by a configuration update, which
// carries the GS state over. The picture of each renderer is read back into
// the working folder (hardware.ppm before the switch, software.ppm once the
// program has finished). With the GS thread attached the log names the
// renderer it ends with, and how many of the frames its FXAA pass took
// the device drew SMAA on.
//
// The frame on screen when the movie has ended is read back into movie.ppm,
// and with DEMO_MOVIE_FRAMES set the frame on screen at each of the program's
// swaps until then into movie_NN.ppm, before the swap; they are written once
// the program has finished.
//
// With DEMO_SCREEN_SHOT set, once the program has finished and the GS thread
// has presented every frame queued, the X server's screen is read back into
// that file (ImageMagick's import), as a user would see it.

#include "demo.gen.h"
#include "src/QvDiscCheck.h"
#include "src/QvGameIdentity.h"
#include "src/QvMain.h"
#include "src/QvSettings.h"
#include "src/gs/QvGsBridge.h"
#include "src/gs/Qvgs.h"
#include "src/gs/QvgsSmaa.h"
#include "GS/Util/GSConfig.h"
#include "common/EnvironmentSwitches.h"
#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/GSDevice.h"
#include "GS/Renderers/Vulkan/GSDeviceVK.h"
#include "runtime/FunctionTable.h"
#include "runtime/KW2Runtime.h"
#include "runtime/vif/Vif1Worker.h"
#include "tools/kw2gen/ElfImage.h"
#include "common/EnvironmentSwitches.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <string>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

namespace
{
	// The pad is read once a frame; the switch comes at this read.
	constexpr int kSwitchAtPadRead = 30;
	constexpr int kSoftwareRenderer = 3;

	bool s_softwareGs = false;
	int s_padReads = 0;
	RecompiledFunction s_padRead = nullptr;

	void writePpm(const char* path, const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h)
	{
		std::ofstream out(path, std::ios::binary);
		out << "P6\n" << w << " " << h << "\n255\n";
		for (size_t i = 0; i + 3 < rgba.size(); i += 4)
			out.write(reinterpret_cast<const char*>(&rgba[i]), 3);
	}

	// The GS thread's current output as a binary PPM, which the test decodes.
	void savePicture(const char* path)
	{
		std::vector<uint8_t> rgba;
		uint32_t w = 0, h = 0;
		if (!qvgsReadback(&rgba, &w, &h, 0, 0) || w == 0 || h == 0)
		{
			std::fprintf(stderr, "[demo] no picture for %s\n", path);
			return;
		}
		writePpm(path, rgba, w, h);
	}

	// The frame on screen now: from the GS thread when it draws (the readback
	// is queued behind what the VIF1 worker has handed over and a present of
	// the display as it stands, since the last vblank's present may have found
	// the GS thread's queue full), else from the CPU back end's display. Kept
	// until the program has finished, so that writing it holds the guest no
	// longer than the readback.
	struct ShownFrame
	{
		std::string path;
		std::vector<uint8_t> rgba;
		uint32_t w = 0, h = 0;
	};
	std::vector<ShownFrame> s_shownFrames;

	void keepShownFrame(const std::string& path, KW2Runtime* runtime)
	{
		vif1WorkerDrain();
		ShownFrame f;
		f.path = path;
		bool read;
		if (qvBridgeState().attached.load())
		{
			qvgsVsync(qvgsLastField(), true, false);
			read = qvgsReadback(&f.rgba, &f.w, &f.h, 0, 0);
		}
		else
		{
			runtime->gsFrontEnd.refreshDisplayFrame();
			read = runtime->gsFrontEnd.copyDisplayFrame(f.rgba, f.w, f.h);
		}
		if (read && f.w && f.h)
			s_shownFrames.push_back(std::move(f));
		else
			std::fprintf(stderr, "[demo] no picture for %s\n", path.c_str());
	}

	void writeShownFrames()
	{
		for (const ShownFrame& f : s_shownFrames)
			writePpm(f.path.c_str(), f.rgba, f.w, f.h);
		s_shownFrames.clear();
	}

	// The frame on screen once the movie has ended, as movie.ppm: nothing is
	// drawn after the movie until the pad is set up, so it shows the movie's
	// last picture. With DEMO_MOVIE_FRAMES set, before that the frame each
	// swap replaces, as movie_NN.ppm.
	RecompiledFunction s_padInit = nullptr;
	RecompiledFunction s_swap = nullptr;
	bool s_movieEnded = false;
	int s_swaps = 0;

	void saveMovieFrameThenPadInit(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		if (!s_movieEnded && runtime)
		{
			s_movieEnded = true;
			keepShownFrame("movie.ppm", runtime);
		}
		s_padInit(rdram, ctx, runtime);
	}

	void saveShownFrameThenSwap(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		static const bool wanted = envsw::present("DEMO_MOVIE_FRAMES");
		if (wanted && !s_movieEnded && runtime)
		{
			char name[32];
			std::snprintf(name, sizeof(name), "movie_%02d.ppm", s_swaps++);
			keepShownFrame(name, runtime);
		}
		s_swap(rdram, ctx, runtime);
	}

	void padReadThenSwitch(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime)
	{
		if (++s_padReads == kSwitchAtPadRead && qvBridgeState().attached.load())
		{
			savePicture("hardware.ppm");
			QvgsConfig config = qvBuildRendererSettings(qvSettings(), 0, 0);
			config.renderer = kSoftwareRenderer;
			qvgsUpdateConfig(config);
			// The benchmark's rows choose the software renderer's worker threads.
			if (envsw::present("QV_SW_WORKERS"))
				qvgsRunOnGsThread([workers = envsw::integer("QV_SW_WORKERS", 2)] {
					GSOptions options = GSConfig;
					options.SoftwareRendererThreads = static_cast<u16>(workers);
					GSUpdateConfig(options);
				});
			std::printf("[demo] the software renderer takes over at pad read %d\n", s_padReads);
			std::fflush(stdout);
		}
		s_padRead(rdram, ctx, runtime);
	}

	void readTheScreenBack(const std::string& file)
	{
		if (qvBridgeState().attached.load())
			qvgsRunOnGsThread([] {});
		else
		{
			// The guest waits here, so the second frame the event loop shows
			// from now on was copied out after its last one.
			const uint64_t shown = qvCpuFramesShown();
			for (int wait = 0; wait < 20000 && qvCpuFramesShown() < shown + 2; ++wait)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		const std::string command = "import -window root '" + file + "'";
		const int status = std::system(command.c_str());
		std::printf("[demo] the screen read back into %s, status %d\n", file.c_str(), status);
		std::fflush(stdout);
	}

	// In guest_done's slot: once the program has finished, the run ends and
	// the shell shuts down as it does at the end of a headless run.
	void stopWhenDone(uint8_t*, R5900Context*, KW2Runtime* runtime)
	{
		writeShownFrames();
		if (const auto shot = envsw::value("DEMO_SCREEN_SHOT"))
			readTheScreenBack(*shot);
		if (s_softwareGs)
			savePicture("software.ppm");
		if (qvBridgeState().attached.load())
		{
			const char* name = "";
			const char* device = "";
			unsigned long long smaaFrames = 0, passFrames = 0;
			qvgsRunOnGsThread([&name, &device, &smaaFrames, &passFrames] {
				name = RendererTypeName(GSGetRendererType());
				device = g_gs_device ? GSDevice::GetRenderAPIName(g_gs_device->GetRenderAPI()) : "none";
				if (const GSDeviceVK* vk = dynamic_cast<const GSDeviceVK*>(g_gs_device.get()))
					smaaFrames = vk->GetSmaaFrameCount();
				passFrames = qvgsSmaaPassFrames();
			});
			std::printf("[demo] the GS thread ends with the renderer \"%s\" on the device \"%s\"\n", name, device);
			std::printf("[demo] SMAA drawn on %llu of the %llu frames in the FXAA pass\n", smaaFrames, passFrames);
			std::fflush(stdout);
		}
		if (runtime)
			runtime->requestStop();
	}
} // namespace

int main(int argc, char** argv)
{
	std::ifstream in(DEMO_ELF, std::ios::binary);
	const std::vector<uint8_t> elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	if (elf.empty())
	{
		std::fprintf(stderr, "[demo] cannot read %s\n", DEMO_ELF);
		return 2;
	}
	qvSetIdentityValuesForTesting(qvElfChecksum(elf), 0);

	// Every address word names a word of the program's own spare block, so
	// whatever the shell reads or writes there touches nothing else.
	uint32_t spare = 0, done = 0, padRead = 0, padInit = 0, swap = 0;
	for (const kw2gen::ElfSymbol& s : kw2gen::ElfImage::load(DEMO_ELF).symbols)
	{
		if (s.name == "g_release_words")
			spare = s.address;
		else if (s.name == "guest_done")
			done = s.address;
		else if (s.name == "hvkPadRead")
			padRead = s.address;
		else if (s.name == "hvkPadInit")
			padInit = s.address;
		else if (s.name == "hvkGsSwapDBuff")
			swap = s.address;
	}
	if (!spare || !done || !padRead || !padInit || !swap)
		return 2;
	QvAddrs words;
	for (size_t i = 0; i < words.words.size(); ++i)
		words.words[i] = spare + static_cast<uint32_t>(4 * i);
	qvSetAddrRecordsForTesting(words, words);

	qvSetSettingsPathForTesting(std::filesystem::current_path() / "brontal.ini");
	registerGuestProgram_demo(nullptr);
	if (!replaceRecompiledFunction(nullptr, done, stopWhenDone))
		return 2;
	s_padInit = lookupRecompiledFunction(nullptr, padInit);
	if (!s_padInit || !replaceRecompiledFunction(nullptr, padInit, saveMovieFrameThenPadInit))
		return 2;
	s_swap = lookupRecompiledFunction(nullptr, swap);
	if (!s_swap || !replaceRecompiledFunction(nullptr, swap, saveShownFrameThenSwap))
		return 2;

	std::vector<char*> args(argv, argv + argc);
	for (auto it = args.begin(); it != args.end();)
		if (std::string_view(*it) == "--software-gs")
		{
			s_softwareGs = true;
			it = args.erase(it);
		}
		else
			++it;
	if (s_softwareGs)
	{
		s_padRead = lookupRecompiledFunction(nullptr, padRead);
		if (!replaceRecompiledFunction(nullptr, padRead, padReadThenSwitch))
			return 2;
	}
	args.push_back(nullptr);
	return qvShellMain(static_cast<int>(args.size()) - 1, args.data());
}
