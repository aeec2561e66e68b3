#include "src/QvRuntimeLink.h"

#include "common/EnvironmentSwitches.h"
#include "runtime/kernel/EeScheduler.h"
#include "src/support/QvTestSupport.h"

#include <gtest/gtest.h>

TEST(QvKw2RuntimeLink, TheRealRuntimeStartsHeadlessAndReportsWhatItLacks)
{
	envsw::set("KW2X_HEADLESS", "1");
	std::string error;
	auto runtime = qvCreateRuntime(&error);
	ASSERT_NE(runtime, nullptr) << error;
	// The IOP reset of initialize opens the card folders: a private one here,
	// and the paths as they were afterwards.
	const qvtest::TempDir dir;
	const QvRuntimePaths saved = qvRuntimePaths();
	QvRuntimePaths paths = saved;
	paths.memoryCardFolder = dir / "mc0";
	runtime->applyPaths(paths);
	ASSERT_TRUE(runtime->initialize("Brontal"));
	ASSERT_NE(runtime->guestRam(), nullptr);
	runtime->applyPaths(paths);
	runtime->closeGuestFiles();

	// The guest frame rate becomes the scheduler's vblank period.
	const uint32_t before = EeScheduler::guestVblankPeriod();
	runtime->setVblankRate(120);
	EXPECT_EQ(EeScheduler::guestVblankPeriod(), 8333u);
	EeScheduler::setGuestVblankPeriod(before);
	runtime->applyPaths(saved);
	envsw::unset("KW2X_HEADLESS");
}
