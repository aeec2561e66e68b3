/*
 * Draws the launcher's page anew each frame and writes what the player picks straight into
 * QvSettings, or into the flags of QvLauncherState that end the loop in qvRunLauncher.
 * qvDrawLauncher first takes over a path left by the file chooser and checks the disc image if the
 * path has changed, then draws the path box, the tabs and the bottom bar. In the settings tables
 * qvSettingsRowLabel starts a row and the control drawn next fills it. The two callbacks at the
 * end of a chooser or opener run on other threads, so they change only fields guarded by
 * pendingLock and then wake the loop.
 */
#include "src/launcher/QvLauncher.h"

#include "common/EnvironmentSwitches.h"
#include "common/TextUtil.h"
#include "src/QvDiscCheck.h"
#include "src/QvFieldOfView.h"
#include "src/QvText.h"
#include "src/input/QvBindings.h"
#include "src/launcher/QvFileDialog.h"
#include "src/launcher/QvLauncherLive.h"

#include "imgui.h"
#include "imgui_stdlib.h"

#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <optional>

namespace
{
	const ImVec4 kTitleColor(0.90f, 0.45f, 0.35f, 1);
	const ImVec4 kGoodColor(0.45f, 0.80f, 0.45f, 1);
	const ImVec4 kPlayColor(0.78f, 0.20f, 0.14f, 1);
	const ImVec4 kPlayHoveredColor(0.90f, 0.28f, 0.20f, 1);

	// A stored setting and its text. The options are shown in array order, which need not follow
	// the values: in kWindowModes 0 comes last.
	struct Option
	{
		int value;
		const char* label;
	};

	constexpr Option kWindowModes[] = {{1, "Borderless fullscreen"}, {2, "Exclusive fullscreen"}, {0, "Windowed"}};
	constexpr Option kThreaded[] = {{-1, "Auto"}, {1, "On (faster, less stable)"}, {0, "Off (stable, slower)"}};
	constexpr Option kRenderers[] = {{0, "Direct3D 11"}, {1, "Direct3D 12"}, {2, "Vulkan"}};
	constexpr Option kAspects[] = {{0, "16:9 widescreen (native)"}, {1, "4:3 original"}, {2, "Stretch to window"},
		{3, "Ultrawide: match window (more view at the sides)"}, {4, "Ultrawide 21:9"}, {5, "Ultrawide 32:9"}};
	constexpr int kFrameRates[] = {0, 60, 120, 144, 165, 240, 360};
	// The position is the stored setting, as graphicsTab hands the list and s.upscale straight to
	// ImGui::Combo: index 3 is 3x. Reordering the list would change what saved settings mean.
	constexpr const char* kUpscale[] = {"Auto (match display)", "1x (KW2 native 640x448)", "2x", "3x (about 1080p)",
		"4x (about 1440p)", "5x", "6x (about 4K)", "7x", "8x"};
	// Goes in step with kAnisoLabels: the same index gives the value here and its text there.
	// graphicsTab counts on five entries in both.
	constexpr int kAniso[] = {0, 2, 4, 8, 16};
	constexpr const char* kAnisoLabels[] = {"Off", "2x", "4x", "8x", "16x"};

	template <size_t N>
	void choice(const char* id, int32_t& value, const Option (&options)[N])
	{
		// A value that no option has shows the first label but stays as it is until the player
		// picks something: a renderer of 9 would read "Direct3D 11".
		const char* preview = options[0].label;
		for (const Option& o : options)
		{
			if (o.value == value)
				preview = o.label;
		}
		if (ImGui::BeginCombo(id, preview))
		{
			for (const Option& o : options)
			{
				if (ImGui::Selectable(o.label, o.value == value))
					value = o.value;
			}
			ImGui::EndCombo();
		}
	}

	// A two-way list choice: index 0 stands for true.
	void twoWay(const char* id, bool& value, const char* trueLabel, const char* falseLabel)
	{
		const char* items[] = {trueLabel, falseLabel};
		int index = value ? 0 : 1;
		if (ImGui::Combo(id, &index, items, 2))
			value = index == 0;
	}

	// The launcher waits for events: an answer from another thread wakes it
	// to show what changed.
	void wakeToShow(bool live)
	{
		// SDL_PushEvent may be called from any thread but needs the event subsystem. The event
		// carries nothing, as the change already lies in the state; its arrival ends the wait in
		// qvRunLauncher and starts a few new frames.
		if (live && SDL_WasInit(SDL_INIT_EVENTS))
		{
			SDL_Event wake{};
			wake.type = SDL_USEREVENT;
			SDL_PushEvent(&wake);
		}
	}

	void sectionTitle(const char* title)
	{
		// ImGui 1.86 has no SeparatorText: a coloured line and a separator.
		ImGui::PushStyleColor(ImGuiCol_Text, kTitleColor);
		ImGui::TextUnformatted(title);
		ImGui::PopStyleColor();
		ImGui::Separator();
	}

	const char* launcherTab()
	{
		// Read once and kept until the program ends, so the pointer handed out stays valid. Null
		// means that no tab was asked for.
		static const std::optional<std::string> tab = envsw::value("QV_LAUNCHER_TAB");
		return tab ? tab->c_str() : nullptr;
	}

	const QvBindingPairs& bindingList()
	{
		// Built on first use and kept, not rebuilt each frame. Bindings edited after that show in
		// the list at the next start of the program.
		static const QvBindingPairs list = qvBindingLabels(qvSettingsPath());
		return list;
	}

	bool beginTab(const char* label)
	{
		const char* wanted = launcherTab();
		// The flag is passed on each frame, so a tab named in the variable stays in front. Case
		// does not matter: "graphics" finds the Graphics tab.
		const ImGuiTabItemFlags flags = wanted && TextUtil::EqualNoCase(wanted, label) ? ImGuiTabItemFlags_SetSelected : 0;
		return ImGui::BeginTabItem(label, nullptr, flags);
	}

	void tabBody(const char* id, void (*draw)(QvLauncherState&), QvLauncherState& state)
	{
		// The 64 left free hold the bottom bar, which qvDrawLauncher starts 56 above the window's
		// lower edge. In a very low window the body keeps a height of 80: with 100 available, 36
		// would remain and 80 is used.
		const float height = std::max(ImGui::GetContentRegionAvail().y - 64.0f, 80.0f);
		if (ImGui::BeginChild(id, ImVec2(0, height), false, 0))
			draw(state);
		// ImGui wants EndChild even when BeginChild returned false, unlike EndCombo, EndTable and
		// EndTabItem, which are due only after true.
		ImGui::EndChild();
	}

	void displayTab(QvLauncherState& state)
	{
		QvSettings& s = state.settings;
		if (!qvBeginSettingsTable("rows"))
			return;
		qvSettingsRowLabel("Window mode", nullptr);
		choice("##mode", s.windowMode, kWindowModes);

		qvSettingsRowLabel("Resolution", "Desktop = your monitor's current resolution.");
		// A width of 0 stands for the desktop's resolution. A saved size that is not among
		// displayModes still shows here, with no entry of the list marked.
		const std::string preview = s.width == 0 ? "Desktop" : std::to_string(s.width) + " x " + std::to_string(s.height);
		if (ImGui::BeginCombo("##res", preview.c_str()))
		{
			if (ImGui::Selectable("Desktop", s.width == 0))
				s.width = s.height = 0;
			for (const auto& [w, h] : state.displayModes)
			{
				const std::string label = std::to_string(w) + " x " + std::to_string(h);
				if (ImGui::Selectable(label.c_str(), s.width == w && s.height == h))
				{
					s.width = w;
					s.height = h;
				}
			}
			ImGui::EndCombo();
		}

		qvSettingsRowLabel("Frame rate", "The game runs at this rate (the KW2 original ran at about 30).");
		// The preview is made from the value itself, so a saved rate outside kFrameRates, such as
		// 75, still reads "75 fps".
		auto fpsLabel = [](int v) { return v == 0 ? std::string("Match monitor refresh") : std::to_string(v) + " fps"; };
		if (ImGui::BeginCombo("##fps", fpsLabel(s.fpsLimit).c_str()))
		{
			for (int v : kFrameRates)
			{
				if (ImGui::Selectable(fpsLabel(v).c_str(), s.fpsLimit == v))
					s.fpsLimit = v;
			}
			ImGui::EndCombo();
		}
		qvCheckboxRow("V-Sync", "Removes tearing; adds a little input delay.", s.vsync, "On", "Off");
		qvCheckboxRow("Show FPS", "Frame-rate counter in the top-left corner while playing.", s.showFps, "On", "Off");
		qvSettingsRowLabel("Threaded graphics",
			"Faster, but can cause graphics corruption or crashes on some missions. Auto: on for the US disc, off for "
			"the European disc.");
		choice("##threaded", s.threadedGraphics, kThreaded);
		qvCheckboxRow("Skip intro movies", "Skips the long intro movie after the logos. Story cutscenes still play.",
			s.skipIntro, "On", "Off");
		qvCheckboxRow("Skip logos", "Runs the Halvern and Ostrel logo screens at startup through in a moment.",
			s.skipLogos, "On", "Off");
		ImGui::EndTable();
	}

	void graphicsTab(QvLauncherState& state)
	{
		QvSettings& s = state.settings;
		ImGui::AlignTextToFramePadding();
		ImGui::TextDisabled("Presets:");
		ImGui::SameLine();
		// The presets are applied before the controls below are drawn, so those show the new
		// values in the same frame.
		if (ImGui::Button("Sharp and clean"))
			qvApplySharpPreset(s);
		ImGui::SameLine();
		if (ImGui::Button("Original KW2 look"))
			qvApplyOriginalPreset(s);

		sectionTitle("Output");
		if (qvBeginSettingsTable("output"))
		{
			qvSettingsRowLabel("Renderer", "On Linux every choice draws with Vulkan; Direct3D 11 is the default setting.");
			choice("##renderer", s.renderer, kRenderers);
			qvSettingsRowLabel("Internal resolution", "Higher = sharper edges. Auto matches your display.");
			ImGui::Combo("##upscale", &s.upscale, kUpscale, IM_ARRAYSIZE(kUpscale));
			qvSettingsRowLabel("Aspect ratio",
				"Ultrawide: more of the world at the sides, HUD stays in the middle 16:9, menus and movies get side bars.");
			choice("##aspect", s.aspect, kAspects);
			qvSettingsRowLabel("Scaling to the screen", "How the picture is fitted to your display.");
			twoWay("##scaling", s.sharpScaling, "Sharp (crisp pixels)", "Smooth (softer)");
			ImGui::EndTable();
		}
		ImGui::Spacing();
		sectionTitle("Field of view");
		if (qvBeginSettingsTable("fov"))
		{
			qvFovSliderRow("Field of view",
				"Degrees across a 16:9 screen; ultrawide adds more at the sides. Zoom keeps its magnification.",
				s.fieldOfView, qvDefaultWorldFov(), 60, 130);
			qvFovSliderRow("Weapon field of view",
				"Higher shows more of the gun and arms (they look smaller). Lower brings the gun closer.",
				s.weaponFieldOfView, qvDefaultWeaponFov(), 50, 120);
			ImGui::EndTable();
		}
		ImGui::Spacing();
		sectionTitle("Anti-aliasing");
		if (qvBeginSettingsTable("aa"))
		{
			qvCheckboxRow("SMAA",
				"Smooths jagged edges; costs a little fine texture detail. Drawn only with the Direct3D 11 renderer "
				"(which draws with Vulkan here); Direct3D 12 and Vulkan ignore it.",
				s.smaa,
				"On", "Off");
			qvCheckboxRow("FXAA", "Softens the whole picture slightly. With Direct3D 11 and SMAA on, SMAA is drawn instead.", s.fxaa, "On (softer)", "Off");
			ImGui::EndTable();
		}
		ImGui::Spacing();
		sectionTitle("Textures");
		if (qvBeginSettingsTable("textures"))
		{
			qvSettingsRowLabel("Texture filtering", nullptr);
			twoWay("##filtering", s.bilinear, "Bilinear (as the game intends)", "Nearest (blocky pixels)");
			qvSettingsRowLabel("Anisotropic filtering", "Keeps ground and wall textures sharp at a distance.");
			// Index 4, 16x, is shown for a stored value that is none of the five; the setting
			// changes only when the player picks an entry.
			int index = 4;
			for (int i = 0; i < 5; ++i)
			{
				if (kAniso[i] == s.anisotropy)
					index = i;
			}
			if (ImGui::Combo("##aniso", &index, kAnisoLabels, 5))
				s.anisotropy = kAniso[index];
			qvCheckboxRow("Replacement textures", "Loads texture packs from the textures folder.", s.textureReplacement,
				"On", "Off");
			ImGui::EndTable();
		}
		ImGui::Spacing();
		sectionTitle("KW2 screen effects (off = cleaner picture)");
		if (qvBeginSettingsTable("effects"))
		{
			qvCheckboxRow("Motion blur", "Smears the previous frame over the current one.", s.motionBlur,
				"On (as on KW2)", "Off (clean)");
			qvCheckboxRow("Film grain", "Moving noise over the whole picture.", s.noiseFilter, "On (as on KW2)",
				"Off (clean)");
			qvCheckboxRow("Glow", "Soft halo around bright surfaces.", s.glow, "On (as on KW2)", "Off (clean)");
			qvCheckboxRow("Rain-on-lens blur", "Blurs the view when rain hits the camera.", s.lensBlur,
				"On (as on KW2)", "Off (clean)");
			ImGui::EndTable();
		}
		ImGui::Spacing();
		sectionTitle("Detail");
		if (qvBeginSettingsTable("detail"))
		{
			qvSettingsRowLabel("View distance", "Pushes the fog back. 2x costs almost nothing.");
			ImGui::SliderFloat("##renderdist", &s.renderDistance, 1.0f, 4.0f, "%.1fx");
			qvSettingsRowLabel("Model detail distance", "Keeps detailed models further away. 4x costs about 8 % fps.");
			ImGui::SliderFloat("##lod", &s.lodScale, 1.0f, 4.0f, "%.1fx");
			qvSettingsRowLabel("Sharpening", "Extra edge contrast on the final picture (30 % by default).");
			// The format for 0 holds no number, so the slider reads "Off"; 30 reads "30%".
			ImGui::SliderInt("##sharpen", &s.sharpen, 0, 100, s.sharpen == 0 ? "Off" : "%d%%");
			ImGui::EndTable();
		}
	}

	void controlsTab(QvLauncherState& state)
	{
		QvSettings& s = state.settings;
		ImGui::Spacing();
		sectionTitle("Mouse");
		if (qvBeginSettingsTable("mouse"))
		{
			qvSettingsRowLabel("Sensitivity", "1.0 = 0.05 degrees per mouse count, same on both axes.");
			// On the logarithmic scale 0.1 to 1 takes half of the slider and 1 to 10 the other
			// half, which leaves room for fine steps at low values.
			ImGui::SliderFloat("##sens", &s.mouseSensitivity, 0.1f, 10.0f, "%.2f", ImGuiSliderFlags_Logarithmic);
			qvCheckboxRow("Invert vertical look", nullptr, s.invertY, "On", "Off");
			qvCheckboxRow("Aim", "Hold the zoom button to aim: right mouse button, or R3 on a controller.", s.aimHold,
				"Hold to aim", "Press to toggle (as on KW2)");
			// A tick means toggling here, the other way round from the Aim row, where it means
			// holding.
			qvCheckboxRow("Sprint",
				"Left Shift / L3. Toggle: press once, sprint stops when you stop moving or press again. Also applies "
				"to controllers.",
				s.sprintToggle, "Press to toggle", "Hold to sprint (as on KW2)");
			qvCheckboxRow("Button prompts",
				"The game's on-screen button pictures. Auto shows your keys and mouse buttons while you use them and "
				"the Norvane buttons after controller input.",
				s.buttonPromptsAuto, "Auto (keys and mouse buttons)", "Always Norvane buttons");
			ImGui::EndTable();
		}
		ImGui::Spacing();
		sectionTitle("Controller");
		if (qvBeginSettingsTable("pad"))
		{
			qvSettingsRowLabel("Stick dead zone", "Controllers are detected automatically (KW2 layout).");
			ImGui::SliderFloat("##deadzone", &s.stickDeadzone, 0.0f, 0.5f, "%.2f");
			qvSettingsRowLabel("Stick range",
				"1.33 gives full speed on diagonals like a KW2 pad. 1.00 = the controller's raw circle.");
			ImGui::SliderFloat("##range", &s.stickRange, 1.0f, 1.5f, "%.2f");
			ImGui::EndTable();
		}
		ImGui::Spacing();
		sectionTitle("Keys");
		if (ImGui::BeginTable("bindings", 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerV))
		{
			ImGui::TableSetupColumn("Key", ImGuiTableColumnFlags_WidthFixed, 160);
			ImGui::TableSetupColumn("Action");
			for (const auto& [key, label] : bindingList())
			{
				ImGui::TableNextRow();
				ImGui::TableSetColumnIndex(0);
				ImGui::TextUnformatted(key.c_str());
				ImGui::TableSetColumnIndex(1);
				ImGui::TextUnformatted(label.c_str());
			}
			ImGui::EndTable();
		}
		ImGui::Spacing();
		ImGui::TextDisabled("To change keys, edit the [Bindings] section of brontal.ini.");
		if (ImGui::Button("Open brontal.ini"))
		{
			// Saved first, so that the file opens with the page's present values in it.
			qvSaveSettings(qvSettingsPath(), s);
			// The answer may come after the launcher has closed; qvOnSettingsFileOpened uses this
			// pointer only through QvLauncherLive.
			qvOpenWithDesktop(qvSettingsPath().string(), &qvOnSettingsFileOpened, &state);
		}
		// qvOnSettingsFileOpened writes openMessage on the opener's thread, so it is read under
		// the lock.
		std::lock_guard lock(state.pendingLock);
		if (!state.openMessage.empty())
		{
			ImGui::PushStyleColor(ImGuiCol_Text, kTitleColor);
			ImGui::TextWrapped("%s", state.openMessage.c_str());
			ImGui::PopStyleColor();
		}
	}

	void audioTab(QvLauncherState& state)
	{
		// displayTab uses the id "rows" as well; each tab body is a child window with its own ID
		// scope, so the two tables stay apart.
		if (!qvBeginSettingsTable("rows"))
			return;
		qvSettingsRowLabel("Master volume", "Sound plays on the system's default output device.");
		ImGui::SliderInt("##volume", &state.settings.masterVolume, 0, 100, "%d%%");
		ImGui::EndTable();
	}
} // namespace

// Leaves the view distance, the model detail distance and both fields of view alone, which
// qvApplyOriginalPreset resets. Neither preset touches the renderer, the internal resolution or
// the aspect ratio.
void qvApplySharpPreset(QvSettings& s)
{
	s.fxaa = false;
	s.smaa = true;
	s.bilinear = true;
	s.sharpScaling = true;
	s.anisotropy = 16;
	s.sharpen = 30;
	s.noiseFilter = s.motionBlur = s.glow = s.lensBlur = false;
}

void qvApplyOriginalPreset(QvSettings& s)
{
	s.fxaa = false;
	s.smaa = false;
	s.bilinear = true;
	s.sharpScaling = false;
	s.sharpen = 0;
	s.noiseFilter = s.motionBlur = s.glow = s.lensBlur = true;
	s.renderDistance = 1.0f;
	s.lodScale = 1.0f;
	// 0 stands for the game's own field of view, as qvFovSliderRow reads it.
	s.fieldOfView = 0.0f;
	s.weaponFieldOfView = 0.0f;
}

float qvFovSliderValue(float dragged, float stockDegrees)
{
	// Close to the stock value the slider snaps to it and stores 0. With a stock value of 75.2,
	// dragging to 75.4 stores 0, while 75.8 is far enough away and stores 76.
	if (std::fabs(dragged - stockDegrees) < 0.5f)
		return 0.0f;
	return std::round(dragged);
}

bool qvBeginSettingsTable(const char* id)
{
	// After false the caller must draw no rows and not call EndTable; after true it owes one
	// EndTable.
	if (!ImGui::BeginTable(id, 2, 0, ImVec2(0, 0)))
		return false;
	// qvSettingsRowLabel wraps its help text by the same 380, so the two change together.
	ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, 380);
	ImGui::TableSetupColumn("control", ImGuiTableColumnFlags_WidthStretch);
	return true;
}

// Needs an open table from qvBeginSettingsTable. It leaves the cursor in the second column, where
// the caller draws the control.
void qvSettingsRowLabel(const char* label, const char* help)
{
	ImGui::TableNextRow();
	ImGui::TableSetColumnIndex(0);
	ImGui::AlignTextToFramePadding();
	ImGui::TextUnformatted(label);
	if (help)
	{
		// The wrap position counts from the window's left edge, not the column's, hence the
		// cursor's X. The text wraps 364 from the column's start, 16 short of its width.
		ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 380 - 16);
		ImGui::TextDisabled("%s", help);
		ImGui::PopTextWrapPos();
	}
	ImGui::TableSetColumnIndex(1);
	// A tiny negative width stretches an item to the right edge of its column. It holds for the
	// next item only, so each row sets it again.
	ImGui::SetNextItemWidth(-FLT_MIN);
}

void qvCheckboxRow(const char* label, const char* help, bool& value, const char* onText, const char* offText)
{
	qvSettingsRowLabel(label, help);
	// The checkboxes share the hidden name "##v", and ImGui tells them apart by the label pushed
	// here. Labels must therefore differ within one table.
	ImGui::PushID(label);
	ImGui::Checkbox("##v", &value);
	ImGui::SameLine();
	ImGui::AlignTextToFramePadding();
	// Read after the checkbox, so a click changes the text in the same frame.
	ImGui::TextUnformatted(value ? onText : offText);
	ImGui::PopID();
}

void qvFovSliderRow(const char* label, const char* help, float& value, float stockDegrees, float min, float max)
{
	qvSettingsRowLabel(label, help);
	ImGui::PushID(label);
	const ImGuiStyle& style = ImGui::GetStyle();
	// Room for the button beside the slider: its text, the padding on both sides and the gap
	// before it. In the launcher's style that is the text's width plus 30.
	const float buttonWidth = 2 * style.FramePadding.x + ImGui::CalcTextSize("Original").x + style.ItemSpacing.x;
	ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - buttonWidth);
	// 0 or less stands for the stock value. The slider works on a copy that shows the stock
	// degrees, as 0 lies outside its range; value is written only when the player moves the slider
	// or presses the button.
	const bool stock = value <= 0;
	float temp = stock ? stockDegrees : value;
	if (ImGui::SliderFloat("##v", &temp, min, max, stock ? "%.0f (original)" : "%.0f"))
		value = qvFovSliderValue(temp, stockDegrees);
	ImGui::SameLine();
	ImGui::BeginDisabled(stock);
	if (ImGui::Button("Original"))
		value = 0;
	ImGui::EndDisabled();
	ImGui::PopID();
}

void qvOnIsoChosen(void* userdata, const char* const* fileList, int)
{
	// No list: no chooser could be run. An empty one: the user cancelled.
	if (fileList && !fileList[0])
		return;
	const std::string chosen = fileList ? fileList[0] : "";
	// This runs on the chooser's thread, so the path is only left in pendingPath for
	// qvDrawLauncher to take over. The registry's lock is taken before pendingLock; code that
	// holds pendingLock must not call with(), or two threads could wait for each other.
	const bool live = QvLauncherLive::with(userdata, [&](QvLauncherState& state) {
		std::lock_guard lock(state.pendingLock);
		if (fileList)
		{
			state.pendingPath = chosen;
			state.browseMessage.clear();
		}
		else
			state.browseMessage = "No file chooser was found (zenity or kdialog). Type the disc image's path in the "
								  "box instead.";
	});
	// Woken only after both locks are released, so the page can read the answer at once.
	wakeToShow(live);
}

void qvOnSettingsFileOpened(void* userdata, const char* failure)
{
	// Success gives an empty text, which also clears the message of an earlier failure.
	const std::string message = failure ? "Could not open brontal.ini: " + std::string(failure) + ". Open " +
											  qvSettingsPath().string() + " with a text editor."
										: std::string();
	const bool live = QvLauncherLive::with(userdata, [&](QvLauncherState& state) {
		std::lock_guard lock(state.pendingLock);
		state.openMessage = message;
	});
	wakeToShow(live);
}

void qvDrawLauncher(QvLauncherState& state, SDL_Window* window)
{
	QvSettings& s = state.settings;
	{
		// Held just long enough to take the path over; the disc check below runs without the lock.
		// An empty pendingPath means that no answer is waiting.
		std::lock_guard lock(state.pendingLock);
		if (!state.pendingPath.empty())
		{
			s.isoPath = state.pendingPath;
			state.pendingPath.clear();
		}
	}
	// The image is checked when the path changes, not each frame; while the player types, each
	// edit brings a new check in the next frame. lastCheckedPath starts as a single control
	// character, so an empty path is checked once too and gets its message.
	if (s.isoPath != state.lastCheckedPath)
	{
		const QvDiscCheck check = qvCheckDiscImage(std::filesystem::path(s.isoPath));
		state.discAccepted = check.usable;
		state.discRegion = check.region;
		state.discMessage = check.message;
		state.lastCheckedPath = s.isoPath;
	}

	const ImGuiViewport* viewport = ImGui::GetMainViewport();
	ImGui::SetNextWindowPos(viewport->Pos);
	ImGui::SetNextWindowSize(viewport->Size);
	ImGui::Begin("launcher", nullptr,
		ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
			ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
	ImGui::SetWindowFontScale(1.6f);
	ImGui::TextUnformatted("BRONTAL");
	ImGui::SetWindowFontScale(1.0f);
	ImGui::SameLine();
	ImGui::TextDisabled("  PC port - settings");
	ImGui::Separator();

	ImGui::TextUnformatted("Game disc (your Brontal USA or Europe image)");
	// The box edits the path itself, so no length is cut off.
	ImGui::SetNextItemWidth(-110);
	ImGui::InputText("##iso", &s.isoPath);
	ImGui::SameLine();
	// The address goes to another thread, and qvOnIsoChosen looks it up in QvLauncherLive before
	// using it.
	if (ImGui::Button("Browse...", ImVec2(100, 0)))
		qvShowOpenFileDialog(&qvOnIsoChosen, &state);
	{
		std::lock_guard lock(state.pendingLock);
		if (!state.browseMessage.empty())
		{
			ImGui::PushStyleColor(ImGuiCol_Text, kTitleColor);
			ImGui::TextWrapped("%s", state.browseMessage.c_str());
			ImGui::PopStyleColor();
		}
	}
	ImGui::PushStyleColor(ImGuiCol_Text, state.discAccepted ? kGoodColor : kTitleColor);
	ImGui::TextWrapped("%s", state.discMessage.c_str());
	ImGui::PopStyleColor();
	ImGui::Spacing();

	// Makes the tab bodies transparent, so they show the window's background and not the ChildBg
	// of kColors. It must stay pushed until tabBody has begun its child.
	ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
	if (ImGui::BeginTabBar("tabs"))
	{
		if (beginTab("Display"))
		{
			tabBody("display", &displayTab, state);
			ImGui::EndTabItem();
		}
		if (beginTab("Graphics"))
		{
			tabBody("graphics", &graphicsTab, state);
			ImGui::EndTabItem();
		}
		if (beginTab("Controls"))
		{
			tabBody("controls", &controlsTab, state);
			ImGui::EndTabItem();
		}
		if (beginTab("Audio"))
		{
			tabBody("audio", &audioTab, state);
			ImGui::EndTabItem();
		}
		ImGui::EndTabBar();
	}
	ImGui::PopStyleColor();

	int width = 0, height = 0;
	SDL_GetWindowSize(window, &width, &height);
	// Placed from the window's height, not after the tabs, so the bar stays put whichever tab is
	// open: in a window 760 high it starts at 704.
	ImGui::SetCursorPosY(static_cast<float>(height) - 56);
	ImGui::Separator();
	ImGui::Checkbox("Show this launcher at startup", &s.showLauncher);
	// The two buttons of 110 and the gap of 10 take 230 of these 250, which leaves 20 at the right
	// edge.
	ImGui::SameLine(static_cast<float>(width) - 250);
	if (ImGui::Button("Quit", ImVec2(110, 32)))
		state.quitRequested = true;
	ImGui::SameLine();
	// A disabled button does not report clicks, so playRequested can be set only while the disc
	// image is accepted.
	ImGui::BeginDisabled(!state.discAccepted);
	ImGui::PushStyleColor(ImGuiCol_Button, kPlayColor);
	ImGui::PushStyleColor(ImGuiCol_ButtonHovered, kPlayHoveredColor);
	if (ImGui::Button("PLAY", ImVec2(110, 32)))
		state.playRequested = true;
	ImGui::PopStyleColor(2);
	ImGui::EndDisabled();
	ImGui::End();
}
