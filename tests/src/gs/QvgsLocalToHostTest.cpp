// A local-to-host transfer after draws, on the road a program takes: the
// draws go through the GIF DMA channel, the read-back through the SDK's store
// of an image, with the GS thread attached as the program attaches it (the
// hardware renderer on lavapipe with the validation layer on, then the
// software renderer) and with the runtime's own CPU back end. Every drawn
// pixel comes back.

#include "src/gs/QvGsBridge.h"
#include "src/gs/Qvgs.h"

#include "tests/GS/Renderers/Vulkan/VulkanTestSupport.h"
#include "tests/src/gs/QvgsTestSupport.h"
#include "tests/support/CardFolderScope.h"
#include "tests/support/TestSupport.h"

#include "src/QvSettings.h"

#include "runtime/sdk/SdkHandlers.h"

#include "GS/Util/GSConfig.h"

#include "common/EnvironmentSwitches.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

namespace
{
	constexpr uint32_t kPacket = 0x100000, kRecord = 0x110000, kOut = 0x120000;

	// A runtime whose guest code is this test: it sends GIF packets and calls
	// the SDK's image store.
	struct Program
	{
		std::unique_ptr<qvgstest::IdleRuntimeLink> link = std::make_unique<qvgstest::IdleRuntimeLink>();
		std::unique_ptr<testsupport::CardFolderScope> cards;
		R5900Context ctx;

		bool start()
		{
			cards = std::make_unique<testsupport::CardFolderScope>(link->runtime);
			if (!link->runtime.memory.initialize(0x2000000))
				return false;
			ctx.reset();
			ctx.setGprWord(GPR_SP, 0x1f0000);
			return link->runtime.syncCoreSubsystems();
		}
		uint8_t* ram() { return link->runtime.memory.rdram(); }

		// One PACKED A+D packet through GIF DMA, as the SDK sends its own.
		void send(std::initializer_list<std::pair<uint8_t, uint64_t>> writes)
		{
			const uint64_t tag = writes.size() | 1ull << 15 | 1ull << 60;
			uint64_t words[64] = {tag, 0xE};
			size_t n = 2;
			for (const auto& [reg, value] : writes)
			{
				words[n++] = value;
				words[n++] = reg;
			}
			std::memcpy(ram() + kPacket, words, n * 8);
			KW2Memory& m = link->runtime.memory;
			m.writeIoRegister(0x1000A010, kPacket);
			m.writeIoRegister(0x1000A020, static_cast<uint32_t>(n / 2));
			m.writeIoRegister(0x1000A000, 0x101);
			m.processPendingGifTransfers();
		}

		// Two flat sprites side by side over 16 x 16 pixels of a 64-pixel-wide
		// PSMCT32 frame at page 0.
		void draw(uint32_t left, uint32_t right)
		{
			send({{0x4C, 1ull << 16}, {0x40, 63ull << 16 | 63ull << 48}, {0x47, 3ull << 16}, {0x4E, 100 | 1ull << 32},
				{0x18, 0}, {0x1A, 1}, {0x00, 6}, {0x01, left}, {0x05, 0}, {0x05, 8 * 16 | 256ull << 16}, {0x01, right},
				{0x05, 8 * 16}, {0x05, 256 | 256ull << 16}});
		}

		// The 16 x 16 pixels read back through the SDK; how many are as drawn.
		int readBack(uint32_t left, uint32_t right)
		{
			std::memset(ram() + kOut, 0xEE, 16 * 16 * 4);
			const uint32_t record[] = {kRecord, 0, 1, 0, 0, 0, 16, 16};
			for (uint32_t i = 0; i < std::size(record); i++)
				ctx.setGprWord(GPR_A0 + i, static_cast<int32_t>(record[i]));
			kw2_stubs::hvkGsSetDefLoadImage(ram(), &ctx, &link->runtime); // the store binds the same record
			ctx.setGprWord(GPR_A0, static_cast<int32_t>(kRecord));
			ctx.setGprWord(GPR_A1, static_cast<int32_t>(kOut));
			kw2_stubs::hvkGsExecStoreImage(ram(), &ctx, &link->runtime);
			EXPECT_EQ(ctx.r[GPR_V0].s64[0], 0);
			int same = 0;
			for (int p = 0; p < 256; p++)
			{
				uint32_t v;
				std::memcpy(&v, ram() + kOut + 4 * p, 4);
				same += v == (p % 16 < 8 ? left : right);
			}
			return same;
		}
	};

	bool softwareRenders()
	{
		bool software = false;
		qvgsRunOnGsThread([&] { software = GSGetRendererType() == GSRendererType::SW; });
		return software;
	}

	struct Detach
	{
		~Detach() { qvShutdownHardwareGS(); }
	};
} // namespace

TEST(QvgsLocalToHost, DISABLED_AttachedChild)
{
	vktest::PinLavapipe();
	envsw::set("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation");
	envsw::set("KW2X_HEADLESS", "1");
	Program program;
	ASSERT_TRUE(program.start());
	ASSERT_TRUE(qvHardwareGSAvailable());
	std::string error;
	ASSERT_TRUE(qvAttachHardwareGS(program.link.get(), nullptr, 640, 448, QvSettings(), &error)) << error;
	const Detach detach; // on a failed assertion too
	const struct
	{
		const char* name;
		int32_t renderer; // -1: as attached
		bool software;
		uint32_t left, right;
	} rows[] = {
		{"hardware renderer", -1, false, 0x80C08040u, 0x8020A0E0u},
		{"software renderer", 3, true, 0x80112233u, 0x80445566u},
	};
	for (const auto& row : rows)
	{
		if (row.renderer >= 0)
		{
			QvgsConfig config = qvBuildRendererSettings(QvSettings(), 448, 640);
			config.renderer = row.renderer;
			qvgsUpdateConfig(config);
		}
		ASSERT_EQ(softwareRenders(), row.software) << row.name;
		program.draw(row.left, row.right);
		EXPECT_EQ(program.readBack(row.left, row.right), 256) << row.name;
	}
	qvShutdownHardwareGS();
	envsw::unset("VK_INSTANCE_LAYERS");
	vktest::ExpectEmptyValidationLog();
}

TEST(QvgsLocalToHost, DrawnPixelsComeBackFromEveryRenderer)
{
	{
		// The CPU back end draws into the memory it reads back.
		Program program;
		ASSERT_TRUE(program.start());
		program.draw(0x80C08040u, 0x8020A0E0u);
		EXPECT_EQ(program.readBack(0x80C08040u, 0x8020A0E0u), 256) << "CPU back end";
	}
	VKTEST_SKIP_WITHOUT_LAVAPIPE();
	const testsupport::RunResult child = testsupport::runSelf(
		"env ASAN_OPTIONS=detect_leaks=0 TSAN_OPTIONS=report_bugs=0:detect_deadlocks=0", "QvgsLocalToHost.DISABLED_*");
	EXPECT_TRUE(testsupport::passedOneTest(child)) << child.output;
}
