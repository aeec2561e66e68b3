/*
 * Holds a movable, non-copyable buffer of trivially copyable elements, whose growth and shrinking
 * go through internal_resize.
 */
#pragma once
// An array on the C heap, grown with realloc.

#include "common/Assertions.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <utility>

// Owns its block and frees it on destruction. Elements gained by growing are uninitialised, and
// pointers into the array must not be used after a size change.
template <typename T, size_t Alignment = 0>
class DynamicHeapArray
{
	static_assert(std::is_trivially_copyable_v<T>, "elements are moved with realloc");
	static_assert(Alignment == 0, "aligned storage is not supported");

public:
	DynamicHeapArray() = default;
	// If the allocation fails the array stays empty, so size() tells whether it worked.
	explicit DynamicHeapArray(size_t size) { internal_resize(size); }
	DynamicHeapArray(const DynamicHeapArray&) = delete;
	DynamicHeapArray& operator=(const DynamicHeapArray&) = delete;
	DynamicHeapArray(DynamicHeapArray&& other) noexcept
		: m_data(std::exchange(other.m_data, nullptr))
		, m_size(std::exchange(other.m_size, 0))
	{
	}
	~DynamicHeapArray() { std::free(m_data); }

	void resize(size_t size) { internal_resize(size); }
	void deallocate()
	{
		std::free(m_data);
		m_data = nullptr;
		m_size = 0;
	}

	T* data() { return m_data; }
	const T* data() const { return m_data; }
	size_t size() const { return m_size; }
	bool empty() const { return m_size == 0; }
	T& operator[](size_t i) { return m_data[i]; }
	const T& operator[](size_t i) const { return m_data[i]; }
	T* begin() { return m_data; }
	T* end() { return m_data + m_size; }

private:
	void internal_resize(size_t size)
	{
		if (size == m_size)
			return;
		if (size == 0)
		{
			deallocate();
			return;
		}
		// The division keeps size * sizeof(T) from wrapping: with 8-byte elements and a 64-bit
		// size_t the limit is 2^61 - 1. realloc leaves the old block valid on failure, so m_data
		// is replaced only after the check.
		T* grown = (size <= SIZE_MAX / sizeof(T)) ? static_cast<T*>(std::realloc(m_data, size * sizeof(T))) : nullptr;
		if (!grown)
		{
			// The system's own report: source, line and function as it names them.
			ReportAssertionFailure(AssertionSource::HeapArray, __LINE__, __PRETTY_FUNCTION__, "Memory allocation failed.");
			// Ignored: the old contents stay as they were.
			return;
		}
		m_data = grown;
		m_size = size;
	}

	T* m_data = nullptr;
	size_t m_size = 0;
};
