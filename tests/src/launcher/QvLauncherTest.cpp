#include "src/launcher/QvLauncher.h"
#include "src/support/QvTestSupport.h"

#include "src/QvFieldOfView.h"
#include "src/launcher/QvFileDialog.h"
#include "src/launcher/QvLauncherLive.h"
#include "src/support/ScopedEnv.h"

#include "imgui.h"

#include "support/StderrCapture.h"
#include "support/ToolSkip.h"
#include "support/Xvfb.h"

#include <gtest/gtest.h>
#include <png.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace
{
	class QvLauncherTest : public ::testing::Test
	{
	protected:
		void SetUp() override { qvSetSettingsPathForTesting(dir / "brontal.ini"); }
		void TearDown() override { qvSetSettingsPathForTesting({}); }
		qvtest::TempDir dir;
	};

	// Page frames without a renderer: enough to run the page's logic. With a
	// log file, each frame writes the text its page shows there; the log
	// ends with the page's window, and the file keeps the last frame's.
	void drawFrames(QvLauncherState& state, int frames = 1, const char* logFile = nullptr)
	{
		ImGui::CreateContext();
		ImGuiIO& io = ImGui::GetIO();
		io.IniFilename = nullptr;
		io.DisplaySize = ImVec2(900, 760);
		unsigned char* pixels;
		int w, h;
		io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
		for (int frame = 0; frame < frames; ++frame)
		{
			ImGui::NewFrame();
			if (logFile)
				ImGui::LogToFile(-1, logFile);
			qvDrawLauncher(state, nullptr);
			if (logFile)
				ImGui::LogFinish();
			ImGui::Render();
		}
		ImGui::DestroyContext();
	}
} // namespace

TEST_F(QvLauncherTest, OffscreenRenderWritesAPngThatDecodesAndLeavesTheSettingsAlone)
{
	QvSettings settings;
	const std::string png = (dir / "launcher.png").string();
	ASSERT_TRUE(qvRenderLauncherOffscreen(settings, png)) << SDL_GetError();

	png_image image{};
	image.version = PNG_IMAGE_VERSION;
	ASSERT_NE(png_image_begin_read_from_file(&image, png.c_str()), 0) << image.message;
	image.format = PNG_FORMAT_RGBA;
	std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
	ASSERT_NE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr), 0) << image.message;
	EXPECT_EQ(image.width, 900u);
	EXPECT_EQ(image.height, 760u);
	// Not a blank picture: the page draws text and controls on the background.
	size_t differing = 0;
	for (size_t i = 0; i + 3 < rgba.size(); i += 4)
		differing += rgba[i] != rgba[0] || rgba[i + 1] != rgba[1] || rgba[i + 2] != rgba[2];
	EXPECT_GT(differing, 1000u);
	// The file says its colours are sRGB, before its pixels.
	const std::string bytes = qvtest::readFile(png);
	EXPECT_LT(bytes.find("sRGB"), bytes.find("IDAT"));
	EXPECT_FALSE(std::filesystem::exists(dir / "brontal.ini"));
}

TEST_F(QvLauncherTest, ClosingTheWindowQuitsAndSaves)
{
	ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
	SDL_Event quit{};
	quit.type = SDL_QUIT;
	SDL_PushEvent(&quit);
	QvSettings settings;
	settings.isoPath = "/no/such.iso";
	EXPECT_FALSE(qvRunLauncher(settings));
	SDL_QuitSubSystem(SDL_INIT_VIDEO);
	EXPECT_NE(qvtest::readFile(dir / "brontal.ini").find("ISO=/no/such.iso\r\n"), std::string::npos);
}

TEST_F(QvLauncherTest, TheFirstFrameChecksTheDiscAndTakesAChosenPath)
{
	QvSettings settings;
	QvLauncherState state(settings);
	drawFrames(state);
	EXPECT_EQ(state.discMessage, "No disc image selected.");
	EXPECT_FALSE(state.discAccepted);
	EXPECT_EQ(state.lastCheckedPath, "");

	const std::string chosen = (dir / "chosen.iso").string();
	const char* list[] = {chosen.c_str(), nullptr};
	qvOnIsoChosen(&state, list, 0);
	EXPECT_TRUE(state.pendingPath.empty()) << "a state that is not live is not touched";
	{
		QvLauncherLive live(&state);
		qvOnIsoChosen(&state, list, 0);
	}
	EXPECT_EQ(state.pendingPath, chosen);
	drawFrames(state);
	EXPECT_EQ(settings.isoPath, chosen);
	EXPECT_EQ(state.discMessage, "Can't use this file: cannot read the file.");
	const char* cancelled[] = {nullptr};
	qvOnIsoChosen(&state, cancelled, 0);
	qvOnIsoChosen(&state, nullptr, 0);
	EXPECT_TRUE(state.browseMessage.empty()) << "a state that is not live is not touched";

	// No chooser could be run: the page says so until a path is chosen.
	QvLauncherLive live(&state);
	qvOnIsoChosen(&state, cancelled, 0);
	EXPECT_TRUE(state.browseMessage.empty()) << "cancelled";
	qvOnIsoChosen(&state, nullptr, 0);
	EXPECT_NE(state.browseMessage.find("No file chooser was found"), std::string::npos);
	EXPECT_EQ(settings.isoPath, chosen);
	qvOnIsoChosen(&state, list, 0);
	EXPECT_TRUE(state.browseMessage.empty());
}

TEST_F(QvLauncherTest, ThePathBoxEditsPathsOfAnyLength)
{
	// The user tabs into the path box (which selects its text) and types a
	// path longer than any fixed buffer would hold.
	QvSettings settings;
	settings.isoPath = "/old.iso";
	QvLauncherState state(settings);
	ImGui::CreateContext();
	ImGuiIO& io = ImGui::GetIO();
	io.IniFilename = nullptr;
	io.DisplaySize = ImVec2(900, 760);
	io.KeyMap[ImGuiKey_Tab] = 1;
	unsigned char* pixels;
	int w, h;
	io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
	const std::string typed = "/" + std::string(3000, 'd') + "/game.iso";
	for (int frame = 0; frame < 6; ++frame)
	{
		io.KeysDown[1] = frame == 1;
		if (frame == 4)
		{
			for (char c : typed)
				io.AddInputCharacter(static_cast<unsigned char>(c));
		}
		ImGui::NewFrame();
		qvDrawLauncher(state, nullptr);
		ImGui::Render();
	}
	ImGui::DestroyContext();
	EXPECT_EQ(settings.isoPath.size(), typed.size());
	EXPECT_EQ(settings.isoPath, typed);
}

TEST(QvLauncher, DisplaySizesPresetsAndTheFovSlider)
{
	using Sizes = std::vector<std::pair<int32_t, int32_t>>;
	EXPECT_EQ(qvDistinctDisplaySizes({}), (Sizes{{1920, 1080}, {2560, 1440}, {3840, 2160}, {1280, 720}}));
	EXPECT_EQ(qvDistinctDisplaySizes({{1920, 1080}, {1280, 720}, {1920, 1080}}), (Sizes{{1920, 1080}, {1280, 720}}));

	QvSettings s;
	s.anisotropy = 3;
	s.renderDistance = 2;
	s.fieldOfView = 100;
	qvApplySharpPreset(s);
	EXPECT_EQ(s.anisotropy, 16);
	EXPECT_EQ(s.renderDistance, 2.0f) << "left unchanged";
	EXPECT_EQ(s.fieldOfView, 100.0f);
	qvApplyOriginalPreset(s);
	EXPECT_FALSE(s.sharpScaling);
	EXPECT_EQ(s.sharpen, 0);
	EXPECT_TRUE(s.glow && s.motionBlur && s.noiseFilter && s.lensBlur);
	EXPECT_EQ(s.fieldOfView, 0.0f);
	EXPECT_EQ(s.anisotropy, 16);

	EXPECT_NEAR(qvDefaultWorldFov(), 87.08f, 0.01f);
	EXPECT_NEAR(qvDefaultWeaponFov(), 72.73f, 0.01f);
	EXPECT_EQ(qvFovSliderValue(87.3f, qvDefaultWorldFov()), 0.0f);
	EXPECT_EQ(qvFovSliderValue(101.6f, qvDefaultWorldFov()), 102.0f);
}

TEST(QvLauncher, FitsItsWindowIntoTheDisplaysUsableArea)
{
	struct Case
	{
		SDL_Rect usable;
		int left, top, right, bottom;
		SDL_Rect want;
	};
	const Case cases[] = {
		{{0, 0, 1920, 1080}, 0, 0, 0, 0, {510, 160, 900, 760}},
		{{0, 0, 1280, 720}, 0, 0, 0, 0, {190, 0, 900, 720}},
		// A panel at the top and a title bar and frame from the window manager.
		{{0, 32, 1280, 688}, 2, 28, 2, 2, {190, 60, 900, 658}},
		{{1920, 0, 800, 600}, 1, 1, 1, 1, {1921, 1, 798, 598}},
	};
	for (const Case& c : cases)
	{
		const SDL_Rect got = qvFitLauncherWindow(c.usable, c.left, c.top, c.right, c.bottom);
		EXPECT_EQ(std::vector<int>({got.x, got.y, got.w, got.h}), std::vector<int>({c.want.x, c.want.y, c.want.w, c.want.h}))
			<< c.usable.w << "x" << c.usable.h << " at " << c.usable.x << "," << c.usable.y;
	}
}

namespace
{
	// The launcher's own thread's CPU time in clock ticks (utime + stime).
	long threadTicks(pid_t tid)
	{
		std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
		std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		std::istringstream fields(text.substr(text.rfind(')') + 2));
		std::string field;
		long utime = 0, stime = 0;
		for (int i = 3; i <= 15 && fields >> field; ++i)
		{
			if (i == 14)
				utime = std::stol(field);
			if (i == 15)
				stime = std::stol(field);
		}
		return utime + stime;
	}

	// Waits until done() holds, checking each millisecond; false after 30 s.
	template <typename F>
	bool waitFor(F done)
	{
		for (int i = 0; i < 30000; ++i)
		{
			if (done())
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		return done();
	}

	std::string firstLine(const std::string& text)
	{
		return text.substr(0, text.find('\n'));
	}
} // namespace

// Run on a 1280x720 X server by the test below: the launcher on this thread,
// driven with xdotool from another.
TEST_F(QvLauncherTest, DISABLED_OnAnXServer)
{
	struct Seen
	{
		std::string geometry;
		bool idle = false, chooser = false;
		pid_t chooserPid = 0;
		long ticks = 0;
		uint64_t frames = 0;
	} seen;
	constexpr int kEvents = 12;
	const pid_t self = static_cast<pid_t>(::gettid());
	std::thread driver([&] {
		// No child is started before the launcher draws: one forked while SDL
		// starts would hold open the pipe SDL reads D-Bus's start-up helper
		// through, and the launcher would wait for the child that waits for
		// its window.
		waitFor([] { return qvLauncherFramesDrawn() > 0; });
		const std::string id = firstLine(qvtest::run("timeout 120 xdotool search --sync --onlyvisible --name '^Brontal - Launcher$'").output);
		seen.geometry = qvtest::run("xdotool getwindowgeometry --shell " + id).output;
		// Settled: the loop has drawn its first frames and waits.
		seen.idle = waitFor([] { return qvLauncherIdleWaits() > 0; });
		const long ticks = threadTicks(self);
		const uint64_t frames = qvLauncherFramesDrawn();
		for (int i = 0; i < kEvents && seen.idle; ++i)
		{
			const uint64_t waits = qvLauncherIdleWaits();
			qvtest::run("xdotool mousemove --window " + id + " " + std::to_string(300 + 20 * i) + " 300");
			seen.idle = waitFor([waits] { return qvLauncherIdleWaits() > waits; });
		}
		seen.ticks = threadTicks(self) - ticks;
		seen.frames = qvLauncherFramesDrawn() - frames;
		// Browse, at the right of the path box, opens the chooser.
		int width = 0;
		std::sscanf(seen.geometry.c_str() + seen.geometry.find("WIDTH="), "WIDTH=%d", &width);
		// Without a window manager nothing gives the window the focus the
		// click's position is read with, so it is given here, and a click
		// that lands before the page has taken it is made again (three times).
		std::string chooser;
		for (int attempt = 0; attempt < 3 && chooser.empty(); ++attempt)
		{
			qvtest::run("xdotool windowfocus --sync " + id + " mousemove --window " + id + " " + std::to_string(width - 58) +
						" 77 click 1");
			chooser = firstLine(qvtest::run("timeout 20 xdotool search --sync --onlyvisible --name '^Game disc image$'").output);
		}
		seen.chooser = !chooser.empty();
		// Left open: it ends with the launcher.
		if (seen.chooser)
			seen.chooserPid = std::atoi(qvtest::run("xdotool getwindowpid " + chooser).output.c_str());
		SDL_Event quit{};
		quit.type = SDL_QUIT;
		SDL_PushEvent(&quit);
	});
	QvSettings settings;
	const bool play = qvRunLauncher(settings);
	driver.join();
	EXPECT_FALSE(play);

	int x = -1, y = -1, w = 0, h = 0;
	for (const auto& [key, value] : {std::pair{"X=", &x}, {"Y=", &y}, {"WIDTH=", &w}, {"HEIGHT=", &h}})
	{
		const size_t at = seen.geometry.find(std::string("\n") + key);
		if (at != std::string::npos)
			*value = std::atoi(seen.geometry.c_str() + at + 1 + std::strlen(key));
	}
	EXPECT_TRUE(x >= 0 && y >= 0 && x + w <= 1280 && y + h <= 720 && w > 0 && h > 0) << seen.geometry;
	ASSERT_TRUE(seen.idle) << "the launcher never waited for an event";
	// Each event is drawn and settles in a few frames; nothing is drawn between them.
	EXPECT_LE(seen.frames, 4u * kEvents) << seen.frames << " frames for " << kEvents << " events";
	EXPECT_GE(seen.frames, static_cast<uint64_t>(kEvents)) << "an event went undrawn";
	const double ticksPerFrame = seen.frames ? static_cast<double>(seen.ticks) / static_cast<double>(seen.frames) : 0;
	std::printf("[launcher test] %llu frames for %d events, %ld CPU ticks (%.2f a frame)\n",
		static_cast<unsigned long long>(seen.frames), kEvents, seen.ticks, ticksPerFrame);
	EXPECT_LE(ticksPerFrame, 5.0) << "50 ms of a processor a frame";
	EXPECT_TRUE(seen.chooser) << "Browse opened no file chooser";
	ASSERT_GT(seen.chooserPid, 0) << "the chooser's window names no process";
	const bool chooserRuns = ::kill(seen.chooserPid, 0) == 0;
	EXPECT_FALSE(chooserRuns) << "the chooser outlives the launcher";
	if (chooserRuns)
		::kill(seen.chooserPid, SIGKILL);
}

TEST(QvLauncherOnAnXServer, FitsTheScreenOpensTheChooserAndWaitsForEvents)
{
	for (const char* tool : {"Xvfb", "xdotool", "zenity"})
		if (qvtest::run(std::string("command -v ") + tool).exitCode != 0)
			TESTSUPPORT_SKIP_WITHOUT_TOOL(std::string(tool) + " is needed (scripts/setup installs it)");
	char self[4096];
	const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
	ASSERT_GT(n, 0);
	self[n] = '\0';
	const std::string command = "env -u SDL_VIDEODRIVER ASAN_OPTIONS=detect_leaks=0 TSAN_OPTIONS=report_bugs=0:detect_deadlocks=0 " +
								testsupport::xvfbRun("-screen 0 1280x720x24") + qvtest::shellQuote(self) +
								" --gtest_also_run_disabled_tests --gtest_filter=QvLauncherTest.DISABLED_OnAnXServer 2>&1";
	const auto r = qvtest::run(command);
	EXPECT_EQ(r.exitCode, 0) << r.output;
	EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

// The display goes away between the program's look at it and the launcher's
// own start (the preloaded library refuses X connections from the third
// on): SDL would fall back to a driver whose window nobody sees, and the
// launcher would wait for it forever. The start fails and says why.
TEST(QvLauncherOnAnXServer, ADisplayLostBeforeTheLauncherOpensEndsTheStart)
{
	if (qvtest::run("command -v Xvfb").exitCode != 0)
		TESTSUPPORT_SKIP_WITHOUT_TOOL("Xvfb is needed (scripts/setup installs it)");
	qvtest::TempDir dir;
	const std::filesystem::path exe = dir / "brontal";
	std::filesystem::copy_file(BRONTAL_EXE, exe);
	// Bounded: the launcher that waits would never end by itself.
	const std::string command = "cd " + qvtest::shellQuote(dir.path().string()) +
								" && env -u SDL_VIDEODRIVER ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 " +
								testsupport::xvfbRun() + "env LD_PRELOAD=" + qvtest::shellQuote(X_CONNECTION_LIMIT) +
								" timeout 120 " + qvtest::shellQuote(exe.string()) + " 2>&1";
	const auto r = qvtest::run(command);
	EXPECT_EQ(r.exitCode, 1) << r.output;
	EXPECT_NE(r.output.find("[qv] Can't show the launcher: no display could be opened (DISPLAY=:"), std::string::npos)
		<< r.output;
	EXPECT_NE(r.output.find("SDL fell back to its \"offscreen\" video driver, which shows no window"), std::string::npos)
		<< r.output;
}

namespace
{
	// A chooser on PATH in place of the desktop's: it warns on its standard
	// error as zenity does without a settings service, then answers with a
	// path, or, with CHOOSER_PID_FILE set, says its process id and stays open.
	std::string fakeChooserPath(const std::filesystem::path& bin)
	{
		std::filesystem::create_directories(bin);
		qvtest::writeFile(bin / "zenity", "#!/bin/sh\n"
										  "echo '(zenity:1): dconf-WARNING **: failed to commit changes to dconf' >&2\n"
										  "if [ -n \"$CHOOSER_PID_FILE\" ]; then echo $$ >\"$CHOOSER_PID_FILE.part\";"
										  " mv \"$CHOOSER_PID_FILE.part\" \"$CHOOSER_PID_FILE\"; exec sleep 600; fi\n"
										  "echo /picked/game.iso\n");
		std::filesystem::permissions(bin / "zenity", std::filesystem::perms::owner_all);
		return bin.string() + ":" + envsw::value("PATH").value_or("/usr/bin:/bin");
	}

	std::string pendingPath(QvLauncherState& state)
	{
		std::lock_guard lock(state.pendingLock);
		return state.pendingPath;
	}
} // namespace

TEST_F(QvLauncherTest, AChoosersWarningsStayOutOfTheLogAndItEndsWithTheLauncher)
{
	qvtest::ScopedEnv path("PATH", fakeChooserPath(dir / "bin").c_str());
	QvSettings settings;
	QvLauncherState state(settings);
	QvLauncherLive live(&state);
	{
		testsupport::StderrCapture errors;
		qvShowOpenFileDialog(&qvOnIsoChosen, &state);
		ASSERT_TRUE(waitFor([&] { return !pendingPath(state).empty(); }));
		EXPECT_EQ(pendingPath(state), "/picked/game.iso");
		EXPECT_EQ(errors.finish().find("dconf"), std::string::npos) << "the chooser's warnings reach the log";
	}

	// A chooser still open when the launcher closes is ended with it.
	const std::filesystem::path pidFile = dir / "chooser.pid";
	qvtest::ScopedEnv pidPath("CHOOSER_PID_FILE", pidFile.c_str());
	{
		std::lock_guard lock(state.pendingLock);
		state.pendingPath.clear();
	}
	qvShowOpenFileDialog(&qvOnIsoChosen, &state);
	ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(pidFile); }));
	const pid_t chooser = static_cast<pid_t>(std::stol(qvtest::readFile(pidFile)));
	ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
	SDL_Event quit{};
	quit.type = SDL_QUIT;
	SDL_PushEvent(&quit);
	QvSettings launcherSettings;
	EXPECT_FALSE(qvRunLauncher(launcherSettings));
	SDL_QuitSubSystem(SDL_INIT_VIDEO);
	errno = 0;
	const bool running = ::kill(chooser, 0) == 0;
	EXPECT_FALSE(running) << "the chooser outlives its launcher";
	EXPECT_EQ(errno, running ? 0 : ESRCH);
	if (running)
		::kill(chooser, SIGKILL);
	EXPECT_EQ(pendingPath(state), "") << "an ended chooser answers as cancelled";
}

namespace
{
	struct OpenAnswer
	{
		std::mutex lock;
		std::condition_variable done;
		bool answered = false;
		void* state = nullptr;
	};
	OpenAnswer g_openAnswer;

	// The page's own callback, then a word to the test that it has run.
	void onOpened(void*, const char* failure)
	{
		qvOnSettingsFileOpened(g_openAnswer.state, failure);
		std::lock_guard lock(g_openAnswer.lock);
		g_openAnswer.answered = true;
		g_openAnswer.done.notify_all();
	}
} // namespace

// "Open brontal.ini" hands the file to xdg-open, which opens it with the
// desktop's program for text files; where nothing can open it the page says
// so and where the file is.
TEST_F(QvLauncherTest, OpeningTheSettingsFileSaysWhyNothingOpenedIt)
{
	if (qvtest::run("command -v xdg-open").exitCode != 0)
		TESTSUPPORT_SKIP_WITHOUT_TOOL("xdg-open is needed (scripts/setup installs xdg-utils)");
	const std::filesystem::path empty = dir / "empty", data = dir / "data", config = dir / "config";
	const std::filesystem::path opened = dir / "opened.txt";
	std::filesystem::create_directories(empty);
	// A desktop's program for text files, which notes what it was given.
	qvtest::writeFile(dir / "editor", "#!/bin/sh\necho \"$1\" >" + qvtest::shellQuote(opened.string()) + "\n");
	std::filesystem::permissions(dir / "editor", std::filesystem::perms::owner_all);
	qvtest::writeFile(data / "applications" / "brontal-test-editor.desktop",
		"[Desktop Entry]\nType=Application\nName=Editor\nExec=" + (dir / "editor").string() + " %f\nMimeType=text/plain;\n");
	qvtest::writeFile(config / "mimeapps.list", "[Default Applications]\ntext/plain=brontal-test-editor.desktop\n");
	const std::string ini = (dir / "brontal.ini").string();
	qvtest::writeFile(ini, "[Display]\n");
	const std::string systemPath = envsw::value("PATH").value_or("/usr/bin:/bin");
	struct Case
	{
		std::string path;
		const char* display;
		std::string says; // empty: opened
	};
	const Case cases[] = {
		{empty.string(), ":0", "Could not open brontal.ini: no program to open files was found (xdg-open, which the "
							   "xdg-utils package installs). Open " + ini + " with a text editor."},
		{systemPath, nullptr, "Could not open brontal.ini: xdg-open says \"xdg-open: no method available for opening '" +
								  ini + "'\". Open " + ini + " with a text editor."},
		{systemPath, ":0", ""},
	};
	qvtest::ScopedEnv browser("BROWSER", "false"), dataHome("XDG_DATA_HOME", data.c_str()),
		configHome("XDG_CONFIG_HOME", config.c_str()), desktop("XDG_CURRENT_DESKTOP", nullptr),
		session("DESKTOP_SESSION", nullptr), wayland("WAYLAND_DISPLAY", nullptr);
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.path + (c.display ? " with a display" : ""));
		qvtest::ScopedEnv path("PATH", c.path.c_str()), display("DISPLAY", c.display);
		QvSettings settings;
		QvLauncherState state(settings);
		state.openMessage = "an old message";
		QvLauncherLive live(&state);
		g_openAnswer.answered = false;
		g_openAnswer.state = &state;
		qvOpenWithDesktop(ini, &onOpened, nullptr);
		std::unique_lock lock(g_openAnswer.lock);
		ASSERT_TRUE(g_openAnswer.done.wait_for(lock, std::chrono::seconds(60), [] { return g_openAnswer.answered; }));
		EXPECT_EQ(state.openMessage, c.says);
		EXPECT_EQ(c.says.empty() ? qvtest::readFile(opened) : "", c.says.empty() ? ini + "\n" : "");
	}
}

// Run by the next test with QV_LAUNCHER_TAB naming the tab: prints the text
// the page shows on it.
TEST_F(QvLauncherTest, DISABLED_PrintsTheTextOfATab)
{
	QvSettings settings;
	QvLauncherState state(settings);
	const std::string file = (dir / "text.txt").string();
	drawFrames(state, 3, file.c_str());
	const std::string text = qvtest::readFile(file);
	std::printf("[tab text]\n%s\n[tab text end]\n", text.c_str());
}

TEST(QvLauncherText, EachTabSpeaksOfThisPlatform)
{
	struct Case
	{
		const char* tab;
		const char* says;
	};
	const Case cases[] = {
		{"Display", "Frame-rate counter in the top-left corner while playing."},
		{"Graphics", "On Linux every choice draws with Vulkan"},
		{"Controls", "To change keys, edit the [Bindings] section of brontal.ini."},
		{"Audio", "Sound plays on the system's default output device."},
	};
	for (const Case& c : cases)
	{
		const auto r = testsupport::runSelf(std::string("QV_LAUNCHER_TAB=") + c.tab, "QvLauncherTest.DISABLED_PrintsTheTextOfATab");
		ASSERT_TRUE(testsupport::passedOneTest(r)) << r.output;
		const std::string text = r.output.substr(r.output.find("[tab text]"));
		EXPECT_NE(text.find(c.says), std::string::npos) << c.tab << ":\n" << text;
		EXPECT_EQ(text.find("Windows"), std::string::npos) << c.tab << ":\n" << text;
	}
}
