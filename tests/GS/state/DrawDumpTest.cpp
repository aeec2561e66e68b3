// Per-draw dumps: file names, the context and vertex texts, transfers.

#include "StateFixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace
{
	std::string ReadFile(const std::filesystem::path& p)
	{
		std::ifstream in(p);
		std::stringstream ss;
		ss << in.rdbuf();
		return ss.str();
	}

	class DrawDumpTest : public ::testing::Test
	{
	protected:
		// The test name and process id keep the directory unique, so tests running at the same
		// time in several processes cannot delete each other's files in TearDown.
		std::filesystem::path dir = std::filesystem::temp_directory_path() /
			(std::string("gs_dump_test_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + std::to_string(getpid()));
		// Copied when the fixture is constructed, before SetUp changes anything, so TearDown can
		// put back the whole configuration.
		GSOptions old = GSConfig;

		void SetUp() override
		{
			std::filesystem::create_directories(dir);
			GSConfig.DumpEnable = true;
			GSConfig.SaveInfo = true;
			// A window starting at 0 with a million draws takes in the numbers the tests set by
			// hand, 1 as well as 42 and 43.
			GSConfig.DumpDrawStart = 0;
			GSConfig.DumpDrawCount = 1000000;
			GSConfig.DrawDumpDirectoryHw = dir.string();
			GSConfig.DrawDumpDirectorySw = (dir / "sw").string();
		}
		void TearDown() override
		{
			GSConfig = old;
			std::filesystem::remove_all(dir);
		}

		// Wraps a body of A+D writes in one PACKED tag. With A+D as the sole descriptor, the loop
		// count equals the body's quadwords, one register write each.
		static void Send(GSState& s, GifPacket body)
		{
			GifPacket p;
			p.Tag(body.Qwords(), false, GIF_FLG_PACKED, {GIF_REG_A_D});
			p.bytes.insert(p.bytes.end(), body.bytes.begin(), body.bytes.end());
			s.Transfer<1>(p.Data(), p.Qwords());
		}
	};
} // namespace

TEST_F(DrawDumpTest, SpriteDrawWritesContextVertexAndTransferFiles)
{
	RecordingRenderer s;
	GSState::gsDrawNumber = 41;
	// An upload recorded under draw 41 shows in draw 42's transfer file.
	GifPacket up;
	up.AD(GIF_A_D_REG_BITBLTBUF, (u64(0x40) << 32) | (u64(1) << 48));
	up.AD(GIF_A_D_REG_TRXREG, 2 | (u64(2) << 32));
	// Starts the transfer with the buffer and size registers written above, so it has to follow
	// them.
	up.AD(GIF_A_D_REG_TRXDIR, 0);
	// The 2 x 2 rectangle of 32-bit pixels is 16 bytes, which two 8-byte HWREG writes complete.
	up.AD(GIF_A_D_REG_HWREG, 0);
	up.AD(GIF_A_D_REG_HWREG, 0);
	Send(s, up);

	GifPacket p;
	SetupContext(p);
	p.AD(GIF_A_D_REG_PRIM, GS_SPRITE);
	p.AD(GIF_A_D_REG_RGBAQ, 0x80808080);
	p.AD(GIF_A_D_REG_XYZ2, XYZ(0, 0, 5));
	// Coordinates carry four fraction bits: 160 / 16 = 10.0000 in the vertex text.
	p.AD(GIF_A_D_REG_XYZ2, XYZ(160, 160, 5));
	p.AD(GIF_A_D_REG_FOGCOL, 1); // changed after the draw began
	Send(s, p);
	s.Flush(GSTRANSFER);
	// Fatal on mismatch, because the file names read below are built from this number.
	ASSERT_EQ(GSState::gsDrawNumber, 42u);

	const std::string vtx = ReadFile(dir / "00042_vertex.txt");
	const std::string expected =
		"flush_reason: \"GS TRANSFER AND POSSIBLE CONTEXT CHANGE\"\n"
		"\n"
		"vertex: # SPRITE\n"
		"  - {X:     0.0000, Y:     0.0000, Z:          5, R: 128, G: 128, B: 128, A: 128} # 0\n"
		"  - {X:    10.0000, Y:    10.0000, Z:          5, R: 128, G: 128, B: 128, A: 128} # 1\n"
		"\n"
		"vertex_trace:\n"
		"  min_xyz:  {X:     0.0000, Y:     0.0000, Z:          5}\n"
		"  max_xyz:  {X:    10.0000, Y:    10.0000, Z:          5}\n"
		"  min_rgba: {R: 128, G: 128, B: 128, A: 128}\n"
		"  max_rgba: {R: 128, G: 128, B: 128, A: 128}\n"
		"\n"
		"  eq_xyz:   {X: 0, Y: 0, Z: 1}\n"
		"  eq_rgba:  {R: 1, G: 1, B: 1, A: 1}\n";
	EXPECT_EQ(vtx, expected);

	const std::string ctx = ReadFile(dir / "00042_context.txt");
	// Searching backwards from position 0 can match only at the start, so this tests a prefix.
	EXPECT_EQ(ctx.rfind("PRIM:\n    PRIM: 6 # SPRITE\n    IIP: 0\n    TME: 0\n", 0), 0u);
	EXPECT_NE(ctx.find("FRAME:\n    FBP: 0x0 # (*32)\n    FBW: 10\n    PSM: 0x0 # C_32\n    FBMSK: 0x0\n\n"), std::string::npos);
	EXPECT_NE(ctx.find("SCISSOR:\n    SCAX0: 0\n    SCAX1: 639\n    SCAY0: 0\n    SCAY1: 447\n\n"), std::string::npos);
	EXPECT_NE(ctx.find("    # => (Cs - Cs) * As + Cs\n\n"), std::string::npos);

	EXPECT_EQ(ReadFile(dir / "00042_transfers.txt"),
		"- type: EE_to_GS\n  BITBLTBUF: {DBP: 0x40, DBW: 1, DPSM: 0} # C_32\n  rect: [0, 0, 2, 2]\n");

	// The next draw has no transfer since draw 42: no transfers file.
	Send(s, p);
	s.Flush(GSTRANSFER);
	// The vertex file proves that draw 43 was dumped, so the missing transfers file cannot come
	// from dumping being off.
	EXPECT_TRUE(std::filesystem::exists(dir / "00043_vertex.txt"));
	EXPECT_FALSE(std::filesystem::exists(dir / "00043_transfers.txt"));
}

TEST_F(DrawDumpTest, TriangleListsBreakAfterEachPrimitive)
{
	RecordingRenderer s;
	GSState::gsDrawNumber = 0;
	GifPacket p;
	SetupContext(p);
	p.AD(GIF_A_D_REG_PRIM, GS_TRIANGLELIST);
	for (int i = 0; i < 6; i++)
		p.AD(GIF_A_D_REG_XYZ2, XYZ(16 * (i * 10), 16 * ((i % 3) * 10)));
	Send(s, p);
	s.Flush(CONTEXTCHANGE);
	const std::string vtx = ReadFile(dir / "00001_vertex.txt");
	EXPECT_EQ(vtx.rfind("flush_reason: \"CONTEXT CHANGE\"\n", 0), 0u);
	// Vertex 2 ends the first triangle, so a blank line separates it from vertex 3; vertex 1 is
	// inside it and gets none.
	EXPECT_NE(vtx.find("} # 2\n\n  - {"), std::string::npos);
	EXPECT_EQ(vtx.find("} # 1\n\n"), std::string::npos);
}
