// The first picture drawn by a VU1 micro program: MPG uploads it, UNPACK its
// GIF packet, MSCAL runs it and XGKICK sends the packet. The recompiler, the
// alternative interpreter (QV_VU=interp) and the runtime's own interpreter
// (QV_VU=builtin), with the VIF1 worker on and off, give the same heartbeat
// picture, equal to the composed one.

#include "guest/FirstPicture.h"
#include "src/QvVuBackends.h"
#include "support/ToolSkip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>

#if defined(GSFIRST_IMAGE) && defined(VU1KICK_ELF)
void registerGuestProgram_vu1kick(KW2Runtime* runtime);

namespace
{
	namespace fs = std::filesystem;

	void registerAndLink(KW2Runtime* runtime)
	{
		registerGuestProgram_vu1kick(runtime);
		qvSetVuKw2Runtime(runtime);
	}

	int runHeadless(const fs::path& shots, const char* vu, bool threaded)
	{
		envsw::set("KW2X_VIF1_THREAD", threaded ? "1" : "0");
		envsw::set("QV_VU", vu);
		envsw::set("QV_VU0", "interp");
		std::string error;
		if (!qvSelectVuBackends(&error))
			return 20;
		return firstpicture::runHeadless(shots, VU1KICK_ELF, registerAndLink);
	}

	class GuestVu1Kick : public ::testing::TestWithParam<std::tuple<const char*, bool>>
	{
	};
} // namespace

TEST_P(GuestVu1Kick, HeartbeatPictureEqualsTheFirstPicture)
{
	if (!firstpicture::toolsRun())
		TESTSUPPORT_SKIP_WITHOUT_TOOL("ffmpeg and ImageMagick's convert");
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const auto [vu, threaded] = GetParam();
	const fs::path shots =
		fs::path(BRONTAL_BINARY_DIR) / (std::string("vu1kick-shots-") + vu + (threaded ? "-threaded" : "-sync"));
	fs::remove_all(shots);
	fs::create_directories(shots);
	EXPECT_EXIT(std::exit(runHeadless(shots, vu, threaded)), ::testing::ExitedWithCode(3), "");
	firstpicture::expectFirstPicture(shots, GSFIRST_IMAGE);
	fs::remove_all(shots);
}

INSTANTIATE_TEST_SUITE_P(Backends, GuestVu1Kick,
	::testing::Combine(::testing::Values("recompiler", "interp", "builtin"), ::testing::Bool()),
	[](const auto& info) {
		return std::string(std::get<0>(info.param)) + (std::get<1>(info.param) ? "Threaded" : "Synchronous");
	});
#endif
