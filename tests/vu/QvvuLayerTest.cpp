// The VU layer around the backends: options, run entry points, register
// exchange, the code block, PATH1 packets, the state memo and its hash.

#include "VuTestRig.h"
#include "support/LogSink.h"
#include "vu/VuStateMemo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace vutest;

TEST(QvvuOptions, CacheSizesAndClamps)
{
	struct Case
	{
		uint32_t megabytes, bytes;
	};
	for (const Case& c : {Case{0, 0x4000000u}, Case{1, 4u << 20}, Case{4, 4u << 20}, Case{100, 100u << 20},
			 Case{1000, 256u << 20}})
		EXPECT_EQ(qvvuCacheBytesFor(c.megabytes), c.bytes) << c.megabytes;
	ensureQvvu();
	EXPECT_EQ(qvvuCodeBlockBytes(), qvvuVu1CacheBytes() + 0x4000000u);
	// The code block lies within reach of the program's own code.
	const auto block = reinterpret_cast<intptr_t>(qvvuCodeBlock());
	const auto code = reinterpret_cast<intptr_t>(&qvvuRunVu1);
	EXPECT_LT(std::abs(block - code), intptr_t(0x7fffffff));
	// A second reservation keeps the first block.
	uint8_t* const first = qvvuCodeBlock();
	EXPECT_TRUE(QvvuShim::ReserveCodeCache(4096, nullptr));
	EXPECT_EQ(qvvuCodeBlock(), first);
	EXPECT_EQ(QvvuSysMemory::GetCodePtr(0x7000000), first);
	EXPECT_EQ(QvvuSysMemory::GetCodePtr(0xb000000), first + 0x4000000);

	VuBackendConfig config;
	config.clampMode = 9;
	config.vu0ClampMode = -1;
	qvvuApplyConfig(config);
	EXPECT_EQ(qvvuCurrentConfig().clampMode, 3);
	EXPECT_EQ(qvvuCurrentConfig().vu0ClampMode, -1);
	EXPECT_EQ(CpuVU1, &microVU1);
	config.vu1Recompiler = 0;
	config.clampMode = 0;
	config.vu0ClampMode = 7;
	qvvuApplyConfig(config);
	EXPECT_EQ(qvvuCurrentConfig().vu0ClampMode, 3);
	EXPECT_EQ(CpuVU1, &interpVU1);
	EXPECT_EQ(vu1OverflowClamp, 0);
	EXPECT_EQ(vu0OverflowClamp, 1);
	qvvuApplyConfig(VuBackendConfig{});
	vu0OverflowClamp = vu1OverflowClamp = 1;
}

TEST(QvvuRuns, StartAddressesWrapAndBusyProgramsAreStopped)
{
	ensureQvvu();
	qvvuResetRegisters();
	std::memset(vuMemories.vu1Micro, 0, sizeof(vuMemories.vu1Micro));
	std::memset(vuMemories.vu0Micro, 0, sizeof(vuMemories.vu0Micro));
	// pair 1: IADDIU VI1 += 7 then E; an endless loop at pair 8.
	Program p;
	p.nop();
	p.pair(VU_UPPER_NOP | VU_E_BIT, vuLowerImm15(VU_IADDIU, 1, 1, 7)).nop();
	p.nop(5);
	p.pair(VU_UPPER_NOP, vuLower(VU_B, 0, 0, 0, -1)).nop();
	std::memcpy(vuMemories.vu1Micro, p.words.data(), p.words.size() * 4);
	std::memcpy(vuMemories.vu0Micro, p.words.data(), p.words.size() * 4);
	qvvuVu1MicroWritten(0, 0x4000);
	qvvuVu0MicroWritten(0, 0x1000);

	qvvuRunVu1(0x4008, 1000);
	EXPECT_EQ(vu1Regs->vi[1].u[0], 7u);
	EXPECT_FALSE(qvvuVu1Busy());
	// 0xffffffff continues at TPC: the loop keeps VU1 busy.
	vu1Regs->vi[kVuTpc].u[0] = 8;
	vu0Regs->vi[kVuVpuStat].u[0] |= 0x100;
	qvvuRunVu1(0xffffffffu, 500);
	EXPECT_TRUE(qvvuVu1Busy());
	EXPECT_EQ(qvvuContinueVu1(100), 100u);
	{
		// A new start force-stops it after 3,000,000 more cycles.
		testsupport::LogSink log;
		const uint32_t cycles = qvvuRunVu1(0x8, 1000);
		EXPECT_GE(cycles, 3000000u);
		EXPECT_NE(log.info().find("qvvu: force-stopping VU1, it ran for too long"), std::string::npos);
	}
	EXPECT_EQ(vu1Regs->vi[1].u[0], 14u);

	qvvuRunVu0(0x1008, 1000);
	EXPECT_EQ(vu0Regs->vi[1].u[0], 7u);
	EXPECT_EQ(qvvuVu0Tpc(), 0x18u);
	qvvuRunVu0(0x40, 1000);
	EXPECT_EQ(qvvuVu0StatusByte() & 1, 1u);
	{
		testsupport::LogSink log;
		qvvuRunVu0(0x8, 1000);
		EXPECT_NE(log.info().find("qvvu: force-stopping VU0, it ran for too long"), std::string::npos);
	}
	EXPECT_EQ(vu0Regs->vi[1].u[0], 14u);
	// Not busy: continuing does nothing.
	EXPECT_EQ(qvvuContinueVu1(100), 0u);
}

// The snapshot and the direct fields carry the same registers in and out;
// VF0 and VI0 keep their fixed values whatever the caller holds.
TEST(QvvuRuns, RegisterExchange)
{
	ensureQvvu();
	qvvuResetRegisters();
	Vu0RegisterSnapshot in{};
	for (int r = 0; r < 32; r++)
		for (int l = 0; l < 4; l++)
			in.vf[r][l] = bitsOf(static_cast<float>(r * 4 + l));
	for (int r = 0; r < 16; r++)
		in.vi[r] = 0x10000u + r;
	in.status = 0xc3;
	in.mac = 0x1234;
	in.clip = 0xabcdef;
	in.r = 0x3f812345;
	in.i = bitsOf(2.5f);
	in.q = bitsOf(0.5f);
	qvvuLoadVu0Registers(in);
	EXPECT_EQ(vu0Regs->recompilerStatusFlag.u[2], qvvuPackStatus(0xc3));
	Vu0RegisterSnapshot out{};
	qvvuStoreVu0Registers(out);
	EXPECT_EQ(out.vf[0][3], bitsOf(1.0f));
	EXPECT_EQ(out.vf[0][0], 0u);
	EXPECT_EQ(out.vi[0], 0u);
	EXPECT_EQ(out.vi[5], 5u);
	EXPECT_EQ(std::memcmp(out.vf[1], in.vf[1], 31 * 16), 0);
	EXPECT_EQ(out.status, in.status);
	EXPECT_EQ(out.mac, in.mac);
	EXPECT_EQ(out.clip, in.clip);
	EXPECT_EQ(out.r, in.r);
	EXPECT_EQ(out.q, in.q);

	// A direct run: IADDIU VI3 = VI2 + 1, then the end.
	std::memset(vuMemories.vu0Micro, 0, sizeof(vuMemories.vu0Micro));
	Program p;
	p.pair(VU_UPPER_NOP | VU_E_BIT, vuLowerImm15(VU_IADDIU, 3, 2, 1)).nop();
	std::memcpy(vuMemories.vu0Micro, p.words.data(), p.words.size() * 4);
	qvvuVu0MicroWritten(0, 0x1000);
	alignas(16) uint32_t vf[32][4]{};
	uint16_t vi[16] = {9, 1, 41};
	alignas(16) uint32_t acc[4]{}, r[4]{};
	uint16_t status = 0;
	uint32_t mac = 0, clip = 5, clipCopy = 0, i = 0, q = bitsOf(1.0f);
	const Vu0DirectResult res =
		qvvuRunVu0Direct({vf, vi, acc, &status, &mac, &clip, &clipCopy, r, &i, &q}, 0, 1000, 0);
	EXPECT_EQ(vi[3], 42u);
	EXPECT_EQ(vi[0], 0u);
	EXPECT_EQ(vf[0][3], bitsOf(1.0f));
	EXPECT_EQ(clipCopy, 5u);
	EXPECT_EQ(res.tpcBytes, 16u);
	EXPECT_EQ(res.statusByte & 1, 0u);
}

namespace
{
	struct Sink
	{
		std::vector<std::vector<uint8_t>> packets;
		static void take(void* user, const uint8_t* b, uint32_t n)
		{
			static_cast<Sink*>(user)->packets.emplace_back(b, b + n);
		}
		Sink()
		{
			QvvuShim::ClearXgkickStaging();
			QvvuShim::SetXgkickSink(&take, this);
		}
		~Sink()
		{
			QvvuShim::SetXgkickSink(nullptr, nullptr);
			QvvuShim::ClearXgkickStaging();
		}
	};

	// A packet of one IMAGE tag with n data quadwords and the end-of-packet bit.
	std::vector<uint8_t> imagePacket(uint32_t n, uint8_t fill)
	{
		std::vector<uint8_t> p(16 + 16 * n, fill);
		const uint64_t tag = n | (1ull << 15) | (2ull << 58);
		std::memcpy(p.data(), &tag, 8);
		return p;
	}
} // namespace

// Two and a half packets: two reach the sink, the half waits and completes
// with the next transfer; in place and staged give the same packets.
TEST(QvvuRuns, CopyVf31LeavesVf0AndWhatFollows)
{
	uint32_t from[33][4], to[33][4];
	for (int r = 0; r < 33; r++)
		for (int l = 0; l < 4; l++)
		{
			from[r][l] = 0x1000u * r + l;
			to[r][l] = 0xdead0000u + r;
		}
	qvvuCopyVf31(to, from);
	for (int l = 0; l < 4; l++)
	{
		EXPECT_EQ(to[0][l], 0xdead0000u);
		EXPECT_EQ(to[32][l], 0xdead0020u);
		for (int r = 1; r < 32; r++)
			EXPECT_EQ(to[r][l], from[r][l]) << r;
	}
}

// A reset is noted only when the cache usage or the program count went down
// since the run began; a VU1 reset drops the state memo.
TEST(QvvuRuns, CacheResetReports)
{
	ensureQvvu();
	for (int unit = 0; unit < 2; unit++)
	{
		uint64_t used = 0;
		uint32_t programs = 0;
		vuCacheUsage(unit == 1, used, programs);
		const uint64_t resets = qvvuCacheResetCount(unit);
		testsupport::LogSink log;
		qvvuReportCacheReset(unit, used, programs);
		EXPECT_EQ(qvvuCacheResetCount(unit), resets) << unit;
		EXPECT_EQ(log.warnings(), "");
		qvvuReportCacheReset(unit, used + 0x300000, programs + 1);
		EXPECT_EQ(qvvuCacheResetCount(unit), resets + 1) << unit;
		const std::string line = log.warnings();
		EXPECT_NE(line.find("microVU" + std::to_string(unit) + " program cache full ("), std::string::npos) << line;
		EXPECT_NE(line.find(std::to_string(programs + 1) + " programs): reset " + std::to_string(resets + 1)),
			std::string::npos)
			<< line;
		if (unit == 0)
		{
			EXPECT_NE(line.find("(64 MB,"), std::string::npos) << line;
		}
	}
}

TEST(QvvuXgkick, PacketsInPlaceAndStaged)
{
	const std::vector<uint8_t> a = imagePacket(2, 0xa1), b = imagePacket(1, 0xb2), c = imagePacket(3, 0xc3);
	std::vector<uint8_t> stream;
	for (const auto* p : {&a, &b, &c})
		stream.insert(stream.end(), p->begin(), p->end());
	const uint32_t cut = static_cast<uint32_t>(a.size() + b.size() + c.size() / 2);
	for (bool inPlace : {true, false})
	{
		QvvuShim::setXgkickInPlace(inPlace);
		Sink sink;
		QvvuShim::XgkickTransfer(vuGifUnit, 0, stream.data(), cut, 0);
		ASSERT_EQ(sink.packets.size(), 2u) << inPlace;
		EXPECT_EQ(sink.packets[0], a);
		EXPECT_EQ(sink.packets[1], b);
		EXPECT_EQ(QvvuShim::xgkickStagedBytes(), c.size() / 2);
		QvvuShim::XgkickTransfer(vuGifUnit, 0, stream.data() + cut, static_cast<uint32_t>(stream.size()) - cut, 0);
		ASSERT_EQ(sink.packets.size(), 3u);
		EXPECT_EQ(sink.packets[2], c);
		EXPECT_EQ(QvvuShim::xgkickStagedBytes(), 0u);
		// 8 bytes wait in the staging buffer.
		QvvuShim::XgkickTransfer(vuGifUnit, 0, stream.data(), 8, 0);
		EXPECT_EQ(sink.packets.size(), 3u);
		EXPECT_EQ(QvvuShim::xgkickStagedBytes(), 8u);
	}
	QvvuShim::setXgkickInPlace(true);
	{
		// With the check on, in place and the reference walk agree.
		QvvuShim::setXgkickCheck(true);
		Sink sink;
		QvvuShim::XgkickTransfer(vuGifUnit, 0, stream.data(), static_cast<uint32_t>(stream.size()), 0);
		EXPECT_EQ(sink.packets.size(), 3u);
		EXPECT_EQ(QvvuShim::xgkickCheckMismatches(), 0u);
		QvvuShim::setXgkickCheck(false);
	}
	{
		// A packet that never ends is dropped once it outgrows the buffer.
		Sink sink;
		std::vector<uint8_t> open(16 + 16 * 100, 0);
		const uint64_t tag = 100 | (2ull << 58); // no end-of-packet bit
		const uint64_t before = QvvuShim::xgkickDroppedBytes();
		for (int k = 0; k < 40; k++)
		{
			std::memcpy(open.data(), &tag, 8);
			QvvuShim::XgkickTransfer(vuGifUnit, 0, open.data(), static_cast<uint32_t>(open.size()), 0);
			ASSERT_LE(QvvuShim::xgkickStagedBytes(), QvvuShim::kXgkickStagingLimit + open.size());
		}
		EXPECT_GT(QvvuShim::xgkickDroppedBytes(), before);
		EXPECT_TRUE(sink.packets.empty());
	}
}

TEST(QvvuXgkick, PacketSizes)
{
	std::vector<uint8_t> mem(0x4000, 0);
	auto tagAt = [&](uint32_t at, uint64_t tag) { std::memcpy(&mem[at & 0x3fff], &tag, 8); };
	// PACKED 2 x 3, then REGLIST 3 x 3 (5 quadwords), then IMAGE 4 with EOP.
	tagAt(0, 2 | (3ull << 60));
	tagAt(16 + 96, 3 | (1ull << 58) | (3ull << 60));
	tagAt(16 + 96 + 16 + 80, 4 | (1ull << 15) | (2ull << 58));
	const uint32_t total = 16 + 96 + 16 + 80 + 16 + 64;
	EXPECT_EQ(QvvuShim::Path1PacketSize(vuGifUnit, 0, mem.data(), 0, 0xffffffffu, true), total | 0x80000000u);
	EXPECT_EQ(QvvuShim::Path1PacketSize(vuGifUnit, 0, mem.data(), 0, 0xffffffffu, false), 16u + 96u);
	EXPECT_EQ(QvvuShim::Path1PacketSize(vuGifUnit, 0, mem.data(), 0, 64, true), 64u);
	// Wrapping: a tag at the last quadword continues at 0.
	std::fill(mem.begin(), mem.end(), 0);
	tagAt(0x3ff0, 1 | (1ull << 15) | (2ull << 58));
	EXPECT_EQ(QvvuShim::Path1PacketSize(vuGifUnit, 0, mem.data(), 0x3ff0, 0xffffffffu, true), 32u | 0x80000000u);
	testsupport::LogSink log;
	// Without the wrap the chain stops at the end of data memory.
	tagAt(0x3ff0, 1 | (2ull << 58));
	EXPECT_EQ(QvvuShim::Path1PacketSize(vuGifUnit, 1, mem.data(), 0x3ff0, 0xffffffffu, true), 0u);
	// A chain longer than data memory in the wrapping mode.
	for (uint32_t at = 0; at < 0x4000; at += 32)
		tagAt(at, 1 | (2ull << 58));
	EXPECT_EQ(QvvuShim::Path1PacketSize(vuGifUnit, 0, mem.data(), 0, 0xffffffffu, true), 0u);
	EXPECT_NE(log.info().find("Gif Unit - GS packet size exceeded VU memory size!"), std::string::npos);
}

TEST(QvvuShims, InterruptsAndControlWord)
{
	QvvuShim::clearInterruptMask();
	QvvuShim::RaiseInterrupt(6);
	QvvuShim::RaiseInterrupt(7);
	EXPECT_EQ(QvvuShim::TakeInterrupts(0x40), 0x40u);
	EXPECT_EQ(QvvuShim::TakeInterrupts(0x40), 0u);
	EXPECT_EQ(QvvuShim::interruptMask(), 0x80u);
	QvvuShim::clearInterruptMask();
	QvvuShim::SaveHostMxcsr(0x1f80);
	EXPECT_EQ(QvvuShim::hostMxcsr(), 0x1f80u);
}

TEST(QvvuStateMemo, HashesOfZeroMemory)
{
	std::vector<uint8_t> zero(0x4000, 0);
	const MicroMemoryKey scalar = hashMicroMemoryScalar(zero.data());
	EXPECT_EQ(scalar.first, 0x14F87538C976AA5Eull);
	EXPECT_EQ(scalar.second, 0xF0CB390807AF6F98ull);
	if (__builtin_cpu_supports("aes"))
	{
		const MicroMemoryKey aes = hashMicroMemoryAes(zero.data());
		EXPECT_EQ(aes.first, 0x5A36C711C47D5FBCull);
		EXPECT_EQ(aes.second, 0x66CAF22C1BB84460ull);
	}
	zero[0x3fff] = 1;
	EXPECT_NE(hashMicroMemory(zero.data()), hashMicroMemory(std::vector<uint8_t>(0x4000, 0).data()));
}

namespace
{
	void loadVu1(const Program& p)
	{
		std::memset(vuMemories.vu1Micro, 0, sizeof(vuMemories.vu1Micro));
		std::memcpy(vuMemories.vu1Micro, p.words.data(), p.words.size() * 4);
		qvvuVu1MicroWritten(0, 0x4000);
	}
} // namespace

// Contents A, B, A: with nothing compiled under B the return restores A's
// table; when B needed new code, A's entry is stale.
TEST(QvvuStateMemo, ReturningContents)
{
	ensureQvvu();
	VuStateMemo& memo = vuStateMemo();
	memo.setEnabled(true, true);
	// The contents differ in the immediates' high bits, which stay hashed under the I-bit option.
	const Program a = Program().pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 1)).end();
	const Program b = Program().pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 0x802)).end();
	auto run = [] {
		qvvuRunVu1(0, 1000);
		return vu1Regs->vi[1].u[0];
	};
	qvvuResetRegisters();
	loadVu1(a);
	EXPECT_EQ(run(), 1u);
	loadVu1(b);
	EXPECT_EQ(run(), 0x802u);
	loadVu1(a);
	EXPECT_EQ(run(), 1u);
	loadVu1(b);
	// B's table was saved when A came back; nothing compiled since.
	VuStateMemoCounters before = memo.counters();
	loadVu1(a);
	VuStateMemoCounters after = memo.counters();
	EXPECT_EQ(after.tableRestored, before.tableRestored + 1);
	EXPECT_EQ(after.entriesRestored, before.entriesRestored + 1);
	EXPECT_EQ(run(), 1u);
	// New code under C makes A's saved table stale.
	const Program c = Program().pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 0x1003)).end();
	loadVu1(c);
	EXPECT_EQ(run(), 0x1003u);
	before = memo.counters();
	loadVu1(a);
	after = memo.counters();
	EXPECT_EQ(after.stale, before.stale + 1);
	EXPECT_EQ(run(), 1u);
	EXPECT_EQ(after.verifyBad, 0u);
	// A run too short to compile still takes D's pairs into a program: new
	// code as well, so A's saved table is stale again.
	const Program d = Program().pair(VU_UPPER_NOP, vuLowerImm15(VU_IADDIU, 1, 0, 0x1804)).end();
	loadVu1(d);
	qvvuRunVu1(0, 8);
	EXPECT_EQ(vu1Regs->vi[1].u[0], 0x1804u);
	before = memo.counters();
	loadVu1(a);
	after = memo.counters();
	EXPECT_EQ(after.stale, before.stale + 1);
	EXPECT_EQ(run(), 1u);
	memo.setEnabled(false, false);
}
