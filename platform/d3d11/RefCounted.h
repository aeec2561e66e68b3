#pragma once

#include "platform/d3d11/dxgi.h"

#include <atomic>

namespace d3dstandin
{
	// The objects handed out by the stand-ins count their references the
	// way the real interfaces do: created with one, deleted at zero.
	template <typename Base>
	class RefCounted : public Base
	{
	public:
		ULONG Refs() const { return m_refs.load(); }
		ULONG AddRef() override { return ++m_refs; }
		ULONG Release() override
		{
			const ULONG r = --m_refs;
			if (r == 0)
				delete this;
			return r;
		}

	protected:
		~RefCounted() override = default;

	private:
		std::atomic<ULONG> m_refs{1};
	};
} // namespace d3dstandin
