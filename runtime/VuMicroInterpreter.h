#pragma once
// The runtime's VU micro-mode interpreter. Minimal stand-in until the VU
// interpreters are built: it holds the unit's state record and the D/T-bit
// inputs and outputs, and a run executes no instructions (the program
// counter is left at the start address).

#include <cstdint>

class GSFrontEnd;
class KW2Runtime;

struct VuState
{
	float vf[32][4];
	int32_t vi[16];
	float acc[4];
	float q;
	float p;
	float i;
	uint32_t r;
	uint32_t pc;
	uint32_t mac;
	uint32_t clip;
	uint32_t status;
	uint32_t top;
};

class VuMicroInterpreter
{
public:
	explicit VuMicroInterpreter(int unit);

	void reset();
	void runMicroProgram(uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize, GSFrontEnd* gs,
		KW2Runtime* runtime, uint32_t startAddress, uint32_t valueA, uint32_t valueB, uint32_t budget);
	void continueMicroProgram(uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize, GSFrontEnd* gs,
		KW2Runtime* runtime, uint32_t valueA, uint32_t valueB, uint32_t budget);

	int unit() const { return m_unit; }
	uint64_t runCount() const { return m_runs; }

	VuState state{};
	bool dBitEnable = false;
	bool tBitEnable = false;
	bool dBitStop = false;
	bool tBitStop = false;

private:
	int m_unit;
	uint64_t m_runs = 0;
};
