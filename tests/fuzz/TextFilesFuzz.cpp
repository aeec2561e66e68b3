// The settings file and its key bindings, read from a file as at start
// (FUZZ_FORMAT 1: settings, 2: bindings).

#include "fuzz/FuzzTarget.h"

#include "src/QvSettings.h"
#include "src/input/QvBindings.h"

#include <string>

// Both readers take a path, so the input goes to disk first. The bindings build reads that one
// file twice, once for the bindings and once for their labels. What they return is dropped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	const std::string path = fuzz::writeInput(data, size, "brontal.ini");
#if FUZZ_FORMAT == 1
	const QvSettings s = qvLoadSettings(path);
	(void)s;
#else
	qvParseBindings(path);
	qvBindingLabels(path);
#endif
	return 0;
}

std::vector<std::vector<uint8_t>> fuzz::seeds()
{
	// Both builds get all three texts, so each reader also meets the other's sections. The last
	// one holds extreme numbers, an empty key and an unclosed section name.
	const std::string texts[] = {
		"[Game]\nIsoPath=/tmp/game.iso\nShowLauncher=0\n[Graphics]\nRenderer=0\nWidth=1280\nHeight=720\nUpscale=2\n"
		"Aspect=16:9\nFXAA=1\n[Audio]\nVolume=80\n",
		"[Bindings]\nMoveForward=W\nMoveBack=S\nStrafeLeft=A\nStrafeRight=D\nCross=Space\nNextWeapon=WheelUp\n"
		"PrevWeapon=WheelDown\nSquare=Mouse1\nL1=Q;E\n",
		"; a comment\n# another\n[Graphics]\nWidth=16000\nHeight=-1\nUpscale=1e308\n[Bindings]\n=\n[\n]\n",
	};
	std::vector<std::vector<uint8_t>> out;
	for (const std::string& t : texts)
		out.emplace_back(t.begin(), t.end());
	return out;
}
