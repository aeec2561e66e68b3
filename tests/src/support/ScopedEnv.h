#pragma once
// Sets or clears an environment variable for one scope and puts back what was there.

#include "common/EnvironmentSwitches.h"

#include <optional>
#include <string>

namespace qvtest
{
	struct ScopedEnv
	{
		const char* name;
		std::optional<std::string> saved;
		// A null value unsets the variable.
		ScopedEnv(const char* n, const char* value)
			: name(n)
			, saved(envsw::value(n))
		{
			if (value)
				envsw::set(n, value);
			else
				envsw::unset(n);
		}
		~ScopedEnv()
		{
			if (saved)
				envsw::set(name, saved->c_str());
			else
				envsw::unset(name);
		}
		ScopedEnv(const ScopedEnv&) = delete;
		ScopedEnv& operator=(const ScopedEnv&) = delete;
	};
} // namespace qvtest
