// Random small GIF streams through the hardware renderer on lavapipe and
// through the software renderer, from fixed seeds: sprites, triangles and
// lines, flat and Gouraud, textured from uploads of several formats and
// palettes, alpha blending, alpha and depth tests, frame masks, scissors,
// uploads and local-to-local moves between draws. Streams of exact draws must
// leave local memory equal byte for byte after the read-back; the others
// within the renderers' picture tolerance. A failing stream is reduced to the
// fewest operations that still fail and printed as code.

#include "DifferentialStreams.h"
#include "tests/GS/Renderers/HW/support/LavapipeStreamSupport.h"

using namespace hwlava;
using namespace hwdiff;

namespace
{
	class DifferentialOnLavapipe : public HWOnLavapipe
	{
	protected:
		void SetUp() override
		{
			if (SkipUnderSanitizers())
				GTEST_SKIP() << "lavapipe under a sanitizer";
			HWOnLavapipe::SetUp();
		}

		// Areas compared as pictures when a stream is not exact.
		struct Picture
		{
			u32 bp;
			bool depth;
			int h;
			const char* what;
		};

		static bool DepthUsed(const std::vector<Op>& ops, u32& zpsm)
		{
			bool used = false;
			zpsm = PSMZ32;
			for (const Op& op : ops)
				if (const Draw* d = std::get_if<Draw>(&op))
				{
					zpsm = d->zpsm;
					used |= !d->zmsk || ((d->test >> 17) & 3) >= ZTST_GEQUAL;
				}
			return used;
		}

		// Pixels within a pixel and a half of a triangle's or line's edge,
		// where the two rasterisers may decide coverage and interpolation
		// either way.
		static std::vector<bool> EdgePixels(const std::vector<Op>& ops)
		{
			const size_t n = size_t(kFrameW) * kFrameW;
			std::vector<bool> frame(n), copy(n);
			auto area = [&](u32 bp) { return bp == 0 ? &frame : bp == kCopyBlock ? &copy : nullptr; };
			auto segment = [&](const hwdiff::Vtx& a, const hwdiff::Vtx& b) {
				const float dx = float(b.x - a.x), dy = float(b.y - a.y), len2 = dx * dx + dy * dy;
				for (u32 y = 0; y < kFrameW; y++)
					for (u32 x = 0; x < kFrameW; x++)
					{
						const float px = float(x) + 0.5f - float(a.x), py = float(y) + 0.5f - float(a.y);
						const float t = len2 > 0 ? std::clamp((px * dx + py * dy) / len2, 0.0f, 1.0f) : 0.0f;
						const float ex = px - t * dx, ey = py - t * dy;
						if (ex * ex + ey * ey <= 2.25f)
							frame[size_t(y) * kFrameW + x] = true;
					}
			};
			// What a rectangle of one area holds goes to another, one to one.
			auto carry = [&](const std::vector<bool>* from, int sx, int sy, std::vector<bool>* to, int dx, int dy, int w, int h) {
				if (!to)
					return;
				const std::vector<bool> src = from ? *from : std::vector<bool>(n);
				for (int y = 0; y < h; y++)
					for (int x = 0; x < w; x++)
						if (dx + x < int(kFrameW) && dy + y < int(kFrameW) && sx + x < int(kFrameW) && sy + y < int(kFrameW))
							(*to)[size_t(dy + y) * kFrameW + dx + x] = src[size_t(sy + y) * kFrameW + sx + x];
			};
			for (const Op& op : ops)
			{
				if (const Upload* u = std::get_if<Upload>(&op))
					carry(nullptr, 0, 0, area(u->bp), u->x, u->y, u->w, u->h);
				else if (const hwdiff::Move* m = std::get_if<hwdiff::Move>(&op))
					carry(area(m->sbp), int(m->sx), int(m->sy), area(m->dbp), int(m->dx), int(m->dy), int(m->w), int(m->h));
				else if (const Draw* d = std::get_if<Draw>(&op))
				{
					if (d->prim == 3)
						for (size_t i = 0; i + 2 < d->v.size(); i += 3)
							segment(d->v[i], d->v[i + 1]), segment(d->v[i + 1], d->v[i + 2]), segment(d->v[i + 2], d->v[i]);
					else if (d->prim == 1)
						for (size_t i = 0; i + 1 < d->v.size(); i += 2)
							segment(d->v[i], d->v[i + 1]);
					else if (d->tme && area(d->tex.tbp))
					{
						// Texels copied one to a pixel carry what they hold.
						std::vector<bool> drawn = frame;
						for (size_t i = 0; i + 1 < d->v.size(); i += 2)
						{
							const hwdiff::Vtx& a = d->v[i];
							carry(area(d->tex.tbp), a.u, a.v, &drawn, a.x, a.y, d->v[i + 1].x - a.x, d->v[i + 1].y - a.y);
						}
						for (size_t i = 0; i < n; i++)
							frame[i] = frame[i] || drawn[i];
					}
				}
			}
			return frame;
		}

		// What differs between the two renderers' local memories; empty when
		// they agree.
		static std::string Differ(const std::vector<Op>& ops, const std::vector<u8>& sw, const std::vector<u8>& hw, bool save = false)
		{
			u32 fpsm = PSMCT32, zpsm = PSMZ32;
			for (const Op& op : ops)
				if (const Draw* d = std::get_if<Draw>(&op))
					fpsm = d->fpsm;
			DepthUsed(ops, zpsm);
			const bool exact = Exact(ops);
			const Picture pictures[] = {{0, false, int(kFrameW), "frame"}, {kZBlock, true, int(kFrameW), "depth"}, {kCopyBlock, false, 64, "copy"}};
			auto inPicture = [&](size_t byte) {
				for (const Picture& p : pictures)
					if (byte >= size_t(p.bp) * 256 && byte < size_t(p.bp) * 256 + 0x10000)
						return true;
				return false;
			};
			const std::vector<bool> edges = exact ? std::vector<bool>() : EdgePixels(ops);
			std::string out;
			size_t differing = 0, first = 0;
			for (size_t i = 0; i < sw.size(); i++)
				if (sw[i] != hw[i] && (exact || !inPicture(i)) && differing++ == 0)
					first = i;
			if (differing)
			{
				char text[128];
				std::snprintf(text, sizeof(text), "%zu bytes differ from 0x%zx (page %zu +0x%zx: %02x vs %02x); ", differing, first, first / 8192,
					first % 8192, sw[first], hw[first]);
				out += text;
			}
			for (const Picture& p : pictures)
			{
				const u32 psm = p.depth ? zpsm : fpsm;
				std::vector<u32> a = Pixels(sw, psm, p.bp, kFrameW / 64, int(kFrameW), p.h);
				std::vector<u32> b = Pixels(hw, psm, p.bp, kFrameW / 64, int(kFrameW), p.h);
				// 16-bit colour by its 5-bit channels, one step apart at most
				// (a blend off by one moves a channel across a step); the alpha
				// bit counted as two.
				const bool fields = psm == PSMCT16 && !exact;
				if (fields)
					for (std::vector<u32>* v : {&a, &b})
						for (u32& c : *v)
							c = (c & 0x1F) | ((c >> 5 & 0x1F) << 8) | ((c >> 10 & 0x1F) << 16) | ((c >> 15 & 1) << 25);
				if (!exact)
				{
					if (p.bp == kCopyBlock)
						continue;
					for (size_t i = 0; i < a.size(); i++)
						if (edges[i])
							a[i] = b[i];
				}
				std::string where;
				const int far = CountDifferent(a, b, int(kFrameW), exact ? 0 : fields ? 1 : 2, &where);
				// Away from edges, a few pixels where interpolation rounds
				// across a step (a thousandth of the picture).
				const int limit = exact ? 0 : int(kFrameW) * p.h / 1000;
				if (far > limit)
				{
					out += std::string(p.what) + ": " + std::to_string(far) + " pixels, first " + where + "; ";
					if (save)
						out += "pictures in " + SaveDiff(std::string("differential_") + p.what, a, b, int(kFrameW), p.h) + "; ";
				}
			}
			return out;
		}

		std::string Run(const std::vector<Op>& ops, bool save = false)
		{
			const Stream s = Build(ops);
			const std::vector<u8> hw = RunHW(s);
			return Differ(ops, RunSW(s, Isa::sse4, 0), hw, save);
		}

		// The fewest operations, dropped one at a time, that still fail.
		std::vector<Op> Reduce(std::vector<Op> ops)
		{
			bool dropped = true;
			while (dropped)
			{
				dropped = false;
				for (size_t i = ops.size(); i-- > 0;)
				{
					std::vector<Op> fewer = ops;
					fewer.erase(fewer.begin() + i);
					if (!Run(fewer).empty())
					{
						ops = std::move(fewer);
						dropped = true;
					}
				}
			}
			return ops;
		}

		void Expect(const std::string& name, const std::vector<Op>& ops, bool reduce)
		{
			const std::string first = Run(ops);
			if (first.empty())
				return;
			const std::vector<Op> reduced = reduce ? Reduce(ops) : ops;
			ADD_FAILURE() << name << (Exact(ops) ? " (exact)" : " (within tolerance)") << ": " << first << "\nreduced to\n"
						  << Code(reduced) << Run(reduced, true);
		}
	};

	constexpr u32 kSeeds = 300;

	// Streams the generator found, reduced.
	TEST_F(DifferentialOnLavapipe, ReducedStreamsEqualTheSoftwareRenderer)
	{
		const struct
		{
			const char* name;
			std::vector<Op> ops;
		} rows[] = {
			// RGB masked on a 24-bit frame while depth is written: the top
			// byte is not the frame's and stays as it was.
			{"ct24_frame_rgb_masked_writing_depth",
				{
					Upload{0x0, 2, PSMCT32, 0, 0, 128, 128, 5, 255},
					Draw{6, false, PSMCT24, PSMZ32, 0xffffff, 0x30000, false, false, 0x0, 0, 127, 0, 127, false, {},
						{{28, 40, 0x27bf6f, 0xb6fe3a3e}, {78, 107, 0x27bf6f, 0x8e48525b}}},
				}},
			// A move into the frame below the rows its target holds: the
			// texture grows, and the rows between come from local memory.
			{"move_below_the_target",
				{
					Upload{0x0, 2, PSMCT32, 0, 0, 128, 128, 2005245833, 255},
					Draw{6, false, PSMCT32, PSMZ16, 0x0, 0x32892, true, false, 0x0, 0, 127, 0, 127, false, {},
						{{115, 0, 0xf415, 0xfff6551e}, {119, 83, 0xf415, 0xbcdf206a}}},
					hwdiff::Move{0x0, 2, PSMCT32, 12, 15, 0x0, 2, PSMCT32, 72, 71, 47, 55},
					Draw{6, false, PSMCT32, PSMZ16, 0x0, 0x536d4, true, false, 0x0, 25, 125, 11, 119, false, {},
						{{69, 52, 0x5f45, 0x19612216}, {104, 108, 0x5f45, 0xcb49addf}}},
				}},
			// An upload over part of what a draw left, not on block edges:
			// the drawn pixels beside it stay.
			{"upload_over_part_of_a_drawn_target",
				{
					Draw{6, false, PSMCT32, PSMZ32, 0x0, 0x30000, true, false, 0x0, 0, 127, 0, 127, false, {},
						{{21, 80, 0xf64f16, 0x14003fcd}, {80, 126, 0xf64f16, 0x170ef209}}},
					Upload{0x0, 2, PSMCT32, 13, 43, 55, 58, 2910920994, 255},
				}},
			// A move reading rows and columns its source target never took
			// in: they come from local memory first.
			{"move_from_pixels_the_source_target_lacks",
				{
					Upload{0x0, 2, PSMCT32, 0, 0, 128, 128, 2769661019, 255},
					Draw{6, false, PSMCT32, PSMZ24, 0xff000000, 0x329c4, true, false, 0x0, 8, 34, 43, 83, true,
						Tex{0x2800, 1, PSMT8, 6, 6, 1, 1, PSMCT32, 0, false, 0xf9, 0x59, true},
						{{24, 33, 0xb56952, 0x82eefe5b, 16, 21}, {40, 67, 0xb56952, 0x7d2fd0a, 32, 55}}},
					Draw{6, false, PSMCT32, PSMZ24, 0x0, 0x53635, true, false, 0x0, 0, 127, 0, 127, true,
						Tex{0x2800, 1, PSMT8, 6, 6, 0, 1, PSMCT32, 0, true, 0xd2, 0x9b, true},
						{{67, 52, 0x398e54, 0xfc38791c, 4, 17}, {118, 99, 0x398e54, 0xfb02f168, 55, 64}}},
					hwdiff::Move{0x0, 2, PSMCT32, 3, 49, 0x0, 2, PSMCT32, 66, 1, 60, 51},
				}},
			// A small depth upload beside drawn depth sharing its blocks.
			{"depth_upload_beside_drawn_depth",
				{
					Draw{6, false, PSMCT24, PSMZ32, 0x0, 0x314a0, false, false, 0x0, 0, 127, 0, 127, false, {},
						{{10, 44, 0xffe19c, 0x2766ab4e}, {31, 64, 0xffe19c, 0x1f100d7f}}},
					Upload{0x2000, 2, PSMZ32, 16, 35, 17, 7, 2044164768, 0},
				}},
			// A 24-bit texture in a draw writing only alpha: the alpha is
			// TEXA's, not the vertex's.
			{"ct24_texture_alpha_only_write",
				{
					Draw{6, false, PSMCT16, PSMZ24, 0xffffff, 0x7248e, false, false, 0x0, 0, 127, 0, 127, true,
						Tex{0x2800, 1, PSMCT24, 6, 6, 1, 3, PSMCT32, 0, false, 0xe3, 0x2d, false},
						{{23, 40, 0x50a8bf, 0xf1057794, 0, 56}, {86, 45, 0x50a8bf, 0x15343de2, 63, 61}}},
				}},
			// A 16-bit frame target read as a 16-bit texture: its alpha bit
			// picks TA0 or TA1.
			{"ct16_target_texture_alpha_from_texa",
				{
					Upload{0x0, 2, PSMCT16, 0, 0, 128, 128, 77, 255},
					Draw{6, false, PSMCT16, PSMZ32, 0x0, 0x30000, true, false, 0x0, 0, 127, 0, 127, false, {},
						{{0, 0, 0x0, 0x801020ff}, {8, 8, 0x0, 0x801020ff}}},
					Draw{6, false, PSMCT16, PSMZ32, 0x0, 0x30000, true, false, 0x0, 0, 127, 0, 127, true,
						Tex{0x0, 2, PSMCT16, 7, 7, 1, 1, PSMCT32, 0, false, 0x90, 0x0, false},
						{{70, 10, 0x0, 0x80808080, 10, 10}, {120, 60, 0x0, 0x80808080, 60, 60}}},
				}},
			// A sprite reading the frame target down to the last row it
			// covers: that row is taken into the target's texture too.
			{"frame_read_to_the_last_row",
				{
					Upload{0x0, 2, PSMCT16, 0, 0, 128, 128, 150, 255},
					Draw{6, false, PSMCT16, PSMZ32, 0x0, 0x30000, true, false, 0x0, 0, 127, 0, 127, true,
						Tex{0x0, 2, PSMCT16, 7, 7, 1, 1, PSMCT32, 0, false, 0x0, 0x80, false},
						{{86, 57, 0x0, 0x80808080, 13, 119}, {93, 63, 0x0, 0x80808080, 20, 125}}},
					Draw{6, false, PSMCT16, PSMZ32, 0x0, 0x30000, true, false, 0x0, 0, 127, 0, 127, true,
						Tex{0x0, 2, PSMCT16, 7, 7, 0, 0, PSMCT32, 0, false, 0x0, 0x80, false},
						{{4, 15, 0x0, 0x80604020, 66, 36}, {60, 68, 0x0, 0x80604020, 122, 89}}},
				}},
		};
		for (const auto& row : rows)
			Expect(row.name, row.ops, false);
	}

	TEST_F(DifferentialOnLavapipe, RandomStreamsEqualTheSoftwareRenderer)
	{
		for (u32 seed = 1; seed <= kSeeds; seed++)
		{
			// Every other stream only of draws that must match exactly.
			const bool exact = seed % 2 == 0;
			const std::vector<Op> ops = Generator(seed).Make(exact);
			Expect("seed " + std::to_string(seed), ops, true);
		}
	}
} // namespace


