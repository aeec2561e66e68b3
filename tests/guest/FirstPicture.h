#pragma once
// Shared by the first-picture programs: a headless run of a translated guest
// program held at its end, and the comparison of its last heartbeat PNG
// (decoded by ffmpeg) with what ImageMagick composes from the same image and
// rectangles.

#include "common/EnvironmentSwitches.h"
#include "runtime/FunctionTable.h"
#include "runtime/KW2Runtime.h"
#include "tools/kw2gen/ElfImage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace firstpicture
{
	namespace fs = std::filesystem;

	inline fs::path& shotsFolder()
	{
		static fs::path folder;
		return folder;
	}

	inline size_t shotCount()
	{
		std::error_code ec;
		size_t n = 0;
		for (const auto& e : fs::directory_iterator(shotsFolder(), ec))
			n += e.is_regular_file();
		return n;
	}

	// Reached when the program has drawn everything: holds it until a
	// heartbeat has pictured the result, then stops the run. The first new
	// picture may have been read out just before this point, the second is
	// surely after it; the run loop finishes writing a picture before it
	// looks at the stop request.
	inline void holdUntilStop(uint8_t*, R5900Context*, KW2Runtime* runtime)
	{
		const size_t before = shotCount();
		while (!runtime->stopRequested() && shotCount() < before + 2)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		runtime->requestStop();
	}

	// Runs the program with a heartbeat PNG each second until a heartbeat
	// after its end; 3 when the run ended, other codes name the step that
	// failed. The time limit only ends a run that never gets there.
	inline int runHeadless(const fs::path& shots, const char* elf, void (*registerProgram)(KW2Runtime*))
	{
		shotsFolder() = shots;
		envsw::set("KW2X_HEADLESS", "1");
		envsw::set("KW2X_HEADLESS_SECONDS", "240");
		envsw::set("KW2X_HEADLESS_INTERVAL", "1");
		envsw::set("KW2X_HEADLESS_SHOTS", shots.c_str());
		envsw::set("QV_GS", "cpu");
		KW2Runtime rt;
		if (!rt.initialize("test"))
			return 10;
		if (!rt.loadELF(elf))
			return 11;
		registerProgram(&rt);
		uint32_t done = 0;
		for (const kw2gen::ElfSymbol& sym : kw2gen::ElfImage::load(elf).symbols)
			if (sym.name == "guest_done")
				done = sym.address;
		if (!done || !replaceRecompiledFunction(&rt, done, holdUntilStop))
			return 12;
		rt.run();
		return 3;
	}

	inline bool runCommand(const std::string& command, std::vector<uint8_t>& out)
	{
		FILE* pipe = popen(command.c_str(), "r");
		if (!pipe)
			return false;
		uint8_t buf[65536];
		size_t n;
		while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0)
			out.insert(out.end(), buf, buf + n);
		return pclose(pipe) == 0;
	}

	inline bool toolsRun() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0 && std::system("convert -version >/dev/null 2>&1") == 0; }

	// The last heartbeat (taken after the program finished drawing) against the 64x64 image at 32,32 beside the three flat sprites.
	inline void expectFirstPicture(const fs::path& shots, const char* image)
	{
		fs::path last;
		for (const auto& e : fs::directory_iterator(shots))
			if (last.empty() || e.path().filename() > last.filename())
				last = e.path();
		ASSERT_FALSE(last.empty()) << "no heartbeat picture in " << shots;

		std::vector<uint8_t> got;
		ASSERT_TRUE(runCommand("ffmpeg -v error -i '" + last.string() + "' -f rawvideo -pix_fmt rgba -", got));
		const std::string compose = std::string("convert -size 640x448 xc:black \\( -size 64x64 -depth 8 RGBA:'") + image
			+ "' \\) -geometry +32+32 -composite +antialias"
			  " -fill '#FF0000' -draw 'rectangle 120,32 199,95'"
			  " -fill '#00FF00' -draw 'rectangle 32,120 95,199'"
			  " -fill '#0000FF' -draw 'rectangle 120,120 299,159'"
			  " -alpha off -depth 8 RGBA:-";
		std::vector<uint8_t> want;
		ASSERT_TRUE(runCommand(compose, want));
		ASSERT_EQ(want.size(), 640u * 448 * 4);
		ASSERT_EQ(got.size(), want.size());
		size_t differing = 0;
		size_t first = 0;
		for (size_t i = 0; i < want.size(); i++)
			if (got[i] != want[i] && differing++ == 0)
				first = i;
		EXPECT_EQ(differing, 0u) << "first difference at pixel " << first / 4 % 640 << "," << first / 4 / 640;
	}
} // namespace firstpicture
