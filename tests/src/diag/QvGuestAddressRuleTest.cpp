// Every host reader and writer of guest memory, in the runtime, the patches
// and the developer tools, reaches the same bytes for the same address: one
// answer per address class.

#include "QvDiagTestSupport.h"

#include "runtime/KW2IopHostAdapter.h"
#include "runtime/KW2Runtime.h"
#include "runtime/QvModuleReplacements.h"
#include "runtime/QvRuntimeMessageLog.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "runtime/sdk/SdkHandlers.h"
#include "runtime/sif/EeAddress.h"
#include "runtime/sif/QvLoadedModules.h"
#include "src/diag/QvDiagGuest.h"
#include "src/patches/QvPatchHooks.h"
#include "src/patches/QvPrompts.h"

#include <cstdio>
#include <functional>
#include <iterator>
#include <string_view>
#include <vector>

using namespace diagtest;

namespace
{
	enum class Where
	{
		Rdram,
		Scratchpad,
		Nowhere,
	};
	struct AddressClass
	{
		const char* name;
		uint32_t address;
		Where where;
		uint32_t offset;
	};
	constexpr AddressClass kClasses[] = {
		{"RDRAM", 0x00100010, Where::Rdram, 0x100010},
		{"kseg0", 0x80100010, Where::Rdram, 0x100010},
		{"0x2 window", 0x20100010, Where::Rdram, 0x100010},
		{"32 MiB mirror", 0x02100010, Where::Rdram, 0x100010},
		{"scratchpad", 0x70000010, Where::Scratchpad, 0x10},
		{"scratchpad with bit 31", 0xF0000010, Where::Scratchpad, 0x10},
		{"I/O register (INTC_MASK)", 0x1000F010, Where::Nowhere, 0},
		{"boot ROM through kseg1", 0xBFC00010, Where::Nowhere, 0},
		{"VU0 micro memory", 0x11000010, Where::Nowhere, 0},
		{"VU0 data memory", 0x11004010, Where::Nowhere, 0},
		{"VU1 micro memory", 0x11008010, Where::Nowhere, 0},
		{"VU1 data memory", 0x1100C010, Where::Nowhere, 0},
		{"empty 0x4 segment", 0x40000010, Where::Nowhere, 0},
		{"TLB segment", 0xC0000010, Where::Nowhere, 0},
	};

	// Eight-byte texts at the two right places and at the RDRAM bytes a rule
	// of its own would reach instead (the address masked to 32 MiB).
	struct Marker
	{
		bool scratchpad;
		uint32_t offset;
		const char* text;
	};
	constexpr Marker kMarkers[] = {
		{false, 0x100010, "RDRAM-ok"},
		{true, 0x10, "SPR-ok!!"},
		{false, 0x10, "WRONG-10"},
		{false, 0xF010, "WRONG-F0"},
		{false, 0x1C00010, "WRONG-1C"},
		{false, 0x1000010, "WRONG-V0"},
		{false, 0x1004010, "WRONG-V1"},
		{false, 0x1008010, "WRONG-V2"},
		{false, 0x100C010, "WRONG-V3"},
	};
	constexpr int kMarkerCount = static_cast<int>(std::size(kMarkers));
	// What the VU memories hold at 0x10, and INTC_MASK: no host reader gives
	// them and no host writer changes them.
	constexpr char kVuText[] = "VU-BYTES";
	constexpr uint32_t kIntcMask = 0x1000F010;

	struct Rule : Fixture
	{
		void SetUp() override
		{
			Fixture::SetUp();
			ASSERT_TRUE(rt.memory.initialize(0x2000000));
			guest = rt.memory.rdram();
			spr = rt.memory.scratchpad();
			ASSERT_EQ(spr, kw2ScratchpadBase);
			kw2x::sif::clearSifModules();
		}
		void TearDown() override
		{
			kw2x::sif::clearSifModules();
			Fixture::TearDown();
		}
		uint8_t* at(const Marker& m) { return (m.scratchpad ? spr : guest) + m.offset; }
		std::vector<uint8_t*> vuMemories()
		{
			return {rt.memory.vu0MicroMemory(), rt.memory.vu0DataMemory(), rt.memory.vu1MicroMemory(),
				rt.memory.vu1DataMemory()};
		}
		void plant()
		{
			for (const Marker& m : kMarkers)
				std::memcpy(at(m), m.text, 8);
			for (uint8_t* vu : vuMemories())
				std::memcpy(vu + 0x10, kVuText, 8);
			intcMask = rt.memory.read32(kIntcMask);
		}
		// The devices as planted.
		void expectDevicesUntouched(const char* who, const char* where)
		{
			for (uint8_t* vu : vuMemories())
				EXPECT_EQ(std::string(reinterpret_cast<const char*>(vu + 0x10), 8), kVuText) << who << " at " << where;
			EXPECT_EQ(rt.memory.read32(kIntcMask), intcMask) << who << " at " << where;
		}
		// The text the class's answer holds; empty for nowhere.
		static std::string answer(const AddressClass& c)
		{
			return c.where == Where::Rdram ? "RDRAM-ok" : c.where == Where::Scratchpad ? "SPR-ok!!" : "";
		}

		KW2Runtime rt;
		uint8_t* guest = nullptr;
		uint8_t* spr = nullptr;
		uint32_t intcMask = 0;
	};

	std::string bytesText(const void* p, size_t n) { return p ? std::string(static_cast<const char*>(p), n) : std::string(); }
	std::string wordText(uint32_t w) { return w ? std::string(reinterpret_cast<const char*>(&w), 4) : std::string(); }
} // namespace

TEST_F(Rule, EveryReaderGivesOneAnswerPerAddressClass)
{
	// Each reader's view of the address as text (at most eight bytes; the
	// word readers give four).
	using Reader = std::function<std::string(uint32_t)>;
	const std::pair<const char*, Reader> readers[] = {
		{"readGuestString", [&](uint32_t a) { return kw2_stubs::readGuestString(guest, nullptr, a, 8); }},
		// The helpers as the program calls them, with its runtime.
		{"readGuestString with the runtime", [&](uint32_t a) { return kw2_stubs::readGuestString(guest, &rt, a, 8); }},
		{"readGuestU32 with the runtime", [&](uint32_t a) {
			 uint32_t w = 0;
			 return kw2_stubs::readGuestU32(guest, &rt, a, w) ? wordText(w) : std::string();
		 }},
		{"qvGuestText", [&](uint32_t a) { return qvGuestText(guest, a, 8); }},
		{"qvGuestReadBytes", [&](uint32_t a) {
			 char b[8];
			 return qvGuestReadBytes(guest, a, b, 8) ? std::string(b, 8) : std::string();
		 }},
		{"qvGuestRead32", [&](uint32_t a) { return wordText(qvGuestRead32(guest, a)); }},
		{"qvGuestRead16 and qvGuestRead8", [&](uint32_t a) {
			 const uint32_t w = qvGuestRead16(guest, a) | uint32_t(qvGuestRead8(guest, a + 2)) << 16 |
				 uint32_t(qvGuestRead8(guest, a + 3)) << 24;
			 return wordText(w);
		 }},
		{"qvdiag::read32", [&](uint32_t a) { return wordText(qvdiag::read32(guest, a)); }},
		{"qvdiag::read8", [&](uint32_t a) {
			 uint32_t w = 0;
			 for (uint32_t i = 0; i < 4; ++i)
				 w |= uint32_t(qvdiag::read8(guest, a + i)) << (8 * i);
			 return wordText(w);
		 }},
		{"readGuestWord", [&](uint32_t a) { return wordText(kw2_stubs::readGuestWord(guest, a)); }},
		{"readGuestBytes", [&](uint32_t a) {
			 char b[8];
			 return kw2_stubs::readGuestBytes(guest, a, b, 8) ? std::string(b, 8) : std::string();
		 }},
		{"readEeWord", [&](uint32_t a) { return wordText(kw2x::sif::readEeWord(guest, a)); }},
		{"guestBlockPtr", [&](uint32_t a) { return bytesText(kw2_stubs::guestBlockPtr(guest, spr, a, 8, 0), 8); }},
		{"eeHostRange", [&](uint32_t a) { return bytesText(kw2x::sif::eeHostRange(guest, a, 8), 8); }},
		// The game's module search reads the name it is given: a loaded
		// module per marker tells which bytes it read.
		{"hvkSifSearchModuleByName", [&](uint32_t a) {
			 R5900Context ctx;
			 ctx.reset();
			 ctx.setGprWord(GPR_A0, static_cast<int32_t>(a));
			 qvHleSifSearchModuleByName(guest, &ctx, &rt);
			 const int32_t id = ctx.r[GPR_V0].s32[0];
			 return id >= 1 && id <= kMarkerCount ? std::string(kMarkers[id - 1].text) : std::string();
		 }},
	};
	for (int i = 0; i < kMarkerCount; ++i)
		ASSERT_EQ(kw2x::sif::registerSifModuleName(kMarkers[i].text, i + 1), i + 1);
	plant();
	for (const AddressClass& c : kClasses)
		for (const auto& [name, read] : readers)
		{
			// The kernel's bounded blocks take the mapper's answer but refuse the mirror.
			const bool bounded = std::string_view(name) == "guestBlockPtr";
			const std::string want = bounded && c.address == 0x02100010 ? "" : answer(c), got = read(c.address);
			EXPECT_EQ(got, want.substr(0, got.size() == 4 ? 4 : want.size())) << name << " at " << c.name;
		}

	// The name a module buffer is known by hashes the bytes the rule reaches:
	// the same name for the same bytes, another one for others (RDRAM's
	// 0x1800000 holds zeros, as nowhere reads).
	const auto bufferName = [&](uint32_t a) { return kw2x::sif::makeIopBufferModuleName(guest, a); };
	for (const AddressClass& c : kClasses)
	{
		const uint32_t same = c.where == Where::Rdram ? 0x00100010 : c.where == Where::Scratchpad ? 0x70000010 : 0x01800000;
		EXPECT_EQ(bufferName(c.address), bufferName(same)) << c.name;
		for (const uint32_t other : {0x00100010u, 0x70000010u, 0x01800000u, 0x00000010u})
		{
			if (other == same)
				continue;
			EXPECT_NE(bufferName(c.address), bufferName(other)) << c.name << " and " << std::hex << other;
		}
	}

	// The IOP's view of EE memory is an RDRAM offset: the same one, and none
	// for the scratchpad.
	for (const AddressClass& c : kClasses)
	{
		uint32_t offset = 0;
		const bool mapped = rt.iopHostAdapter->translateEeAddress(c.address, offset);
		EXPECT_EQ(mapped, c.where == Where::Rdram) << c.name;
		EXPECT_EQ(offset, mapped ? c.offset : 0u) << c.name;
	}
}

TEST_F(Rule, EveryWriterReachesTheBytesTheReadersRead)
{
	constexpr uint32_t kValue = 0x21575757; // "WWW!"
	// Each writer stores bytes at the address and says what it stored.
	using Writer = std::function<std::string(uint32_t)>;
	const std::string value(reinterpret_cast<const char*>(&kValue), 4);
	const std::pair<const char*, Writer> writers[] = {
		{"writeGuestBytes", [&](uint32_t a) {
			 kw2_stubs::writeGuestBytes(guest, nullptr, a, &kValue, 4);
			 return value;
		 }},
		{"writeGuestBytes with the runtime", [&](uint32_t a) {
			 kw2_stubs::writeGuestBytes(guest, &rt, a, &kValue, 4);
			 return value;
		 }},
		// The game's sprintf, with the program's runtime: seven bytes and their NUL.
		{"sprintf", [&](uint32_t a) {
			 std::memcpy(guest + 0x200000, "WWW!abc", 8);
			 R5900Context ctx;
			 ctx.reset();
			 ctx.setGprWord(GPR_A0, static_cast<int32_t>(a));
			 ctx.setGprWord(GPR_A1, 0x200000);
			 kw2_stubs::sprintf(guest, &ctx, &rt);
			 return std::string("WWW!abc", 8);
		 }},
		{"writeGuestWord", [&](uint32_t a) {
			 kw2_stubs::writeGuestWord(guest, a, kValue);
			 return value;
		 }},
		{"writeGuestBlock", [&](uint32_t a) {
			 kw2_stubs::writeGuestBlock(guest, spr, a, &kValue, 4, 4);
			 return value;
		 }},
		{"writeEeWord", [&](uint32_t a) {
			 kw2x::sif::writeEeWord(guest, a, kValue);
			 return value;
		 }},
		{"qvGuestWrite32", [&](uint32_t a) {
			 qvGuestWrite32(guest, a, kValue);
			 return value;
		 }},
		{"qvGuestWrite8", [&](uint32_t a) {
			 for (uint32_t i = 0; i < 4; ++i)
				 qvGuestWrite8(guest, a + i, static_cast<uint8_t>(kValue >> (8 * i)));
			 return value;
		 }},
		{"qvGuestWriteBytes", [&](uint32_t a) {
			 qvGuestWriteBytes(guest, a, &kValue, 4);
			 return value;
		 }},
		{"qvdiag::write32", [&](uint32_t a) {
			 qvdiag::write32(guest, a, kValue);
			 return value;
		 }},
		{"poke", [&](uint32_t a) {
			 char item[64];
			 std::snprintf(item, sizeof item, "1:%x=0x%x", a, kValue);
			 envsw::set("QV_POKE", item);
			 qvDiagResetForTesting();
			 g_now = 1.0;
			 qvDebugTick(guest);
			 envsw::unset("QV_POKE");
			 return value;
		 }},
		// The keyboard library's state record: word 0x34 becomes 1.
		{"lgkbm init", [&](uint32_t a) {
			 R5900Context ctx;
			 ctx.reset();
			 qvSetLgkbmStateAddress(a - 0x34);
			 qvHleLgkbmInit(guest, &ctx, &rt);
			 qvSetLgkbmStateAddress(0);
			 const uint32_t one = 1;
			 return std::string(reinterpret_cast<const char*>(&one), 4);
		 }},
	};
	for (const AddressClass& c : kClasses)
		for (const auto& [name, write] : writers)
		{
			plant();
			const std::string stored = write(c.address);
			expectDevicesUntouched(name, c.name);
			for (const Marker& m : kMarkers)
			{
				const bool refused = std::string_view(name) == "writeGuestBlock" && c.address == 0x02100010;
				const bool target = (!refused && c.where == Where::Rdram && !m.scratchpad && m.offset == c.offset) ||
					(c.where == Where::Scratchpad && m.scratchpad && m.offset == c.offset);
				std::string want = m.text;
				if (target)
					std::memcpy(want.data(), stored.data(), stored.size());
				EXPECT_EQ(std::string(reinterpret_cast<const char*>(at(m)), 8), want)
					<< name << " at " << c.name << ": marker " << m.text;
			}
		}
}
