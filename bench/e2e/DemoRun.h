#pragma once
// The demonstration's disc and one headless run of the shell built around it,
// for the benchmarks that time it and profile it.

#include "support/TestSupport.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace demobench
{
	namespace fs = std::filesystem;

	// A disc whose DEMO.CFG asks for the given number of frames.
	inline fs::path makeDisc(const testsupport::TempDir& dir, uint32_t frames)
	{
		using testsupport::shellQuote;
		const fs::path tree = dir / ("disc" + std::to_string(frames));
		testsupport::writeFile(tree / "SYSTEM.CNF", "BOOT2 = cdrom0:\\TQRA_205.17;1\r\nVER = 1.00\r\nVMODE = NTSC\r\n");
		testsupport::writeFile(tree / "TQRA_205.17", testsupport::readFile(DEMO_ELF));
		testsupport::writeFile(tree / "DEMO.IRX", testsupport::readFile(DEMO_IRX));
		testsupport::writeFile(tree / "TEXTURE.RAW", std::string(64 * 64 * 4, '\x40'));
		std::string count(4, '\0');
		for (int k = 0; k < 4; ++k)
			count[k] = static_cast<char>(frames >> (8 * k));
		testsupport::writeFile(tree / "DEMO.CFG", count);
		const fs::path iso = dir / ("demo" + std::to_string(frames) + ".iso");
		testsupport::run("xorriso -as mkisofs -quiet -o " + shellQuote(iso.string()) + " " + shellQuote(tree.string()) +
						 " >/dev/null 2>&1");
		return iso;
	}

	// Seconds of one whole run, or a negative value when it failed. The
	// guest's vblank runs at the shell's highest rate, so the frame loop is
	// not held to 60 Hz.
	inline double runSeconds(const testsupport::TempDir& dir, const fs::path& iso, const std::string& environment,
		const std::string& arguments = "")
	{
		using testsupport::shellQuote;
		const fs::path run = dir / "run";
		fs::remove_all(run);
		fs::create_directories(run);
		const std::string command = "cd " + shellQuote(run.string()) +
									" && env SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy KW2X_HEADLESS=1"
									" KW2X_HEADLESS_SECONDS=120 QV_FPS=480 QV_MC_ROOT=" +
									shellQuote((dir / "cards").string()) + " " + environment + " " + shellQuote(DEMO_SHELL) + arguments +
									" --iso " + shellQuote(iso.string()) + " >/dev/null 2>&1";
		const auto start = std::chrono::steady_clock::now();
		const int status = std::system(command.c_str());
		const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
		return status == 0 ? took.count() : -1.0;
	}
} // namespace demobench
