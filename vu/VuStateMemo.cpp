/*
 * Keys VU1 micro memory by a 128-bit hash and keeps, per key, the quick lookups that were live
 * under those contents. step() empties the lookups into the outgoing entry, hashes the new
 * contents, then refills from a known entry or starts a new one. A cursor drawn from the
 * recompiler's state tells whether a stored table still holds. Entries keep bare MicroProgram
 * pointers, so they must not outlive a reset of the unit.
 */
#include "vu/VuStateMemo.h"

#include "common/EnvironmentSwitches.h"
#include "vu/MicroVU.h"
#include "vu/VuRegisterFile.h"

#include <algorithm>
#include <bit>
#include <cpuid.h>
#include <cstring>
#include <immintrin.h>
#include <x86intrin.h>

namespace
{
	uint64_t fmix(uint64_t z)
	{
		z ^= z >> 33;
		z *= 0xFF51AFD7ED558CCDull;
		z ^= z >> 33;
		z *= 0xC4CEB9FE1A85EC53ull;
		z ^= z >> 33;
		return z;
	}

	bool rangesMatchBytes(const MicroProgram& p, const uint8_t* bytes) { return microProgramMatches(p, bytes); }

	// Grows with every block compiled and every pair a program takes in, and
	// falls back when the unit resets.
	uint64_t vu1Cursor()
	{
		const MicroVuState& m = microVuState(1);
		return reinterpret_cast<uint64_t>(m.codeCursor) + m.pairsCovered;
	}
} // namespace

MicroMemoryKey hashMicroMemoryScalar(const uint8_t* micro)
{
	constexpr uint64_t G = 0x9E3779B97F4A7C15ull;
	uint64_t a = 0x243F6A8885A308D3ull, b = 0x13198A2E03707344ull, x = 0;
	for (uint32_t o = 0; o < 0x4000; o += 8)
	{
		uint64_t w;
		std::memcpy(&w, micro + o, 8);
		x = std::rotl((w * G) ^ a, 31);
		a = x * 0xC2B2AE3D27D4EB4Full;
		b = b + (w ^ 0x165667B19E3779F9ull) * 0xD6E8FEB86659FD93ull;
		// Adding the offset ties each word to its place; the rotation brings high bits back down,
		// which multiplication alone cannot do.
		b = std::rotl(b, 27) * G + o;
	}
	a ^= std::rotl(b, 17);
	return {fmix(a), fmix(b + 0x0D4CD3E7B14A36D7ull * x)};
}

__attribute__((target("aes,sse4.1"))) MicroMemoryKey hashMicroMemoryAes(const uint8_t* micro)
{
	// The first 256 hexadecimal digits of the fraction of pi, 32 per lane.
	static constexpr uint64_t kPi[8][2] = {{0x13198A2E03707344ull, 0x243F6A8885A308D3ull},
		{0x082EFA98EC4E6C89ull, 0xA4093822299F31D0ull}, {0xBE5466CF34E90C6Cull, 0x452821E638D01377ull},
		{0x3F84D5B5B5470917ull, 0xC0AC29B7C97C50DDull}, {0xD1310BA698DFB5ACull, 0x9216D5D98979FB1Bull},
		{0xB8E1AFED6A267E96ull, 0x2FFD72DBD01ADFB7ull}, {0x24A19947B3916CF7ull, 0xBA7C9045F12C7F99ull},
		{0x636920D871574E69ull, 0x0801F2E2858EFC16ull}};
	__m128i L[8];
	for (int k = 0; k < 8; k++)
		L[k] = _mm_set_epi64x(static_cast<int64_t>(kPi[k][1]), static_cast<int64_t>(kPi[k][0]));
	// Each of the 128 rounds feeds every lane 16 bytes: lane 3 takes bytes 48-63, then 176-191.
	// The lanes stay independent until the folding below.
	for (uint32_t chunk = 0; chunk < 0x4000; chunk += 128)
		for (int k = 0; k < 8; k++)
			L[k] = _mm_aesenc_si128(L[k], _mm_loadu_si128(reinterpret_cast<const __m128i*>(micro + chunk + 16 * k)));
	L[6] = _mm_aesenc_si128(L[6], L[7]);
	L[2] = _mm_aesenc_si128(L[2], L[3]);
	__m128i t = _mm_aesenc_si128(_mm_aesenc_si128(L[4], L[5]), L[6]);
	const __m128i u = _mm_aesenc_si128(_mm_aesenc_si128(_mm_aesenc_si128(_mm_aesenc_si128(L[0], L[1]), L[2]), t), L[0]);
	t = _mm_aesenc_si128(_mm_aesenc_si128(t, u), L[4]);
	const __m128i r = _mm_aesenc_si128(_mm_aesenc_si128(_mm_xor_si128(t, u), t), u);
	return {static_cast<uint64_t>(_mm_cvtsi128_si64(r)), static_cast<uint64_t>(_mm_extract_epi64(r, 1))};
}

bool hashMicroMemoryUsesAes()
{
	// Decided once and kept, because the two hashes give different keys for the same bytes and a
	// switch midway would miss the stored entries.
	static const bool aes = [] {
		unsigned a, b, c, d;
		const bool has = __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 25));
		return has && !envsw::firstCharIs("QV_VU_HASH_SCALAR", '1');
	}();
	return aes;
}

MicroMemoryKey hashMicroMemory(const uint8_t* micro)
{
	return hashMicroMemoryUsesAes() ? hashMicroMemoryAes(micro) : hashMicroMemoryScalar(micro);
}

VuStateMemo::VuStateMemo()
	: m_enabled(envsw::onUnlessZero("QVVU_STATE_MEMO"))
	, m_verify(envsw::offUnlessSet("QVVU_STATE_MEMO_VERIFY"))
{
}

void VuStateMemo::setEnabled(bool on, bool verify)
{
	m_enabled = on;
	m_verify = verify;
	// Entries made without verification have empty snapshots, which step() would otherwise compare
	// over 0x4000 bytes.
	clear();
}

void VuStateMemo::clear()
{
	m_states.clear();
	m_current = nullptr;
	m_currentCursor = 0;
	m_currentProgramCount = 0;
}

VuStateMemoCounters VuStateMemo::counters() const
{
	VuStateMemoCounters c = m_counters;
	c.entries = m_states.size();
	return c;
}

void VuStateMemo::step()
{
	const uint64_t t0 = __rdtsc();
	MicroVuState& m = microVuState(1);
	const uint8_t* micro = vu1Regs->microMemory;
	const uint64_t c = vu1Cursor();
	// A cursor or program count below the last one seen means the unit was reset, so stored
	// pointers are dropped before use.
	if (m_current && (c < m_currentCursor || m.programCount < m_currentProgramCount))
		clear();
	m_counters.codeChanges++;

	std::vector<std::pair<uint16_t, MicroProgram*>> scratch;
	// Walking the slots upward leaves scratch sorted by index, which the lower_bound search below
	// relies on.
	for (uint32_t i = 0; i < m.progWords / 2; i++)
		if (m.quickLookup[i].program)
		{
			scratch.emplace_back(static_cast<uint16_t>(i), m.quickLookup[i].program);
			m.quickLookup[i] = {};
		}
	if (m_current)
	{
		if (m_verify)
			for (const auto& [i, p] : scratch)
				if (!rangesMatchBytes(*p, m_current->snapshot.data()))
					m_counters.verifyBad++;
		// A moved cursor means code was compiled or a program grew while this entry was current,
		// so the live slots replace its table. Otherwise they are merged: a live slot 5 overwrites
		// a stored slot 5, or is inserted in order.
		if (c != m_current->cursor)
		{
			m_current->table = scratch;
			m_current->cursor = c;
		}
		else if (!scratch.empty())
		{
			for (const auto& pair : scratch)
			{
				auto& table = m_current->table;
				auto it = std::lower_bound(table.begin(), table.end(), pair.first,
					[](const auto& e, uint16_t key) { return e.first < key; });
				if (it != table.end() && it->first == pair.first)
					it->second = pair.second;
				else
					table.insert(it, pair);
			}
		}
	}
	// The run after the change starts from a clean pipeline key.
	m.clearPending = 0;
	// Must come before the lookup, since clear() frees every entry, the outgoing one included.
	if (m_states.size() >= 65536)
		clear();
	const MicroMemoryKey key = hashMicroMemory(micro);
	auto found = m_states.find(key);
	MemoEntry* e;
	if (found != m_states.end())
	{
		e = found->second.get();
		if (m_verify && std::memcmp(e->snapshot.data(), micro, 0x4000) != 0)
			m_counters.verifyBad++;
		if (c == e->cursor)
		{
			m_counters.tableRestored++;
			for (const auto& [i, p] : e->table)
			{
				if (m_verify && !rangesMatchBytes(*p, micro))
				{
					m_counters.verifyBad++;
					continue;
				}
				m.quickLookup[i] = {p->blocksByPc[i].get(), p};
				m_counters.entriesRestored++;
			}
		}
		else
		{
			// The cursor has moved since this table was stamped, so nothing is restored. The entry
			// restarts empty, and the next step() fills it from the slots in use by then.
			m_counters.stale++;
			e->table.clear();
			e->cursor = c;
		}
	}
	else
	{
		auto fresh = std::make_unique<MemoEntry>();
		fresh->cursor = c;
		if (m_verify)
			fresh->snapshot.assign(micro, micro + 0x4000);
		// Taken before the move empties fresh; the MemoEntry itself stays put when the map
		// rehashes, so m_current remains valid.
		e = fresh.get();
		m_states.emplace(key, std::move(fresh));
		m_counters.newState++;
	}
	m_current = e;
	m_currentCursor = c;
	m_currentProgramCount = m.programCount;
	m_counters.costTicks += __rdtsc() - t0;
}

VuStateMemo& vuStateMemo()
{
	static VuStateMemo memo;
	return memo;
}
