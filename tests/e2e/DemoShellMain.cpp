// The shell built around the demonstration's translated code in place of the
// game's: the same start-up, with a test identity table that takes the
// demonstration's boot executable for the US release. The settings and the
// disc's work folder live in the working folder the test runs it in.

#include "demo.gen.h"
#include "src/QvDiscCheck.h"
#include "src/QvGameIdentity.h"
#include "src/QvMain.h"
#include "src/QvSettings.h"
#include "runtime/FunctionTable.h"
#include "runtime/KW2Runtime.h"
#include "tools/kw2gen/ElfImage.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace
{
	// In guest_done's slot: once the program has finished, the run ends and
	// the shell shuts down as it does at the end of a headless run.
	void stopWhenDone(uint8_t*, R5900Context*, KW2Runtime* runtime)
	{
		if (runtime)
			runtime->requestStop();
	}
} // namespace

int main(int argc, char** argv)
{
	std::ifstream in(DEMO_ELF, std::ios::binary);
	const std::vector<uint8_t> elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	if (elf.empty())
	{
		std::fprintf(stderr, "[demo] cannot read %s\n", DEMO_ELF);
		return 2;
	}
	qvSetIdentityValuesForTesting(qvElfChecksum(elf), 0);

	// Every address word names a word of the program's own spare block, so
	// whatever the shell reads or writes there touches nothing else.
	uint32_t spare = 0, done = 0;
	for (const kw2gen::ElfSymbol& s : kw2gen::ElfImage::load(DEMO_ELF).symbols)
	{
		if (s.name == "g_release_words")
			spare = s.address;
		else if (s.name == "guest_done")
			done = s.address;
	}
	if (!spare || !done)
		return 2;
	QvAddrs words;
	for (size_t i = 0; i < words.words.size(); ++i)
		words.words[i] = spare + static_cast<uint32_t>(4 * i);
	qvSetAddrRecordsForTesting(words, words);

	qvSetSettingsPathForTesting(std::filesystem::current_path() / "brontal.ini");
	registerGuestProgram_demo(nullptr);
	if (!replaceRecompiledFunction(nullptr, done, stopWhenDone))
		return 2;
	return qvShellMain(argc, argv);
}
