// The two scratchpad channels, carried out at once when they are started.
#include "runtime/DmaStats.h"
#include "runtime/KW2Memory.h"

#include "common/EnvironmentSwitches.h"

#include <algorithm>
#include <cstring>

namespace
{
	constexpr uint32_t SPR_FROM = 0x1000D000;
	constexpr uint32_t SPR_TO = 0x1000D400;
	constexpr uint32_t kSpr = kw2mem::kScratchpadSize;

	bool sprChainEnabled()
	{
		static const bool on = envsw::onUnlessZero("KW2X_SPR_CHAIN");
		return on;
	}

	// Copies between the scratchpad ring at pos and a flat buffer.
	void ringRead(const uint8_t* spr, uint32_t pos, uint8_t* out, uint64_t length)
	{
		while (length > 0)
		{
			// The mask wraps the position and needs a power-of-two ring size. For 32 bytes at
			// 0x3FF0 in the 16 KB ring, the first piece is the 16 bytes up to the end and the
			// second is 16 bytes from offset 0.
			pos &= kSpr - 1;
			const uint64_t piece = std::min<uint64_t>(length, kSpr - pos);
			std::memcpy(out, spr + pos, piece);
			out += piece;
			length -= piece;
			pos = static_cast<uint32_t>(pos + piece);
		}
	}

	void ringWrite(uint8_t* spr, uint32_t pos, const uint8_t* in, uint64_t length)
	{
		while (length > 0)
		{
			pos &= kSpr - 1;
			const uint64_t piece = std::min<uint64_t>(length, kSpr - pos);
			std::memcpy(spr + pos, in, piece);
			in += piece;
			length -= piece;
			pos = static_cast<uint32_t>(pos + piece);
		}
	}
} // namespace

// Returns false when the transfer is not carried out here: another channel, memory not allocated,
// chain mode switched off, mode 3, or a block transfer outside RDRAM. The channel registers are
// then unchanged. Bits 2 and 3 of chcr select the mode: 0 plain, 1 chain, 2 interleaved.
bool KW2Memory::scratchpadDma(uint32_t base, uint32_t chcr)
{
	if (base != SPR_FROM && base != SPR_TO)
		return false;
	if (!m_scratchpad || !m_rdram)
		return false;
	const bool from = base == SPR_FROM;
	const uint32_t mod = (chcr >> 2) & 3;
	if (mod == 1)
		return sprChainEnabled() && scratchpadChain(base, chcr, from);
	if (mod == 3)
		return false;
	return scratchpadBlock(base, chcr, from, mod);
}

bool KW2Memory::scratchpadChain(uint32_t base, uint32_t chcr, bool from)
{
	uint8_t* spr = m_scratchpad.get();
	uint8_t* ram = m_rdram.get();
	const uint64_t ramSize = std::min<uint64_t>(m_rdramSize, kw2mem::kRdramSize);
	// The mask keeps the position inside the ring and on a 16-byte boundary.
	uint32_t sadr = storedRegister(base + 0x80) & 0x3FF0;
	uint32_t tadr = storedRegister(base + 0x30);
	uint32_t madr = storedRegister(base + 0x10);
	uint32_t asr0 = storedRegister(base + 0x40);
	uint32_t asr1 = storedRegister(base + 0x50);
	uint32_t asp = (chcr >> 4) & 3;
	const bool tte = (chcr & 0x40) != 0;
	const bool tie = (chcr & 0x80) != 0;
	const bool stats = dmaStatsEnabled();
	uint32_t lastTagHigh = chcr >> 16;

	// Moves one block between RDRAM and the ring; a block that does not fit
	// in RDRAM only advances the ring position.
	auto moveBlock = [&](uint32_t ramAddress, uint64_t length) {
		const uint64_t offset = ramAddress & 0x01FFFFF0u;
		if (offset + length <= ramSize)
		{
			if (from)
			{
				// Data arriving in RDRAM may overwrite guest code, so the range is reported. The
				// other direction changes only the scratchpad and needs no report.
				markCodeModified(static_cast<uint32_t>(offset), static_cast<uint32_t>(length));
				ringRead(spr, sadr, ram + offset, length);
			}
			else
			{
				ringWrite(spr, sadr, ram + offset, length);
			}
		}
		sadr = static_cast<uint32_t>((sadr + length) & (kSpr - 1));
	};

	// Quadwords still counted in QWC belong to a block already under way and are moved before the
	// first tag is read.
	const uint32_t pendingQwc = storedRegister(base + 0x20) & 0xFFFF;
	if (pendingQwc != 0)
	{
		moveBlock(madr, static_cast<uint64_t>(pendingQwc) * 16);
		madr += pendingQwc * 16;
	}

	// The bound ends a chain whose tags lead back to each other; otherwise it would run forever.
	for (uint32_t tags = 0; tags < 0x4000; tags++)
	{
		uint8_t tagBytes[16];
		if (from)
		{
			// In this direction the tags lie in the ring in front of their data, so the position
			// steps over each one.
			ringRead(spr, sadr, tagBytes, 16);
			sadr = (sadr + 16) & (kSpr - 1);
		}
		else if ((tadr & 0x80000000u) || (tadr >= 0x70000000u && tadr < 0x70004000u))
		{
			// Bit 31 or an address in the 0x70000000 window places the tag in the scratchpad,
			// where it is read through the ring.
			ringRead(spr, tadr & 0x3FF0, tagBytes, 16);
		}
		else
		{
			const uint64_t offset = tadr & 0x01FFFFF0u;
			if (offset + 16 > ramSize)
				break;
			std::memcpy(tagBytes, ram + offset, 16);
		}
		uint64_t tag;
		std::memcpy(&tag, tagBytes, 8);
		// A low word of 0x70000004 gives a count of 4 quadwords (64 bytes), id 7 and no interrupt
		// bit; the high word is the address.
		const uint32_t qwc = static_cast<uint32_t>(tag & 0xFFFF);
		const uint32_t id = static_cast<uint32_t>((tag >> 28) & 7);
		const bool irq = (tag >> 31) & 1;
		const uint32_t addr = static_cast<uint32_t>(tag >> 32);
		lastTagHigh = static_cast<uint32_t>((tag >> 16) & 0xFFFF);
		if (stats)
			dmaStats().sprTags++;

		bool ends;
		if (from)
		{
			// Towards RDRAM only id 7 ends the chain; every other id moves its block and goes on
			// to the next tag.
			ends = id == 7;
			if (qwc != 0)
				moveBlock(addr, static_cast<uint64_t>(qwc) * 16);
			madr = addr + qwc * 16;
		}
		else
		{
			const SourceChainStep step = stepSourceChain(id, tadr, qwc, addr, asp, asr0, asr1);
			ends = step.ends;
			if (tte)
			{
				// With tag transfer on, the whole 16-byte tag goes into the ring ahead of its
				// data, shifting the data by one quadword.
				ringWrite(spr, sadr, tagBytes, 16);
				sadr = (sadr + 16) & (kSpr - 1);
			}
			if (qwc != 0)
				moveBlock(step.data, static_cast<uint64_t>(qwc) * 16);
			madr = step.data + qwc * 16;
			tadr = step.next;
		}
		// Tested after the move, so the block of the last tag is still transferred.
		if ((irq && tie) || ends)
			break;
	}

	m_registers[base + 0x10] = madr;
	m_registers[base + 0x20] = 0;
	m_registers[base + 0x30] = tadr;
	m_registers[base + 0x40] = asr0;
	m_registers[base + 0x50] = asr1;
	m_registers[base + 0x80] = sadr;
	// The upper half takes bits 16 to 31 of the last tag, or keeps its old value if none was read.
	// The mask 0xFFCF clears bits 4 and 5 for the current stack depth.
	m_registers[base] = (lastTagHigh << 16) | (asp << 4) | (chcr & 0xFFCFu);
	completeDmaChannel(base, from ? 8 : 9);
	return true;
}

bool KW2Memory::scratchpadBlock(uint32_t base, uint32_t chcr, bool from, uint32_t mod)
{
	(void)chcr;
	uint8_t* spr = m_scratchpad.get();
	uint8_t* ram = m_rdram.get();
	const uint64_t ramSize = std::min<uint64_t>(m_rdramSize, kw2mem::kRdramSize);
	uint64_t skip = 0;
	uint64_t block = 0;
	if (mod == 2)
	{
		const uint32_t sqwc = storedRegister(kw2mem::D_SQWC);
		skip = static_cast<uint64_t>(sqwc & 0xFF) * 16;
		block = static_cast<uint64_t>((sqwc >> 16) & 0xFF) * 16;
	}
	const uint32_t qwc = storedRegister(base + 0x20) & 0xFFFF;
	const uint64_t size = static_cast<uint64_t>(qwc) * 16;
	const uint32_t madr = storedRegister(base + 0x10) & 0x7FFFFFF0u;
	const uint64_t h = translateAddress(madr);
	// Skips lie only between blocks. With 8 quadwords, blocks of 2 and skips of 6, size is 128,
	// block 32 and skip 96, so the span is 128 + 96 * 3 = 416 bytes. It is checked as a whole
	// before anything is copied.
	const uint64_t span = (block && qwc) ? size + skip * ((size + block - 1) / block - 1) : size;
	if (h > ramSize || h + span > ramSize)
		return false;
	const uint32_t sadr = storedRegister(base + 0x80) & 0x3FF0;
	uint64_t t = 0;
	uint64_t copied = 0;
	uint64_t inBlock = 0;
	while (copied < size)
	{
		const uint32_t pos = static_cast<uint32_t>((sadr + copied) & (kSpr - 1));
		// A piece ends at whichever comes first: the end of the data, the end of the ring or the
		// end of the block.
		uint64_t piece = std::min<uint64_t>(size - copied, kSpr - pos);
		if (block)
			piece = std::min(piece, block - inBlock);
		if (from)
		{
			std::memcpy(ram + h + t, spr + pos, piece);
			markCodeModified(static_cast<uint32_t>(h + t), static_cast<uint32_t>(piece));
		}
		else
		{
			std::memcpy(spr + pos, ram + h + t, piece);
		}
		t += piece;
		copied += piece;
		if (block)
		{
			inBlock += piece;
			// No skip follows the last block, so t ends up equal to the span checked above.
			if (inBlock == block && copied < size)
			{
				t += skip;
				inBlock = 0;
			}
		}
	}
	// The RDRAM address advances by data plus skips, the scratchpad address by data alone, since
	// the scratchpad side has no gaps.
	m_registers[base + 0x10] = static_cast<uint32_t>((madr + t) & 0x7FFFFFF0u);
	m_registers[base + 0x20] = 0;
	m_registers[base + 0x80] = static_cast<uint32_t>((sadr + size) & 0x3FF0);
	completeDmaChannel(base, from ? 8 : 9);
	return true;
}
