// A program-stream movie made by the ffmpeg tool, played to its end word by a
// translated guest program through the SDK's MPEG handlers on the guest
// kernel: from memory, and from a disc image made by xorriso through the CD
// stream, where the stream's end brings the final demultiplexing pass. The
// pictures equal the tool's own decode and the audio payloads its packets,
// one of them refused once and given back.

#include "guest/GuestRun.h"
#include "runtime/devices/CdStream.h"
#include "runtime/mpeg/MpegService.h"
#include "support/TestSupport.h"
#include "support/ToolSkip.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>

using namespace guestrun;

namespace
{
	constexpr int kWidth = 96;
	constexpr int kHeight = 64;
	constexpr uint32_t kFromMemory = 0;
	constexpr uint32_t kFromDisc = 1;

	uint32_t fnv(uint32_t h, uint32_t v) { return (h ^ v) * 16777619u; }

	struct ToolMovie
	{
		std::vector<uint8_t> pss;
		std::vector<uint32_t> pictures;    // hashes of the strip layout of each decoded picture
		std::vector<uint32_t> audioSizes;  // the audio packets, demultiplexed without parsing
		uint32_t audioHash = 2166136261u;  // over the audio stream's bytes
	};

	bool runTool(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

	// The game's picture layout: 16-pixel strips of 64-byte rows, alpha 0x80,
	// black beyond the picture.
	uint32_t stripHash(const uint8_t* rgba, int w, int h)
	{
		const int strips = (w + 15) / 16, rows = (h + 15) & ~15;
		uint32_t hash = 2166136261u;
		for (int s = 0; s < strips; s++)
			for (int y = 0; y < rows; y++)
				for (int k = 0; k < 16; k++)
				{
					const int x = 16 * s + k;
					uint32_t word = 0x80000000u;
					if (x < w && y < h)
					{
						const uint8_t* p = rgba + (static_cast<size_t>(y) * w + x) * 4;
						word |= p[0] | (p[1] << 8) | (p[2] << 16);
					}
					hash = fnv(hash, word);
				}
		return hash;
	}

	std::optional<ToolMovie> makeMovie(const testsupport::TempDir& dir)
	{
		const std::string pss = (dir / "m.pss").string(), rgba = (dir / "m.rgba").string(), mp2 = (dir / "m.mp2").string();
		const std::string q = testsupport::shellQuote(pss);
		if (!runTool("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
				":rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 0.4 -c:v mpeg2video -bf 2 -g 6 -q:v 4"
				" -c:a mp2 -b:a 64k -f vob " + q) ||
			!runTool("ffmpeg -v error -y -i " + q + " -map 0:v -sws_flags bilinear -pix_fmt rgba -f rawvideo " +
				testsupport::shellQuote(rgba)) ||
			!runTool("ffmpeg -v error -y -i " + q + " -map 0:a -c copy -f mp2 " + testsupport::shellQuote(mp2)))
			return std::nullopt;
		ToolMovie m;
		m.pss = testsupport::readBytes(pss);
		const std::vector<uint8_t> pictures = testsupport::readBytes(rgba);
		const size_t frame = static_cast<size_t>(kWidth) * kHeight * 4;
		for (size_t at = 0; at + frame <= pictures.size(); at += frame)
			m.pictures.push_back(stripHash(pictures.data() + at, kWidth, kHeight));
		for (uint8_t b : testsupport::readBytes(mp2))
			m.audioHash = fnv(m.audioHash, b);
		const testsupport::RunResult sizes = testsupport::run("ffprobe -v error -fflags +noparse+nofillin -select_streams a"
															  " -show_entries packet=size -of csv=p=0 " + q);
		if (sizes.exitCode != 0)
			return std::nullopt;
		std::istringstream in(sizes.output);
		for (uint32_t size; in >> size;)
			m.audioSizes.push_back(size);
		return m;
	}

	struct Played
	{
		RunResult run;
		std::vector<uint32_t> pictures;
		std::vector<uint32_t> audioSizes;
		uint32_t audioHash = 0;
		uint32_t audioWrongData = 0;
		uint32_t audioRefusals = 0;
	};

	uint32_t wordAt(const uint8_t* ram, uint32_t a)
	{
		uint32_t v;
		std::memcpy(&v, ram + a, 4);
		return v;
	}

	Played play(uint32_t source, const std::vector<uint8_t>& movie, const std::function<void(KW2Runtime&)>& setUp = {})
	{
		const GuestProgram& p = program("movie");
		const kw2gen::ElfImage elf = kw2gen::ElfImage::load(p.eeElf);
		auto at = [&](const char* name) {
			const auto a = symbolAddress(elf, name);
			EXPECT_TRUE(a) << name;
			return a.value_or(0);
		};
		const uint32_t sourceAt = at("g_source"), bytesAt = at("g_movie_bytes"), movieAt = at("g_movie");
		const uint32_t picturesAt = at("g_pictures"), pictureCountAt = at("g_picture_count");
		const uint32_t audioAt = at("g_audio_lengths"), audioCountAt = at("g_audio_count");
		const uint32_t audioHashAt = at("g_audio_hash"), wrongAt = at("g_audio_wrong_data");
		const uint32_t refusalsAt = at("g_audio_refusals");
		Played out;
		resetMpegState();
		resetCdStreamState();
		out.run = runOnRuntime(
			p,
			[&](KW2Runtime& rt) {
				uint8_t* ram = rt.memory.rdram();
				std::memcpy(ram + sourceAt, &source, 4);
				const uint32_t size = static_cast<uint32_t>(movie.size());
				std::memcpy(ram + bytesAt, &size, 4);
				if (!movie.empty())
					std::memcpy(ram + movieAt, movie.data(), movie.size());
				if (setUp)
					setUp(rt);
			},
			[&](KW2Runtime& rt) {
				const uint8_t* ram = rt.memory.rdram();
				for (uint32_t i = 0, n = std::min(wordAt(ram, pictureCountAt), 64u); i < n; i++)
					out.pictures.push_back(wordAt(ram, picturesAt + 4 * i));
				for (uint32_t i = 0, n = std::min(wordAt(ram, audioCountAt), 128u); i < n; i++)
					out.audioSizes.push_back(wordAt(ram, audioAt + 4 * i));
				out.audioHash = wordAt(ram, audioHashAt);
				out.audioWrongData = wordAt(ram, wrongAt);
				out.audioRefusals = wordAt(ram, refusalsAt);
			});
		resetMpegState();
		resetCdStreamState();
		return out;
	}

	void expectTheToolsMovie(const Played& got, const ToolMovie& want)
	{
		EXPECT_TRUE(got.run.finished);
		// Ten pictures, no two alike, so that a repeat or a loss shows.
		ASSERT_EQ(want.pictures.size(), 10u);
		ASSERT_EQ(std::set<uint32_t>(want.pictures.begin(), want.pictures.end()).size(), 10u);
		EXPECT_EQ(got.pictures, want.pictures);
		EXPECT_EQ(got.audioSizes, want.audioSizes);
		EXPECT_EQ(got.audioHash, want.audioHash);
		EXPECT_EQ(got.audioWrongData, 0u);
		// The payload refused once came again: nothing was lost or doubled.
		EXPECT_EQ(got.audioRefusals, 1u);
	}
} // namespace

TEST(GuestMovie, PlaysAProgramStreamFromMemoryToItsEndWord)
{
	if (!testsupport::haveTool("ffmpeg") || !testsupport::haveTool("ffprobe"))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("ffmpeg and ffprobe are needed");
	testsupport::TempDir dir;
	const auto movie = makeMovie(dir);
	ASSERT_TRUE(movie);
	ASSERT_LE(movie->pss.size() + 4, 0x8000u);
	// The console's movie files end with the program end code; the tool's do not.
	std::vector<uint8_t> pss = movie->pss;
	for (uint8_t b : {0x00, 0x00, 0x01, 0xB9})
		pss.push_back(b);
	const Played got = play(kFromMemory, pss);
	expectTheToolsMovie(got, *movie);
	// Created, no stream callback replaced, the end word, IsEnd, Delete.
	EXPECT_EQ(got.run.results, (std::vector<uint32_t>{1, 0, 1, 1, 0}));
}

TEST(GuestMovie, PlaysAMovieStreamedFromTheDiscThroughTheFinalPass)
{
	if (!testsupport::haveTool("ffmpeg") || !testsupport::haveTool("ffprobe") || !testsupport::haveTool("xorriso"))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("ffmpeg, ffprobe and xorriso are needed");
	testsupport::TempDir dir;
	const auto movie = makeMovie(dir);
	ASSERT_TRUE(movie);
	const auto tree = dir / "disc";
	testsupport::writeFile(tree / "MOVIE" / "M.PSS", std::string(movie->pss.begin(), movie->pss.end()));
	const std::string iso = (dir / "disc.iso").string();
	ASSERT_EQ(testsupport::run("xorriso -as mkisofs -quiet -o " + testsupport::shellQuote(iso) + " " +
							   testsupport::shellQuote(tree.string()) + " 2>&1")
				  .exitCode,
		0);
	// The disc paths go with the test, pass or fail.
	struct DiscPathsGuard
	{
		~DiscPathsGuard()
		{
			RuntimePaths paths = runtimePaths();
			paths.cdRoot.clear();
			paths.cdImage.clear();
			KW2Runtime().applyPaths(paths);
		}
	} guard;
	// No end code: the end of the CD stream ends the movie.
	const Played got = play(kFromDisc, {}, [&](KW2Runtime& rt) {
		RuntimePaths paths = runtimePaths();
		paths.cdRoot = tree;
		paths.cdImage = iso;
		rt.applyPaths(paths);
	});
	expectTheToolsMovie(got, *movie);
	// CdInit, SearchFile, StInit, StStart, then as from memory, then StStop.
	EXPECT_EQ(got.run.results, (std::vector<uint32_t>{1, 1, 1, 1, 1, 0, 1, 1, 0, 1}));
}
