// The VU layer installed into the runtime: a VIF1 chain uploads a VU1
// program by MPG and its GIF packet by UNPACK, MSCAL runs it, and its XGKICK
// uploads pixels into GS memory. The recompiler, the alternative interpreter and the
// runtime's own interpreter, with the VIF1 worker on and off, leave the GS
// memory the same packet sent by GIF DMA leaves.

#include "src/QvVuBackends.h"

#include "common/EnvironmentSwitches.h"
#include "common/HashCombine.h"
#include "runtime/CoreServices.h"
#include "runtime/KW2Runtime.h"
#include "support/CardFolderScope.h"
#include "runtime/vif/Vif1Worker.h"
#include "src/support/ScopedEnv.h"
#include "tests/vu/VuEncoder.h"
#include "vu/Qvvu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
	constexpr uint32_t kVif1 = 0x10009000, kGif = 0x1000A000;

	// An 8 x 2 PSMCT32 upload: the transfer registers by A+D, then the
	// pixels as IMAGE data, one packet.
	std::vector<uint32_t> uploadPacket()
	{
		const std::pair<uint64_t, uint64_t> regs[] = {
			{0x50, 0x10ull << 32 | 1ull << 48}, // BITBLTBUF: DBP 0x10, DBW 1, PSMCT32
			{0x51, 0},                           // TRXPOS
			{0x52, 8 | 2ull << 32},              // TRXREG: 8 x 2
			{0x53, 0},                           // TRXDIR: host to local
		};
		std::vector<uint32_t> w = {4, 0x10000000u, 0xE, 0}; // NLOOP 4, PACKED, NREG 1; REGS A+D
		for (const auto& [reg, value] : regs)
			w.insert(w.end(), {static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32),
								  static_cast<uint32_t>(reg), 0});
		w.insert(w.end(), {4 | 0x8000u, 0x08000000u, 0, 0}); // IMAGE, 4 quadwords, end of packet
		for (uint32_t i = 0; i < 16; i++)
			w.push_back(0x01020304u * (i + 1));
		return w;
	}

	using Env = qvtest::ScopedEnv;

	struct Run
	{
		std::unique_ptr<KW2Runtime> rt;
		KW2Memory& mem() { return rt->memory; }
		void put(uint32_t at, const std::vector<uint32_t>& words)
		{
			std::memcpy(mem().rdram() + at, words.data(), words.size() * 4);
		}
		void kick(uint32_t channel, uint32_t tadr)
		{
			mem().write32(channel + 0x30, tadr);
			mem().write32(channel, 0x105);
		}
	};

	// What a run leaves in GS memory; the packet goes by VU1 or, as the
	// reference, by GIF DMA.
	uint64_t drawOnce(const char* vu, bool threaded, bool byVu1)
	{
		Env vuEnv("QV_VU", vu), vu0Env("QV_VU0", "interp"), thread("KW2X_VIF1_THREAD", threaded ? "1" : "0");
		setVu1Backend(Vu1Backend{});
		setVu0ProgramHook(Vu0ProgramHook{});
		std::string error;
		EXPECT_TRUE(qvSelectVuBackends(&error)) << error;
		Run r;
		r.rt = std::make_unique<KW2Runtime>();
		const testsupport::CardFolderScope cards(*r.rt);
		EXPECT_TRUE(r.mem().initialize(0x2000000));
		testing::internal::CaptureStderr();
		EXPECT_TRUE(r.rt->syncCoreSubsystems());
		testing::internal::GetCapturedStderr();
		qvSetVuKw2Runtime(r.rt.get());
		const bool hooked = vu1Backend().start != nullptr;
		EXPECT_EQ(hooked, std::string(vu ? vu : "") != "builtin");
		if (hooked)
		{
			EXPECT_EQ(r.mem().vu1MicroMemory(), qvvuVu1MicroMemory());
		}
		EXPECT_EQ(isVif1WorkerThreaded(), threaded && hooked);

		const std::vector<uint32_t> packet = uploadPacket();
		const uint32_t qwords = static_cast<uint32_t>(packet.size() / 4);
		if (byVu1)
		{
			// XGKICK VI0, then the end.
			const uint32_t code[] = {vuLowerExt(VU_X_XGKICK, 0, 0, 0), VU_UPPER_NOP, VU_LOWER_NOP,
				VU_UPPER_NOP | VU_E_BIT, VU_LOWER_NOP, VU_UPPER_NOP};
			std::vector<uint32_t> vif = {0x01000101, 0x6C000000u | qwords << 16};
			vif.insert(vif.end(), packet.begin(), packet.end());
			vif.push_back(0); // NOP: the MPG data starts on 64 bits
			vif.push_back(0x4A000000u | 3u << 16);
			vif.insert(vif.end(), std::begin(code), std::end(code));
			vif.push_back(0x14000000u); // MSCAL 0
			while (vif.size() % 4)
				vif.push_back(0);
			r.put(0x10000, {7u << 28 | static_cast<uint32_t>(vif.size() / 4), 0, 0, 0});
			r.put(0x10010, vif);
			r.kick(kVif1, 0x10000);
		}
		else
		{
			r.put(0x18000, {7u << 28 | qwords, 0, 0, 0});
			r.put(0x18010, packet);
			r.kick(kGif, 0x18000);
		}
		vif1WorkerSync(kSyncSync);
		// PATH3 waits in the arbiter until a flush.
		r.rt->gifArbiter.flush();
		const uint64_t h = HashCombine::Fnv1a(r.mem().gsLocalMemory(), kw2mem::kGsMemorySize);
		qvSetVuKw2Runtime(nullptr);
		stopVif1Worker();
		r.rt.reset();
		setVu1Backend(Vu1Backend{});
		return h;
	}
} // namespace

TEST(QvVuRuntime, MscalXgkickUploadsAlikeOnEveryBackend)
{
	const uint64_t blank = [] {
		KW2Runtime rt;
		EXPECT_TRUE(rt.memory.initialize(0x2000000));
		return HashCombine::Fnv1a(rt.memory.gsLocalMemory(), kw2mem::kGsMemorySize);
	}();
	const uint64_t reference = drawOnce(nullptr, false, false);
	ASSERT_NE(reference, blank);
	for (const char* vu : {static_cast<const char*>(nullptr), "interp", "builtin"})
		for (bool threaded : {true, false})
			EXPECT_EQ(drawOnce(vu, threaded, true), reference)
				<< (vu ? vu : "recompiler") << (threaded ? " threaded" : " synchronous");
}
