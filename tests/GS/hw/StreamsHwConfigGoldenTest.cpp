// The draw records of fixture streams, as the "hwconfig" dumps print them, are
// pinned per stream: a change of what the road hands the device shows up as a
// diff. HW_GOLDEN_UPDATE=1 rewrites the files after a change was looked at.

#include "../swrenderer/SWStreams.h"
#include "HwConfigRecords.h"
#include "HwTestSupport.h"

#include "common/EnvironmentSwitches.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace swr;

namespace
{
	namespace fs = std::filesystem;

	class HwConfigGolden : public hwtest::HwRendererTest
	{
	protected:
		fs::path dir;

		void SetUp() override
		{
			HwRendererTest::SetUp();
			dir = fs::temp_directory_path() / ("hwgolden_" + std::to_string(::getpid()));
			fs::remove_all(dir);
			fs::create_directories(dir);
		}
		void TearDown() override
		{
			HwRendererTest::TearDown();
			fs::remove_all(dir);
		}

		// The hwconfig dumps of the stream's draws, in draw order, one after the other.
		std::string Records(const Stream& s)
		{
			fs::remove_all(dir);
			fs::create_directories(dir);
			GSConfig.DrawDumpDirectoryHw = dir.string();
			GSConfig.DumpEnable = true;
			GSConfig.SaveInfo = true;
			GSConfig.UpscaleMultiplier = 1.0f;
			NewRenderer();
			Play(s.bytes);
			DropRenderer();
			return hwrecords::Records(dir);
		}
	};

	TEST_F(HwConfigGolden, FixtureStreamRecordsStayAsPinned)
	{
		DropRenderer();
		struct Case
		{
			const char* name;
			Stream stream;
		};
		const Case cases[] = {
			{"primitives", Primitives()},
			{"fog_blend", FogAndBlend()},
			{"dither_depth", DitherAndDepth()},
			{"aa1", Antialiased()},
			{"texture_C_16", Textured(PSMCT16)},
			{"texture_P_8", Textured(PSMT8)},
			{"texture_C_32_linear", Textured(PSMCT32, true)},
			{"region_repeat", RegionRepeat()},
		};
		for (const Case& c : cases)
		{
			const std::string got = Records(c.stream);
			ASSERT_FALSE(got.empty()) << c.name;
			hwrecords::ExpectGolden(c.name, got);
		}
		NewRenderer();
	}
} // namespace
