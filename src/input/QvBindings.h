#pragma once
// Key bindings: the [Bindings] section of "brontal.ini".

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct QvBinding
{
	int kind = 0; // 0 key, 1 mouse button, 2 wheel up, 3 wheel down
	int code = 0; // scancode, mouse-button number, or 0 for the wheel
	uint16_t padMask = 0;
	int action = 0;
};

using QvBindingPairs = std::vector<std::pair<std::string, std::string>>;

enum QvInputAction : int
{
	QvActionNone = 0,
	QvActionMoveForward = 1,
	QvActionMoveBack = 2,
	QvActionStrafeLeft = 3,
	QvActionStrafeRight = 4,
	QvActionLookUp = 5,
	QvActionLookDown = 6,
	QvActionLookLeft = 7,
	QvActionLookRight = 8,
	QvActionMenuUp = 9,
	QvActionMenuDown = 10,
	QvActionMenuLeft = 11,
	QvActionMenuRight = 12,
	QvActionNextWeapon = 13,
	QvActionPrevWeapon = 14,
};

extern const std::array<const char*, 4> kQvBindingsComments;

QvBindingPairs qvDefaultBindingPairs();
QvBindingPairs qvReadBindings(const std::filesystem::path& path);
QvBindingPairs qvLoadBindings(const std::filesystem::path& path);
std::vector<QvBinding> qvParseBindings(const std::filesystem::path& path);
// Converts pairs to rows; a pair that does not convert is logged and skipped,
// and its key is added to rejectedKeys when given.
std::vector<QvBinding> qvBindingsFromPairs(const QvBindingPairs& pairs, std::vector<std::string>* rejectedKeys = nullptr);
QvBindingPairs qvBindingLabels(const std::filesystem::path& path);

std::optional<uint16_t> qvPadButtonMask(const std::string& name);
std::optional<int> qvInputActionCode(const std::string& name);
