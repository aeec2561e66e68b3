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
#include "src/QvShellCalls.h"
#include "src/QvVuBackends.h"
#include "src/diag/QvDiagnostics.h"
#include "src/gs/QvGsBridge.h"
#include "src/gs/QvGsShotFiles.h"
#include "src/gs/Qvgs.h"
#include "src/gs/QvgsPacing.h"
#include "src/patches/QvPatchHooks.h"
#include "src/input/QvInputState.h"
#include "src/input/QvPadReport.h"
#include "src/launcher/QvLauncher.h"

#include "GS/Renderers/Common/EmuHost.h"

#include "imgui.h"
#include "imgui_impl_sdlrenderer.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
	std::atomic<uint64_t> s_cpuFramesShown{0};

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

	// Without the GS thread the CPU back end's display is the picture. The
	// main thread owns the window, so it copies the display out and draws it
	// scaled to the aspect the settings ask for: with vsync on once a refresh
	// of its display, waiting for it; with vsync off once each guest vblank,
	// as soon as the vblank has come.
	class QvCpuFramePresenter
	{
	public:
		QvCpuFramePresenter(SDL_Window* window, QvRuntimeLink& link, int32_t aspect, bool vsync)
			: m_link(link), m_runtime(link.kw2Runtime()), m_aspect(aspect), m_vsync(vsync)
		{
			if (!window || !m_runtime || (SDL_GetWindowFlags(window) & SDL_WINDOW_HIDDEN))
				return;
			m_renderer = SDL_CreateRenderer(window, -1, vsync ? SDL_RENDERER_PRESENTVSYNC : 0);
			if (!m_renderer)
			{
				Log::ErrorPrintf("[qv] the window cannot show the CPU back end's frames: %s\n", SDL_GetError());
				return;
			}
			SDL_RendererInfo info{};
			SDL_GetRendererInfo(m_renderer, &info);
			Log::InfoPrintf("[qv] the CPU back end's frames are shown in the window (SDL renderer %s)\n",
				info.name ? info.name : "?");
			SDL_DisplayMode mode;
			const int display = SDL_GetWindowDisplayIndex(window);
			if (display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 && mode.refresh_rate > 0)
				m_interval = std::chrono::microseconds(1000000 / mode.refresh_rate);
			if (qvFpsOverlaySetting(qvSettings()))
				startOverlay();
		}
		~QvCpuFramePresenter()
		{
			if (m_overlay)
			{
				ImGui_ImplSDLRenderer_Shutdown();
				ImGui::DestroyContext();
			}
			if (m_renderer)
			{
				Log::InfoPrintf("[qv] the CPU back end's window showed %llu frames in %llu guest vblanks (vsync %s)\n",
					static_cast<unsigned long long>(m_shown), static_cast<unsigned long long>(m_link.vblankCount().value_or(0)),
					m_vsync ? "on" : "off");
				qvgsWritePresentLog();
			}
			if (m_texture)
				SDL_DestroyTexture(m_texture);
			if (m_renderer)
				SDL_DestroyRenderer(m_renderer);
		}
		QvCpuFramePresenter(const QvCpuFramePresenter&) = delete;
		QvCpuFramePresenter& operator=(const QvCpuFramePresenter&) = delete;

		void presentIfDue()
		{
			if (!m_renderer)
				return;
			const uint64_t vblanks = m_link.vblankCount().value_or(0);
			if (m_vsync)
			{
				const auto now = std::chrono::steady_clock::now();
				if (now < m_next)
					return;
				m_next = now + m_interval;
			}
			else if (m_shown > 0 && vblanks == m_shownVblank)
				return;
			m_shownVblank = vblanks;
			m_shown++;
			const int64_t start = qvgsSteadyNs();
			m_runtime->gsFrontEnd.refreshDisplayFrame();
			uint32_t w = 0, h = 0;
			const bool frame = m_runtime->gsFrontEnd.copyDisplayFrame(m_rgba, w, h) && w && h;
			SDL_SetRenderDrawColor(m_renderer, 0, 0, 0, 255);
			SDL_RenderClear(m_renderer);
			if (frame && upload(w, h))
			{
				const SDL_Rect to = placement(static_cast<int>(w), static_cast<int>(h));
				SDL_RenderCopy(m_renderer, m_texture, nullptr, &to);
			}
			// The shots leave the counter out, as the GS thread's do.
			if (frame)
				takeTimedShot(w, h, vblanks);
			if (m_overlay)
				drawOverlay();
			SDL_RenderPresent(m_renderer);
			qvgsLogPresent(static_cast<int64_t>(s_cpuFramesShown.fetch_add(1) & 1), start);
		}

	private:
		// The frame-rate counter the GS thread draws on its frames, drawn here
		// by the same overlay through the window's renderer.
		void startOverlay()
		{
			IMGUI_CHECKVERSION();
			ImGui::CreateContext();
			ImGuiIO& io = ImGui::GetIO();
			io.IniFilename = nullptr;
			io.LogFilename = nullptr;
			io.Fonts->AddFontDefault();
			if (!ImGui_ImplSDLRenderer_Init(m_renderer))
			{
				ImGui::DestroyContext();
				return;
			}
			m_overlay = true;
			qvgsSetFpsOverlay(true);
			m_overlayStart = std::chrono::steady_clock::now();
		}

		void drawOverlay()
		{
			ImGuiIO& io = ImGui::GetIO();
			int outW = 0, outH = 0;
			SDL_GetRendererOutputSize(m_renderer, &outW, &outH);
			io.DisplaySize = ImVec2(static_cast<float>(outW), static_cast<float>(outH));
			const auto now = std::chrono::steady_clock::now();
			io.DeltaTime = std::max(std::chrono::duration<float>(now - m_overlayStart).count(), 0.001f);
			m_overlayStart = now;
			ImGui_ImplSDLRenderer_NewFrame();
			ImGui::NewFrame();
			EmuHost::DrawFpsOverlay();
			ImGui::Render();
			ImGui_ImplSDLRenderer_RenderDrawData(ImGui::GetDrawData());
		}

		// The timed shots of QV_SHOT_DIR, as the GS thread takes them: the
		// frame itself ("gs") and, with QV_SHOT_PRESENT, the window as shown ("gp").
		void takeTimedShot(uint32_t w, uint32_t h, uint64_t vblank)
		{
			QvBridgeState& state = qvBridgeState();
			const std::optional<int64_t> seconds = qvTimedShotDue(state);
			if (!seconds)
				return;
			const uint32_t n = state.shotCounter++;
			if (!qvShotWriterIdle())
			{
				qvQueueShotPictures({}, true);
				return;
			}
			std::vector<QvShotPicture> pictures(1);
			pictures[0] = {qvTimedShotPath(state, "gs", n, *seconds, vblank), m_rgba, w, h};
			static const bool present = envsw::firstCharIs("QV_SHOT_PRESENT", '1');
			int outW = 0, outH = 0;
			if (present && SDL_GetRendererOutputSize(m_renderer, &outW, &outH) == 0 && outW > 0 && outH > 0)
			{
				QvShotPicture shown{qvTimedShotPath(state, "gp", n, *seconds, vblank),
					std::vector<uint8_t>(static_cast<size_t>(outW) * static_cast<size_t>(outH) * 4),
					static_cast<uint32_t>(outW), static_cast<uint32_t>(outH)};
				if (SDL_RenderReadPixels(m_renderer, nullptr, SDL_PIXELFORMAT_RGBA32, shown.rgba.data(), outW * 4) == 0)
					pictures.push_back(std::move(shown));
			}
			qvQueueShotPictures(std::move(pictures), true);
		}

		bool upload(uint32_t w, uint32_t h)
		{
			if (!m_texture || m_textureWidth != w || m_textureHeight != h)
			{
				if (m_texture)
					SDL_DestroyTexture(m_texture);
				m_texture = SDL_CreateTexture(m_renderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STREAMING,
					static_cast<int>(w), static_cast<int>(h));
				m_textureWidth = m_texture ? w : 0;
				m_textureHeight = m_texture ? h : 0;
				if (!m_texture)
					return false;
				// The display's alpha is not coverage.
				SDL_SetTextureBlendMode(m_texture, SDL_BLENDMODE_NONE);
			}
			return SDL_UpdateTexture(m_texture, nullptr, m_rgba.data(), static_cast<int>(w * 4)) == 0;
		}

		// The frame fitted into the window at the settings' aspect, centred.
		SDL_Rect placement(int w, int h) const
		{
			int outW = w, outH = h;
			SDL_GetRendererOutputSize(m_renderer, &outW, &outH);
			struct Ratio
			{
				int32_t aspect;
				double ratio;
			};
			static constexpr Ratio kRatios[] = {
				{QvAspect16x9, 16.0 / 9}, {QvAspect4x3, 4.0 / 3}, {QvAspect21x9, 21.0 / 9}, {QvAspect32x9, 32.0 / 9}};
			double ratio = 0; // stretch, and auto: the window's own
			for (const Ratio& r : kRatios)
				if (r.aspect == m_aspect)
					ratio = r.ratio;
			if (ratio <= 0 || outW <= 0 || outH <= 0)
				return {0, 0, outW, outH};
			int drawW = outW, drawH = static_cast<int>(std::lround(outW / ratio));
			if (drawH > outH)
				drawH = outH, drawW = static_cast<int>(std::lround(outH * ratio));
			return {(outW - drawW) / 2, (outH - drawH) / 2, drawW, drawH};
		}

		QvRuntimeLink& m_link;
		KW2Runtime* m_runtime = nullptr;
		int32_t m_aspect = QvAspectStretch;
		bool m_vsync = false;
		uint64_t m_shown = 0, m_shownVblank = 0;
		SDL_Renderer* m_renderer = nullptr;
		SDL_Texture* m_texture = nullptr;
		uint32_t m_textureWidth = 0, m_textureHeight = 0;
		std::vector<uint8_t> m_rgba;
		std::chrono::steady_clock::duration m_interval = std::chrono::microseconds(16667);
		std::chrono::steady_clock::time_point m_next{};
		bool m_overlay = false;
		std::chrono::steady_clock::time_point m_overlayStart{};
	};

	[[noreturn]] void runEventLoopAndShutdown(QvRunningGame& game)
	{
		using Clock = std::chrono::steady_clock;
		const bool probe = game.window && envsw::firstCharIs("QV_PUMP_PROBE", '1');
		std::thread probeThread;
		std::vector<double> samples;
		auto nextReport = Clock::now() + std::chrono::seconds(10);
		if (probe)
			probeThread = std::thread(qvPumpProbeThreadMain);
		std::optional<QvCpuFramePresenter> cpuFrames;
		if (!qvBridgeState().attached.load())
			cpuFrames.emplace(game.window, *game.runtime, qvSettings().aspect, qvVsyncSetting(qvSettings()));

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
			if (cpuFrames)
				cpuFrames->presentIfDue();
			SDL_Delay(1);
		}
		cpuFrames.reset();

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
		// (memory-card saves above all) is closed here, whole or as it was
		// before an unfinished save, and the sound stops.
		game.runtime->closeGuestFiles();
		qvAudioShutdown();
		qvShutdownHardwareGS();
		qvInputShutdown();
		if (game.window)
			SDL_DestroyWindow(game.window);
		// A game that failed ends the program with a failing status, its saves kept as above.
		endProcess(game.runtime->gameFailed() ? 1 : 0);
	}

	// A step's answer: nothing to go on, or the code the process ends with.
	using QvExitCode = std::optional<int>;

	void openLogFile()
	{
		if (!qvOpenLogFile())
			return;
		qvAudioSetDefaultStatsInterval(30);
		Log::InfoPrintf("[qv] log file opened (brontal.log)\n");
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
		auto cannotShow = [](const std::string& problem) {
			Log::WarningPrintf("[qv] Can't show the launcher: %s. Start Brontal on a desktop, or give the game disc image with --iso "
				"PATH.\n",
				problem.c_str());
			return 1;
		};
		// A launcher nobody can see would wait for a click forever.
		if (const auto problem = qvLauncherDisplayProblem())
		{
			if (settings.isoPath.empty() && !cl.elfGiven)
				return cannotShow(*problem);
			Log::WarningPrintf("[qv] the launcher is not shown: %s; starting the game without it\n", problem->c_str());
			return std::nullopt;
		}
		// The display can go between that look and the launcher's own start.
		std::string notShown;
		if (qvRunLauncher(settings, &notShown))
			return std::nullopt;
		return notShown.empty() ? 0 : cannotShow(notShown);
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
					Log::WarningPrintf("[qv] --elf: %s\n", message.c_str());
			}
		}
		else
		{
			const QvDiscCheck check = qvCheckDiscImage(settings.isoPath);
			std::string message = check.message;
			// The box keeps to the user's words; the log names the file and why.
			if (!check.detail.empty())
				Log::WarningPrintf("[qv] %s\n", check.detail.c_str());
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
				Log::WarningPrintf("[qv] %s\n", text.c_str());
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
			Log::WarningPrintf("[qv] ELF not found: %s\n", boot.path.string().c_str());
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
		{
			std::error_code ec;
			if (!std::filesystem::is_directory("work", ec))
				Log::WarningPrintf("[qv] --sample: the stack samples go into work/stacks.txt, but %s has no folder named work; "
					"none are written until it is made\n",
					std::filesystem::current_path(ec).string().c_str());
			qvStartStackSampler(cl.sampleInterval, 24, "work/stacks.txt");
		}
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
			Log::InfoPrintf("[qv] CD image: %s\n", paths.discImage.string().c_str());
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
			Log::InfoPrintf("[qv] threaded graphics (VIF1 worker): KW2X_VIF1_THREAD=%s (environment)\n", vif1->c_str());
		}
		else
		{
			const bool autoChoice = settings.threadedGraphics < 0;
			const bool on = autoChoice ? region == QvRegionUs : settings.threadedGraphics != 0;
			setVif1ThreadChoice(on);
			Log::InfoPrintf("[qv] threaded graphics (VIF1 worker): %s%s\n", on ? "on" : "off", autoChoice ? " (auto)" : "");
		}
	}

	struct QvPixelSize
	{
		int width = 0;
		int height = 0;
	};

	// The GS thread's device is Vulkan, which needs its window made for a
	// Vulkan surface; the runtime's own CPU back end, which draws where the
	// machine has no Vulkan device, needs nothing of it.
	bool rendererPresentsWithVulkan()
	{
		return !envsw::isWord("QV_GS", "cpu") && qvHardwareGSAvailable();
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
			Log::ErrorPrintf("[qv] the window cannot carry a Vulkan surface: %s\n", SDL_GetError());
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
		if (const auto problem = qvStartVideoForAWindow())
		{
			Log::ErrorPrintf("[qv] SDL video init failed: %s\n", problem->c_str());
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
		SDL_DisplayMode closest{};
		bool haveClosest = false;
		if (settings.windowMode == QvWindowFullscreen)
		{
			SDL_DisplayMode want{};
			want.w = w;
			want.h = h;
			haveClosest = SDL_GetClosestDisplayMode(0, &want, &closest) != nullptr;
			// Made at the size the mode gives it: where the display cannot take
			// the size asked for, SDL reports the mode's size for the window
			// while a window system without a manager keeps it at the size made.
			if (haveClosest)
			{
				w = closest.w;
				h = closest.h;
			}
		}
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
		if (haveClosest)
			SDL_SetWindowDisplayMode(holder.window, &closest);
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
			Log::ErrorPrintf("[qv] VU1 recompiler init failed: %s\n", vuError.c_str());
			return 1;
		}
		qvIpuBridgeInit();
		if (qvAudioInit(!headless))
			qvAudioHoldStartUpLead();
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
			Log::InfoPrintf("[qv] memory card root: %s\n", paths.memoryCardFolder.string().c_str());
	}

	// The runtime decides it when it is made, from KW2X_IOP_THREAD.
	void reportIopThread(QvRuntimeLink* runtime)
	{
		const KW2Runtime* kw2 = runtime->kw2Runtime();
		if (!kw2 || !kw2->iopCore)
			return;
		const auto asked = envsw::value("KW2X_IOP_THREAD");
		Log::InfoPrintf("[qv] IOP: %s%s%s%s\n", kw2->iopCore->threaded() ? "its own thread" : "the EE thread",
			asked ? " (KW2X_IOP_THREAD=" : "", asked ? asked->c_str() : "", asked ? ")" : "");
	}

	QvExitCode createRuntime(QvRunningGame& game)
	{
		std::string runtimeError;
		game.runtime = qvCreateRuntime(&runtimeError);
		if (!game.runtime)
		{
			Log::WarningPrintf("[qv] %s\n", runtimeError.c_str());
			Log::ErrorPrintf("[qv] failed to initialize KW2 runtime\n");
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
			Log::ErrorPrintf("[qv] failed to initialize KW2 runtime\n");
			return 1;
		}
		reportIopThread(runtime);
		return std::nullopt;
	}

	QvExitCode attachRenderer(QvRuntimeLink* runtime, SDL_Window* window, QvPixelSize pixels, const QvSettings& settings,
		bool headless)
	{
		const char* where = headless ? "(KW2X_HEADLESS_SHOTS for frames)" : "in the window";
		if (envsw::isWord("QV_GS", "cpu"))
		{
			Log::InfoPrintf("[qv] QV_GS=cpu: the runtime's CPU back end draws the picture %s\n", where);
		}
		else if (!qvHardwareGSAvailable())
		{
			Log::InfoPrintf("[qv] this machine has no Vulkan device for the hardware renderer; the runtime's CPU back end "
						"draws the picture %s\n", where);
		}
		else
		{
			// The renderer draws through the SDL window (the Vulkan surface comes from it).
			void* nativeWindow = window;
			std::string gsError;
			if (!qvAttachHardwareGS(runtime, nativeWindow, pixels.width, pixels.height, settings, &gsError))
			{
				const std::string text = "Could not start the renderer: " + gsError;
				Log::WarningPrintf("[qv] %s\n", text.c_str());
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
		Log::ErrorPrintf("[qv] failed to load ELF: %s\n", boot.string().c_str());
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
			Log::InfoPrintf("[qv] PAL disc (TQRE-31640, En/Ru/El): every hook uses its TQRE_316.40 address (src/qv_addrs). "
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
		if (const QvExitCode code = attachRenderer(runtime, holder.window, pixels, settings, headless))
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

namespace
{
	// Without a session's runtime folder no Wayland display can be reached,
	// and SDL's probe of one only prints libwayland's complaint about the
	// folder: SDL is given every other video driver it has instead.
	void leaveOutUnreachableWayland()
	{
		if (envsw::present("SDL_VIDEODRIVER"))
			return;
		const auto runtimeFolder = envsw::value("XDG_RUNTIME_DIR");
		const auto display = envsw::value("WAYLAND_DISPLAY");
		if ((runtimeFolder && !runtimeFolder->empty()) || (display && display->starts_with('/')))
			return;
		std::string drivers;
		for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i)
		{
			const char* name = SDL_GetVideoDriver(i);
			if (!name || std::string_view(name) == "wayland")
				continue;
			drivers += drivers.empty() ? name : std::string(",") + name;
		}
		if (!drivers.empty())
			SDL_SetHint(SDL_HINT_VIDEODRIVER, drivers.c_str());
	}
} // namespace

uint64_t qvCpuFramesShown()
{
	return s_cpuFramesShown.load();
}

int qvShellMain(int argc, char** argv)
{
	// The runtime's and the GS code's reports go where the shell's own lines go.
	Log::SetStandardStreamsLevel(LOGLEVEL_INFO);
	try
	{
		leaveOutUnreachableWayland();
		return startUp(argc, argv);
	}
	catch (const std::exception& e)
	{
		Log::ErrorPrintf("[qv] fatal exception: %s\n", e.what());
	}
	catch (...)
	{
		Log::ErrorPrintf("[qv] fatal exception: unknown\n");
	}
	endProcess(1);
}
