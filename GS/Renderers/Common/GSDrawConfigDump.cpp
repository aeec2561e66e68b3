// The text dump of one hardware draw configuration.

#include "GS/Renderers/Common/GSDrawConfig.h"

#include "GS/Util/GSUtil.h"

#include "common/FileUtil.h"

#include <fmt/format.h>

#include <cstdio>
#include <iterator>

namespace
{
	// Looks up a value's name in a table whose length is deduced from the array, so an index past
	// the end gives the fallback text instead of reading beyond it. The result points to static
	// text and needs no freeing.
	template <size_t N>
	const char* Name(const char* const (&names)[N], u32 v, const char* other = "Unknown")
	{
		return v < N ? names[v] : other;
	}

	// The tables are indexed by raw value, so entries must stay in the order of the enumerators or
	// field values they name. A new enumerator without an entry prints as Unknown.
	constexpr const char* s_topology[] = {"Point", "Line", "Triangle"};
	constexpr const char* s_texHazard[] = {"NONE", "RT", "DEPTH"};
	constexpr const char* s_dstAlpha[] = {"Off", "Stencil", "StencilOne", "PrimIDTracking", "Full"};
	constexpr const char* s_datm[] = {"DATM0", "DATM1", "DATM0_RTA_CORRECTION", "DATM1_RTA_CORRECTION"};
	constexpr const char* s_colclip[] = {"NoModify", "ConvertOnly", "ResolveOnly", "ConvertAndResolve", "EarlyResolve"};
	constexpr const char* s_expand[] = {"None", "Point", "Line", "Sprite", "LineAA1", "TriangleAA1"};
	constexpr const char* s_triln[] = {"Nearest", "Linear", "Nearest_Mipmap_Nearest", "Nearest_Mipmap_Linear", "Linear_Mipmap_Nearest",
		"Linear_Mipmap_Linear"};
	// Differs from the next table just at 0: a multi-pass value of 0 prints as Unknown, while the
	// pixel shader's 0 prints as Off.
	constexpr const char* s_blendHw[] = {"Unknown", "SRC_ONE_DST_FACTOR", "SRC_ALPHA_DST_FACTOR", "SRC_DOUBLE", "SRC_HALF_ONE_DST_FACTOR",
		"SRC_INV_DST_BLEND_HALF", "INV_SRC_DST_BLEND_HALF", "Unknown"};
	constexpr const char* s_psBlendHw[] = {"Off", "SRC_ONE_DST_FACTOR", "SRC_ALPHA_DST_FACTOR", "SRC_DOUBLE", "SRC_HALF_ONE_DST_FACTOR",
		"SRC_INV_DST_BLEND_HALF", "INV_SRC_DST_BLEND_HALF", "Unknown"};
	// Must have as many entries as s_psBlendHw. WritePS picks one of the two with a conditional
	// expression, and only arrays of equal type stay arrays there, which Name needs to deduce the
	// length.
	constexpr const char* s_psBlendMix[] = {"Off", "BMIX1_ALPHA_HIGH_ONE", "BMIX1_SRC_HALF", "BMIX2_OVERFLOW", "INVALID (Blend Mix)",
		"INVALID (Blend Mix)", "INVALID (Blend Mix)", "Unknown"};
	constexpr const char* s_dstFmt[] = {"32bit", "24bit", "16bit", "Unknown"};
	constexpr const char* s_depthFmt[] = {"None", "32bit", "16bit", "RGBA"};
	constexpr const char* s_date[] = {"Off", "PrimID Init DATM=0", "PrimID Init DATM=1", "PrimID Main", "Unknown", "Barrier DATM=0",
		"Barrier DATM=1", "Unknown"};
	constexpr const char* s_atst[] = {"NONE", "LEQUAL", "GEQUAL", "EQUAL", "NOTEQUAL", "UNKNOWN", "UNKNOWN", "UNKNOWN"};
	constexpr const char* s_afail[] = {"KEEP", "FB_ONLY", "ZB_ONLY", "RGB_ONLY", "RGB_ONLY_DSB", "RGB_ONLY_SW_Z", "UNKNOWN", "UNKNOWN"};
	constexpr const char* s_blendABD[] = {"Cs", "Cd", "0", "Unknown"};
	constexpr const char* s_blendC[] = {"As", "Ad", "Af", "Unknown"};
	// Seven names for a three-bit field, so 7 falls through to Unknown.
	constexpr const char* s_channel[] = {"None", "FetchRed", "FetchGreen", "FetchBlue", "FetchAlpha", "FetchRGB", "FetchGXBY"};
	constexpr const char* s_dither[] = {"None", "Standard", "ReciprocalScaled"};
	constexpr const char* s_aa1[] = {"NONE", "LINE", "TRIANGLE", "TRIANGLE_SW_Z"};
	constexpr const char* s_rovDepth[] = {"NONE", "READ_WRITE", "READ_ONLY", "Unknown"};
	// Sixteen entries cover the full range of the four-bit factor fields in BlendState.
	constexpr const char* s_blendFactors[] = {"Cs", "(1 - Cs)", "Cd", "(1 - Cd)", "Cs1", "(1 - Cs1)", "As", "(1 - As)", "Ad", "(1 - Ad)",
		"As1", "(1 - As1)", "Cf", "(1 - Cf)", "1", "0"};

	// Lines indented by tabs, one level per open section.
	class LineWriter
	{
	public:
		// Text gathers here and reaches the file in one write at the end of DumpDrawConfig.
		fmt::memory_buffer buf;
		u32 indent = 0;

		// The format text is checked against the arguments at compile time, so it must be a
		// constant; text known only at run time goes in as an argument, as Section does with its
		// header.
		template <typename... T>
		void Line(fmt::format_string<T...> f, T&&... args)
		{
			for (u32 i = 0; i < indent; i++)
				buf.push_back('\t');
			fmt::format_to(std::back_inserter(buf), f, std::forward<T>(args)...);
			buf.push_back('\n');
		}
		// These helpers take bare pointers and check no length: the caller must pass at least two
		// values to Pair and four to Vec4 or Int4.
		void Pair(const char* key, const float* v) { Line("{}: [{}, {}]", key, v[0], v[1]); }
		void Vec4(const char* key, const float* v) { Line("{}: [{}, {}, {}, {}]", key, v[0], v[1], v[2], v[3]); }
		void Int4(const char* key, const s32* v) { Line("{}: [{}, {}, {}, {}]", key, v[0], v[1], v[2], v[3]); }
		void Rect(const char* key, const GSRect& r) { Line("{}: [{}, {}, {}, {}]", key, r.left, r.top, r.right, r.bottom); }

		// Writes the header at the current level and runs the body one level deeper. Sections nest
		// because the body may call Section again on the same writer.
		template <typename F>
		void Section(const char* header, F&& body)
		{
			Line("{}", header);
			indent++;
			// The level is restored by a destructor, so it drops back even if the body leaves by
			// an exception.
			struct Restore
			{
				u32& level;
				~Restore() { level--; }
			} restore{indent};
			body();
		}
	};

	// Serves both the main selector and the one in the alpha second pass, so a field added here
	// shows up in both sections.
	void WritePS(LineWriter& w, const GSDrawConfig::PSSelector& p)
	{
		w.Line("aem_fmt: {}", u32(p.aem_fmt));
		w.Line("pal_fmt: {}", u32(p.pal_fmt));
		// The number follows the name so that values sharing a name can still be told apart: 3
		// prints as Unknown (3).
		w.Line("dst_fmt: {} ({})", Name(s_dstFmt, p.dst_fmt), u32(p.dst_fmt));
		w.Line("depth_fmt: {} ({})", Name(s_depthFmt, p.depth_fmt), u32(p.depth_fmt));
		w.Line("aem: {}", u32(p.aem));
		w.Line("fba: {}", u32(p.fba));
		w.Line("fog: {}", u32(p.fog));
		w.Line("iip: {}", u32(p.iip));
		w.Line("date: {} ({})", Name(s_date, p.date), u32(p.date));
		w.Line("atst: {} ({})", Name(s_atst, p.atst), u32(p.atst));
		w.Line("afail: {} ({})", Name(s_afail, p.afail), u32(p.afail));
		w.Line("fst: {}", u32(p.fst));
		w.Line("tfx: {}", u32(p.tfx));
		w.Line("tcc: {} ({})", GSUtil::GetTCCName(p.tcc), u32(p.tcc));
		w.Line("wms: {} ({})", GSUtil::GetWMName(p.wms), u32(p.wms));
		w.Line("wmt: {} ({})", GSUtil::GetWMName(p.wmt), u32(p.wmt));
		w.Line("adjs: {}", u32(p.adjs));
		w.Line("adjt: {}", u32(p.adjt));
		w.Line("ltf: {}", u32(p.ltf));
		w.Line("shuffle: {}", u32(p.shuffle));
		w.Line("shuffle_same: {}", u32(p.shuffle_same));
		w.Line("real16src: {}", u32(p.real16src));
		w.Line("process_ba: {}", u32(p.process_ba));
		w.Line("process_rg: {}", u32(p.process_rg));
		w.Line("shuffle_across: {}", u32(p.shuffle_across));
		w.Line("write_rg: {}", u32(p.write_rg));
		w.Line("fbmask: {}", u32(p.fbmask));
		// Spells out the blend formula from four two-bit selectors. Values 0, 1, 0, 1 print as (Cs
		// - Cd) * As + Cd; a 2 means the constant 0 for a, b and d but Af for c.
		w.Line("blend: ({} - {}) * {} + {}", Name(s_blendABD, p.blend_a), Name(s_blendABD, p.blend_b), Name(s_blendC, p.blend_c),
			Name(s_blendABD, p.blend_d));
		w.Line("fixed_one_a: {}", u32(p.fixed_one_a));
		// The meaning of blend_hw depends on blend_mix: value 1 is SRC_ONE_DST_FACTOR when
		// blend_mix is 0 and BMIX1_ALPHA_HIGH_ONE otherwise.
		w.Line("blend_hw: {} ({})", Name(p.blend_mix ? s_psBlendMix : s_psBlendHw, p.blend_hw), u32(p.blend_hw));
		w.Line("a_masked: {}", u32(p.a_masked));
		w.Line("colclip_hw: {}", u32(p.colclip_hw));
		w.Line("rta_correction: {}", u32(p.rta_correction));
		w.Line("rta_source_correction: {}", u32(p.rta_source_correction));
		w.Line("colclip: {}", u32(p.colclip));
		w.Line("blend_mix: {}", u32(p.blend_mix));
		w.Line("round_inv: {}", u32(p.round_inv));
		w.Line("pabe: {}", u32(p.pabe));
		w.Line("no_color: {}", u32(p.no_color));
		w.Line("no_color1: {}", u32(p.no_color1));
		w.Line("channel: {} ({})", Name(s_channel, p.channel), u32(p.channel));
		w.Line("dither: {} ({})", Name(s_dither, p.dither), u32(p.dither));
		w.Line("dither_adjust: {}", u32(p.dither_adjust));
		w.Line("zclamp: {}", u32(p.zclamp));
		w.Line("tcoffsethack: {}", u32(p.tcoffsethack));
		w.Line("depth_palette_low: {}", u32(p.depth_palette_low));
		w.Line("depth_palette_high: {}", u32(p.depth_palette_high));
		w.Line("tex_is_fb: {}", u32(p.tex_is_fb));
		w.Line("automatic_lod: {}", u32(p.automatic_lod));
		w.Line("manual_lod: {}", u32(p.manual_lod));
		w.Line("point_sampler: {}", u32(p.point_sampler));
		w.Line("region_rect: {}", u32(p.region_rect));
		w.Line("scanmsk: {} ({})", GSUtil::GetSCANMSKName(p.scanmsk), u32(p.scanmsk));
		w.Line("aa1: {} ({})", Name(s_aa1, p.aa1), u32(p.aa1));
		w.Line("abe: {}", u32(p.abe));
		w.Line("sw_aniso: {}", u32(p.sw_aniso));
		w.Line("rov_color: {}", u32(p.rov_color));
		w.Line("rov_depth: {} ({})", Name(s_rovDepth, p.rov_depth), u32(p.rov_depth));
		w.Line("ztst: {} ({})", GSUtil::GetZTSTName(p.ztst), u32(p.ztst));
		w.Line("zfloor: {}", u32(p.zfloor));
	}

	void WriteDepth(LineWriter& w, const GSDrawConfig::DepthStencilSelector& d)
	{
		w.Line("ztst: {} ({})", GSUtil::GetZTSTName(d.ztst), u32(d.ztst));
		w.Line("zwe: {}", u32(d.zwe));
		w.Line("date: {}", u32(d.date));
		w.Line("date_one: {}", u32(d.date_one));
	}

	// Prints the state as readable equations. With op 0, source factor 6 and destination factor 7,
	// the colour line reads Cs * As + Cd * (1 - As).
	void WriteBlend(LineWriter& w, const GSDrawConfig::BlendState& b)
	{
		w.Line("enable: {}", static_cast<bool>(b.enable));
		w.Line("constant_enable: {}", static_cast<bool>(b.constant_enable));
		w.Line("constant: {}", u32(b.constant));
		const char* src = GSDevice::BlendFactorName(static_cast<u8>(b.src_factor));
		const char* dst = GSDevice::BlendFactorName(static_cast<u8>(b.dst_factor));
		// Op 2 is the reversed subtraction, so the destination term comes first. Any op above 2
		// prints Unknown in the operator's place.
		if (b.op == 2)
			w.Line("{}: Cd * {} - Cs * {}", "equation", dst, src);
		else
			w.Line("{}: Cs * {} {} Cd * {}", "equation", src, b.op == 0 ? "+" : b.op == 1 ? "-" : "Unknown", dst);
		// The state holds one op, used for colour; the alpha equation has factors of its own and
		// is printed as an addition.
		w.Line("{}: Cs * {} {} Cd * {}", "equation_alpha", GSDevice::BlendFactorName(static_cast<u8>(b.src_factor_alpha)), "+",
			GSDevice::BlendFactorName(static_cast<u8>(b.dst_factor_alpha)));
	}
} // namespace

// Gives code outside this namespace access to the factor table; a value above 15 gives Unknown.
const char* GSDevice::BlendFactorName(u8 factor)
{
	return Name(s_blendFactors, factor);
}

// Writes the general fields unconditionally and then one section for each flag set. The flags
// choose what is printed, not what the draw uses, so a disabled second pass is still written out
// if asked for.
void GSDevice::DumpDrawConfig(const GSDrawConfig& c, const std::string& path, bool ps, bool vs, bool blend, bool depth, bool sampler,
	bool alpha_second_pass, bool blend_multi_pass, bool cb_vs, bool cb_ps)
{
	// The file is opened before any text is built, so a path that cannot be opened costs nothing
	// more and returns silently. Mode w replaces an existing file.
	FileUtil::ManagedCFilePtr fp = FileUtil::OpenManagedFile(path, "w", nullptr);
	if (!fp)
		return;

	LineWriter w;
	// Scoped enumerators do not convert to integers by themselves, and both the table lookup and
	// the printed number need one.
	const u32 topology = static_cast<u32>(c.topology);
	w.Line("topology: {} ({})", Name(s_topology, topology), topology);
	w.Line("require_one_barrier: {}", c.require_one_barrier);
	w.Line("require_full_barrier: {}", c.require_full_barrier);
	w.Rect("drawarea", c.drawarea);
	w.Rect("samplearea", c.samplearea);
	w.Line("tex_hazard: {}", Name(s_texHazard, static_cast<u32>(c.tex_hazard)));
	w.Line("destination_alpha: {} ({})", Name(s_dstAlpha, static_cast<u32>(c.destination_alpha)), static_cast<u32>(c.destination_alpha));
	w.Line("datm: {} ({})", Name(s_datm, c.datm), u32(c.datm));
	w.Line("line_expand: {}", c.line_expand);
	// Keeps the four channel bits and drops the padding; the default mask prints as 0xf.
	w.Line("colormask: 0x{:x}", u32(c.colormask.wrgba & 0xF));
	w.Line("colclip_mode: {}", Name(s_colclip, static_cast<u32>(c.colclip_mode)));
	// Doubled braces print as single ones. FBP is padded to four hex digits and FBMSK to eight, so
	// values line up between dumps.
	w.Line("colclip_frame: {{ FBP: 0x{:04x}, FBW: {}, PSM: {}, FBMSK: 0x{:08x} }}", u32(c.colclip_frame.FBP), u32(c.colclip_frame.FBW),
		GSUtil::GetPSMName(static_cast<u32>(c.colclip_frame.PSM)), u32(c.colclip_frame.FBMSK));
	w.Rect("colclip_update_area", c.colclip_update_area);
	if (ps)
		w.Section("ps:", [&] { WritePS(w, c.ps); });
	if (vs)
	{
		// The lambda captures by reference, which holds because Section runs it before returning.
		w.Section("vs:", [&] {
			w.Line("fst: {}", u32(c.vs.fst));
			w.Line("tme: {}", u32(c.vs.tme));
			w.Line("iip: {}", u32(c.vs.iip));
			w.Line("point_size: {}", u32(c.vs.point_size));
			w.Line("expand: {} ({})", Name(s_expand, c.vs.expand), u32(c.vs.expand));
		});
	}
	if (blend)
		w.Section("blend:", [&] { WriteBlend(w, c.blend); });
	if (sampler)
	{
		w.Section("sampler:", [&] {
			w.Line("tau: {}", u32(c.sampler.tau));
			w.Line("tav: {}", u32(c.sampler.tav));
			w.Line("biln: {}", u32(c.sampler.biln));
			w.Line("triln: {} ({})", Name(s_triln, c.sampler.triln), u32(c.sampler.triln));
			w.Line("lodclamp: {}", u32(c.sampler.lodclamp));
		});
	}
	if (depth)
		w.Section("depth:", [&] { WriteDepth(w, c.depth); });
	if (alpha_second_pass)
	{
		const GSDrawConfig::AlphaSecondPass& a = c.alpha_second_pass;
		// The inner sections sit one level below this one, so their fields are indented by two
		// tabs and do not mix with the top-level ps section.
		w.Section("alpha_second_pass:", [&] {
			w.Line("enable: {}", a.enable);
			w.Line("require_one_barrier: {}", a.require_one_barrier);
			w.Line("require_full_barrier: {}", a.require_full_barrier);
			w.Line("colormask: 0x{:x}", u32(a.colormask.wrgba & 0xF));
			w.Line("ps_aref: {}", a.ps_aref);
			w.Section("ps:", [&] { WritePS(w, a.ps); });
			w.Section("dss:", [&] { WriteDepth(w, a.depth); });
		});
	}
	if (blend_multi_pass)
	{
		const GSDrawConfig::BlendMultiPass& m = c.blend_multi_pass;
		w.Section("blend_multi_pass:", [&] {
			w.Line("enable: {}", m.enable);
			w.Line("no_color1: {}", u32(m.no_color1));
			// Uses the multi-pass table, where 0 has no name of its own.
			w.Line("blend_hw: {} ({})", Name(s_blendHw, m.blend_hw), u32(m.blend_hw));
			w.Line("dither: {}", u32(m.dither));
			w.Section("blend:", [&] { WriteBlend(w, m.blend); });
		});
	}
	if (cb_vs)
	{
		const GSDrawConfig::VSConstantBuffer& v = c.cb_vs;
		w.Section("cb_vs:", [&] {
			w.Pair("vertex_scale", v.vertex_scale);
			w.Pair("vertex_offset", v.vertex_offset);
			w.Pair("texture_scale", v.texture_scale);
			w.Pair("texture_offset", v.texture_offset);
			w.Pair("point_size", v.point_size);
			w.Line("max_depth: {}", v.max_depth);
			w.Line("line_aa1_width: {}", v.line_aa1_width);
		});
	}
	// The vertex constants are held by value, but the pixel constants are a pointer that is null
	// by default, so the section is left out when none are attached.
	if (cb_ps && c.cb_ps)
	{
		const GSDrawConfig::PSConstantBuffer& p = *c.cb_ps;
		w.Section("cb_ps:", [&] {
			w.Vec4("FogColor_AREF", p.FogColor_AREF);
			w.Vec4("WH", p.WH);
			w.Vec4("TA_MaxDepth_Af", p.TA_MaxDepth_Af);
			// The mask words are signed, so one with every bit set prints as -1.
			w.Int4("FbMask", p.FbMask);
			w.Vec4("HalfTexel", p.HalfTexel);
			w.Vec4("MinMax", p.MinMax);
			w.Vec4("LODParams", p.LODParams);
			w.Vec4("STRange", p.STRange);
			w.Int4("ChannelShuffle", p.ChannelShuffle);
			w.Pair("ChannelShuffleOffset", p.ChannelShuffleOffset);
			w.Pair("TCOffsetHack", p.TCOffsetHack);
			w.Pair("STScale", p.STScale);
			// Each row of the 4x4 matrix is passed as a pointer to its four floats and gets a line
			// of its own.
			w.Vec4("DitherMatrix_0", p.DitherMatrix[0]);
			w.Vec4("DitherMatrix_1", p.DitherMatrix[1]);
			w.Vec4("DitherMatrix_2", p.DitherMatrix[2]);
			w.Vec4("DitherMatrix_3", p.DitherMatrix[3]);
			w.Vec4("ScaleFactor", p.ScaleFactor);
			w.Line("LineCovScale: {}", p.LineCovScale);
		});
	}
	// Writes by explicit length, because the buffer is not null-terminated.
	std::fwrite(w.buf.data(), 1, w.buf.size(), fp.get());
}
