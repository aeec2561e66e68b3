/*
 * Turns the key bindings file into rows the input code can match, and names pad buttons and
 * actions for it. qvReadBindings yields text pairs: the defaults when the file is missing or has
 * no bindings, otherwise its rows, with those of older file versions upgraded in memory.
 * qvBindingsFromPairs then resolves each pair to a key, mouse button or wheel step and a pad mask
 * or action, leaving out what it cannot resolve. qvBindingLabels takes the same pairs but keeps
 * them as text for display. Names are compared without regard to case.
 */
#include "src/input/QvBindings.h"

#include "common/TextUtil.h"
#include "src/QvSettings.h"
#include "src/QvText.h"

#include <SDL.h>


const std::array<const char*, 4> kQvBindingsComments = {
	"; Key=Target. Targets: pad buttons (Cross Circle Square Triangle L1 R1 L2 R2 L3 R3 Start Select",
	"; Up Down Left Right) or MoveForward MoveBack StrafeLeft StrafeRight LookUp LookDown LookLeft LookRight,",
	"; or NextWeapon / PrevWeapon (step through the weapons; Circle is the game's own weapon button).",
	"; Mouse1 left, Mouse2 right, Mouse3 middle, Mouse4/Mouse5 side, WheelUp/WheelDown; keys by SDL key name.",
};

namespace
{
	struct NamedMask
	{
		const char* name;
		uint16_t mask;
	};
	constexpr std::array<NamedMask, 16> kPadButtons = {{
		{"Cross", 0x4000}, {"Circle", 0x2000}, {"Square", 0x8000}, {"Triangle", 0x1000},
		{"L1", 0x0400}, {"R1", 0x0800}, {"L2", 0x0100}, {"R2", 0x0200},
		{"L3", 0x0002}, {"R3", 0x0004}, {"Start", 0x0008}, {"Select", 0x0001},
		{"Up", 0x0010}, {"Down", 0x0040}, {"Left", 0x0080}, {"Right", 0x0020},
	}};

	struct NamedAction
	{
		const char* name;
		int code;
	};
	constexpr std::array<NamedAction, 14> kActions = {{
		{"MoveForward", 1}, {"MoveBack", 2}, {"StrafeLeft", 3}, {"StrafeRight", 4},
		{"LookUp", 5}, {"LookDown", 6}, {"LookLeft", 7}, {"LookRight", 8},
		{"MenuUp", 9}, {"MenuDown", 10}, {"MenuLeft", 11}, {"MenuRight", 12},
		{"NextWeapon", 13}, {"PrevWeapon", 14},
	}};

	struct KeyTarget
	{
		const char* key;
		const char* target;
	};
	// A key may appear more than once, and each row becomes a binding of its own: Up both looks up
	// and moves up in menus.
	constexpr std::array<KeyTarget, 40> kDefaults = {{
		{"Mouse1", "R1"}, {"Mouse2", "R3"}, {"Mouse3", "R2"}, {"R", "Triangle"},
		{"G", "L1"}, {"E", "Cross"}, {"F", "Cross"}, {"Q", "Circle"},
		{"WheelUp", "NextWeapon"}, {"WheelDown", "PrevWeapon"}, {"C", "L2"}, {"Left Ctrl", "L2"},
		{"Left Shift", "L3"}, {"X", "Square"}, {"Mouse4", "Square"}, {"Space", "Cross"},
		{"Return", "Cross"}, {"W", "MoveForward"}, {"S", "MoveBack"}, {"A", "StrafeLeft"},
		{"D", "StrafeRight"}, {"Up", "LookUp"}, {"Down", "LookDown"}, {"Left", "LookLeft"},
		{"Right", "LookRight"}, {"Up", "MenuUp"}, {"Down", "MenuDown"}, {"Left", "MenuLeft"},
		{"Right", "MenuRight"}, {"W", "MenuUp"}, {"S", "MenuDown"}, {"A", "MenuLeft"},
		{"D", "MenuRight"}, {"Escape", "Start"}, {"Tab", "Select"}, {"Backspace", "Triangle"},
		{"1", "Up"}, {"2", "Right"}, {"3", "Down"}, {"4", "Left"},
	}};

	// Rows that version 1 files lacked.
	constexpr std::array<KeyTarget, 8> kMenuRows = {{
		{"Up", "MenuUp"}, {"Down", "MenuDown"}, {"Left", "MenuLeft"}, {"Right", "MenuRight"},
		{"W", "MenuUp"}, {"S", "MenuDown"}, {"A", "MenuLeft"}, {"D", "MenuRight"},
	}};

	struct TargetLabel
	{
		const char* target;
		const char* label;
	};
	constexpr std::array<TargetLabel, 30> kLabels = {{
		{"MoveForward", "Move forward"}, {"MoveBack", "Move back"}, {"StrafeLeft", "Strafe left"},
		{"StrafeRight", "Strafe right"}, {"LookUp", "Look up"}, {"LookDown", "Look down"},
		{"LookLeft", "Look left"}, {"LookRight", "Look right"}, {"R1", "Fire"},
		{"R2", "Secondary fire"}, {"Cross", "Use / confirm"}, {"Circle", "Switch weapon"},
		{"NextWeapon", "Next weapon"}, {"PrevWeapon", "Previous weapon"}, {"L1", "Throw grenade"},
		{"Square", "Special item"}, {"Triangle", "Reload / back"}, {"L2", "Crouch"},
		{"L3", "Sprint"}, {"R3", "Zoom"}, {"Start", "Pause"}, {"Select", "Objectives"},
		{"Up", "D-pad up"}, {"Down", "D-pad down"}, {"Left", "D-pad left"}, {"Right", "D-pad right"},
		{"MenuUp", "Menu up"}, {"MenuDown", "Menu down"}, {"MenuLeft", "Menu left"}, {"MenuRight", "Menu right"},
	}};

	// "Mouse1".."Mouse5": left, right, middle, and the two side buttons.
	constexpr std::array<int, 5> kMouseButtonOfName = {1, 3, 2, 4, 5};

	// Changes wheel rows that still point to Circle: WheelUp=Circle becomes NextWeapon. Other keys
	// on Circle and wheel rows with another target stay. count limits it to the rows that came
	// from the file.
	void applyWheelStep(QvBindingPairs& pairs, size_t count)
	{
		for (size_t i = 0; i < count; ++i)
		{
			auto& [key, target] = pairs[i];
			if (!TextUtil::EqualNoCase(target, "Circle"))
				continue;
			if (TextUtil::EqualNoCase(key, "WheelUp"))
				target = "NextWeapon";
			else if (TextUtil::EqualNoCase(key, "WheelDown"))
				target = "PrevWeapon";
		}
	}
} // namespace

std::optional<uint16_t> qvPadButtonMask(const std::string& name)
{
	for (const NamedMask& b : kPadButtons)
	{
		if (TextUtil::EqualNoCase(b.name, name))
			return b.mask;
	}
	return std::nullopt;
}

std::optional<int> qvInputActionCode(const std::string& name)
{
	for (const NamedAction& a : kActions)
	{
		if (TextUtil::EqualNoCase(a.name, name))
			return a.code;
	}
	return std::nullopt;
}

QvBindingPairs qvDefaultBindingPairs()
{
	QvBindingPairs pairs;
	for (const KeyTarget& row : kDefaults)
		pairs.emplace_back(row.key, row.target);
	return pairs;
}

QvBindingPairs qvReadBindings(const std::filesystem::path& path)
{
	const auto entries = qvReadSettingsFile(path);
	if (!entries)
		return qvDefaultBindingPairs();

	// A file without a Version row counts as version 1.
	int version = 1;
	QvBindingPairs pairs;
	for (const QvSettingsFileEntry& e : *entries)
	{
		if (!TextUtil::EqualNoCase(e.section, "Bindings"))
			continue;
		if (TextUtil::EqualNoCase(e.key, "Version"))
		{
			size_t i = 0;
			while (i < e.value.size() && (e.value[i] == ' ' || e.value[i] == '\t'))
				++i;
			int v = 0;
			// Reads up to the first character that is not a digit, so "3x" is 3 and "x" is 0,
			// which is handled like version 1. The bound stops after six digits at most, long
			// before an int could overflow.
			while (i < e.value.size() && e.value[i] >= '0' && e.value[i] <= '9' && v < 100000)
				v = v * 10 + (e.value[i++] - '0');
			version = v;
			continue;
		}
		pairs.emplace_back(e.key, e.value);
	}
	if (pairs.empty())
		return qvDefaultBindingPairs();

	// Taken before menu rows are added, so the upgrades below touch only what the file held.
	const size_t read = pairs.size();
	if (version <= 1)
	{
		for (const KeyTarget& row : kMenuRows)
			pairs.emplace_back(row.key, row.target);
		applyWheelStep(pairs, read);
	}
	else if (version == 2)
	{
		for (size_t i = 0; i < read; ++i)
		{
			for (const KeyTarget& row : kMenuRows)
			{
				// row.target + 4 skips "Menu", so "MenuUp" is compared as "Up". A version 2 row
				// W=Up thus becomes W=MenuUp, while 1=Up keeps the pad button because 1 is not a
				// menu key.
				if (TextUtil::EqualNoCase(pairs[i].first, row.key) && TextUtil::EqualNoCase(pairs[i].second, row.target + 4))
				{
					pairs[i].second = row.target;
					break;
				}
			}
		}
		applyWheelStep(pairs, read);
	}
	else if (version == 3)
	{
		applyWheelStep(pairs, read);
	}
	return pairs;
}

QvBindingPairs qvLoadBindings(const std::filesystem::path& path)
{
	return qvReadBindings(path);
}

std::vector<QvBinding> qvBindingsFromPairs(const QvBindingPairs& pairs, std::vector<std::string>* rejectedKeys)
{
	std::vector<QvBinding> rows;
	for (const auto& [key, target] : pairs)
	{
		QvBinding b;
		bool ok = true;
		// Needs exactly six characters. Mouse3 gives index 2 and so button 2, the middle one;
		// Mouse6 falls through to the SDL lookup, which does not know it, and is rejected.
		if (key.size() == 6 && TextUtil::EqualNoCase(key.substr(0, 5), "Mouse") && key[5] >= '1' && key[5] <= '5')
		{
			b.kind = 1;
			b.code = kMouseButtonOfName[static_cast<size_t>(key[5] - '1')];
		}
		else if (TextUtil::EqualNoCase(key, "WheelUp"))
		{
			b.kind = 2;
		}
		else if (TextUtil::EqualNoCase(key, "WheelDown"))
		{
			b.kind = 3;
		}
		else
		{
			b.kind = 0;
			b.code = static_cast<int>(SDL_GetScancodeFromName(key.c_str()));
			// SDL returns scancode 0 for a name it does not know.
			ok = b.code != 0;
		}
		if (ok)
		{
			if (auto mask = qvPadButtonMask(target))
				b.padMask = *mask;
			else if (auto action = qvInputActionCode(target))
				b.action = *action;
			else
				ok = false;
		}
		// One bad row costs only itself: it is logged, its key is reported if the caller asked,
		// and the rest keep their order.
		if (!ok)
		{
			SDL_Log("[qv-input] ignoring binding '%s=%s'", key.c_str(), target.c_str());
			if (rejectedKeys)
				rejectedKeys->push_back(key);
			continue;
		}
		rows.push_back(b);
	}
	return rows;
}

std::vector<QvBinding> qvParseBindings(const std::filesystem::path& path)
{
	return qvBindingsFromPairs(qvReadBindings(path));
}

QvBindingPairs qvBindingLabels(const std::filesystem::path& path)
{
	QvBindingPairs out;
	for (const auto& [key, target] : qvReadBindings(path))
	{
		// A target without a label is shown as written in the file. Rows are not checked here, so
		// one that qvBindingsFromPairs would reject is listed too.
		std::string label = target;
		for (const TargetLabel& row : kLabels)
		{
			if (TextUtil::EqualNoCase(row.target, target))
			{
				label = row.label;
				break;
			}
		}
		out.emplace_back(key, label);
	}
	return out;
}
