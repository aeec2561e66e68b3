#include "src/QvStaticInit.h"

#include <gtest/gtest.h>

#include "runtime/CoreServices.h"
#include "runtime/KW2Runtime.h"
#include "runtime/sdk/GameOverrides.h"

TEST(QvStaticInit, VectorIsaLevelFromFeaturesAndOverride)
{
	constexpr uint32_t kAvx = (1u << 28) | (1u << 27) | (1u << 12);
	// AVX2 with FMA (in kAvx), BMI1 and BMI2: the level-2 builds use them all.
	constexpr uint32_t kAvx2 = (1u << 5) | (1u << 3) | (1u << 8);
	struct Case
	{
		uint32_t maxLeaf, ecx, ebx7;
		uint64_t xcr0;
		std::optional<std::string> value;
		int level;
	};
	const Case cases[] = {
		{7, kAvx, kAvx2, 0x7, std::nullopt, 2},
		{7, kAvx, 0, 0x7, std::nullopt, 1},
		{6, kAvx, kAvx2, 0x7, std::nullopt, 1},
		{7, kAvx, kAvx2, 0x3, std::nullopt, 0}, // the OS does not save AVX state
		{7, 1u << 28, kAvx2, 0x7, std::nullopt, 0}, // no OSXSAVE
		{7, kAvx, 1u << 5, 0x7, std::nullopt, 1}, // AVX2 without BMI1 and BMI2
		{7, kAvx, (1u << 5) | (1u << 3), 0x7, std::nullopt, 1}, // without BMI2
		{7, kAvx & ~(1u << 12), kAvx2, 0x7, std::nullopt, 1}, // AVX2 without FMA
		{7, kAvx, kAvx2, 0x7, std::string("AVX512F"), 2},
		{7, kAvx, kAvx2, 0x7, std::string("Avx"), 1},
		{7, kAvx, kAvx2, 0x7, std::string("sse4"), 0},
		{7, kAvx, 0, 0x7, std::string("sse2"), 1},
		{7, kAvx, 0, 0x7, std::string(""), 1},
		// The override never chooses a build the processor cannot run.
		{7, 0, 0, 0, std::string("AVX512F"), 0},
		{7, 0, 0, 0, std::string("Avx"), 0},
		{7, kAvx, 1u << 5, 0x7, std::string("avx2"), 1},
	};
	for (const Case& c : cases)
		EXPECT_EQ(qvDetectVectorIsaLevelFrom(c.maxLeaf, c.ecx, c.ebx7, c.xcr0, c.value), c.level) << c.value.value_or("-");
	const int detected = qvDetectVectorIsaLevel();
	EXPECT_GE(detected, 0);
	EXPECT_LE(detected, 2);
}

TEST(QvStaticInit, DescriptorsNameTheReleasesEntryPoints)
{
	EXPECT_STREQ(qvWeaponOverrideDescriptor(0).name, "Brontal TQRA-20517 weapons");
	EXPECT_STREQ(qvWeaponOverrideDescriptor(1).elfName, "TQRE_316.40");
	EXPECT_EQ(qvWeaponOverrideDescriptor(1).entryPc, 0x146F10u);
	EXPECT_STREQ(qvGameOverrideDescriptor(0).name, "Brontal TQRA-20517");
	EXPECT_EQ(qvGameOverrideDescriptor(0).entryPc, 0x146F30u);
	EXPECT_NE(qvGameOverrideDescriptor(1).apply, nullptr);
}

TEST(QvStaticInit, TheUsBootExecutableGetsTheWeaponsDescriptorBeforeTheFullOne)
{
	qvRunStaticInitialisers();
	KW2Runtime runtime;
	testing::internal::CaptureStdout();
	applyGameOverrides(runtime, "/games/disc/tqra_205.17", 0x146F30, 0xDEADBEEF, true);
	const std::string out = testing::internal::GetCapturedStdout();
	// The weapon slot holds no translated code here, so its hook reports failing.
	EXPECT_EQ(out,
		"[game_overrides] applying 'Brontal TQRA-20517 weapons'\n"
		"[qv] next/previous weapon: FAILED (the weapon button still works)\n"
		"[game_overrides] applying 'Brontal TQRA-20517'\n"
		"[game_overrides] applied 2 matching override(s).\n");
	testing::internal::CaptureStdout();
	applyGameOverrides(runtime, "/games/disc/TQRA_205.17", 0x146F10, 0, false);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the European entry point is not the US one";
}
