// The device-independent front ends of the post-processing chain and the
// StretchRect wrappers. The backends do the pixel work.

#include "GS/Renderers/Common/GSDevice.h"

#include "GS/Util/GSConfig.h"

#include "common/Log.h"
#include "common/TextUtil.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace
{
	// The conversion between two formats when no texture cache chooses one.
	ShaderConvert ConvertShaderForFormats(GSTexture::Format src, GSTexture::Format dst)
	{
		const bool dstDepth = dst == GSTexture::Format::DepthStencil || dst == GSTexture::Format::Float32;
		// Only colour and the two depth formats can be destinations; a PrimID destination, for
		// one, ends here as Invalid.
		if (dst != GSTexture::Format::Color && !dstDepth)
			return ShaderConvert::Invalid;
		switch (src)
		{
			case GSTexture::Format::Color: return dstDepth ? ShaderConvert::RGBA8_TO_DEPTH32 : ShaderConvert::COPY;
			case GSTexture::Format::DepthStencil:
			case GSTexture::Format::Float32: return dstDepth ? ShaderConvert::DEPTH_COPY : ShaderConvert::DEPTH32_TO_RGBA8;
			case GSTexture::Format::PrimID: return ShaderConvert::PRIMID_TO_RGBA8;
			default: return ShaderConvert::Invalid;
		}
	}

	ShaderConvertSelector SelectorForFormats(GSTexture::Format src, GSTexture::Format dst, u8 mask)
	{
		const ShaderConvert shader = ConvertShaderForFormats(src, dst);
		// DEPTH_COPY is tested by itself and the others by an enumerator range, so this depends on
		// the declaration order of ShaderConvert. A Float32 destination takes the same depth
		// shaders but leaves the flag false, as it is not a depth-stencil texture.
		const bool writesDepth = (shader == ShaderConvert::DEPTH_COPY ||
									 (shader >= ShaderConvert::RGBA8_TO_DEPTH32 && shader <= ShaderConvert::DEPTH32_TO_DEPTH24)) &&
								 dst == GSTexture::Format::DepthStencil;
		return ShaderConvertSelector(shader, mask, writesDepth);
	}

	// By the pixels' bit depths; a pair of depths no shader converts (a 16-bit
	// depth copy) is left to the formats.
	ShaderConvertSelector SelectorForDepths(GSTexture::Format src, GSTexture::Format dst, int sbits, int dbits, u8 mask)
	{
		// Two depth textures with 16 destination bits come back from here as Invalid, and the
		// formats alone then give DEPTH_COPY. That second path passes the caller's mask on
		// unchanged, while the first keeps it just for colour to colour.
		const ShaderConvertSelector sel = SelectConvertSelector(src, dst, static_cast<u32>(sbits), static_cast<u32>(dbits), mask);
		return sel.Shader() != ShaderConvert::Invalid ? sel : SelectorForFormats(src, dst, mask);
	}

	// Point sampling for colour-to-depth conversions.
	bool AdjustLinear(ShaderConvertSelector sel, bool linear)
	{
		return linear && !IsColorToDepthShader(sel.Shader());
	}

	// Float to half with the mantissa truncated, as the sharpening setup packs it.
	u16 FloatToHalfTruncated(float f)
	{
		const u32 u = std::bit_cast<u32>(f);
		const u32 sign = (u >> 16) & 0x8000;
		// Moves the exponent from bias 127 to bias 15. For -0.125 the stored exponent 124 becomes
		// 12 and the mantissa is zero, so the result is 0x8000 | (12 << 10) = 0xB000.
		const int exp = static_cast<int>((u >> 23) & 0xFF) - 127 + 15;
		const u32 mant = u & 0x7FFFFF;
		if (exp <= 0)
		{
			// Too small even for a subnormal half, so just the sign is left. The early return also
			// keeps the shift count 14 - exp below 32, past which the shift would be undefined.
			if (exp < -10)
				return static_cast<u16>(sign);
			// A subnormal half has no implied leading one, so that bit is added to the mantissa
			// before the shift: exponent 0 shifts by 14, and -9 shifts by 23 and leaves 1.
			return static_cast<u16>(sign | ((mant | 0x800000) >> (14 - exp)));
		}
		// Overflow, infinity and NaN all end as infinity, because the mantissa is dropped.
		if (exp >= 31)
			return static_cast<u16>(sign | 0x7C00);
		return static_cast<u16>(sign | (static_cast<u32>(exp) << 10) | (mant >> 13));
	}
} // namespace

void GSDevice::ClearCurrent()
{
	// m_current only borrows one of the textures freed below, so it is cleared and not deleted.
	// While it is null, ShadeBoost, FXAA and ResizeToIntegerMultiple return at once.
	m_current = nullptr;
	delete m_merge;
	m_merge = nullptr;
	for (GSTexture*& t : m_weavebob_targets)
	{
		delete t;
		t = nullptr;
	}
	delete m_blend;
	m_blend = nullptr;
	delete m_cas;
	m_cas = nullptr;
}

// Makes *t a w by h texture whose old contents are not kept. The type and format follow the old
// texture, or are a colour render target when there is none. On failure *t still holds the old
// texture.
bool GSDevice::ResizeTexture(GSTexture** t, int w, int h)
{
	GSTexture* old = *t;
	if (old && old->GetWidth() == w && old->GetHeight() == h)
	{
		// The size already fits, so the texture stays and its contents are declared disposable,
		// which suits callers that redraw the whole target.
		old->SetState(GSTexture::State::Invalidated);
		return true;
	}
	GSTexture* created = AcquirePooledTexture(old ? old->GetType() : GSTexture::Type::RenderTarget, w, h, 1,
		old ? old->GetFormat() : GSTexture::Format::Color, true, false);
	if (!created)
	{
		Log::ErrorFmt("{}x{} texture allocation failed in ResizeTexture()", w, h);
		return false;
	}
	// Post-processing targets trade sizes frame after frame (the integer
	// multiple after FXAA): the pool gives this one back next frame.
	Recycle(old);
	*t = created;
	return true;
}

// Like ResizeTexture, but can carry the old picture over and lets the caller choose between
// pooling and deleting the old texture. A failed allocation leaves *t as it was.
bool GSDevice::ResizeRenderTarget(GSTexture** t, int w, int h, bool preserve_contents, bool recycle)
{
	GSTexture* old = *t;
	if (old && old->GetWidth() == w && old->GetHeight() == h)
	{
		if (!preserve_contents)
			old->SetState(GSTexture::State::Invalidated);
		return true;
	}
	// The argument after the format is false just when an old picture is about to be copied in.
	GSTexture* created = AcquirePooledTexture(old ? old->GetType() : GSTexture::Type::RenderTarget, w, h, 1,
		old ? old->GetFormat() : GSTexture::Format::Color, !(preserve_contents && old), false);
	if (!created)
	{
		Log::ErrorFmt("{}x{} texture allocation failed in ResizeTexture()", w, h);
		return false;
	}
	if (preserve_contents && old)
	{
		// The destination rectangle has the old texture's size, so the picture keeps its scale at
		// the top left: going from 640x448 to 640x896 fills the upper half. The copy has to come
		// before the old texture is given up.
		StretchRect(old, GSVector4{0, 0, 1, 1}, created,
			GSVector4{0, 0, static_cast<float>(old->GetWidth()), static_cast<float>(old->GetHeight())}, ShaderConvertSelector(0xF00u),
			true);
	}
	if (recycle)
		Recycle(old);
	else
		delete old;
	*t = created;
	return true;
}

// Starts the chain by making m_merge the current picture. If the resize fails, nothing is drawn
// and m_current becomes whatever m_merge held before, possibly null, which the later stages check
// for.
void GSDevice::Merge(GSTexture* sTex[3], GSVector4* sRect, GSVector4* dRect, const GSTexture::Size& fs, const GSRegPMODE& PMODE,
	const GSRegGeneric& EXTBUF, u32 c)
{
	if (ResizeTexture(&m_merge, fs.x, fs.y))
		DoMerge(sTex, sRect, m_merge, dRect, PMODE, EXTBUF, c, GSConfig.LinearMerge);
	m_current = m_merge;
}

// Reads m_merge and not m_current, so Merge must have run for this frame. If a pass fails,
// m_current stays as Merge left it and the picture goes on without deinterlacing.
void GSDevice::Interlace(const GSTexture::Size& ds, int field, int mode, float yoffset)
{
	const float offset = GSConfig.DisableInterlaceOffset ? 0.0f : static_cast<float>(field) * yoffset;
	// One shader pass into *dst. The target is resized with its contents preserved, so whatever
	// the pass does not overwrite survives from earlier calls; Adaptive relies on this to keep its
	// other half.
	auto pass = [this](GSTexture* src, GSTexture** dst, int w, int h, int shader, bool linear, GSVector4 dRect, float first) -> bool {
		if (!src || !ResizeRenderTarget(dst, w, h, true, false))
			return false;
		const float H = static_cast<float>((*dst)->GetHeight());
		DoInterlace(src, GSVector4{0, 0, 1, 1}, *dst, dRect, shader, linear, GSVector4{first, 1.0f / H, H, 0.08f});
		return true;
	};
	const float W = static_cast<float>(ds.x), H = static_cast<float>(ds.y);
	switch (mode)
	{
		case Weave:
			if (pass(m_merge, &m_weavebob_targets[0], ds.x, ds.y, 0, false, {0, offset, W, H + offset}, static_cast<float>(field)))
				m_current = m_weavebob_targets[0];
			break;
		case Bob:
		{
			// Bob shifts the opposite field to the other modes: field 0 moves by yoffset and field
			// 1 by nothing. It does not use the offset that DisableInterlaceOffset zeroes.
			const float b = static_cast<float>(1 - field) * yoffset;
			if (pass(m_merge, &m_weavebob_targets[0], ds.x, ds.y, 1, true, {0, b, W, H + b}, 0.0f))
				m_current = m_weavebob_targets[0];
			break;
		}
		case Blend:
			// The second pass reads what the first wrote, so the && keeps it from running on a
			// target that was not redrawn.
			if (pass(m_merge, &m_weavebob_targets[0], ds.x, ds.y, 0, false, {0, offset, W, H + offset}, static_cast<float>(field)) &&
				pass(m_weavebob_targets[0], &m_weavebob_targets[1], ds.x, ds.y, 2, true, {0, 0, W, H}, 0.0f))
				m_current = m_weavebob_targets[1];
			break;
		case Adaptive:
		{
			// Bit 0 is the field and bit 1 picks half of the double-height buffer. Starting at 0,
			// the fields 1, 0, 1, 0 give 1, 2, 3, 0, so each half receives both fields before the
			// other half is used.
			m_interlace_buffer_index = (((m_interlace_buffer_index + 1) & ~1) | field) & 3;
			const float index = static_cast<float>(m_interlace_buffer_index);
			const int dh = static_cast<int>(static_cast<float>(ds.y) * 2.0f);
			const float DH = static_cast<float>(dh);
			GSVector4 first{0, offset, W, DH + offset};
			// With ds.y 448 the buffer is 896 high: indices 2 and 3 draw to rows 448 to 896, and 0
			// and 1 to rows 0 to 448, each moved by offset.
			if (m_interlace_buffer_index & 2)
				first.y = DH / 2.0f + offset;
			else
				first.w = DH + offset - DH / 2.0f;
			if (pass(m_merge, &m_weavebob_targets[2], ds.x, dh, 3, false, first, index) &&
				pass(m_weavebob_targets[2], &m_weavebob_targets[0], ds.x, ds.y, 4, false, {0, 0, W, H}, index))
				m_current = m_weavebob_targets[0];
			break;
		}
		default:
			m_current = m_merge;
			break;
	}
}

// Writes to m_blend whatever the source, so it has to run before FXAA or ResizeToIntegerMultiple
// can make m_blend the current picture; a pass must not read its own target.
void GSDevice::ShadeBoost()
{
	if (!m_current)
		return;
	if (!ResizeTexture(&m_blend, m_current->GetWidth(), m_current->GetHeight()))
		return;
	float params[4];
	// A setting of 50 becomes 1.0 and 100 becomes 2.0.
	for (int i = 0; i < 4; i++)
		params[i] = GSConfig.ShadeBoostValues[i] * 0.02f;
	DoShadeBoost(m_current, m_blend, params);
	m_current = m_blend;
}

void GSDevice::FXAA()
{
	if (!m_current)
		return;
	// Alternates between m_blend and m_merge so that source and target differ. Reusing m_merge is
	// possible because Interlace has already read it.
	GSTexture** dst = m_current == m_blend ? &m_merge : &m_blend;
	if (!ResizeTexture(dst, m_current->GetWidth(), m_current->GetHeight()))
		return;
	DoFXAA(m_current, *dst);
	m_current = *dst;
}

void GSDevice::ResizeToIntegerMultiple(int width, int height)
{
	if (!m_current)
		return;
	const int w = m_current->GetWidth(), h = m_current->GetHeight();
	int tw = width, th = height;
	// If either side is too small, both grow by the smallest common factor, from 2 up, that covers
	// the request: 640x448 for 1920x1080 gives k = 3 and 1920x1344. A source large enough on both
	// sides is drawn at exactly the requested size.
	if (w < width || h < height)
	{
		int k = 2;
		while (k * w < width || k * h < height)
			k++;
		tw = k * w;
		th = k * h;
	}
	GSTexture** dst = m_current == m_blend ? &m_merge : &m_blend;
	if (!ResizeTexture(dst, tw, th))
		return;
	StretchRect(m_current, GSVector4{0, 0, 1, 1}, *dst, GSVector4{0, 0, static_cast<float>(tw), static_cast<float>(th)},
		SelectorForFormats(m_current->GetFormat(), (*dst)->GetFormat(), 15), false);
	m_current = *dst;
}

std::array<u32, 10> GSDevice::GetCASConstants(const GSRect& src_rect, int ow, int oh, int sharpness)
{
	const float iw = static_cast<float>(src_rect.width()), ih = static_cast<float>(src_rect.height());
	const float fow = static_cast<float>(ow), foh = static_cast<float>(oh);
	const float t = std::clamp(static_cast<float>(sharpness) * 0.01f, 0.0f, 1.0f);
	// The clamped sharpness runs the peak from -1/8 at 0 to -1/5 at 100. It is stored twice, as a
	// full float and as a half.
	const float peak = -1.0f / (8.0f - 3.0f * t);
	std::array<u32, 10> c{};
	c[0] = std::bit_cast<u32>(iw / fow);
	c[1] = std::bit_cast<u32>(ih / foh);
	// Lines up pixel centres: a source 640 wide drawn 1280 wide has scale 0.5 and offset -0.25. At
	// equal sizes the offset is 0.
	c[2] = std::bit_cast<u32>(0.5f * iw / fow - 0.5f);
	c[3] = std::bit_cast<u32>(0.5f * ih / foh - 0.5f);
	c[4] = std::bit_cast<u32>(peak);
	c[5] = FloatToHalfTruncated(peak);
	c[6] = std::bit_cast<u32>(8.0f * iw / fow);
	c[7] = 0;
	// The source origin is stored as plain integers, unlike the float bit patterns before it.
	c[8] = static_cast<u32>(src_rect.left);
	c[9] = static_cast<u32>(src_rect.top);
	return c;
}

// On success tex, src_rect and src_uv are redirected to m_cas, which the device still owns; on
// failure all three are untouched and the caller can draw the unsharpened picture.
void GSDevice::CAS(GSTexture*& tex, GSRect& src_rect, GSVector4& src_uv, const GSVector4& draw_rect, bool sharpen_only)
{
	const int ow = sharpen_only ? src_rect.width() : static_cast<int>(std::ceil(draw_rect.width()));
	const int oh = sharpen_only ? src_rect.height() : static_cast<int>(std::ceil(draw_rect.height()));
	if (!m_cas || m_cas->GetWidth() != ow || m_cas->GetHeight() != oh)
	{
		delete m_cas;
		m_cas = CreateSurface(GSTexture::Type::RenderTarget, ow, oh, 1, GSTexture::Format::Color);
		if (!m_cas)
		{
			Log::ErrorFmt("GS: Failed to allocate CAS texture.");
			return;
		}
	}
	if (!DoCAS(tex, m_cas, sharpen_only, GetCASConstants(src_rect, ow, oh, GSConfig.CasSharpness)))
	{
		Log::WarningFmt("GS: Applying CAS failed.");
		return;
	}
	tex = m_cas;
	src_rect = GSRect{0, 0, ow, oh};
	src_uv = GSVector4{0, 0, 1, 1};
}

// Chooses by formats first and then by the destination's bit depth k; the source depth b matters
// only for 16-bit colour to 16-bit depth. An unsupported pair yields a selector holding Invalid,
// which callers must test for.
ShaderConvertSelector SelectConvertSelector(GSTexture::Format s, GSTexture::Format d, u32 b, u32 k, u8 m, bool flag)
{
	using F = GSTexture::Format;
	const auto depth = [](F f) { return f == F::DepthStencil || f == F::Float32; };
	ShaderConvert shader = ShaderConvert::Invalid;
	u8 mask = 15;
	if (s == F::PrimID)
		shader = ShaderConvert::PRIMID_TO_RGBA8;
	else if (s == F::Color && d == F::Color)
	{
		shader = ShaderConvert::COPY;
		mask = m & 15;
	}
	else if (s == F::Color && depth(d))
		shader = k == 16 ? (b == 16 ? ShaderConvert::RGB5A1_TO_DEPTH16 : ShaderConvert::RGBA8_TO_DEPTH16) :
		         k == 24 ? ShaderConvert::RGBA8_TO_DEPTH24 :
		         k == 32 ? ShaderConvert::RGBA8_TO_DEPTH32 :
		                   ShaderConvert::Invalid;
	else if (depth(s) && d == F::Color)
	{
		shader = k == 16 ? ShaderConvert::DEPTH16_TO_RGB5A1 : k == 24 ? ShaderConvert::DEPTH32_TO_RGB8 : k == 32 ? ShaderConvert::DEPTH32_TO_RGBA8 : ShaderConvert::Invalid;
		// The 24-bit case writes red, green and blue only, so the destination's alpha survives.
		if (k == 24)
			mask = 7;
	}
	else if (depth(s) && depth(d))
		shader = k == 24 ? ShaderConvert::DEPTH32_TO_DEPTH24 : k == 32 ? ShaderConvert::DEPTH_COPY : ShaderConvert::Invalid;

	const bool to_depth_stencil = d == F::DepthStencil &&
	                              (shader == ShaderConvert::DEPTH_COPY ||
									  (shader >= ShaderConvert::RGBA8_TO_DEPTH32 && shader <= ShaderConvert::DEPTH32_TO_DEPTH24));
	const bool variant = flag && shader >= ShaderConvert::RGBA8_TO_DEPTH32 && shader <= ShaderConvert::RGB5A1_TO_DEPTH16;
	return ShaderConvertSelector(shader, mask, to_depth_stencil, variant);
}

void GSDevice::StretchRectDirect(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect,
	ShaderConvertSelector sel, bool linear)
{
	StretchRect(sTex, sRect, dTex, dRect, sel, linear);
}

void GSDevice::StretchRectWhole(GSTexture* sTex, GSTexture* dTex, const GSVector4& dRect, ShaderConvertSelector sel, bool linear)
{
	StretchRect(sTex, GSVector4{0, 0, 1, 1}, dTex, dRect, sel, linear);
}

void GSDevice::StretchRectConvert(GSTexture* sTex, GSTexture* dTex, const GSVector4& dRect, bool linear, int sbits, int dbits)
{
	const ShaderConvertSelector sel = SelectorForDepths(sTex->GetFormat(), dTex->GetFormat(), sbits, dbits, 15);
	StretchRect(sTex, GSVector4{0, 0, 1, 1}, dTex, dRect, sel, AdjustLinear(sel, linear));
}

void GSDevice::StretchRectConvertToSize(GSTexture* sTex, GSTexture* dTex, bool linear, int sbits, int dbits)
{
	StretchRectConvert(sTex, dTex, GSVector4{0, 0, static_cast<float>(dTex->GetWidth()), static_cast<float>(dTex->GetHeight())}, linear,
		sbits, dbits);
}

void GSDevice::StretchRectConvertRects(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, bool linear,
	int sbits, int dbits)
{
	const ShaderConvertSelector sel = SelectorForDepths(sTex->GetFormat(), dTex->GetFormat(), sbits, dbits, 15);
	StretchRect(sTex, sRect, dTex, dRect, sel, AdjustLinear(sel, linear));
}

// Builds the write mask with red in bit 0 up to alpha in bit 3, so red and alpha give 9. Sampling
// is point whatever the formats.
void GSDevice::StretchRectConvertFlags(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, bool red,
	bool green, bool blue, bool alpha, int sbits, int dbits)
{
	const u8 mask = static_cast<u8>((red ? 1 : 0) | (green ? 2 : 0) | (blue ? 4 : 0) | (alpha ? 8 : 0));
	StretchRect(sTex, sRect, dTex, dRect, SelectorForDepths(sTex->GetFormat(), dTex->GetFormat(), sbits, dbits, mask), false);
}

void GSDevice::DrawMultiStretchRects(const MultiStretchRect* rects, u32 num_rects, GSTexture* dTex, ShaderConvert shader)
{
	for (u32 i = 0; i < num_rects; i++)
	{
		const MultiStretchRect& r = rects[i];
		u8 mask = 15;
		// One mask serves the whole batch, taken from the first rectangle, so callers must batch
		// only rectangles with equal wmask for these two shaders.
		if (shader == ShaderConvert::COPY || shader == ShaderConvert::RTA_CORRECTION)
			mask = rects[0].wmask;
		else if (shader == ShaderConvert::DEPTH32_TO_RGB8)
			mask = 7;
		const ShaderConvertSelector sel(shader, mask, false, IsColorToDepthShader(shader) && r.linear);
		g_gs_device->StretchRect(r.src, r.src_rect, dTex, r.dst_rect, sel, r.linear != 0);
	}
}

void GSDevice::SortMultiStretchRects(MultiStretchRect* rects, u32 num_rects)
{
	// Brings draws with the same source and filter together and keeps their order within a group.
	// Order between groups changes, so overlapping destinations may end differently. std::less
	// gives a total order for unrelated pointers, which a plain < does not promise.
	std::stable_sort(rects, rects + num_rects, [](const MultiStretchRect& a, const MultiStretchRect& b) {
		if (a.src != b.src)
			return std::less<const GSTexture*>()(a.src, b.src);
		return a.linear < b.linear;
	});
}

GSRect GSDevice::ClampRectToTexture(const GSRect& full, const GSRect& wanted)
{
	if (wanted.left >= wanted.right || wanted.top >= wanted.bottom)
		return wanted;
	const s64 fullArea = static_cast<s64>(full.width()) * full.height();
	const s64 wantedArea = static_cast<s64>(wanted.width()) * wanted.height();
	// Nearly full requests take the whole texture: of 640x448, a 640x430 rectangle covers about 96
	// percent and returns full. The 64-bit areas keep the products from overflowing.
	if (wantedArea * 100 >= fullArea * 95)
		return full;
	// Rounds outward to multiples of 4, so 5 to 101 becomes 4 to 104. The clamp must follow, since
	// rounding can step past the edge of full.
	GSRect r{wanted.left & ~3, wanted.top & ~3, (wanted.right + 3) & ~3, (wanted.bottom + 3) & ~3};
	r.left = std::clamp(r.left, full.left, full.right);
	r.top = std::clamp(r.top, full.top, full.bottom);
	r.right = std::clamp(r.right, full.left, full.right);
	r.bottom = std::clamp(r.bottom, full.top, full.bottom);
	return r;
}

bool GSDevice::BuildCASShaderSource(std::string& shader)
{
	const std::optional<std::string> a = GetShaderSource("shaders/common/ffx_a.h");
	const std::optional<std::string> cas = GetShaderSource("shaders/common/ffx_cas.h");
	// Both headers must load before the source is touched, so on failure shader is unchanged.
	if (!a || !cas)
		return false;
	TextUtil::ReplaceAll(shader, "#include \"ffx_a.h\"", *a);
	TextUtil::ReplaceAll(shader, "#include \"ffx_cas.h\"", *cas);
	return true;
}
