// The CPU back end's memory side: binding, transfers in three directions,
// CLUT loads, fills and the page cache, with the landed GS local memory as the
// second implementation of uploads.

#include "GS/Memory/GSLocalMemory.h"
#include "GS/State/GSRegisterImages.h"
#include "runtime/gs/GSCpuBackend.h"
#include "runtime/gs/GSCpuUpload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace
{
	const std::vector<uint8_t> kPsms = {0x00, 0x01, 0x02, 0x0A, 0x13, 0x14, 0x1B, 0x24, 0x2C, 0x30, 0x31, 0x32, 0x3A};

	struct Bound
	{
		std::vector<uint8_t> mem = std::vector<uint8_t>(0x400000, 0);
		std::unique_ptr<GSCpuBackend> be = std::make_unique<GSCpuBackend>();
		Bound() { be->bindVram(mem.data(), static_cast<uint32_t>(mem.size())); }
	};

	GSTransferSetup upload(uint8_t psm, uint32_t dbp, uint8_t dbw, uint16_t x, uint16_t y, uint16_t w, uint16_t h)
	{
		GSTransferSetup s;
		s.dbp = dbp;
		s.dbw = dbw;
		s.dpsm = psm;
		s.dsax = x;
		s.dsay = y;
		s.rrw = w;
		s.rrh = h;
		s.xdir = 0;
		return s;
	}

	GSTransferSetup download(uint8_t psm, uint32_t sbp, uint8_t sbw, uint16_t x, uint16_t y, uint16_t w, uint16_t h)
	{
		GSTransferSetup s = upload(psm, 0, 0, 0, 0, w, h);
		s.sbp = sbp;
		s.sbw = sbw;
		s.spsm = psm;
		s.ssax = x;
		s.ssay = y;
		s.xdir = 1;
		return s;
	}

	uint32_t hostBytes(uint8_t psm, uint32_t pixels) { return (gsmem::pixelBits(psm) * pixels + 7) / 8; }

	std::vector<uint8_t> readAll(GSCpuBackend& be)
	{
		std::vector<uint8_t> out(be.transferStatus().unreadBytes);
		EXPECT_EQ(be.readTransferData(out.data(), static_cast<uint32_t>(out.size())), out.size());
		return out;
	}
} // namespace

TEST(GSCpuBackend, BindVramSizes)
{
	GSCpuBackend be;
	std::vector<uint8_t> mem(0x400000);
	EXPECT_NO_THROW(be.bindVram(nullptr, 5));
	try
	{
		be.bindVram(mem.data(), 0x3FFFFF);
		ADD_FAILURE() << "no throw";
	}
	catch (const std::invalid_argument& e)
	{
		EXPECT_STREQ(e.what(), "GS CPU backend requires at least 4 MiB of VRAM");
	}
	std::vector<uint8_t> out{1, 2};
	be.copyVram(out);
	EXPECT_TRUE(out.empty());
	EXPECT_EQ(be.readPixel(0, 0, 1, 0, 0), 0u);
	EXPECT_NO_THROW(be.bindVram(mem.data(), 0x400000));
	uint8_t buf[4];
	EXPECT_EQ(be.readTransferData(buf, 4), 0u);
	be.copyVram(out);
	EXPECT_EQ(out.size(), 0x400000u);
}

TEST(GSCpuBackend, UploadEdgeCases)
{
	{
		Bound b; // 4x2 PSMCT32 fed 36 bytes: 8 pixels, the last 4 bytes ignored
		b.be->beginTransfer(upload(0x00, 0, 1, 0, 0, 4, 2));
		std::vector<uint8_t> data(36);
		for (size_t i = 0; i < data.size(); i++)
			data[i] = static_cast<uint8_t>(i + 1);
		b.be->writeTransferData(data.data(), 36);
		EXPECT_EQ(b.be->transferStatus().direction, 3u);
		EXPECT_EQ(b.be->readPixel(0x00, 0, 1, 3, 1), 0x201F1E1Du);
		b.be->writeTransferData(data.data(), 4);
		EXPECT_EQ(b.be->readPixel(0x00, 0, 1, 0, 0), 0x04030201u);
	}
	{
		Bound b; // PSMCT24 in 16-byte calls: the split pixel is carried over
		b.be->beginTransfer(upload(0x01, 0, 1, 0, 0, 16, 1));
		std::vector<uint8_t> data(48);
		for (size_t i = 0; i < data.size(); i++)
			data[i] = static_cast<uint8_t>(i);
		for (int c = 0; c < 3; c++)
			b.be->writeTransferData(data.data() + 16 * c, 16);
		EXPECT_EQ(b.be->transferStatus().direction, 3u);
		for (uint32_t p = 0; p < 16; p++)
			EXPECT_EQ(b.be->readPixel(0x01, 0, 1, p, 0), (3 * p) | ((3 * p + 1) << 8) | ((3 * p + 2) << 16)) << p;
	}
	{
		Bound b; // PSMT4 3x1: one byte writes two pixels, a second the third
		b.be->beginTransfer(upload(0x14, 0, 1, 0, 0, 3, 1));
		const uint8_t one = 0x21, two = 0x43;
		b.be->writeTransferData(&one, 1);
		EXPECT_EQ(b.be->transferStatus().donePixels, 2u);
		b.be->writeTransferData(&two, 1);
		EXPECT_EQ(b.be->readPixel(0x14, 0, 1, 0, 0), 1u);
		EXPECT_EQ(b.be->readPixel(0x14, 0, 1, 1, 0), 2u);
		EXPECT_EQ(b.be->readPixel(0x14, 0, 1, 2, 0), 3u);
		EXPECT_EQ(b.be->readPixel(0x14, 0, 1, 3, 0), 0u);
		EXPECT_EQ(b.be->transferStatus().direction, 3u);
	}
}

TEST(GSCpuBackend, DownloadAndLocalCopy)
{
	Bound b;
	for (uint32_t p = 0; p < 3; p++)
		b.be->writePixel(0x14, 0, 1, p, 0, p + 5);
	b.be->beginTransfer(download(0x14, 0, 1, 0, 0, 3, 1));
	EXPECT_EQ(readAll(*b.be), (std::vector<uint8_t>{0x65, 0x07}));

	// readTransferData in pieces of 5 over 12 bytes.
	b.be->beginTransfer(download(0x00, 0, 1, 0, 0, 3, 1));
	uint8_t buf[5];
	EXPECT_EQ(b.be->readTransferData(buf, 5), 5u);
	EXPECT_EQ(b.be->transferStatus().unreadBytes, 7u);
	EXPECT_EQ(b.be->readTransferData(buf, 5), 5u);
	EXPECT_EQ(b.be->readTransferData(buf, 5), 2u);
	EXPECT_EQ(b.be->readTransferData(buf, 5), 0u);
	EXPECT_EQ(b.be->transferStatus().direction, 1u);

	// Local to local: dir picks the order, so an overlapping copy one pixel
	// right and down, run right to left and bottom up, moves the rectangle whole.
	for (uint32_t y = 0; y < 4; y++)
		for (uint32_t x = 0; x < 5; x++)
			b.be->writePixel(0x00, 0, 1, x, y, y * 16 + x);
	GSTransferSetup s;
	s.sbw = s.dbw = 1;
	s.dsax = s.dsay = 1;
	s.rrw = 4;
	s.rrh = 3;
	s.dir = 3;
	s.xdir = 2;
	b.be->beginTransfer(s);
	EXPECT_EQ(b.be->transferStatus().direction, 3u);
	for (uint32_t y = 0; y < 3; y++)
		for (uint32_t x = 0; x < 4; x++)
			EXPECT_EQ(b.be->readPixel(0x00, 0, 1, x + 1, y + 1), y * 16 + x);
	// The same copy run forwards reads pixels it already wrote: row 0 runs down the diagonal.
	for (uint32_t y = 0; y < 4; y++)
		for (uint32_t x = 0; x < 5; x++)
			b.be->writePixel(0x00, 0, 1, x, y, y * 16 + x);
	s.dir = 0;
	b.be->beginTransfer(s);
	EXPECT_EQ(b.be->readPixel(0x00, 0, 1, 4, 3), 1u);
}

// Seeded fuzzer: round trips in every format, a split at any byte equals one
// call, and GS memory equals the landed local memory's after the same upload.
TEST(GSCpuBackend, TransferFuzzer)
{
	std::mt19937 rng(77);
	GSLocalMemory landed;
	for (int iter = 0; iter < 120; iter++)
	{
		const uint8_t psm = kPsms[iter % kPsms.size()];
		const uint16_t w = static_cast<uint16_t>(1 + rng() % 40), h = static_cast<uint16_t>(1 + rng() % 12);
		const bool nearEdge = (iter / kPsms.size()) % 2;
		const uint16_t x = static_cast<uint16_t>(nearEdge ? 2047 - rng() % 8 : rng() % 200);
		const uint16_t y = static_cast<uint16_t>(rng() % 100);
		const uint8_t bw = static_cast<uint8_t>(std::min<uint32_t>(63u, (x + w + 63u) / 64 + 1 + static_cast<uint32_t>(rng() % 4)));
		uint32_t bp = nearEdge ? 16383 - rng() % 64 : rng() % 16384;
		if (psm >= 0x30)
			bp &= ~31u;
		const uint32_t bytes = hostBytes(psm, uint32_t(w) * h);
		std::vector<uint8_t> data(bytes);
		for (uint8_t& v : data)
			v = static_cast<uint8_t>(rng());
		if ((uint32_t(w) * h) % 2 && gsmem::pixelBits(psm) == 4)
			data.back() &= 0x0F; // the unused nibble reads back as 0

		Bound one, split;
		one.be->beginTransfer(upload(psm, bp, bw, x, y, w, h));
		one.be->writeTransferData(data.data(), bytes);
		EXPECT_EQ(one.be->transferStatus().direction, 3u);
		split.be->beginTransfer(upload(psm, bp, bw, x, y, w, h));
		for (uint32_t at = 0; at < bytes;)
		{
			const uint32_t n = std::min<uint32_t>(bytes - at, 1 + rng() % 7);
			split.be->writeTransferData(data.data() + at, n);
			at += n;
		}
		ASSERT_EQ(one.mem, split.mem) << "psm " << int(psm) << " split";

		one.be->beginTransfer(download(psm, bp, bw, x, y, w, h));
		ASSERT_EQ(readAll(*one.be), data) << "psm " << int(psm) << " round trip";

		if (x + w <= 2048)
		{
			std::fill(landed.memory, landed.memory + GSLocalMemory::Size, 0);
			GIFRegBITBLTBUF blt{};
			blt.U64 = (uint64_t(bp) << 32) | (uint64_t(bw) << 48) | (uint64_t(psm) << 56);
			GIFRegTRXPOS pos{};
			pos.U64 = (uint64_t(x) << 32) | (uint64_t(y) << 48);
			GIFRegTRXREG reg{};
			reg.U64 = w | (uint64_t(h) << 32);
			int tx = x, ty = y;
			GSLocalMemory::PsmTable[psm].uploadImage(landed, tx, ty, data.data(), static_cast<int>(bytes), blt, pos, reg);
			ASSERT_EQ(0, std::memcmp(landed.memory, one.mem.data(), GSLocalMemory::Size))
				<< "psm " << int(psm) << " bp " << bp << " at " << x << "," << y << " " << w << "x" << h;
		}
	}
}

TEST(GSCpuBackend, ClutLoads)
{
	Bound b;
	for (uint32_t i = 0; i < 256; i++)
	{
		const uint32_t h = (i & ~0x18u) | ((i & 8) << 1) | ((i & 0x10) >> 1);
		b.be->writePixel(0x00, 100, 1, h & 15, h / 16, 0xAA000000u | i * 0x10001u);
	}
	GSContextRegs tex;
	tex.texPsm = 0x14;
	tex.cbp = 100;
	tex.cpsm = 0x00;
	tex.csa = 3;
	tex.cld = 1;
	GSTexClutRegs tc;
	b.be->loadClut(tex, tc);
	// 4-bit, csa 3, 32-bit CLUT: entries 48-63 hold colours 0-15.
	EXPECT_EQ(b.be->clutEntry(48), 0x0000u);
	EXPECT_EQ(b.be->clutEntry(63), 0x000Fu);
	EXPECT_EQ(b.be->clutEntry(63 + 256), 0xAA0Fu);
	EXPECT_EQ(b.be->clutEntry(47), 0u);

	// cld 4 with the memo's cbp loads nothing; cld 1 loads.
	tex.texPsm = 0x13;
	tex.csa = 0;
	tex.cld = 2;
	b.be->loadClut(tex, tc);
	EXPECT_EQ(b.be->clutEntry(200), 200u);
	for (uint32_t i = 0; i < 256; i++)
	{
		const uint32_t h = (i & ~0x18u) | ((i & 8) << 1) | ((i & 0x10) >> 1);
		b.be->writePixel(0x00, 100, 1, h & 15, h / 16, 0x77u);
	}
	b.be->invalidateReadCache();
	tex.cld = 4;
	b.be->loadClut(tex, tc);
	EXPECT_EQ(b.be->clutEntry(200), 200u);
	// A load without TEXFLUSH still sees the page as it was cached.
	tex.cld = 1;
	b.be->loadClut(tex, tc);
	EXPECT_EQ(b.be->clutEntry(200), 0x77u);
	for (uint32_t i = 0; i < 256; i++)
		b.be->writePixel(0x00, 100, 1, i & 15, i / 16, 0x55u);
	b.be->loadClut(tex, tc);
	EXPECT_EQ(b.be->clutEntry(200), 0x77u) << "stale page expected without TEXFLUSH";
	b.be->invalidateReadCache();
	b.be->loadClut(tex, tc);
	EXPECT_EQ(b.be->clutEntry(200), 0x55u);
}

TEST(GSCpuBackend, FillRect)
{
	struct Case
	{
		uint8_t psm;
		uint32_t colour, fba, fbmsk, expect;
	};
	const Case cases[] = {
		{0x02, 0x40FFFFFF, 0, 0, 0xFFFF},
		{0x02, 0x3FFFFFFF, 0, 0, 0x7FFF},
		{0x02, 0x00000008, 1, 0, 0x8001},
		{0x00, 0x11223344, 1, 0, 0x91223344},
		{0x01, 0x11223344, 1, 0, 0x00223344},
		{0x00, 0x11223344, 0, 0xFF00FF00, 0x00220044},
	};
	for (const Case& c : cases)
	{
		Bound b;
		GSContextRegs ctx;
		ctx.fbw = 1;
		ctx.psm = c.psm;
		ctx.fba = c.fba;
		ctx.fbmsk = c.fbmsk;
		ctx.scx0 = 2;
		ctx.scx1 = 1; // below scx0: one column
		ctx.scy0 = 3;
		ctx.scy1 = 4;
		EXPECT_TRUE(b.be->fillRect(ctx, c.colour));
		EXPECT_EQ(b.be->readPixel(c.psm, 0, 1, 2, 4), c.expect) << int(c.psm) << " " << std::hex << c.colour;
		EXPECT_EQ(b.be->readPixel(c.psm, 0, 1, 3, 4), 0u);
		EXPECT_EQ(b.be->readPixel(c.psm, 0, 1, 2, 5), 0u);
	}
	Bound b;
	GSContextRegs ctx;
	ctx.psm = 0x13;
	EXPECT_FALSE(b.be->fillRect(ctx, 1));
	ctx.psm = 0;
	ctx.fbw = 0;
	EXPECT_FALSE(b.be->fillRect(ctx, 1));
}

// Read-backs at every kernel level equal the format's pixel reads packed in
// transfer order: rectangles of whole columns, with edge columns, with rows
// outside whole bands, odd 4-bit shapes, near x = 2048 and over depth formats.
TEST(GSCpuBackend, ReadbackEqualsPixelReadsAtEveryLevel)
{
	struct Shape
	{
		uint8_t psm;
		uint32_t bp;
		uint8_t bw;
		uint16_t x, y, w, h;
	};
	const Shape shapes[] = {
		{0x00, 0, 4, 0, 0, 128, 64}, {0x00, 32, 3, 3, 5, 61, 27}, {0x01, 0, 2, 8, 2, 64, 16}, {0x01, 0, 2, 5, 1, 30, 9},
		{0x02, 0, 4, 16, 8, 128, 32}, {0x0A, 64, 2, 6, 3, 70, 21}, {0x13, 0, 4, 16, 4, 128, 64}, {0x13, 7, 4, 10, 9, 90, 40},
		{0x14, 0, 4, 32, 8, 128, 64}, {0x14, 0, 6, 6, 5, 150, 40}, {0x14, 0, 4, 3, 0, 64, 16}, {0x14, 0, 4, 0, 0, 63, 9},
		{0x1B, 0, 2, 8, 0, 64, 16}, {0x24, 0, 2, 0, 0, 32, 8}, {0x30, 0, 2, 0, 0, 64, 32}, {0x31, 0, 2, 8, 2, 40, 10},
		{0x32, 0, 2, 16, 4, 64, 16}, {0x3A, 0, 2, 0, 0, 48, 16}, {0x00, 0, 1, 2016, 0, 64, 16},
	};
	Bound b;
	std::mt19937 rng(5);
	for (uint8_t& v : b.mem)
		v = static_cast<uint8_t>(rng());
	const int top = gsmem::uploadKernelLevel();
	for (int level = 0; level <= top; level++)
	{
		gsmem::setUploadKernelLevel(level);
		for (const Shape& s : shapes)
		{
			const GSPixelReadFn read = gsPixelReadFunction(s.psm);
			const uint32_t bits = gsmem::pixelBits(s.psm), pixels = uint32_t(s.w) * s.h;
			std::vector<uint8_t> want(hostBytes(s.psm, pixels));
			for (uint32_t i = 0; i < pixels; i++)
			{
				const uint32_t v = read(b.mem.data(), s.bp, s.bw, s.x + i % s.w, s.y + i / s.w);
				if (bits == 4)
					want[i / 2] |= static_cast<uint8_t>((v & 15) << (4 * (i & 1)));
				else
					for (uint32_t k = 0; k < bits / 8; k++)
						want[i * bits / 8 + k] = static_cast<uint8_t>(v >> (8 * k));
			}
			b.be->beginTransfer(download(s.psm, s.bp, s.bw, s.x, s.y, s.w, s.h));
			ASSERT_EQ(readAll(*b.be), want) << "level " << level << " psm " << int(s.psm) << " at " << s.x << "," << s.y << " "
											<< s.w << "x" << s.h;
		}
	}
	gsmem::setUploadKernelLevel(top);
}

namespace
{
	// The host bytes of a read-back, packed from the format's pixel reads.
	std::vector<uint8_t> packedPixelReads(const std::vector<uint8_t>& mem, const GSTransferSetup& s)
	{
		const GSPixelReadFn read = gsPixelReadFunction(s.spsm);
		const uint32_t bits = gsmem::pixelBits(s.spsm), pixels = uint32_t(s.rrw) * s.rrh;
		std::vector<uint8_t> out(hostBytes(s.spsm, pixels));
		for (uint32_t i = 0; i < pixels; i++)
		{
			const uint32_t v = read(mem.data(), s.sbp, s.sbw, s.ssax + i % s.rrw, s.ssay + i / s.rrw);
			if (bits == 4)
				out[i / 2] |= static_cast<uint8_t>((v & 15) << (4 * (i & 1)));
			else
				for (uint32_t k = 0; k < bits / 8; k++)
					out[i * bits / 8 + k] = static_cast<uint8_t>(v >> (8 * k));
		}
		return out;
	}
} // namespace

// A read-back taken in pieces of any size, into buffers at any alignment,
// equals the pixel reads at the time it started, whatever writes memory
// between the pieces: draws, fills, pixel writes, uploads and the start of
// another transfer. Rectangles pass the end of memory and wrap, and the
// status counts down the unread bytes.
TEST(GSCpuBackend, ReadbackInPiecesKeepsItsBytes)
{
	const GSTransferSetup shapes[] = {
		download(0x00, 0x3FC0, 2, 0, 0, 128, 40),  // wraps: 64 blocks before the end
		download(0x14, 0x3F80, 4, 32, 4, 192, 60), // 4-bit, wraps
		download(0x13, 0x3FE0, 4, 16, 8, 96, 37),  // 8-bit, wraps, odd rows
		download(0x01, 0, 2, 5, 1, 30, 9),         // 24-bit with edge columns
		download(0x14, 0, 4, 3, 0, 63, 9),         // 4-bit odd width: rows off bytes
		download(0x0A, 64, 2, 6, 3, 70, 21),
	};
	std::mt19937 rng(11);
	std::vector<uint8_t> noise(0x400000);
	for (uint8_t& v : noise)
		v = static_cast<uint8_t>(rng());
	for (const GSTransferSetup& s : shapes)
	{
		const uint32_t total = hostBytes(s.spsm, uint32_t(s.rrw) * s.rrh);
		const uint32_t row = uint32_t(s.rrw) * gsmem::pixelBits(s.spsm) / 8;
		for (const uint32_t piece : {1u, 7u, row - 1, row, row + 3, 2 * row + 5, total - 1, total})
			for (int change = 0; change < 6; change++)
			{
				Bound b;
				std::copy(noise.begin(), noise.end(), b.mem.begin());
				const std::vector<uint8_t> want = packedPixelReads(b.mem, s);
				b.be->beginTransfer(s);
				std::vector<uint8_t> got(total + 1, 0xA5);
				uint32_t have = 0;
				for (int call = 0; have < total; call++)
				{
					ASSERT_EQ(b.be->transferStatus().unreadBytes, total - have);
					// Odd offsets, over stale bytes: the host buffer is guest memory at any address.
					const uint32_t n = b.be->readTransferData(got.data() + 1 + have, piece);
					ASSERT_EQ(n, std::min(piece, total - have)) << "call " << call;
					have += n;
					if (call != 0)
						continue;
					const uint32_t before = b.be->readPixel(s.spsm, s.sbp, s.sbw, s.ssax + s.rrw - 1, s.ssay + s.rrh - 1);
					switch (change)
					{
					case 1: b.be->writePixel(s.spsm, s.sbp, s.sbw, s.ssax + s.rrw - 1, s.ssay + s.rrh - 1, ~before); break;
					case 2:
					{
						GSContextRegs c;
						c.fbp = s.sbp / 32;
						c.fbw = 16;
						c.scx1 = c.scy1 = 1023;
						ASSERT_TRUE(b.be->fillRect(c, 0x12345678));
						break;
					}
					case 3:
					{
						GSDrawRecord d;
						d.prim.type = 6;
						d.count = 2;
						d.context.fbp = s.sbp / 32;
						d.context.fbw = 16;
						d.context.scx1 = d.context.scy1 = 1023;
						d.context.zmsk = 1;
						d.context.test = 1u << 17;
						d.vertices[0].r = 0x11;
						d.vertices[1].r = 0x11;
						d.vertices[1].x = d.vertices[1].y = 1024 * 16;
						b.be->draw(d);
						break;
					}
					case 4:
					{
						const std::vector<uint8_t> bytes(64 * 64 * 4, 0xA5);
						b.be->beginTransfer(upload(0x00, s.sbp, s.sbw, 0, 0, 64, 64));
						b.be->writeTransferData(bytes.data(), static_cast<uint32_t>(bytes.size()));
						break;
					}
					case 5: b.be->beginTransfer(upload(0x00, 0, 1, 0, 0, 8, 8)); break;
					default: break;
					}
					if (change >= 1 && change <= 4)
					{
						ASSERT_NE(packedPixelReads(b.mem, s), want) << "the change " << change << " left the rectangle as it was";
					}
				}
				EXPECT_EQ(b.be->readTransferData(got.data(), 16), 0u);
				EXPECT_EQ(b.be->transferStatus().unreadBytes, 0u);
				got.erase(got.begin());
				ASSERT_EQ(got, want) << "psm " << int(s.spsm) << " pieces of " << piece << " change " << change;
			}
	}
}
