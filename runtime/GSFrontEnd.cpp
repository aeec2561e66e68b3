/*
 * Decodes GIF packets and register writes into drawing state, builds primitives from vertices, and
 * passes draws and transfers to a raster backend. Packet data goes through the packed decoder or
 * straight to the register decoder, and a vertex write from either may complete a primitive and
 * send a draw record. Separately, a display refresh copies the display registers, has the backend
 * read out a frame and keeps it for copying. The state lock guards decoding, the backend lock
 * keeps readout and backend replacement apart, and the frame lock guards the kept frame. Where
 * locks nest, the state lock comes first. The private decoding helpers expect it to be held.
 */
#include "common/ByteOrder.h"
#include "runtime/GSFrontEnd.h"
#include "runtime/GifTag.h"

#include "runtime/gs/GSCpuBackend.h"
#include "runtime/gs/GSNumeric.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

namespace
{
	// These are indices into an array of 64-bit words, not byte offsets.
	constexpr uint32_t kPrivPmode = 0;
	constexpr uint32_t kPrivSmode2 = 2;
	constexpr uint32_t kPrivDispfb1 = 7;
	constexpr uint32_t kPrivDisplay1 = 8;
	constexpr uint32_t kPrivDispfb2 = 9;
	constexpr uint32_t kPrivDisplay2 = 10;
	constexpr uint32_t kPrivBgcolor = 14;
	constexpr uint32_t kPrivCsr = 15;
	constexpr uint32_t kPrivVblank = 16;
	constexpr uint32_t kPrivSiglblid = 19;

	// Takes n bits from bit lo up: field(0x1234, 4, 8) is 0x23. The 64-bit one keeps the mask
	// right for n = 32.
	uint32_t field(uint64_t v, int lo, int n) { return static_cast<uint32_t>((v >> lo) & ((1ull << n) - 1)); }
	float floatBits(uint32_t bits)
	{
		float f;
		std::memcpy(&f, &bits, 4);
		return f;
	}
	// A Q of 0.0 would divide by zero in the sampler; the GS treats it as 1.
	float qBits(uint32_t bits)
	{
		const float q = floatBits(bits);
		// The comparison also catches -0.0, which becomes 1 as well.
		return q == 0.0f ? 1.0f : q;
	}

	// Vertices a primitive type needs; 0 for type 7, which never draws.
	constexpr int32_t kVerticesNeeded[8] = {1, 2, 2, 3, 3, 3, 2, 0};

	void atomicOr(uint64_t& word, uint64_t bits)
	{
		// The register words are plain integers, so atomic_ref is what keeps a bit set by another
		// thread at the same moment from being lost.
		std::atomic_ref<uint64_t>(word).fetch_or(bits, std::memory_order_acq_rel);
	}

	// id and mask from the low and high words of the value, into one half of SIGLBLID.
	void maskedLabel(uint64_t& word, uint64_t value, int shift)
	{
		const uint64_t id = value & 0xFFFFFFFFull;
		const uint64_t mask = value >> 32;
		std::atomic_ref<uint64_t> ref(word);
		uint64_t old = ref.load(std::memory_order_relaxed);
		uint64_t next;
		do
		{
			const uint64_t half = (old >> shift) & 0xFFFFFFFFull;
			// Mask bits select what changes: half 0x11112222 with id 0xAAAABBBB and mask
			// 0x0000FFFF gives 0x1111BBBB. If the word changed meanwhile, the exchange reloads old
			// and the merge is worked out again.
			const uint64_t merged = (half & ~mask) | (id & mask);
			next = (old & ~(0xFFFFFFFFull << shift)) | (merged << shift);
		} while (!ref.compare_exchange_weak(old, next, std::memory_order_acq_rel));
	}
} // namespace

GSFrontEnd::GSFrontEnd()
{
	// No lock is needed while the object is still being built. The reset below repeats this once
	// the backend exists, so that both start from a known state.
	resetStateLocked();
	m_backend = std::make_unique<GSCpuBackend>();
	reset();
}

GSFrontEnd::~GSFrontEnd() = default;

GSPrimAttributes GSFrontEnd::decodePrim(uint64_t v)
{
	GSPrimAttributes p;
	p.type = static_cast<uint8_t>(v & 7);
	p.iip = field(v, 3, 1);
	p.tme = field(v, 4, 1);
	p.fge = field(v, 5, 1);
	p.abe = field(v, 6, 1);
	p.aa1 = field(v, 7, 1);
	p.fst = field(v, 8, 1);
	p.ctxt = field(v, 9, 1);
	p.fix = field(v, 10, 1);
	return p;
}

// The caller must hold the state lock, except during construction. The private registers and the
// bound memory are not touched.
void GSFrontEnd::resetStateLocked()
{
	for (GSContextRegs& c : m_context)
	{
		c = GSContextRegs{};
		// The width counts units of 64 pixels, so 10 is 640 pixels, which matches the scissor's
		// inclusive 0 to 639.
		c.fbw = 10;
		c.scx0 = 0;
		c.scx1 = 639;
		c.scy0 = 0;
		c.scy1 = 447;
	}
	m_active = m_prim = m_prmode = GSPrimAttributes{};
	m_r = m_g = m_b = m_a = 0x80;
	m_q = 1.0f;
	m_s = m_t = 0;
	m_u = m_v = 0;
	m_fog = 0;
	m_fcr = m_fcg = m_fcb = 0;
	// Primitive attributes come from PRIM until a write to register 0x1A says otherwise.
	m_ac = 1;
	m_pabe = 0;
	m_scanmsk = m_dimx = m_dthe = m_colclamp = 0;
	m_ta0 = m_aem = m_ta1 = 0;
	m_texclut = GSTexClutRegs{};
	m_transfer = GSTransferSetup{};
	// Direction 3 is the GS's value for no active transfer.
	m_transfer.xdir = 3;
	for (GSFrontEndVertex& v : m_queue)
		v = GSFrontEndVertex{};
	m_vertexCount = 0;
	m_override = GSDisplayOverride{};
}

// The memory and the registers stay the caller's and are used through these pointers later, so
// they must outlive their use here.
void GSFrontEnd::bindMemory(uint8_t* gsMemory, uint32_t size, uint64_t* privRegisters)
{
	m_memory = gsMemory;
	m_size = size;
	m_priv = privRegisters;
	{
		// The inner scope releases the lock before reset, which takes the same non-recursive
		// mutex.
		std::lock_guard<std::mutex> g(m_stateLock);
		if (!m_backend)
			m_backend = std::make_unique<GSCpuBackend>();
		m_backend->bindVram(gsMemory, size);
	}
	reset();
}

void GSFrontEnd::reset()
{
	std::lock_guard<std::mutex> g(m_stateLock);
	resetStateLocked();
	if (m_backend)
	{
		// Outstanding work is flushed and synced before the backend's own reset.
		m_backend->flush();
		m_backend->sync(4);
		m_backend->reset();
	}
	std::lock_guard<std::mutex> f(m_frameLock);
	m_frame = GSDisplayFrame{};
	// copyDisplayFrame returns false from here until a refresh brings in a new frame.
	m_frameValid = 0;
}

// Takes the backend out of the caller's pointer, leaving it null. A null argument selects the CPU
// backend, so there is a backend after the call in either case.
void GSFrontEnd::setBackend(std::unique_ptr<GSRasterBackend>& backend)
{
	std::unique_ptr<GSRasterBackend> next = std::move(backend);
	if (!next)
		next = std::make_unique<GSCpuBackend>();
	std::lock_guard<std::mutex> g(m_stateLock);
	// Both locks are needed: the state lock holds off decoding, while readout runs under the
	// backend lock alone.
	std::lock_guard<std::mutex> b(m_backendLock);
	if (m_backend)
	{
		m_backend->flush();
		m_backend->sync(4);
		if (m_memory)
		{
			std::vector<uint8_t> copy;
			// The old backend's video memory is copied back before the new backend is bound to the
			// same memory, so its contents carry over. The smaller of the two sizes limits the
			// copy.
			m_backend->copyVram(copy);
			if (!copy.empty())
				std::memcpy(m_memory, copy.data(), std::min<size_t>(m_size, copy.size()));
		}
	}
	m_backend = std::move(next);
	m_backend->bindVram(m_memory, m_size);
}

void GSFrontEnd::writeRegister(uint32_t reg, uint64_t value)
{
	std::lock_guard<std::mutex> g(m_stateLock);
	applyRegisterWrite(reg, value);
}

bool GSFrontEnd::clearDrawBuffer(uint32_t contextSelector, uint32_t colour)
{
	std::lock_guard<std::mutex> g(m_stateLock);
	if (!m_backend)
		return false;
	// Selector 0 means the first context, and every other value the second.
	return m_backend->fillRect(m_context[contextSelector == 0 ? 0 : 1], colour);
}

uint32_t GSFrontEnd::readTransferData(uint8_t* destination, uint32_t capacity)
{
	std::lock_guard<std::mutex> g(m_stateLock);
	return m_backend ? m_backend->readTransferData(destination, capacity) : 0;
}

GSFrontEnd::Snapshot GSFrontEnd::snapshot()
{
	// One lock covers the whole copy, so no register write can fall between two fields.
	std::lock_guard<std::mutex> g(m_stateLock);
	Snapshot s;
	s.context[0] = m_context[0];
	s.context[1] = m_context[1];
	s.active = m_active;
	s.prim = m_prim;
	s.prmode = m_prmode;
	s.current.r = m_r;
	s.current.g = m_g;
	s.current.b = m_b;
	s.current.a = m_a;
	s.current.q = m_q;
	s.current.s = m_s;
	s.current.t = m_t;
	s.current.u = m_u;
	s.current.v = m_v;
	s.current.fog = m_fog;
	s.ac = m_ac;
	s.vertexCount = m_vertexCount;
	s.xdir = m_transfer.xdir;
	s.displayOverride = m_override;
	return s;
}

void GSFrontEnd::processGifPacket(const uint8_t* bytes, uint32_t n)
{
	// Held for the whole packet, so writes from another thread cannot land between its registers.
	std::lock_guard<std::mutex> g(m_stateLock);
	if (!bytes || n < 16 || !m_backend)
		return;
	// 96 bytes is the size of the six quadwords before the image data. A refusal changes no state,
	// so the general loop can start from the first byte.
	if (n >= 96 && uploadImageFast(bytes, n))
		return;
	uint64_t pos = 0;
	while (pos + 16 <= n)
	{
		// The GS sets Q back to 1 at each tag, so a Q from an earlier tag does not carry over.
		m_q = 1.0f;
		const GifTag tag = GifTag::at(bytes + pos);
		if (tag.pre())
			applyRegisterWrite(0x00, tag.prim());
		const uint64_t nloop = tag.nloop();
		const uint32_t flg = tag.mode();
		const uint32_t nreg = tag.nreg();
		pos += 16;
		if (flg == GifTag::kPacked)
		{
			for (uint64_t loop = 0; loop < nloop; loop++)
				for (uint32_t i = 0; i < nreg; i++)
				{
					// A packet cut short keeps the effect of its complete items and stops at the
					// first incomplete one.
					if (pos + 16 > n)
						return;
					processPackedData(tag.descriptor(i), ByteOrder::ReadLE64(bytes + pos), ByteOrder::ReadLE64(bytes + pos + 8));
					pos += 16;
				}
		}
		else if (flg == GifTag::kReglist)
		{
			for (uint64_t loop = 0; loop < nloop; loop++)
				for (uint32_t i = 0; i < nreg; i++)
				{
					if (pos + 8 > n)
						return;
					applyRegisterWrite(tag.descriptor(i), ByteOrder::ReadLE64(bytes + pos));
					pos += 8;
				}
			// REGLIST items are 8 bytes but tags start on 16-byte boundaries, so an odd number is
			// padded. Three loops of one register take 24 bytes, and the next tag is at 32.
			if ((nloop * nreg) & 1)
				pos += 8;
		}
		else // IMAGE, or a disabled tag, which works as IMAGE
		{
			// The loop condition saw 16 bytes left before the tag was skipped, so pos is at most n
			// and the subtraction cannot wrap.
			const uint64_t take = std::min<uint64_t>(tag.payloadBytes(), n - pos);
			m_backend->writeTransferData(bytes + pos, static_cast<uint32_t>(take));
			pos += take;
		}
	}
}

// One tag of four A+D writes (BITBLTBUF, TRXPOS, TRXREG, TRXDIR) followed by
// exactly one IMAGE tag and its data: the shape of a texture upload.
bool GSFrontEnd::uploadImageFast(const uint8_t* bytes, uint32_t n)
{
	const uint64_t tag = ByteOrder::ReadLE64(bytes);
	const uint64_t regs = ByteOrder::ReadLE64(bytes + 8);
	// Wants NLOOP 4, PACKED mode, one register per loop, and A+D as that register.
	if ((tag & 0x7FFF) != 4 || field(tag, 58, 2) != 0 || field(tag, 60, 4) != 1 || (regs & 15) != 0xE)
		return false;
	for (uint32_t i = 0; i < 4; i++)
		if (bytes[16 * (i + 1) + 8] != 0x50 + i)
			return false;
	const uint64_t trxreg = ByteOrder::ReadLE64(bytes + 48);
	const uint64_t trxdir = ByteOrder::ReadLE64(bytes + 64);
	// Direction 0 is host to local memory, the one that takes image data from the packet. Empty
	// rectangles are left to the general path.
	if ((trxdir & 3) != 0 || field(trxreg, 0, 12) == 0 || field(trxreg, 32, 12) == 0)
		return false;
	const uint64_t image = ByteOrder::ReadLE64(bytes + 80);
	const uint64_t nloop = image & 0x7FFF;
	// The length must match exactly: 256 loops need 256 * 16 + 96 = 4192 bytes. Anything after the
	// image data sends the packet to the general path.
	if (GifTag::modeOf(static_cast<uint32_t>(field(image, 58, 2))) != GifTag::kImage || nloop == 0 || n != nloop * 16 + 96)
		return false;
	// The checks are done, so state may change now. Register 0x53 must come last because it starts
	// the transfer with what the other three have set.
	applyRegisterWrite(0x50, ByteOrder::ReadLE64(bytes + 16));
	applyRegisterWrite(0x51, ByteOrder::ReadLE64(bytes + 32));
	applyRegisterWrite(0x52, trxreg);
	applyRegisterWrite(0x53, trxdir);
	m_backend->writeTransferData(bytes + 96, static_cast<uint32_t>(nloop * 16));
	return true;
}

void GSFrontEnd::processPackedData(uint32_t d, uint64_t lo, uint64_t hi)
{
	switch (d)
	{
	case 0x0: applyRegisterWrite(0x00, lo & 0x7FF); break;
	case 0x1:
		// Packed colour has one component in each 32-bit word and no Q, so m_q stays as it is,
		// unlike with register 0x01.
		m_r = static_cast<uint8_t>(lo);
		m_g = static_cast<uint8_t>(lo >> 32);
		m_b = static_cast<uint8_t>(hi);
		m_a = static_cast<uint8_t>(hi >> 32);
		break;
	case 0x2:
		m_s = floatBits(static_cast<uint32_t>(lo));
		m_t = floatBits(static_cast<uint32_t>(lo >> 32));
		// Packed ST brings its Q in the third word, while the plain ST register has none.
		m_q = qBits(static_cast<uint32_t>(hi));
		break;
	case 0x3:
		m_u = static_cast<uint16_t>(field(lo, 0, 14));
		m_v = static_cast<uint16_t>(field(lo, 32, 14));
		break;
	case 0x4:
	case 0xC:
	{
		const double z = static_cast<float>(field(hi, 4, 24));
		// With this bit set the vertex still enters the queue but draws nothing, as with
		// descriptors 0xC and 0xD.
		const bool adc = (hi >> 47) & 1;
		// X and Y have four fraction bits, so 0x8010 becomes 2049.0.
		kick(static_cast<float>(field(lo, 0, 16)) / 16.0f, static_cast<float>(field(lo, 32, 16)) / 16.0f, z,
			static_cast<uint8_t>(field(hi, 36, 8)), d == 0x4 && !adc);
		break;
	}
	case 0x5:
	case 0xD:
	{
		const double z = static_cast<float>(field(hi, 0, 32));
		const bool adc = (hi >> 47) & 1;
		kick(static_cast<float>(field(lo, 0, 16)) / 16.0f, static_cast<float>(field(lo, 32, 16)) / 16.0f, z, m_fog,
			d == 0x5 && !adc);
		break;
	}
	case 0xA: m_fog = static_cast<uint8_t>(field(hi, 36, 8)); break;
	// An A+D item names its own register in the low byte of hi and carries the whole value in lo.
	case 0xE: applyRegisterWrite(field(hi, 0, 8), lo); break;
	case 0xF: break;
	default: applyRegisterWrite(d, lo); break;
	}
}

void GSFrontEnd::setActiveFromPrim()
{
	if (m_ac)
		m_active = m_prim;
	else
	{
		m_active = m_prmode;
		// PRMODE supplies the other attributes but not the primitive type, which comes from PRIM
		// in both modes.
		m_active.type = m_prim.type;
	}
}

void GSFrontEnd::applyRegisterWrite(uint32_t reg, uint64_t value)
{
	// Most paired registers start at an even number, so the low bit picks the context. Pair 0x47
	// and 0x48 starts at an odd one and has to subtract its base, or the two contexts would be
	// swapped.
	GSContextRegs& c = m_context[reg & 1];
	switch (reg)
	{
	case 0x00:
		m_prim = decodePrim(value);
		if (m_ac)
			m_active = m_prim;
		else
			m_active.type = m_prim.type;
		// A PRIM write drops the vertices of an unfinished primitive, so the new type starts with
		// an empty queue.
		m_vertexCount = 0;
		break;
	case 0x01:
		m_r = static_cast<uint8_t>(value);
		m_g = static_cast<uint8_t>(value >> 8);
		m_b = static_cast<uint8_t>(value >> 16);
		m_a = static_cast<uint8_t>(value >> 24);
		m_q = qBits(static_cast<uint32_t>(value >> 32));
		break;
	case 0x02:
		m_s = floatBits(static_cast<uint32_t>(value));
		m_t = floatBits(static_cast<uint32_t>(value >> 32));
		break;
	case 0x03:
		m_u = static_cast<uint16_t>(field(value, 0, 14));
		m_v = static_cast<uint16_t>(field(value, 16, 14));
		break;
	case 0x04:
	case 0x0C:
		kick(static_cast<float>(field(value, 0, 16)) / 16.0f, static_cast<float>(field(value, 16, 16)) / 16.0f,
			field(value, 32, 24), static_cast<uint8_t>(field(value, 56, 8)), reg == 0x04);
		break;
	case 0x05:
	case 0x0D:
		kick(static_cast<float>(field(value, 0, 16)) / 16.0f, static_cast<float>(field(value, 16, 16)) / 16.0f,
			field(value, 32, 32), m_fog, reg == 0x05);
		break;
	case 0x06:
	case 0x07:
		c.tbp0 = field(value, 0, 14);
		c.tbw = static_cast<uint8_t>(field(value, 14, 6));
		c.texPsm = static_cast<uint8_t>(field(value, 20, 6));
		c.tw = static_cast<uint8_t>(field(value, 26, 4));
		c.th = static_cast<uint8_t>(field(value, 30, 4));
		c.tcc = static_cast<uint8_t>(field(value, 34, 1));
		c.tfx = static_cast<uint8_t>(field(value, 35, 2));
		// TEX0 goes on into the palette fields it shares with TEX2. A TEX2 write sets the pixel
		// format and these fields but leaves the texture's address and size alone.
		[[fallthrough]];
	case 0x16:
	case 0x17:
		if (reg == 0x16 || reg == 0x17)
			c.texPsm = static_cast<uint8_t>(field(value, 20, 6));
		c.cbp = field(value, 37, 14);
		c.cpsm = static_cast<uint8_t>(field(value, 51, 4));
		c.csm = static_cast<uint8_t>(field(value, 55, 1));
		c.csa = static_cast<uint8_t>(field(value, 56, 5));
		c.cld = static_cast<uint8_t>(field(value, 61, 3));
		// Comes after the palette fields are decoded, because the backend loads from the context
		// as it stands now.
		m_backend->loadClut(c, m_texclut);
		break;
	case 0x08:
	case 0x09: c.clamp = value; break;
	case 0x0A: m_fog = static_cast<uint8_t>(field(value, 56, 8)); break;
	case 0x14:
	case 0x15: c.tex1 = value; break;
	case 0x18:
	case 0x19:
		c.ofx = static_cast<uint16_t>(field(value, 0, 16));
		c.ofy = static_cast<uint16_t>(field(value, 32, 16));
		break;
	case 0x1A:
		m_ac = static_cast<uint8_t>(value & 1);
		setActiveFromPrim();
		break;
	case 0x1B:
		// Stored even while PRIM is in charge, so that it is ready when register 0x1A switches
		// over.
		m_prmode = decodePrim(value & 0x7FF);
		if (!m_ac)
			setActiveFromPrim();
		break;
	case 0x1C:
		m_texclut.cbw = static_cast<uint8_t>(field(value, 0, 6));
		m_texclut.cou = static_cast<uint8_t>(field(value, 6, 6));
		m_texclut.cov = static_cast<uint16_t>(field(value, 12, 10));
		break;
	case 0x22: m_scanmsk = value; break;
	case 0x34:
	case 0x35: c.miptbp1 = value; break;
	case 0x36:
	case 0x37: c.miptbp2 = value; break;
	case 0x3B:
		m_ta0 = static_cast<uint8_t>(field(value, 0, 8));
		m_aem = static_cast<uint8_t>(field(value, 15, 1));
		m_ta1 = static_cast<uint8_t>(field(value, 32, 8));
		break;
	case 0x3D:
		m_fcr = static_cast<uint8_t>(value);
		m_fcg = static_cast<uint8_t>(value >> 8);
		m_fcb = static_cast<uint8_t>(value >> 16);
		break;
	case 0x3F: m_backend->invalidateReadCache(); break;
	case 0x40:
	case 0x41:
		c.scx0 = static_cast<uint16_t>(field(value, 0, 11));
		c.scx1 = static_cast<uint16_t>(field(value, 16, 11));
		c.scy0 = static_cast<uint16_t>(field(value, 32, 11));
		c.scy1 = static_cast<uint16_t>(field(value, 48, 11));
		break;
	case 0x42:
	case 0x43: m_context[reg - 0x42].alpha = value; break;
	case 0x44: m_dimx = value; break;
	case 0x45: m_dthe = value; break;
	case 0x46: m_colclamp = value; break;
	case 0x47:
	case 0x48: m_context[reg - 0x47].test = value; break;
	case 0x49: m_pabe = static_cast<uint8_t>(value & 1); break;
	case 0x4A:
	case 0x4B: m_context[reg - 0x4A].fba = value; break;
	case 0x4C:
	case 0x4D:
		c.fbp = field(value, 0, 9);
		c.fbw = field(value, 16, 6);
		c.psm = static_cast<uint8_t>(field(value, 24, 6));
		c.fbmsk = field(value, 32, 32);
		break;
	case 0x4E:
	case 0x4F:
		c.zbp = field(value, 0, 9);
		// The register holds just the low four bits of the depth format: 0xA becomes 0x3A.
		c.zpsm = static_cast<uint8_t>(0x30 + field(value, 24, 4));
		c.zmsk = static_cast<uint8_t>(field(value, 32, 1));
		break;
	case 0x50:
		m_transfer.sbp = field(value, 0, 14);
		m_transfer.sbw = static_cast<uint8_t>(field(value, 16, 6));
		m_transfer.spsm = static_cast<uint8_t>(field(value, 24, 6));
		m_transfer.dbp = field(value, 32, 14);
		m_transfer.dbw = static_cast<uint8_t>(field(value, 48, 6));
		m_transfer.dpsm = static_cast<uint8_t>(field(value, 56, 6));
		break;
	case 0x51:
		m_transfer.ssax = static_cast<uint16_t>(field(value, 0, 11));
		m_transfer.ssay = static_cast<uint16_t>(field(value, 16, 11));
		m_transfer.dsax = static_cast<uint16_t>(field(value, 32, 11));
		m_transfer.dsay = static_cast<uint16_t>(field(value, 48, 11));
		m_transfer.dir = static_cast<uint8_t>(field(value, 59, 2));
		break;
	case 0x52:
		m_transfer.rrw = static_cast<uint16_t>(field(value, 0, 12));
		m_transfer.rrh = static_cast<uint16_t>(field(value, 32, 12));
		break;
	case 0x53:
		m_transfer.xdir = field(value, 0, 2);
		// Uses the buffers, position and size from the earlier writes to 0x50, 0x51 and 0x52, so
		// those must come before this one.
		m_backend->beginTransfer(m_transfer);
		break;
	case 0x54:
	{
		uint8_t data[8];
		std::memcpy(data, &value, 8);
		m_backend->writeTransferData(data, 8);
		break;
	}
	case 0x60:
		if (m_priv)
		{
			// The label is stored before the CSR bit is raised, so a reader that sees the bit
			// through an acquiring load also sees the new label.
			maskedLabel(m_priv[kPrivSiglblid], value, 0);
			atomicOr(m_priv[kPrivCsr], 1);
		}
		break;
	case 0x61:
		// Earlier drawing is flushed and synced before the finish bit appears in CSR.
		m_backend->flush();
		m_backend->sync(0);
		if (m_priv)
			atomicOr(m_priv[kPrivCsr], 2);
		break;
	case 0x62:
		if (m_priv)
			maskedLabel(m_priv[kPrivSiglblid], value, 32);
		break;
	default: break;
	}
}

// Queues a vertex with the colour, texture coordinates and Q current at this moment, then draws
// once the primitive type has enough of them. Later changes to those values do not reach vertices
// already queued.
void GSFrontEnd::kick(float x, float y, double z, uint8_t fog, bool drawing)
{
	// The modulo matters for type 7, whose count keeps growing; with other types at most two
	// vertices are waiting here.
	GSFrontEndVertex& v = m_queue[m_vertexCount % 6];
	v.x = x;
	v.y = y;
	v.z = z;
	v.fog = fog;
	v.r = m_r;
	v.g = m_g;
	v.b = m_b;
	v.a = m_a;
	v.q = m_q;
	v.s = m_s;
	v.t = m_t;
	v.u = m_u;
	v.v = m_v;
	m_vertexCount++;
	const uint32_t type = m_active.type & 7;
	const int32_t needed = kVerticesNeeded[type];
	if (needed == 0)
	{
		// Type 7 never completes; keep the count's place modulo 6 without overflowing.
		if (m_vertexCount > INT32_MAX - 6)
			m_vertexCount = 6 + m_vertexCount % 6;
		return;
	}
	if (m_vertexCount < needed)
		return;
	// Without drawing, the steps below still run, so a strip or fan moves on by one vertex and
	// just this primitive is left out.
	if (drawing && m_backend)
	{
		// The record holds copies of the register state, so later register writes do not alter it.
		GSDrawRecord rec;
		for (int32_t i = 0; i < needed; i++)
			rec.vertices[i] = m_queue[i];
		rec.count = static_cast<uint8_t>(needed);
		rec.context = m_context[m_active.ctxt & 1];
		rec.prim = m_active;
		rec.ta0 = m_ta0;
		rec.aem = m_aem;
		rec.ta1 = m_ta1;
		rec.texclut = m_texclut;
		rec.pabe = m_pabe;
		rec.scanmsk = m_scanmsk;
		rec.dimx = m_dimx;
		rec.dthe = m_dthe;
		rec.colclamp = m_colclamp;
		rec.fcr = m_fcr;
		rec.fcg = m_fcg;
		rec.fcb = m_fcb;
		// Sizes are powers of two capped at 1024: a tw of 8 gives 256, and 15 is treated as 10.
		rec.texWidth = static_cast<uint16_t>(1u << std::min<uint32_t>(rec.context.tw, 10));
		rec.texHeight = static_cast<uint16_t>(1u << std::min<uint32_t>(rec.context.th, 10));
		const uint64_t tex1 = rec.context.tex1;
		// Bilinear when the magnify bit is set, when the minify filter is 1, or when it is 4 to 7,
		// which is what bit 8 tests.
		rec.bilinear = ((tex1 >> 5) & 1) || field(tex1, 6, 3) == 1 || ((tex1 >> 8) & 1) ? 1 : 0;
		updateDisplayOverride(rec);
		m_backend->draw(rec);
	}
	switch (type)
	{
	case 2:
		// A line strip keeps its last point as the start of the next line.
		m_queue[0] = m_queue[1];
		m_vertexCount = 1;
		break;
	case 4:
		// A triangle strip keeps its last two vertices: after A B C, a vertex D draws B C D. Slot
		// 0 must be filled before slot 1 is overwritten.
		m_queue[0] = m_queue[1];
		m_queue[1] = m_queue[2];
		m_vertexCount = 2;
		break;
	case 5:
		// A fan keeps its first and latest vertices: after A B C, a vertex D draws A C D.
		m_queue[1] = m_queue[2];
		m_vertexCount = 2;
		break;
	default: m_vertexCount = 0; break;
	}
}

// A full-screen blended sprite copying one buffer into another: remember the
// source so the readout can show it.
void GSFrontEnd::updateDisplayOverride(const GSDrawRecord& rec)
{
	const GSContextRegs& c = rec.context;
	// A draw into the remembered destination ends the override, unless this same draw passes the
	// tests below and sets it anew.
	if (m_override.active && c.fbp == m_override.fbp)
		m_override.active = 0;
	const GSPrimAttributes& p = rec.prim;
	// Type 6 is a sprite. It must also be textured, blended, use UV coordinates and draw with the
	// second context.
	if (p.type != 6 || rec.count < 2 || !p.tme || !p.abe || !p.fst || !p.ctxt)
		return;
	// Low byte 0x64 selects (source - destination) * FIX + destination as the blend.
	if (c.fbp == c.tbp0 || (c.alpha & 0xFF) != 0x64)
		return;
	const uint32_t fix = field(c.alpha, 32, 8);
	// FIX is in units of 1/128, so 0x80 replaces the destination outright and 0x60 weighs the
	// source at 0.75.
	if (fix != 0x60 && fix != 0x80)
		return;
	auto cover = [](int64_t a, int64_t b, int64_t limit) {
		const int64_t mn = std::min(a, b);
		const int64_t span = std::max<int64_t>(1, std::max(a, b) - mn);
		// The far edge is exclusive: from 0 to 640 the last pixel is 639 and covers the width,
		// from 0 to 639 it is 638 and does not.
		return mn <= 0 && mn + span - 1 >= limit;
	};
	// The offset has four fraction bits, which are dropped: 0x6C00 is 1728, so a vertex at x 1728
	// lands on pixel 0.
	const int64_t ox = c.ofx >> 4;
	const int64_t oy = c.ofy >> 4;
	const int64_t x0 = gsnum::saturateToInt32(rec.vertices[0].x) - ox;
	const int64_t x1 = gsnum::saturateToInt32(rec.vertices[1].x) - ox;
	const int64_t y0 = gsnum::saturateToInt32(rec.vertices[0].y) - oy;
	const int64_t y1 = gsnum::saturateToInt32(rec.vertices[1].y) - oy;
	if (!cover(x0, x1, 639) || !cover(y0, y1, 447))
		return;
	m_override = GSDisplayOverride{c.tbp0, c.tbw, c.texPsm, 0, c.fbp, 1};
}

void GSFrontEnd::refreshDisplayFrame()
{
	// The request is filled under the state lock and used after its release, so decoding does not
	// have to wait for the readout.
	GSDisplayReadoutRequest req;
	{
		std::lock_guard<std::mutex> g(m_stateLock);
		if (!m_backend || !m_priv)
		{
			std::lock_guard<std::mutex> f(m_frameLock);
			m_frame = GSDisplayFrame{};
			m_frameValid = 0;
			return;
		}
		// Each register is read whole, but the set is not one atomic snapshot if another thread
		// writes registers meanwhile.
		auto priv = [&](uint32_t i) { return std::atomic_ref<uint64_t>(m_priv[i]).load(std::memory_order_relaxed); };
		req.pmode = priv(kPrivPmode);
		req.smode2 = priv(kPrivSmode2);
		req.dispfb1 = priv(kPrivDispfb1);
		req.display1 = priv(kPrivDisplay1);
		req.dispfb2 = priv(kPrivDispfb2);
		req.display2 = priv(kPrivDisplay2);
		req.bgcolor = priv(kPrivBgcolor);
		req.fieldCounter = priv(kPrivVblank);
		for (int i = 0; i < 2; i++)
		{
			GSDisplayFrameRegs& f = i == 0 ? req.frame1 : req.frame2;
			f.fbp = m_context[i].fbp;
			f.fbw = m_context[i].fbw;
			f.psm = m_context[i].psm;
			f.fbmsk = m_context[i].fbmsk;
		}
		req.override = m_override;
	}
	GSDisplayFrame frame;
	{
		// Keeps setBackend from replacing the backend during the readout. The pointer checked
		// above cannot have become null since, as setBackend leaves a backend in place.
		std::lock_guard<std::mutex> b(m_backendLock);
		m_backend->flush();
		m_backend->sync(2);
		frame = m_backend->readoutDisplay(req);
	}
	// The finished frame is just moved in here, so copyDisplayFrame waits for the move and not for
	// the readout.
	std::lock_guard<std::mutex> f(m_frameLock);
	m_frame = std::move(frame);
	m_frameValid = !m_frame.pixels.empty() && m_frame.width != 0 && m_frame.height != 0;
}

bool GSFrontEnd::copyDisplayFrame(std::vector<uint8_t>& rgba, uint32_t& width, uint32_t& height, uint32_t* displayFbp,
	uint32_t* sourceBase, uint8_t* redirected)
{
	std::lock_guard<std::mutex> f(m_frameLock);
	// Every failure goes through here, so the caller gets an empty image and zeroed values instead
	// of leftovers. The last three outputs may be null.
	auto empty = [&] {
		rgba.clear();
		width = height = 0;
		if (displayFbp)
			*displayFbp = 0;
		if (sourceBase)
			*sourceBase = 0;
		if (redirected)
			*redirected = 0;
		return false;
	};
	if (!m_frameValid)
		return empty();
	const uint32_t w = m_frame.width;
	const uint32_t h = m_frame.height;
	// The output has no gaps between rows: 640 by 448 takes 1146880 bytes.
	rgba.resize(static_cast<size_t>(w) * h * 4);
	for (uint32_t y = 0; y < h; y++)
	{
		const size_t src = static_cast<size_t>(y) * GSDisplayFrame::kPitch;
		// Source rows are kPitch bytes apart, but the last one needs just its visible bytes. If
		// any row runs past the pixels, the whole copy fails and no partial image is returned.
		if (src + static_cast<size_t>(w) * 4 > m_frame.pixels.size())
			return empty();
		std::memcpy(rgba.data() + static_cast<size_t>(y) * w * 4, m_frame.pixels.data() + src, static_cast<size_t>(w) * 4);
	}
	width = w;
	height = h;
	if (displayFbp)
		*displayFbp = m_frame.displayFbp;
	if (sourceBase)
		*sourceBase = m_frame.sourceBase;
	if (redirected)
		*redirected = m_frame.redirected;
	return true;
}
