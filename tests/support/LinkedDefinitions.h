#pragma once
// Which libraries define a function, read from nm: a weak stand-in beside
// the real definition would let the link order choose between them.

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <sstream>
#include <string>

namespace testsupport
{
	// Every name has one strong definition and no weak one in the libraries
	// (a space-separated list of shell-quoted paths).
	inline void ExpectOneStrongDefinitionEach(const std::string& libraries, std::initializer_list<const char*> names)
	{
		const RunResult nm = run("nm -C --defined-only " + libraries + " 2>&1");
		ASSERT_EQ(nm.exitCode, 0) << nm.output;
		for (const char* name : names)
		{
			int strong = 0, weak = 0;
			std::istringstream lines(nm.output);
			for (std::string line; std::getline(lines, line);)
			{
				strong += line.find(std::string(" T ") + name) != std::string::npos;
				weak += line.find(std::string(" W ") + name) != std::string::npos;
			}
			EXPECT_EQ(strong, 1) << name;
			EXPECT_EQ(weak, 0) << name;
		}
	}
} // namespace testsupport
