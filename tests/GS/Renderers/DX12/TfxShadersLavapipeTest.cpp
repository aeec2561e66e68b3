// The hardware draw's shaders of both sets drawn on lavapipe: the HLSL text,
// compiled by glslang's HLSL front end with the Direct3D registers moved
// into one descriptor set, and the GLSL text, each with the same selector
// macros, draw the same vertices with the same constants and textures into
// equal targets, compared byte for byte.

#include "tests/GS/Renderers/DX12/LavapipeShaderTest.h"

#include "GS/Renderers/Common/GSDrawConfig.h"
#include "GS/Renderers/Vulkan/GSDeviceVK.h"
#include "GS/State/GSRegisterImages.h"
#include "common/EnvironmentSwitches.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <sstream>

namespace
{
	using Expand = GSDrawConfig::VSExpand;
	// Target size and texture size in pixels, shared by the images, the constants, the viewport
	// and the readback. Vertices() uses fixed positions up to 31, so a smaller target would cut
	// shapes off.
	constexpr u32 W = 32, H = 32, TW = 16, TH = 16;

	// Every pixel switch the devices define, off unless a case sets it.
	constexpr const char* kPixelSwitches[] = {"PS_FST", "PS_WMS", "PS_WMT", "PS_ADJS", "PS_ADJT", "PS_AEM_FMT", "PS_AEM", "PS_TFX", "PS_TCC",
		"PS_DATE", "PS_ATST", "PS_AFAIL", "PS_FOG", "PS_IIP", "PS_BLEND_HW", "PS_A_MASKED", "PS_FBA", "PS_FBMASK", "PS_LTF", "PS_TCOFFSETHACK",
		"PS_POINT_SAMPLER", "PS_REGION_RECT", "PS_SHUFFLE", "PS_SHUFFLE_SAME", "PS_PROCESS_BA", "PS_PROCESS_RG", "PS_SHUFFLE_ACROSS",
		"PS_READ16_SRC", "PS_WRITE_RG", "PS_CHANNEL_FETCH", "PS_DEPTH_PALETTE_LOW", "PS_DEPTH_PALETTE_HIGH", "PS_DST_FMT", "PS_DEPTH_FMT",
		"PS_PAL_FMT", "PS_COLCLIP_HW", "PS_RTA_CORRECTION", "PS_RTA_SRC_CORRECTION", "PS_COLCLIP", "PS_BLEND_A", "PS_BLEND_B", "PS_BLEND_C",
		"PS_BLEND_D", "PS_BLEND_MIX", "PS_ROUND_INV", "PS_FIXED_ONE_A", "PS_PABE", "PS_DITHER", "PS_DITHER_ADJUST", "PS_ZCLAMP", "PS_ZFLOOR",
		"PS_SCANMSK", "PS_AUTOMATIC_LOD", "PS_MANUAL_LOD", "PS_TEX_IS_FB", "PS_NO_COLOR", "PS_NO_COLOR1", "PS_ZTST", "PS_AA1", "PS_ABE",
		"PS_ANISOTROPIC_FILTERING", "PS_ROV_COLOR", "PS_ROV_DEPTH"};

	// Tells Vertices() which positions and indices to make, and seeds its random values.
	enum class Shape : u8
	{
		Triangles, // two triangles over most of the target, indexed
		Sprites,   // corner pairs
		Points,
		Lines,     // vertex pairs
	};

	struct TfxCase
	{
		const char* name;
		Shape shape;
		// Also picks the vertex path: None takes vertices through the input assembler, the others
		// have the vertex shader fetch them from a storage buffer.
		Expand expand;
		// This reaches the vertex stage alone, as VS_FST. A case that sets it names PS_FST=1 among
		// its pixel switches too, so that both stages agree on the coordinates.
		bool fst; // UV instead of ST/Q
		// Sets VS_IIP, and PS_IIP unless the words below give that a value of their own.
		bool iip;
		// Pixel switches as "NAME=value" words; PS_NO_COLOR1 is always on (one target, no second source).
		const char* ps;
		bool linear = false;
		// The colour leaves the shader between steps (the blend unit scales it):
		// the two compilers may round it either way.
		bool between_steps = false;
		// Draws with a depth target, written always; its bytes follow the colour's.
		bool depth = false;
		// Drawn as at 2x, each upscaled pixel sampling at its GS pixel's sample point.
		bool native_sample = false;
	};

	// The colour target: RGBA8, RGBA16 for colour clip, R32F for primitive IDs.
	struct Target
	{
		VkFormat format;
		// Bytes per pixel, which must fit the format, as the readback buffer is sized by it: 32 x
		// 32 pixels of RGBA16 at 8 bytes take 8192.
		u32 bpp;
		bool depth;
	};

	// The trailing flags are positional, in the order of the struct, so a case with a depth target
	// has to spell out the two before it. Switches that a case does not name are 0.
	const TfxCase kCases[] = {
		{"flat triangles", Shape::Triangles, Expand::None, false, false, "PS_TFX=4"},
		{"gouraud triangles", Shape::Triangles, Expand::None, false, true, "PS_TFX=4 PS_IIP=1"},
		{"expanded points", Shape::Points, Expand::Point, false, false, "PS_TFX=4"},
		{"expanded lines", Shape::Lines, Expand::Line, false, true, "PS_TFX=4 PS_IIP=1"},
		{"expanded antialiased lines", Shape::Lines, Expand::LineAA1, false, false, "PS_TFX=4 PS_AA1=1"},
		{"expanded sprites, decal UV", Shape::Sprites, Expand::Sprite, true, false, "PS_TFX=1 PS_TCC=1 PS_FST=1"},
		{"expanded fringed triangles", Shape::Triangles, Expand::TriangleAA1, false, true, "PS_TFX=4 PS_IIP=1 PS_AA1=2"},
		{"modulate ST/Q", Shape::Triangles, Expand::None, false, true, "PS_TFX=0 PS_TCC=1 PS_IIP=1"},
		{"highlight", Shape::Triangles, Expand::None, false, true, "PS_TFX=2 PS_TCC=1 PS_IIP=1"},
		{"highlight 2, colour alpha", Shape::Triangles, Expand::None, false, true, "PS_TFX=3 PS_TCC=0 PS_IIP=1"},
		{"palette", Shape::Sprites, Expand::Sprite, true, false, "PS_TFX=1 PS_TCC=1 PS_FST=1 PS_PAL_FMT=1"},
		{"4-bit palette, filtered by hand", Shape::Triangles, Expand::None, false, false, "PS_TFX=1 PS_TCC=1 PS_PAL_FMT=2 PS_LTF=1"},
		{"filtered by hand, region clamp and repeat", Shape::Triangles, Expand::None, false, false,
			"PS_TFX=0 PS_TCC=1 PS_LTF=1 PS_WMS=2 PS_WMT=3", true},
		{"region clamp and repeat", Shape::Triangles, Expand::None, false, false, "PS_TFX=1 PS_TCC=1 PS_WMS=3 PS_WMT=2"},
		{"24-bit texture, AEM", Shape::Sprites, Expand::Sprite, true, false, "PS_TFX=1 PS_TCC=1 PS_FST=1 PS_AEM_FMT=1 PS_AEM=1"},
		{"16-bit texture alpha from TEXA", Shape::Sprites, Expand::Sprite, true, false, "PS_TFX=1 PS_TCC=1 PS_FST=1 PS_AEM_FMT=3"},
		{"channel fetch red", Shape::Sprites, Expand::Sprite, true, false, "PS_TFX=1 PS_TCC=1 PS_FST=1 PS_CHANNEL_FETCH=1"},
		{"alpha test GEQUAL", Shape::Triangles, Expand::None, false, true, "PS_TFX=4 PS_IIP=1 PS_ATST=2"},
		{"alpha test failing to RGB only", Shape::Triangles, Expand::None, false, true, "PS_TFX=4 PS_IIP=1 PS_ATST=1 PS_AFAIL=3"},
		{"fog", Shape::Triangles, Expand::None, false, true, "PS_TFX=4 PS_IIP=1 PS_FOG=1"},
		{"dither", Shape::Triangles, Expand::None, false, true, "PS_TFX=4 PS_IIP=1 PS_DITHER=1"},
		{"dither after a shader blend", Shape::Triangles, Expand::None, false, true, "PS_TFX=4 PS_IIP=1 PS_DITHER=1 PS_BLEND_A=0 PS_BLEND_B=2 PS_BLEND_C=2 PS_BLEND_D=1"},
		{"upscaled, sampled at the GS pixel", Shape::Triangles, Expand::None, false, true, "PS_TFX=0 PS_TCC=1 PS_IIP=1", false, false, false, true},
		{"blend Cs-Cd by As plus Cd", Shape::Triangles, Expand::None, false, true, "PS_TFX=4 PS_IIP=1 PS_BLEND_A=0 PS_BLEND_B=1 PS_BLEND_C=0 PS_BLEND_D=1"},
		{"blend by FIX, colour wrap", Shape::Triangles, Expand::None, false, true, "PS_TFX=4 PS_IIP=1 PS_BLEND_A=0 PS_BLEND_B=2 PS_BLEND_C=2 PS_BLEND_D=1 PS_COLCLIP=1"},
		{"blend by Ad rounding up, PABE", Shape::Triangles, Expand::None, false, true,
			"PS_TFX=4 PS_IIP=1 PS_BLEND_A=1 PS_BLEND_B=0 PS_BLEND_C=1 PS_BLEND_D=0 PS_ROUND_INV=1 PS_PABE=1"},
		{"16-bit frame, FBA, frame mask", Shape::Triangles, Expand::None, false, true, "PS_TFX=4 PS_IIP=1 PS_DST_FMT=2 PS_FBA=1 PS_FBMASK=1"},
		{"destination alpha test", Shape::Triangles, Expand::None, false, true, "PS_TFX=4 PS_IIP=1 PS_DATE=5"},
		{"colour clip into 16 bits", Shape::Triangles, Expand::None, false, true, "PS_TFX=4 PS_IIP=1 PS_COLCLIP_HW=1 PS_BLEND_A=0 PS_BLEND_B=2 PS_BLEND_C=2 PS_BLEND_D=1"},
		{"texture from the frame", Shape::Triangles, Expand::None, false, true, "PS_TFX=0 PS_TCC=1 PS_IIP=1 PS_TEX_IS_FB=1"},
		{"source region of its own", Shape::Triangles, Expand::None, false, false, "PS_TFX=1 PS_TCC=1 PS_REGION_RECT=1 PS_WMS=1"},
		{"source region filtered by hand", Shape::Triangles, Expand::None, false, false, "PS_TFX=1 PS_TCC=1 PS_REGION_RECT=1 PS_LTF=1 PS_WMT=2", true},
		{"texture offset hack", Shape::Sprites, Expand::Sprite, true, false, "PS_TFX=1 PS_TCC=1 PS_FST=1 PS_TCOFFSETHACK=1"},
		{"source alpha correction", Shape::Sprites, Expand::Sprite, true, false, "PS_TFX=0 PS_TCC=1 PS_FST=1 PS_RTA_SRC_CORRECTION=1"},
		{"shuffle reading blue and alpha", Shape::Sprites, Expand::Sprite, true, false, "PS_TFX=1 PS_TCC=1 PS_FST=1 PS_SHUFFLE=1 PS_PROCESS_BA=1"},
		{"shuffle within the half, writing red and green", Shape::Sprites, Expand::Sprite, true, false,
			"PS_TFX=1 PS_TCC=1 PS_FST=1 PS_SHUFFLE=1 PS_SHUFFLE_SAME=1 PS_WRITE_RG=1 PS_AEM_FMT=2"},
		{"shuffle across the halves", Shape::Sprites, Expand::Sprite, true, false,
			"PS_TFX=1 PS_TCC=1 PS_FST=1 PS_SHUFFLE=1 PS_SHUFFLE_ACROSS=1 PS_PROCESS_BA=3 PS_PROCESS_RG=3"},
		{"channel fetch of green and blue bits", Shape::Sprites, Expand::Sprite, true, false, "PS_TFX=1 PS_TCC=1 PS_FST=1 PS_CHANNEL_FETCH=6 PS_PAL_FMT=1"},
		{"blend unit mode 2", Shape::Triangles, Expand::None, false, true, "PS_TFX=4 PS_IIP=1 PS_BLEND_HW=2 PS_BLEND_C=2"},
		{"blend unit mode 5", Shape::Triangles, Expand::None, false, true, "PS_TFX=4 PS_IIP=1 PS_BLEND_HW=5 PS_BLEND_C=1", false, true},
		{"blend mix, A equals D", Shape::Triangles, Expand::None, false, true,
			"PS_TFX=4 PS_IIP=1 PS_BLEND_MIX=1 PS_BLEND_HW=2 PS_BLEND_A=0 PS_BLEND_B=1 PS_BLEND_C=2 PS_BLEND_D=0"},
		{"target alpha corrected", Shape::Triangles, Expand::None, false, true,
			"PS_TFX=4 PS_IIP=1 PS_RTA_CORRECTION=1 PS_BLEND_A=1 PS_BLEND_B=0 PS_BLEND_C=1 PS_BLEND_D=0"},
		{"24-bit frame, alpha one", Shape::Triangles, Expand::None, false, true,
			"PS_TFX=4 PS_IIP=1 PS_DST_FMT=1 PS_BLEND_A=0 PS_BLEND_B=1 PS_BLEND_C=1 PS_BLEND_D=1"},
		{"scan mask, odd rows", Shape::Triangles, Expand::None, false, true, "PS_TFX=4 PS_IIP=1 PS_SCANMSK=3"},
		{"fixed alpha one", Shape::Triangles, Expand::None, false, true, "PS_TFX=4 PS_IIP=1 PS_FIXED_ONE_A=1"},
		{"RGB-only test through the blend", Shape::Triangles, Expand::None, false, true, "PS_TFX=4 PS_IIP=1 PS_ATST=2 PS_AFAIL=4"},
		{"depth read as colour", Shape::Sprites, Expand::Sprite, true, false, "PS_TFX=1 PS_TCC=1 PS_FST=1 PS_DEPTH_FMT=1"},
		{"depth clamped and floored", Shape::Triangles, Expand::None, false, true, "PS_TFX=4 PS_IIP=1 PS_ZCLAMP=1 PS_ZFLOOR=1", false, false, true},
		{"depth test in the shader", Shape::Triangles, Expand::None, false, true, "PS_TFX=4 PS_IIP=1 PS_ZTST=2", false, false, true},
		{"alpha test failing to the frame only", Shape::Triangles, Expand::None, false, true, "PS_TFX=4 PS_IIP=1 PS_ATST=2 PS_AFAIL=1", false, false, true},
		{"fringe keeping the stored depth", Shape::Triangles, Expand::TriangleAA1, false, true, "PS_TFX=4 PS_IIP=1 PS_AA1=3", false, false, true},
		{"colour texture holding depth", Shape::Sprites, Expand::Sprite, true, false, "PS_TFX=1 PS_TCC=1 PS_FST=1 PS_DEPTH_FMT=3", false, false, true},
		{"primitive IDs where alpha is below 0x80", Shape::Triangles, Expand::None, false, true, "PS_TFX=4 PS_IIP=1 PS_DATE=2"},
		{"first primitive to pass", Shape::Triangles, Expand::None, false, true, "PS_TFX=4 PS_IIP=1 PS_DATE=3"},
	};

	// Both languages get their pixel macros from this one map, so their selectors cannot drift
	// apart. "flat triangles" gives PS_TFX 4, PS_NO_COLOR1 1 and 0 for the rest.
	std::map<std::string, int> Switches(const TfxCase& c)
	{
		std::map<std::string, int> m;
		for (const char* n : kPixelSwitches)
			m[n] = 0;
		// Set before the words are read, so that a case can override it; PS_NO_COLOR1 comes after
		// them, so that none can.
		m["PS_IIP"] = c.iip ? 1 : 0;
		std::istringstream words(c.ps);
		std::string w;
		while (words >> w)
		{
			// "PS_TFX=4" splits into the name and 4. A word without a number after the sign makes
			// stoi throw, and a name outside the list becomes one more macro.
			const size_t eq = w.find('=');
			m[w.substr(0, eq)] = std::stoi(w.substr(eq + 1));
		}
		m["PS_NO_COLOR1"] = 1;
		return m;
	}

	// The vertices of a case, in 12.4 target coordinates, with varied colours, texture coordinates and fog.
	std::vector<GSVertex> Vertices(const TfxCase& c, std::vector<u16>& indices)
	{
		// The seed depends on the shape alone, so cases of one shape share their vertices and
		// differ by their selectors. The lambda below draws four numbers per vertex, for Z,
		// colour, Q and fog; one more draw would change the vertices after it.
		std::mt19937 rng(static_cast<u32>(c.shape) * 7 + 3);
		const auto vertex = [&](float x, float y) {
			GSVertex v{};
			// Sixteenths of a pixel: 1.5 becomes 24 and 16.25 becomes 260.
			v.X = static_cast<u16>(x * 16.0f);
			v.Y = static_cast<u16>(y * 16.0f);
			v.Z = rng();
			v.RGBA_U32 = rng();
			// One and a half textures across the target, so that wrapping comes into play: x = 30
			// gives about 1.41. S and T are multiplied by Q below, so that dividing by the
			// interpolated Q brings them back. Q is 1, 1.25, 1.5 or 1.75, which makes the
			// interpolation perspective.
			v.ST[0] = x / static_cast<float>(W) * 1.5f;
			v.ST[1] = y / static_cast<float>(H) * 1.5f;
			v.Q = 1.0f + static_cast<float>(rng() % 4) * 0.25f;
			v.ST[0] *= v.Q;
			v.ST[1] *= v.Q;
			// Sixteenths of a texel, two textures across the target: x = 16 gives 256, which is
			// texel 16 and the start of the second repeat.
			v.U = static_cast<u16>(x / static_cast<float>(W) * TW * 2.0f * 16.0f);
			v.V = static_cast<u16>(y / static_cast<float>(H) * TH * 2.0f * 16.0f);
			v.FOG = rng() & 0xFF;
			return v;
		};
		// A braced list is evaluated from left to right, so the random draws fall to the vertices
		// in the order written.
		std::vector<GSVertex> v;
		indices.clear();
		switch (c.shape)
		{
			case Shape::Triangles:
				v = {vertex(1.5f, 2.0f), vertex(30.0f, 1.0f), vertex(3.0f, 29.5f), vertex(31.0f, 30.0f), vertex(16.25f, 8.5f), vertex(8.0f, 24.0f)};
				// The second triangle names vertex 4 before 3, so a shader that counts through the
				// vertices and ignores the indices gives another picture.
				indices = {0, 1, 2, 4, 3, 5};
				break;
			case Shape::Sprites:
				// Two overlapping sprites. The indices stay empty here, as for points and lines,
				// and ExpandIndices() supplies them.
				v = {vertex(1.0f, 1.0f), vertex(15.0f, 17.0f), vertex(14.0f, 4.0f), vertex(31.0f, 30.0f)};
				break;
			case Shape::Points:
				// Twelve points down a diagonal, the last at (29.5, 27.75).
				for (int i = 0; i < 12; i++)
					v.push_back(vertex(2.0f + 2.5f * static_cast<float>(i), 3.0f + 2.25f * static_cast<float>(i)));
				break;
			case Shape::Lines:
				v = {vertex(1.0f, 2.0f), vertex(30.0f, 9.0f), vertex(4.0f, 28.0f), vertex(12.0f, 3.0f), vertex(2.0f, 16.0f), vertex(30.0f, 17.0f)};
				break;
		}
		return v;
	}

	// What a shape draws through: the indices the fixed quad buffer or the line corners give.
	std::vector<u16> ExpandIndices(const TfxCase& c, u32 nverts)
	{
		// An index here carries two things: the source vertex or sprite times four, plus the
		// corner from 0 to 3. The vertex shader takes it apart. An expansion not named below gets
		// an empty list.
		std::vector<u16> q;
		// Two triangles, a-b-c and b-c-d, sharing the edge b-c.
		const auto quad = [&](u16 a, u16 b, u16 cc, u16 d) {
			for (const u16 k : {a, b, cc, b, cc, d})
				q.push_back(k);
		};
		// Each point is a quad of its own: point 2 draws through corners 8 to 11, and twelve
		// points make 72 indices.
		if (c.expand == Expand::Point)
			for (u16 i = 0; i < nverts; i++)
				quad(4 * i, 4 * i + 1, 4 * i + 2, 4 * i + 3);
		else if (c.expand == Expand::Sprite)
			for (u16 i = 0; i < nverts / 2; i++)
				quad(4 * i, 4 * i + 1, 4 * i + 2, 4 * i + 3);
		else if (c.expand == Expand::Line || c.expand == Expand::LineAA1)
			for (u16 a = 0; a + 1u < nverts; a += 2)
				quad(4 * a, 4 * a + 1, 4 * (a + 1) + 2, 4 * (a + 1) + 3);
		return q;
	}

	GSDrawConfig::VSConstantBuffer VertexConstants()
	{
		// Positions come in sixteenths of a pixel, so the scale is 2 / 512 = 1/256, and the right
		// edge, X = 512, lies two units from the left one: the full width of clip space.
		GSDrawConfig::VSConstantBuffer cb;
		// The GS frame's top at +1, as both vertex shaders expect.
		cb.vertex_scale[0] = 2.0f / (W * 16.0f);
		cb.vertex_scale[1] = -2.0f / (H * 16.0f);
		cb.vertex_offset[0] = 1.0f;
		cb.vertex_offset[1] = -1.0f;
		// Takes UV in sixteenths of a texel to fractions of the texture: U = 256, texel 16, gives
		// 1.0.
		cb.texture_scale[0] = 1.0f / (TW * 16.0f);
		cb.texture_scale[1] = 1.0f / (TH * 16.0f);
		cb.point_size[0] = 1.0f / W;
		cb.point_size[1] = 1.0f / H;
		// The largest 32-bit value, so that none of the random Z values exceeds it.
		cb.max_depth = 0xFFFFFFFFu;
		cb.line_aa1_width = 1.0f;
		return cb;
	}

	GSDrawConfig::PSConstantBuffer PixelConstants(const TfxCase& c)
	{
		GSDrawConfig::PSConstantBuffer cb;
		// The fourth value is the reference of the alpha test. At 100 it lies well inside the byte
		// range, so random vertex alphas can fall on either side of it.
		const float fog_aref[4] = {20.0f, 200.0f, 40.0f, 100.0f};
		std::memcpy(cb.FogColor_AREF, fog_aref, sizeof(fog_aref));
		const float wh[4] = {TW, TH, 1.0f, 1.0f};
		std::memcpy(cb.WH, wh, sizeof(wh));
		// The first two are the alphas for textures without a full alpha channel, as fractions of
		// 255. The last is the fixed blend factor, where 128 counts as one: 0x50 / 128 = 0.625.
		cb.TA_MaxDepth_Af[0] = 0x30 / 255.0f;
		cb.TA_MaxDepth_Af[1] = 0xC0 / 255.0f;
		cb.TA_MaxDepth_Af[2] = 1.0f;
		cb.TA_MaxDepth_Af[3] = 0x50 / 128.0f;
		// The first and third channels have different bits and the others none, so channels taken
		// in the wrong order show in the result.
		const s32 mask[4] = {0x0F, 0x00, 0xF0, 0x00};
		std::memcpy(cb.FbMask, mask, sizeof(mask));
		// Region clamp between fractions of the size; region repeat's mask and fixed bits.
		const float minmax[4] = {0.125f, 7.0f, 0.75f, 4.0f};
		std::memcpy(cb.MinMax, minmax, sizeof(minmax));
		const float range[4] = {0.0f, 0.0f, 1.0f, 1.0f};
		std::memcpy(cb.STRange, range, sizeof(range));
		// With the range above, this maps the coordinates onto the whole texture unchanged.
		cb.STScale[0] = cb.STScale[1] = 1.0f;
		// Values from -4 to 3. The matrix is not symmetric, [0][1] being 1 and [1][0] being -1, so
		// a shader that swaps rows and columns draws other pixels. HLSL and GLSL can differ in
		// just this.
		for (int y = 0; y < 4; y++)
			for (int x = 0; x < 4; x++)
				cb.DitherMatrix[y][x] = static_cast<float>(((x * 5 + y * 3) % 8) - 4);
		// The third value is the upscaling factor. It goes to 2 together with NativeSample below,
		// while the target keeps its size.
		const float scale[4] = {1.0f, 1.0f, c.native_sample ? 2.0f : 1.0f, 0.0f};
		std::memcpy(cb.ScaleFactor, scale, sizeof(scale));
		cb.NativeSample = c.native_sample ? 1.0f : 0.0f;
		cb.LineCovScale = 1.0f;
		return cb;
	}

	// How many pixels differ by more than the tolerance in a byte, and the first of them, or nothing.
	std::string Differences(const std::vector<u8>& a, const std::vector<u8>& b, u32 bpp, int tolerance)
	{
		// Checked first, since the loop indexes both arrays by the size of the first.
		if (a.size() != b.size())
			return "sizes differ";
		u32 n = 0;
		std::string first;
		// The count goes up just for a pixel that differs, because of the short circuit, and the
		// position is kept when it was still 0. With a depth target the depth bytes come after the
		// colour's 32 rows, so a report at (5, 40) means the depth at (5, 8). Bytes are subtracted
		// as int, so the difference does not wrap.
		for (u32 i = 0; i < a.size() / bpp; i++)
			if (!std::equal(&a[i * bpp], &a[i * bpp] + bpp, &b[i * bpp], [=](u8 x, u8 y) { return std::abs(x - y) <= tolerance; }) && n++ == 0)
				first = fmt::format(" first at ({}, {}): {:02x} against {:02x}", i % W, i / W, fmt::join(&a[i * bpp], &a[i * bpp] + bpp, " "),
					fmt::join(&b[i * bpp], &b[i * bpp] + bpp, " "));
		// An empty string stands for equal images, which is what the test compares with.
		return n ? fmt::format("{} of {} pixels differ;", n, a.size() / bpp) + first : "";
	}

	using d3d12test::CompileShader;

	class TfxShadersLavapipe : public d3d12test::LavapipeShaderTest
	{
	protected:
		void SetUp() override
		{
			// One vertex stage serves every pixel stage: what one does not read is
			// left over by design. The instance reads the filter when it is made.
			envsw::set("VK_LAYER_MESSAGE_ID_FILTER", "UNASSIGNED-CoreValidation-Shader-OutputNotConsumed");
			LavapipeShaderTest::SetUp();
			// Taken back at once, so that instances made later in this process do not inherit the
			// filter.
			envsw::unset("VK_LAYER_MESSAGE_ID_FILTER");
		}

		// The five pixel-stage images: texture, palette, target copy, primitive-ID image, depth copy.
		struct Sources
		{
			// Draw() binds them in this order, to consecutive bindings from t0 in HLSL and from 0
			// of set 1 in GLSL.
			Image tex, pal, rt, primid, depth;
			VkSampler sampler = VK_NULL_HANDLE;
		};

		// Bindings of one language: each (binding, type) in one set, seen by both stages.
		struct Binding
		{
			u32 binding;
			VkDescriptorType type;
		};

		// The target's bytes after the case's draw with the given modules.
		// With dx12 the HLSL's pixel constants sit at b1 and the expansion's at b2.
		std::vector<u8> Draw(bool hlsl, bool dx12, VkShaderModule vs, VkShaderModule fs, const TfxCase& c, const std::vector<GSVertex>& verts,
			const std::vector<u16>& indices, const Sources& src, const Target& out)
		{
			// The target, pass, pipeline, descriptors and buffers are made anew for each call and
			// released before it returns, so one draw cannot colour the next. The modules and the
			// sources stay the caller's.
			const VkFormat format = out.format;
			const u32 bpp = out.bpp;
			Image target = Raw().MakeImage(format, W, H, VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, VK_IMAGE_ASPECT_COLOR_BIT);
			Image depth;
			if (out.depth)
				depth = Raw().MakeImage(VK_FORMAT_D32_SFLOAT, W, H, VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
					VK_IMAGE_ASPECT_DEPTH_BIT);
			// Both descriptions are filled in, and attachmentCount below leaves the second out
			// when there is no depth target.
			VkAttachmentDescription att[2] = {};
			for (u32 i = 0; i < 2; i++)
			{
				att[i].format = i ? VK_FORMAT_D32_SFLOAT : format;
				att[i].samples = VK_SAMPLE_COUNT_1_BIT;
				att[i].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
				att[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
				att[i].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
				att[i].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
				// The old contents may be dropped, as the pass begins with a clear.
				att[i].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
				// The pass itself brings the images into the layout that the copies after it name.
				att[i].finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
			}
			const VkAttachmentReference colour_ref = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
			const VkAttachmentReference depth_ref = {1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
			VkSubpassDescription sub = {};
			sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
			sub.colorAttachmentCount = 1;
			sub.pColorAttachments = &colour_ref;
			sub.pDepthStencilAttachment = out.depth ? &depth_ref : nullptr;
			VkRenderPassCreateInfo rpi = {};
			rpi.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
			rpi.attachmentCount = out.depth ? 2 : 1;
			rpi.pAttachments = att;
			rpi.subpassCount = 1;
			rpi.pSubpasses = &sub;
			VkRenderPass rp;
			EXPECT_EQ(vkCreateRenderPass(setup.device, &rpi, nullptr, &rp), VK_SUCCESS);
			VKFramebufferBuilder fbb;
			// The order has to follow the attachment numbers of the pass: colour 0, depth 1.
			fbb.AddAttachment(target.view);
			if (out.depth)
				fbb.AddAttachment(depth.view);
			fbb.SetRenderPass(rp);
			fbb.SetSize(W, H, 1);
			const VkFramebuffer fb = fbb.Create(setup.device);

			constexpr auto UBO = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, SSBO = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, IMAGE = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
			// GLSL: set 0 the constants and vertex-stage buffers, set 1 the images; the expansion's base in push constants.
			// HLSL: b0 and b1 of the vertex stage at 0 and 1, b0 of the pixel stage at 2 (with DX12 b1 of the
			// pixel stage at 1 and b2 of the vertex stage at 2), its t0-t4 at 10-14, s0 at 20, and the vertex
			// stage's t0 and t5 at 30 and 35.
			const std::vector<std::vector<Binding>> sets = hlsl ?
				std::vector<std::vector<Binding>>{{{0, UBO}, {1, UBO}, {2, UBO}, {10, IMAGE}, {11, IMAGE}, {12, IMAGE}, {13, IMAGE}, {14, IMAGE},
					{20, VK_DESCRIPTOR_TYPE_SAMPLER}, {30, SSBO}, {35, SSBO}}} :
				std::vector<std::vector<Binding>>{{{0, UBO}, {1, UBO}, {2, SSBO}, {3, SSBO}},
					{{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER}, {1, IMAGE}, {2, IMAGE}, {3, IMAGE}, {4, IMAGE}}};
			std::vector<VkDescriptorSetLayout> dsls;
			for (const std::vector<Binding>& set : sets)
			{
				// Both stages see every binding, so one list per set serves whatever stage reads
				// it.
				VKDescriptorSetLayoutBuilder dslb;
				for (const Binding& b : set)
					dslb.AddBinding(b.binding, b.type, 1, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT);
				dsls.push_back(dslb.Create(setup.device));
			}
			VKPipelineLayoutBuilder plb;
			for (VkDescriptorSetLayout l : dsls)
				plb.AddDescriptorSet(l);
			// Sixteen bytes, the size of expand_base below. HLSL gets the same four values from a
			// uniform buffer.
			if (!hlsl)
				plb.AddPushConstants(VK_SHADER_STAGE_VERTEX_BIT, 0, 16);
			const VkPipelineLayout layout = plb.Create(setup.device);

			VKGraphicsPipelineBuilder gpb;
			// The HLSL modules keep the entry names they were compiled with, while a GLSL entry is
			// called main.
			gpb.SetShaderStage(VK_SHADER_STAGE_VERTEX_BIT, vs, hlsl ? (c.expand == Expand::None ? "vs_main" : "vs_main_expand") : "main");
			gpb.SetShaderStage(VK_SHADER_STAGE_FRAGMENT_BIT, fs, hlsl ? "ps_main" : "main");
			// The expanding entries fetch their vertices from the storage buffer, so their
			// pipelines have no vertex input.
			if (c.expand == Expand::None)
				GSDeviceVK::AddGSVertexInput(gpb);
			// This holds for points, lines and sprites too, since ExpandIndices() has turned them
			// into pairs of triangles.
			gpb.SetPrimitiveTopology(VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
			// The two triangles of a quad, a-b-c and b-c-d, wind in opposite directions, so
			// culling either side would lose half of it.
			gpb.SetNoCullRasterizationState();
			// The test lets every fragment through and writes its depth, so what remains in the
			// target is what the shaders gave out or discarded.
			if (out.depth)
				gpb.SetDepthState(true, true, VK_COMPARE_OP_ALWAYS);
			else
				gpb.SetNoDepthTestState();
			gpb.SetNoStencilState();
			// Without a blend unit behind it, the target holds the shader's own first colour
			// output.
			gpb.SetNoBlendingState();
			gpb.SetDynamicViewportAndScissorState();
			gpb.SetPipelineLayout(layout);
			gpb.SetRenderPass(rp, 0);
			const VkPipeline pipeline = gpb.Create(setup.device);
			EXPECT_NE(pipeline, VK_NULL_HANDLE);

			// Constants and buffers; the base vertex is 2, so that a shader ignoring it reads the wrong vertices.
			constexpr u32 base = 2;
			// Two zeroed vertices stand before the real ones. The indices do not count them: the
			// input assembler skips them by a buffer offset, the expanding shaders by expand_base.
			std::vector<GSVertex> stored(base);
			const u32 vb_bytes = static_cast<u32>((base + verts.size()) * sizeof(GSVertex));
			// Rounded up to an even count, so that 16-bit indices fill whole 32-bit words of the
			// storage buffer: 3 indices take 8 bytes, 6 take 12.
			const u32 ib_bytes = static_cast<u32>(((indices.size() + 1) & ~size_t(1)) * sizeof(u16));
			stored.insert(stored.end(), verts.begin(), verts.end());
			std::vector<u16> packed = indices;
			packed.resize((packed.size() + 1) & ~size_t(1));
			// The test also draws with no indices at all, and a buffer cannot have size 0.
			if (packed.empty())
				packed.resize(2);
			const GSDrawConfig::VSConstantBuffer cbvs = VertexConstants();
			const GSDrawConfig::PSConstantBuffer cbps = PixelConstants(c);
			const u32 expand_base[4] = {base, 0, 0, 0};
			Buffer vs_cb = Raw().MakeBuffer(sizeof(cbvs), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, &cbvs);
			Buffer ps_cb = Raw().MakeBuffer(sizeof(cbps), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, &cbps);
			Buffer ex_cb = Raw().MakeBuffer(sizeof(expand_base), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, expand_base);
			// Usable both ways, as the case decides whether the input assembler or the shader
			// reads it; the same goes for the indices.
			Buffer vb = Raw().MakeBuffer(stored.size() * sizeof(GSVertex), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, stored.data());
			Buffer ib = Raw().MakeBuffer(packed.size() * sizeof(u16), VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, packed.data());

			// One pool covers both languages. HLSL takes three uniform buffers, two storage
			// buffers, five images and a sampler from one set; GLSL takes two, two, four and one
			// combined image sampler from two sets.
			std::vector<VkDescriptorPoolSize> sizes = {{UBO, 4}, {SSBO, 4}, {IMAGE, 6}, {VK_DESCRIPTOR_TYPE_SAMPLER, 1},
				{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1}};
			VkDescriptorPoolCreateInfo dpi = {};
			dpi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
			dpi.maxSets = 2;
			dpi.poolSizeCount = static_cast<u32>(sizes.size());
			dpi.pPoolSizes = sizes.data();
			VkDescriptorPool dp;
			EXPECT_EQ(vkCreateDescriptorPool(setup.device, &dpi, nullptr, &dp), VK_SUCCESS);
			std::vector<VkDescriptorSet> ds(dsls.size());
			VkDescriptorSetAllocateInfo dai = {};
			dai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
			dai.descriptorPool = dp;
			dai.descriptorSetCount = static_cast<u32>(dsls.size());
			dai.pSetLayouts = dsls.data();
			EXPECT_EQ(vkAllocateDescriptorSets(setup.device, &dai, ds.data()), VK_SUCCESS);
			const VkImageLayout ro = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
			// One of the two pointers is null, and the type tells Vulkan which of them to read.
			const auto write = [&](VkDescriptorSet set, u32 binding, VkDescriptorType type, const VkDescriptorBufferInfo* buffer,
								   const VkDescriptorImageInfo* image) {
				VkWriteDescriptorSet w = {};
				w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
				w.dstSet = set;
				w.dstBinding = binding;
				w.descriptorCount = 1;
				w.descriptorType = type;
				w.pBufferInfo = buffer;
				w.pImageInfo = image;
				vkUpdateDescriptorSets(setup.device, 1, &w, 0, nullptr);
			};
			const auto buffer = [&](VkDescriptorSet set, u32 binding, VkDescriptorType type, const Buffer& b, u32 bytes) {
				const VkDescriptorBufferInfo bi = {b.buffer, 0, bytes};
				write(set, binding, type, &bi, nullptr);
			};
			const auto image = [&](VkDescriptorSet set, u32 binding, VkDescriptorType type, VkImageView view, VkSampler sampler) {
				// The separate sampler of HLSL has no view, and so no layout either.
				const VkDescriptorImageInfo ii = {sampler, view, view ? ro : VK_IMAGE_LAYOUT_UNDEFINED};
				write(set, binding, type, nullptr, &ii);
			};
			const Image* images[5] = {&src.tex, &src.pal, &src.rt, &src.primid, &src.depth};
			// A descriptor range may not be 0, which ib_bytes is for a draw without indices; the
			// two padding indices made above back these four bytes.
			const u32 ib_range = std::max<u32>(ib_bytes, 4);
			// GLSL takes the texture and sampler as one, HLSL apart.
			const VkDescriptorSet pixel = hlsl ? ds[0] : ds[1];
			const u32 first_image = hlsl ? 10 : 0;
			buffer(ds[0], 0, UBO, vs_cb, sizeof(cbvs));
			// The pixel constants and the expansion's base trade places. Plain HLSL moves the
			// pixel stage's b0 to 2 and has the base at 1; with the Direct3D 12 registers the
			// constants stay at b1 and the base at b2. GLSL has the constants at 1 too.
			buffer(ds[0], hlsl && !dx12 ? 2 : 1, UBO, ps_cb, sizeof(cbps));
			// The range starts at the two leading vertices, so the shader has to add the base
			// itself.
			buffer(ds[0], hlsl ? 30 : 2, SSBO, vb, vb_bytes);
			buffer(ds[0], hlsl ? 35 : 3, SSBO, ib, ib_range);
			if (hlsl)
			{
				buffer(ds[0], dx12 ? 2 : 1, UBO, ex_cb, sizeof(expand_base));
				image(ds[0], 20, VK_DESCRIPTOR_TYPE_SAMPLER, VK_NULL_HANDLE, src.sampler);
			}
			for (u32 i = 0; i < 5; i++)
			{
				// The texture of the GLSL set is the one image that carries the sampler with it.
				const bool combined = !hlsl && i == 0;
				image(pixel, first_image + i, combined ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : IMAGE, images[i]->view,
					combined ? src.sampler : VK_NULL_HANDLE);
			}

			// The colour comes first and the depth follows it, four bytes a pixel: 4096 and 4096
			// bytes for RGBA8.
			const size_t colour_bytes = size_t(W) * H * bpp;
			Buffer down = Raw().MakeBuffer(colour_bytes + (out.depth ? size_t(W) * H * 4 : 0), VK_BUFFER_USAGE_TRANSFER_DST_BIT);
			Raw().SubmitAndWait([&](VkCommandBuffer cb) {
				VkClearValue clear[2] = {};
				// Four different values, so pixels left alone are told from black ones and a
				// swapped channel shows.
				clear[0].color = {{0.25f, 0.5f, 0.75f, 0.125f}};
				clear[1].depthStencil = {0.375f, 0};
				VkRenderPassBeginInfo rbi = {};
				rbi.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
				rbi.renderPass = rp;
				rbi.framebuffer = fb;
				rbi.renderArea = {{0, 0}, {W, H}};
				rbi.clearValueCount = out.depth ? 2 : 1;
				rbi.pClearValues = clear;
				vkCmdBeginRenderPass(cb, &rbi, VK_SUBPASS_CONTENTS_INLINE);
				vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
				const VkViewport vp = {0.0f, 0.0f, static_cast<float>(W), static_cast<float>(H), 0.0f, 1.0f};
				const VkRect2D sc = {{0, 0}, {W, H}};
				vkCmdSetViewport(cb, 0, 1, &vp);
				vkCmdSetScissor(cb, 0, 1, &sc);
				vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, static_cast<u32>(ds.size()), ds.data(), 0, nullptr);
				if (!hlsl)
					vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(expand_base), expand_base);
				// The offset steps over the leading vertices, so index 0 meets the first real one.
				if (c.expand == Expand::None)
				{
					const VkDeviceSize offset = base * sizeof(GSVertex);
					vkCmdBindVertexBuffers(cb, 0, 1, &vb.buffer, &offset);
				}
				// This expansion is not indexed: the shader works out the triangle and reads its
				// three indices from the storage buffer. Each source triangle takes 39 vertices,
				// so six indices make 78, and none make an empty draw.
				if (c.expand == Expand::TriangleAA1)
					vkCmdDraw(cb, 39 * static_cast<u32>(indices.size() / 3), 1, 0, 0);
				else
				{
					vkCmdBindIndexBuffer(cb, ib.buffer, 0, VK_INDEX_TYPE_UINT16);
					// With an empty list the count is 0 and the target keeps its clear colour,
					// which the test uses as its picture of nothing drawn.
					vkCmdDrawIndexed(cb, static_cast<u32>(indices.size()), 1, 0, 0, 0);
				}
				vkCmdEndRenderPass(cb);
				VkBufferImageCopy copy = {};
				copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
				copy.imageExtent = {W, H, 1};
				vkCmdCopyImageToBuffer(cb, target.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, down.buffer, 1, &copy);
				if (out.depth)
				{
					// The same region again, placed behind the colour bytes, where Differences()
					// meets it as further rows.
					copy.bufferOffset = colour_bytes;
					copy.imageSubresource.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
					vkCmdCopyImageToBuffer(cb, depth.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, down.buffer, 1, &copy);
				}
			});

			// The bytes are copied out before the buffer goes. The submission has been waited for,
			// so nothing below is still in use by the queue.
			const std::vector<u8> bytes = ReadBack(down, colour_bytes + (out.depth ? size_t(W) * H * 4 : 0));
			for (Buffer* b : {&down, &vs_cb, &ps_cb, &ex_cb, &vb, &ib})
				Raw().Free(*b);
			vkDestroyDescriptorPool(setup.device, dp, nullptr);
			vkDestroyPipeline(setup.device, pipeline, nullptr);
			vkDestroyPipelineLayout(setup.device, layout, nullptr);
			for (VkDescriptorSetLayout l : dsls)
				vkDestroyDescriptorSetLayout(setup.device, l, nullptr);
			vkDestroyFramebuffer(setup.device, fb, nullptr);
			vkDestroyRenderPass(setup.device, rp, nullptr);
			Raw().Free(target);
			if (out.depth)
				Raw().Free(depth);
			return bytes;
		}
	};

	// For each case the GLSL draw is the reference, and the HLSL draw is compared with it twice,
	// once for each placing of the registers. The sources are shared by the cases, while modules
	// are built and destroyed per case.
	TEST_F(TfxShadersLavapipe, HLSLSelectorsDrawTheGLSLPixels)
	{
		std::string hlsl, glsl;
		OpenWithTexts("shaders/dx11/tfx.fx", "shaders/vulkan/tfx.glsl", hlsl, glsl);
		// A skip or a fatal failure inside the helper returns from the helper alone, so the test
		// has to ask and leave by itself.
		if (IsSkipped() || HasFatalFailure())
			return;

		// A fixed seed gives the same images in each run, so a difference can be reproduced.
		std::mt19937 rng(69);
		const auto random_bytes = [&](size_t n) {
			std::vector<u8> b(n);
			for (u8& x : b)
				x = static_cast<u8>(rng());
			return b;
		};
		Sources src;
		const std::vector<u8> tex = random_bytes(TW * TH * 4), pal = random_bytes(256 * 4), rt = random_bytes(W * H * 4);
		std::vector<float> depths(W * H), prims(W * H);
		// The top 24 bits times 2 to the -24 give a value from 0 up to but not including 1, which
		// a float holds exactly.
		for (float& f : depths)
			f = static_cast<float>(rng() >> 8) * 0x1p-24f;
		// IDs 0, 1 or 2 against the primitives 0 and 1 of the triangle shape, so the stored ID can
		// be below, equal to or above the one drawn.
		for (float& f : prims)
			f = static_cast<float>(rng() % 3);
		src.tex = Upload(VK_FORMAT_R8G8B8A8_UNORM, TW, TH, tex.data(), static_cast<u32>(tex.size()));
		src.pal = Upload(VK_FORMAT_R8G8B8A8_UNORM, 256, 1, pal.data(), static_cast<u32>(pal.size()));
		src.rt = Upload(VK_FORMAT_R8G8B8A8_UNORM, W, H, rt.data(), static_cast<u32>(rt.size()));
		src.primid = Upload(VK_FORMAT_R32_SFLOAT, W, H, prims.data(), W * H * 4);
		src.depth = Upload(VK_FORMAT_R32_SFLOAT, W, H, depths.data(), W * H * 4);
		src.sampler = MakePointSampler(VK_SAMPLER_ADDRESS_MODE_REPEAT);
		ASSERT_NE(src.sampler, VK_NULL_HANDLE);

		// The version line must stand before any other code, so each shader is put together as
		// this head, the macros of its stage and then the file's text.
		const std::string glsl_head = "#version 460 core\n#extension GL_EXT_samplerless_texture_functions : require\n#define DISABLE_TEXTURE_BARRIER 1\n";
		for (const TfxCase& c : kCases)
		{
			SCOPED_TRACE(c.name);
			std::vector<u16> indices;
			const std::vector<GSVertex> verts = Vertices(c, indices);
			// The fringed triangles keep the indices of the shape, since their shader reads them
			// from the buffer; the other expansions get a list in place of their empty one.
			if (c.expand != Expand::None && c.expand != Expand::TriangleAA1)
				indices = ExpandIndices(c, static_cast<u32>(verts.size()));
			const std::map<std::string, int> ps = Switches(c);
			const u32 vs_fields[4][2] = {{c.fst, 0}, {1, 0}, {c.iip, 0}, {static_cast<u32>(c.expand), 0}};
			const char* vs_names[4] = {"VS_FST", "VS_TME", "VS_IIP", "VS_EXPAND"};

			std::string glsl_vs = glsl_head + "#define VERTEX_SHADER 1\n#define VS_POINT_SIZE 0\n#define VS_PROVOKING_VERTEX_LAST 0\n";
			// Vulkan's clip space has Y pointing down where Direct3D's points up, hence the
			// inversion for HLSL. The storage shift of 30 puts t0 at 30 and t5 at 35, where Draw()
			// binds the vertices and the indices.
			std::vector<std::string> hlsl_vs = {"-D", "-e", c.expand == Expand::None ? "vs_main" : "vs_main_expand", "--auto-map-locations", "--invert-y",
				"--shift-UBO-binding", "vert", "0", "--shift-ssbo-binding", "vert", "30", "-DVERTEX_SHADER=1"};
			for (int i = 0; i < 4; i++)
			{
				glsl_vs += fmt::format("#define {} {}\n", vs_names[i], vs_fields[i][0]);
				hlsl_vs.push_back(fmt::format("-D{}={}", vs_names[i], vs_fields[i][0]));
			}
			std::string glsl_fs = glsl_head + "#define FRAGMENT_SHADER 1\n";
			// Both stages share one descriptor set, so the pixel stage's registers are moved clear
			// of the vertex stage's: b0 to 2, t0 to 10 and s0 to 20. The numbers must agree with
			// the layout in Draw().
			std::vector<std::string> hlsl_fs = {"-D", "-e", "ps_main", "--auto-map-locations", "--shift-UBO-binding", "frag", "2",
				"--shift-texture-binding", "frag", "10", "--shift-sampler-binding", "frag", "20", "-DPIXEL_SHADER=1"};
			for (const auto& [name, value] : ps)
			{
				glsl_fs += fmt::format("#define {} {}\n", name, value);
				hlsl_fs.push_back(fmt::format("-D{}={}", name, value));
			}
			// The same text as the Direct3D 12 device compiles it, its registers placed as its root signature has them.
			std::vector<std::string> hlsl12_vs = hlsl_vs, hlsl12_fs = hlsl_fs;
			hlsl12_vs.push_back("-DDX12=1");
			hlsl12_fs.push_back("-DDX12=1");
			// Element 6 is the "2" after --shift-UBO-binding and "frag". With 0 in its place,
			// register b1 stays at binding 1. An option put in before it would move the element.
			hlsl12_fs[6] = "0";
			// Vertex and pixel module in turn: 0 and 1 for plain HLSL, 2 and 3 for GLSL, 4 and 5
			// for HLSL with the Direct3D 12 registers. The draws below pick them by these numbers.
			const VkShaderModule modules[6] = {Module(CompileShader(hlsl, "vert", hlsl_vs)), Module(CompileShader(hlsl, "frag", hlsl_fs)),
				Module(CompileShader(glsl_vs + glsl, "vert", {"--target-env", "vulkan1.1"})), Module(CompileShader(glsl_fs + glsl, "frag", {"--target-env", "vulkan1.1"})),
				Module(CompileShader(hlsl, "vert", hlsl12_vs)), Module(CompileShader(hlsl, "frag", hlsl12_fs))};
			// With a module lacking, the case is not drawn, but the modules that were made are
			// still destroyed and the loop goes on.
			if (std::all_of(std::begin(modules), std::end(modules), [](VkShaderModule m) { return m != VK_NULL_HANDLE; }))
			{
				// These two modes write a primitive ID instead of a colour, which needs the float
				// target. PS_DATE 3 and 5 draw colour as usual.
				const bool primid = ps.at("PS_DATE") == 1 || ps.at("PS_DATE") == 2;
				const Target out = primid ? Target{VK_FORMAT_R32_SFLOAT, 4, c.depth} :
								   ps.at("PS_COLCLIP_HW") ? Target{VK_FORMAT_R16G16B16A16_UNORM, 8, c.depth} :
															Target{VK_FORMAT_R8G8B8A8_UNORM, 4, c.depth};
				const std::vector<u8> from_glsl = Draw(false, false, modules[2], modules[3], c, verts, indices, src, out);
				// Equal, and the draw left its mark on the cleared target.
				const u32 step = out.depth ? 4 : out.bpp;
				// One step of a byte at most, and just for cases marked between_steps; the others
				// must match exactly.
				const int tolerance = c.between_steps ? 1 : 0;
				EXPECT_EQ(Differences(Draw(true, false, modules[0], modules[1], c, verts, indices, src, out), from_glsl, step, tolerance), "");
				EXPECT_EQ(Differences(Draw(true, true, modules[4], modules[5], c, verts, indices, src, out), from_glsl, step, tolerance), "")
					<< "Direct3D 12 registers";
				// The same draw without indices leaves the bare clear. If it equals the reference,
				// the case drew nothing visible, and matching images would have proved nothing.
				EXPECT_NE(from_glsl, Draw(false, false, modules[2], modules[3], c, verts, {}, src, out)) << "nothing drawn";
			}
			for (VkShaderModule m : modules)
				if (m)
					vkDestroyShaderModule(setup.device, m, nullptr);
		}

		// The sources outlive the loop, as every case reads them, and are released once the last
		// draw is done.
		for (Image* im : {&src.tex, &src.pal, &src.rt, &src.primid, &src.depth})
			Raw().Free(*im);
		vkDestroySampler(setup.device, src.sampler, nullptr);
	}
} // namespace
