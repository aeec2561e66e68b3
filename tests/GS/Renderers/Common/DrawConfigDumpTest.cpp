// The text dump of a hardware draw configuration.

#include "RendererTestSupport.h"

#include "GS/Renderers/Common/GSDrawConfig.h"

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace fakegs;

namespace
{
	// Writes the configuration to path and returns the whole file as text. A file that cannot be
	// opened gives an empty string, so the comparisons fail instead of crashing.
	std::string Dump(const GSDrawConfig& c, const std::string& path)
	{
		GSDevice::DumpDrawConfig(c, path);
		std::ifstream f(path);
		std::stringstream ss;
		ss << f.rdbuf();
		return ss.str();
	}

	TEST(DrawConfigDump, GoldenHeadAndSections)
	{
		// The process id keeps test processes that run at the same time from sharing a file.
		const std::string path = (std::filesystem::temp_directory_path() / ("hwconfig_" + std::to_string(::getpid()) + ".txt")).string();
		GSDrawConfig::PSConstantBuffer cbps;
		cbps.LineCovScale = 0.5f;
		GSDrawConfig c;
		c.topology = GSDrawConfig::Topology::Triangle;
		c.drawarea = {0, 0, 640, 448};
		c.samplearea = {-1, 2, 3, 4};
		// The value 3 has no name in the dump, so the line reads "Unknown".
		c.tex_hazard = static_cast<GSDrawConfig::TextureHazard>(3);
		c.destination_alpha = GSDrawConfig::DestinationAlphaMode::PrimIDTracking;
		c.datm = 1;
		c.colclip_frame.FBP = 0x1A;
		c.colclip_frame.FBW = 10;
		c.colclip_frame.PSM = 2;
		c.colclip_frame.FBMSK = 0xFF00;
		// These values print as "Cd * 0 - Cs * Cs": op 2 subtracts the source term from the
		// destination term, destination factor 15 is 0 and source factor 0 is Cs. The alpha
		// factors 14 and 15 print as 1 and 0.
		c.blend.enable = 1;
		c.blend.op = 2;
		c.blend.src_factor = 0;
		c.blend.dst_factor = 15;
		c.blend.src_factor_alpha = 14;
		c.blend.dst_factor_alpha = 15;
		c.alpha_second_pass.colormask.wrgba = 0;
		c.alpha_second_pass.ps.atst = 2;
		c.cb_vs.vertex_scale[0] = 1.0f;
		c.cb_vs.vertex_scale[1] = 0.1f;
		// The configuration holds only a pointer to these constants, so cbps must stay alive until
		// the dump is written.
		c.cb_ps = &cbps;
		const std::string text = Dump(c, path);
		std::filesystem::remove(path);

		const std::string head = "topology: Triangle (2)\n"
								 "require_one_barrier: false\n"
								 "require_full_barrier: false\n"
								 "drawarea: [0, 0, 640, 448]\n"
								 "samplearea: [-1, 2, 3, 4]\n"
								 "tex_hazard: Unknown\n"
								 "destination_alpha: PrimIDTracking (3)\n"
								 "datm: DATM1 (1)\n"
								 "line_expand: false\n"
								 "colormask: 0xf\n"
								 "colclip_mode: NoModify\n"
								 "colclip_frame: { FBP: 0x001a, FBW: 10, PSM: C_16, FBMSK: 0x0000ff00 }\n"
								 "colclip_update_area: [0, 0, 0, 0]\n"
								 "ps:\n"
								 "\taem_fmt: 0\n";
		// Only the start is compared exactly. The later sections are searched for by fragment,
		// with the tabs included so that nesting depth is checked too.
		EXPECT_EQ(text.substr(0, head.size()), head);
		EXPECT_NE(text.find("\nblend:\n\tenable: true\n\tconstant_enable: false\n\tconstant: 0\n\tequation: Cd * 0 - Cs * Cs\n"
							"\tequation_alpha: Cs * 1 + Cd * 0\n"),
			std::string::npos);
		EXPECT_NE(text.find("\nalpha_second_pass:\n\tenable: false\n"), std::string::npos);
		EXPECT_NE(text.find("\tcolormask: 0x0\n"), std::string::npos);
		EXPECT_NE(text.find("\tps:\n\t\taem_fmt: 0\n"), std::string::npos) << "second-pass selector two levels in";
		EXPECT_NE(text.find("\t\tatst: GEQUAL (2)\n"), std::string::npos);
		EXPECT_NE(text.find("\tdss:\n\t\tztst: NEVER (0)\n"), std::string::npos);
		EXPECT_NE(text.find("\nblend_multi_pass:\n\tenable: false\n\tno_color1: 0\n\tblend_hw: Unknown (0)\n"), std::string::npos);
		EXPECT_NE(text.find("\ncb_vs:\n\tvertex_scale: [1, 0.1]\n"), std::string::npos);
		EXPECT_NE(text.find("\tLineCovScale: 0.5\n"), std::string::npos);
		EXPECT_EQ(text.back(), '\n');
		EXPECT_EQ(text.find("\n\n"), std::string::npos);

		// This directory does not exist. There is nothing to compare; the call just has to return
		// when its file cannot be opened.
		GSDevice::DumpDrawConfig(c, "/nonexistent-dir/x.txt");
	}
} // namespace
