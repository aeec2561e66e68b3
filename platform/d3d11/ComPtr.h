#pragma once
// One owned reference to a COM-style object.

#include <utility>

template <typename T>
class ComPtr
{
public:
	ComPtr() = default;
	ComPtr(std::nullptr_t) {}
	// Takes over a reference the caller already owns.
	static ComPtr Attach(T* p)
	{
		ComPtr c;
		c.m_ptr = p;
		return c;
	}
	ComPtr(const ComPtr& o) : m_ptr(o.m_ptr)
	{
		if (m_ptr)
			m_ptr->AddRef();
	}
	ComPtr(ComPtr&& o) noexcept : m_ptr(std::exchange(o.m_ptr, nullptr)) {}
	ComPtr& operator=(ComPtr o) noexcept
	{
		std::swap(m_ptr, o.m_ptr);
		return *this;
	}
	~ComPtr() { reset(); }

	void reset()
	{
		if (m_ptr)
			std::exchange(m_ptr, nullptr)->Release();
	}
	T* get() const { return m_ptr; }
	T* operator->() const { return m_ptr; }
	explicit operator bool() const { return m_ptr != nullptr; }
	// The out-parameter form: releases what is held first.
	T** put()
	{
		reset();
		return &m_ptr;
	}

private:
	T* m_ptr = nullptr;
};
