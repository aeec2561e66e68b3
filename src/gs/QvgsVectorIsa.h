#pragma once
// The one-time choice of the vector instruction set that selects the per-ISA
// copies of the GS software paths.

#include <optional>
#include <string>

struct QvgsCpuFacts
{
	int level = 0; // what the processor and the system run: 0 sse4, 1 avx, 2 avx2
	bool fma3 = false;
	bool bmi1 = false;
	bool bmi2 = false;
	bool intel = false;
	bool haswell = false;
	bool knowsCores = false; // a first core and a first microarchitecture exist
};

struct QvgsIsaOverrides
{
	std::optional<std::string> vectorIsa, fma, bmi2, slowGather;
};

struct QvgsIsaChoice
{
	int vectorIsa = 0;
	bool hasFMA = false;
	bool hasBMI2 = false;
	bool hasSlowGather = false;
};

// Overrides may lower what the processor offers, never raise it.
QvgsIsaChoice qvgsChooseVectorIsa(const QvgsCpuFacts& facts, const QvgsIsaOverrides& overrides);
// Made once at start-up; fills the software paths' record.
const QvgsIsaChoice& qvgsSelectVectorIsa();
// "[qvgs] vector ISA: <level>", with " (OVERRIDE_VECTOR_ISA)" when that is set.
std::string qvgsVectorIsaLine();
// Prints that line on standard output, once, when the GS is about to run:
// a run that ends before (--help among them) says nothing of it.
void qvgsPrintVectorIsa();
