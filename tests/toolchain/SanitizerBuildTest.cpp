// Built only in the sanitizer preset: its checks stop the program on a
// float-to-integer conversion that overflows, which GCC's
// -fsanitize=undefined alone does not check.

#include <gtest/gtest.h>

namespace
{
	int toInt(float v)
	{
		return static_cast<int>(v);
	}
} // namespace

TEST(SanitizerBuild, FloatToIntegerOverflowStopsTheProgram)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct Case
	{
		float value;
		bool overflows;
	};
	const Case cases[] = {{3e9f, true}, {-3e9f, true}, {2147483520.0f, false}, {-2147483648.0f, false}};
	for (const Case& c : cases)
	{
		volatile float v = c.value;
		if (c.overflows)
		{
			EXPECT_DEATH((void)toInt(v), "outside the range of representable values") << c.value;
		}
		else
		{
			EXPECT_EQ(static_cast<double>(toInt(v)), static_cast<double>(c.value));
		}
	}
}
