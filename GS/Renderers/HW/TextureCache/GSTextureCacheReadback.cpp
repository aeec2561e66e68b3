// Between targets and local memory: conversions, a target's refresh from local memory and its read-back into it.

#include "GS/Renderers/HW/TextureCache/GSTextureCache.h"
#include "GS/Renderers/HW/TextureCache/GSTextureCacheInternal.h"

#include "GS/State/GSState.h"
#include "GS/Util/GSUtil.h"
#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/GSDevice.h"
#include "GS/Renderers/Common/GSRenderer.h"

#include "common/Log.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

using namespace GSTextureCacheInternal;

// ---- Conversions, target refresh and read-back ----

ShaderConvertSelector GSTextureCache::SelectConvertShader(GSTexture::Format s, GSTexture::Format d, u32 b, u32 k, u8 m, bool flag)
{
	return SelectConvertSelector(s, d, b, k, m, flag);
}

namespace
{
	bool Is24Bit(u32 psm) { return psm == PSMCT24 || psm == PSMZ24; }
} // namespace

void GSTextureCache::Target::Update(bool cannot_scale)
{

	age = 0;
	if (dirty.empty())
		return;
	if (type == GSTextureCache::DepthStencil && CacheSettings().UserHacks_DisableDepthSupport)
	{
		dirty.clear();
		ForgetDepthRange();
		return;
	}

	const u32 psm = static_cast<u32>(TEX0.PSM);
	const GSPsmInfo& info = GSLocalMemory::PsmInfo(psm);
	const GSRect bounds{0, 0, unscaled_size.x, unscaled_size.y};
	const GSRect total = Intersect(AlignOutward(dirty.GetTotalRect(static_cast<u32>(TEX0.U64), unscaled_size.x, unscaled_size.y),
									   info.blockSize.x, info.blockSize.y),
		bounds);
	if (total.empty())
	{
		dirty.clear();
		return;
	}

	GSTexture* upload = g_gs_device->CreateTexture(total.width(), total.height(), 1, GSTexture::Format::Color);
	if (!upload)
	{
		Log::ErrorFmt("Failed to allocate {}x{} for update source", total.width(), total.height());
		return;
	}
	GSTexture::GSMap map;
	const bool mapped = upload->Map(map);

	// Depth is never filtered: a filtered depth value is one nobody wrote.
	const bool upscaled = scale != 1.0f;
	const bool linear = upscaled && type != GSTextureCache::DepthStencil && CacheSettings().DirtyUploadFilter != 2;
	const bool force = upscaled && CacheSettings().DirtyUploadFilter == 1;
	const GSOffset off(static_cast<u32>(TEX0.TBP0), static_cast<u32>(TEX0.TBW), psm == PSMCT24 ? PSMCT32 : psm);
	GIFRegTEXA TEXA = {};
	TEXA.TA1 = 0x80;
	GSLocalMemory& mem = g_gs_renderer->mem;
	u8* const buffer = GSTextureCache::GetUnswizzleBuffer();

	bool alpha_uploaded = false;
	// Whether one uploaded area holds the whole valid alpha: only then can the
	// target's alpha as a whole take the corrected form. The bounding box of
	// the areas is not enough (a target grown right and down gets two bands).
	bool replaces_all = false;
	u32 amin = 255, amax = 0;
	std::vector<MultiStretchRect> jobs;
	jobs.reserve(dirty.size());
	// Depth areas that take local memory's pixels, with the largest depth among them.
	struct Loaded
	{
		GSRect rect;
		u32 most;
	};
	std::vector<Loaded> loaded;
	const float tw = static_cast<float>(total.width()), th = static_cast<float>(total.height());
	for (size_t i = 0; i < dirty.size(); i++)
	{
		const GSRect a = Intersect(dirty.GetDirtyRect(i, static_cast<u32>(TEX0.U64), total, false), total);
		if (a.empty())
			continue;
		const GSDirtyRect& d = dirty[i];
		const bool has_alpha = (d.rgba & 8) != 0;
		alpha_uploaded |= has_alpha;
		replaces_all |= has_alpha && a.left <= valid_rect.left && a.top <= valid_rect.top && a.right >= valid_rect.right &&
						a.bottom >= valid_rect.bottom;
		const GSPsmInfo& dinfo = GSLocalMemory::PsmInfo(d.psm);
		const GSRect b = Intersect(AlignOutward(AlignOutward(a, dinfo.blockSize.x, dinfo.blockSize.y), info.blockSize.x, info.blockSize.y), total);
		const bool measure = (!Is24Bit(psm) || valid_alpha_low || valid_alpha_high) && has_alpha && info.bitsPerPixel >= 16;
		// The depth a depth target takes: the largest of what is read (b holds a).
		const bool zmeasure = type == GSTextureCache::DepthStencil && psm == PSMZ32;
		if (type == GSTextureCache::DepthStencil && !zmeasure)
			loaded.push_back({a, 0xFFFFFFFFu});
		if (mapped)
			mem.ReadTexture(off, b, map.bits + (b.top - total.top) * map.pitch + (b.left - total.left) * 4, map.pitch, TEXA);
		if (!mapped || measure || zmeasure)
		{
			// The buffer holds a band of whole blocks at a time: an area of
			// more rows than fit is read band by band.
			const int pitch = ((b.width() * 4) + 31) & ~31;
			const int step = std::max(info.blockSize.y, dinfo.blockSize.y);
			const int rows = static_cast<int>(GSTextureCache::UNSWIZZLE_BUFFER_SIZE / static_cast<u32>(pitch)) / step * step;
			u32 most = 0;
			for (int top = b.top; rows > 0 && top < b.bottom; top += rows)
			{
				const GSRect band{b.left, top, b.right, std::min(b.bottom, top + rows)};
				mem.ReadTexture(off, band, buffer, pitch, TEXA);
				if (measure)
				{
					const GSMinMax32 mm = GSFindMinMax32(reinterpret_cast<const u32*>(buffer), band.width(), band.height(), pitch);
					amin = std::min<u32>(amin, mm.min);
					amax = std::max<u32>(amax, mm.max);
				}
				if (zmeasure)
					for (int y = 0; y < band.height(); y++)
					{
						const u32* row = reinterpret_cast<const u32*>(buffer + size_t(y) * pitch);
						for (int x = 0; x < band.width(); x++)
							most = std::max(most, row[x]);
					}
				if (!mapped)
					upload->Update(GSRect{band.left - total.left, band.top - total.top, band.right - total.left, band.bottom - total.top},
						buffer, pitch);
			}
			if (zmeasure)
				loaded.push_back({a, most});
		}

		MultiStretchRect job;
		job.src = upload;
		job.src_rect = {(a.left - total.left) / tw, (a.top - total.top) / th, (a.right - total.left) / tw, (a.bottom - total.top) / th};
		job.dst_rect = {a.left * scale, a.top * scale, a.right * scale, a.bottom * scale};
		job.linear = linear && (d.requiresLinear || force);
		job.wmask = type == GSTextureCache::RenderTarget ? static_cast<u8>(d.rgba & 15) : 15;
		jobs.push_back(job);
	}
	if (mapped)
		upload->Unmap();

	if (!jobs.empty())
	{
		if (type == GSTextureCache::RenderTarget && alpha_uploaded && info.bitsPerPixel >= 16)
		{
			const GSRect& v = valid_rect;
			if (amax > 0x80 || Is24Bit(psm))
				RTADecorrect();
			else if (!cannot_scale && replaces_all && total.left <= v.left && total.top <= v.top && total.right >= v.right &&
					 total.bottom >= v.bottom)
				alpha_corrected = true;
		}
		ShaderConvertSelector sel = GSTextureCache::SelectConvertShader(GSTexture::Format::Color, texture->GetFormat(), info.bitsPerPixel, info.bitsPerPixel, 15,
			jobs[0].linear != 0);
		ShaderConvert shader = sel.Shader();
		if (type == GSTextureCache::RenderTarget && alpha_corrected && shader == ShaderConvert::COPY)
			shader = ShaderConvert::RTA_CORRECTION;
		g_gs_device->DrawMultiStretchRects(jobs.data(), static_cast<u32>(jobs.size()), texture, shader);
		for (const Loaded& l : loaded)
		{
			if (psm == PSMZ32)
				RaiseDepthRange(l.rect, l.most, true);
			else
				ForgetDepthRange();
		}
	}

	if (alpha_uploaded && info.bitsPerPixel >= 16)
	{
		if (dirty.size() == 1 && total == valid_rect)
		{
			alpha_min = static_cast<int>(amin);
			alpha_max = static_cast<int>(amax);
		}
		else
		{
			alpha_min = std::min(alpha_min, static_cast<int>(amin));
			alpha_max = std::max(alpha_max, static_cast<int>(amax));
		}
		alpha_varies |= amin != amax;
	}
	RecycleTexture(upload);

	if (type == GSTextureCache::DepthStencil && g_texture_cache && g_texture_cache->temporary_z &&
		g_texture_cache->temporary_z_info.ZBP == static_cast<u32>(TEX0.TBP0))
	{
		// The record holds signed offsets from this target's pixels to the texture's.
		GSTexture* const tz = g_texture_cache->temporary_z;
		const int dy = static_cast<s32>(g_texture_cache->temporary_z_info.offset_value0);
		const int dx = static_cast<s32>(g_texture_cache->temporary_z_info.offset_value1);
		const float s_ = scale, w = static_cast<float>(unscaled_size.x), h = static_cast<float>(unscaled_size.y);
		const int tw = static_cast<int>(tz->GetWidth() / s_), th = static_cast<int>(tz->GetHeight() / s_);
		const GSRect d{std::clamp(total.left + dx, 0, tw), std::clamp(total.top + dy, 0, th), std::clamp(total.right + dx, 0, tw),
			std::clamp(total.bottom + dy, 0, th)};
		if (!d.empty())
		{
			const GSVector4 sr{(d.left - dx) / w, (d.top - dy) / h, (d.right - dx) / w, (d.bottom - dy) / h};
			const GSVector4 dr{std::trunc(d.left * s_), std::trunc(d.top * s_), std::trunc(d.right * s_), std::trunc(d.bottom * s_)};
			g_gs_device->StretchRectConvertRects(texture, sr, tz, dr, false, 32, 32);
		}
	}
	dirty.clear();
}

void GSTextureCache::GrowTargetForRead(Target* t, const GSRect& rect, u32 bp, u32 psm, u32 bw, const GSRect& reach)
{
	const GSRect v = t->valid_rect;
	if (v.right < t->unscaled_size.x || v.bottom < t->unscaled_size.y)
		return;
	s32 dx = std::max(rect.right - v.right, 0), dy = std::max(rect.bottom - v.bottom, 0);
	// A block edge a texel past the valid area is no read past it, but texels
	// the sampler reaches must lie in the texture.
	const bool reached = reach.right > v.right || reach.bottom > v.bottom;
	if (dx <= 1 && dy <= 1 && !reached)
		return;
	dx = std::max(dx, reach.right - v.right);
	dy = std::max(dy, reach.bottom - v.bottom);
	const u32 tpsm = static_cast<u32>(t->TEX0.PSM), tbw = static_cast<u32>(t->TEX0.TBW);
	const u32 mask = GSUtil::GetChannelMask(tpsm);
	t->dirty.push_back(GSDirtyRect(GSRect{v.left, v.bottom, v.right + dx, v.bottom + dy}, tpsm, tbw, mask, false));
	t->dirty.push_back(GSDirtyRect(GSRect{v.right, v.top, v.right + dx, v.bottom}, tpsm, tbw, mask, false));
	const GSRect grown{v.left, v.top, v.right + dx, v.bottom + dy};
	if (AllZero(v))
		t->UpdateValidity(grown, true);
	else if (dx > 2 || dy > 2)
		t->UpdateValidity(grown, true);
	GetTargetSize(bp, bw, psm, v.right + dx, v.bottom + dy, true);
	ResizeTexture(t, std::max(t->unscaled_size.x, v.right + dx), std::max(t->unscaled_size.y, v.bottom + dy), true, false, {}, false);
}

bool GSTextureCache::PrepareDownloadTexture(u32 width, u32 height, GSTexture::Format format, DownloadSlot slot)
{
	std::unique_ptr<GSDownloadTexture>& tex =
		slot == DownloadColor ? color_download_texture : slot == Download16 ? uint16_download_texture : uint32_download_texture;
	if (tex && tex->GetWidth() >= width && tex->GetHeight() >= height)
		return true;
	const u32 w = tex ? std::max(tex->GetWidth(), width) : width;
	const u32 h = tex ? std::max(tex->GetHeight(), height) : height;
	tex.reset(g_gs_device->CreateDownloadTexture(w, h, format));
	return tex != nullptr;
}

namespace
{
	// What a 32-bit depth word reads back as once uploaded into the float depth buffer.
	u32 DepthRoundTrip(u32 word)
	{
		const double f = static_cast<float>(word);
		return f >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<u32>(f);
	}

	// Pixels [x0, x1) x [y0, y1) of the block at (bx, by), whose first word is base; inner holds
	// each pixel's place within a block. Row y of the read-back starts at data + (y - top) * pitch,
	// pixel x at (x - left). m(x, y) gives the bits of the word taken from the read-back.
	template <typename T, bool Z32, typename Mask>
	void WriteReadbackBlock(T* __restrict vm, u32 base, const u16 (*inner)[16], const u8* __restrict data, u32 pitch, s32 left, s32 top,
		s32 bx, s32 by, s32 x0, s32 x1, s32 y0, s32 y1, Mask m)
	{
		for (s32 y = y0; y < y1; y++)
		{
			const u8* row = data + size_t(y - top) * pitch + size_t(x0 - left) * sizeof(T);
			const u16* in = inner[y - by] + (x0 - bx);
			for (s32 i = 0; i < x1 - x0; i++)
			{
				T v;
				std::memcpy(&v, row + size_t(i) * sizeof(T), sizeof(T));
				T& word = vm[base | in[i]];
				// The float depth buffer holds 24 bits of a 32-bit word: a pixel that
				// reads back as the word's own rounding kept the word (or took a value
				// the buffer cannot tell from it), so cleared and moved depth stays exact.
				if constexpr (Z32)
				{
					if (v == DepthRoundTrip(word))
						v = word;
				}
				const T mask = static_cast<T>(m(x0 + i, y));
				word = static_cast<T>((word & ~mask) | (v & mask));
			}
		}
	}

	// A block staged in swizzled order merged into the block of local memory at vm.
	template <typename T, bool Z32>
	void MergeReadbackBlock(T* __restrict vm, const T* __restrict staged, T mask)
	{
		for (size_t i = 0; i < 256 / sizeof(T); i++)
		{
			T v = staged[i];
			if constexpr (Z32)
			{
				if (v == DepthRoundTrip(vm[i]))
					v = vm[i];
			}
			vm[i] = static_cast<T>((vm[i] & ~mask) | (v & mask));
		}
	}
} // namespace

bool GSTextureCache::ReadTarget(Target* t, const GSRect& rect)
{

	if (rect.empty())
		return true;

	const u32 psm = static_cast<u32>(t->TEX0.PSM);
	const bool rt = t->type == RenderTarget;
	ShaderConvert shader;
	GSTexture::Format format;
	DownloadSlot slot;
	bool is16;
	switch (psm)
	{
		case PSMCT32:
		case PSMCT24:
		case PSMZ32:
		case PSMZ24:
			is16 = false;
			shader = rt ? (t->alpha_corrected ? ShaderConvert::RTA_DECORRECTION : ShaderConvert::COPY) : ShaderConvert::DEPTH32_TO_32_BITS;
			format = rt ? GSTexture::Format::Color : GSTexture::Format::UInt32;
			slot = rt ? DownloadColor : DownloadDepth;
			break;
		case PSMCT16:
		case PSMCT16S:
		case PSMZ16:
		case PSMZ16S:
			is16 = true;
			shader = rt ? ShaderConvert::RGB5A1_TO_16_BITS : ShaderConvert::DEPTH32_TO_16_BITS;
			format = GSTexture::Format::UInt16;
			slot = Download16;
			break;
		default: return false;
	}

	u32 mask = 0;
	if (t->valid_rgb)
		mask |= 0x00FFFFFFu;
	if (t->valid_alpha_high)
		mask |= 0xF0000000u;
	if (t->valid_alpha_low)
		mask |= 0x0F000000u;
	if (mask == 0)
		return true;
	// 5:5:5:1 words keep the channels the target does not hold.
	const u16 mask16 = static_cast<u16>((t->valid_rgb ? 0x7FFF : 0) | ((t->valid_alpha_high || t->valid_alpha_low) ? 0x8000 : 0));

	// Pending uploads: local memory is newer there, in the channels they write, and keeps those bits.
	// One laid out as the target (swizzle and width) replaces exactly its rectangle when the target is
	// updated; any other is known only by its pages, where the target may hold pixels local memory lacks.
	struct Pending
	{
		GSRect r;
		u32 bits;
	};
	std::vector<Pending> pending;
	bool complete = true;
	const GSRect bounds{0, 0, t->unscaled_size.x, t->unscaled_size.y};
	for (size_t i = 0; i < t->dirty.size(); i++)
	{
		const GSDirtyRect& d = t->dirty[i];
		const bool exact = GSUtil::HasSameSwizzleBits(d.psm, psm) && std::max(d.bw, 1u) == std::max(static_cast<u32>(t->TEX0.TBW), 1u);
		const GSRect r = Intersect(t->dirty.GetDirtyRect(i, static_cast<u32>(t->TEX0.U64), bounds, !exact), rect);
		if (r.empty())
			continue;
		u32 bits = 0;
		if (!rt || !exact)
			bits = 0xFFFFFFFFu;
		else
		{
			static constexpr u32 kBits32[4] = {0x000000FFu, 0x0000FF00u, 0x00FF0000u, 0xFF000000u};
			static constexpr u32 kBits16[4] = {0x001Fu, 0x03E0u, 0x7C00u, 0x8000u};
			for (u32 c = 0; c < 4; c++)
				if (d.rgba & (1u << c))
					bits |= is16 ? kBits16[c] : kBits32[c];
		}
		complete &= exact;
		pending.push_back(Pending{r, bits});
	}

	const u32 w = static_cast<u32>(rect.width()), h = static_cast<u32>(rect.height());
	if (!PrepareDownloadTexture(w, h, format, slot))
	{
		Log::ErrorFmt("TC: Failed to allocate {}x{} download texture to read target {:x} back", w, h, static_cast<u32>(t->TEX0.TBP0));
		return false;
	}
	GSDownloadTexture* dl = slot == DownloadColor ? color_download_texture.get() : slot == Download16 ? uint16_download_texture.get() :
	                                                                                                    uint32_download_texture.get();
	const GSRect dst{0, 0, static_cast<s32>(w), static_cast<s32>(h)};
	if (rt && t->scale == 1.0f && shader == ShaderConvert::COPY)
		dl->CopyFromTexture(dst, t->texture, rect, 0, true);
	else
	{
		GSTexture* tmp = g_gs_device->CreateRenderTargetPlain(static_cast<int>(w), static_cast<int>(h), format, false, true);
		if (!tmp)
		{
			Log::ErrorFmt("Failed to allocate temporary {}x{} target for read.", w, h);
			return false;
		}
		const float tw = static_cast<float>(t->texture->GetWidth()), th = static_cast<float>(t->texture->GetHeight());
		// Each pixel reads the first of its upscaled pixels, the one sampled where the GS samples it.
		const float o = (t->scale - 1.0f) * 0.5f;
		const GSVector4 sr{(rect.left * t->scale - o) / tw, (rect.top * t->scale - o) / th, (rect.right * t->scale - o) / tw,
			(rect.bottom * t->scale - o) / th};
		g_gs_device->StretchRect(t->texture, sr, tmp, GSVector4FromRect(dst), ShaderConvertSelector(shader, 15), false);
		dl->CopyFromTexture(dst, tmp, dst, 0, true);
		g_gs_device->Recycle(tmp);
	}
	dl->Flush();
	if (!dl->Map(dst))
	{
		Log::ErrorFmt("TC: Failed to map the read-back of target {:x}", static_cast<u32>(t->TEX0.TBP0));
		return false;
	}

	GSLocalMemory& mem = g_gs_renderer->mem;
	const GSOffset off(static_cast<u32>(t->TEX0.TBP0), static_cast<u32>(t->TEX0.TBW), psm);
	const bool z32 = !rt && psm == PSMZ32;
	const u8* data = dl->GetMapPointer();
	const u32 pitch = dl->GetMapPitch();
	// Block by block: a block's pixels are one 256-byte stretch of local memory, and its
	// place within the block depends on the pixel's place within the block alone.
	const s32 bw = 1 << off.blockShiftX, bh = 1 << off.blockShiftY;
	const u32 ppb = 1u << (off.blockShiftX + off.blockShiftY);
	u16 inner[16][16];
	for (s32 j = 0; j < bh; j++)
		for (s32 i = 0; i < bw; i++)
			inner[j][i] = static_cast<u16>(off.PixelIndex(i, j) & (ppb - 1));
	const u32 full = is16 ? mask16 : mask;
	const GSWriteBlockFn write_block = GSLocalMemory::PsmTable[is16 ? PSMCT16 : PSMCT32].writeBlock;
	auto blocks = [&]<typename T, bool Z32>(T* vm) {
		auto untouched = [&](const GSRect& r) {
			for (const Pending& p : pending)
				if (!Intersect(p.r, r).empty())
					return false;
			return true;
		};
		// Whole blocks no pending upload touches go through the local memory's block writer; a
		// mask or depth's rounding applies alike to every word, so it merges in swizzled order.
		auto whole = [&](s32 bx, s32 by) {
			return bx >= rect.left && bx + bw <= rect.right && by >= rect.top && by + bh <= rect.bottom && untouched(GSRect{bx, by, bx + bw, by + bh});
		};
		for (s32 by = rect.top & ~(bh - 1); by < rect.bottom; by += bh)
		{
			const s32 y0 = std::max(by, rect.top), y1 = std::min(by + bh, rect.bottom);
			for (s32 bx = rect.left & ~(bw - 1); bx < rect.right; bx += bw)
			{
				if (whole(bx, by))
				{
					const u8* src = data + size_t(by - rect.top) * pitch + size_t(bx - rect.left) * sizeof(T);
					T* blk = &vm[off.PixelIndex(bx, by) & ~(ppb - 1)];
					if (!Z32 && full == static_cast<T>(~0u))
						write_block(reinterpret_cast<u8*>(blk), src, static_cast<int>(pitch));
					else
					{
						alignas(64) T staged[256 / sizeof(T)];
						write_block(reinterpret_cast<u8*>(staged), src, static_cast<int>(pitch));
						MergeReadbackBlock<T, Z32>(blk, staged, static_cast<T>(full));
					}
					continue;
				}
				const s32 x0 = std::max(bx, rect.left), x1 = std::min(bx + bw, rect.right);
				const u32 base = off.PixelIndex(bx, by) & ~(ppb - 1);
				if (untouched(GSRect{x0, y0, x1, y1}))
					WriteReadbackBlock<T, Z32>(vm, base, inner, data, pitch, rect.left, rect.top, bx, by, x0, x1, y0, y1,
						[full](s32, s32) { return full; });
				else
					WriteReadbackBlock<T, Z32>(vm, base, inner, data, pitch, rect.left, rect.top, bx, by, x0, x1, y0, y1,
						[full, &pending](s32 x, s32 y) {
							u32 newer = 0;
							for (const Pending& p : pending)
								if (x >= p.r.left && x < p.r.right && y >= p.r.top && y < p.r.bottom)
									newer |= p.bits;
							return full & ~newer;
						});
			}
		}
	};
	if (is16)
		blocks.template operator()<u16, false>(mem.vm16());
	else if (z32)
		blocks.template operator()<u32, true>(mem.vm32());
	else
		blocks.template operator()<u32, false>(mem.vm32());
	dl->Unmap();
	return complete;
}

void GSTextureCache::ReadbackAll()
{
	// Least recently used first, so that where targets overlap the newest data is written last and wins.
	std::vector<Target*> order;
	for (FastList<Target*>& list : targets)
	{
		order.clear();
		for (u16 i = list.Begin(); i != list.End(); i = list.Next(i))
			order.push_back(list[i]);
		for (auto it = order.rbegin(); it != order.rend(); ++it)
			ReadTarget(*it, (*it)->drawn_rect);
	}
}

void GSTextureCache::ReadSource(Source* s, const GSRect& rect)
{
	if (rect.empty())
		return;
	const u32 w = static_cast<u32>(rect.width()), h = static_cast<u32>(rect.height());
	if (!PrepareDownloadTexture(w, h, GSTexture::Format::Color, DownloadColor))
		return;
	GSDownloadTexture* dl = color_download_texture.get();
	const GSRect dst{0, 0, static_cast<s32>(w), static_cast<s32>(h)};
	dl->CopyFromTexture(dst, s->texture, rect, 0, true);
	dl->Flush();
	if (!dl->Map(dst))
		return;
	GSLocalMemory& mem = g_gs_renderer->mem;
	const GSOffset off(static_cast<u32>(s->TEX0.TBP0), static_cast<u32>(s->TEX0.TBW), static_cast<u32>(s->TEX0.PSM));
	const u8* data = dl->GetMapPointer();
	for (s32 y = rect.top; y < rect.bottom; y++)
	{
		const u8* row = data + size_t(y - rect.top) * dl->GetMapPitch();
		for (s32 x = rect.left; x < rect.right; x++)
			std::memcpy(&mem.vm32()[off.PixelIndex(x, y)], row + (x - rect.left) * 4, 4);
	}
	dl->Unmap();
}
