// The bridge's diagnostics: the FNV-1a stream hash, the register watch's GIF
// walk (also over random bytes), the log filter, and the trace file.

#include "src/gs/QvGsBridge.h"

#include "common/EnvironmentSwitches.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

namespace
{
	struct Qword
	{
		uint64_t lo, hi;
	};

	uint64_t tag(uint64_t nloop, bool eop, uint64_t flg, uint64_t nreg, bool pre = false, uint64_t prim = 0)
	{
		return nloop | (uint64_t(eop) << 15) | (uint64_t(pre) << 46) | (prim << 47) | (flg << 58) | (nreg << 60);
	}

	std::vector<uint8_t> bytesOf(const std::vector<Qword>& q)
	{
		std::vector<uint8_t> b(q.size() * 16);
		std::memcpy(b.data(), q.data(), b.size());
		return b;
	}

	QvGsRegisterWatch operator-(const QvGsRegisterWatch& a, const QvGsRegisterWatch& b)
	{
		return {a.lastFrame1, a.lastFrame2, a.primCount - b.primCount, a.lastPrim, a.trxdirCount - b.trxdirCount, a.lastBitbltbuf};
	}
} // namespace

TEST(QvGsDiagnostics, Fnv1aVectors)
{
	const uint64_t basis = 0xCBF29CE484222325ull;
	EXPECT_EQ(qvFnv1a64(basis, "", 0), 0xCBF29CE484222325ull);
	EXPECT_EQ(qvFnv1a64(basis, "a", 1), 0xAF63DC4C8601EC8Cull);
	EXPECT_EQ(qvFnv1a64(basis, "foobar", 6), 0x85944171F73967E8ull);
}

TEST(QvGsDiagnostics, HashLineOfAnEmptyStretch)
{
	qvGsHashLine(0); // starts a fresh stretch
	testing::internal::CaptureStderr();
	qvGsHashLine(42);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "[gshash] f=42 p1=0 p2=0 p3=0 h=cbf29ce484222325\n");
	const uint8_t packet[16] = {};
	qvGsHashPacket(2, packet, 16);
	qvGsHashPacket(2, packet, 16);
	testing::internal::CaptureStderr();
	qvGsHashLine(43);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("p1=0 p2=2 p3=0"), std::string::npos);
}

TEST(QvGsDiagnostics, RegisterWatchWalksTheTags)
{
	// A+D writes under a PACKED tag of 16 registers (NREG 0), a REGLIST tag
	// whose 24 data bytes are padded to 32, a disabled tag, then a PACKED tag
	// with PRE.
	std::vector<Qword> q;
	q.push_back({tag(1, false, 0, 0), 0xEEEEEEEEEEEEEEEEull});
	for (int k = 0; k < 16; k++)
	{
		const uint64_t addr = k == 0 ? 0x4C : k == 1 ? 0x00 : k == 2 ? 0x53 : k == 3 ? 0x50 : 0x7F;
		q.push_back({0x1000u + static_cast<uint64_t>(k), addr});
	}
	q.push_back({tag(3, false, 1, 1), 0});
	// The REGLIST data would read as A+D FRAME_2 writes if the walk did not skip it.
	q.push_back({0xBAD, 0x4D});
	q.push_back({0xBAD, 0x4D});
	// A disabled tag works as IMAGE: its quadword, though it reads as a tag,
	// is skipped, and the next one is the tag with PRE.
	q.push_back({tag(1, false, 3, 1), 0});
	q.push_back({tag(1, false, 0, 1), 0xE});
	q.push_back({tag(1, true, 0, 1, true, 0x155), 0xE});
	q.push_back({0x2222, 0x4D});
	q.push_back({tag(1, false, 0, 1), 0xE}); // after EOP: not walked
	q.push_back({0x3333, 0x4C});

	const QvGsRegisterWatch before = qvGsRegisterWatch();
	const std::vector<uint8_t> b = bytesOf(q);
	qvScanGsRegisterWatch(b.data(), static_cast<uint32_t>(b.size()));
	const QvGsRegisterWatch d = qvGsRegisterWatch() - before;
	EXPECT_EQ(d.lastFrame1, 0x1000u);
	EXPECT_EQ(d.lastFrame2, 0x2222u);
	EXPECT_EQ(d.primCount, 2u); // one PRIM write, one tag with PRE
	EXPECT_EQ(d.lastPrim, 0x155u);
	EXPECT_EQ(d.trxdirCount, 1u);
	EXPECT_EQ(d.lastBitbltbuf, 0x1003u);
}

TEST(QvGsDiagnostics, RegisterWatchSurvivesRandomPackets)
{
	std::mt19937 rng(7);
	for (int i = 0; i < 2000; i++)
	{
		std::vector<uint8_t> b(rng() % 300);
		for (uint8_t& x : b)
			x = static_cast<uint8_t>(rng());
		qvScanGsRegisterWatch(b.data(), static_cast<uint32_t>(b.size()));
	}
}

TEST(QvGsDiagnostics, LogShowsInformationOnlyWhenDebugging)
{
	if (qvGsDebugEnabled())
		GTEST_SKIP() << "QV_GS_DEBUG is on in this environment";
	testing::internal::CaptureStderr();
	qvOnGsLog(0, "an error");
	qvOnGsLog(1, "a warning");
	qvOnGsLog(2, "information");
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "[qvgs] an error\n[qvgs] a warning\n");
}

TEST(QvGsDiagnosticsTrace, RecordsReadBackAsWritten)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const std::filesystem::path file = envsw::value("QV_GS_TRACE_TEST_FILE").value_or(
		(std::filesystem::temp_directory_path() / ("qv_gs_trace_" + std::to_string(::getpid()) + ".bin")).string());
	std::filesystem::remove(file);
	const uint8_t packet[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
	// The child process runs the test again from the start: it finds the
	// file's name in the environment. This process never traces.
	envsw::set("QV_GS_TRACE_TEST_FILE", file.c_str());
	EXPECT_EXIT(
		{
			envsw::set("QV_GS_TRACE", envsw::value("QV_GS_TRACE_TEST_FILE")->c_str());
			envsw::set("QV_GS_TRACE_START", "2");
			envsw::set("QV_GS_TRACE_FRAMES", "1");
			QvBridgeState state;
			state.registers.BGCOLOR.U64 = 0x445566;
			qvGsTracePacket(1, packet, 32, 1); // before the window
			qvGsTracePacket(3, packet, 32, 2);
			qvGsTracePacket(2, packet, 0, 2); // header only
			qvGsTraceVsync(state, 1, 2);
			qvGsTracePacket(1, packet, 32, 3); // after it
			qvGsTraceVsync(state, 0, 3);
			std::exit(0);
		},
		::testing::ExitedWithCode(0), "\\[qv\\] GS trace complete");

	envsw::unset("QV_GS_TRACE_TEST_FILE");
	std::ifstream in(file, std::ios::binary);
	const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	std::filesystem::remove(file);
	std::vector<uint8_t> want;
	auto header = [&](uint32_t kind, uint32_t arg, uint32_t size) {
		const uint32_t h[3] = {kind, arg, size};
		want.insert(want.end(), reinterpret_cast<const uint8_t*>(h), reinterpret_cast<const uint8_t*>(h) + 12);
	};
	header(1, 3, 32);
	want.insert(want.end(), packet, packet + 32);
	header(1, 2, 0);
	header(2, 1, 8192);
	GSPrivRegSet regs = {};
	regs.BGCOLOR.U64 = 0x445566;
	want.insert(want.end(), reinterpret_cast<const uint8_t*>(&regs), reinterpret_cast<const uint8_t*>(&regs) + 8192);
	EXPECT_EQ(got, want);
}
