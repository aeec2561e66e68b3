// Sources for textures that lie in depth buffers.

#include "LookupFixture.h"

#include "GS/Util/GSConfig.h"

namespace texcache
{
	namespace
	{
		class DepthSource : public LookupTest
		{
		protected:
			TC::Source* Lookup(bool is_depth, u32 bp)
			{
				return tc().LookupDepthSource(is_depth, {.TEX0 = Tex0(bp, 1, PSMZ32), .CLAMP = Clamp(), .r = {0, 0, 64, 64},
					.frame = r->cached_ctx.FRAME});
			}
		};
	} // namespace

	// Drawn this frame at the base beats last frame's and one that merely contains the texture; older ones are not used.
	TEST_F(DepthSource, ExactBaseByAge)
	{
		struct Case
		{
			const char* name;
			std::vector<int> ages; // exact-base depth targets, added in this order (the last is at the front)
			bool container;
			int expected; // index into ages, -1 the container, -2 none
		};
		const Case cases[] = {
			{"age 0 behind age 1", {0, 1}, true, 0},
			{"age 1 only, with a container", {1}, true, 0},
			{"container only", {}, true, -1},
			{"two frames old", {2}, false, -2},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			tc().RemoveAll(true, true, true);
			TC::Target* container = c.container ? AddTarget(TC::DepthStencil, 0x1000 - 0x20, 1, PSMZ32, 64, 128) : nullptr;
			std::vector<TC::Target*> exact;
			for (const int age : c.ages)
				exact.push_back(AddTarget(TC::DepthStencil, 0x1000, 1, PSMZ32, 64, 64, age));
			TC::Source* s = Lookup(false, 0x1000);
			if (c.expected == -2)
			{
				EXPECT_EQ(s, nullptr);
				continue;
			}
			ASSERT_NE(s, nullptr);
			EXPECT_EQ(s->from_target, c.expected == -1 ? container : exact[static_cast<size_t>(c.expected)]);
			EXPECT_TRUE(s->samples_target_texture);
			if (c.expected == -1)
			{
				ASSERT_TRUE(s->region.HasY());
				EXPECT_EQ(s->region.GetMinY(), 32u);
			}
		}
	}

	TEST_F(DepthSource, DisabledDepthSupportAnswersNull)
	{
		GSConfig.UserHacks_DisableDepthSupport = true;
		r->UpdateSettings(GSConfig);
		AddTarget(TC::DepthStencil, 0x1000, 1, PSMZ32, 64, 64);
		EXPECT_EQ(Lookup(true, 0x1000), nullptr);
		EXPECT_EQ(Lookup(false, 0x1000), nullptr);
	}

	TEST_F(DepthSource, ReusedSourceMovesToTheFrontOfItsPage)
	{
		AddTarget(TC::DepthStencil, 0x1000, 1, PSMZ32, 64, 64);
		TC::Source* s = Lookup(false, 0x1000);
		ASSERT_NE(s, nullptr);
		// Another source on the same page, in front of it.
		TC::Source* other = tc().CreateSource({.TEX0 = Tex0(0x1000, 1, PSMCT32), .CLAMP = Clamp()});
		ASSERT_NE(other, nullptr);
		const auto& page = tc().source_map.pages[0x1000 >> 5];
		ASSERT_EQ(page[page.Begin()], other);
		EXPECT_EQ(Lookup(false, 0x1000), s);
		EXPECT_EQ(page[page.Begin()], s);
	}

	// A depth read with no depth target uses a colour target at its base, else local memory.
	TEST_F(DepthSource, DepthReadFallsBackToColourThenLocalMemory)
	{
		TC::Source* local = Lookup(true, 0x1000);
		ASSERT_NE(local, nullptr);
		EXPECT_EQ(local->from_target, nullptr);
		tc().RemoveAll(true, true, true);
		TC::Target* c = AddTarget(TC::RenderTarget, 0x1000, 1, PSMCT32, 64, 64);
		TC::Source* s = Lookup(true, 0x1000);
		ASSERT_NE(s, nullptr);
		EXPECT_EQ(s->from_target, c);
	}
} // namespace texcache
