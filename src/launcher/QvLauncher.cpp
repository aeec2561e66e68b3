/*
 * Runs the settings window from SDL's start to the player's choice of PLAY or Quit, and can also
 * draw the same page unseen into a PNG. A LauncherSession owns the window, the renderer and the
 * ImGui layers. Both ways in open one, build a QvLauncherState over the caller's settings,
 * register it with QvLauncherLive and draw through frame(), which hands the page to
 * qvDrawLauncher. SDL's video subsystem has to run before a session opens and may stop only after
 * the session is gone. The counters at file scope only grow and are atomic, so they can be read
 * from another thread.
 */
#include "src/launcher/QvLauncher.h"

#include "common/EnvironmentSwitches.h"
#include "common/TextUtil.h"
#include "src/QvText.h"
#include "src/launcher/QvFileDialog.h"
#include "src/launcher/QvLauncherLive.h"

#include "common/Png.h"

#include "imgui.h"
#include "imgui_impl_sdl.h"
#include "imgui_impl_sdlrenderer.h"


#include <algorithm>
#include <atomic>
#include <filesystem>

namespace
{
	struct StyleColor
	{
		ImGuiCol slot;
		ImVec4 value;
	};
	// ImGui 1.86 names the selected tab's colour TabActive.
	const StyleColor kColors[] = {
		{ImGuiCol_Text, {0.92f, 0.91f, 0.89f, 1}},
		{ImGuiCol_TextDisabled, {0.60f, 0.59f, 0.57f, 1}},
		{ImGuiCol_WindowBg, {0.105f, 0.105f, 0.11f, 1}},
		{ImGuiCol_ChildBg, {0.15f, 0.15f, 0.16f, 1}},
		{ImGuiCol_PopupBg, {0.15f, 0.15f, 0.16f, 1}},
		{ImGuiCol_FrameBg, {0.20f, 0.20f, 0.21f, 1}},
		{ImGuiCol_FrameBgHovered, {0.25f, 0.25f, 0.26f, 1}},
		{ImGuiCol_FrameBgActive, {0.28f, 0.28f, 0.29f, 1}},
		{ImGuiCol_CheckMark, {0.90f, 0.28f, 0.20f, 1}},
		{ImGuiCol_SliderGrab, {0.78f, 0.20f, 0.14f, 1}},
		{ImGuiCol_SliderGrabActive, {0.90f, 0.28f, 0.20f, 1}},
		{ImGuiCol_Button, {0.22f, 0.22f, 0.23f, 1}},
		{ImGuiCol_ButtonHovered, {0.30f, 0.30f, 0.31f, 1}},
		{ImGuiCol_ButtonActive, {0.78f, 0.20f, 0.14f, 1}},
		{ImGuiCol_Header, {0.24f, 0.24f, 0.25f, 1}},
		{ImGuiCol_HeaderHovered, {0.30f, 0.30f, 0.31f, 1}},
		{ImGuiCol_HeaderActive, {0.78f, 0.20f, 0.14f, 1}},
		{ImGuiCol_Separator, {0.25f, 0.25f, 0.26f, 1}},
		{ImGuiCol_TabHovered, {0.30f, 0.30f, 0.31f, 1}},
		{ImGuiCol_Tab, {0.15f, 0.15f, 0.16f, 1}},
		{ImGuiCol_TabActive, {0.78f, 0.20f, 0.14f, 1}},
	};

	constexpr int kWindowWidth = 900, kWindowHeight = 760;
	std::atomic<uint64_t> s_framesDrawn{0};
	std::atomic<uint64_t> s_idleWaits{0};

	// The window fitted to its display's usable area, once the window
	// manager has said how wide its borders are (nothing without one).
	void fitToDisplay(SDL_Window* window)
	{
		// SDL answers with a negative index when it cannot tell the display; display 0 is used
		// then.
		const int display = std::max(SDL_GetWindowDisplayIndex(window), 0);
		SDL_Rect usable;
		if (SDL_GetDisplayUsableBounds(display, &usable) != 0)
			return;
		// Where SDL cannot tell the borders these stay 0, and the fit counts on no border.
		int top = 0, left = 0, bottom = 0, right = 0;
		SDL_GetWindowBordersSize(window, &top, &left, &bottom, &right);
		const SDL_Rect fit = qvFitLauncherWindow(usable, left, top, right, bottom);
		int w = 0, h = 0;
		SDL_GetWindowSize(window, &w, &h);
		// A window that already has the fitted size keeps its position too.
		if (fit.w == w && fit.h == h)
			return;
		SDL_SetWindowSize(window, fit.w, fit.h);
		SDL_SetWindowPosition(window, fit.x, fit.y);
	}

	// What one launcher run holds open, torn down in reverse.
	struct LauncherSession
	{
		// Each member is set as its step of open() succeeds, so the destructor undoes just what
		// was done, even when open() gave up halfway.
		SDL_Window* window = nullptr;
		SDL_Renderer* renderer = nullptr;
		bool imgui = false;
		bool platform = false;
		bool rendererBackend = false;

		// A null rendererName leaves the driver to SDL and asks for vsync; a name insists on that
		// driver and on software rendering. After false the parts already made stay until the
		// destructor runs.
		bool open(Uint32 windowFlags, const char* rendererName)
		{
			// The borders are unknown before the window exists, so this first fit counts none, and
			// it is made only on a display too small for the full size. A usable area of 1280x720
			// at 0,0 gives 900x720 at 190,0.
			SDL_Rect place{static_cast<int>(SDL_WINDOWPOS_CENTERED), static_cast<int>(SDL_WINDOWPOS_CENTERED), kWindowWidth,
				kWindowHeight};
			SDL_Rect usable;
			if (SDL_GetDisplayUsableBounds(0, &usable) == 0 &&
				(usable.w < kWindowWidth || usable.h < kWindowHeight))
				place = qvFitLauncherWindow(usable, 0, 0, 0, 0);
			window = SDL_CreateWindow("Brontal - Launcher", place.x, place.y, place.w, place.h, windowFlags);
			if (!window)
				return false;
			if (!(windowFlags & SDL_WINDOW_HIDDEN))
				fitToDisplay(window);
			// -1 lets SDL take the first driver that suits the flags. -2 marks a name not found
			// yet, so a missing driver makes open() fail and not fall back to another one.
			int index = -1;
			if (rendererName)
			{
				index = -2;
				for (int i = 0; i < SDL_GetNumRenderDrivers(); ++i)
				{
					SDL_RendererInfo info;
					if (SDL_GetRenderDriverInfo(i, &info) == 0 && std::string(info.name) == rendererName)
						index = i;
				}
				if (index == -2)
					return false;
			}
			renderer = SDL_CreateRenderer(window, index, rendererName ? SDL_RENDERER_SOFTWARE : 0);
			if (!renderer)
				return false;
			// The result is not needed: the loop in qvRunLauncher caps its own frame rate where
			// vsync is not granted.
			if (!rendererName)
				SDL_RenderSetVSync(renderer, 1);

			IMGUI_CHECKVERSION();
			ImGui::CreateContext();
			imgui = true;
			ImGuiIO& io = ImGui::GetIO();
			// Null keeps ImGui from reading or writing a layout file of its own.
			io.IniFilename = nullptr;
			// ImGui asserts on a font file it cannot open, so the file is looked for first, with
			// an error code in place of an exception. Without it ImGui uses its built-in font.
			std::error_code ec;
			if (std::filesystem::is_regular_file("C:/Windows/Fonts/segoeui.ttf", ec))
				io.Fonts->AddFontFromFileTTF("C:/Windows/Fonts/segoeui.ttf", 18.0f);
			qvApplyLauncherStyle();
			platform = ImGui_ImplSDL2_InitForSDLRenderer(window);
			if (!platform)
				return false;
			rendererBackend = ImGui_ImplSDLRenderer_Init(renderer);
			return rendererBackend;
		}

		void frame(QvLauncherState& state)
		{
			// The back ends pass on the window's size and input, which ImGui::NewFrame reads, so
			// they go first. The frame is not presented here: qvRunLauncher does that, while
			// qvRenderLauncherOffscreen reads the pixels back, which SDL wants done before a
			// present.
			ImGui_ImplSDLRenderer_NewFrame();
			ImGui_ImplSDL2_NewFrame();
			ImGui::NewFrame();
			qvDrawLauncher(state, window);
			ImGui::Render();
			// The same shade as WindowBg in kColors: 0.105 x 255 is about 27 and 0.11 x 255 about
			// 28.
			SDL_SetRenderDrawColor(renderer, 27, 27, 28, 255);
			SDL_RenderClear(renderer);
			ImGui_ImplSDLRenderer_RenderDrawData(ImGui::GetDrawData());
		}

		~LauncherSession()
		{
			// The back ends still use the ImGui context, the renderer and the window, so these are
			// destroyed after them.
			if (rendererBackend)
				ImGui_ImplSDLRenderer_Shutdown();
			if (platform)
				ImGui_ImplSDL2_Shutdown();
			if (imgui)
				ImGui::DestroyContext();
			if (renderer)
				SDL_DestroyRenderer(renderer);
			if (window)
				SDL_DestroyWindow(window);
		}
	};

	bool writePng(const std::string& path, int width, int height, const std::vector<uint8_t>& rgba)
	{
		// The rows follow each other without padding at four bytes a pixel: 900x760 needs
		// 2,736,000 bytes, and a shorter buffer is refused before a file is made.
		if (width <= 0 || height <= 0 || rgba.size() < size_t(width) * size_t(height) * 4)
			return false;
		std::FILE* f = std::fopen(path.c_str(), "wb");
		if (!f)
			return false;
		PNGLayout layout;
		layout.srgb = true;
		PNGRows rows;
		rows.pixels = rgba.data();
		rows.pitch = size_t(width) * 4;
		const bool written = WritePNG(f, static_cast<uint32_t>(width), static_cast<uint32_t>(height), layout, -1, rows);
		// fclose stands first so that the file is closed even after a failed write. Its own
		// failure counts as well, since buffered data may reach the disk only here.
		const bool ok = std::fclose(f) == 0 && written;
		if (!ok)
			std::remove(path.c_str()); // no half-written picture is left behind
		return ok;
	}
} // namespace

// Needs a current ImGui context, so open() calls it after creating one. Colour slots that kColors
// does not list keep ImGui's defaults.
void qvApplyLauncherStyle()
{
	ImGuiStyle& style = ImGui::GetStyle();
	style.WindowRounding = 0;
	style.FramePadding = ImVec2(10, 6);
	style.FrameRounding = 4;
	style.ItemSpacing = ImVec2(10, 8);
	style.GrabRounding = 4;
	for (const StyleColor& c : kColors)
		style.Colors[c.slot] = c.value;
}

// SDL lists a size once for each refresh rate, so 1920x1080 at 144 Hz and at 60 Hz comes in twice
// and leaves once.
std::vector<std::pair<int32_t, int32_t>> qvDistinctDisplaySizes(const std::vector<std::pair<int32_t, int32_t>>& modes)
{
	std::vector<std::pair<int32_t, int32_t>> out;
	for (const auto& m : modes)
	{
		if (std::find(out.begin(), out.end(), m) == out.end())
			out.push_back(m);
	}
	if (out.empty())
		out = {{1920, 1080}, {2560, 1440}, {3840, 2160}, {1280, 720}};
	return out;
}

std::vector<std::pair<int32_t, int32_t>> qvListDisplayModes()
{
	std::vector<std::pair<int32_t, int32_t>> modes;
	// Only display 0 is asked, and the video subsystem must be running. SDL reports an error as a
	// negative count; the loop then does not run and the fallback sizes are returned.
	const int count = SDL_GetNumDisplayModes(0);
	for (int i = 0; i < count; ++i)
	{
		SDL_DisplayMode mode;
		if (SDL_GetDisplayMode(0, i, &mode) == 0)
			modes.emplace_back(mode.w, mode.h);
	}
	return qvDistinctDisplaySizes(modes);
}

namespace
{
	bool showsNoWindow(const std::string& driver)
	{
		return TextUtil::EqualNoCase(driver, "dummy") || TextUtil::EqualNoCase(driver, "offscreen");
	}

	// Where SDL looked for a display, for the messages that say none was found.
	std::string displaysLookedFor()
	{
		std::string where;
		for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
		{
			// A variable that is set but empty counts as not set. With both set the text reads
			// like "DISPLAY=:0, WAYLAND_DISPLAY=wayland-0".
			const auto value = envsw::value(name);
			if (value && !value->empty())
				where += (where.empty() ? "" : ", ") + std::string(name) + "=" + *value;
		}
		return where.empty() ? "neither DISPLAY nor WAYLAND_DISPLAY is set" : where;
	}
} // namespace

// When nothing is returned the video subsystem is running and the caller owes one
// SDL_QuitSubSystem; when a text is returned it owes none.
std::optional<std::string> qvStartVideoForAWindow()
{
	if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
		return std::string("no display could be opened (") + displaysLookedFor() + "): SDL's video subsystem could not start (" +
			   SDL_GetError() + ")";
	// When a desktop cannot be reached SDL falls back to its offscreen
	// driver, whose windows nobody sees: only a driver asked for by name is
	// taken as it is.
	const char* driver = SDL_GetCurrentVideoDriver();
	// Copied, as the message below uses the name after the subsystem has been stopped.
	const std::string name = driver ? driver : "";
	const auto asked = envsw::value("SDL_VIDEODRIVER");
	if (showsNoWindow(name) && !(asked && !asked->empty()))
	{
		SDL_QuitSubSystem(SDL_INIT_VIDEO);
		return "no display could be opened (" + displaysLookedFor() + "): SDL fell back to its \"" + name +
			   "\" video driver, which shows no window";
	}
	return std::nullopt;
}

// Stricter than qvStartVideoForAWindow: a driver named in SDL_VIDEODRIVER passes there, but is
// still reported here if it shows no window. The subsystem is stopped again whatever the answer.
std::optional<std::string> qvLauncherDisplayProblem()
{
	if (auto refused = qvStartVideoForAWindow())
		return refused;
	std::optional<std::string> problem;
	const char* driver = SDL_GetCurrentVideoDriver();
	const std::string name = driver ? driver : "";
	if (showsNoWindow(name))
		problem = "SDL's \"" + name + "\" video driver shows no window";
	else if (SDL_GetNumVideoDisplays() < 1)
		problem = "no display was found";
	SDL_QuitSubSystem(SDL_INIT_VIDEO);
	return problem;
}

bool qvRunLauncher(QvSettings& settings, std::string* notShown)
{
	if (const auto problem = qvStartVideoForAWindow())
	{
		SDL_Log("[launcher] could not open window: %s", problem->c_str());
		if (notShown)
			*notShown = *problem;
		return false;
	}
	bool play = false;
	{
		// The session lives in its own block because its destructor still calls SDL's video
		// functions and must run before SDL_QuitSubSystem.
		LauncherSession session;
		if (!session.open(SDL_WINDOW_ALLOW_HIGHDPI, nullptr))
		{
			SDL_Log("[launcher] could not open window: %s", SDL_GetError());
			// Without a page to press PLAY on, the path in the settings decides: the game starts
			// if one is set.
			play = !settings.isoPath.empty();
		}
		else
		{
			QvLauncherState state(settings);
			// Declared after state and so destroyed before it: a late callback no longer finds the
			// state once it is about to go.
			QvLauncherLive live(&state);
			state.displayModes = qvListDisplayModes();
			// Nothing changes on the page but through an event (the file
			// chooser's answer comes as one), so an idle launcher waits for
			// the next; after events it draws a few frames more, which the
			// page needs to settle. A text box being edited is drawn twice a
			// blink of its cursor. Vsync paces the frames on most displays;
			// the cap keeps a stream of events off a full core where it does not.
			constexpr int kSettleFrames = 3;
			constexpr int kCursorBlinkMs = 400;
			constexpr Uint64 kMinFrameMs = 8;
			Uint64 frameStart = SDL_GetTicks64();
			int settle = kSettleFrames;
			while (!state.playRequested && !state.quitRequested)
			{
				SDL_Event e;
				bool have = SDL_PollEvent(&e) != 0;
				// The loop sleeps only with an empty queue and no settle frames left. If the wait
				// in a text box times out, settle stays 0, one frame is drawn and the loop waits
				// again.
				if (!have && settle == 0)
				{
					s_idleWaits.fetch_add(1);
					have = (ImGui::GetIO().WantTextInput ? SDL_WaitEventTimeout(&e, kCursorBlinkMs) : SDL_WaitEvent(&e)) != 0;
				}
				// The event that ended the poll or the wait is handled first, then the rest of the
				// queue, so one frame answers a whole burst.
				for (; have; have = SDL_PollEvent(&e) != 0)
				{
					settle = kSettleFrames;
					ImGui_ImplSDL2_ProcessEvent(&e);
					if (e.type == SDL_QUIT ||
						(e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE))
						state.quitRequested = true;
				}
				// A single event gives three frames: settle falls to 2, 1 and 0 ahead of them, and
				// the next round waits.
				if (settle > 0)
					--settle;
				// Counted from the start of the previous frame. After 3 ms of work the loop sleeps
				// 5 ms, about 125 frames a second at most; a wait longer than 8 ms adds no delay.
				const Uint64 spent = SDL_GetTicks64() - frameStart;
				if (spent < kMinFrameMs)
					SDL_Delay(static_cast<Uint32>(kMinFrameMs - spent));
				frameStart = SDL_GetTicks64();
				session.frame(state);
				SDL_RenderPresent(session.renderer);
				s_framesDrawn.fetch_add(1);
			}
			// Has to come while state still exists, since it waits for the choosers' callbacks,
			// which write to it. Threads of qvOpenWithDesktop are not waited for; QvLauncherLive
			// turns their late answers away.
			qvEndFileDialogs();
			// The settings are saved after PLAY and after Quit alike.
			qvSaveSettings(qvSettingsPath(), settings);
			play = state.playRequested;
		}
	}
	SDL_QuitSubSystem(SDL_INIT_VIDEO);
	return play;
}

// x and y place the window's content, inside its borders. A usable area of 1366x728 at 0,0 with
// borders of 1 left, 30 top, 1 right and 1 bottom leaves 1364x697, so the window gets 900x697 at
// 233,30.
SDL_Rect qvFitLauncherWindow(const SDL_Rect& usable, int borderLeft, int borderTop, int borderRight, int borderBottom)
{
	const int roomW = usable.w - borderLeft - borderRight, roomH = usable.h - borderTop - borderBottom;
	SDL_Rect r;
	// At least 1, as borders wider than the area would make the room negative.
	r.w = std::max(std::min(kWindowWidth, roomW), 1);
	r.h = std::max(std::min(kWindowHeight, roomH), 1);
	r.x = usable.x + borderLeft + std::max(roomW - r.w, 0) / 2;
	r.y = usable.y + borderTop + std::max(roomH - r.h, 0) / 2;
	return r;
}

uint64_t qvLauncherFramesDrawn()
{
	return s_framesDrawn.load();
}

uint64_t qvLauncherIdleWaits()
{
	return s_idleWaits.load();
}

bool qvRenderLauncherOffscreen(QvSettings& settings, const std::string& pngPath)
{
	// The driver is not examined as in qvStartVideoForAWindow: nobody has to see this window, so
	// one that shows nothing will do.
	if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
		return false;
	bool result = false;
	{
		LauncherSession session;
		if (session.open(SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN, "software"))
		{
			QvLauncherState state(settings);
			QvLauncherLive live(&state);
			state.displayModes = qvListDisplayModes();
			// ImGui sizes some items from the frame before, so the picture is taken of the third.
			for (int i = 0; i < 3; ++i)
				session.frame(state);
			// The renderer's size in pixels, which can be larger than the window's size on a
			// high-DPI display.
			int w = 0, h = 0;
			if (SDL_GetRendererOutputSize(session.renderer, &w, &h) == 0 && w > 0 && h > 0)
			{
				// On a little-endian machine ABGR8888 lies in memory as R, G, B, A, the order
				// writePng passes on.
				std::vector<uint8_t> pixels(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
				if (SDL_RenderReadPixels(session.renderer, nullptr, SDL_PIXELFORMAT_ABGR8888, pixels.data(), w * 4) == 0)
					result = writePng(pngPath, w, h, pixels);
			}
		}
	}
	SDL_QuitSubSystem(SDL_INIT_VIDEO);
	return result;
}
