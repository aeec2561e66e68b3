// GIF packet parsing, the register table, vertex assembly and the privileged
// register updates of the front end, against a back end that records calls.

#include "runtime/GSFrontEnd.h"
#include "runtime/gs/GSCpuBackend.h"
#include "support/DisabledGifTags.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{
	// RecordingBackend holds this by reference, so it has to outlive the back end. Fixture
	// declares it ahead of the front end, and members are destroyed in reverse order.
	struct Calls
	{
		std::vector<GSDrawRecord> draws;
		std::vector<GSTransferSetup> transfers;
		std::vector<uint8_t> data;
		// One letter per control call in call order, with the reason number after a sync: "fs4" is
		// a flush, then a sync with reason 4. Draws, transfers, image data and CLUT loads leave no
		// letter, so their order against these calls can't be read here.
		std::string log;
		int cluts = 0;
	};

	class RecordingBackend final : public GSRasterBackend
	{
	public:
		explicit RecordingBackend(Calls& c) : m_c(c) {}
		void bindVram(uint8_t*, uint32_t) override { m_c.log += "b"; }
		void reset() override { m_c.log += "r"; }
		void draw(const GSDrawRecord& r) override { m_c.draws.push_back(r); }
		void loadClut(const GSContextRegs&, const GSTexClutRegs&) override { m_c.cluts++; }
		void beginTransfer(const GSTransferSetup& s) override { m_c.transfers.push_back(s); }
		// Bytes of successive calls are joined, so a test sees the total payload but not how it
		// was split up.
		void writeTransferData(const uint8_t* b, uint32_t n) override { m_c.data.insert(m_c.data.end(), b, b + n); }
		void flush() override { m_c.log += "f"; }
		void invalidateReadCache() override { m_c.log += "i"; }
		void sync(int32_t reason) override { m_c.log += "s" + std::to_string(reason); }
		GSDisplayFrame readoutDisplay(const GSDisplayReadoutRequest&) override { return {}; }
		bool fillRect(const GSContextRegs&, uint32_t) override { return true; }
		uint32_t readTransferData(uint8_t*, uint32_t) override { return 0; }
		uint32_t readPixel(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
		void writePixel(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
		void copyVram(std::vector<uint8_t>& out) override { out.clear(); }
		GSTransferStatus transferStatus() override { return {}; }

	private:
		Calls& m_c;
	};

	// Packet builder: 64-bit words, two per qword.
	struct Packet
	{
		std::vector<uint64_t> w;
		// NLOOP sits in bits 0-14, EOP in bit 15, FLG from bit 58 and NREG from bit 60. Sixteen
		// registers are encoded as NREG 0, hence the mask. NLOOP is not masked and must stay below
		// 0x8000. For example, tag(1, 0, 1, 0xE) gives the first word 0x1000000000000001; regs
		// holds one 4-bit descriptor per register, lowest first.
		Packet& tag(uint64_t nloop, uint32_t flg, uint32_t nreg, uint64_t regs, bool eop = false)
		{
			w.push_back(nloop | (eop ? 1ull << 15 : 0) | (uint64_t(flg) << 58) | (uint64_t(nreg & 15) << 60));
			w.push_back(regs);
			return *this;
		}
		Packet& qw(uint64_t lo, uint64_t hi)
		{
			w.push_back(lo);
			w.push_back(hi);
			return *this;
		}
		// The value goes in the low word and the register address in the high one. It acts as a
		// register write only under a PACKED tag whose descriptor is 0xE; elsewhere it is plain
		// data.
		Packet& ad(uint32_t reg, uint64_t value) { return qw(value, reg); }
		// Adds half a quadword, for REGLIST values and image data. The caller has to add an even
		// number of them before the next tag.
		Packet& word(uint64_t v)
		{
			w.push_back(v);
			return *this;
		}
		const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(w.data()); }
		uint32_t size() const { return static_cast<uint32_t>(w.size() * 8); }
	};

	// Takes whole pixels and shifts them into 12.4 fixed point, so xyz(1, 1) is 0x00100010. X and
	// Y must stay below 4096, or X spills into the Y field and Y into Z.
	uint64_t xyz(uint32_t x, uint32_t y, uint32_t z = 0) { return (x << 4) | (uint64_t(y << 4) << 16) | (uint64_t(z) << 32); }

	struct Fixture
	{
		Calls calls;
		GSFrontEnd fe;
		// The tests use two of these words: 15 collects the SIGNAL (bit 0) and FINISH (bit 1)
		// flags, 19 holds the signal id in its low half and the label id in its high half.
		std::vector<uint64_t> priv = std::vector<uint64_t>(20, 0);
		std::vector<uint8_t> mem = std::vector<uint8_t>(0x400000, 0);
		Fixture()
		{
			fe.bindMemory(mem.data(), 0x400000, priv.data());
			std::unique_ptr<GSRasterBackend> be = std::make_unique<RecordingBackend>(calls);
			fe.setBackend(be);
			// Drops whatever installing the back end logged. RegisterTable compares the whole log
			// with an exact string, so leftovers would fail it.
			calls.log.clear();
		}
		void send(const Packet& p) { fe.processGifPacket(p.bytes(), p.size()); }
	};
} // namespace

// A disabled tag's quadwords go to the transfer whatever they read as.
TEST(GSFrontEnd, DisabledTagCarriesImageData)
{
	for (const giftest::DisabledTagCase& c : giftest::disabledTagCases())
	{
		Fixture f;
		f.fe.processGifPacket(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
		EXPECT_EQ(f.priv[15] & 1, c.signal ? 1u : 0u) << c.name << ": SIGNAL";
		EXPECT_EQ(f.priv[15] & 2, 0u) << c.name << ": FINISH";
		EXPECT_EQ(f.priv[19] & 0xFFFFFFFF, c.signal ? giftest::kSignalId : 0u) << c.name;
		EXPECT_EQ(f.fe.snapshot().context[1].fbp, 0u) << c.name;
		EXPECT_EQ(f.fe.snapshot().context[0].fbp, c.frame1Fbp) << c.name;
		// The first byte is the low byte of the first tag's NLOOP, so this count holds only for
		// cases with fewer than 256 quadwords.
		EXPECT_EQ(f.calls.data.size(), 16u * c.bytes[0]) << c.name << ": image bytes";
	}
}

TEST(GSFrontEnd, ShortOrNullPacketsChangeNothing)
{
	Fixture f;
	Packet p;
	p.tag(1, 0, 1, 0xE).ad(0x01, 0x11223344);
	// One byte less than a tag. The same packet sent whole further down does change red, which
	// shows that the length alone stopped it here.
	f.fe.processGifPacket(p.bytes(), 15);
	f.fe.processGifPacket(nullptr, 64);
	EXPECT_EQ(f.fe.snapshot().current.r, 0x80);
	f.send(p);
	EXPECT_EQ(f.fe.snapshot().current.r, 0x44);
	// The vector and both sizes start non-empty, so the checks prove that a failed copy clears
	// them rather than leaving them alone.
	std::vector<uint8_t> out{1};
	uint32_t w = 9, h = 9;
	EXPECT_FALSE(f.fe.copyDisplayFrame(out, w, h));
	EXPECT_TRUE(out.empty());
	EXPECT_EQ(w + h, 0u);
}

TEST(GSFrontEnd, TagModes)
{
	struct Case
	{
		const char* name;
		Packet packet;
		uint8_t expectR; // RGBAQ red of the A+D write after the tested tag
	};
	std::vector<Case> cases;
	{
		// The payload would read as writes of red 0x99 if the NOP descriptors were taken for A+D.
		// If fewer than 16 quadwords were consumed, the next one would be parsed as a tag.
		Packet p; // NREG 0: 16 descriptors (NOP) per loop, then the next tag
		p.tag(1, 0, 0, 0xFFFFFFFFFFFFFFFFull);
		for (int i = 0; i < 16; i++)
			p.qw(0x99, 0x01);
		p.tag(1, 0, 1, 0xE).ad(0x01, 0x11);
		cases.push_back({"nreg0", p, 0x11});
	}
	{
		Packet p; // REGLIST 3 x 1: 24 bytes and 8 skipped
		// Three 8-byte values end in the middle of a quadword, so the fourth word is padding.
		// Applied by mistake, it would leave red at 0xAD.
		p.tag(3, 1, 1, 0x1).word(0x21).word(0x22).word(0x23).word(0xDEAD);
		cases.push_back({"reglist", p, 0x23});
	}
	{
		Packet p; // FLG 3 works as IMAGE: its two quadwords are image data
		// Were the first tag skipped without its data, the write of 0x99 would take effect. The
		// final red would still be 0x31, but the cut loop below would catch the 0x99 in between.
		p.tag(2, 3, 1, 0).tag(1, 0, 1, 0xE).ad(0x01, 0x99).tag(1, 0, 1, 0xE).ad(0x01, 0x31);
		cases.push_back({"disabled", p, 0x31});
	}
	{
		Packet p; // two chains, the first ending with EOP
		p.tag(1, 0, 1, 0xE, true).ad(0x01, 0x41).tag(1, 0, 1, 0xE, true).ad(0x01, 0x42);
		cases.push_back({"twoChains", p, 0x42});
	}
	for (const Case& c : cases)
	{
		Fixture f;
		f.send(c.packet);
		EXPECT_EQ(f.fe.snapshot().current.r, c.expectR) << c.name;
		// A cut at any byte applies a prefix of the same writes and never more.
		Fixture g;
		for (uint32_t cut = 0; cut <= c.packet.size(); cut++)
		{
			// Red returns to 0x80 before each cut; otherwise the value left by the previous cut
			// would hide a missing write.
			g.fe.reset();
			g.fe.processGifPacket(c.packet.bytes(), cut);
			const uint8_t r = g.fe.snapshot().current.r;
			// Only the high nibble is compared, because a case may pass through several good
			// values: 0x21, 0x22 and 0x23 in the REGLIST one. Red 0x80 means the cut came before
			// the first write.
			EXPECT_TRUE(r == 0x80 || (r & 0xF0) == (c.expectR & 0xF0)) << c.name << " cut " << cut;
		}
	}
}

TEST(GSFrontEnd, QResetsPerTagAndPackedDecode)
{
	Fixture f;
	Packet p;
	p.tag(2, 0, 1, 0xE).ad(0x01, 0x4000000000000000ull | 0x01020304).ad(0x00, 0); // RGBAQ with Q 2.0
	f.send(p);
	EXPECT_EQ(f.fe.snapshot().current.q, 2.0f);
	Packet q;
	// Descriptors are read from the lowest nibble, so 0x12 is ST first and then RGBAQ. PACKED
	// RGBAQ takes one component from each 32-bit lane: R 0xBB, G 0xAA, B 0xDD, A 0xCC. The Q of
	// 2.0 left by the previous packet must not survive the new tag.
	q.tag(1, 0, 2, 0x12).qw(0, 0).qw(0x000000AA000000BBull, 0x000000CC000000DDull); // ST q=0, RGBAQ
	f.send(q);
	const auto s = f.fe.snapshot();
	EXPECT_EQ(s.current.q, 1.0f); // new tag, then ST with Q 0.0
	EXPECT_EQ(s.current.r, 0xBB);
	EXPECT_EQ(s.current.g, 0xAA);
	EXPECT_EQ(s.current.b, 0xDD);
	EXPECT_EQ(s.current.a, 0xCC);

	// PACKED XYZ2 depth passes through single precision; A+D keeps it exact.
	Packet d;
	// The depth 0x01234567 needs 25 bits and a float holds 24, so the PACKED path rounds it to
	// 0x01234568. PRIM 0 is a point, so each of the two vertices draws at once.
	d.tag(1, 0, 1, 0xE).ad(0x00, 0).tag(1, 0, 1, 0x5).qw(0, 0x01234567).tag(1, 0, 1, 0xE).ad(0x05, xyz(1, 1, 0x01234567));
	f.send(d);
	ASSERT_EQ(f.calls.draws.size(), 2u);
	EXPECT_EQ(f.calls.draws[0].vertices[0].z, double(float(0x01234567)));
	EXPECT_EQ(f.calls.draws[1].vertices[0].z, double(0x01234567));
	EXPECT_EQ(f.calls.draws[1].vertices[0].x, 1.0f);
}

TEST(GSFrontEnd, StripsFansAndKicks)
{
	struct Case
	{
		uint32_t type;
		int kicks;
		size_t draws;
	};
	// Each case is type, kicks and expected draws. Strips and fans draw from the moment they have
	// enough vertices, so 5 kicks of a triangle strip give 5 - 2 = 3; sprites use up their pairs,
	// so 4 kicks give 2. Type 7 draws nothing but still counts its vertices.
	for (const Case& c : {Case{4, 5, 3}, Case{5, 5, 3}, Case{2, 4, 3}, Case{7, 9, 0}, Case{6, 4, 2}, Case{0, 3, 3}})
	{
		Fixture f;
		Packet p;
		p.tag(1 + c.kicks, 0, 1, 0xE).ad(0x00, c.type);
		for (int k = 0; k < c.kicks; k++)
			p.ad(0x05, xyz(10 * k, k));
		f.send(p);
		EXPECT_EQ(f.calls.draws.size(), c.draws) << c.type;
		if (c.type == 5)
		{
			for (const GSDrawRecord& d : f.calls.draws)
				EXPECT_EQ(d.vertices[0].x, 0.0f); // the fan's first vertex
		}
		if (c.type == 4)
		{
			EXPECT_EQ(f.calls.draws[2].vertices[0].x, 20.0f);
		}
		if (c.type == 7)
		{
			EXPECT_EQ(f.fe.snapshot().vertexCount, 9);
		}
	}
	// XYZ3 and ADC kick without drawing; the strip still advances.
	Fixture f;
	Packet p;
	// Three XYZ3 kicks fill the strip without drawing. The XYZ2 at x 4 then draws the triangle 2,
	// 3, 4, so its first vertex is at x 2.
	p.tag(5, 0, 1, 0xE).ad(0x00, 4).ad(0x0D, xyz(1, 1)).ad(0x0D, xyz(2, 2)).ad(0x0D, xyz(3, 3)).ad(0x05, xyz(4, 4));
	// Bit 47 of the high word is ADC in a PACKED XYZF2, so this fifth vertex must not add a second
	// draw.
	p.tag(1, 0, 1, 0x4).qw(xyz(5, 0) & 0xFFFF, 1ull << 47);
	f.send(p);
	ASSERT_EQ(f.calls.draws.size(), 1u);
	EXPECT_EQ(f.calls.draws[0].vertices[0].x, 2.0f);
}

TEST(GSFrontEnd, RegisterTable)
{
	Fixture f;
	f.fe.writeRegister(0x1A, 0); // AC 0: attributes from PRMODE
	f.fe.writeRegister(0x1B, 0x10 | 0x200);
	// The type is taken from PRIM even with AC 0, while the Gouraud bit 0x8 is ignored until AC
	// becomes 1. PRIM need not be written again for that.
	f.fe.writeRegister(0x00, 0x6 | 0x8);
	auto s = f.fe.snapshot();
	EXPECT_EQ(s.active.type, 6);
	EXPECT_EQ(s.active.tme, 1);
	EXPECT_EQ(s.active.ctxt, 1);
	EXPECT_EQ(s.active.iip, 0);
	f.fe.writeRegister(0x1A, 1);
	EXPECT_EQ(f.fe.snapshot().active.iip, 1);

	f.fe.writeRegister(0x07, 0); // TEX0_2 with CLD 0 still asks the back end
	EXPECT_EQ(f.calls.cluts, 1);
	f.fe.writeRegister(0x17, 0);
	EXPECT_EQ(f.calls.cluts, 2);
	// TW 11 would mean 2048 texels, but the width is capped at 1024; TH 3 gives 8.
	f.fe.writeRegister(0x07, (11ull << 26) | (3ull << 30));
	f.fe.writeRegister(0x4D, (5ull << 0) | (7ull << 16) | (2ull << 24) | (0xF0ull << 32));
	// The format field holds only 2; the front end adds 0x30 to make the full depth format 0x32.
	f.fe.writeRegister(0x4F, (9ull << 0) | (2ull << 24) | (1ull << 32));
	f.fe.writeRegister(0x14 + 1, 1 << 5);
	f.fe.writeRegister(0x00, 6 | 0x200);
	f.fe.writeRegister(0x05, xyz(0, 0));
	f.fe.writeRegister(0x05, xyz(1, 1));
	ASSERT_EQ(f.calls.draws.size(), 1u);
	const GSDrawRecord& d = f.calls.draws[0];
	EXPECT_EQ(d.texWidth, 1024);
	EXPECT_EQ(d.texHeight, 8);
	EXPECT_EQ(d.bilinear, 1);
	EXPECT_EQ(d.context.fbp, 5u);
	EXPECT_EQ(d.context.fbw, 7u);
	EXPECT_EQ(d.context.psm, 2);
	EXPECT_EQ(d.context.fbmsk, 0xF0u);
	EXPECT_EQ(d.context.zpsm, 0x32);
	EXPECT_EQ(d.context.zmsk, 1);

	f.fe.writeRegister(0x3F, 0);
	f.fe.writeRegister(0x61, 0);
	EXPECT_EQ(f.calls.log, "ifs0");
	EXPECT_EQ(f.priv[15], 2u);
	f.priv[19] = 0xAAAAAAAABBBBBBBBull;
	// The high half of the value is a mask of the bits to replace. With 0xFFFF, 0xBBBBBBBB becomes
	// 0xBBBB5678 and the label half stays as it was. LABEL below does the same to the high half.
	f.fe.writeRegister(0x60, 0x12345678 | (0x0000FFFFull << 32));
	EXPECT_EQ(f.priv[19], 0xAAAAAAAABBBB5678ull);
	EXPECT_EQ(f.priv[15], 3u);
	f.fe.writeRegister(0x62, 0x12345678 | (0xFFFF0000ull << 32));
	EXPECT_EQ(f.priv[19], 0x1234AAAABBBB5678ull);

	f.fe.writeRegister(0x50, (1ull << 32) | (2ull << 48) | (0x13ull << 56));
	f.fe.writeRegister(0x51, (3ull << 32) | (4ull << 48) | (2ull << 59));
	f.fe.writeRegister(0x52, 5 | (6ull << 32));
	// The three writes before this only set up the copy; the write to 0x53 starts it, so exactly
	// one transfer is recorded.
	f.fe.writeRegister(0x53, 0);
	ASSERT_EQ(f.calls.transfers.size(), 1u);
	const GSTransferSetup& t = f.calls.transfers[0];
	EXPECT_EQ(t.dbp, 1u);
	EXPECT_EQ(t.dbw, 2);
	EXPECT_EQ(t.dpsm, 0x13);
	EXPECT_EQ(t.dsax, 3);
	EXPECT_EQ(t.dsay, 4);
	EXPECT_EQ(t.dir, 2);
	EXPECT_EQ(t.rrw, 5);
	EXPECT_EQ(t.rrh, 6);
	f.fe.writeRegister(0x54, 0x0807060504030201ull);
	EXPECT_EQ(f.calls.data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(GSFrontEnd, FastUploadEqualsGeneralUpload)
{
	std::mt19937 rng(5);
	Packet p;
	p.tag(4, 0, 1, 0xE)
		.ad(0x50, (0x40ull << 32) | (1ull << 48) | (0x00ull << 56))
		.ad(0x51, (3ull << 32) | (2ull << 48))
		.ad(0x52, 8 | (8ull << 32))
		.ad(0x53, 0)
		.tag(16, 2, 0, 0);
	for (int i = 0; i < 32; i++)
		p.word(static_cast<uint64_t>(rng()) << 32 | rng());
	std::vector<uint8_t> fast, general;
	for (int split = 0; split < 2; split++)
	{
		GSFrontEnd fe;
		std::vector<uint8_t> mem(0x400000, 0);
		std::vector<uint64_t> priv(20, 0);
		fe.bindMemory(mem.data(), 0x400000, priv.data());
		if (split)
		{
			// 80 bytes are one tag and four register writes, so the cut falls right before the
			// IMAGE tag. The transfer set up in the first call has to carry over into the second.
			fe.processGifPacket(p.bytes(), 80);
			fe.processGifPacket(p.bytes() + 80, p.size() - 80);
			general = mem;
		}
		else
		{
			fe.processGifPacket(p.bytes(), p.size());
			fast = mem;
		}
	}
	EXPECT_EQ(fast, general);
	// Two uploads that wrote nothing would also be equal, so this rules that out.
	EXPECT_NE(fast, std::vector<uint8_t>(0x400000, 0));
}

TEST(GSFrontEnd, RandomPacketsAreSafe)
{
	std::mt19937 rng(99);
	GSFrontEnd fe;
	std::vector<uint8_t> mem(0x400000, 0);
	std::vector<uint64_t> priv(20, 0);
	fe.bindMemory(mem.data(), 0x400000, priv.data());
	fe.writeRegister(0x47, 1 << 17);
	for (int i = 0; i < 300; i++)
	{
		std::vector<uint8_t> bytes(16 + rng() % 200);
		for (uint8_t& b : bytes)
			b = static_cast<uint8_t>(rng());
		// Mostly small loop counts so the packets do something.
		bytes[0] &= 7;
		// Keeps EOP and clears the upper seven bits of NLOOP, so the first tag loops at most 7
		// times.
		bytes[1] &= 0x80;
		fe.processGifPacket(bytes.data(), static_cast<uint32_t>(bytes.size()));
	}
	fe.refreshDisplayFrame();
	SUCCEED();
}

TEST(GSFrontEnd, SetBackendCarriesMemoryAndOverrideFollowsCopies)
{
	Fixture f;
	// A CPU back end that has drawn something hands its memory on.
	f.mem[100] = 7;
	std::unique_ptr<GSRasterBackend> cpu;
	// The null pointer asks for the CPU back end. The outgoing one is flushed and synced with
	// reason 4 first, which the log shows.
	f.fe.setBackend(cpu); // a fresh CPU back end
	EXPECT_NE(f.calls.log.find("fs4"), std::string::npos);
	f.fe.writeRegister(0x54, 0);
	std::unique_ptr<GSRasterBackend> rec = std::make_unique<RecordingBackend>(f.calls);
	f.fe.setBackend(rec);
	EXPECT_EQ(f.mem[100], 7);

	// Full-screen blended sprite in context 2 from texture 0x1000 into frame 0x20.
	f.fe.writeRegister(0x4D, 0x20);
	f.fe.writeRegister(0x07, 0x1000 | (10ull << 14));
	// Selects (Cs - Cd) * FIX + Cd with FIX 0x80, which is a factor of one, so the result is the
	// source itself: for 10 over 200, -190 + 200 = 10. That makes the blended sprite a plain copy.
	f.fe.writeRegister(0x43, 0x64 | (0x80ull << 32));
	f.fe.writeRegister(0x00, 6 | 0x10 | 0x40 | 0x100 | 0x200);
	f.fe.writeRegister(0x05, xyz(0, 0));
	f.fe.writeRegister(0x05, xyz(640, 448));
	auto o = f.fe.snapshot().displayOverride;
	EXPECT_EQ(o.active, 1);
	EXPECT_EQ(o.tbp0, 0x1000u);
	EXPECT_EQ(o.tbw, 10u);
	EXPECT_EQ(o.fbp, 0x20u);
	// Drawing anything else into that frame ends it.
	f.fe.writeRegister(0x00, 6 | 0x200);
	// This sprite has neither texture nor blending, so it is no copy, and even its 4 x 4 pixels
	// are enough to end the override.
	f.fe.writeRegister(0x05, xyz(0, 0));
	f.fe.writeRegister(0x05, xyz(4, 4));
	EXPECT_EQ(f.fe.snapshot().displayOverride.active, 0);
}
