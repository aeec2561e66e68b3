#pragma once
// Translation of a whole guest program into C++ functions in the runtime's
// form of translated code, plus the filler that registers them in the table.

#include "tools/kw2gen/ElfImage.h"
#include "tools/kw2gen/Instruction.h"

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kw2gen
{
	// An instruction the generator does not know; the message names it.
	class UnknownInstruction : public std::runtime_error
	{
	public:
		UnknownInstruction(uint32_t address, uint32_t word);
	};

	// A known instruction in a place the form of translated code cannot keep.
	class RefusedInstruction : public std::runtime_error
	{
	public:
		RefusedInstruction(uint32_t address, uint32_t word, const std::string& why);
	};

	struct GuestFunction
	{
		std::string name;
		uint32_t start = 0;
		uint32_t end = 0; // one past the last instruction
		std::set<uint32_t> labels; // internal entry points: branch targets, return addresses, data references
	};

	struct TranslatorOptions
	{
		std::string programName; // C identifier naming the filler
		std::string sourceName;  // shown in the generated file's header
	};

	class ProgramTranslator
	{
	public:
		ProgramTranslator(const ElfImage& image, TranslatorOptions options);

		// Finds the functions and their internal entry points. Throws
		// UnknownInstruction for a word it cannot translate.
		void analyse();

		std::string emitSource() const;
		std::string emitHeader() const;

		const std::vector<GuestFunction>& functions() const { return m_functions; }

	private:
		std::string emitFunction(const GuestFunction& f) const;
		std::string emitInstruction(const GuestFunction& f, const Instruction& i, uint32_t branchAddress) const;
		std::string emitOperation(const Instruction& i) const;
		std::string emitControl(const GuestFunction& f, const Instruction& branch, const std::string& delaySlot) const;
		std::string emitTaken(const GuestFunction& f, const Instruction& branch) const;
		std::string emitCall(uint32_t target, uint32_t callAddress, uint32_t returnAddress) const;
		std::string condition(const Instruction& i) const;
		Instruction fetch(uint32_t address) const;

		const ElfImage& m_image;
		TranslatorOptions m_options;
		std::vector<GuestFunction> m_functions;
	};
} // namespace kw2gen
