/*
 * Carries out GS local memory operations in software on a bound block of VRAM: CLUT loads,
 * transfers, rectangle fills and single pixel access. beginTransfer sets up m_transfer and
 * m_status; a local copy is finished there, an upload advances as writeTransferData gets bytes,
 * and a read-back mostly waits until readTransferData asks. Such a read-back must still give
 * memory as it was when it began, so methods that write VRAM call settleReadback first. The public
 * methods take m_lock, and the helpers count on it being held.
 */
#include "runtime/gs/GSCpuBackend.h"
#include "runtime/gs/GSCpuPixelRow.h"
#include "runtime/gs/GSCpuReadback.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace
{
	constexpr const char* kTooSmall = "GS CPU backend requires at least 4 MiB of VRAM";

	bool isIndexed(uint32_t psm)
	{
		return psm == gsmem::PSMT8 || psm == gsmem::PSMT4 || psm == gsmem::PSMT8H || psm == gsmem::PSMT4HL
			|| psm == gsmem::PSMT4HH;
	}
	bool isFourBit(uint32_t psm) { return psm == gsmem::PSMT4 || psm == gsmem::PSMT4HL || psm == gsmem::PSMT4HH; }

	// Bytes per host pixel of an upload; 0 for the two-pixels-a-byte formats,
	// -1 for formats an upload cannot write.
	int hostPixelBytes(uint32_t psm)
	{
		switch (psm)
		{
		case 0x00: case 0x30: return 4;
		case 0x01: case 0x31: return 3;
		case 0x02: case 0x0A: case 0x32: case 0x3A: return 2;
		case 0x13: case 0x1B: return 1;
		case 0x14: case 0x24: case 0x2C: return 0;
		default: return -1;
		}
	}

	// The column kernel of a format's read-back and its column's shape; null
	// for formats that go pixel by pixel.
	struct ReadbackShape
	{
		gsmem::ReadBandsFn bands;
		uint32_t width, height;
	};
	template <uint32_t P>
	ReadbackShape readbackShape()
	{
		const gsmem::ReadbackKernels& k = gsmem::readbackKernels();
		constexpr gsmem::Format f = gsmem::kFormats[P];
		if constexpr (f.access == gsmem::Access::Word)
			return {k.bands32, 8, 2};
		else if constexpr (f.access == gsmem::Access::Word24)
			return {k.bands24, 8, 2};
		else if constexpr (f.access == gsmem::Access::Half)
			return {k.bands16, 16, 2};
		else if constexpr (f.access == gsmem::Access::Byte)
			return {k.bands8, 16, 4};
		else if constexpr (f.access == gsmem::Access::Nibble)
			return {k.bands4, 32, 4};
		else
			return {nullptr, 1, 1};
	}

	// The rectangle of a local-to-host transfer as the host reads it, pixel
	// i of the transfer at bit i * bits (the 4-bit formats two pixels a
	// byte, low nibble first, in transfer order across rows), into the
	// (bits * rrw * rrh + 7) / 8 bytes at d. Whole columns of whole bands go
	// through the column kernels, the rest pixel by pixel.
	template <uint32_t P>
	void readBackRows(const uint8_t* memory, const GSTransferSetup& s, uint32_t sbw, uint8_t* d)
	{
		constexpr gsmem::Format f = gsmem::kFormats[P];
		constexpr gsmem::Layout L = f.layout;
		const uint32_t w = s.rrw;
		const uint64_t total = static_cast<uint64_t>(w) * s.rrh;
		// The unused nibble after an odd count of 4-bit pixels reads as 0.
		if (f.bits == 4 && (total & 1))
			d[total / 2] = 0;
		// For 4-bit formats pixel 5 goes to the high nibble of byte 2 and leaves the low one as it
		// was, so the two may land in either order. Wider pixels are stored low byte first.
		auto put = [&](uint64_t i, uint32_t v) {
			if constexpr (f.bits == 4)
			{
				uint8_t& b = d[i / 2];
				b = (i & 1) ? static_cast<uint8_t>((b & 0x0F) | (v & 15) << 4) : static_cast<uint8_t>((b & 0xF0) | (v & 15));
			}
			else if constexpr (f.bits == 8)
				d[i] = static_cast<uint8_t>(v);
			else
				for (uint32_t k = 0; k < f.bits / 8; k++)
					d[i * (f.bits / 8) + k] = static_cast<uint8_t>(v >> (8 * k));
		};
		auto pixels = [&](const gsmem::PixelRow<P>& row, uint32_t r, uint32_t from, uint32_t to) {
			for (uint32_t c = from; c < to; c++)
				put(static_cast<uint64_t>(r) * w + c, row.read(memory, s.ssax + c));
		};
		const ReadbackShape shape = readbackShape<P>();
		// Rows of whole columns start on a byte: a 4-bit rectangle needs an
		// even width and start.
		const uint32_t x0 = s.ssax;
		// Rounds the start up and the end down to whole columns. With a width of 16, x0 = 5 and w
		// = 40, la is 16 and ra is 32: the kernel reads 16 to 31, while 5 to 15 and 32 to 44 go
		// pixel by pixel. The masks need power-of-two widths.
		const uint32_t la = (x0 + shape.width - 1) & ~(shape.width - 1), ra = (x0 + w) & ~(shape.width - 1);
		const bool columns = shape.bands && ra > la && (f.bits != 4 || ((w | x0) & 1) == 0);
		const uint32_t stride = w * f.bits / 8;
		// A band starts on a multiple of the column height and lies wholly inside the rectangle
		// and below the 16-bit wrap of y. With a height of 4 and ssay = 6, rows 0 and 1 fail and
		// row 2, at y = 8, can start one.
		auto inBand = [&](uint32_t r) {
			const uint32_t y = (s.ssay + r) & 0xFFFF;
			return columns && (y & (shape.height - 1)) == 0 && r + shape.height <= s.rrh && y + shape.height <= 0xFFFF;
		};
		// When columns is false no row is in a band, so the first loop reads the whole rectangle
		// and the later ones do nothing.
		uint32_t r = 0;
		// Rows above the first whole band.
		for (; r < s.rrh && !inBand(r); r++)
			pixels(gsmem::PixelRow<P>(s.sbp, sbw, (s.ssay + r) & 0xFFFF), r, 0, w);
		// Whole bands, a batch of them to each kernel call; their edge
		// columns, where the rectangle has any, pixel by pixel.
		constexpr uint32_t kBatch = 32;
		gsmem::ColumnRow bands[kBatch];
		while (r < s.rrh && inBand(r))
		{
			const uint32_t first = r;
			uint32_t n = 0;
			for (; n < kBatch && r < s.rrh && inBand(r); n++, r += shape.height)
			{
				const uint32_t y = (s.ssay + r) & 0xFFFF;
				const gsmem::Row<L> at(s.sbp, sbw, y);
				bands[n] = {at.columns, at.base, gsmem::Row<L>::kMask, gsmem::Row<L>::kFlip, ((y / 4) & 1) != 0};
				for (uint32_t k = 0; k < shape.height && (la != x0 || ra != x0 + w); k++)
				{
					const gsmem::PixelRow<P> row(s.sbp, sbw, y + k);
					pixels(row, r + k, 0, la - x0);
					pixels(row, r + k, ra - x0, w);
				}
			}
			// The bands of a batch follow each other, so one start address and the stride place
			// them all. For 8 bits, w = 40, first = 2 and la - x0 = 11 it is d + 91.
			shape.bands(memory, bands, n, la, ra - la, d + (static_cast<uint64_t>(first) * w + (la - x0)) * f.bits / 8,
				stride);
		}
		// Rows below the last whole band.
		for (; r < s.rrh; r++)
			pixels(gsmem::PixelRow<P>(s.sbp, sbw, (s.ssay + r) & 0xFFFF), r, 0, w);
	}

	using ReadBackFn = void (*)(const uint8_t* memory, const GSTransferSetup& s, uint32_t sbw, uint8_t* d);

	// Null for a format without a layout.
	ReadBackFn readBackFunction(uint32_t psm)
	{
		switch (psm & 63)
		{
		case gsmem::PSMCT32: return &readBackRows<gsmem::PSMCT32>;
		case gsmem::PSMCT24: return &readBackRows<gsmem::PSMCT24>;
		case gsmem::PSMCT16: return &readBackRows<gsmem::PSMCT16>;
		case gsmem::PSMCT16S: return &readBackRows<gsmem::PSMCT16S>;
		case gsmem::PSMT8: return &readBackRows<gsmem::PSMT8>;
		case gsmem::PSMT4: return &readBackRows<gsmem::PSMT4>;
		case gsmem::PSMT8H: return &readBackRows<gsmem::PSMT8H>;
		case gsmem::PSMT4HL: return &readBackRows<gsmem::PSMT4HL>;
		case gsmem::PSMT4HH: return &readBackRows<gsmem::PSMT4HH>;
		case gsmem::PSMZ32: return &readBackRows<gsmem::PSMZ32>;
		case gsmem::PSMZ24: return &readBackRows<gsmem::PSMZ24>;
		case gsmem::PSMZ16: return &readBackRows<gsmem::PSMZ16>;
		case gsmem::PSMZ16S: return &readBackRows<gsmem::PSMZ16S>;
		default: return nullptr;
		}
	}

	uint32_t littleEndian(const uint8_t* p, int n)
	{
		uint32_t v = 0;
		for (int i = 0; i < n; i++)
			v |= static_cast<uint32_t>(p[i]) << (8 * i);
		return v;
	}
} // namespace

GSCpuBackend::GSCpuBackend()
{
	for (uint32_t psm = 0; psm < 64; psm++)
	{
		m_readTable[psm] = gsPixelReadFunction(psm);
		m_writeTable[psm] = gsPixelWriteFunction(psm);
	}
	std::lock_guard<std::mutex> g(m_lock);
	resetLocked();
}

GSCpuBackend::~GSCpuBackend() = default;

void GSCpuBackend::bindVram(uint8_t* memory, uint32_t bytes)
{
	// Checked before anything changes, so a throw leaves the old binding and state in place. A
	// null pointer unbinds, whatever the size.
	if (memory && bytes < gsmem::kMemorySize)
		throw std::invalid_argument(kTooSmall);
	std::lock_guard<std::mutex> g(m_lock);
	m_memory = memory;
	m_size = memory ? bytes : 0;
	resetLocked();
}

void GSCpuBackend::reset()
{
	std::lock_guard<std::mutex> g(m_lock);
	resetLocked();
}

// Runs with m_lock held by the caller. The lock is a plain std::mutex, so a method holding it must
// not call one that takes it again.
void GSCpuBackend::resetLocked()
{
	m_clut.fill(0);
	m_clutGeneration++;
	m_cbp0 = m_cbp1 = 0;
	m_pageCache->base = -1;
	m_transfer = GSTransferSetup{};
	m_transfer.xdir = 3;
	m_status = GSTransferStatus{};
	// Direction 3 means that no transfer is running; writeTransferData accepts bytes only at 0.
	m_status.direction = 3;
	m_carryCount = 0;
	m_readback.clear();
	m_readPos = 0;
	// A waiting read-back is dropped, not staged: after bindVram its rows would come from the new
	// memory, or from none.
	m_readbackPending = false;
	m_pendingRow = 0;
}

void GSCpuBackend::setFastPaths(bool on)
{
	std::lock_guard<std::mutex> g(m_lock);
	m_fastPaths = on;
}

void GSCpuBackend::invalidateReadCache()
{
	std::lock_guard<std::mutex> g(m_lock);
	m_pageCache->base = -1;
}

void GSCpuBackend::loadClut(const GSContextRegs& tex0, const GSTexClutRegs& texclut)
{
	std::lock_guard<std::mutex> g(m_lock);
	if (!m_memory || !isIndexed(tex0.texPsm))
		return;
	// Modes 2 and 3 load and remember the base; 4 and 5 load only if the base differs from the
	// remembered one. So cld = 4 twice in a row with the same cbp loads at most once, and the
	// second call leaves the generation alone too.
	switch (tex0.cld)
	{
	case 1: break;
	case 2: m_cbp0 = tex0.cbp; break;
	case 3: m_cbp1 = tex0.cbp; break;
	case 4:
		if (tex0.cbp == m_cbp0)
			return;
		m_cbp0 = tex0.cbp;
		break;
	case 5:
		if (tex0.cbp == m_cbp1)
			return;
		m_cbp1 = tex0.cbp;
		break;
	default: return;
	}
	loadClutEntries(tex0, texclut);
}

void GSCpuBackend::loadClutEntries(const GSContextRegs& tex0, const GSTexClutRegs& texclut)
{
	const bool is4 = isFourBit(tex0.texPsm);
	const bool is16 = tex0.cpsm == 0x02 || tex0.cpsm == 0x0A;
	if (tex0.cpsm != 0x00 && tex0.cpsm != 0x01 && !is16)
		return;
	m_clutGeneration++;
	const uint32_t mask = is16 ? 511 : 255;
	// csa picks the start in steps of 16 entries and wraps to the table: csa = 17 gives 272 for
	// 16-bit colours, but 272 & 240 = 16 for the others.
	const uint32_t csaBase = (tex0.csa * 16u) & (is16 ? 496u : 240u);
	// A partial load starts at csaBase and keeps source and table index equal: csa = 4 loads
	// entries 64 to 255 and leaves 0 to 63 alone. Other loads start at source entry 0 and are
	// shifted, so 16 entries at csa = 3 land on 48 to 63.
	const bool partial = tex0.csm == 0 && !is16 && !is4;
	const uint32_t last = is4 ? 15 : 255;
	for (uint32_t i = partial ? csaBase : 0; i <= last; i++)
	{
		uint32_t x, y, bw;
		if (tex0.csm == 1)
		{
			x = i + texclut.cou * 16u;
			y = texclut.cov;
			bw = texclut.cbw ? texclut.cbw : 1;
		}
		else
		{
			// Swaps bits 3 and 4 of the index to find where the entry is stored: entry 8 sits at x
			// = 0, y = 1 and entry 16 at x = 8, y = 0.
			const uint32_t h = (i & ~0x18u) | ((i & 0x08u) << 1) | ((i & 0x10u) >> 1);
			x = h & 15;
			y = h / 16;
			bw = 1;
		}
		const uint32_t c = readPixelByPsmCached(m_pageCache, m_memory, tex0.cpsm, tex0.cbp, bw, x, y);
		const uint32_t j = (partial ? i : i + csaBase) & mask;
		// A colour wider than 16 bits is split: entry 5 keeps its low half in slot 5 and its high
		// half in slot 261.
		m_clut[j] = static_cast<uint16_t>(c);
		if (!is16)
			m_clut[(j + 256) & 511] = static_cast<uint16_t>(c >> 16);
	}
}

void GSCpuBackend::beginTransfer(const GSTransferSetup& setup)
{
	std::lock_guard<std::mutex> g(m_lock);
	// The bytes of a read-back stay readable until the next one starts.
	if (setup.xdir == 1)
		m_readbackPending = false;
	else
		settleReadback();
	// Must come after settleReadback, which still works out the old rows from m_transfer.
	m_transfer = setup;
	m_status.x = setup.dsax;
	m_status.y = setup.dsay;
	m_status.totalPixels = static_cast<uint32_t>(setup.rrw) * setup.rrh;
	m_status.donePixels = 0;
	m_status.direction = setup.xdir;
	m_status.unreadBytes = 0;
	m_carryCount = 0;
	const uint32_t total = m_status.totalPixels;
	if (setup.xdir == 2)
	{
		if (!m_memory)
			return;
		const uint32_t sbw = setup.sbw ? setup.sbw : 1;
		const uint32_t dbw = setup.dbw ? setup.dbw : 1;
		// Pixels move one at a time in the order dir gives, which matters when source and
		// destination overlap. Bit 1 reverses columns and bit 0 rows, on both sides alike: in a 4
		// by 2 copy with dir = 3, i = 0 moves column 3 of row 1.
		for (uint32_t i = 0; i < total; i++)
		{
			uint32_t c = i % setup.rrw;
			uint32_t r = i / setup.rrw;
			if (setup.dir & 2)
				c = setup.rrw - 1 - c;
			if (setup.dir & 1)
				r = setup.rrh - 1 - r;
			const uint32_t v = rd(setup.spsm, setup.sbp, sbw, setup.ssax + c, setup.ssay + r);
			wr(setup.dpsm, setup.dbp, dbw, setup.dsax + c, setup.dsay + r, v);
		}
		m_status.donePixels = total;
		m_status.direction = 3;
	}
	else if (setup.xdir == 1)
	{
		m_readPos = 0;
		if (!m_memory)
		{
			m_readback.clear();
			return;
		}
		const uint32_t bits = gsmem::pixelBits(setup.spsm);
		const uint32_t sbw = setup.sbw ? setup.sbw : 1;
		// Read when the host asks, straight into its buffer where that holds
		// whole rows; anything that writes memory first stages what is left.
		if (readBackFunction(setup.spsm))
		{
			m_readback.clear();
			m_readbackPending = true;
			m_pendingRow = 0;
			// The pixels count as done although none is read yet; unreadBytes shows what the host
			// can fetch. Fifteen 4-bit pixels give (60 + 7) / 8 = 8 bytes.
			m_status.donePixels = total;
			m_status.unreadBytes = (static_cast<uint64_t>(bits) * total + 7) / 8;
			return;
		}
		m_readback.clear();
		m_readback.reserve((static_cast<uint64_t>(bits) * total + 7) / 8);
		auto at = [&](uint32_t i) {
			return rd(setup.spsm, setup.sbp, sbw, setup.ssax + i % setup.rrw, setup.ssay + i / setup.rrw);
		};
		for (uint32_t i = 0; i < total; i++)
		{
			const uint32_t v = at(i);
			switch (bits)
			{
			case 32:
			case 24:
			case 16:
				for (uint32_t k = 0; k < bits / 8; k++)
					m_readback.push_back(static_cast<uint8_t>(v >> (8 * k)));
				break;
			case 8: m_readback.push_back(static_cast<uint8_t>(v)); break;
			default:
				if ((i & 1) == 0)
				{
					const uint32_t next = i + 1 < total ? at(i + 1) : 0;
					m_readback.push_back(static_cast<uint8_t>((v & 15) | ((next & 15) << 4)));
				}
				break;
			}
		}
		m_status.donePixels = total;
		m_status.unreadBytes = m_readback.size();
	}
}

void GSCpuBackend::advanceTransfer(uint32_t pixels)
{
	// The position is worked out from the clamped count, so a step may end anywhere in a row: with
	// rrw = 16, dsax = 8 and 20 pixels done, x is 12 on the second row.
	m_status.donePixels = std::min(m_status.donePixels + pixels, m_status.totalPixels);
	if (m_status.donePixels < m_status.totalPixels)
	{
		m_status.x = m_transfer.dsax + m_status.donePixels % m_transfer.rrw;
		m_status.y = m_transfer.dsay + m_status.donePixels / m_transfer.rrw;
	}
	else
	{
		m_status.direction = 3;
		m_status.totalPixels = 0;
		m_carryCount = 0;
	}
}

void GSCpuBackend::storeHostPixel(uint32_t value)
{
	wr(m_transfer.dpsm, m_transfer.dbp, m_transfer.dbw ? m_transfer.dbw : 1, m_status.x, m_status.y, value);
	// One pixel on: step the position instead of dividing.
	if (m_status.donePixels + 1 < m_status.totalPixels)
	{
		m_status.donePixels++;
		if (++m_status.x == static_cast<uint32_t>(m_transfer.dsax) + m_transfer.rrw)
		{
			m_status.x = m_transfer.dsax;
			m_status.y++;
		}
		return;
	}
	advanceTransfer(1);
}

// Whole bands of columns straight from the host bytes, while the upload sits
// at the start of a row and this call holds the rows. The column-aligned
// interior of each band goes through the column writer, its edges and the
// rows above the first band pixel by pixel in the plain order; pixels of one
// band never share an address unless they are 2048 apart in a row, and those
// still land left to right.
void GSCpuBackend::uploadColumnBands(const uint8_t* bytes, uint32_t length, uint32_t& i)
{
	uint32_t cw, ch;
	const GSTransferSetup& t = m_transfer;
	// A carried part of a pixel means that bytes does not start on a pixel, so the pixel loop has
	// to finish it first.
	if (!m_fastPaths || m_carryCount || !gsmem::uploadColumnShape(t.dpsm, cw, ch))
		return;
	const uint32_t bits = gsmem::pixelBits(t.dpsm);
	const uint32_t x0 = t.dsax, x1 = t.dsax + t.rrw;
	// Rounds inwards to whole columns: cw = 8, dsax = 3 and rrw = 20 give ax0 = 8 and ax1 = 16, so
	// 3 to 7 and 16 to 22 are edges.
	const uint32_t ax0 = (x0 + cw - 1) / cw * cw, ax1 = x1 / cw * cw;
	// Rows and the interior must start on whole bytes of the host data.
	if (ax1 <= ax0 || t.rrw * bits % 8 || (ax0 - x0) * bits % 8)
		return;
	const uint32_t rowBytes = t.rrw * bits / 8;
	const uint32_t bw = t.dbw ? t.dbw : 1;
	// Knows 32, 8 and 4 bits only; any other size would be read as nibbles, so a new format in
	// uploadColumnShape needs a case here.
	auto pixel = [bits](const uint8_t* row, uint32_t k) -> uint32_t {
		if (bits == 32)
			return littleEndian(row + 4 * k, 4);
		if (bits == 8)
			return row[k];
		return (row[k / 2] >> (4 * (k & 1))) & 15u;
	};
	auto plainRows = [&](const uint8_t* src, uint32_t y, uint32_t rows, uint32_t from, uint32_t to) {
		for (uint32_t r = 0; r < rows; r++)
			for (uint32_t k = from; k < to; k++)
				wr(t.dpsm, t.dbp, bw, x0 + k, y + r, pixel(src + r * rowBytes, k));
	};
	while (m_status.direction == 0 && m_status.donePixels % t.rrw == 0)
	{
		const uint32_t row = m_status.donePixels / t.rrw;
		const uint32_t y = t.dsay + row;
		// Only rows complete in this call count: 100 bytes at 40 a row hold 2. What is left over
		// stays at i for the pixel loops of writeTransferData.
		const uint32_t held = std::min<uint32_t>(t.rrh - row, (length - i) / rowBytes);
		// Rows up to the next multiple of ch: y = 6 with ch = 4 gives 2, y = 8 gives 0.
		const uint32_t lead = (ch - y % ch) % ch;
		uint32_t rows;
		if (lead)
		{
			rows = std::min(lead, held);
			if (rows == 0)
				return;
			plainRows(bytes + i, y, rows, 0, t.rrw);
		}
		else
		{
			rows = held / ch * ch;
			if (rows == 0)
				return;
			if (ax0 == x0 && ax1 == x1)
				gsmem::uploadColumns(m_memory, t.dpsm, t.dbp, bw, x0, y, t.rrw, rows, bytes + i, rowBytes);
			else
				for (uint32_t r = 0; r < rows; r += ch)
				{
					const uint8_t* src = bytes + i + static_cast<size_t>(r) * rowBytes;
					plainRows(src, y + r, ch, 0, ax0 - x0);
					gsmem::uploadColumns(m_memory, t.dpsm, t.dbp, bw, ax0, y + r, ax1 - ax0, ch,
						src + (ax0 - x0) * bits / 8, rowBytes);
					plainRows(src, y + r, ch, ax1 - x0, t.rrw);
				}
		}
		i += rows * rowBytes;
		advanceTransfer(rows * t.rrw);
	}
}

void GSCpuBackend::writeTransferData(const uint8_t* bytes, uint32_t length)
{
	std::lock_guard<std::mutex> g(m_lock);
	settleReadback();
	if (!bytes || length == 0 || !m_memory || m_status.direction != 0 || m_transfer.rrw == 0 || m_transfer.rrh == 0
		|| m_status.totalPixels == 0)
		return;
	const int bpp = hostPixelBytes(m_transfer.dpsm);
	if (bpp < 0)
		return;
	uint32_t i = 0;
	uploadColumnBands(bytes, length, i);
	if (bpp == 0)
	{
		const uint32_t dbw = m_transfer.dbw ? m_transfer.dbw : 1;
		const uint32_t rrw = m_transfer.rrw;
		// A byte's two pixels may lie on different rows: with rrw = 3, byte 1 holds the last pixel
		// of row 0 and the first of row 1. With an odd total the high nibble of the last byte is
		// dropped.
		for (; i < length && m_status.direction == 0; i++)
		{
			const uint32_t o = m_status.donePixels;
			const uint32_t total = m_status.totalPixels;
			wr(m_transfer.dpsm, m_transfer.dbp, dbw, m_transfer.dsax + o % rrw, m_transfer.dsay + o / rrw,
				bytes[i] & 15u);
			if (o + 1 < total)
				wr(m_transfer.dpsm, m_transfer.dbp, dbw, m_transfer.dsax + (o + 1) % rrw,
					m_transfer.dsay + (o + 1) / rrw, bytes[i] >> 4);
			advanceTransfer(std::min(2u, total - o));
		}
		return;
	}
	const uint32_t n = static_cast<uint32_t>(bpp);
	// A pixel split over two calls: finish it with this call's first bytes.
	if (m_carryCount)
	{
		while (m_carryCount < n && i < length)
			m_carry[m_carryCount++] = bytes[i++];
		if (m_carryCount < n)
			return;
		m_carryCount = 0;
		storeHostPixel(littleEndian(m_carry, bpp));
	}
	while (m_status.direction == 0 && length - i >= n)
	{
		storeHostPixel(littleEndian(bytes + i, bpp));
		i += n;
	}
	// Fewer than n bytes are left here, so m_carry holds less than one pixel. Bytes after the end
	// of the transfer are dropped.
	if (m_status.direction == 0)
		while (i < length)
			m_carry[m_carryCount++] = bytes[i++];
}

// False means that nothing was written: no memory is bound, fbw is zero, or psm is not one of the
// four handled here.
bool GSCpuBackend::fillRect(const GSContextRegs& context, uint32_t colour)
{
	std::lock_guard<std::mutex> g(m_lock);
	settleReadback();
	if (!m_memory || context.fbw == 0)
		return false;
	const uint32_t psm = context.psm;
	uint32_t a = colour >> 24;
	if ((context.fba & 1) && psm != 0x01)
		a |= 0x80;
	uint32_t value;
	uint32_t mask;
	if (psm == 0x00 || psm == 0x01)
	{
		value = (a << 24) | (colour & 0xFFFFFF);
		mask = context.fbmsk;
	}
	else if (psm == 0x02 || psm == 0x0A)
	{
		value = ((colour >> 3) & 0x1F) | (((colour >> 11) & 0x1F) << 5) | (((colour >> 19) & 0x1F) << 10)
			| (a > 63 ? 0x8000u : 0u);
		mask = context.fbmsk & 0xFFFF;
	}
	else
		return false;
	const uint32_t bp = context.fbp * 32;
	const uint32_t x1 = std::max(context.scx0, context.scx1);
	const uint32_t y1 = std::max(context.scy0, context.scy1);
	// Both ends are inclusive: scx0 = 0 with scx1 = 639 fills 640 pixels a row.
	for (uint32_t y = context.scy0; y <= y1; y++)
		for (uint32_t x = context.scx0; x <= x1; x++)
		{
			uint32_t v = value;
			if (mask)
				v = (v & ~mask) | (rd(psm, bp, context.fbw, x, y) & mask);
			wr(psm, bp, context.fbw, x, y, v);
		}
	return true;
}

// The rows of a pending read-back from `row` on, as a rectangle of its own.
GSTransferSetup GSCpuBackend::pendingRows(uint32_t row, uint32_t count) const
{
	GSTransferSetup s = m_transfer;
	s.ssay = static_cast<uint16_t>(s.ssay + row);
	s.rrh = static_cast<uint16_t>(count);
	return s;
}

uint64_t GSCpuBackend::pendingBytes() const
{
	const uint64_t pixels = static_cast<uint64_t>(m_transfer.rrw) * (m_transfer.rrh - m_pendingRow);
	return (gsmem::pixelBits(m_transfer.spsm) * pixels + 7) / 8;
}

// Turns a deferred read-back into bytes in m_readback before memory changes. The flag is set only
// when memory is bound and the format has a reader, so neither is tested here.
void GSCpuBackend::settleReadback()
{
	if (!m_readbackPending)
		return;
	m_readbackPending = false;
	m_readPos = 0;
	m_readback.resize(pendingBytes());
	const GSTransferSetup s = pendingRows(m_pendingRow, m_transfer.rrh - m_pendingRow);
	readBackFunction(s.spsm)(m_memory, s, m_transfer.sbw ? m_transfer.sbw : 1, m_readback.data());
}

uint32_t GSCpuBackend::readTransferData(uint8_t* destination, uint32_t capacity)
{
	std::lock_guard<std::mutex> g(m_lock);
	if (!destination || capacity == 0)
		return 0;
	uint64_t done = 0;
	if (m_readbackPending)
	{
		// Whole rows straight from memory; a read-back of an odd 4-bit width
		// has rows that do not start on a byte, and goes whole or staged.
		const uint64_t rowBits = static_cast<uint64_t>(m_transfer.rrw) * gsmem::pixelBits(m_transfer.spsm);
		const uint32_t left = m_transfer.rrh - m_pendingRow;
		uint32_t rows = 0;
		// A buffer that holds everything left takes all rows, otherwise whole ones: 64 by 10
		// pixels of 32 bits are 256 bytes a row, so 1000 bytes take 3 rows. The other 7 are then
		// staged, and 232 of their bytes fill the buffer.
		if (capacity >= pendingBytes())
			rows = left;
		else if (rowBits % 8 == 0 && rowBits)
			rows = static_cast<uint32_t>(std::min<uint64_t>(left, capacity / (rowBits / 8)));
		if (rows)
		{
			const GSTransferSetup s = pendingRows(m_pendingRow, rows);
			readBackFunction(s.spsm)(m_memory, s, m_transfer.sbw ? m_transfer.sbw : 1, destination);
			done = (rowBits * rows + 7) / 8;
			m_pendingRow += rows;
		}
		if (m_pendingRow == m_transfer.rrh)
		{
			m_readbackPending = false;
			m_readback.clear();
			m_readPos = 0;
		}
		else if (done < capacity)
			settleReadback();
	}
	// Also serves bytes staged earlier, by settleReadback or by beginTransfer for a format without
	// a reader; m_readPos remembers how far the host has got.
	if (done < capacity && m_readPos < m_readback.size())
	{
		const uint64_t n = std::min<uint64_t>(m_readback.size() - m_readPos, capacity - done);
		std::memcpy(destination + done, m_readback.data() + m_readPos, n);
		m_readPos += n;
		done += n;
	}
	m_status.unreadBytes = unreadBytes();
	return static_cast<uint32_t>(done);
}

uint64_t GSCpuBackend::unreadBytes() const
{
	if (m_readbackPending)
		return pendingBytes();
	return m_readPos < m_readback.size() ? m_readback.size() - m_readPos : 0;
}

uint32_t GSCpuBackend::readPixel(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y)
{
	std::lock_guard<std::mutex> g(m_lock);
	return m_memory ? rd(psm, bp, bw, x, y) : 0;
}

void GSCpuBackend::writePixel(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t value)
{
	std::lock_guard<std::mutex> g(m_lock);
	// Before the write, or the pending read-back would return the new pixel.
	settleReadback();
	if (m_memory)
		wr(psm, bp, bw, x, y, value);
}

void GSCpuBackend::copyVram(std::vector<uint8_t>& out)
{
	std::lock_guard<std::mutex> g(m_lock);
	if (!m_memory || m_size == 0)
	{
		out.clear();
		return;
	}
	// Copies the whole bound size, which may exceed gsmem::kMemorySize.
	out.assign(m_memory, m_memory + m_size);
}

GSTransferStatus GSCpuBackend::transferStatus()
{
	std::lock_guard<std::mutex> g(m_lock);
	GSTransferStatus s = m_status;
	// Worked out anew, because beginTransfer zeroes the stored count while bytes of an earlier
	// read-back may still be readable.
	s.unreadBytes = unreadBytes();
	return s;
}
