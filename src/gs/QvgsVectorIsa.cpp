// The vector-ISA choice of the GS software paths: the one detector's level and
// features with the OVERRIDE_ switches on top.

#include "src/gs/QvgsVectorIsa.h"

#include "common/Log.h"

#include "GS/Renderers/SW/GSProcessorFeatures.h"

#include "common/EnvironmentSwitches.h"
#include "common/VectorIsa.h"

#include <cpuinfo.h>

#include <cstdio>

namespace
{
	// Only the first character counts: "1", "y" and "Yes" are yes, while "true" and "on" are no.
	bool yes(const std::string& v)
	{
		return !v.empty() && (v[0] == '1' || v[0] == 'Y' || v[0] == 'y');
	}

	constexpr const char* s_levelNames[] = {"sse4", "avx", "avx2"};

	QvgsCpuFacts detect()
	{
		QvgsCpuFacts f;
		const VectorIsaFeatures host = HostVectorIsaFeatures();
		f.level = host.level;
		f.fma3 = host.fma3;
		f.bmi1 = host.bmi1;
		f.bmi2 = host.bmi2;
		// Only the vendor and the microarchitecture come from cpuinfo.
		if (!cpuinfo_initialize())
			return f;
		// The counts are checked first because entry 0 of each list is read below. Without them
		// knowsCores stays false.
		if (cpuinfo_get_cores_count() > 0 && cpuinfo_get_uarchs_count() > 0)
		{
			f.knowsCores = true;
			f.intel = cpuinfo_get_core(0)->vendor == cpuinfo_vendor_intel;
			f.haswell = cpuinfo_get_uarch(0)->uarch == cpuinfo_uarch_haswell;
		}
		return f;
	}

	QvgsIsaChoice selectOnce()
	{
		QvgsIsaOverrides o;
		o.vectorIsa = envsw::value("OVERRIDE_VECTOR_ISA");
		o.fma = envsw::value("OVERRIDE_FMA");
		o.bmi2 = envsw::value("OVERRIDE_BMI2");
		o.slowGather = envsw::value("OVERRIDE_SLOW_GATHER");
		const QvgsIsaChoice c = qvgsChooseVectorIsa(detect(), o);
		GSProcessorFeatures& features = GetGSProcessorFeatures();
		// Only the level and FMA go into the shared record; the BMI2 and gather choices are found
		// in the returned value alone.
		features.vectorIsa = c.vectorIsa;
		features.hasFMA = c.hasFMA;
		return c;
	}

	[[maybe_unused]] const QvgsIsaChoice& s_atStart = qvgsSelectVectorIsa();
} // namespace

QvgsIsaChoice qvgsChooseVectorIsa(const QvgsCpuFacts& f, const QvgsIsaOverrides& o)
{
	QvgsIsaChoice c;
	c.vectorIsa = LowerVectorIsaLevel(f.level, o.vectorIsa);
	const bool bmi2 = f.bmi1 && f.bmi2;
	// An override of "1" on a processor without FMA3 still gives false; any value that is not a
	// yes turns it off.
	c.hasFMA = o.fma ? yes(*o.fma) && f.fma3 : f.fma3;
	c.hasBMI2 = o.bmi2 ? yes(*o.bmi2) && bmi2 : bmi2;
	// This override replaces the rule outright, in both directions. Without it, gathers count as
	// slow at level 2 except on a known Intel processor that is not Haswell, so an unknown one
	// counts as slow.
	if (o.slowGather)
		c.hasSlowGather = yes(*o.slowGather);
	else
		c.hasSlowGather = c.vectorIsa == 2 && !(f.knowsCores && f.intel && !f.haswell);
	return c;
}

const QvgsIsaChoice& qvgsSelectVectorIsa()
{
	static const QvgsIsaChoice choice = selectOnce();
	return choice;
}

std::string qvgsVectorIsaLine()
{
	const char* suffix = envsw::present("OVERRIDE_VECTOR_ISA") ? " (OVERRIDE_VECTOR_ISA)" : "";
	return std::string("[qvgs] vector ISA: ") + s_levelNames[qvgsSelectVectorIsa().vectorIsa] + suffix;
}

void qvgsPrintVectorIsa()
{
	// The initialiser of a local static runs once, so the line is printed by the first call alone.
	static const bool s_printed = (Log::InfoPrintf("%s\n", qvgsVectorIsaLine().c_str()), std::fflush(stdout), true);
	(void)s_printed;
}
