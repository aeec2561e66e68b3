// kw2gen: translates a MIPS R5900 ELF into C++ functions in the runtime's form
// of translated code.
//   kw2gen <input.elf> <output.cpp> <output.h> <program-name>

#include "tools/kw2gen/FunctionTranslator.h"

#include <cstdio>
#include <fstream>

int main(int argc, char** argv)
{
	if (argc != 5)
	{
		std::fprintf(stderr, "usage: kw2gen <input.elf> <output.cpp> <output.h> <program-name>\n");
		return 2;
	}
	try
	{
		const kw2gen::ElfImage image = kw2gen::ElfImage::load(argv[1]);
		kw2gen::ProgramTranslator translator(image, {argv[4], argv[1]});
		translator.analyse();
		std::ofstream(argv[2], std::ios::binary) << translator.emitSource();
		std::ofstream(argv[3], std::ios::binary) << translator.emitHeader();
	}
	catch (const std::exception& e)
	{
		std::fprintf(stderr, "kw2gen: %s: %s\n", argv[1], e.what());
		return 1;
	}
	return 0;
}
