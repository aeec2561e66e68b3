// The VU recompiler's encoding follows the one vector-ISA detector, so that
// OVERRIDE_VECTOR_ISA lowers it as it lowers every per-ISA build. Each case
// sets the layer up in a child of its own: the layer is set up once per process.

#include "common/VectorIsa.h"
#include "common/emitter/x86Emitter.h"
#include "src/support/ScopedEnv.h"
#include "vu/Qvvu.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace
{
	// 1 or 0 for the VEX choice the child's set-up made, 2 when it failed.
	int ChoiceInChild(const char* overrideValue)
	{
		const pid_t pid = fork();
		if (pid == 0)
		{
			qvtest::ScopedEnv env("OVERRIDE_VECTOR_ISA", overrideValue);
			std::string error;
			const bool ok = qvvuInit(VuBackendConfig{}, &error);
			_exit(ok ? (x86Emitter::useVex ? 1 : 0) : 2);
		}
		int status = 0;
		if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
			return -1;
		return WEXITSTATUS(status);
	}
} // namespace

TEST(QvvuVectorIsa, OverrideLowersTheEncoding)
{
	ASSERT_FALSE(qvvuInitialised()) << "the cases need a parent that never set the layer up";
	const bool hostAvx = HostVectorIsaFeatures().level >= 1;
	const struct
	{
		const char* value;
		int vex;
	} cases[] = {{nullptr, hostAvx}, {"sse4", 0}, {"SSE4", 0}, {"avx", hostAvx}, {"avx2", hostAvx}, {"sse2", hostAvx}};
	for (const auto& c : cases)
		EXPECT_EQ(ChoiceInChild(c.value), c.vex) << (c.value ? c.value : "(none)");
}
