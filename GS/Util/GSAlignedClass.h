#pragma once
// A base whose objects are allocated with the given alignment (aligned new and
// the matching aligned free), for classes holding aligned vectors.

#include <cstddef>
#include <new>

template <std::size_t Alignment>
class GSAlignedClass
{
public:
	static void* operator new(std::size_t size) { return ::operator new(size, std::align_val_t(Alignment)); }
	static void* operator new(std::size_t size, const std::nothrow_t&) noexcept
	{
		return ::operator new(size, std::align_val_t(Alignment), std::nothrow);
	}
	static void operator delete(void* p) { ::operator delete(p, std::align_val_t(Alignment)); }
	static void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p, std::align_val_t(Alignment)); }
	static void* operator new[](std::size_t size) { return ::operator new[](size, std::align_val_t(Alignment)); }
	static void operator delete[](void* p) { ::operator delete[](p, std::align_val_t(Alignment)); }
};
