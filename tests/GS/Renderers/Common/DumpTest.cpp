// GS dump writers: header layout, packets, and the compressed forms checked
// by the xz and zstd tools.

#include "RendererTestSupport.h"

#include "GS/Util/GSDump.h"
#include "GS/State/GSState.h"

#include "support/ToolSkip.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace fakegs;

namespace
{
	// Binary mode keeps the bytes as written. A file that cannot be opened gives an empty vector.
	std::vector<u8> ReadFile(const std::string& path)
	{
		std::ifstream f(path, std::ios::binary);
		return std::vector<u8>(std::istreambuf_iterator<char>(f), {});
	}

	// Collects the command's standard output until end of file, then closes the pipe to get the
	// exit status. The status is the raw pclose value, 0 for a clean exit, or -1 if the command
	// could not be started.
	std::vector<u8> RunCapture(const std::string& cmd, int* status)
	{
		std::vector<u8> out;
		FILE* p = ::popen(cmd.c_str(), "r");
		if (!p)
		{
			*status = -1;
			return out;
		}
		u8 buf[65536];
		size_t n;
		while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
			out.insert(out.end(), buf, buf + n);
		*status = ::pclose(p);
		return out;
	}

	bool HaveTool(const char* name)
	{
		return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
	}

	// Copies the bytes because packet fields can fall on unaligned offsets. The value is read in
	// host order, so this needs a little-endian host, and the caller must make sure four bytes
	// exist at that offset.
	u32 Le32(const std::vector<u8>& b, size_t at)
	{
		u32 v;
		std::memcpy(&v, b.data() + at, 4);
		return v;
	}

	class Dump : public DeviceTest
	{
	protected:
		std::filesystem::path dir;
		GSPrivRegSet regs = {};
		std::vector<u8> state;
		// Points into state's buffer, so state must not be resized once SetUp has filled this in.
		GSFreezeData fd;

		void SetUp() override
		{
			DeviceTest::SetUp();
			dir = std::filesystem::temp_directory_path() / ("gsdump_" + std::to_string(::getpid()));
			std::filesystem::create_directories(dir);
			state.resize(1000);
			for (size_t i = 0; i < state.size(); i++)
				state[i] = static_cast<u8>(i * 7);
			fd.size = static_cast<s32>(state.size());
			fd.data = state.data();
			regs.PMODE.EN1 = 1;
		}
		void TearDown() override
		{
			// A snapshot's screenshot is written on its own thread.
			GSRenderer::JoinScreenshotThreads();
			std::filesystem::remove_all(dir);
			DeviceTest::TearDown();
		}

		// One stream fed to a writer: transfers of the given sizes and vsyncs
		// until the dump reports itself complete.
		template <typename Create>
		std::string Write(Create create, const char* name, const std::vector<size_t>& transfers, const u8* pixels, u32 w, u32 h)
		{
			const std::string base = (dir / name).string();
			std::unique_ptr<GSDumpBase> d = create(base, "SLUS-12345", 0, w, h, pixels, fd, regs);
			const std::string path = d->GetPath();
			std::vector<u8> data;
			for (size_t n : transfers)
			{
				data.resize(n);
				// The pattern depends on position and on the transfer's size, so misplaced or
				// mixed-up data changes the bytes.
				for (size_t i = 0; i < n; i++)
					data[i] = static_cast<u8>(i ^ (i >> 8) ^ n);
				d->Transfer(static_cast<int>(n % 3), data.data(), n);
			}
			// VSync returns true once the dump is complete. The limit of 64 stops the loop if that
			// never happens.
			for (int f = 0; f < 64 && !d->VSync(f & 1, true, regs); f++)
			{
			}
			// The writer is destroyed before the path is returned, so that its output is finished
			// when the caller reads the file.
			d.reset();
			return path;
		}
	};

	TEST_F(Dump, UncompressedLayout)
	{
		const u32 px[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
		const std::string path =
			Write(GSDumpBase::CreateUncompressed, "plain", {0, 16, 32}, reinterpret_cast<const u8*>(px), 2, 2);
		EXPECT_EQ(std::filesystem::path(path).filename(), "plain.gs");
		const std::vector<u8> b = ReadFile(path);
		ASSERT_GT(b.size(), 8u + 36 + 10 + 16 + 1000 + 8192);
		EXPECT_EQ(Le32(b, 0), 0xFFFFFFFFu);
		const u32 headerSize = Le32(b, 4);
		EXPECT_EQ(headerSize, 36u + 10 + 16);
		// In order: the state size 1000, the serial at offset 36 with 10 bytes, the 2x2 preview,
		// and the screenshot at 36 + 10 = 46 with 2 * 2 * 4 = 16 bytes. Offsets count from the
		// header's start, 8 bytes into the file.
		const u32 expected[9] = {9, 1000, 36, 10, 0, 2, 2, 46, 16};
		for (int i = 0; i < 9; i++)
			EXPECT_EQ(Le32(b, 8 + i * 4), expected[i]) << "header field " << i;
		EXPECT_EQ(std::string(b.begin() + 44, b.begin() + 54), "SLUS-12345");
		EXPECT_EQ(Le32(b, 54 + 4), 0x22222222u);
		EXPECT_EQ(std::memcmp(b.data() + 8 + headerSize, state.data(), state.size()), 0);

		// Packets: the 0-byte transfer writes nothing; then 4 vsync pairs.
		size_t at = 8 + headerSize + 1000 + 8192;
		int transfers = 0, pairs = 0;
		while (at < b.size())
		{
			if (b[at] == 0)
			{
				transfers++;
				// A transfer packet is an id byte, a path byte and a four-byte size, then the
				// payload, hence 6 plus the size.
				at += 6 + Le32(b, at + 2);
			}
			else
			{
				ASSERT_EQ(b[at], 3);
				ASSERT_EQ(b[at + 1 + 8192], 1);
				pairs++;
				// A pair is id 3 with 8192 bytes of registers, then id 1 with one more byte.
				// Stepping by exact packet sizes makes the final offset check catch stray bytes.
				at += 1 + 8192 + 2;
			}
		}
		EXPECT_EQ(at, b.size());
		EXPECT_EQ(transfers, 2);
		EXPECT_EQ(pairs, 4);
	}

	TEST_F(Dump, NoPreviewAndNoSerial)
	{
		const std::string base = (dir / "bare").string();
		{
			// A size of 640x480 is passed, but without pixels the header's width is 0. The inner
			// scope closes the writer before the file is read.
			std::unique_ptr<GSDumpBase> d = GSDumpBase::CreateUncompressed(base, "", 0, 640, 480, nullptr, fd, regs);
		}
		const std::vector<u8> b = ReadFile(base + ".gs");
		EXPECT_EQ(Le32(b, 4), 36u);
		EXPECT_EQ(Le32(b, 8 + 12), 0u);     // serial size
		EXPECT_EQ(Le32(b, 8 + 20), 0u);     // width
		EXPECT_EQ(Le32(b, 8 + 28), 36u);    // screenshot offset
		EXPECT_EQ(b.size(), 8u + 36 + 1000 + 8192);
	}

	TEST_F(Dump, UnopenableFileEndsAtTheFirstVsync)
	{
		// Creation still returns a writer when the open fails. Its first VSync reports completion,
		// so the owner drops it by the usual route.
		std::unique_ptr<GSDumpBase> d =
			GSDumpBase::CreateZst((dir / "no" / "such" / "dir").string(), "", 0, 0, 0, nullptr, fd, regs);
		EXPECT_TRUE(Logged("GSDump: Error failed to open"));
		EXPECT_TRUE(d->VSync(0, false, regs));
	}

	TEST_F(Dump, CompressedFormsMatchTheUncompressedBytes)
	{
		const bool xz = HaveTool("xz"), zstd = HaveTool("zstd");
		if (!xz || !zstd)
			TESTSUPPORT_SKIP_WITHOUT_TOOL("xz and zstd are needed");
		// A large transfer makes the zstd writer compress several chunks.
		const std::vector<size_t> transfers = {100, 3 * 1024 * 1024 + 5, 7};
		const std::string plain = Write(GSDumpBase::CreateUncompressed, "a", transfers, nullptr, 0, 0);
		const std::string x = Write(GSDumpBase::CreateXz, "a", transfers, nullptr, 0, 0);
		const std::string z = Write(GSDumpBase::CreateZst, "a", transfers, nullptr, 0, 0);
		const std::vector<u8> expected = ReadFile(plain);
		int status = 0;
		EXPECT_EQ(std::system(("xz -t '" + x + "'").c_str()), 0);
		EXPECT_EQ(std::system(("zstd -q -t '" + z + "'").c_str()), 0);
		// The tools' integrity checks pass for any well-formed stream, so the decompressed bytes
		// are compared with the plain dump as well.
		EXPECT_EQ(RunCapture("xz -dc '" + x + "'", &status), expected);
		EXPECT_EQ(status, 0);
		EXPECT_EQ(RunCapture("zstd -q -dc '" + z + "'", &status), expected);
		EXPECT_EQ(status, 0);
	}

	TEST_F(Dump, ZstdChunkEndingAtOneMebibyteStillEndsTheFrame)
	{
		if (!HaveTool("zstd"))
			TESTSUPPORT_SKIP_WITHOUT_TOOL("zstd is needed");
		const std::string base = (dir / "edge").string();
		{
			std::unique_ptr<GSDumpBase> d = GSDumpBase::CreateZst(base, "", 0, 0, 0, nullptr, fd, regs);
			// These are the bytes written before any packet: 9236 in all. With the 6-byte packet
			// head, the payload has to be 1039334 bytes to reach 1048576.
			const size_t header = 8 + 36 + 1000 + 8192;
			// Header plus one transfer packet fill the staging buffer exactly.
			std::vector<u8> data(1024 * 1024 - header - 6, 0x5A);
			d->Transfer(1, data.data(), data.size());
		}
		int status = 0;
		const std::vector<u8> out = RunCapture("zstd -q -dc '" + base + ".gs.zst'", &status);
		// No input is left over when the writer is destroyed, yet the frame must still be closed.
		// Otherwise zstd would report a truncated stream here.
		EXPECT_EQ(status, 0);
		EXPECT_EQ(out.size(), 1024u * 1024);
	}

	// A renderer whose snapshot request starts a single-frame dump.
	class StillRenderer final : public GSRenderer
	{
	public:
		GSPrivRegSet r = {};
		StillRenderer() { privRegs = &r; }
		void Draw() override {}
	};

	TEST_F(Dump, SingleFrameSnapshotDumpHasFourVsyncPairs)
	{
		if (!HaveTool("zstd"))
			TESTSUPPORT_SKIP_WITHOUT_TOOL("zstd is needed");
		StillRenderer renderer;
		const std::string base = (dir / "snap").string();
		renderer.QueueSnapshot(base, 1);
		int frames = 0;
		// The queued snapshot is taken up by this VSync, which opens the dump. The loop then runs
		// until the renderer drops it, with 20 frames as a stop.
		renderer.VSync(0, true, false);
		while (renderer.dump && frames < 20)
		{
			renderer.VSync(frames & 1, true, false);
			frames++;
		}
		EXPECT_EQ(renderer.dump, nullptr);
		EXPECT_TRUE(Logged("OSD [GSDump]: Saving single frame GS dump with Zstandard compression to 'snap.gs.zst'"));
		EXPECT_TRUE(Logged("OSD [GSDump]: Saved GS dump to 'snap.gs.zst'."));
		const std::string path = base + ".gs.zst";
		ASSERT_EQ(std::system(("zstd -q -t '" + path + "'").c_str()), 0);
		int status = 0;
		const std::vector<u8> b = RunCapture("zstd -q -dc '" + path + "'", &status);
		ASSERT_GT(b.size(), 8u);
		const u32 headerSize = Le32(b, 4);
		const u32 stateSize = Le32(b, 12);
		// The header and state sizes are read from the file because here the renderer supplies
		// them, not the fixture.
		size_t at = 8 + headerSize + stateSize + 8192;
		int pairs = 0;
		// Draw does nothing, so only vsync pairs are expected. Any other packet stops the loop
		// early and fails the end-of-file check.
		while (at < b.size() && b[at] == 3)
		{
			pairs++;
			at += 1 + 8192 + 2;
		}
		EXPECT_EQ(at, b.size());
		EXPECT_EQ(pairs, 4);
	}
} // namespace
