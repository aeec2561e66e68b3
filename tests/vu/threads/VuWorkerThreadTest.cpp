// VU1 runs on a worker thread bound with bindVuWorkerThread while VU0 runs
// its own programs on the test thread: neither touches the other's state.

#include "../VuTestRig.h"

#include <gtest/gtest.h>

#include <thread>

using namespace vutest;

TEST(VuWorkerThread, Vu1OnAWorkerLeavesVu0Alone)
{
	qvvuResetRegisters();
	vu0OverflowClamp = vu1OverflowClamp = 1;
	// VU1: VF1 += VF2 a thousand times in a counted loop.
	Program p1;
	p1.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 1000));
	p1.pair(vuUpper(VU_ADD, VU_DEST_XYZW, 2, 1, 1), vuLowerImm15(VU_ISUBIU, 1, 1, 1));
	p1.nop(2);
	p1.pair(VU_UPPER_NOP, vuLower(VU_IBNE, 0, 0, 1, -4));
	p1.nop();
	p1.end();
	std::memcpy(vuMemories.vu1Micro, p1.words.data(), p1.words.size() * 4);
	vu1Regs->vf[2].f[0] = 1.0f;
	vu1Regs->vi[kVuTpc].u[0] = 0;

	// VU0: VF3 := VF4 * VF4 into VF3, repeated by the test thread.
	Program p0;
	p0.pair(vuUpper(VU_MUL, VU_DEST_XYZW, 4, 4, 3), VU_LOWER_NOP);
	p0.end();
	std::memcpy(vuMemories.vu0Micro, p0.words.data(), p0.words.size() * 4);
	vu0Regs->vf[4].f[0] = 3.0f;

	uint32_t workerVpuStat = 0;
	std::thread worker([&] {
		bindVuWorkerThread();
		vu0Regs->vi[kVuVpuStat].u[0] = 0x100; // VU1 running, in the worker's scratch file
		interpVU1.Run(100000);
		workerVpuStat = vu0Regs->vi[kVuVpuStat].u[0];
	});
	for (int i = 0; i < 200; i++)
	{
		vu0Regs->vi[kVuTpc].u[0] = 0;
		vu0Regs->vi[kVuVpuStat].u[0] = 0x1;
		interpVU0.Run(1000);
		ASSERT_EQ(vu0Regs->vi[kVuVpuStat].u[0], 0u);
	}
	worker.join();

	EXPECT_EQ(vu1Regs->vf[1].f[0], 1000.0f);
	EXPECT_EQ(workerVpuStat & 0x100u, 0u);
	EXPECT_EQ(vu0Regs->vf[3].f[0], 9.0f);
	EXPECT_EQ(vu0Regs->vf[1].f[0], 0.0f); // VU1's work never reached VU0's file
}

// The same through the VU layer's entry points on the recompiler: VU1 on the
// attached worker, VU0 on the test thread, each with its own unit's cache.
TEST(VuWorkerThread, RecompiledVu1OnAWorkerLeavesVu0Alone)
{
	ensureQvvu();
	qvvuResetRegisters();
	Program p1;
	p1.pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 1000));
	p1.pair(vuUpper(VU_ADD, VU_DEST_XYZW, 2, 1, 1), vuLowerImm15(VU_ISUBIU, 1, 1, 1));
	p1.nop(2);
	p1.pair(VU_UPPER_NOP, vuLower(VU_IBNE, 0, 0, 1, -4));
	p1.nop();
	p1.end();
	std::memset(vuMemories.vu1Micro, 0, sizeof(vuMemories.vu1Micro));
	std::memcpy(vuMemories.vu1Micro, p1.words.data(), p1.words.size() * 4);
	qvvuVu1MicroWritten(0, 0x4000);
	vu1Regs->vf[2].f[0] = 1.0f;

	Program p0;
	p0.pair(vuUpper(VU_MUL, VU_DEST_XYZW, 4, 4, 3), VU_LOWER_NOP);
	p0.end();
	std::memset(vuMemories.vu0Micro, 0, sizeof(vuMemories.vu0Micro));
	std::memcpy(vuMemories.vu0Micro, p0.words.data(), p0.words.size() * 4);
	qvvuVu0MicroWritten(0, 0x1000);
	vu0Regs->vf[4].f[0] = 3.0f;

	bool workerBusy = true;
	std::thread worker([&] {
		qvvuAttachVu1Thread();
		qvvuSetFbrst(0);
		qvvuRunVu1(0, 100000);
		workerBusy = qvvuVu1Busy();
	});
	for (int i = 0; i < 200; i++)
	{
		qvvuRunVu0(0, 1000);
		ASSERT_EQ(qvvuVu0StatusByte() & 1, 0u);
	}
	worker.join();

	EXPECT_EQ(vu1Regs->vf[1].f[0], 1000.0f);
	EXPECT_FALSE(workerBusy);
	EXPECT_EQ(vu0Regs->vf[3].f[0], 9.0f);
	EXPECT_EQ(vu0Regs->vf[1].f[0], 0.0f);
}
