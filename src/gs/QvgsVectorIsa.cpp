// The vector-ISA choice of the GS software paths, from cpuinfo's detection
// with the OVERRIDE_ switches on top.

#include "src/gs/QvgsVectorIsa.h"
#include "common/TextUtil.h"

#include "GS/Renderers/SW/GSProcessorFeatures.h"

#include "common/EnvironmentSwitches.h"
#include "common/VectorIsa.h"

#include <cpuinfo.h>

#include <cctype>
#include <cstdio>

namespace
{
	bool yes(const std::string& v)
	{
		return !v.empty() && (v[0] == '1' || v[0] == 'Y' || v[0] == 'y');
	}

	constexpr const char* s_levelNames[] = {"sse4", "avx", "avx2"};

	QvgsCpuFacts detect()
	{
		QvgsCpuFacts f;
		// The level's own detector checks the system's register saving too.
		f.level = DetectVectorIsaLevel();
		if (!cpuinfo_initialize())
			return f;
		f.fma3 = cpuinfo_has_x86_fma3();
		f.bmi1 = cpuinfo_has_x86_bmi();
		f.bmi2 = cpuinfo_has_x86_bmi2();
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
		features.vectorIsa = c.vectorIsa;
		features.hasFMA = c.hasFMA;
		return c;
	}

	[[maybe_unused]] const QvgsIsaChoice& s_atStart = qvgsSelectVectorIsa();
} // namespace

QvgsIsaChoice qvgsChooseVectorIsa(const QvgsCpuFacts& f, const QvgsIsaOverrides& o)
{
	QvgsIsaChoice c;
	c.vectorIsa = f.level;
	if (o.vectorIsa)
	{
		int asked = f.level;
		if (TextUtil::EqualNoCase(*o.vectorIsa, "avx512f") || TextUtil::EqualNoCase(*o.vectorIsa, "avx2"))
			asked = 2;
		else if (TextUtil::EqualNoCase(*o.vectorIsa, "avx"))
			asked = 1;
		else if (TextUtil::EqualNoCase(*o.vectorIsa, "sse4"))
			asked = 0;
		// A level the processor cannot run would end on its first instruction.
		c.vectorIsa = std::min(asked, f.level);
	}
	const bool bmi2 = f.bmi1 && f.bmi2;
	c.hasFMA = o.fma ? yes(*o.fma) && f.fma3 : f.fma3;
	c.hasBMI2 = o.bmi2 ? yes(*o.bmi2) && bmi2 : bmi2;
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
	static const bool s_printed = (std::printf("%s\n", qvgsVectorIsaLine().c_str()), std::fflush(stdout), true);
	(void)s_printed;
}
