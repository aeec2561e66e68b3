/*
 * Calls the SIF import handlers and the RPC server path by hand, with no module loaded. A test
 * puts packets, transfer arrays or small R3000 routines in IOP memory, calls an import by index
 * and reads the answer from v0. What was sent is then looked up in the fake host. Transfer ids
 * count up from 1 within a test, so the order of its calls matters.
 */
#include "IopMachine.h"

#include <gtest/gtest.h>

using namespace kw2x::iop::detail;
using namespace kw2x::iop::detail::r3000;
using namespace iop_test;
using namespace iop_test::asm_;

namespace
{
	struct Sif : Machine
	{
		uint32_t sp0 = 0x1F0000;
		// The last three arguments go on the stack as in the MIPS o32 convention: a0 to a3 own a
		// 16 byte home area, so the fifth argument sits at sp + 16.
		uint32_t cmd(uint16_t index, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t s16 = 0, uint32_t s20 = 0,
			uint32_t s24 = 0)
		{
			auto s = args(a0, a1, a2, a3);
			s.gpr[sp] = sp0;
			// Server A below stores gp in its reply, so this value shows that a server runs with
			// the gp of its registration.
			s.gpr[gp] = 0x77;
			mem.write32(sp0 + 16, s16);
			mem.write32(sp0 + 20, s20);
			mem.write32(sp0 + 24, s24);
			m.sif.sifcmdImport(index, s);
			return s.gpr[v0];
		}
		uint32_t man(uint16_t index, uint32_t a0 = 0, uint32_t a1 = 0)
		{
			auto s = args(a0, a1, 0, 0);
			m.sif.sifmanImport(index, s);
			return s.gpr[v0];
		}
	};
} // namespace

TEST(IopSif, SendCommandChecksAndHeader)
{
	Sif x;
	x.mem.zeroBlock(0x2000, 128);
	x.mem.write32(0x200C, 0xABCD);
	x.mem.write32(0x2010, 0x1111);
	// All 128 bytes at 0x2000 have been written, so 15 and 113 are refused for their size alone.
	EXPECT_EQ(x.cmd(12, 0x80000001, 0x2000, 15, 0), 0u);
	EXPECT_EQ(x.cmd(12, 0x80000001, 0x2000, 113, 0), 0u);
	EXPECT_EQ(x.cmd(12, 0x80000001, 0x3000, 16, 0), 0u);                 // never written
	EXPECT_EQ(x.cmd(12, 0x80000001, 0x2000, 16, 0x2000, 0, 64), 0u);     // extra data without a destination
	EXPECT_TRUE(x.host.commands.empty());

	EXPECT_EQ(x.cmd(12, 0x80000001, 0x2000, 16, 0), 1u);
	ASSERT_EQ(x.host.commands.size(), 1u);
	const auto& c = x.host.commands[0];
	EXPECT_EQ(c.id, 0x80000001u);
	ASSERT_EQ(c.bytes.size(), 16u);
	uint32_t w[4];
	std::memcpy(w, c.bytes.data(), 16);
	EXPECT_EQ(w[0], 16u);
	EXPECT_EQ(w[2], 0x80000001u);
	EXPECT_EQ(w[3], 0xABCDu);

	// A packet of 32 bytes with 24 of extra data gives a first word of 0x1820. The data goes from
	// 0x2000 to 0x5000, so the word at 0x2010 lands at 0x5010.
	EXPECT_EQ(x.cmd(13, 2, 0x2000, 32, 0x2000, 0x5000, 24), 2u);
	std::memcpy(w, x.host.commands[1].bytes.data(), 16);
	EXPECT_EQ(w[0], 32u | (24u << 8));
	EXPECT_EQ(w[1], 0x5000u);
	EXPECT_EQ(x.host.ee32(0x5010), 0x1111u);
	EXPECT_EQ(x.mem.read32(0x2000), 0u); // the module's packet is untouched

	// DMA shares the transfer ids; bad arrays copy nothing.
	put(x.mem, 0x2100, {0x2000, 0x6000, 16, 0});
	EXPECT_EQ(x.man(7, 0x2100, 1), 3u);
	EXPECT_EQ(x.host.ee32(0x600C), 0xABCDu);
	EXPECT_EQ(x.man(7, 0x2100, 33), 0u);
	put(x.mem, 0x2110, {0x9000, 0x7000, 16, 0}); // source never written
	EXPECT_EQ(x.man(7, 0x2100, 2), 0u);
	EXPECT_EQ(x.host.ee32(0x7000), 0u);
	EXPECT_EQ(x.man(8), 0xFFFFFFFFu);
	EXPECT_EQ(x.man(29), 0u);
	x.man(5);
	EXPECT_EQ(x.man(29), 1u);
	x.emu.reset();
	EXPECT_EQ(x.man(29), 0u);
}

TEST(IopSif, ServersReplaceRemoveAndReply)
{
	Sif x;
	// Server A doubles the first word in place and answers 0 (reply from its buffer).
	put(x.mem, 0x1000, {lw(t0, 0, a1), nop(), addu(t0, t0, t0), sw(t0, 0, a1), sw(gp, 4, a1), jr(ra), addiu(v0, zero, 0)});
	// Server B answers a reply in kseg0.
	put(x.mem, 0x1100, {lui(v0, 0x8000), ori(v0, v0, 0x4000), jr(ra), nop()});
	x.mem.zeroBlock(0x3000, 64);
	EXPECT_EQ(x.cmd(17, 0x3000, 0x42, 0x1100, 0x8000), 0x3000u);
	EXPECT_EQ(x.mem.read32(0x3020), 0x42u);
	EXPECT_EQ(x.mem.read32(0x3028), 0x1100u);
	EXPECT_EQ(x.cmd(17, 0x3000, 0x42, 0x1000, 0x8000), 0x3000u); // replaces
	EXPECT_TRUE(x.emu.hasRpcServer(0x42));

	const uint32_t value = 21;
	x.host.writeEeMemory(0x100, &value, 4);
	kw2x::iop::RpcRequest q;
	q.sid = 0x42;
	q.sendAddress = 0x100;
	q.sendSize = 4;
	q.receiveAddress = 0x200;
	q.receiveSize = 8;
	auto r = x.emu.callRpcServer(q);
	EXPECT_TRUE(r.handled);
	EXPECT_EQ(x.host.ee32(0x200), 42u);
	EXPECT_EQ(x.host.ee32(0x204), 0x77u);

	x.cmd(17, 0x3000, 0x43, 0x1100, 0x8000);
	// 0x1FFFFC is the last word of the 2 MiB of IOP RAM, so an eight byte reply from it has four
	// real bytes and four beyond the end.
	x.mem.write32(0x1FFFFC, 0x5A5A5A5A);
	put(x.mem, 0x1100, {lui(v0, 0x801F), ori(v0, v0, 0xFFFC), jr(ra), nop()});
	q.sid = 0x43;
	x.host.writeEeMemory(0x200, "\xff\xff\xff\xff\xff\xff\xff\xff", 8);
	r = x.emu.callRpcServer(q);
	EXPECT_EQ(x.host.ee32(0x200), 0x5A5A5A5Au);
	EXPECT_EQ(x.host.ee32(0x204), 0u); // past the end of IOP RAM: zeros

	EXPECT_EQ(x.cmd(24, 0x9999, 0, 0, 0), 0u);
	EXPECT_TRUE(x.emu.hasRpcServer(0x43));
	x.cmd(24, 0x3000, 0, 0, 0);
	// Both ids were registered with the structure at 0x3000. Removal takes one of them, and the
	// sum accepts either as the one left.
	EXPECT_EQ(x.emu.hasRpcServer(0x42) + x.emu.hasRpcServer(0x43), 1);

	// A server without a buffer gets no send data (nothing lands at IOP address 0).
	put(x.mem, 0x1200, {jr(ra), addiu(v0, zero, 0)});
	x.cmd(17, 0, 0x44, 0x1200, 0);
	x.mem.write32(0, 0x13572468);
	q.sid = 0x44;
	q.sendSize = 0xFFFFFF00u;
	EXPECT_TRUE(x.emu.callRpcServer(q).handled);
	EXPECT_EQ(x.mem.read32(0), 0x13572468u);

	q.sid = 0x99;
	r = x.emu.callRpcServer(q);
	EXPECT_FALSE(r.handled);
	EXPECT_EQ(r.replyAddress, 0u);
}

TEST(IopSif, GetOtherData)
{
	Sif x;
	const uint32_t v = 0xFEEDu;
	x.host.writeEeMemory(0x100, &v, 4);
	EXPECT_EQ(x.cmd(23, 0, 0x100, 0x4000, 4), 0u);
	EXPECT_EQ(x.mem.read32(0x4000), 0xFEEDu);
	EXPECT_EQ(x.cmd(23, 0, 0x100, 0x4000, 0), 0u);
	EXPECT_EQ(x.cmd(23, 0, 0x100, 0x4000, 0x80000000u), 0u);
	// Four bytes from 0x3FFFFE cross 0x400000 and the copy answers -1, while zero and negative
	// sizes answer 0.
	EXPECT_EQ(x.cmd(23, 0, 0x3FFFFE, 0x4000, 4), 0xFFFFFFFFu);
}
