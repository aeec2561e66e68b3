#pragma once
// The 32-byte pad report the pad emulation reads for port 0, slot 0.

#include "src/input/QvInputState.h"

#include <cstddef>
#include <cstdint>

constexpr size_t kQvPadReportSize = 32;

struct PadReport
{
	uint8_t bytes[kQvPadReportSize];
};

bool qvReadPad(int port, int slot, uint8_t* report, uint64_t size);
// The caller holds the input lock.
void qvBuildPadReport(QvInputState& state, uint8_t* report, uint64_t now);
void qvIdlePadReport(uint8_t* report);
uint8_t qvStickByte(float v);
