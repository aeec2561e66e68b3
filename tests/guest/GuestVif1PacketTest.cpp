// The first picture through the SDK libraries: the display set by
// hvkGsResetGraph, hvkGsSetDefDBuff and hvkGsSwapDBuff, the drawing sent as
// VIF1 DIRECT packets built by the hvkVif1Pk calls. Run headless with the
// VIF1 worker on and off, the heartbeat PNG equals the first picture.

#include "common/EnvironmentSwitches.h"
#include "runtime/FunctionTable.h"
#include "runtime/KW2Memory.h"
#include "runtime/KW2Runtime.h"
#include "support/ToolSkip.h"
#include "tools/kw2gen/ElfImage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#if defined(GSFIRST_IMAGE) && defined(VIF1PK_ELF)
void registerGuestProgram_vif1pk(KW2Runtime* runtime);

namespace
{
	namespace fs = std::filesystem;

	void holdUntilStop(uint8_t*, R5900Context*, KW2Runtime* runtime)
	{
		while (!runtime->stopRequested())
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}

	// The program starts no VU1 programs; a runner that does nothing lets
	// the worker run.
	void noStart(uint32_t, uint32_t, uint32_t, uint32_t, uint64_t, uint32_t*) {}
	void noResume(uint32_t, uint32_t, uint32_t, uint64_t, uint32_t*) {}

	int runHeadless(const fs::path& shots, bool threaded)
	{
		envsw::set("KW2X_HEADLESS", "1");
		envsw::set("KW2X_HEADLESS_SECONDS", "3");
		envsw::set("KW2X_HEADLESS_INTERVAL", "1");
		envsw::set("KW2X_HEADLESS_SHOTS", shots.c_str());
		envsw::set("QV_GS", "cpu");
		envsw::set("KW2X_VIF1_THREAD", threaded ? "1" : "0");
		Vu1Backend backend;
		backend.start = noStart;
		backend.resume = noResume;
		setVu1Backend(backend);
		KW2Runtime rt;
		if (!rt.initialize("test"))
			return 10;
		if (!rt.loadELF(VIF1PK_ELF))
			return 11;
		registerGuestProgram_vif1pk(&rt);
		uint32_t done = 0;
		for (const kw2gen::ElfSymbol& sym : kw2gen::ElfImage::load(VIF1PK_ELF).symbols)
			if (sym.name == "guest_done")
				done = sym.address;
		if (!done || !replaceRecompiledFunction(&rt, done, holdUntilStop))
			return 12;
		rt.run();
		return 3;
	}

	bool runCommand(const std::string& command, std::vector<uint8_t>& out)
	{
		FILE* pipe = popen(command.c_str(), "r");
		if (!pipe)
			return false;
		uint8_t buf[65536];
		size_t n;
		while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0)
			out.insert(out.end(), buf, buf + n);
		return pclose(pipe) == 0;
	}

	bool toolRuns(const char* command) { return std::system(command) == 0; }

	class GuestVif1Packet : public ::testing::TestWithParam<bool>
	{
	};
} // namespace

TEST_P(GuestVif1Packet, HeartbeatPictureEqualsTheFirstPicture)
{
	if (!toolRuns("ffmpeg -version >/dev/null 2>&1") || !toolRuns("convert -version >/dev/null 2>&1"))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("ffmpeg and ImageMagick's convert");
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const bool threaded = GetParam();
	const fs::path shots = fs::path(BRONTAL_BINARY_DIR) / (threaded ? "vif1pk-shots-threaded" : "vif1pk-shots-sync");
	fs::remove_all(shots);
	fs::create_directories(shots);
	EXPECT_EXIT(std::exit(runHeadless(shots, threaded)), ::testing::ExitedWithCode(3),
		threaded ? "\\[vif1-thread\\] threaded VIF1/VU1/GIF" : "\\[vif1-thread\\] synchronous VIF1/VU1/GIF \\(KW2X_VIF1_THREAD=0\\)");

	fs::path last;
	for (const auto& e : fs::directory_iterator(shots))
		if (last.empty() || e.path().filename() > last.filename())
			last = e.path();
	ASSERT_FALSE(last.empty()) << "no heartbeat picture in " << shots;

	std::vector<uint8_t> got;
	ASSERT_TRUE(runCommand("ffmpeg -v error -i '" + last.string() + "' -f rawvideo -pix_fmt rgba -", got));
	// What the first-picture program shows, composed by ImageMagick.
	const std::string compose = std::string("convert -size 640x448 xc:black \\( -size 64x64 -depth 8 RGBA:'")
		+ GSFIRST_IMAGE + "' \\) -geometry +32+32 -composite +antialias"
		" -fill '#FF0000' -draw 'rectangle 120,32 199,95'"
		" -fill '#00FF00' -draw 'rectangle 32,120 95,199'"
		" -fill '#0000FF' -draw 'rectangle 120,120 299,159'"
		" -alpha off -depth 8 RGBA:-";
	std::vector<uint8_t> want;
	ASSERT_TRUE(runCommand(compose, want));
	ASSERT_EQ(got.size(), want.size());
	size_t differing = 0;
	size_t first = 0;
	for (size_t i = 0; i < want.size(); i++)
		if (got[i] != want[i] && differing++ == 0)
			first = i;
	EXPECT_EQ(differing, 0u) << "first difference at pixel " << first / 4 % 640 << "," << first / 4 / 640;
	fs::remove_all(shots);
}

INSTANTIATE_TEST_SUITE_P(Worker, GuestVif1Packet, ::testing::Values(true, false),
	[](const auto& info) { return info.param ? std::string("Threaded") : std::string("Synchronous"); });
#endif
