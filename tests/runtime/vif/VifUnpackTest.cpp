/*
 * Exercises the VIF unpack routines by building an UNPACK code word, running it on a small block
 * of vector memory and checking the quadwords and registers left behind. One test uses seeded
 * random input to hold the fast paths against the general path, and another does the same for the
 * checking entry point. The remaining tests pin down hand-worked cases, including those where the
 * legacy unpacker gives other results. The unpack switches are shared state, so the fixture puts
 * them back to defaults around each test.
 */
#include "runtime/KW2Memory.h"
#include "runtime/vif/VifUnpack.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace
{

	// Packs the fields into one code word: command and format in the top byte, NUM in bits 16 to
	// 23, FLG in bit 15, USN in bit 14 and the quadword address in the low ten bits. NUM is cut to
	// eight bits, so 256 has to be passed as 0. For example, format 0, NUM 1, address 0x300 with
	// FLG gives 0x60018300.
	uint32_t unpackCode(uint32_t format, uint32_t num, uint32_t addr, bool masked = false, bool usn = false, bool flg = false)
	{
		return (0x60u | (masked ? 0x10u : 0) | format) << 24 | (num & 0xFF) << 16 | (flg ? 0x8000u : 0) |
		       (usn ? 0x4000u : 0) | (addr & 0x3FF);
	}

	// Memory is 0x4000 bytes, or 1024 quadwords, which is exactly what a ten-bit address can
	// reach. It starts as 0xEE bytes, so a word nobody wrote reads 0xEEEEEEEE and cannot be
	// confused with a written zero. Registers start at zero and persist across runs on the same
	// object.
	struct Vu
	{
		std::vector<uint8_t> mem = std::vector<uint8_t>(0x4000, 0xEE);
		VifRegisters regs{};
		uint32_t word(uint32_t qw, uint32_t k) const
		{
			uint32_t v;
			std::memcpy(&v, mem.data() + qw * 16 + k * 4, 4);
			return v;
		}
		void run(uint32_t code, const std::vector<uint8_t>& data, bool fast = true)
		{
			// The size depends on the cycle register as well as the code, so a test must set
			// VIF_CYCLE before calling this. Short input is padded with zeros up to that size,
			// which keeps the unpacker from reading beyond the vector.
			const uint32_t size = vifunpack::dataSize(code, regs[VIF_CYCLE]);
			std::vector<uint8_t> padded(data);
			padded.resize(std::max<size_t>(padded.size(), size));
			vif1Unpack(mem.data(), 0x4000, regs.data(), code, padded.data(), size, fast);
		}
	};

	std::vector<uint8_t> words(std::initializer_list<uint32_t> list)
	{
		std::vector<uint8_t> out(list.size() * 4);
		size_t i = 0;
		for (uint32_t w : list)
			std::memcpy(out.data() + 4 * i++, &w, 4);
		return out;
	}

	class VifUnpack : public ::testing::Test
	{
	protected:
		void SetUp() override { vifunpack::overrideSwitches({}); }
		void TearDown() override { vifunpack::overrideSwitches({}); }
	};
} // namespace

// Every format, write cycle, mask, mode and address: the fast paths give what
// the general path gives, in memory and in the registers.
TEST_F(VifUnpack, FastPathsEqualTheGeneralPath)
{
	std::mt19937 rng_(0x5eed);
	auto rng = [&] { return static_cast<uint32_t>(rng_()); };
	const uint32_t cls[] = {0, 1, 2, 4, 255};
	const uint32_t wls[] = {0, 1, 2, 4, 255};
	uint32_t compared = 0;
	for (uint32_t format = 0; format < 16; format++)
		for (uint32_t cl : cls)
			for (uint32_t wl : wls)
				for (int round = 0; round < 6; round++)
				{
					// Everything is randomised first, which gives MASK, ROW, COL and TOPS
					// arbitrary values, and then CYCLE and MODE are set on purpose. The CL and WL
					// lists cover skipping writes (CL above WL), filling writes (CL below WL),
					// equal cycles and the special value 0.
					Vu a;
					for (auto& b : a.mem)
						b = static_cast<uint8_t>(rng());
					for (auto& r : a.regs)
						r = rng();
					a.regs[VIF_CYCLE] = cl | wl << 8;
					a.regs[VIF_MODE] = round < 3 ? 0 : rng() & 3;
					const uint32_t addrs[] = {0, 0x3FF, 0x3F0, rng() & 0x3FF, 0x200, 0x1};
					// Round 0 uses NUM 0, which means 256 vectors, and round 1 writes one vector
					// at the last quadword. Rounds 0 to 2 keep MODE at 0; the later ones draw it
					// at random.
					const uint32_t num = round == 0 ? 0 : (round == 1 ? 1 : rng() & 0xFF);
					const uint32_t code = unpackCode(format, num, addrs[round], rng() & 1, rng() & 1, rng() & 1);
					std::vector<uint8_t> data(vifunpack::dataSize(code, a.regs[VIF_CYCLE]) + 16);
					for (auto& b : data)
						b = static_cast<uint8_t>(rng());
					// The copy must be taken before the first unpack, because both calls update
					// memory and registers in place.
					Vu b = a;
					const uint32_t size = vifunpack::dataSize(code, a.regs[VIF_CYCLE]);
					vif1Unpack(a.mem.data(), 0x4000, a.regs.data(), code, data.data(), size, true);
					vif1Unpack(b.mem.data(), 0x4000, b.regs.data(), code, data.data(), size, false);
					ASSERT_EQ(a.mem, b.mem) << std::hex << "code " << code << " cycle " << a.regs[VIF_CYCLE];
					ASSERT_EQ(a.regs, b.regs) << std::hex << "code " << code;
					compared++;
				}
	EXPECT_EQ(compared, 16u * 5 * 5 * 6);
}

TEST_F(VifUnpack, CheckerFindsNoMismatchAndKeepsTheGeneralResult)
{
	vifunpack::overrideSwitches({true, true, 1, false});
	vifunpack::resetCheckCounts();
	std::mt19937 rng_(7);
	auto rng = [&] { return static_cast<uint32_t>(rng_()); };
	for (int i = 0; i < 200; i++)
	{
		// MODE stays 0 here, while CL and WL each range over 0 to 7.
		Vu v;
		v.regs[VIF_CYCLE] = (rng() & 7) | (rng() & 7) << 8;
		v.regs[VIF_MASK] = rng();
		const uint32_t code = unpackCode(rng() & 0xF, rng() & 0xFF, rng() & 0x3FF, rng() & 1, rng() & 1);
		std::vector<uint8_t> data(vifunpack::dataSize(code, v.regs[VIF_CYCLE]));
		for (auto& b : data)
			b = static_cast<uint8_t>(rng());
		Vu general = v;
		checkVif1Unpack(v.mem.data(), 0x4000, v.regs.data(), code, data.data(), static_cast<uint32_t>(data.size()));
		vif1Unpack(general.mem.data(), 0x4000, general.regs.data(), code, data.data(), static_cast<uint32_t>(data.size()), false);
		ASSERT_EQ(v.mem, general.mem);
	}
	EXPECT_EQ(vifunpack::checkCounts().checked, 200u);
	EXPECT_EQ(vifunpack::checkCounts().mismatches, 0u);
}

TEST_F(VifUnpack, UndefinedFormatsTouchNothing)
{
	for (uint32_t format : {3u, 7u, 11u})
	{
		Vu v;
		// A defined format counts NUM down to 0, so a surviving 9 shows that the registers were
		// left alone as well. The null data pointer goes with a size of 0.
		v.regs[VIF_NUM] = 9;
		const auto before = v.mem;
		const uint32_t code = unpackCode(format, 4, 0);
		EXPECT_EQ(vifunpack::dataSize(code, 0x0101), 0u);
		vif1Unpack(v.mem.data(), 0x4000, v.regs.data(), code, nullptr, 0, true);
		EXPECT_EQ(v.mem, before);
		EXPECT_EQ(v.regs[VIF_NUM], 9u);
	}
}

TEST_F(VifUnpack, GeneralEdgeCases)
{
	{ // V3-32: W is the next vector's first element, 0 past the data.
		Vu v;
		v.regs[VIF_CYCLE] = 0x0101;
		v.run(unpackCode(8, 1, 0), words({1, 2, 3}));
		EXPECT_EQ(v.word(0, 3), 0u);
		Vu w;
		w.regs[VIF_CYCLE] = 0x0101;
		w.run(unpackCode(8, 2, 0), words({1, 2, 3, 4, 5, 6}));
		EXPECT_EQ(w.word(0, 3), 4u);
		EXPECT_EQ(w.word(1, 3), 0u);
		EXPECT_EQ(w.regs[VIF_NUM], 0u);
	}
	{ // CL 4, WL 2: quadwords 0, 1, 4, 5.
		Vu v;
		// CYCLE holds WL in its high byte and CL in its low byte. After every two writes the
		// address skips two quadwords, so vector n lands at 4 * (n / 2) + n % 2; vector 3 goes to
		// 5.
		v.regs[VIF_CYCLE] = 0x0204;
		v.run(unpackCode(0, 4, 0), words({10, 11, 12, 13}));
		EXPECT_EQ(v.word(0, 0), 10u);
		EXPECT_EQ(v.word(1, 0), 11u);
		EXPECT_EQ(v.word(2, 0), 0xEEEEEEEEu);
		EXPECT_EQ(v.word(4, 0), 12u);
		EXPECT_EQ(v.word(5, 0), 13u);
	}
	{ // CL 1, WL 4: one vector, then the vector after it (zeros past the data).
		Vu v;
		v.regs[VIF_CYCLE] = 0x0401;
		EXPECT_EQ(vifunpack::dataSize(unpackCode(0, 4, 0), 0x0401), 4u);
		v.run(unpackCode(0, 4, 0), words({7}));
		EXPECT_EQ(v.word(0, 0), 7u);
		for (uint32_t q = 1; q < 4; q++)
			EXPECT_EQ(v.word(q, 2), 0u);
		Vu m; // with MASK selecting ROW, COL and protection for the fill cycles
		m.regs[VIF_CYCLE] = 0x0401;
		// MASK has one byte per write cycle and two bits per element: 0 takes the data, 1 ROW, 2
		// COL and 3 leaves memory as it is. COL is picked by cycle rather than by element, which
		// is why element 1 of quadword 2 reads C2.
		m.regs[VIF_MASK] = 0x55u << 8 | 0xAAu << 16 | 0xFFu << 24;
		m.regs[VIF_R0] = 0x100;
		m.regs[VIF_C2] = 0x200;
		m.run(unpackCode(0, 4, 0, true), words({7}));
		EXPECT_EQ(m.word(0, 0), 7u);
		EXPECT_EQ(m.word(1, 0), 0x100u);
		EXPECT_EQ(m.word(2, 1), 0x200u);
		EXPECT_EQ(m.word(3, 0), 0xEEEEEEEEu);
	}
	{ // WL 0 is 256; CL 0 with WL 1 reads nothing and writes zeros.
		// With CL 4 and WL 256, the 256 writes form a single block in which just the first four
		// take input, at 16 bytes each.
		EXPECT_EQ(vifunpack::dataSize(unpackCode(0xC, 0, 0), 0x0004), 4u * 16); // NUM 256 in blocks of 256
		Vu v;
		v.regs[VIF_CYCLE] = 0x0100;
		EXPECT_EQ(vifunpack::dataSize(unpackCode(0xC, 2, 0), 0x0100), 0u);
		v.run(unpackCode(0xC, 2, 0), {});
		EXPECT_EQ(v.word(0, 0), 0u);
		EXPECT_EQ(v.word(1, 3), 0u);
	}
	{ // MODE 2 accumulates into ROW.
		Vu v;
		v.regs[VIF_CYCLE] = 0x0101;
		v.regs[VIF_MODE] = 2;
		v.run(unpackCode(0xC, 1, 0), words({1, 2, 3, 4}));
		// ROW begins at zero and holds 1, 2, 3, 4 after the first unpack. Adding the same data
		// again gives 2, 4, 6, 8, stored both in quadword 1 and in ROW.
		v.run(unpackCode(0xC, 1, 1), words({1, 2, 3, 4}));
		EXPECT_EQ(v.regs[VIF_R3], 8u);
		EXPECT_EQ(v.word(1, 2), 6u);
	}
	{ // Address 0x3FF wraps to quadword 0; FLG adds TOPS.
		Vu v;
		v.regs[VIF_CYCLE] = 0x0101;
		v.run(unpackCode(0, 2, 0x3FF), words({5, 6}));
		EXPECT_EQ(v.word(0x3FF, 0), 5u);
		EXPECT_EQ(v.word(0, 0), 6u);
		Vu t;
		t.regs[VIF_CYCLE] = 0x0101;
		t.regs[VIF_TOPS] = 0x200;
		// 0x300 plus TOPS 0x200 is 0x500, which wraps within ten bits to 0x100.
		t.run(unpackCode(0, 1, 0x300, false, false, true), words({9}));
		EXPECT_EQ(t.word(0x100, 0), 9u);
	}
	{ // V4-5 and sign/zero extension.
		Vu v;
		v.regs[VIF_CYCLE] = 0x0101;
		// Each five-bit field 0x1F is shifted left by 3 to give 0xF8, and the single top bit is
		// shifted by 7 to give 0x80.
		v.run(unpackCode(0xF, 1, 0), words({0xFFFF}));
		EXPECT_EQ(v.word(0, 0), 0xF8u);
		EXPECT_EQ(v.word(0, 3), 0x80u);
		// The lowest byte is X, so the elements are 01, 7F, FF and 80. Signed unpacking widens FF
		// to 0xFFFFFFFF; with USN set, 80 stays 0x80.
		v.run(unpackCode(0xE, 1, 1), words({0x80FF7F01}));
		EXPECT_EQ(v.word(1, 1), 0x7Fu);
		EXPECT_EQ(v.word(1, 2), 0xFFFFFFFFu);
		v.run(unpackCode(0xE, 1, 2, false, true), words({0x80FF7F01}));
		EXPECT_EQ(v.word(2, 3), 0x80u);
	}
}

TEST_F(VifUnpack, LegacyUnpackerDifferences)
{
	{ // V2 keeps the memory's Z and W; CL/WL 0 count as 1; NUM stays.
		Vu v;
		v.regs[VIF_NUM] = 3;
		const uint32_t code = unpackCode(4, 1, 0);
		EXPECT_EQ(vifunpack::legacyDataSize(code, 0), 8u);
		// The temporary vector lives until the end of the full expression, so its pointer stays
		// valid for the whole call.
		vif1UnpackLegacy(v.mem.data(), 0x4000, v.regs.data(), code, words({1, 2}).data(), 8);
		EXPECT_EQ(v.word(0, 1), 2u);
		EXPECT_EQ(v.word(0, 2), 0xEEEEEEEEu);
		EXPECT_EQ(v.regs[VIF_NUM], 3u);
	}
	{ // A fill cycle writes ROW; V4-5 gives the raw fields.
		Vu v;
		// CL 1 and WL 2 make the second write a fill. It takes ROW even though the code is
		// unmasked, where the general path would go on to the following vector.
		v.regs[VIF_CYCLE] = 0x0201;
		v.regs[VIF_R0] = 0x42;
		const uint32_t code = unpackCode(0, 2, 0);
		vif1UnpackLegacy(v.mem.data(), 0x4000, v.regs.data(), code, words({5}).data(), 4);
		EXPECT_EQ(v.word(0, 0), 5u);
		EXPECT_EQ(v.word(1, 0), 0x42u);
		vif1UnpackLegacy(v.mem.data(), 0x4000, v.regs.data(), unpackCode(0xF, 1, 4), words({0xFFFF}).data(), 4);
		EXPECT_EQ(v.word(4, 0), 0x1Fu);
		EXPECT_EQ(v.word(4, 3), 1u);
	}
	{ // Undefined formats copy raw 16-bit elements.
		Vu v;
		const uint32_t code = unpackCode(0x7, 1, 0);
		EXPECT_EQ(vifunpack::legacyDataSize(code, 0x0101), 4u);
		vif1UnpackLegacy(v.mem.data(), 0x4000, v.regs.data(), code, words({0x11223344}).data(), 4);
		// The two 16-bit elements sit side by side in one word instead of being widened to a word
		// each, so the next word is untouched.
		EXPECT_EQ(v.word(0, 0), 0x11223344u);
		EXPECT_EQ(v.word(0, 1), 0xEEEEEEEEu);
	}
}
