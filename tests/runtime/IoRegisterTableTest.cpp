// The register window's table against a plain map of the same writes: the
// window's first and last words, unaligned addresses inside it, addresses
// just outside it and far from it, reads of words never written, and clear.

#include "runtime/IoRegisterTable.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

TEST(IoRegisterTable, AgreesWithAMapOfTheSameWrites)
{
	const uint32_t addresses[] = {0x10000000, 0x10000004, 0x10003C00, 0x1000E010, 0x1000FFFC, 0x10000002,
		0x1000FFFF, 0x0FFFFFFC, 0x10010000, 0x12001000, 0x1F801070, 0xFFFFFFFC};
	std::mt19937 rng(7);
	IoRegisterTable table;
	std::unordered_map<uint32_t, uint32_t> model;
	for (int step = 0; step < 4000; step++)
	{
		const uint32_t a = addresses[rng() % std::size(addresses)];
		switch (rng() % 8)
		{
			case 0:
			case 1:
			case 2:
			{
				const uint32_t v = static_cast<uint32_t>(rng());
				table[a] = v;
				model[a] = v;
				break;
			}
			case 3:
				table[a] |= 0x100;
				model[a] |= 0x100;
				break;
			case 4:
				if (rng() % 50 == 0)
				{
					table.clear();
					model.clear();
				}
				break;
			default:
				break;
		}
		for (uint32_t b : addresses)
		{
			const auto it = model.find(b);
			const IoRegisterTable& t = table;
			ASSERT_EQ(t.count(b), it == model.end() ? 0u : 1u) << std::hex << b << " at step " << std::dec << step;
			if (it != model.end())
			{
				ASSERT_NE(t.find(b), t.end());
				ASSERT_EQ(t.find(b)->second, it->second) << std::hex << b;
			}
			else
				ASSERT_EQ(t.find(b), t.end()) << std::hex << b;
		}
	}
}
