#include "runtime/CoreServices.h"
#include "runtime/GSFrontEnd.h"
#include "runtime/KW2Memory.h"
#include "runtime/vif/VifInterpreter.h"
#include "support/DisabledGifTags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{
	uint32_t code(uint32_t cmd, uint32_t num = 0, uint32_t imm = 0) { return cmd << 24 | (num & 0xFF) << 16 | (imm & 0xFFFF); }

	struct Stream
	{
		std::vector<uint8_t> bytes;
		Stream& w(uint32_t v)
		{
			const size_t at = bytes.size();
			bytes.resize(at + 4);
			std::memcpy(bytes.data() + at, &v, 4);
			return *this;
		}
		Stream& qwords(uint32_t n, uint8_t mark)
		{
			for (uint32_t q = 0; q < n; q++)
				bytes.insert(bytes.end(), 16, static_cast<uint8_t>(mark + q));
			return *this;
		}
		Stream& gifTag(uint32_t nloop, uint32_t flg, uint32_t nreg = 1, bool eop = false)
		{
			const uint64_t t = nloop | (eop ? 1ull << 15 : 0) | uint64_t{flg} << 58 | uint64_t{nreg & 0xF} << 60;
			return w(static_cast<uint32_t>(t)).w(static_cast<uint32_t>(t >> 32)).w(0).w(0);
		}
	};

	class VifInterpreter : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			ASSERT_TRUE(mem.initialize(0x2000000));
			mem.gifPacketSink = [this](const uint8_t* b, uint32_t n) { packets.emplace_back(b, b + n); };
			mem.vu1StartCallback = [this](uint32_t s, uint32_t t, uint32_t i) { calls.push_back({s, t, i}); };
			vifinterp::overrideMpgSkipSame(true);
		}
		void vif1(const Stream& s) { processVif1Data(mem, s.bytes.data(), static_cast<uint32_t>(s.bytes.size())); }
		void vif0(const Stream& s) { processVif0Data(mem, s.bytes.data(), static_cast<uint32_t>(s.bytes.size())); }
		void fifo1(const Stream& s)
		{
			ASSERT_EQ(s.bytes.size() % 16, 0u);
			for (size_t at = 0; at < s.bytes.size(); at += 16)
				processVif1Fifo(mem, s.bytes.data() + at);
		}
		uint32_t vu1Word(uint32_t qw, uint32_t k)
		{
			uint32_t v;
			std::memcpy(&v, mem.vu1DataMemory() + qw * 16 + 4 * k, 4);
			return v;
		}

		KW2Memory mem;
		std::vector<std::vector<uint8_t>> packets;
		struct Call
		{
			uint32_t start, top, itop;
		};
		std::vector<Call> calls;
	};
} // namespace

TEST_F(VifInterpreter, RegisterCommands)
{
	struct Case
	{
		uint32_t cmd;
		uint32_t imm;
		uint32_t reg;
		uint32_t expected;
	};
	const Case cases[] = {
		{0x01, 0x1234, VIF_CYCLE, 0x1234},
		{0x03, 0x7FF, VIF_BASE, 0x3FF},
		{0x04, 0x4FF, VIF_ITOPS, 0xFF},
		{0x05, 0x7, VIF_MODE, 3},
		{0x07, 0xBEEF, VIF_MARK, 0xBEEF},
	};
	for (const Case& c : cases)
	{
		vif1(Stream().w(code(c.cmd, 0, c.imm)));
		EXPECT_EQ(mem.vif1Regs[c.reg], c.expected) << std::hex << c.cmd;
	}
	EXPECT_TRUE(mem.vif1Regs[VIF_STAT] & 0x40); // MARK sets MRK
	vif1(Stream().w(code(0x20) | 0x80000000u).w(0xCAFEF00D).w(code(0x30)).w(1).w(2).w(3).w(4).w(code(0x31)).w(5).w(6).w(7).w(8));
	EXPECT_EQ(mem.vif1Regs[VIF_MASK], 0xCAFEF00Du);
	EXPECT_EQ(mem.vif1Regs[VIF_R3], 4u);
	EXPECT_EQ(mem.vif1Regs[VIF_C0], 5u);
	EXPECT_TRUE(mem.vif1Regs[VIF_STAT] & 0x800); // the I bit sets INT
	EXPECT_EQ(mem.vif1Regs[VIF_CODE], code(0x31));
}

TEST_F(VifInterpreter, MscalDoubleBuffers)
{
	vif1(Stream().w(code(0x03, 0, 0x10)).w(code(0x02, 0, 0x200)).w(code(0x14, 0, 3)));
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].start, 24u);
	EXPECT_EQ(calls[0].top, 0x10u);
	EXPECT_EQ(mem.vif1Regs[VIF_TOPS], 0x210u);
	EXPECT_TRUE(mem.vif1Regs[VIF_STAT] & 0x80);
	vif1(Stream().w(code(0x15)));
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_EQ(calls[1].top, 0x210u);
	EXPECT_EQ(mem.vif1Regs[VIF_TOPS], 0x10u);
	std::vector<uint32_t> continued;
	mem.vu1ContinueCallback = [&](uint32_t top, uint32_t) { continued.push_back(top); };
	vif1(Stream().w(code(0x17)));
	EXPECT_EQ(continued, std::vector<uint32_t>{0x10u});
}

TEST_F(VifInterpreter, MpgClipsAndSkipsIdenticalCode)
{
	Stream s;
	s.w(code(0x4A, 2, 2047)).w(0x11111111).w(0x22222222).w(0x33333333).w(0x44444444).w(code(0x07, 0, 9));
	const uint64_t gen = mem.vu1CodeGeneration.load();
	vif1(s);
	uint32_t last[2];
	std::memcpy(last, mem.vu1MicroMemory() + 0x3FF8, 8);
	EXPECT_EQ(last[0], 0x11111111u);
	EXPECT_EQ(last[1], 0x22222222u);
	EXPECT_EQ(mem.vif1Regs[VIF_MARK], 9u); // stepped over all 16 data bytes
	EXPECT_EQ(mem.vu1CodeGeneration.load(), gen + 1);
	vif1(s);
	EXPECT_EQ(mem.vu1CodeGeneration.load(), gen + 1);
	vifinterp::overrideMpgSkipSame(false);
	vif1(s);
	EXPECT_EQ(mem.vu1CodeGeneration.load(), gen + 2);
	std::vector<uint8_t> before(mem.vu1MicroMemory(), mem.vu1MicroMemory() + 0x4000);
	vif1(Stream().w(code(0x4A, 1, 2048)).w(1).w(2));
	EXPECT_EQ(std::vector<uint8_t>(mem.vu1MicroMemory(), mem.vu1MicroMemory() + 0x4000), before);
	// NUM 0 is 256 instructions.
	Stream big;
	big.w(code(0x4A, 0, 0));
	for (int i = 0; i < 512; i++)
		big.w(i);
	big.w(code(0x07, 0, 0x77));
	vif1(big);
	EXPECT_EQ(mem.vif1Regs[VIF_MARK], 0x77u);
}

TEST_F(VifInterpreter, DirectContinuesIntoTheNextRange)
{
	// The data is empty GIF tags, which owe path 2 nothing.
	Stream first;
	first.w(0).w(0).w(0).w(code(0x50, 0, 10)).gifTag(0, 0).gifTag(0, 0).gifTag(0, 0).gifTag(0, 0);
	vif1(first);
	ASSERT_EQ(packets.size(), 1u);
	EXPECT_EQ(packets[0].size(), 64u);
	EXPECT_EQ(mem.vif1DirectRemaining, 6u);
	Stream second;
	second.gifTag(0, 0).gifTag(0, 0).gifTag(0, 0).gifTag(0, 0).gifTag(2, 0, 3).qwords(1, 0x31).w(code(0x07, 0, 0x55));
	vif1(second);
	// The fifth quadword is a PACKED tag whose packet is held with the
	// quadword after it.
	ASSERT_EQ(packets.size(), 2u);
	EXPECT_EQ(packets[1].size(), 64u);
	ASSERT_EQ(mem.path2Held.size(), 32u);
	EXPECT_EQ(mem.path2Held[0], 2);
	EXPECT_EQ(mem.path2Held[16], 0x31);
	EXPECT_EQ(mem.vif1Regs[VIF_MARK], 0x55u);
	// IMMEDIATE 0 is 65536 quadwords.
	vif1(Stream().w(0).w(0).w(0).w(code(0x51, 0, 0)).qwords(1, 0));
	EXPECT_EQ(mem.vif1DirectRemaining, 65535u);
	EXPECT_TRUE(mem.vif1DirectHl);
}

TEST_F(VifInterpreter, CutOffImagePacketGetsASyntheticTag)
{
	Stream first;
	first.w(0).w(0).w(0).w(code(0x50, 0, 3)).gifTag(5, 2).qwords(2, 0x40);
	vif1(first);
	EXPECT_EQ(countMissingImageQwords(first.bytes.data() + 16, 48), 3u);
	EXPECT_EQ(mem.path2ImageRemaining, 3u);
	Stream second;
	second.w(0).w(0).w(0).w(code(0x50, 0, 2)).qwords(2, 0x50);
	vif1(second);
	ASSERT_EQ(packets.size(), 2u);
	uint64_t tag;
	std::memcpy(&tag, packets[1].data(), 8);
	EXPECT_EQ(tag & 0x7FFF, 2u);
	EXPECT_EQ((tag >> 58) & 3, 2u);
	EXPECT_FALSE(tag & (1ull << 15));
	Stream third;
	third.w(0).w(0).w(0).w(code(0x50, 0, 1)).qwords(1, 0x60);
	vif1(third);
	std::memcpy(&tag, packets[2].data(), 8);
	EXPECT_EQ(tag & 0x7FFF, 1u);
	EXPECT_TRUE(tag & (1ull << 15));
	EXPECT_EQ(mem.path2ImageRemaining, 0u);
}

TEST_F(VifInterpreter, MissingImageQwordsTable)
{
	struct Case
	{
		Stream data;
		uint32_t expected;
	};
	Case cases[] = {
		{Stream().gifTag(1, 0, 2).qwords(2, 0).gifTag(4, 2).qwords(1, 0), 3},
		{Stream().gifTag(2, 1, 3).qwords(3, 0).gifTag(2, 2).qwords(2, 0), 0},
		{Stream().gifTag(3, 0, 1).qwords(1, 0), 0}, // PACKED cut off
		{Stream().gifTag(1, 3).qwords(1, 0), 0},
		{Stream().gifTag(3, 3).qwords(1, 0), 2}, // a disabled tag owes its data as IMAGE does
		{Stream().w(1), 0},
	};
	for (const Case& c : cases)
		EXPECT_EQ(countMissingImageQwords(c.data.bytes.data(), static_cast<uint32_t>(c.data.bytes.size())), c.expected);
}

namespace
{
	// PACKED, one loop of A+D to TEXFLUSH then A+D to SIGNAL (ID 0x5678, all
	// mask bits): three quadwords, preceded by its DIRECT code.
	Stream signalPacket(uint32_t directSize)
	{
		Stream s;
		s.w(0).w(0).w(0).w(code(0x50, 0, directSize));
		const uint64_t tag = 1 | 1ull << 15 | 2ull << 60;
		s.w(static_cast<uint32_t>(tag)).w(static_cast<uint32_t>(tag >> 32)).w(0xEE).w(0);
		s.w(0).w(0).w(0x3F).w(0);
		s.w(0x5678).w(0xFFFFFFFF).w(0x60).w(0);
		return s;
	}
	Stream slice(const Stream& s, size_t from, size_t to)
	{
		Stream out;
		out.bytes.assign(s.bytes.begin() + static_cast<long>(from), s.bytes.begin() + static_cast<long>(to));
		return out;
	}
} // namespace

// A PACKED or REGLIST packet whose DIRECT data ends in the middle reaches the
// GS whole once the rest arrives, by DMA or by FIFO stores, and a SIGNAL in
// it or behind it is seen.
TEST_F(VifInterpreter, SplitDirectPacketKeepsItsSignal)
{
	struct Case
	{
		const char* name;
		std::vector<Stream> pieces; // DMA ranges, or one stream stored to the FIFO
		bool fifo;
		size_t gifBytes; // what reaches path 2 in all
	};
	const Stream whole = signalPacket(3);
	// The same packet sent by two DIRECT commands, cut after the first register.
	Stream twoCommands = slice(signalPacket(2), 0, 48);
	twoCommands.w(0).w(0).w(0).w(code(0x50, 0, 1));
	twoCommands.bytes.insert(twoCommands.bytes.end(), whole.bytes.end() - 16, whole.bytes.end());
	// REGLIST of two loops of RGBAQ, RGBAQ cut after its first data quadword;
	// the second holds words that read as a PACKED tag of 8738 loops, and the
	// SIGNAL packet follows in the same DIRECT.
	Stream reglist;
	{
		const uint64_t tag = 2 | 1ull << 15 | 1ull << 58 | 2ull << 60;
		reglist.w(0).w(0).w(0).w(code(0x50, 0, 6));
		reglist.w(static_cast<uint32_t>(tag)).w(static_cast<uint32_t>(tag >> 32)).w(0x11).w(0);
		reglist.w(0x01020304).w(0).w(0x05060708).w(0);
		reglist.w(0x2222).w(0).w(0x2222).w(0);
		reglist.bytes.insert(reglist.bytes.end(), whole.bytes.begin() + 16, whole.bytes.end());
	}
	// A disabled tag (FLG 3, no data) ahead of the packet, cut before the SIGNAL.
	Stream disabledFirst;
	disabledFirst.w(0).w(0).w(0).w(code(0x50, 0, 4)).gifTag(0, 3);
	disabledFirst.bytes.insert(disabledFirst.bytes.end(), whole.bytes.begin() + 16, whole.bytes.end());
	const Case cases[] = {
		{"one DIRECT over two DMA ranges", {slice(whole, 0, 48), slice(whole, 48, 64)}, false, 48},
		{"a disabled tag first, cut before the SIGNAL", {slice(disabledFirst, 0, 64), slice(disabledFirst, 64, 80)}, false, 64},
		{"two DIRECTs over two DMA ranges", {slice(twoCommands, 0, 48), slice(twoCommands, 48, 80)}, false, 48},
		{"one DIRECT over two DMA ranges, cut after the tag", {slice(whole, 0, 32), slice(whole, 32, 64)}, false, 48},
		{"one DIRECT over FIFO stores", {whole}, true, 48},
		{"two DIRECTs over FIFO stores", {twoCommands}, true, 48},
		{"REGLIST over two DMA ranges", {slice(reglist, 0, 48), slice(reglist, 48, 112)}, false, 96},
		{"REGLIST over FIFO stores", {reglist}, true, 96},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		GSFrontEnd fe;
		std::vector<uint64_t> priv(20, 0);
		std::vector<uint8_t> gsMemory(0x400000, 0);
		fe.bindMemory(gsMemory.data(), 0x400000, priv.data());
		packets.clear();
		mem.gifPacketSink = [&](const uint8_t* b, uint32_t n) {
			packets.emplace_back(b, b + n);
			fe.processGifPacket(b, n);
		};
		for (size_t i = 0; i < c.pieces.size(); i++)
		{
			if (c.fifo)
			{
				// Store by store: nothing before the last quadword raises it.
				const Stream& s = c.pieces[i];
				for (size_t at = 0; at < s.bytes.size(); at += 16)
				{
					EXPECT_EQ(priv[15] & 1, 0u) << "before the store at " << at;
					processVif1Fifo(mem, s.bytes.data() + at);
				}
			}
			else
			{
				EXPECT_EQ(priv[15] & 1, 0u) << "before range " << i;
				vif1(c.pieces[i]);
			}
		}
		EXPECT_EQ(priv[15] & 1, 1u);
		EXPECT_EQ(priv[19] & 0xFFFFFFFF, 0x5678u);
		EXPECT_EQ(mem.vif1DirectRemaining, 0u);
		EXPECT_EQ(mem.path2ImageRemaining, 0u);
		EXPECT_TRUE(mem.path2Held.empty());
		// Nothing of the packets is lost or sent twice.
		size_t bytes = 0;
		for (const auto& p : packets)
			bytes += p.size();
		EXPECT_EQ(bytes, c.gifBytes);
	}
	mem.gifPacketSink = [this](const uint8_t* b, uint32_t n) { packets.emplace_back(b, b + n); };
}

namespace
{
	constexpr uint64_t kRed = 0x800000FFull, kBlue = 0x80FF0000ull;

	uint64_t xy(uint32_t x, uint32_t y) { return (x << 4) | (uint64_t{y << 4} << 16); }

	// PACKED A+D: PRIM sprite, RGBAQ, two XYZ2 over the same 16x16 square.
	Stream spriteWrites(Stream s, uint64_t rgba)
	{
		const uint64_t tag = 4 | 1ull << 15 | 1ull << 60;
		s.w(static_cast<uint32_t>(tag)).w(static_cast<uint32_t>(tag >> 32)).w(0xE).w(0);
		const uint64_t writes[4][2] = {{6, 0x00}, {rgba, 0x01}, {xy(0, 0), 0x05}, {xy(16, 16), 0x05}};
		for (const auto& w : writes)
			s.w(static_cast<uint32_t>(w[0])).w(static_cast<uint32_t>(w[0] >> 32)).w(static_cast<uint32_t>(w[1])).w(0);
		return s;
	}
} // namespace

// A PACKED packet held across VIF1 ranges keeps the GIF: a path-1 packet or
// a GIF DMA that comes between the two ranges is drawn after it, as when the
// whole packet came in one range.
TEST_F(VifInterpreter, HeldPacketKeepsTheGifFromTheOtherPaths)
{
	const Stream red = spriteWrites(Stream().w(0).w(0).w(0).w(code(0x50, 0, 5)), kRed);
	const Stream blue = spriteWrites(Stream(), kBlue);
	struct Order
	{
		const char* name;
		uint32_t path; // of the blue sprite
		bool split;    // red cut after its PRIM and RGBAQ, blue between the ranges
		bool blueFirst;
	};
	auto draw = [&](const Order& o) {
		GSFrontEnd fe;
		std::vector<uint64_t> priv(20, 0);
		std::vector<uint8_t> gsMemory(0x400000, 0);
		fe.bindMemory(gsMemory.data(), 0x400000, priv.data());
		mem.gifPacketSink = [&](const uint8_t* b, uint32_t n) { fe.processGifPacket(b, n); };
		fe.writeRegister(0x4C, 1ull << 16);                                    // FRAME_1: FBW 1
		fe.writeRegister(0x40, (63ull << 16) | (63ull << 48));                 // SCISSOR_1
		fe.writeRegister(0x4E, 1ull << 32);                                    // ZBUF_1: no Z writes
		fe.writeRegister(0x47, (1ull << 16) | (1ull << 17));                   // TEST_1: Z always
		auto sendBlue = [&] { mem.submitGifPacket(o.path, blue.bytes.data(), static_cast<uint32_t>(blue.bytes.size()), true, 0); };
		if (o.blueFirst)
			sendBlue();
		if (o.split)
		{
			vif1(slice(red, 0, 64));
			sendBlue();
			vif1(slice(red, 64, red.bytes.size()));
		}
		else
			vif1(red);
		if (!o.blueFirst && !o.split)
			sendBlue();
		EXPECT_TRUE(mem.path2Waiting.empty()) << o.name;
		mem.gifPacketSink = [this](const uint8_t* b, uint32_t n) { packets.emplace_back(b, b + n); };
		return gsMemory;
	};
	for (uint32_t path : {1u, 3u})
	{
		SCOPED_TRACE(path == 1 ? "path 1" : "GIF DMA");
		const std::vector<uint8_t> whole = draw({"red in one range, then blue", path, false, false});
		EXPECT_TRUE(draw({"red over two ranges, blue between", path, true, false}) == whole);
		// The comparison tells the orders apart.
		EXPECT_FALSE(draw({"blue, then red", path, false, true}) == whole);
	}
}

namespace
{
	// A+D BITBLTBUF (PSMCT32, width 64, at block dbp), TRXPOS 0, TRXREG w x h,
	// TRXDIR host to local, then IMAGE: the w x h pixels as quadwords from mark on.
	Stream upload(Stream s, uint32_t dbp, uint32_t w, uint32_t h, uint8_t mark)
	{
		const uint32_t qwords = w * h / 4;
		const uint64_t tag = 4 | 1ull << 60;
		s.w(static_cast<uint32_t>(tag)).w(static_cast<uint32_t>(tag >> 32)).w(0xE).w(0);
		const uint64_t writes[4][2] = {{uint64_t{dbp} << 32 | 1ull << 48, 0x50}, {0, 0x51}, {w | uint64_t{h} << 32, 0x52}, {0, 0x53}};
		for (const auto& wr : writes)
			s.w(static_cast<uint32_t>(wr[0])).w(static_cast<uint32_t>(wr[0] >> 32)).w(static_cast<uint32_t>(wr[1])).w(0);
		return s.gifTag(qwords, 2, 1, true).qwords(qwords, mark);
	}
} // namespace

// An IMAGE cut at the end of a VIF1 range keeps the GIF as well: an upload
// by path 1 or GIF DMA between the ranges lands after the whole image, as
// when the image came in one range.
TEST_F(VifInterpreter, CutImageKeepsTheGifFromTheOtherPaths)
{
	const Stream other = upload(Stream(), 32, 2, 2, 0x90);
	auto run = [&](uint32_t cmd, uint32_t path, bool split) {
		const Stream image = upload(Stream().w(0).w(0).w(0).w(code(cmd, 0, 10)), 0, 4, 4, 0x11);
		GSFrontEnd fe;
		std::vector<uint64_t> priv(20, 0);
		std::vector<uint8_t> gsMemory(0x400000, 0);
		fe.bindMemory(gsMemory.data(), 0x400000, priv.data());
		mem.gifPacketSink = [&](const uint8_t* b, uint32_t n) { fe.processGifPacket(b, n); };
		auto sendOther = [&] { mem.submitGifPacket(path, other.bytes.data(), static_cast<uint32_t>(other.bytes.size()), true, 0); };
		if (split)
		{
			vif1(slice(image, 0, image.bytes.size() - 32)); // two image quadwords short
			sendOther();
			vif1(slice(image, image.bytes.size() - 32, image.bytes.size()));
		}
		else
		{
			vif1(image);
			sendOther();
		}
		EXPECT_TRUE(mem.path2Waiting.empty());
		EXPECT_EQ(mem.path2ImageRemaining, 0u);
		mem.gifPacketSink = [this](const uint8_t* b, uint32_t n) { packets.emplace_back(b, b + n); };
		return gsMemory;
	};
	for (uint32_t cmd : {0x50u, 0x51u})
		for (uint32_t path : {1u, 3u})
		{
			SCOPED_TRACE(std::string(cmd == 0x50 ? "DIRECT" : "DIRECTHL") + (path == 1 ? ", path 1" : ", GIF DMA"));
			const std::vector<uint8_t> whole = run(cmd, path, false);
			EXPECT_EQ(std::count(whole.begin(), whole.end(), 0), 0x400000 - 64 - 16) << "both uploads land";
			EXPECT_TRUE(run(cmd, path, true) == whole);
		}
}

// A disabled tag's quadwords in DIRECT data are IMAGE data to the cut walk:
// nothing is held, whole or cut after the tag, and a GIF DMA behind the
// packet goes out as soon as the packet has.
TEST_F(VifInterpreter, DisabledTagInDirectDataIsImage)
{
	for (const giftest::DisabledTagCase& c : giftest::disabledTagCases())
		for (size_t cut : {size_t{0}, size_t{32}})
		{
			SCOPED_TRACE(std::string(c.name) + (cut ? ", cut after the tag" : ""));
			Stream s;
			s.w(0).w(0).w(0).w(code(0x50, 0, static_cast<uint32_t>(c.bytes.size() / 16)));
			s.bytes.insert(s.bytes.end(), c.bytes.begin(), c.bytes.end());
			packets.clear();
			const size_t at = cut ? cut : s.bytes.size();
			vif1(slice(s, 0, at));
			if (cut)
			{
				EXPECT_EQ(mem.path2ImageRemaining, uint32_t{c.bytes[0]});
				vif1(slice(s, at, s.bytes.size()));
			}
			EXPECT_TRUE(mem.path2Held.empty());
			EXPECT_EQ(mem.path2ImageRemaining, 0u);
			const size_t sent = packets.size();
			Stream dma;
			dma.gifTag(0, 0, 1, true);
			mem.submitGifPacket(3, dma.bytes.data(), 16, true, 0);
			EXPECT_EQ(packets.size(), sent + 1) << "the GIF DMA went out";
			EXPECT_TRUE(mem.path2Waiting.empty());
		}
}

// Whole loops of a held PACKED packet reach the GS as they arrive: a SIGNAL
// before the cut is seen before the rest comes, and the two ranges end as
// one range does.
TEST_F(VifInterpreter, RegistersBeforeTheCutTakeEffectAtOnce)
{
	// A+D: SIGNAL (ID 0x5678), TEXFLUSH, FINISH.
	Stream s;
	s.w(0).w(0).w(0).w(code(0x50, 0, 4));
	const uint64_t tag = 3 | 1ull << 15 | 1ull << 60;
	s.w(static_cast<uint32_t>(tag)).w(static_cast<uint32_t>(tag >> 32)).w(0xE).w(0);
	s.w(0x5678).w(0xFFFFFFFF).w(0x60).w(0);
	s.w(0).w(0).w(0x3F).w(0);
	s.w(0).w(0).w(0x61).w(0);
	auto run = [&](const std::vector<Stream>& ranges, std::vector<uint64_t>& priv) {
		GSFrontEnd fe;
		std::vector<uint8_t> gsMemory(0x400000, 0);
		fe.bindMemory(gsMemory.data(), 0x400000, priv.data());
		mem.gifPacketSink = [&](const uint8_t* b, uint32_t n) { fe.processGifPacket(b, n); };
		for (size_t i = 0; i < ranges.size(); i++)
		{
			vif1(ranges[i]);
			if (i == 0 && ranges.size() > 1)
			{
				EXPECT_EQ(priv[15] & 3, 1u) << "SIGNAL at once, FINISH not yet";
				EXPECT_EQ(priv[19] & 0xFFFFFFFF, 0x5678u);
			}
		}
		mem.gifPacketSink = [this](const uint8_t* b, uint32_t n) { packets.emplace_back(b, b + n); };
	};
	std::vector<uint64_t> whole(20, 0), split(20, 0);
	run({s}, whole);
	run({slice(s, 0, 48), slice(s, 48, 80)}, split);
	EXPECT_EQ(whole[15] & 3, 3u);
	EXPECT_EQ(split, whole);
	EXPECT_TRUE(mem.path2Held.empty());
}

// The same for REGLIST, two loops to a quadword: three UV writes, cut after
// the first quadword, leave the second UV in place before the rest comes.
TEST_F(VifInterpreter, ReglistWritesBeforeTheCutTakeEffectAtOnce)
{
	Stream s;
	s.w(0).w(0).w(0).w(code(0x50, 0, 3));
	const uint64_t tag = 3 | 1ull << 15 | 1ull << 58 | 1ull << 60;
	s.w(static_cast<uint32_t>(tag)).w(static_cast<uint32_t>(tag >> 32)).w(0x3).w(0);
	s.w(0x00110011).w(0).w(0x00220022).w(0);
	s.w(0x00330033).w(0).w(0).w(0);
	auto run = [&](const std::vector<Stream>& ranges) {
		GSFrontEnd fe;
		std::vector<uint64_t> priv(20, 0);
		std::vector<uint8_t> gsMemory(0x400000, 0);
		fe.bindMemory(gsMemory.data(), 0x400000, priv.data());
		mem.gifPacketSink = [&](const uint8_t* b, uint32_t n) { fe.processGifPacket(b, n); };
		std::vector<uint32_t> u;
		for (const Stream& r : ranges)
		{
			vif1(r);
			u.push_back(fe.snapshot().current.u);
		}
		mem.gifPacketSink = [this](const uint8_t* b, uint32_t n) { packets.emplace_back(b, b + n); };
		return u;
	};
	EXPECT_EQ(run({s}), std::vector<uint32_t>{0x33});
	EXPECT_EQ(run({slice(s, 0, 48), slice(s, 48, 64)}), (std::vector<uint32_t>{0x22, 0x33}));
	EXPECT_TRUE(mem.path2Held.empty());
}

// Held and cut-off IMAGE packets in one DIRECT: a whole packet goes out at
// once, the held one when its last quadword arrives, and the IMAGE packet
// behind it is still cut and continued under a tag of its own.
TEST_F(VifInterpreter, HeldPacketThenCutImageOverThreeRanges)
{
	Stream first;
	first.w(0).w(0).w(0).w(code(0x50, 0, 9)).gifTag(1, 0).qwords(1, 0x70).gifTag(2, 0).qwords(1, 0x71);
	Stream second;
	second.qwords(1, 0x72).gifTag(3, 2, 1, true).qwords(1, 0x73);
	Stream third;
	third.qwords(2, 0x74);
	vif1(first);
	// The held PACKED packet's first loop goes out at once, the second when
	// it arrives, each under a tag of its own loop count.
	ASSERT_EQ(packets.size(), 2u);
	EXPECT_EQ(packets[0].size(), 32u);
	ASSERT_EQ(packets[1].size(), 32u);
	EXPECT_EQ(packets[1][0], 1u);
	EXPECT_EQ(packets[1][16], 0x71u);
	vif1(second);
	ASSERT_EQ(packets.size(), 4u);
	ASSERT_EQ(packets[2].size(), 32u);
	EXPECT_EQ(packets[2][0], 1u);
	EXPECT_EQ(packets[2][16], 0x72u);
	EXPECT_EQ(packets[3].size(), 32u);
	EXPECT_EQ(mem.path2ImageRemaining, 2u);
	vif1(third);
	ASSERT_EQ(packets.size(), 5u);
	ASSERT_EQ(packets[4].size(), 48u);
	uint64_t tag;
	std::memcpy(&tag, packets[4].data(), 8);
	EXPECT_EQ(tag & 0x7FFF, 2u);
	EXPECT_EQ((tag >> 58) & 3, 2u);
	EXPECT_TRUE(tag & (1ull << 15));
	EXPECT_EQ(packets[4][16], 0x74u);
	EXPECT_EQ(mem.vif1DirectRemaining, 0u);
	EXPECT_EQ(mem.path2ImageRemaining, 0u);
	EXPECT_TRUE(mem.path2Held.empty());
}

// A VIF1 reset forgets a held packet: the next DIRECT data starts a new one.
TEST_F(VifInterpreter, ResetDropsAHeldPacket)
{
	vif1(slice(signalPacket(3), 0, 48));
	EXPECT_FALSE(mem.path2Held.empty());
	mem.write32(0x10003C10, 1);
	EXPECT_EQ(mem.vif1DirectRemaining, 0u);
	packets.clear();
	Stream next;
	next.w(0).w(0).w(0).w(code(0x50, 0, 1)).gifTag(0, 0, 1, true);
	vif1(next);
	ASSERT_EQ(packets.size(), 1u);
	EXPECT_EQ(packets[0].size(), 16u);
	EXPECT_TRUE(mem.path2Held.empty());
}

TEST_F(VifInterpreter, Mskpath3HoldsPath3UntilCleared)
{
	vif1(Stream().w(code(0x06, 0, 0x8000)));
	EXPECT_TRUE(mem.path3Masked);
	Stream p3;
	p3.gifTag(0, 0, 1, true);
	mem.submitGifPacket(3, p3.bytes.data(), 16, false, 0);
	EXPECT_TRUE(packets.empty());
	vif1(Stream().w(code(0x06, 0, 0)));
	EXPECT_FALSE(mem.path3Masked);
	EXPECT_EQ(packets.size(), 1u);
}

TEST_F(VifInterpreter, UnknownCommandsAndTheVif0Subset)
{
	vif1(Stream().w(code(0x12)).w(code(0x07, 0, 3)));
	EXPECT_EQ(mem.vif1Regs[VIF_MARK], 3u);
	vif0(Stream().w(code(0x12)).w(code(0x07, 0, 3)));
	EXPECT_EQ(mem.vif0Regs[VIF_MARK], 0u);
	vif0(Stream().w(code(0x07, 0, 4)).w(code(0x03, 0, 1)).w(code(0x07, 0, 5)));
	EXPECT_EQ(mem.vif0Regs[VIF_MARK], 4u); // BASE ends a VIF0 range
}

TEST_F(VifInterpreter, Vif0UnpackWritesOnlyInsideItsMemory)
{
	mem.vif0Regs[VIF_CYCLE] = 0x0101;
	Stream s;
	s.w(code(0x6C, 2, 255)).qwords(2, 0x30);
	vif0(s);
	uint8_t q[16];
	std::memcpy(q, mem.vu0DataMemory() + 255 * 16, 16);
	EXPECT_EQ(q[0], 0x30);
	// S-32 writes only X of each quadword.
	std::memset(mem.vu0DataMemory(), 0xAB, 16);
	vif0(Stream().w(code(0x60, 1, 0)).w(0x01020304));
	uint32_t w[4];
	std::memcpy(w, mem.vu0DataMemory(), 16);
	EXPECT_EQ(w[0], 0x01020304u);
	EXPECT_EQ(w[1], 0xABABABABu);
}

// A command split over 16-byte FIFO stores completes on the store that
// finishes it.
TEST_F(VifInterpreter, FifoCarriesACommandToTheNextStore)
{
	mem.vif1Regs[VIF_CYCLE] = 0x0101;
	Stream s;
	s.w(code(0x6C, 2, 0)).w(1).w(2).w(3).w(4).w(5).w(6).w(7).w(8).w(code(0x30)).w(9).w(10).w(11).w(12).w(code(0x07, 0, 6)).w(0);
	ASSERT_EQ(s.bytes.size(), 64u);
	processVif1Fifo(mem, s.bytes.data());
	EXPECT_EQ(vu1Word(0, 0), 0u);
	processVif1Fifo(mem, s.bytes.data() + 16);
	EXPECT_EQ(vu1Word(1, 3), 0u);
	processVif1Fifo(mem, s.bytes.data() + 32);
	EXPECT_EQ(vu1Word(0, 0), 1u);
	EXPECT_EQ(vu1Word(1, 3), 8u);
	EXPECT_EQ(mem.vif1Regs[VIF_R0], 0u);
	processVif1Fifo(mem, s.bytes.data() + 48);
	EXPECT_EQ(mem.vif1Regs[VIF_R3], 12u);
	EXPECT_EQ(mem.vif1Regs[VIF_MARK], 6u);
	EXPECT_TRUE(mem.vif1FifoCarry.empty());
	// A DMA range keeps the rule: the cut-off command is lost.
	Stream cut;
	cut.w(code(0x6C, 1, 5)).w(1).w(2);
	vif1(cut);
	EXPECT_EQ(vu1Word(5, 0), 0u);
}

// Random streams never write outside the VU memories (the asan build checks).
TEST_F(VifInterpreter, RandomStreamsStayInBounds)
{
	std::mt19937 rng(1234);
	static constexpr uint32_t kCommands[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x14, 0x17, 0x20, 0x30,
		0x31, 0x4A, 0x50, 0x51, 0x60, 0x68, 0x6C, 0x6F, 0x75, 0x7E};
	for (int round = 0; round < 300; round++)
	{
		Stream s;
		const int n = 1 + static_cast<int>(rng() % 64);
		for (int i = 0; i < n; i++)
		{
			const uint32_t cmd = kCommands[rng() % std::size(kCommands)];
			s.w(cmd << 24 | (static_cast<uint32_t>(rng()) & 0x00FFFFFF));
			const int extra = static_cast<int>(rng() % 8);
			for (int e = 0; e < extra; e++)
				s.w(static_cast<uint32_t>(rng()));
		}
		vif1(s);
		vif0(s);
		while (s.bytes.size() % 16)
			s.w(0);
		fifo1(s);
	}
	SUCCEED();
}
