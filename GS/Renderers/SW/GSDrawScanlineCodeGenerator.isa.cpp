// The span routine of a key. Its stage code is not generated here: the
// routine hands every span to the reference routine of the same copy, whose
// arguments are already where the System V convention puts them.

#include "GS/Renderers/SW/GSDrawScanline.h"

namespace BRONTAL_ISA_NAMESPACE
{
	GSDrawScanlineCodeGenerator::GSDrawScanlineCodeGenerator(uint64_t key, void* code, size_t maxSize)
		: GSNewCodeGenerator(code, maxSize, BRONTAL_ISA_LEVEL - 1)
		, m_key(key)
	{
	}

	void GSDrawScanlineCodeGenerator::Generate()
	{
		using namespace Xbyak::util;
		if (m_key.breakpoint)
			int3();
		// Asked once per generated key, so the usage file lists every key.
		GSDrawScanline::LookupCDrawScanlineUsage(m_key.key);
		const auto target = reinterpret_cast<const uint8_t*>(&GSDrawScanline::CDrawScanline);
		const int64_t distance = target - (getCurr() + 5);
		if (distance == static_cast<int32_t>(distance))
		{
			db(0xE9);
			dd(static_cast<uint32_t>(distance));
		}
		else
		{
			mov(rax, reinterpret_cast<uintptr_t>(target));
			jmp(rax);
		}
	}
} // namespace BRONTAL_ISA_NAMESPACE
