#include "src/QvMain.h"

#include "runtime/HeadlessConfig.h"
#include "runtime/IopCore.h"
#include "runtime/KW2Runtime.h"
#include "runtime/devices/PadEmulation.h"
#include "runtime/vif/Vif1Worker.h"

#include "common/EnvironmentSwitches.h"
#include "common/Log.h"
#include "src/QvAudio.h"
#include "src/QvCommandLine.h"
#include "src/QvDiscCheck.h"
#include "src/QvGameIdentity.h"
#include "src/QvGameThread.h"
#include "src/QvMessageBox.h"
#include "src/QvRuntimeLink.h"
#include "src/QvSelfTest.h"
#include "src/QvSettings.h"
#include "src/QvUnavailable.h"
#include "src/QvVuBackends.h"
#include "src/diag/QvDiagnostics.h"
#include "src/patches/QvPatchHooks.h"
#include "src/input/QvInputState.h"
#include "src/input/QvPadReport.h"
#include "src/launcher/QvLauncher.h"

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
	[[noreturn]] void endProcess(int code)
	{
		// Every output stream, the guest's files among them when an exception
		// ends the process before the shutdown could close them.
		std::fflush(nullptr);
		qvFlushLogFile();
		::_exit(code);
	}

	// The window is destroyed on the early-return paths; the normal end
	// destroys it in its own place of the shutdown order.
	struct QvWindowHolder
	{
		SDL_Window* window = nullptr;
		~QvWindowHolder()
		{
			if (window)
				SDL_DestroyWindow(window);
		}
	};

	struct QvRunningGame
	{
		std::unique_ptr<QvRuntimeLink> runtime;
		SDL_Window* window = nullptr;
		std::atomic<bool> stopFlag{false};
		std::thread gameThread;
	};

	void captureMouse(bool on)
	{
		SDL_SetRelativeMouseMode(on ? SDL_TRUE : SDL_FALSE);
		qvSetMouseCapture(on);
	}

	[[noreturn]] void runEventLoopAndShutdown(QvRunningGame& game)
	{
		using Clock = std::chrono::steady_clock;
		const bool probe = game.window && envsw::firstCharIs("QV_PUMP_PROBE", '1');
		std::thread probeThread;
		std::vector<double> samples;
		auto nextReport = Clock::now() + std::chrono::seconds(10);
		if (probe)
			probeThread = std::thread(qvPumpProbeThreadMain);

		bool wantRelative = true;
		while (!game.stopFlag.load())
		{
			if (probe && Clock::now() >= nextReport)
			{
				qvPumpProbeReport(samples);
				nextReport += std::chrono::seconds(10);
			}
			// Without a window (one of the size asked for could not be made)
			// the events still come: SIGTERM arrives as SDL_QUIT.
			if (game.window || SDL_WasInit(SDL_INIT_EVENTS))
			{
				SDL_Event e;
				while (SDL_PollEvent(&e))
				{
					if (probe && e.type == SDL_USEREVENT)
					{
						const uint64_t posted = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(e.user.data1));
						samples.push_back(static_cast<double>(qvPumpProbeNowNs() - posted) / 1000.0);
					}
					qvInputHandleEvent(e);
					auto gain = [&] {
						if (!(wantRelative && SDL_GetRelativeMouseMode()))
						{
							wantRelative = true;
							captureMouse(true);
						}
					};
					if (e.type == SDL_QUIT)
					{
						game.runtime->requestStop();
					}
					else if (e.type == SDL_WINDOWEVENT)
					{
						switch (e.window.event)
						{
							case SDL_WINDOWEVENT_CLOSE:
								game.runtime->requestStop();
								break;
							case SDL_WINDOWEVENT_SIZE_CHANGED:
							{
								int w = 0, h = 0;
								SDL_GetWindowSizeInPixels(game.window, &w, &h);
								qvResizeHardwareGS(w, h);
								break;
							}
							case SDL_WINDOWEVENT_FOCUS_LOST:
								wantRelative = false;
								captureMouse(false);
								break;
							case SDL_WINDOWEVENT_FOCUS_GAINED:
								gain();
								break;
							default:
								break;
						}
					}
					else if (e.type == SDL_MOUSEBUTTONDOWN)
					{
						gain();
					}
				}
			}
			qvPollGamepad();
			SDL_Delay(1);
		}

		if (probe)
		{
			qvPumpProbeStop().store(true);
			probeThread.join();
			qvPumpProbeReport(samples);
		}
		game.runtime->requestStop();
		game.gameThread.join();
		if (auto dump = envsw::value("QV_DUMP_RAM"))
		{
			if (FILE* f = std::fopen(dump->c_str(), "wb"))
			{
				if (const uint8_t* ram = game.runtime->guestRam())
					std::fwrite(ram, 1, kQvGuestRamSize, f);
				std::fclose(f);
			}
		}
		// The process ends without destructors: what the guest left open
		// (memory-card saves above all) is flushed here, and the sound stops.
		game.runtime->closeGuestFiles();
		qvAudioShutdown();
		qvShutdownHardwareGS();
		qvInputShutdown();
		if (game.window)
			SDL_DestroyWindow(game.window);
		endProcess(0);
	}

	// A step's answer: nothing to go on, or the code the process ends with.
	using QvExitCode = std::optional<int>;

	void openLogFile()
	{
		if (!qvOpenLogFile())
			return;
		qvAudioSetDefaultStatsInterval(30);
		std::printf("[qv] log file opened (brontal.log)\n");
	}

	QvSettings& loadSettings(const QvCommandLine& cl, const std::filesystem::path& settingsPath)
	{
		{
			QvSettings loaded = qvLoadSettings(settingsPath);
			qvSettings() = std::move(loaded);
		}
		QvSettings& settings = qvSettings();
		if (!cl.isoPath.empty())
			settings.isoPath = std::filesystem::absolute(cl.isoPath).string();
		return settings;
	}

	QvExitCode showLauncherIfWanted(const QvCommandLine& cl, QvSettings& settings, bool headless)
	{
		bool showLauncher = false;
		if (!headless && !cl.noLauncher)
			showLauncher = cl.launcher || settings.showLauncher || !qvCheckDiscImage(settings.isoPath).usable;
		if (!showLauncher)
			return std::nullopt;
		// A launcher nobody can see would wait for a click forever.
		if (const auto problem = qvLauncherDisplayProblem())
		{
			if (settings.isoPath.empty() && !cl.elfGiven)
			{
				std::fprintf(stderr,
					"[qv] Can't show the launcher: %s. Start Brontal on a desktop, or give the game disc image "
					"with --iso PATH.\n",
					problem->c_str());
				return 1;
			}
			std::fprintf(stderr, "[qv] the launcher is not shown: %s; starting the game without it\n", problem->c_str());
		}
		else if (!qvRunLauncher(settings))
		{
			return 0;
		}
		return std::nullopt;
	}

	struct QvBootExecutable
	{
		std::filesystem::path path;
		uint8_t region = QvRegionUs;
	};

	// The --elf file, or the boot files extracted from the disc image.
	QvExitCode findBootExecutable(const QvCommandLine& cl, const QvSettings& settings,
		const std::filesystem::path& settingsPath, QvBootExecutable& boot)
	{
		if (cl.elfGiven)
		{
			boot.path = std::filesystem::absolute(cl.elfPath).lexically_normal();
			std::error_code ec;
			if (std::filesystem::exists(boot.path, ec))
			{
				std::string message;
				if (!qvIdentifyElf(boot.path, boot.region, &message))
					std::fprintf(stderr, "[qv] --elf: %s\n", message.c_str());
			}
		}
		else
		{
			const QvDiscCheck check = qvCheckDiscImage(settings.isoPath);
			std::string message = check.message;
			if (check.usable)
			{
				boot.region = check.region;
				const std::filesystem::path work = settingsPath.parent_path() / qvDiscWorkDirName(boot.region);
				std::string error;
				boot.path = qvExtractDiscFiles(settings.isoPath, work, &error);
				if (boot.path.empty())
					message = error;
			}
			if (boot.path.empty())
			{
				const std::string text = "Can't use the game disc image: " + message;
				std::fprintf(stderr, "[qv] %s\n", text.c_str());
				qvShowErrorBox("Brontal", text);
				return 1;
			}
		}
		std::error_code ec;
		const bool exists = std::filesystem::exists(boot.path, ec);
		if (ec)
			throw std::filesystem::filesystem_error("exists", boot.path, ec);
		if (!exists)
		{
			std::fprintf(stderr, "[qv] ELF not found: %s\n", boot.path.string().c_str());
			return 1;
		}
		return std::nullopt;
	}

	QvExitCode chooseRegion(uint8_t region, bool headless)
	{
		std::string regionError;
		if (qvChooseGameRegion(region, &regionError))
			return std::nullopt;
		if (!headless)
			qvShowErrorBox("Brontal", regionError);
		return 1;
	}

	void startDiagnostics(const QvCommandLine& cl)
	{
		if (cl.sampleInterval > 0)
			qvStartStackSampler(cl.sampleInterval, 24, "work/stacks.txt");
		if (auto profile = envsw::value("QV_PROFILE"))
		{
			double start = 0, duration = 20;
			qvParseProfileSetting(*profile, &start, &duration);
			auto out = envsw::value("QV_PROFILE_OUT");
			qvStartProfiler(start, duration, out && !out->empty() ? *out : "work/profile.txt");
		}
	}

	void applyDiscImagePath(const QvSettings& settings)
	{
		QvRuntimePaths paths = qvRuntimePaths();
		if (!settings.isoPath.empty())
		{
			paths.discImage = std::filesystem::path(settings.isoPath).lexically_normal();
			std::printf("[qv] CD image: %s\n", paths.discImage.string().c_str());
		}
		qvApplyRuntimePaths(paths);
	}

	void startInput(const std::filesystem::path& settingsPath)
	{
		qvInputInit(settingsPath);
		setPadInputProvider(&qvReadPad);
	}

	void handRuntimeChoices(const QvSettings& settings, uint8_t region)
	{
		// The runtime opens no window of its own: this one is the game's.
		setHostOwnsWindow(true);
		if (auto vif1 = envsw::value("KW2X_VIF1_THREAD"); vif1 && !vif1->empty())
		{
			setVif1ThreadChoice(envsw::onUnlessZero("KW2X_VIF1_THREAD"));
			std::printf("[qv] threaded graphics (VIF1 worker): KW2X_VIF1_THREAD=%s (environment)\n", vif1->c_str());
		}
		else
		{
			const bool autoChoice = settings.threadedGraphics < 0;
			const bool on = autoChoice ? region == QvRegionUs : settings.threadedGraphics != 0;
			setVif1ThreadChoice(on);
			std::printf("[qv] threaded graphics (VIF1 worker): %s%s\n", on ? "on" : "off", autoChoice ? " (auto)" : "");
		}
	}

	struct QvPixelSize
	{
		int width = 0;
		int height = 0;
	};

	// The GS thread's device is Vulkan, which needs its window made for a
	// Vulkan surface; the runtime's own CPU back end needs nothing of it.
	bool rendererPresentsWithVulkan()
	{
		return !envsw::isWord("QV_GS", "cpu");
	}

	// The window with what the renderer needs. When SDL cannot give a window
	// a Vulkan surface (no loader), the window is made without; the bridge
	// then finds no Vulkan device and the CPU back end draws.
	SDL_Window* createWindow(const char* title, int x, int y, int w, int h, Uint32 flags)
	{
		if (rendererPresentsWithVulkan())
		{
			if (SDL_Window* window = SDL_CreateWindow(title, x, y, w, h, flags | SDL_WINDOW_VULKAN))
				return window;
			std::fprintf(stderr, "[qv] the window cannot carry a Vulkan surface: %s\n", SDL_GetError());
		}
		return SDL_CreateWindow(title, x, y, w, h, flags);
	}

	// Headless runs get a hidden window of QV_WINDOW_SIZE, which nothing is
	// presented to; others the one the settings describe.
	QvExitCode openGameWindow(bool headless, const QvSettings& settings, QvWindowHolder& holder, QvPixelSize& pixels)
	{
		if (headless)
		{
			const auto [w, h] = envsw::size("QV_WINDOW_SIZE").value_or(std::pair(1280, 896));
			if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0)
				holder.window = SDL_CreateWindow("Brontal (automation)", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
					w, h, SDL_WINDOW_HIDDEN);
			pixels = {w, h};
			return std::nullopt;
		}
		if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
		{
			std::fprintf(stderr, "[qv] SDL video init failed: %s\n", SDL_GetError());
			return 1;
		}
		int deskW = 1920, deskH = 1080;
		SDL_DisplayMode desktop;
		if (SDL_GetDesktopDisplayMode(0, &desktop) == 0)
		{
			deskW = desktop.w;
			deskH = desktop.h;
		}
		int w = settings.width > 0 ? settings.width : deskW;
		int h = settings.height > 0 ? settings.height : deskH;
		Uint32 flags = SDL_WINDOW_ALLOW_HIGHDPI;
		if (settings.windowMode == QvWindowWindowed)
		{
			if (settings.width == 0)
			{
				w = deskW * 3 / 4;
				h = deskH * 3 / 4;
			}
			flags |= SDL_WINDOW_RESIZABLE;
		}
		else
		{
			// SDL2 spells borderless fullscreen as the desktop-sized mode.
			flags |= settings.windowMode == QvWindowFullscreen ? SDL_WINDOW_FULLSCREEN : SDL_WINDOW_FULLSCREEN_DESKTOP;
		}
		holder.window = createWindow("Brontal", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h, flags);
		if (!holder.window)
		{
			qvShowErrorBox("Brontal", SDL_GetError());
			return 1;
		}
		if (settings.windowMode == QvWindowFullscreen)
		{
			SDL_DisplayMode want{};
			want.w = w;
			want.h = h;
			SDL_DisplayMode closest;
			if (SDL_GetClosestDisplayMode(0, &want, &closest))
				SDL_SetWindowDisplayMode(holder.window, &closest);
		}
		SDL_PumpEvents();
		SDL_GetWindowSizeInPixels(holder.window, &pixels.width, &pixels.height);
		captureMouse(true);
		return std::nullopt;
	}

	QvExitCode startVuAndSound(bool headless)
	{
		std::string vuError;
		qvInstallCrashTrace();
		if (!qvSelectVuBackends(&vuError))
		{
			std::fprintf(stderr, "[qv] VU1 recompiler init failed: %s\n", vuError.c_str());
			return 1;
		}
		qvIpuBridgeInit();
		qvAudioInit(!headless);
		return std::nullopt;
	}

	// QV_MC_ROOT over the card folder the runtime derives from its paths.
	// Applied before the runtime starts, whose IOP reset sets up the cards'
	// folders, and again after the ELF is loaded, which derives the folder
	// from the ELF's anew.
	void applyMemoryCardRoot(bool announce)
	{
		auto mc = envsw::value("QV_MC_ROOT");
		if (!mc || mc->empty())
			return;
		QvRuntimePaths paths = qvRuntimePaths();
		paths.memoryCardFolder = std::filesystem::path(*mc).lexically_normal();
		qvApplyRuntimePaths(paths);
		if (announce)
			std::printf("[qv] memory card root: %s\n", paths.memoryCardFolder.string().c_str());
	}

	// The runtime decides it when it is made, from KW2X_IOP_THREAD.
	void reportIopThread(QvRuntimeLink* runtime)
	{
		const KW2Runtime* kw2 = runtime->kw2Runtime();
		if (!kw2 || !kw2->iopCore)
			return;
		const auto asked = envsw::value("KW2X_IOP_THREAD");
		std::printf("[qv] IOP: %s%s%s%s\n", kw2->iopCore->threaded() ? "its own thread" : "the EE thread",
			asked ? " (KW2X_IOP_THREAD=" : "", asked ? asked->c_str() : "", asked ? ")" : "");
	}

	QvExitCode createRuntime(QvRunningGame& game)
	{
		std::string runtimeError;
		game.runtime = qvCreateRuntime(&runtimeError);
		if (!game.runtime)
		{
			std::fprintf(stderr, "[qv] %s\n", runtimeError.c_str());
			std::fprintf(stderr, "[qv] failed to initialize KW2 runtime\n");
			return 1;
		}
		QvRuntimeLink* runtime = game.runtime.get();
		runtime->applyPaths(qvRuntimePaths());
		qvSetVuRuntime(runtime);
		qvMovieHooksInstall(runtime);
		qvAudioSetContext(runtime);
		qvPublishRuntime(runtime);
		qvSetGameTimeSource(&qvGameSeconds);
		applyMemoryCardRoot(false);

		if (!runtime->initialize("Brontal"))
		{
			std::fprintf(stderr, "[qv] failed to initialize KW2 runtime\n");
			return 1;
		}
		reportIopThread(runtime);
		return std::nullopt;
	}

	QvExitCode attachRenderer(QvRuntimeLink* runtime, SDL_Window* window, QvPixelSize pixels, const QvSettings& settings)
	{
		if (envsw::isWord("QV_GS", "cpu"))
		{
			std::printf("[qv] QV_GS=cpu: using the runtime's software GS (KW2X_HEADLESS_SHOTS for frames)\n");
		}
		else if (!qvHardwareGSAvailable())
		{
			std::printf("[qv] the hardware renderer (GS bridge) is not available in this build; using the runtime's "
						"software GS (KW2X_HEADLESS_SHOTS for frames)\n");
		}
		else
		{
			// The renderer draws through the SDL window (the Vulkan surface comes from it).
			void* nativeWindow = window;
			std::string gsError;
			if (!qvAttachHardwareGS(runtime, nativeWindow, pixels.width, pixels.height, settings, &gsError))
			{
				const std::string text = "Could not start the renderer: " + gsError;
				std::fprintf(stderr, "[qv] %s\n", text.c_str());
				if (window)
					qvShowErrorBox("Brontal", text, window);
				return 1;
			}
		}
		if (auto shots = envsw::value("QV_SHOT_DIR"))
			qvSetShotDirectory(*shots, static_cast<int>(envsw::integer("QV_SHOT_INTERVAL", 5)));
		return std::nullopt;
	}

	QvExitCode loadGame(QvRuntimeLink* runtime, const std::filesystem::path& boot)
	{
		runtime->setGuestMemoryLayout(0x80000, 0xB0000, 0xB0000, 0x100000);
		if (runtime->loadElf(boot.string()))
			return std::nullopt;
		std::fprintf(stderr, "[qv] failed to load ELF: %s\n", boot.string().c_str());
		return 1;
	}

	void installPatches(QvRuntimeLink* runtime, const QvSettings& settings)
	{
		const bool ultrawide = settings.aspect == QvAspectAuto || settings.aspect == QvAspect21x9 ||
							   settings.aspect == QvAspect32x9 || envsw::present("QV_WIDE_ASPECT");
		qvInstallGameplayHooks(runtime);
		qvInstallTimeFixHooks(runtime);
		qvInstallPostProcessHooks(runtime);
		qvApplyFovSettings(settings.fieldOfView, settings.weaponFieldOfView);
		if (ultrawide || settings.fieldOfView > 0 || settings.weaponFieldOfView > 0)
			qvInstallWideHooks(runtime);
		qvInstallPromptHooks(runtime);
		qvInstallIntroSkipHooks(runtime);
		// The patches write guest memory once per vsync.
		qvInstallFrameTicks(const_cast<uint8_t*>(runtime->guestRam()));

		if (qvChosenRegion() == QvRegionPal)
		{
			std::printf("[qv] PAL disc (TQRE-31640, En/Ru/El): every hook uses its TQRE_316.40 address (src/qv_addrs). "
						"On: mouse aim, keyboard text entry, frame-rate fixes, post-process switches, movie fixes, native "
						"16:9; ultrawide %s; button prompts %s; game video forced to NTSC 60 Hz "
						"(config/brontal_pal.toml). Boot files and memory card: disc_pal\n",
				ultrawide ? "on" : "off (aspect setting)",
				settings.buttonPromptsAuto ? "on while the game's button atlas matches the known one" : "off (setting)");
		}
	}

	void setFrameRate(SDL_Window* window, const QvSettings& settings)
	{
		int refresh = 60;
		if (window)
		{
			SDL_DisplayMode mode;
			const int display = SDL_GetWindowDisplayIndex(window);
			if (display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 && mode.refresh_rate > 0)
				refresh = mode.refresh_rate;
		}
		const int fps = envsw::present("QV_FPS") ? static_cast<int>(envsw::integer("QV_FPS", 0)) : settings.fpsLimit;
		qvSetGuestFrameRate(fps, refresh);
	}

	// The shell's start-up, step by step in the order it runs them.
	int startUp(int argc, char** argv)
	{
		const QvCommandLine cl = qvParseCommandLine(argc, argv);
		if (cl.selfTest)
			return qvRunSelfTest();
		if (cl.help)
		{
			std::fputs(qvCommandLineHelp(), stdout);
			return 0;
		}
		openLogFile();
		const std::filesystem::path settingsPath = qvSettingsPath();
		QvSettings& settings = loadSettings(cl, settingsPath);
		const bool headless = envsw::firstCharIs("KW2X_HEADLESS", '1');
		if (const QvExitCode code = showLauncherIfWanted(cl, settings, headless))
			return *code;
		QvBootExecutable boot;
		if (const QvExitCode code = findBootExecutable(cl, settings, settingsPath, boot))
			return *code;
		if (const QvExitCode code = chooseRegion(boot.region, headless))
			return *code;
		startDiagnostics(cl);
		applyDiscImagePath(settings);
		startInput(settingsPath);
		handRuntimeChoices(settings, boot.region);

		QvWindowHolder holder;
		QvPixelSize pixels;
		if (const QvExitCode code = openGameWindow(headless, settings, holder, pixels))
			return *code;
		if (const QvExitCode code = startVuAndSound(headless))
			return *code;
		QvRunningGame game;
		if (const QvExitCode code = createRuntime(game))
			return *code;
		QvRuntimeLink* runtime = game.runtime.get();
		if (const QvExitCode code = attachRenderer(runtime, holder.window, pixels, settings))
			return *code;
		if (const QvExitCode code = loadGame(runtime, boot.path))
			return *code;
		installPatches(runtime, settings);
		applyMemoryCardRoot(true);
		setFrameRate(holder.window, settings);

		game.window = holder.window;
		holder.window = nullptr;
		game.gameThread = std::thread(qvGameThreadMain, new QvGameThreadStart{runtime, &game.stopFlag});
		runEventLoopAndShutdown(game);
	}
} // namespace

int qvShellMain(int argc, char** argv)
{
	// The runtime's and the GS code's reports go where the shell's own lines go.
	Log::SetStandardStreamsLevel(LOGLEVEL_INFO);
	try
	{
		return startUp(argc, argv);
	}
	catch (const std::exception& e)
	{
		std::fprintf(stderr, "[qv] fatal exception: %s\n", e.what());
	}
	catch (...)
	{
		std::fprintf(stderr, "[qv] fatal exception: unknown\n");
	}
	endProcess(1);
}
