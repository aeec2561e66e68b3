#pragma once
// An aligned base deleted through its virtual destructor.

#include "GS/Util/GSAlignedClass.h"

template <std::size_t Alignment>
class GSVirtualAlignedClass : public GSAlignedClass<Alignment>
{
public:
	virtual ~GSVirtualAlignedClass() = default;
};
