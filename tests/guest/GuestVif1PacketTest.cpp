// The first picture through the SDK libraries: the display set by
// hvkGsResetGraph, hvkGsSetDefDBuff and hvkGsSwapDBuff, the drawing sent as
// VIF1 DIRECT packets built by the hvkVif1Pk calls. Run headless with the
// VIF1 worker on and off, the heartbeat PNG equals the first picture.

#include "guest/FirstPicture.h"
#include "runtime/KW2Memory.h"
#include "support/ToolSkip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#if defined(GSFIRST_IMAGE) && defined(VIF1PK_ELF)
void registerGuestProgram_vif1pk(KW2Runtime* runtime);

namespace
{
	namespace fs = std::filesystem;

	// The program starts no VU1 programs; a runner that does nothing lets
	// the worker run.
	void noStart(uint32_t, uint32_t, uint32_t, uint32_t, uint64_t, uint32_t*) {}
	void noResume(uint32_t, uint32_t, uint32_t, uint64_t, uint32_t*) {}

	int runHeadless(const fs::path& shots, bool threaded)
	{
		envsw::set("KW2X_VIF1_THREAD", threaded ? "1" : "0");
		Vu1Backend backend;
		backend.start = noStart;
		backend.resume = noResume;
		setVu1Backend(backend);
		return firstpicture::runHeadless(shots, VIF1PK_ELF, registerGuestProgram_vif1pk);
	}

	class GuestVif1Packet : public ::testing::TestWithParam<bool>
	{
	};
} // namespace

TEST_P(GuestVif1Packet, HeartbeatPictureEqualsTheFirstPicture)
{
	if (!firstpicture::toolsRun())
		TESTSUPPORT_SKIP_WITHOUT_TOOL("ffmpeg and ImageMagick's convert");
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const bool threaded = GetParam();
	const fs::path shots = fs::path(BRONTAL_BINARY_DIR) / (threaded ? "vif1pk-shots-threaded" : "vif1pk-shots-sync");
	fs::remove_all(shots);
	fs::create_directories(shots);
	EXPECT_EXIT(std::exit(runHeadless(shots, threaded)), ::testing::ExitedWithCode(3),
		threaded ? "\\[vif1-thread\\] threaded VIF1/VU1/GIF" : "\\[vif1-thread\\] synchronous VIF1/VU1/GIF \\(KW2X_VIF1_THREAD=0\\)");

	firstpicture::expectFirstPicture(shots, GSFIRST_IMAGE);
	fs::remove_all(shots);
}

INSTANTIATE_TEST_SUITE_P(Worker, GuestVif1Packet, ::testing::Values(true, false),
	[](const auto& info) { return info.param ? std::string("Threaded") : std::string("Synchronous"); });
#endif
