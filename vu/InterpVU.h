#pragma once
// The interpreter back ends of the VU layer: VU0 and VU1 programs one
// instruction pair at a time on the alternative interpreter.

#include "shim/QvvuShim.h"

class InterpVU0 final : public BaseVUmicroCPU
{
public:
	const char* ShortName() const override { return "intVU0"; }
	const char* LongName() const override { return "VU0 Interpreter"; }
	int ZeroQuery() const override { return 0; }
	void ReleaseCache() override {}
	void Reset() override;
	void SetStartAddress(uint32_t address) override;
	void Run(uint32_t cycles) override;
	void StepOne() override;
	void Invalidate(uint32_t, uint32_t) override {}
	void StatusHook() override {}
};

class InterpVU1 final : public BaseVUmicroCPU
{
public:
	const char* ShortName() const override { return "intVU1"; }
	const char* LongName() const override { return "VU1 Interpreter"; }
	int ZeroQuery() const override { return 0; }
	void ReleaseCache() override {}
	void Reset() override;
	void SetStartAddress(uint32_t address) override;
	void Run(uint32_t cycles) override;
	void StepOne() override;
	void Invalidate(uint32_t, uint32_t) override {}
	void StatusHook() override {}
};

extern InterpVU0 interpVU0;
extern InterpVU1 interpVU1;

// EE cycle-rate scaling of the cycles a VU0 run took.
uint64_t vuScaleCycles(int8_t rate, uint64_t cycles);
