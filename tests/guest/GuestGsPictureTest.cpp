// The first picture end to end: a translated guest program sets the display
// registers, uploads an image through GIF DMA and draws sprites; run headless,
// its heartbeat PNG (decoded by ffmpeg) equals what ImageMagick composes from
// the same image and rectangles.

#include "guest/FirstPicture.h"
#include "support/ToolSkip.h"

#include <gtest/gtest.h>

#include <filesystem>

#ifdef GSFIRST_ELF
void registerGuestProgram_gsfirst(KW2Runtime* runtime);

TEST(GuestGsPicture, HeartbeatPictureEqualsTheComposedOne)
{
	namespace fs = std::filesystem;
	if (!firstpicture::toolsRun())
		TESTSUPPORT_SKIP_WITHOUT_TOOL("ffmpeg and ImageMagick's convert");
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// Not named by process: the death test's child runs this body again.
	const fs::path shots = fs::path(BRONTAL_BINARY_DIR) / "gsfirst-shots";
	fs::remove_all(shots);
	fs::create_directories(shots);
	EXPECT_EXIT(std::exit(firstpicture::runHeadless(shots, GSFIRST_ELF, registerGuestProgram_gsfirst)),
		::testing::ExitedWithCode(3), "");
	firstpicture::expectFirstPicture(shots, GSFIRST_IMAGE);
	fs::remove_all(shots);
}
#endif
