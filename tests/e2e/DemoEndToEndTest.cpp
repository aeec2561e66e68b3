// The demonstration booted as the game is: a disc image made by xorriso
// (SYSTEM.CNF naming the boot executable, the IOP module, a VAG sample, a
// texture, a file to stream and an MPEG-2 movie made by the ffmpeg tool),
// through the shell's disc check with a test identity
// table, the ELF loader and the kernel, run headless. The program's results
// and its save are read back, the sound SDL's disk driver captured is held
// against the SPU2's own mix and the tool's decode of the VAG, the movie pictures the IPU decoded are held
// against the tool's own decode, and the last heartbeat picture (decoded by
// ffmpeg) is compared with one computed here from the same vertices and
// texture. Each row of the table is one way of running the machine; the
// software renderer's row runs twice, on generated spans and on the
// reference span routine.

#include "e2e/DemoDisc.h"
#include "support/TestSupport.h"
#include "support/ToolSkip.h"
#include "support/Xvfb.h"
#include "tools/kw2gen/ElfImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
	namespace fs = std::filesystem;
	using testsupport::shellQuote;

	constexpr int kWidth = 640;
	constexpr int kHeight = 448;
	// The double buffer's drawing offset centres the 640x448 buffer on 2048,2048.
	constexpr int kOriginX = 2048 - kWidth / 2;
	constexpr int kOriginY = 2048 - kHeight / 2;
	constexpr int kFrames = 120;
	constexpr int kVertices = 4;
	constexpr int kMovieWidth = 48;
	constexpr int kMovieHeight = 32;
	constexpr int kMoviePictures = 8;
	constexpr int kMovieMbs = (kMovieWidth / 16) * (kMovieHeight / 16);

	struct MachineRow
	{
		const char* name;
		const char* environment;
		// Per channel, and the share of pixels that may lie beyond it.
		int channelTolerance;
		double outlierShare;
		// What the run's log says of the VU1 and the VIF1 worker it chose.
		const char* vu1Says;
		const char* vif1Says;
		// And of the IOP's thread.
		const char* iopSays;
		// The hardware GS on lavapipe under the validation layer, in place of
		// the CPU back end; its picture is the bridge's last timed screenshot.
		bool hardwareGs = false;
		// The same, until the shell hands the GS thread the software renderer
		// a few frames in; the shell reads back the picture of each.
		bool softwareGs = false;
		// SMAA on, as the row's switches have it: the row runs again with
		// QV_SMAA=0, and its pictures differ from that run's only where SMAA's
		// passes reach.
		bool smaa = false;
	};

	// The hardware renderer's picture against the computed one.
	constexpr int kHardwareTolerance = 2;
	constexpr double kHardwareOutliers = 0.005;

	// The renderers and the machine's switches the demonstration runs under:
	// VU1 on the recompiler (the default), the alternative interpreter and
	// the runtime's own, the VIF1 worker on (the default) and off, the IOP on
	// its own thread (the default) and on the EE's.
	constexpr const char* kIopOwnThread = "[qv] IOP: its own thread\n";
	constexpr MachineRow kRows[] = {
		{"CpuBackend", "QV_GS=cpu", 0, 0.0, "VU1: microVU recompiler", "[vif1-thread] threaded", kIopOwnThread},
		{"CpuBackendAlternativeVu1", "QV_GS=cpu QV_VU=interp", 0, 0.0, "VU1: Mellox interpreter", "[vif1-thread] threaded",
			kIopOwnThread},
		{"CpuBackendRuntimeVu1", "QV_GS=cpu QV_VU=builtin", 0, 0.0, "VU1: KW2Recomp interpreter",
			"[vif1-thread] synchronous", kIopOwnThread},
		{"CpuBackendVif1Synchronous", "QV_GS=cpu KW2X_VIF1_THREAD=0", 0, 0.0, "VU1: microVU recompiler",
			"[vif1-thread] synchronous", kIopOwnThread},
		{"CpuBackendIopOnEeThread", "QV_GS=cpu KW2X_IOP_THREAD=0", 0, 0.0, "VU1: microVU recompiler",
			"[vif1-thread] threaded", "[qv] IOP: the EE thread (KW2X_IOP_THREAD=0)\n"},
		// SMAA (on by default) smooths the edges these rows hold against the decodes.
		{"VulkanHardwareAttached", "QV_UPSCALE=1 QV_SMAA=0", kHardwareTolerance, kHardwareOutliers, "VU1: microVU recompiler",
			"[vif1-thread] threaded", kIopOwnThread, true},
		{"SoftwareRenderer", "QV_UPSCALE=1 QV_SMAA=0", 0, 0.0, "VU1: microVU recompiler", "[vif1-thread] threaded", kIopOwnThread,
			false, true},
		// SMAA as the user's choice: on this CPU device the program leaves it off by itself.
		{"VulkanHardwareSmaa", "QV_UPSCALE=1 QV_SMAA=1", kHardwareTolerance, kHardwareOutliers, "VU1: microVU recompiler",
			"[vif1-thread] threaded", kIopOwnThread, true, false, true},
	};

	using demodisc::kLavapipeIcd;
	using demodisc::kSystemCnf;
	using demodisc::kValidationLayer;
	using demodisc::ramWord;

	// The loader pinned to lavapipe with the validation layer on, which
	// writes whatever it finds into the log file. With timedShots the
	// bridge's screenshots, one a second, go into shots.
	std::string hardwareEnvironment(const fs::path& dir, const fs::path& shots, bool timedShots)
	{
		return demodisc::validationEnvironment(dir) +
			(timedShots ? " QV_SHOT_DIR=" + shellQuote(shots.string()) + " QV_SHOT_INTERVAL=1" : "");
	}

	void PrintTo(const MachineRow& row, std::ostream* os) { *os << row.name; }

	std::string readIfThere(const fs::path& p)
	{
		std::error_code ec;
		return fs::exists(p, ec) ? testsupport::readFile(p) : std::string();
	}

	uint32_t fnv(const std::string& bytes)
	{
		uint32_t h = 2166136261u;
		for (unsigned char c : bytes)
			h = (h ^ c) * 16777619u;
		return h;
	}

	std::string textureBytes()
	{
		std::string t(64 * 64 * 4, '\0');
		for (int y = 0; y < 64; ++y)
			for (int x = 0; x < 64; ++x)
			{
				char* p = &t[(y * 64 + x) * 4];
				p[0] = static_cast<char>(x * 4);
				p[1] = static_cast<char>(y * 4);
				p[2] = static_cast<char>(((x / 8 + y / 8) & 1) ? 0xE0 : 0x20);
				p[3] = static_cast<char>(0x80);
			}
		return t;
	}

	std::string streamBytes()
	{
		std::string s(9000, '\0');
		for (size_t i = 0; i < s.size(); ++i)
			s[i] = static_cast<char>(i * 31 + i / 2048);
		return s;
	}

	// A VAG of a decaying two-tone sound at 48 kHz: a silent block first, then
	// filter-0 blocks with the shift that fits each block, the last marked
	// as the end.
	std::string vagBytes()
	{
		constexpr int kRate = 48000, kSamples = 14400;
		const double pi = std::acos(-1.0);
		std::string data(16, '\0');
		for (int at = 0; at < kSamples; at += 28)
		{
			int s[28];
			int peak = 0;
			for (int i = 0; i < 28; ++i)
			{
				const double t = static_cast<double>(at + i) / kRate;
				s[i] = at + i < kSamples
						   ? static_cast<int>(12000 * std::sin(2 * pi * 440 * t) * std::exp(-t * 5) + 6000 * std::sin(2 * pi * 1234 * t))
						   : 0;
				peak = std::max(peak, std::abs(s[i]));
			}
			int shift = 12;
			while (shift > 0 && 7 * (1 << (12 - shift)) < peak)
				--shift;
			const int step = 1 << (12 - shift);
			data += static_cast<char>(shift);
			data += static_cast<char>(at + 28 >= kSamples ? 1 : 0);
			for (int i = 0; i < 28; i += 2)
			{
				auto nibble = [&](int v) { return std::clamp(static_cast<int>(std::lround(static_cast<double>(v) / step)), -8, 7) & 15; };
				data += static_cast<char>(nibble(s[i]) | nibble(s[i + 1]) << 4);
			}
		}
		std::string header(48, '\0');
		auto be32 = [&](size_t at, uint32_t v) {
			for (int k = 0; k < 4; ++k)
				header[at + k] = static_cast<char>(v >> (24 - 8 * k));
		};
		header.replace(0, 4, "VAGp");
		be32(4, 0x20);
		be32(12, static_cast<uint32_t>(data.size()));
		be32(16, kRate);
		header.replace(32, 4, "DEMO");
		return header + data;
	}

	// Normalised correlation of a (frames from aFrom, stride aStride) with b
	// (frames from bFrom, stride bStride) over n frames, each sample's first
	// channel; 0 when either is silent.
	double correlation(const std::vector<int16_t>& a, size_t aFrom, size_t aStride, const std::vector<int16_t>& b,
		size_t bFrom, size_t bStride, size_t n)
	{
		double dot = 0, ea = 0, eb = 0;
		for (size_t i = 0; i < n; ++i)
		{
			const double x = a[(aFrom + i) * aStride], y = b[(bFrom + i) * bStride];
			dot += x * y, ea += x * x, eb += y * y;
		}
		return ea > 0 && eb > 0 ? dot / std::sqrt(ea * eb) : 0.0;
	}

	// The sound layer's lines of a run's log.
	std::string audioLines(const std::string& log)
	{
		std::string lines;
		size_t at = 0;
		while (at < log.size())
		{
			const size_t end = std::min(log.find('\n', at), log.size());
			const std::string line = log.substr(at, end - at);
			at = end + 1;
			if (line.rfind("[qv_audio]", 0) != 0)
				continue;
			lines += line + "\n";
		}
		return lines;
	}

	size_t firstSound(const std::vector<int16_t>& samples, size_t stride)
	{
		size_t i = 0;
		while (i < samples.size() / stride && samples[i * stride] == 0 && samples[i * stride + stride - 1] == 0)
			++i;
		return i;
	}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
	constexpr bool kRealTimeBuild = false;
#else
	constexpr bool kRealTimeBuild = true;
#endif

	// The sound the device played (stereo), held against what the SPU2
	// mixed (stereo, the WAV capture) and the tool's decode of the VAG
	// (mono). The device's stream is the mix, late by its latency, over the
	// whole capture: frames it skipped or silence it played in their place
	// would both show. Inside the sample no run of silent frames is allowed.
	// (Elsewhere the ring may run dry on a loaded host, where the machine
	// stops while the game thread waits for the host's files.)
	void expectWholeSound(const std::vector<int16_t>& played, const std::vector<int16_t>& mixed,
		const std::vector<int16_t>& vag, const std::string& runLog)
	{
		const std::string log = audioLines(runLog);
		const size_t mixedFrames = mixed.size() / 2, playedFrames = played.size() / 2;
		const size_t mixedStart = firstSound(mixed, 2), playedStart = firstSound(played, 2), vagStart = firstSound(vag, 1);
		ASSERT_LT(mixedStart, mixedFrames) << "the SPU2 mixed no sound\n" << log;
		ASSERT_LT(playedStart, playedFrames) << "the device played no sound\n" << log;
		ASSERT_LT(vagStart, vag.size());
		size_t vagEnd = vag.size();
		while (vagEnd > vagStart && vag[vagEnd - 1] == 0)
			--vagEnd;
		const size_t sampleFrames = vagEnd - vagStart;
		ASSERT_LE(mixedStart + sampleFrames, mixedFrames) << "the mix ends inside the sample";
		ASSERT_LE(playedStart + sampleFrames, playedFrames) << "the device stopped inside the sample";
		ASSERT_GE(playedStart, mixedStart) << "the device played sound before it was mixed";
		const size_t lag = playedStart - mixedStart;

		// The SPU2's own sample, then the device's, against the tool's decode;
		// the SPU2's interpolation moves the first sound by a frame or two.
		auto againstTheTool = [&](const std::vector<int16_t>& stereo, size_t start) {
			double best = 0;
			for (size_t from = start > 16 ? start - 16 : 0; from <= start + 16 && from + sampleFrames <= stereo.size() / 2; ++from)
				best = std::max(best, correlation(stereo, from, 2, vag, vagStart, 1, sampleFrames));
			return best;
		};
		EXPECT_GE(againstTheTool(mixed, mixedStart), 0.99) << "the SPU2's mix";
		// The device plays in real time; under the sanitizers the machine runs
		// several times slower than that, so only the mix is held there.
		if (!kRealTimeBuild)
			return;
		EXPECT_GE(againstTheTool(played, playedStart), 0.99) << "the device's capture";

		// Every frame the device played, both channels, against the mix.
		double dot = 0, ep = 0, em = 0;
		for (size_t f = 0; f < playedFrames; ++f)
			for (size_t c = 0; c < 2; ++c)
			{
				const double p = played[2 * f + c];
				const double m = f >= lag && f - lag < mixedFrames ? mixed[2 * (f - lag) + c] : 0.0;
				dot += p * m, ep += p * p, em += m * m;
			}
		const double whole = ep > 0 && em > 0 ? dot / std::sqrt(ep * em) : 0.0;
		EXPECT_GE(whole, 0.999) << playedFrames << " frames played, " << mixedFrames << " mixed, latency " << lag
								<< " frames\n" << log;

		size_t run = 0, longest = 0, at = 0;
		for (size_t f = playedStart; f < playedStart + sampleFrames; ++f)
		{
			run = played[2 * f] == 0 && played[2 * f + 1] == 0 ? run + 1 : 0;
			if (run > longest)
				longest = run, at = f + 1 - run;
		}
		EXPECT_LT(longest, 4u) << longest << " silent frames inside the sample, from frame " << at - playedStart << " of it\n"
							   << log;
	}

	// The same, from the disk driver's capture (raw stereo) and the WAV of the mix.
	void expectWholeSoundIn(const fs::path& sound, const fs::path& mix, const std::vector<int16_t>& vag, const std::string& runLog)
	{
		const std::vector<uint8_t> soundBytes = testsupport::readBytes(sound), mixBytes = testsupport::readBytes(mix);
		std::vector<int16_t> captured(soundBytes.size() / 4 * 2), mixed(mixBytes.size() > 44 ? (mixBytes.size() - 44) / 4 * 2 : 0);
		std::memcpy(captured.data(), soundBytes.data(), captured.size() * 2);
		std::memcpy(mixed.data(), mixBytes.data() + 44, mixed.size() * 2);
		expectWholeSound(captured, mixed, vag, runLog);
	}

	uint32_t symbol(const kw2gen::ElfImage& elf, const std::string& name)
	{
		const std::optional<uint32_t> at = demodisc::symbolAddress(elf, name);
		if (!at)
			ADD_FAILURE() << "no symbol " << name;
		return at.value_or(0);
	}

	float real(const std::vector<uint8_t>& ram, uint32_t address)
	{
		const uint32_t bits = ramWord(ram, address);
		float f;
		std::memcpy(&f, &bits, 4);
		return f;
	}

	// What the micro program and the DIRECT packet draw on black: the texture
	// 1:1 at 32,32, and each pair of vertices, scaled, offset and lit, as a
	// flat sprite in the second vertex's colour.
	std::vector<uint8_t> expectedPicture(const std::vector<uint8_t>& ram, uint32_t input, const std::string& texture)
	{
		std::vector<uint8_t> rgb(static_cast<size_t>(kWidth) * kHeight * 3, 0);
		auto put = [&](int x, int y, int r, int g, int b) {
			uint8_t* p = &rgb[(static_cast<size_t>(y) * kWidth + x) * 3];
			p[0] = static_cast<uint8_t>(r);
			p[1] = static_cast<uint8_t>(g);
			p[2] = static_cast<uint8_t>(b);
		};
		for (int y = 0; y < 64; ++y)
			for (int x = 0; x < 64; ++x)
			{
				const unsigned char* t = reinterpret_cast<const unsigned char*>(&texture[(y * 64 + x) * 4]);
				put(32 + x, 32 + y, t[0], t[1], t[2]);
			}
		auto lane = [&](int qword, int i) { return real(ram, input + static_cast<uint32_t>(qword * 16 + i * 4)); };
		// Screen position in 12.4 fixed point, as the float-to-integer conversion gives it.
		auto fixed = [&](int vertex, int axis) {
			const float v = lane(5 + 2 * vertex, axis) * lane(1, axis) + lane(2, axis);
			return static_cast<int>(std::trunc(v * 16.0f)) - 16 * (axis == 0 ? kOriginX : kOriginY);
		};
		for (int s = 0; s < kVertices / 2; ++s)
		{
			const int v0 = 2 * s, v1 = 2 * s + 1;
			int colour[3];
			for (int c = 0; c < 3; ++c)
				colour[c] = static_cast<int>(std::trunc(lane(4 + 2 * v1, c) * lane(3, c)));
			for (int y = 0; y < kHeight; ++y)
				for (int x = 0; x < kWidth; ++x)
					if (fixed(v0, 0) <= 16 * x && 16 * x < fixed(v1, 0) && fixed(v0, 1) <= 16 * y && 16 * y < fixed(v1, 1))
						put(x, y, colour[0], colour[1], colour[2]);
		}
		return rgb;
	}

	std::optional<fs::path> lastPicture(const fs::path& shots, const std::string& prefix)
	{
		std::optional<fs::path> last;
		for (const auto& e : fs::directory_iterator(shots))
			if (e.path().filename().string().starts_with(prefix) && (!last || e.path().filename() > last->filename()))
				last = e.path();
		return last;
	}

	// The IPU's BDEC samples of one picture against the tool's planes: the
	// IPU suite's bounds, at most 2 off and 0.25 on average per plane.
	void expectNearTheTool(const std::vector<uint8_t>& ram, uint32_t samples, const uint8_t* yuv, int picture)
	{
		const int w = kMovieWidth, h = kMovieHeight;
		struct Plane
		{
			const char* name;
			int width, height, offset, shift;
		};
		const Plane planes[] = {{"Y", w, h, 0, 0}, {"Cb", w / 2, h / 2, w * h, 1}, {"Cr", w / 2, h / 2, w * h * 5 / 4, 1}};
		for (const Plane& p : planes)
		{
			int worst = 0;
			double sum = 0;
			for (int y = 0; y < p.height; ++y)
				for (int x = 0; x < p.width; ++x)
				{
					const int mbSize = 16 >> p.shift;
					const int mb = (y / mbSize) * (w / 16) + x / mbSize;
					const int within = p.shift == 0 ? (y % 16) * 16 + x % 16
													: (p.offset == w * h ? 256 : 320) + (y % 8) * 8 + x % 8;
					const uint32_t at = samples + static_cast<uint32_t>((picture * kMovieMbs * 384 + mb * 384 + within) * 2);
					const int ours = static_cast<int16_t>(ramWord(ram, at) & 0xFFFF);
					const int d = std::abs(ours - yuv[p.offset + y * p.width + x]);
					worst = std::max(worst, d);
					sum += d;
				}
			EXPECT_LE(worst, 2) << "picture " << picture << " " << p.name;
			EXPECT_LE(sum / (p.width * p.height), 0.25) << "picture " << picture << " " << p.name;
		}
	}

	// The program's own conversion of a picture to the colours it shows:
	// BT.601 in integers, chroma at half resolution.
	std::array<int, 3> shownColour(int y, int cb, int cr)
	{
		auto clamp255 = [](int v) { return std::clamp(v, 0, 255); };
		const int Y = y - 16, u = cb - 128, v = cr - 128;
		return {clamp255((298 * Y + 409 * v + 128) >> 8), clamp255((298 * Y - 100 * u - 208 * v + 128) >> 8),
			clamp255((298 * Y + 516 * u + 128) >> 8)};
	}

	// The movie picture as a frame showed it (the sprite at 296,208, one
	// pixel a sample) against the colours of the given planes. `worst` and
	// `mean` are per channel; the share of pixels beyond `worst` may be none.
	// With `blended` (SMAA on) each pixel may be any mix of itself and its
	// four neighbours: it is held against their range, inside the sprite's
	// edge.
	void expectMovieOnScreen(const std::vector<uint8_t>& frame, const std::function<std::array<int, 3>(int, int)>& colourAt,
		const std::array<double, 3>& worst, const std::array<double, 3>& mean, const std::string& what, bool blended = false)
	{
		ASSERT_EQ(frame.size(), static_cast<size_t>(kWidth) * kHeight * 3) << what;
		std::array<double, 3> far = {}, sum = {};
		const int reach = blended ? 1 : 0;
		for (int y = reach; y < kMovieHeight - reach; ++y)
			for (int x = reach; x < kMovieWidth - reach; ++x)
			{
				std::array<int, 3> lo = colourAt(x, y), hi = lo;
				for (const auto& [dx, dy] : {std::pair{-reach, 0}, {reach, 0}, {0, -reach}, {0, reach}})
				{
					const std::array<int, 3> n = colourAt(x + dx, y + dy);
					for (int c = 0; c < 3; ++c)
						lo[c] = std::min(lo[c], n[c]), hi[c] = std::max(hi[c], n[c]);
				}
				const uint8_t* got = &frame[(static_cast<size_t>(208 + y) * kWidth + 296 + x) * 3];
				for (int c = 0; c < 3; ++c)
				{
					const double d = std::max({lo[c] - got[c], got[c] - hi[c], 0});
					far[c] = std::max(far[c], d);
					sum[c] += d;
				}
			}
		for (int c = 0; c < 3; ++c)
		{
			EXPECT_LE(far[c], worst[c]) << "channel " << c << " of " << what;
			EXPECT_LE(sum[c] / ((kMovieWidth - 2 * reach) * (kMovieHeight - 2 * reach)), mean[c]) << "channel " << c << " of " << what;
		}
	}

	// The disc's files but the movie, which the tool makes.
	void writeDiscTree(const fs::path& tree)
	{
		demodisc::writeBootFiles(tree);
		testsupport::writeFile(tree / "TEXTURE.RAW", textureBytes());
		testsupport::writeFile(tree / "STREAM.BIN", streamBytes());
		testsupport::writeFile(tree / "DEMO.VAG", vagBytes());
	}

	std::string makeMovie(const fs::path& movie, const std::string& codecArgs)
	{
		// Each picture's hues turned an eighth further, so that no two look alike.
		return "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(kMovieWidth) + "x" +
			std::to_string(kMovieHeight) + ":rate=25,hue=H=n*PI/4 -frames:v " + std::to_string(kMoviePictures) +
			" -c:v mpeg2video -g 1 " + codecArgs + " -f mpeg2video " + shellQuote(movie.string()) + " 2>&1";
	}

	std::string makeImage(const fs::path& tree, const fs::path& iso)
	{
		return demodisc::isoCommand(tree, iso) + " 2>&1";
	}

	// The shell's headless run with the card folder and the run's log in dir.
	std::string demoCommand(const fs::path& dir, const fs::path& iso, const std::string& environment)
	{
		const fs::path run = dir / "run";
		fs::create_directories(run);
		return "cd " + shellQuote(run.string()) + " && exec env SDL_VIDEODRIVER=dummy KW2X_HEADLESS=1 QV_MC_ROOT=" +
			shellQuote((dir / "cards").string()) + " " + environment + " " + shellQuote(DEMO_SHELL) + " --iso " +
			shellQuote(iso.string()) + " >" + shellQuote((dir / "log.txt").string()) + " 2>&1";
	}

	// The disc's tree and image, with the tool's decodes of its sound and movie.
	struct DemoDisc
	{
		fs::path tree, iso, movieYuv;
		std::string texture, stream, vag;
		std::vector<int16_t> vagPcm;

		void make(const fs::path& dir, const std::string& movieArgs = "")
		{
			tree = dir / "disc";
			texture = textureBytes(), stream = streamBytes(), vag = vagBytes();
			writeDiscTree(tree);
			const testsupport::RunResult pcm = testsupport::run("ffmpeg -v error -i " + shellQuote((tree / "DEMO.VAG").string()) +
				" -f s16le -ac 1 -ar 48000 -");
			ASSERT_EQ(pcm.exitCode, 0);
			vagPcm.resize(pcm.output.size() / 2);
			std::memcpy(vagPcm.data(), pcm.output.data(), vagPcm.size() * 2);
			ASSERT_GT(vagPcm.size(), 10000u);
			const fs::path movie = tree / "MOVIE.M2V";
			movieYuv = dir / "movie.yuv";
			ASSERT_EQ(testsupport::run(makeMovie(movie, movieArgs)).exitCode, 0);
			ASSERT_EQ(testsupport::run("ffmpeg -v error -y -idct simple -i " + shellQuote(movie.string()) +
									   " -pix_fmt yuv420p -f rawvideo " + shellQuote(movieYuv.string()) + " 2>&1")
						  .exitCode,
				0);
			iso = dir / "demo.iso";
			ASSERT_EQ(testsupport::run(makeImage(tree, iso)).exitCode, 0);
		}
	};

	struct DemoRun
	{
		fs::path dir, shots;
		// What the program's vertices and texture draw, computed here; empty
		// when the run failed.
		std::vector<uint8_t> expected;
	};

	std::vector<uint8_t> decodePicture(const fs::path& file);

	// One run of the shell in dir, and every check of the program's results
	// but its picture.
	DemoRun runDemo(const MachineRow& row, const DemoDisc& disc, const fs::path& dir, const std::string& environment,
		const std::string& arguments)
	{
		DemoRun r;
		r.dir = dir;
		r.shots = dir / "shots";
		const fs::path run = dir / "run", cards = dir / "cards", ram = dir / "ram.bin";
		const fs::path sound = dir / "sound.raw", mix = dir / "mix.wav";
		fs::create_directories(run);
		fs::create_directories(r.shots);
		const bool attached = row.hardwareGs || row.softwareGs;
		// The demo ends by itself; the wall-clock limit only stops a hang, so it
		// leaves room for sanitizer builds on a loaded machine.
		const std::string command = "cd " + shellQuote(run.string()) +
									" && env SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" +
									shellQuote(sound.string()) + " QV_AUDIO_DEVICE=1 QV_AUDIO_WAV=" + shellQuote(mix.string()) + " QV_AUDIO_STATS=0.5 KW2X_HEADLESS=1 KW2X_HEADLESS_SECONDS=240 KW2X_HEADLESS_INTERVAL=1 KW2X_HEADLESS_SHOTS=" +
									shellQuote(r.shots.string()) + " QV_MC_ROOT=" + shellQuote(cards.string()) +
									" QV_DUMP_RAM=" + shellQuote(ram.string()) + " QV_INPUT_SCRIPT='0:Cross:600' DEMO_MOVIE_FRAMES=1 " +
									row.environment + (attached ? hardwareEnvironment(dir, r.shots, row.hardwareGs) : "") +
									environment + " " + shellQuote(DEMO_SHELL) + arguments + " --iso " + shellQuote(disc.iso.string()) +
									" >" + shellQuote((dir / "log.txt").string()) + " 2>&1";
		const int status = std::system(command.c_str());
		const std::string log = testsupport::readFile(dir / "log.txt");
		EXPECT_EQ(status, 0) << log;
		if (status != 0)
			return r;
		// The shell ends without running exit handlers, so a sanitizer's report
		// shows only in the log.
		EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
		EXPECT_NE(log.find(row.vu1Says), std::string::npos) << log;
		EXPECT_NE(log.find(row.vif1Says), std::string::npos) << log;
		EXPECT_NE(log.find(row.iopSays), std::string::npos) << log;
		// The cards are where QV_MC_ROOT says, not in the working folder.
		EXPECT_FALSE(fs::exists(run / "mc0"));
		EXPECT_FALSE(fs::exists(run / "mc1"));
		if (row.hardwareGs)
		{
			// The device's count of frames it drew SMAA's passes on, of those
			// its FXAA pass took: each of them with SMAA on, none without
			// (the pass is off then).
			const std::string says = "[demo] SMAA drawn on ";
			const size_t at = log.find(says);
			EXPECT_NE(at, std::string::npos) << log;
			unsigned long drawn = 0, taken = 0;
			if (at != std::string::npos)
			{
				EXPECT_EQ(std::sscanf(log.c_str() + at + says.size(), "%lu of the %lu", &drawn, &taken), 2) << log;
			}
			EXPECT_EQ(drawn, taken) << log;
			if (row.smaa)
				EXPECT_GT(drawn, 0u) << log;
			else
				EXPECT_EQ(taken, 0u) << log;
		}
		if (attached)
		{
			EXPECT_NE(log.find("hardware GS attached (Vulkan, upscale 1x)"), std::string::npos) << log;
			EXPECT_TRUE(fs::exists(dir / "validation.txt")) << "the validation layer did not load";
			EXPECT_EQ(readIfThere(dir / "validation.txt"), "");
		}
		if (row.softwareGs)
		{
			EXPECT_NE(log.find("[demo] the software renderer takes over"), std::string::npos) << log;
			EXPECT_NE(log.find("[demo] the GS thread ends with the renderer \"Software\""), std::string::npos) << log;
		}

		const std::vector<uint8_t> memory = testsupport::readBytes(ram);
		EXPECT_EQ(memory.size(), 0x2000000u) << log;
		if (memory.size() != 0x2000000u)
			return r;
		const kw2gen::ElfImage elf = kw2gen::ElfImage::load(DEMO_ELF);
		const uint32_t results = symbol(elf, "g_results");
		const uint32_t count = ramWord(memory, symbol(elf, "g_result_count"));
		std::vector<uint32_t> got;
		for (uint32_t i = 0; i < count && i < 1024; ++i)
			got.push_back(ramWord(memory, results + 4 * i));
		const std::string cnf = kSystemCnf;
		const uint32_t streamSectors = static_cast<uint32_t>((disc.stream.size() + 2047) / 2048);
		const std::vector<uint32_t> want = {
			static_cast<uint32_t>(disc.texture.size()), fnv(disc.texture),        // the texture, found in the disc's directory
			1, static_cast<uint32_t>(cnf.size()), 1, fnv(cnf),                     // SYSTEM.CNF through the search
			0, 1, 1, 1,                                                            // SIF up, module read, loaded, bound
			0, 5 * 3 + 7, 8,                                                       // the waiting call: 5 times 3 plus 7, send size
			0, 0, 0xffffedcbu,                                                     // the call without waiting, done: ~0x1234
			0, static_cast<uint32_t>(disc.vag.size() - 48),                        // sound: bound, the VAG's blocks moved
			1, static_cast<uint32_t>(disc.stream.size()), 1, 1, streamSectors, 0, 1, fnv(disc.stream), // the stream
			1, kMoviePictures, 0,                                                  // the movie: read, pictures shown, no IPU fault
			1, 1, kFrames, 0x4000,                                                 // pad: read every frame, Cross held
			1, 22, 0, 22, 1,                                                       // save written, read back after a re-init
			kFrames, 0x600d0000u | kFrames,                                        // frames and the status word
		};
		EXPECT_EQ(got, want);

		const std::vector<uint8_t> yuv = testsupport::readBytes(disc.movieYuv);
		const size_t pictureBytes = kMovieWidth * kMovieHeight * 3 / 2;
		EXPECT_EQ(yuv.size(), pictureBytes * kMoviePictures);
		EXPECT_EQ(ramWord(memory, symbol(elf, "g_movie_pictures")), static_cast<uint32_t>(kMoviePictures));
		for (int p = 0; p < kMoviePictures && yuv.size() == pictureBytes * kMoviePictures; ++p)
			expectNearTheTool(memory, symbol(elf, "g_movie_samples"), yuv.data() + p * pictureBytes, p);
		// The frames on screen at the program's swaps up to the movie's end
		// show its pictures in its order, each of them, and the last one when
		// it has ended: after frames that show none, each frame shows the
		// picture before it or the next. The frame at the end holds that
		// picture as the program converts the tool's decode of it, within the
		// IPU's bounds (2 per sample, 0.25 on average) carried through that
		// conversion, and as it converts the IPU's own samples, within the
		// renderer's tolerance. In the software renderer's row the hardware
		// renderer still draws it.
		const std::vector<uint8_t> frame = decodePicture(run / "movie.ppm");
		EXPECT_EQ(frame.size(), static_cast<size_t>(kWidth) * kHeight * 3) << "movie.ppm";
		if (yuv.size() == pictureBytes * kMoviePictures && frame.size() == static_cast<size_t>(kWidth) * kHeight * 3)
		{
			const int w = kMovieWidth, h = kMovieHeight;
			const double renderer = attached ? kHardwareTolerance : row.channelTolerance;
			auto fromIpu = [&](int picture) {
				const uint32_t samples =
					symbol(elf, "g_movie_samples") + static_cast<uint32_t>(picture * kMovieMbs * 384 * 2);
				return [&, samples](int x, int y) {
					auto sample = [&](int within) {
						const int mb = (y / 16) * (w / 16) + x / 16;
						return static_cast<int16_t>(ramWord(memory, samples + static_cast<uint32_t>((mb * 384 + within) * 2)) & 0xFFFF);
					};
					const int c = (y % 16 / 2) * 8 + x % 16 / 2;
					return shownColour(sample((y % 16) * 16 + x % 16), sample(256 + c), sample(320 + c));
				};
			};
			// The picture a frame shows, or -1: the nearest, when it lies nearer
			// than half the way to any other (they are 22 apart on average at
			// the least).
			auto pictureIn = [&](const std::vector<uint8_t>& shown) {
				int best = -1;
				double nearest = 11;
				for (int p = 0; p < kMoviePictures && shown.size() == frame.size(); ++p)
				{
					const auto colourAt = fromIpu(p);
					double sum = 0;
					for (int y = 0; y < h; ++y)
						for (int x = 0; x < w; ++x)
						{
							const std::array<int, 3> want = colourAt(x, y);
							for (int c = 0; c < 3; ++c)
								sum += std::abs(shown[(static_cast<size_t>(208 + y) * kWidth + 296 + x) * 3 + c] - want[c]);
						}
					if (sum / (w * h * 3) < nearest)
						nearest = sum / (w * h * 3), best = p;
				}
				return best;
			};
			// One swap before the movie, then one a picture; a frame that could
			// not be read back shows none.
			std::vector<int> sequence;
			for (int swap = 0; swap <= kMoviePictures; ++swap)
			{
				char name[32];
				std::snprintf(name, sizeof(name), "movie_%02d.ppm", swap);
				sequence.push_back(fs::exists(run / name) ? pictureIn(decodePicture(run / name)) : -1);
			}
			sequence.push_back(pictureIn(frame));
			std::vector<int> order;
			for (const int p : sequence)
				if (p >= 0 || !order.empty())
					if (order.empty() || order.back() != p)
						order.push_back(p);
			std::vector<int> movieOrder(kMoviePictures);
			for (int p = 0; p < kMoviePictures; ++p)
				movieOrder[p] = p;
			EXPECT_EQ(order, movieOrder) << "the pictures at each swap: " << ::testing::PrintToString(sequence);
			const int shown = kMoviePictures - 1;
			const uint8_t* tool = yuv.data() + shown * pictureBytes;
			// |298| + |409|, |298| + |100| + |208|, |298| + |516| in 256ths.
			constexpr double kWeights[3] = {707.0 / 256, 606.0 / 256, 814.0 / 256};
			std::array<double, 3> worst, mean;
			for (int c = 0; c < 3; ++c)
			{
				worst[c] = std::ceil(2 * kWeights[c] + 1) + renderer;
				mean[c] = 0.25 * kWeights[c] + 0.5 + renderer;
			}
			const std::string what = "movie picture " + std::to_string(shown) + " on screen";
			expectMovieOnScreen(frame,
				[&](int x, int y) {
					return shownColour(tool[y * w + x], tool[w * h + (y / 2) * (w / 2) + x / 2],
						tool[w * h * 5 / 4 + (y / 2) * (w / 2) + x / 2]);
				},
				worst, mean, what + " against the tool's decode", row.smaa);
			expectMovieOnScreen(frame, fromIpu(shown), {renderer, renderer, renderer}, {renderer, renderer, renderer},
				what + " against the IPU's samples", row.smaa);
		}

		expectWholeSoundIn(sound, mix, disc.vagPcm, log);

		const std::string save = testsupport::readFile(cards / "DEMO.SAV");
		const uint32_t saveAt = symbol(elf, "g_save");
		EXPECT_EQ(save, std::string(reinterpret_cast<const char*>(memory.data() + saveAt), 22));
		EXPECT_EQ(save, std::string("demo save: 120 frames") + '\0');

		r.expected = expectedPicture(memory, symbol(elf, "g_vu_input"), disc.texture);
		return r;
	}

	// A picture file as 640x448 RGB, through the tool.
	std::vector<uint8_t> decodePicture(const fs::path& file)
	{
		const testsupport::RunResult decoded =
			testsupport::run("ffmpeg -v error -i " + shellQuote(file.string()) + " -f rawvideo -pix_fmt rgb24 -");
		EXPECT_EQ(decoded.exitCode, 0) << file;
		return std::vector<uint8_t>(decoded.output.begin(), decoded.output.end());
	}

	// At most share of the pixels with a channel more than tolerance off.
	void expectPictureNear(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int tolerance, double share,
		const std::string& what)
	{
		ASSERT_EQ(got.size(), static_cast<size_t>(kWidth) * kHeight * 3) << what;
		ASSERT_EQ(want.size(), got.size()) << what;
		size_t beyond = 0, first = 0;
		for (size_t px = 0; px < want.size() / 3; ++px)
		{
			bool differs = false;
			for (size_t c = 0; c < 3; ++c)
				differs |= std::abs(static_cast<int>(got[px * 3 + c]) - static_cast<int>(want[px * 3 + c])) > tolerance;
			if (differs && beyond++ == 0)
				first = px;
		}
		EXPECT_LE(static_cast<double>(beyond), share * static_cast<double>(kWidth) * kHeight)
			<< beyond << " pixels differ, the first at " << first % kWidth << "," << first / kWidth << ": " << int(got[first * 3])
			<< "," << int(got[first * 3 + 1]) << "," << int(got[first * 3 + 2]) << " for " << int(want[first * 3]) << ","
			<< int(want[first * 3 + 1]) << "," << int(want[first * 3 + 2]) << " in " << what;
	}

	// What SMAA's last pass can draw: each pixel mixed with its neighbours
	// along one axis, left and right or above and below, so within their
	// range in every channel (give or take the filtering's rounding), and
	// unchanged where they have its colour. Returns how many pixels it
	// changed.
	size_t expectOnlySmaaChanges(const std::vector<uint8_t>& got, const std::vector<uint8_t>& without, const std::string& what)
	{
		EXPECT_EQ(got.size(), static_cast<size_t>(kWidth) * kHeight * 3) << what;
		EXPECT_EQ(without.size(), got.size()) << what;
		if (got.size() != without.size() || got.size() != static_cast<size_t>(kWidth) * kHeight * 3)
			return 0;
		auto at = [&](int x, int y, int c) {
			return static_cast<int>(without[(static_cast<size_t>(std::clamp(y, 0, kHeight - 1)) * kWidth + std::clamp(x, 0, kWidth - 1)) * 3 + c]);
		};
		size_t changed = 0, beyond = 0, first = 0;
		for (int y = 0; y < kHeight; ++y)
			for (int x = 0; x < kWidth; ++x)
			{
				const size_t px = static_cast<size_t>(y) * kWidth + x;
				bool differs = false, alongX = true, alongY = true;
				for (int c = 0; c < 3; ++c)
				{
					const int v = got[px * 3 + c], own = at(x, y, c);
					differs |= std::abs(v - own) > 1;
					auto within = [&](int a, int b) { return v >= std::min({own, a, b}) - 1 && v <= std::max({own, a, b}) + 1; };
					alongX &= within(at(x - 1, y, c), at(x + 1, y, c));
					alongY &= within(at(x, y - 1, c), at(x, y + 1, c));
				}
				changed += differs;
				if (!alongX && !alongY && beyond++ == 0)
					first = px;
			}
		EXPECT_EQ(beyond, 0u) << beyond << " pixels beyond their neighbours' range, the first at " << first % kWidth << ","
							  << first / kWidth << " in " << what;
		return changed;
	}

	// The keys of a span usage file, in its order, each line checked for the answer.
	std::vector<std::string> usageKeys(const std::string& text, char answer)
	{
		std::vector<std::string> keys;
		size_t at = 0;
		while (at < text.size())
		{
			const size_t end = std::min(text.find('\n', at), text.size());
			const std::string line = text.substr(at, end - at);
			at = end + 1;
			const size_t blank = line.find(' ');
			EXPECT_TRUE(blank != std::string::npos && blank + 1 < line.size() && line[blank + 1] == answer) << line;
			keys.push_back(line.substr(0, blank));
		}
		return keys;
	}

	class DemoEndToEnd : public ::testing::TestWithParam<MachineRow>
	{
	};
} // namespace

TEST_P(DemoEndToEnd, BootsFromItsDiscAndRunsTheWholeMachine)
{
	if (!testsupport::haveTool("xorriso") || !testsupport::haveTool("ffmpeg"))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("xorriso and ffmpeg are needed");
	const MachineRow& row = GetParam();
	if ((row.hardwareGs || row.softwareGs) && (!fs::exists(kLavapipeIcd) || !fs::exists(kValidationLayer)))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("lavapipe (mesa-vulkan-drivers) and VK_LAYER_KHRONOS_validation (vulkan-validationlayers)");
	testsupport::TempDir dir;
	DemoDisc disc;
	disc.make(dir.path());
	if (HasFatalFailure())
		return;

	if (!row.softwareGs)
	{
		const DemoRun r = runDemo(row, disc, dir / "run", "", "");
		if (HasFatalFailure() || r.expected.empty())
			return;
		// The heartbeat's pictures, or with the hardware GS attached the bridge's screenshots.
		const std::optional<fs::path> picture = lastPicture(r.shots, row.hardwareGs ? "gs_" : "");
		ASSERT_TRUE(picture) << "no picture in " << r.shots;
		if (!row.smaa)
		{
			expectPictureNear(decodePicture(*picture), r.expected, row.channelTolerance, row.outlierShare, picture->string());
			return;
		}
		// Again without SMAA, which the computed picture holds; SMAA's
		// picture against that one.
		MachineRow off = row;
		off.smaa = false;
		const DemoRun plain = runDemo(off, disc, dir / "plain", " QV_SMAA=0", "");
		if (HasFatalFailure() || plain.expected.empty())
			return;
		const std::optional<fs::path> plainPicture = lastPicture(plain.shots, "gs_");
		ASSERT_TRUE(plainPicture) << "no picture in " << plain.shots;
		const std::vector<uint8_t> without = decodePicture(*plainPicture);
		expectPictureNear(without, plain.expected, row.channelTolerance, row.outlierShare, plainPicture->string());
		EXPECT_GT(expectOnlySmaaChanges(decodePicture(*picture), without, picture->string()), 0u)
			<< "SMAA smoothed no edge of " << *picture;
		return;
	}

	// The software renderer twice: its spans first as generated code, which
	// lists every span key the run met in the usage file, then with every
	// one of those keys marked for the reference span routine.
	const fs::path usage = dir / "scanline_usage.txt";
	const std::string usageEnvironment = " USE_C_DRAW_SCANLINE=" + shellQuote(usage.string());
	const DemoRun generated = runDemo(row, disc, dir / "generated", usageEnvironment, " --software-gs");
	if (HasFatalFailure() || generated.expected.empty())
		return;
	const std::vector<std::string> keys = usageKeys(testsupport::readFile(usage), 'N');
	ASSERT_FALSE(keys.empty()) << "the software renderer generated no span";
	std::string marked;
	for (const std::string& k : keys)
		marked += k + " Y\n";
	testsupport::writeFile(usage, marked);
	const DemoRun reference = runDemo(row, disc, dir / "reference", usageEnvironment, " --software-gs");
	if (HasFatalFailure() || reference.expected.empty())
		return;
	// No key of the second run was new, so each of its spans ran the reference routine.
	EXPECT_EQ(usageKeys(testsupport::readFile(usage), 'Y'), keys);

	std::vector<std::vector<uint8_t>> software;
	for (const DemoRun* r : {&generated, &reference})
	{
		// The hardware renderer's frame before the switch and the software
		// renderer's last one, each against the computed picture (which the
		// CPU back end's rows hold exactly) and against each other.
		const std::vector<uint8_t> hardware = decodePicture(r->dir / "run" / "hardware.ppm");
		software.push_back(decodePicture(r->dir / "run" / "software.ppm"));
		expectPictureNear(hardware, r->expected, kHardwareTolerance, kHardwareOutliers, "hardware, " + r->dir.string());
		expectPictureNear(software.back(), r->expected, row.channelTolerance, row.outlierShare, "software, " + r->dir.string());
		expectPictureNear(software.back(), hardware, kHardwareTolerance, kHardwareOutliers, "software against hardware, " + r->dir.string());
	}
	EXPECT_TRUE(software[0] == software[1]) << "the reference spans draw another picture than the generated code";
}

INSTANTIATE_TEST_SUITE_P(Machine, DemoEndToEnd, ::testing::ValuesIn(kRows),
	[](const auto& info) { return std::string(info.param.name); });

namespace
{
	// Movies the player's bitstream handling must follow: field DCT with a
	// quantiser per macroblock (dct_type before quantiser_scale_code), and the
	// alternate scan (the intra matrix loaded in the scan's order).
	struct MovieRow
	{
		const char* name;
		const char* codecArgs;
	};
	constexpr MovieRow kMovieRows[] = {
		{"FieldDctMacroblockQuant", "-flags +ildct -b:v 300k -lumi_mask 0.5 -dark_mask 0.5 -scplx_mask 0.5"},
		{"AlternateScan", "-alternate_scan 1"},
	};
	void PrintTo(const MovieRow& row, std::ostream* os) { *os << row.name; }
} // namespace

class DemoMovie : public ::testing::TestWithParam<MovieRow>
{
};

// The whole run on the CPU back end with another movie on the disc: the
// IPU's samples near the tool's decode and the picture on screen.
TEST_P(DemoMovie, PlaysTheToolsMovie)
{
	if (!testsupport::haveTool("xorriso") || !testsupport::haveTool("ffmpeg"))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("xorriso and ffmpeg are needed");
	testsupport::TempDir dir;
	DemoDisc disc;
	disc.make(dir.path(), GetParam().codecArgs);
	if (HasFatalFailure())
		return;
	const DemoRun r = runDemo(kRows[0], disc, dir / "run", "", "");
	if (HasFatalFailure() || r.expected.empty())
		return;
	const std::optional<fs::path> picture = lastPicture(r.shots, "");
	ASSERT_TRUE(picture) << "no picture in " << r.shots;
	expectPictureNear(decodePicture(*picture), r.expected, kRows[0].channelTolerance, kRows[0].outlierShare, picture->string());
}

INSTANTIATE_TEST_SUITE_P(Movies, DemoMovie, ::testing::ValuesIn(kMovieRows),
	[](const auto& info) { return std::string(info.param.name); });

namespace
{
	// The program as a user starts it on a desktop: its own window on an X
	// server, no launcher, the GS thread presenting on the window's Vulkan
	// surface, or, with QV_GS=cpu or on a machine without a Vulkan driver,
	// the main thread showing the CPU back end's frames. The window covers
	// the screen at the frame's size, and nothing crops, sharpens or
	// stretches the picture, so that the screen read back is the frame pixel
	// for pixel; the GS thread draws the frame-rate overlay on it.
	struct WindowRow
	{
		const char* name;
		const char* arguments;
		// How the shell names the GS thread's renderer at the end: the
		// settings' hardware renderer, or the software one that took over;
		// null where no GS thread runs and the main thread shows the CPU
		// back end's frames in the window.
		const char* rendererAtTheEnd;
		// A headless run on the same X server: its window is hidden and the
		// GS thread draws without presenting; its picture is the bridge's
		// timed screenshot instead of the screen.
		bool headless = false;
		// Over the loader pinned to lavapipe, and what the log then says.
		const char* environment = "";
		const char* logSays = "hardware GS attached (Vulkan, upscale 1x)";
		// The screen this many times the frame's size each way, and the
		// window the settings file asks for on it (none: borderless, the
		// screen's size). Either way the frame is stretched over the screen.
		int screenScale = 1;
		const char* settingsFile = nullptr;
	};
	constexpr WindowRow kWindowRows[] = {
		{"Vulkan", "", "Direct3D 11"},
		{"SoftwareRenderer", " --software-gs", "Software"},
		{"HeadlessOnAnXServer", "", "Direct3D 11", true},
		{"CpuBackend", "", nullptr, false, " QV_GS=cpu", "QV_GS=cpu: the runtime's CPU back end draws the picture in the window"},
		{"NoVulkanDriver", "", nullptr, false, " VK_ICD_FILENAMES=/nonexistent/no_icd.json VK_DRIVER_FILES=/nonexistent/no_icd.json",
			"this machine has no Vulkan device for the hardware renderer; the runtime's CPU back end draws the picture in the window"},
		// Exclusive fullscreen at the frame's size, a mode the screen cannot take.
		{"CpuBackendExclusiveFullscreen", "", nullptr, false, " QV_GS=cpu",
			"QV_GS=cpu: the runtime's CPU back end draws the picture in the window", 2,
			"[Display]\nWindowMode=fullscreen\nWidth=640\nHeight=448\n"},
	};
	void PrintTo(const WindowRow& row, std::ostream* os) { *os << row.name; }

	// Where the overlay's counter is drawn: at (size / 2, size * 0.4) for a
	// text size of max(height / 36, 16), in the overlay's yellow.
	constexpr int kOverlayRight = 80, kOverlayBottom = 26;
	bool inOverlay(size_t px) { return static_cast<int>(px % kWidth) < kOverlayRight && static_cast<int>(px / kWidth) < kOverlayBottom; }

	class DemoInAWindow : public ::testing::TestWithParam<WindowRow>
	{
	};
} // namespace

TEST_P(DemoInAWindow, ShowsTheCpuBackEndsFrameOnTheScreen)
{
	for (const char* tool : {"xorriso", "ffmpeg", "Xvfb", "import"})
		if (!testsupport::haveTool(tool))
			TESTSUPPORT_SKIP_WITHOUT_TOOL(std::string(tool) + " is needed (xorriso, ffmpeg, xvfb, imagemagick)");
	if (!fs::exists(kLavapipeIcd) || !fs::exists(kValidationLayer))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("lavapipe (mesa-vulkan-drivers) and VK_LAYER_KHRONOS_validation (vulkan-validationlayers)");
	const WindowRow& row = GetParam();
	testsupport::TempDir dir;
	DemoDisc disc;
	disc.make(dir.path());
	if (HasFatalFailure())
		return;

	// The CPU back end's last frame, from a headless run (the machine rows
	// check the rest of that run).
	const fs::path cpuDir = dir / "cpu", cpuShots = cpuDir / "shots";
	fs::create_directories(cpuDir / "run");
	fs::create_directories(cpuShots);
	const std::string cpuCommand = "cd " + shellQuote((cpuDir / "run").string()) +
		" && env SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy KW2X_HEADLESS=1 KW2X_HEADLESS_SECONDS=240"
		" KW2X_HEADLESS_INTERVAL=1 KW2X_HEADLESS_SHOTS=" + shellQuote(cpuShots.string()) + " QV_MC_ROOT=" +
		shellQuote((cpuDir / "cards").string()) + " QV_INPUT_SCRIPT='0:Cross:600' QV_GS=cpu " + shellQuote(DEMO_SHELL) +
		" --iso " + shellQuote(disc.iso.string()) + " >" + shellQuote((cpuDir / "log.txt").string()) + " 2>&1";
	ASSERT_EQ(std::system(cpuCommand.c_str()), 0) << testsupport::readFile(cpuDir / "log.txt");
	const std::optional<fs::path> cpuPicture = lastPicture(cpuShots, "");
	ASSERT_TRUE(cpuPicture) << "no picture in " << cpuShots;
	const std::vector<uint8_t> cpuFrame = decodePicture(*cpuPicture);

	const fs::path windowDir = dir / "window", run = windowDir / "run", screen = windowDir / "screen.png";
	const fs::path shots = windowDir / "shots", sound = windowDir / "sound.raw", mix = windowDir / "mix.wav";
	fs::create_directories(run);
	fs::create_directories(shots);
	if (row.settingsFile)
		testsupport::writeFile(run / "brontal.ini", row.settingsFile);
	const bool gsThread = row.rendererAtTheEnd != nullptr;
	// The sound goes through SDL's disk driver as the machine rows' does; a
	// window run opens the device by itself, a headless one is asked to.
	const std::string command = "cd " + shellQuote(run.string()) +
		" && env -u SDL_VIDEODRIVER -u KW2X_HEADLESS SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" + shellQuote(sound.string()) +
		" QV_AUDIO_WAV=" + shellQuote(mix.string()) + " QV_AUDIO_STATS=0.5 QV_MC_ROOT=" + shellQuote((windowDir / "cards").string()) +
		" QV_INPUT_SCRIPT='0:Cross:600' QV_UPSCALE=1 QV_ASPECT=stretch QV_CROP=0,0,0,0 QV_SHARPEN=0 QV_SMAA=0 QV_SHOW_FPS=1" +
		(row.headless ? " QV_AUDIO_DEVICE=1 KW2X_HEADLESS=1 KW2X_HEADLESS_SECONDS=240" :
						" DEMO_SCREEN_SHOT=" + shellQuote(screen.string())) +
		hardwareEnvironment(windowDir, shots, row.headless || !gsThread) + row.environment + " " +
		testsupport::xvfbRun("-screen 0 " + std::to_string(kWidth * row.screenScale) + "x" +
							 std::to_string(kHeight * row.screenScale) + "x24") +
		shellQuote(DEMO_SHELL) + " --no-launcher" + row.arguments + " --iso " + shellQuote(disc.iso.string()) + " >" +
		shellQuote((windowDir / "log.txt").string()) + " 2>&1";
	const int status = std::system(command.c_str());
	const std::string log = testsupport::readFile(windowDir / "log.txt");
	ASSERT_EQ(status, 0) << log;
	EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
	EXPECT_EQ(log.find("Could not start the renderer"), std::string::npos) << log;
	EXPECT_NE(log.find(row.logSays), std::string::npos) << log;
	// The host's window is open and so is its sound device.
	if (!row.headless)
	{
		EXPECT_EQ(log.find("no window/audio device"), std::string::npos) << log;
	}
	if (gsThread)
	{
		EXPECT_NE(log.find(std::string("[demo] the GS thread ends with the renderer \"") + row.rendererAtTheEnd +
					  "\" on the device \"Vulkan\""),
			std::string::npos) << log;
		EXPECT_TRUE(fs::exists(windowDir / "validation.txt")) << "the validation layer did not load";
		EXPECT_EQ(readIfThere(windowDir / "validation.txt"), "");
	}
	else
	{
		EXPECT_EQ(log.find("hardware GS attached"), std::string::npos) << log;
		EXPECT_NE(log.find("[qv] the CPU back end's frames are shown in the window"), std::string::npos) << log;
	}
	expectWholeSoundIn(sound, mix, disc.vagPcm, log);
	if (row.headless || !gsThread)
	{
		// The timed shots of the GS output, or of the CPU back end's frame.
		const std::optional<fs::path> picture = lastPicture(shots, "gs_");
		EXPECT_TRUE(picture) << "no picture in " << shots;
		if (picture)
			expectPictureNear(decodePicture(*picture), cpuFrame, kHardwareTolerance, kHardwareOutliers,
				"the timed screenshot against the CPU back end's frame");
		if (row.headless)
			return;
	}
	EXPECT_NE(log.find("[demo] the screen read back into " + screen.string() + ", status 0"), std::string::npos) << log;

	// Each frame pixel shown as a square of screenScale pixels: its corner.
	const std::vector<uint8_t> screenPixels = decodePicture(screen);
	const size_t scale = static_cast<size_t>(row.screenScale);
	ASSERT_EQ(screenPixels.size(), cpuFrame.size() * scale * scale);
	std::vector<uint8_t> shown(cpuFrame.size());
	for (size_t px = 0; px < shown.size() / 3; ++px)
		std::copy_n(&screenPixels[((px / kWidth) * scale * kWidth * scale + (px % kWidth) * scale) * 3], 3, &shown[px * 3]);
	// The overlay's corner holds its yellow digits; the rest is the frame:
	// the CPU back end's own, nearest-scaled, pixel for pixel.
	size_t yellow = 0;
	std::vector<uint8_t> outside = shown;
	for (size_t px = 0; px < shown.size() / 3; ++px)
		if (inOverlay(px))
		{
			const uint8_t* p = &shown[px * 3];
			yellow += p[0] > 200 && p[1] > 170 && p[2] < 120;
			std::copy_n(&cpuFrame[px * 3], 3, &outside[px * 3]);
		}
	EXPECT_GE(yellow, 20u) << "no frame-rate counter in the corner of " << screen;
	if (gsThread)
		expectPictureNear(outside, cpuFrame, kHardwareTolerance, kHardwareOutliers, "the screen against the CPU back end's frame");
	else
		expectPictureNear(outside, cpuFrame, 0, 0.0, "the screen against the CPU back end's frame");
}

INSTANTIATE_TEST_SUITE_P(Desktop, DemoInAWindow, ::testing::ValuesIn(kWindowRows),
	[](const auto& info) { return std::string(info.param.name); });

namespace
{
	constexpr size_t kBigSaveBytes = 32768;

	// Generation g of the large saves, as the program makes it.
	std::string bigSave(uint32_t g)
	{
		std::vector<uint32_t> words(kBigSaveBytes / 4);
		uint32_t x = g * 2654435761u ^ 0x9E3779B9u;
		words[0] = g;
		for (size_t i = 1; i < words.size(); ++i)
		{
			x ^= x << 13;
			x ^= x >> 17;
			x ^= x << 5;
			words[i] = x;
		}
		return std::string(reinterpret_cast<const char*>(words.data()), kBigSaveBytes);
	}

} // namespace

// The program saves one large save after another, piece by piece over the
// last; it is killed at a random moment once its first save is in, a few
// times. The card's file is then always one of the saves, whole, and the next
// run writes over what the killed one left.
TEST(DemoSave, KilledWhileSavingLeavesTheOldSaveOrTheNewOne)
{
	if (!testsupport::haveTool("xorriso"))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("xorriso is needed");
	testsupport::TempDir dir;
	const fs::path tree = dir / "disc", iso = dir / "demo.iso";
	writeDiscTree(tree);
	// One frame, then saves until killed.
	const uint32_t config[2] = {1, 1000000};
	testsupport::writeFile(tree / "DEMO.CFG", std::string(reinterpret_cast<const char*>(config), sizeof config));
	ASSERT_EQ(testsupport::run(makeImage(tree, iso)).exitCode, 0);
	const fs::path save = dir / "cards" / "DEMO.SAV";
	testsupport::writeFile(save, bigSave(0));

	std::random_device entropy;
	std::mt19937 random(entropy());
	const std::string command = demoCommand(dir.path(), iso, "SDL_AUDIODRIVER=dummy QV_GS=cpu");
	for (int kill = 0; kill < 5; ++kill)
	{
		const std::string before = readIfThere(save);
		const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
		pid_t pid = 0;
		ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
		// The run's first save is in once the file changes.
		bool exited = false;
		for (int wait = 0; wait < 12000 && readIfThere(save) == before && !exited; ++wait)
		{
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
			int status = 0;
			exited = waitpid(pid, &status, WNOHANG) == pid;
		}
		ASSERT_FALSE(exited) << testsupport::readFile(dir / "log.txt");
		const int delay = std::uniform_int_distribution<int>(0, 40000)(random);
		std::this_thread::sleep_for(std::chrono::microseconds(delay));
		::kill(pid, SIGKILL);
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		ASSERT_TRUE(WIFSIGNALED(status)) << testsupport::readFile(dir / "log.txt");

		const std::string got = readIfThere(save);
		ASSERT_EQ(got.size(), kBigSaveBytes) << "killed " << delay << " us after the first save";
		uint32_t generation;
		std::memcpy(&generation, got.data(), 4);
		EXPECT_GE(generation, 1u);
		EXPECT_TRUE(got == bigSave(generation)) << "generation " << generation << " is not whole, killed " << delay
												<< " us after the first save";
	}
}

// A held present (QV_GS_BLOCK) that outlasts the vblank, at the shell's
// highest rate, holds the guest's clock with it: each vblank waits for the
// one before it to be presented, and the frame loop still runs about a
// frame a vblank instead of only as far as its next check between two
// held vblanks.
TEST(DemoHeldPresents, APresentSlowerThanTheVblankHoldsTheFrameLoopToAFrameAPresent)
{
	if (!testsupport::haveTool("xorriso"))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("xorriso is needed");
	if (!fs::exists(kLavapipeIcd))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("lavapipe (mesa-vulkan-drivers) is needed");
	constexpr uint32_t kHeldFrames = 40;
	testsupport::TempDir dir;
	const fs::path tree = dir / "disc", iso = dir / "demo.iso", presents = dir / "presents.csv";
	writeDiscTree(tree);
	testsupport::writeFile(tree / "DEMO.CFG", demodisc::le32(kHeldFrames));
	ASSERT_EQ(testsupport::run(makeImage(tree, iso)).exitCode, 0);
	// Each present sleeps 3 ms on the GS thread, longer than the 2.1 ms vblank.
	const std::string environment = std::string("SDL_AUDIODRIVER=dummy KW2X_HEADLESS_SECONDS=120 QV_FPS=480 QV_GS_BLOCK=1 QV_GS_PRESENT_ALL=1 ") +
		"QV_TEST_PRESENT_SLEEP_US=3000 QV_UPSCALE=1 VK_ICD_FILENAMES=" + kLavapipeIcd + " VK_DRIVER_FILES=" + kLavapipeIcd +
		" QVGS_PRESENT_LOG=" + shellQuote(presents.string());
	ASSERT_EQ(testsupport::run(demoCommand(dir.path(), iso, environment)).exitCode, 0) << testsupport::readFile(dir / "log.txt");
	const std::string log = testsupport::readFile(presents);
	const auto lines = static_cast<uint32_t>(std::count(log.begin(), log.end(), '\n'));
	ASSERT_GE(lines, 1u) << "the present log has its header";
	const uint32_t presented = lines - 1;
	EXPECT_GE(presented, kHeldFrames) << "every frame is presented";
	EXPECT_LE(presented, 2 * kHeldFrames) << "vblanks (each presented) per frame of the loop";
}

// The CPU back end's window writes the present log as the GS thread does:
// the header, then a line for each frame it showed, in time order.
TEST(DemoPresentLog, TheCpuBackEndsWindowLogsEachFrameItShows)
{
	if (!testsupport::haveTool("xorriso"))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("xorriso is needed");
	testsupport::TempDir dir;
	const fs::path tree = dir / "disc", iso = dir / "demo.iso", presents = dir / "presents.csv", run = dir / "run";
	writeDiscTree(tree);
	testsupport::writeFile(tree / "DEMO.CFG", demodisc::le32(120));
	ASSERT_EQ(testsupport::run(makeImage(tree, iso)).exitCode, 0);
	fs::create_directories(run);
	// A window on SDL's dummy driver: not headless, so the frames are shown.
	const std::string command = "cd " + shellQuote(run.string()) + " && exec env SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy QV_GS=cpu QV_MC_ROOT=" +
		shellQuote((dir / "cards").string()) + " QVGS_PRESENT_LOG=" + shellQuote(presents.string()) + " " + shellQuote(DEMO_SHELL) +
		" --no-launcher --iso " + shellQuote(iso.string()) + " >" + shellQuote((dir / "log.txt").string()) + " 2>&1";
	ASSERT_EQ(testsupport::run(command).exitCode, 0) << testsupport::readFile(dir / "log.txt");
	ASSERT_NE(testsupport::readFile(dir / "log.txt").find("the CPU back end's frames are shown in the window"), std::string::npos);
	std::ifstream in(presents);
	std::string line;
	ASSERT_TRUE(std::getline(in, line)) << "the present log is written";
	EXPECT_EQ(line, "ns,field,vsync_us,ring_bytes,presented");
	int rows = 0;
	long long ns = 0, field = 0, us = 0, lastNs = -1;
	unsigned long long ring = 0;
	int presented = 0;
	while (std::getline(in, line))
	{
		ASSERT_EQ(std::sscanf(line.c_str(), "%lld,%lld,%lld,%llu,%d", &ns, &field, &us, &ring, &presented), 5) << line;
		EXPECT_EQ(presented, 1) << "each of its lines a frame shown";
		EXPECT_EQ(field, rows & 1);
		EXPECT_GE(ns, lastNs);
		EXPECT_GE(us, 0);
		lastNs = ns;
		rows++;
	}
	EXPECT_GE(rows, 1) << "a line for each frame shown";
}

// With vsync off the window shows each new guest vblank once: at 30 Hz, less
// than a 60 Hz refresh, it shows one frame a vblank and never two. With vsync
// on it shows once a refresh at most: at 480 Hz, at most one vblank in four.
TEST(DemoCpuWindowPacing, VsyncOffShowsEachVblankVsyncOnOnceARefresh)
{
	if (!testsupport::haveTool("xorriso"))
		TESTSUPPORT_SKIP_WITHOUT_TOOL("xorriso is needed");
	testsupport::TempDir dir;
	const fs::path tree = dir / "disc", iso = dir / "demo.iso", run = dir / "run";
	writeDiscTree(tree);
	testsupport::writeFile(tree / "DEMO.CFG", demodisc::le32(120));
	ASSERT_EQ(testsupport::run(makeImage(tree, iso)).exitCode, 0);
	fs::create_directories(run);
	for (const bool vsync : {false, true})
	{
		SCOPED_TRACE(vsync ? "vsync on" : "vsync off");
		const fs::path log = dir / (vsync ? "on.txt" : "off.txt");
		const std::string command = "cd " + shellQuote(run.string()) +
			" && exec env SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy QV_GS=cpu QV_FPS=" + (vsync ? "480" : "30") +
			" QV_VSYNC=" + (vsync ? "1" : "0") + " QV_MC_ROOT=" + shellQuote((dir / "cards").string()) + " " +
			shellQuote(DEMO_SHELL) + " --no-launcher --iso " + shellQuote(iso.string()) + " >" + shellQuote(log.string()) + " 2>&1";
		ASSERT_EQ(testsupport::run(command).exitCode, 0) << testsupport::readFile(log);
		const std::string text = testsupport::readFile(log);
		const size_t at = text.find("[qv] the CPU back end's window showed ");
		ASSERT_NE(at, std::string::npos) << text;
		unsigned long long shown = 0, vblanks = 0;
		ASSERT_EQ(std::sscanf(text.c_str() + at, "[qv] the CPU back end's window showed %llu frames in %llu guest vblanks", &shown,
					  &vblanks),
			2);
		ASSERT_GE(vblanks, 120u);
		if (vsync)
			EXPECT_LE(shown * 4, vblanks) << shown << " frames shown";
		else
		{
			EXPECT_LE(shown, vblanks + 1) << "a vblank shown twice"; // the first frame comes before any vblank
			EXPECT_GE(shown * 2, vblanks) << shown << " frames shown";
		}
	}
}
