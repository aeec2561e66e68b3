#pragma once
// A doubly linked list kept in one array with 16-bit links: insertion at the
// front and unlinking in constant time, no heap traffic until the array grows.
// Node 0 is the sentinel; its next link is the first element, its previous
// link the last.

#include "common/Assertions.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

template <class T>
class FastList
{
	static_assert(std::is_trivially_copyable_v<T>);

public:
	struct Node
	{
		T value;
		uint16_t next;
		uint16_t prev;
	};

	static constexpr uint16_t MaxCapacity = 65535;

	FastList() { Init(); }
	~FastList() { std::free(m_buffer); }
	FastList(const FastList&) = delete;
	FastList& operator=(const FastList&) = delete;

	uint16_t size() const { return m_count; }
	bool empty() const { return m_count == 0; }
	uint16_t capacity() const { return m_capacity; }

	// Index of the first element, 0 (the sentinel) when empty.
	uint16_t Begin() const { return m_buffer[0].next; }
	uint16_t Last() const { return m_buffer[0].prev; }
	uint16_t Next(uint16_t i) const { return m_buffer[i].next; }
	static constexpr uint16_t End() { return 0; }
	T& operator[](uint16_t i) { return m_buffer[i].value; }
	const T& operator[](uint16_t i) const { return m_buffer[i].value; }

	// Inserts at the front; false when the list is full (65534 elements).
	bool InsertFront(const T& value)
	{
		if (m_count + 1 >= m_capacity && !Grow())
			return false;
		const uint16_t i = m_free[m_count++];
		Node& n = m_buffer[i];
		n.value = value;
		n.prev = 0;
		n.next = m_buffer[0].next;
		m_buffer[n.next].prev = i;
		m_buffer[0].next = i;
		return true;
	}

	void Erase(uint16_t i)
	{
		Node& n = m_buffer[i];
		m_buffer[n.prev].next = n.next;
		m_buffer[n.next].prev = n.prev;
		m_free[--m_count] = i;
	}

	// Frees the array and starts again with the first capacity.
	void Reset()
	{
		std::free(m_buffer);
		Init();
	}

	bool Grow()
	{
		if (m_capacity == MaxCapacity)
		{
			const std::string name = GrowFunctionName(__PRETTY_FUNCTION__);
			ReportAssertionFailure(AssertionSource::GSFastList, __LINE__, name.c_str(),
				"FastList size maxed out at USHRT_MAX (65535) elements, cannot grow futhermore.");
			return false;
		}
		const uint32_t newCapacity = m_capacity >= 32768 ? MaxCapacity : m_capacity * 2u;
		Node* newBuffer = Allocate(newCapacity);
		uint16_t* newFree = FreeStack(newBuffer, newCapacity);
		std::memcpy(static_cast<void*>(newBuffer), m_buffer, sizeof(Node) * m_capacity);
		std::memcpy(newFree, m_free, sizeof(uint16_t) * m_count);
		for (uint32_t i = m_capacity - 1u; i < newCapacity - 1u; i++)
			newFree[i] = static_cast<uint16_t>(i + 1);
		std::free(m_buffer);
		m_buffer = newBuffer;
		m_free = newFree;
		m_capacity = static_cast<uint16_t>(newCapacity);
		return true;
	}

	// The report names the element type the way the system's own build does:
	// "FastList<class GSTextureCache::Source *>::Grow".
	static std::string GrowFunctionName(std::string_view pretty)
	{
		std::string_view type = "T";
		const size_t at = pretty.find("T = ");
		if (at != std::string_view::npos)
		{
			type = pretty.substr(at + 4);
			type = type.substr(0, type.find_first_of(";]"));
		}
		std::string t(type);
		if constexpr (std::is_pointer_v<T> && std::is_class_v<std::remove_pointer_t<T>>)
		{
			while (!t.empty() && (t.back() == '*' || t.back() == ' '))
				t.pop_back();
			t = "class " + t + " *";
		}
		else if constexpr (std::is_class_v<T>)
			t = "struct " + t;
		return "FastList<" + t + ">::Grow";
	}

private:
	static constexpr uint16_t InitialCapacity = 4;

	static size_t NodeBytes(uint32_t capacity) { return (sizeof(Node) * capacity + 1u) & ~size_t(1); }
	static Node* Allocate(uint32_t capacity)
	{
		const size_t bytes = NodeBytes(capacity) + sizeof(uint16_t) * (capacity - 1u);
		void* p = std::aligned_alloc(64, (bytes + 63) & ~size_t(63));
		if (!p)
			throw std::bad_alloc();
		return static_cast<Node*>(p);
	}
	static uint16_t* FreeStack(Node* buffer, uint32_t capacity)
	{
		return reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(buffer) + NodeBytes(capacity));
	}

	void Init()
	{
		m_capacity = InitialCapacity;
		m_count = 0;
		m_buffer = Allocate(m_capacity);
		m_free = FreeStack(m_buffer, m_capacity);
		std::memset(static_cast<void*>(m_buffer), 0, sizeof(Node));
		for (uint16_t i = 0; i < m_capacity - 1; i++)
			m_free[i] = static_cast<uint16_t>(i + 1);
	}

	Node* m_buffer = nullptr;
	uint16_t m_capacity = 0;
	uint16_t m_count = 0;
	uint16_t* m_free = nullptr;
};
