#pragma once
// The stored words of the hardware register window: a slot for every word
// of the window, so that a guest register read is an index and a bit test,
// and a map for any other address. Reads as a map of address to word.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

class IoRegisterTable
{
public:
	static constexpr uint32_t kBase = 0x10000000, kEnd = 0x10010000;
	static constexpr uint32_t kWords = (kEnd - kBase) / 4;

	struct Slot
	{
		uint32_t second = 0;
	};
	using iterator = Slot*;
	using const_iterator = const Slot*;

	IoRegisterTable() : m_slots(kWords), m_present(kWords / 64) {}

	// The stored word of an address, made (as 0) if there is none yet.
	uint32_t& operator[](uint32_t address)
	{
		if (const uint32_t i = slotOf(address); i < kWords)
		{
			m_present[i / 64] |= uint64_t(1) << (i % 64);
			return m_slots[i].second;
		}
		return m_other[address].second;
	}
	iterator find(uint32_t address)
	{
		return const_cast<iterator>(static_cast<const IoRegisterTable&>(*this).find(address));
	}
	const_iterator find(uint32_t address) const
	{
		if (const uint32_t i = slotOf(address); i < kWords)
			return (m_present[i / 64] >> (i % 64)) & 1 ? &m_slots[i] : nullptr;
		const auto it = m_other.find(address);
		return it == m_other.end() ? nullptr : &it->second;
	}
	iterator end() { return nullptr; }
	const_iterator end() const { return nullptr; }
	size_t count(uint32_t address) const { return find(address) ? 1 : 0; }
	void clear()
	{
		std::fill(m_present.begin(), m_present.end(), 0);
		std::fill(m_slots.begin(), m_slots.end(), Slot{});
		m_other.clear();
	}

private:
	// The slot of a word-aligned address of the window; kWords for any other.
	static uint32_t slotOf(uint32_t address)
	{
		const uint32_t offset = address - kBase;
		return offset < kEnd - kBase && (offset & 3) == 0 ? offset / 4 : kWords;
	}

	std::vector<Slot> m_slots;
	std::vector<uint64_t> m_present;
	std::unordered_map<uint32_t, Slot> m_other;
};
