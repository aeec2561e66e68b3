// Device base: texture pool, creation helpers, deferred clears, window and
// pacing, the overlay's font texture and the name tables.

#include "GS/Renderers/Common/GSDevice.h"
#include "GS/Renderers/Common/EmuHost.h"

#include "GS/Util/GSConfig.h"

#include "common/Assertions.h"
#include "common/FileUtil.h"
#include "common/HostTimer.h"
#include "common/Log.h"
#include "common/PathUtil.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>

// Hands out textures from two recency-ordered pools and takes them back, so that most requests
// need no new allocation. The Create helpers go through AcquirePooledTexture, which removes a
// match from its pool or makes a surface; Recycle stamps the texture with the frame counter and
// puts it at the front, and AgePool advances that counter and deletes from the back. Temporary
// copies for colour clip and depth sampling, and the overlay's font atlas, follow the same cycle.
// The remaining code parses settings, paces presentation and maps enum values to names.
std::unique_ptr<GSDevice> g_gs_device;

namespace
{
	// Both name tables are indexed by the raw enum value, so their order must follow the enums. No
	// assertion guards their length; a value past the end reads as "Unknown" in the lookups.
	constexpr const char* s_vsyncNames[] = {"Disabled", "FIFO", "Mailbox"};
	constexpr const char* s_apiNames[] = {"None", "D3D11", "Metal", "D3D12", "Vulkan", "OpenGL"};

	struct ShaderConvertInfo
	{
		const char* name;
		const char* entry;
	};
	// One row for each ShaderConvert value, in enum order. Several conversions may share an entry
	// point, as DEPTH32_TO_RGBA8 and DEPTH32_TO_RGB8 do, so an entry name does not identify a
	// conversion.
	constexpr ShaderConvertInfo s_shaderConvert[] = {
		{"COPY", "ps_copy"},
		{"DEPTH_COPY", "ps_depth_copy"},
		{"RGB5A1_TO_16_BITS", "ps_convert_rgb5a1_16bits"},
		{"DATM_1", "ps_datm1"},
		{"DATM_0", "ps_datm0"},
		{"DATM_1_RTA_CORRECTION", "ps_datm1_rta_correction"},
		{"DATM_0_RTA_CORRECTION", "ps_datm0_rta_correction"},
		{"COLCLIP_INIT", "ps_colclip_init"},
		{"COLCLIP_RESOLVE", "ps_colclip_resolve"},
		{"RTA_CORRECTION", "ps_rta_correction"},
		{"RTA_DECORRECTION", "ps_rta_decorrection"},
		{"TRANSPARENCY_FILTER", "ps_filter_transparency"},
		{"DEPTH32_TO_16_BITS", "ps_convert_depth32_32bits"},
		{"DEPTH32_TO_32_BITS", "ps_convert_depth32_32bits"},
		{"DEPTH32_TO_RGBA8", "ps_convert_depth32_rgba8"},
		{"DEPTH32_TO_RGB8", "ps_convert_depth32_rgba8"},
		{"DEPTH16_TO_RGB5A1", "ps_convert_depth16_rgb5a1"},
		{"RGBA8_TO_DEPTH32", "ps_convert_rgba8_depth32"},
		{"RGBA8_TO_DEPTH24", "ps_convert_rgba8_depth24"},
		{"RGBA8_TO_DEPTH16", "ps_convert_rgba8_depth16"},
		{"RGB5A1_TO_DEPTH16", "ps_convert_rgb5a1_depth16"},
		{"DEPTH32_TO_DEPTH24", "ps_convert_depth32_depth24"},
		{"PRIMID_TO_RGBA8", "ps_convert_primid_rgba8"},
		{"DOWNSAMPLE_COPY", "ps_downsample_copy"},
		{"RGBA_TO_8I", "ps_convert_rgba_8i"},
		{"RGB5A1_TO_8I", "ps_convert_rgb5a1_8i"},
		{"CLUT_4", "ps_convert_clut_4"},
		{"CLUT_8", "ps_convert_clut_8"},
		{"YUV", "ps_yuv"},
	};
	// Catches a missing or extra row, but not two rows swapped: those would still compile and
	// select the wrong shader.
	static_assert(std::size(s_shaderConvert) == static_cast<size_t>(ShaderConvert::Count));

	constexpr const char* s_displayShaderEntries[] = {"ps_copy", "ps_filter_scanlines", "ps_filter_diagonal",
		"ps_filter_triangular", "ps_filter_complex", "ps_filter_lottes", "ps_4x_rgss", "ps_automagical_supersampling"};
	static_assert(std::size(s_displayShaderEntries) == static_cast<size_t>(DisplayShader::Count));

	// Blend factor codes of the pass-through pair.
	constexpr u8 BlendFactorOne = 14;
	constexpr u8 BlendFactorZero = 15;

	// Parses decimal digits at s[pos]; at least one, fitting in 32 bits.
	bool ParseU32(std::string_view s, size_t& pos, u32& out)
	{
		// Held in 64 bits so that one more digit can be added before the range test: "4294967295"
		// passes, while "4294967296" is rejected at its last digit. On failure out is left alone,
		// though pos may already have moved.
		u64 v = 0;
		const size_t start = pos;
		while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9')
		{
			v = v * 10 + static_cast<u64>(s[pos] - '0');
			if (v > 0xFFFFFFFFull)
				return false;
			pos++;
		}
		if (pos == start)
			return false;
		out = static_cast<u32>(v);
		return true;
	}

	void SkipSpace(std::string_view s, size_t& pos)
	{
		// The cast matters because std::isspace is undefined for negative values, which a plain
		// char above 127 can be.
		while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos])))
			pos++;
	}
} // namespace

const char* GetVSyncModeName(GSVSyncMode mode)
{
	const size_t i = static_cast<size_t>(mode);
	return i < std::size(s_vsyncNames) ? s_vsyncNames[i] : "Unknown";
}

const char* ShaderConvertName(ShaderConvert value)
{
	const size_t i = static_cast<size_t>(value);
	return i < std::size(s_shaderConvert) ? s_shaderConvert[i].name : "";
}

const char* ShaderConvertEntryName(ShaderConvert value)
{
	const size_t i = static_cast<size_t>(value);
	return i < std::size(s_shaderConvert) ? s_shaderConvert[i].entry : "ShaderConvertUnknownShader";
}

const char* DisplayShaderEntryName(DisplayShader value)
{
	const size_t i = static_cast<size_t>(value);
	return i < std::size(s_displayShaderEntries) ? s_displayShaderEntries[i] : "DisplayShaderUnknownShader";
}

const char* GSDevice::GetRenderAPIName(GSRenderAPI api)
{
	const size_t i = static_cast<size_t>(api);
	return i < std::size(s_apiNames) ? s_apiNames[i] : "Unknown";
}

GSDevice::GSDevice() = default;

// Does not empty the pools. They hold raw pointers, so Destroy has to run first for the textures
// in them to be deleted.
GSDevice::~GSDevice() = default;

void GSDevice::DoStretchRect(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect,
	ShaderConvertSelector sel, bool linear)
{
	(void)sTex, (void)sRect, (void)dTex, (void)dRect, (void)sel, (void)linear;
	ReportAssertionFailure(AssertionSource::GSDevice, __LINE__, "GSDevice::DoStretchRect", "Not implemented");
}

bool GSDevice::Create(GSVSyncMode vsync_mode, bool allow_present_throttle)
{
	m_vsync_mode = vsync_mode;
	m_allow_present_throttle = allow_present_throttle;
	return true;
}

void GSDevice::Destroy()
{
	// The pools are purged last, so a texture handed back through Recycle before that point is
	// deleted with the rest.
	ClearCurrent();
	PurgePool();
}

// Takes a texture out of the pool without deleting it; the caller then owns the pointer. The size
// is subtracted first because the node can no longer be read after Erase.
void GSDevice::ReleasePoolNode(FastList<GSTexture*>& pool, u16 i)
{
	m_pool_memory_usage -= pool[i]->GetMemUsage();
	pool.Erase(i);
}

GSTexture* GSDevice::AcquirePooledTexture(GSTexture::Type type, int width, int height, int levels, GSTexture::Format format,
	bool clear, bool prefer_reuse)
{
	// The clamp uses this device's own limit, whichever device is current.
	const int maxSize = std::max(m_max_texture_size, 1);
	// The upper bound is at least 1, since std::clamp needs its limits in order. A request of 0 x
	// 5000 with a limit of 4096 becomes 1 x 4096, and the pool search below compares against those
	// clamped sizes.
	const int w = std::clamp(width, 1, maxSize);
	const int h = std::clamp(height, 1, maxSize);
	// No level below 1 x 1 of the size actually made.
	levels = std::clamp(levels, 1, static_cast<int>(std::bit_width(static_cast<u32>(std::max(w, h)))));

	FastList<GSTexture*>& pool = PoolFor(type);
	GSTexture* t = nullptr;
	u16 fallback = 0;
	bool haveFallback = false;
	for (u16 i = pool.Begin(); i != pool.End(); i = pool.Next(i))
	{
		// Reuse needs an exact match in type, format, size and level count. A target created with
		// the Feedback flag therefore never serves a request for a plain one.
		GSTexture* c = pool[i];
		if (c->GetType() != type || c->GetFormat() != format || c->GetWidth() != w || c->GetHeight() != h ||
			c->GetMipmapLevels() != static_cast<u32>(levels))
			continue;
		// Without prefer_reuse, a texture recycled during the current frame is passed over in
		// favour of one from an earlier frame.
		if (prefer_reuse || c->GetLastFrameUsed() != m_frame)
		{
			t = c;
			ReleasePoolNode(pool, i);
			break;
		}
		// Remembers only the first match from this frame, which is the most recently recycled one
		// because Recycle inserts at the front.
		if (!haveFallback)
		{
			fallback = i;
			haveFallback = true;
		}
	}

	if (!t)
	{
		// Once the pool has reached its limit, a match from this frame is taken after all instead
		// of allocating yet another texture.
		if (pool.size() >= MAX_POOLED_TEXTURES && haveFallback)
		{
			t = pool[fallback];
			ReleasePoolNode(pool, fallback);
		}
		else
		{
			t = CreateSurface(type, w, h, levels, format);
			if (!t)
			{
				Log::FormatWrite(LOGLEVEL_ERROR, Color_StrongRed,
					"GS: Memory allocation failure for {}x{} texture. Purging pool and retrying.", w, h);
				// Deletes the textures in both pools to free memory, including any fallback found
				// above, so the index in fallback must not be used after this.
				PurgePool();
				t = CreateSurface(type, w, h, levels, format);
				if (!t)
				{
					Log::FormatWrite(LOGLEVEL_ERROR, Color_StrongRed, "GS: Memory allocation failure for {}x{} texture after purging pool.", w,
						h);
					return nullptr;
				}
			}
		}
	}

	t->SetDevice(this);
	t->TakeNewSerial();
	// A pooled target still carries the state of its last use, so it is given a clear or marked
	// invalid here. Plain textures get neither, and their contents are undefined until the caller
	// writes them.
	if (t->IsRenderTargetOrDepthStencil())
	{
		if (clear)
		{
			t->SetClearColor(0);
		}
		else
			t->SetState(GSTexture::State::Invalidated);
	}
	return t;
}

// Draws the area of the colour clip target back to the same pixels of rt, then gives the target
// up. Without an active target it does nothing, so a second call is harmless.
void GSDevice::ResolveColorClipInto(GSTexture* rt, const GSRect& area)
{
	if (!m_colclip_rt)
		return;
	const GSTexture::Size cs = m_colclip_rt->GetSize();
	// Source coordinates are fractions of the texture while the destination is in pixels: a left
	// edge of 160 in a target 640 wide becomes 0.25.
	const GSVector4 src{static_cast<float>(area.left) / cs.x, static_cast<float>(area.top) / cs.y, static_cast<float>(area.right) / cs.x,
		static_cast<float>(area.bottom) / cs.y};
	StretchRect(m_colclip_rt, src, rt, GSVector4FromRect(area), ShaderConvertSelector(ShaderConvert::COLCLIP_RESOLVE, 15), false);
	Recycle(m_colclip_rt);
	m_colclip_rt = nullptr;
}

// Takes ownership of t: afterwards it is either in a pool or deleted, and the caller must drop its
// pointer. Null is accepted.
void GSDevice::Recycle(GSTexture* t)
{
	if (!t)
		return;
	// Another device's texture (one that outlived a reopen) cannot join
	// this pool.
	if (t->GetDevice() && t->GetDevice() != this)
	{
		delete t;
		return;
	}
	t->SetDevice(this);
	// The stamp has to be set before insertion. Front insertion with the current frame keeps each
	// list ordered from newest to oldest, which the trimming here and in AgePool relies on.
	t->SetLastFrameUsed(m_frame);
	FastList<GSTexture*>& pool = PoolFor(t->GetType());
	if (!pool.InsertFront(t))
	{
		// The list is full; the texture cannot be kept.
		delete t;
		return;
	}
	// Counted only after the insertion succeeded, to balance the subtraction in ReleasePoolNode.
	m_pool_memory_usage += t->GetMemUsage();

	// Plain textures and targets have separate age limits.
	const u32 maxAge = t->GetType() == GSTexture::Type::Texture ? MAX_TEXTURE_AGE : MAX_TARGET_AGE;
	while (pool.size() > MAX_POOLED_TEXTURES)
	{
		const u16 last = pool.Last();
		GSTexture* old = pool[last];
		// The last entry is the oldest, so if it is still young enough no other needs checking.
		// The pool can thus stay above MAX_POOLED_TEXTURES for a while.
		if (m_frame - old->GetLastFrameUsed() < maxAge)
			break;
		ReleasePoolNode(pool, last);
		delete old;
	}
}

void GSDevice::AgePool()
{
	// Advancing the counter is also what makes textures recycled in the previous frame eligible
	// for reuse without prefer_reuse.
	m_frame++;
	auto age = [this](FastList<GSTexture*>& pool, u32 maxAge) {
		// Unlike the trimming in Recycle, this drops aged textures however few the pool holds.
		while (!pool.empty())
		{
			const u16 last = pool.Last();
			GSTexture* t = pool[last];
			if (m_frame - t->GetLastFrameUsed() < maxAge)
				break;
			ReleasePoolNode(pool, last);
			delete t;
		}
	};
	age(m_texture_pool, MAX_TEXTURE_AGE);
	age(m_target_pool, MAX_TARGET_AGE);
}

void GSDevice::PurgePool()
{
	for (FastList<GSTexture*>* pool : {&m_texture_pool, &m_target_pool})
	{
		// Next reads the list's own links, not the texture, so stepping on after the delete is
		// valid. Reset then discards the dangling pointers.
		for (u16 i = pool->Begin(); i != pool->End(); i = pool->Next(i))
			delete (*pool)[i];
		pool->Reset();
	}
	m_pool_memory_usage = 0;
}

GSTexture* GSDevice::CreateTexture(int w, int h, int mipmap_levels, GSTexture::Format format, bool prefer_reuse)
{
	// A negative count asks for a chain derived from the size; zero is raised to one level in
	// AcquirePooledTexture.
	const int levels = mipmap_levels < 0 ? GetMipmapLevelsForSize(w, h) : mipmap_levels;
	return AcquirePooledTexture(GSTexture::Type::Texture, w, h, levels, format, false,
		prefer_reuse || !m_features.prefer_new_textures);
}

GSTexture* GSDevice::CreateRenderTarget(int w, int h, GSTexture::Format format, bool clear, bool prefer_reuse)
{
	return AcquirePooledTexture(GSTexture::Type::RenderTarget | GSTexture::Type::Feedback, w, h, 1, format, clear, prefer_reuse);
}

GSTexture* GSDevice::CreateRenderTargetPlain(int w, int h, GSTexture::Format format, bool clear, bool prefer_reuse)
{
	return AcquirePooledTexture(GSTexture::Type::RenderTarget, w, h, 1, format, clear, prefer_reuse);
}

GSTexture* GSDevice::CreateDepthStencil(int w, int h, bool clear, bool prefer_reuse)
{
	return AcquirePooledTexture(GetDepthStencilType(), w, h, 1, GSTexture::Format::DepthStencil, clear, prefer_reuse);
}

GSTexture* GSDevice::CreateDepthStencilAtSize(const GSTexture::Size& size, bool clear, bool prefer_reuse)
{
	return CreateDepthStencil(size.x, size.y, clear, prefer_reuse);
}

GSTexture* GSDevice::CreateLike(GSTexture* t, bool clear, bool prefer_reuse)
{
	// Always asks for a single level, so the mipmap count of t is not carried over.
	return AcquirePooledTexture(t->GetType(), t->GetWidth(), t->GetHeight(), 1, t->GetFormat(), clear, prefer_reuse);
}

GSTexture* GSDevice::CreateLikeAtSize(GSTexture* t, const GSTexture::Size& size, bool clear, bool prefer_reuse)
{
	return AcquirePooledTexture(t->GetType(), size.x, size.y, 1, t->GetFormat(), clear, prefer_reuse);
}

GSTexture* GSDevice::CreateLikeAtWidthHeight(GSTexture* t, int w, int h, bool clear, bool prefer_reuse)
{
	return AcquirePooledTexture(t->GetType(), w, h, 1, t->GetFormat(), clear, prefer_reuse);
}

GSTexture* GSDevice::CreateTextureOfSize(GSTexture::Type type, const GSTexture::Size& size, int levels, GSTexture::Format format,
	bool clear, bool prefer_reuse)
{
	return AcquirePooledTexture(type, size.x, size.y, levels, format, clear, prefer_reuse);
}

GSTexture::Type GSDevice::GetDepthStencilType() const
{
	return m_features.depth_feedback ? GSTexture::Type::DepthStencil | GSTexture::Type::Feedback : GSTexture::Type::DepthStencil;
}

int GSDevice::GetMipmapLevelsForSize(int width, int height)
{
	// The bit width of the longer side is the length of a full chain, capped at 7: 16 x 8 gives 5
	// levels, 256 x 64 would give 9 and is cut to 7.
	const u32 m = static_cast<u32>(std::max(std::max(width, height), 1));
	return std::min(static_cast<int>(std::bit_width(m)), 7);
}

void GSDevice::ClearRenderTarget(GSTexture* t, u32 c)
{
	if (t)
		t->SetClearColor(c);
}

void GSDevice::ClearDepth(GSTexture* t, float d)
{
	if (t)
		t->SetClearDepth(d);
}

void GSDevice::InvalidateRenderTarget(GSTexture* t)
{
	if (t)
		t->SetState(GSTexture::State::Invalidated);
}

// Tells whether dst ends up with the same clear as src, so that no pixels need copying. The state
// of src is not tested here; the caller must know that its clear value stands for its contents.
bool GSDevice::ClearStateMatches(GSTexture* src, GSTexture* dst, bool whole_copy)
{
	// A whole copy replaces everything in dst, so taking over the clear value is enough, whatever
	// dst held before.
	if (whole_copy)
	{
		dst->SetClearColor(src->GetClearValue());
		return true;
	}
	// For a partial copy, dst must itself be waiting for an equal clear; otherwise the pixels
	// outside the copied area would differ from those inside.
	if (dst->GetState() != GSTexture::State::ClearPending)
		return false;
	if (dst->IsDepthStencil())
		return dst->GetClearDepth() == src->GetClearDepth();
	return dst->GetClearValue() == src->GetClearValue();
}

void GSDevice::ReleaseDepthCopy()
{
	Recycle(m_depth_copy);
	m_depth_copy = nullptr;
}

void GSDevice::CopyDepthForSampling(GSTexture* src, const GSRect& area)
{
	// The previous pointer is overwritten, so an earlier copy has to go through ReleaseDepthCopy
	// first. The new one has the full size of src, but only area is filled; on failure
	// m_depth_copy is null.
	m_depth_copy = AcquirePooledTexture(GSTexture::Type::RenderTarget | GSTexture::Type::Feedback, src->GetWidth(), src->GetHeight(),
		1, GSTexture::Format::Float32, false, true);
	if (!m_depth_copy)
		return;
	const float w = static_cast<float>(src->GetWidth()), h = static_cast<float>(src->GetHeight());
	const GSVector4 sRect{area.left / w, area.top / h, area.right / w, area.bottom / h};
	ShaderConvert shader;
	switch (src->GetFormat())
	{
		case GSTexture::Format::Color: shader = ShaderConvert::RGBA8_TO_DEPTH32; break;
		case GSTexture::Format::DepthStencil:
		case GSTexture::Format::Float32: shader = ShaderConvert::DEPTH_COPY; break;
		case GSTexture::Format::PrimID: shader = ShaderConvert::PRIMID_TO_RGBA8; break;
		default: shader = ShaderConvert::Invalid; break;
	}
	StretchRect(src, sRect, m_depth_copy, GSVector4FromRect(area), ShaderConvertSelector(shader, 15), false);
}

// Blending counts only if it can change a channel that is written. Mask bits 0 to 2 are colour and
// bit 3 is alpha: with mask 8, alpha factors 14 and 15 give false even if the colour factors do
// blend.
bool GSDevice::IsBlendActiveForMask(bool enable, u8 src, u8 dst, u8 src_a, u8 dst_a, u8 mask)
{
	if (!enable)
		return false;
	const bool colourPassThrough = src == BlendFactorOne && dst == BlendFactorZero;
	const bool alphaPassThrough = src_a == BlendFactorOne && dst_a == BlendFactorZero;
	return ((mask & 7) && !colourPassThrough) || ((mask & 8) && !alphaPassThrough);
}

bool GSDevice::AcquireWindow(bool recreate_window)
{
	(void)recreate_window;
	std::optional<WindowInfo> wi = EmuHost::GetRenderWindowInfo();
	if (!wi)
	{
		Log::ErrorFmt("Failed to acquire render window.");
		EmuHost::ReportError("Error", "Failed to acquire render window. The log may have more information.");
		return false;
	}
	// Replaced only on success; a failed request leaves the earlier window description in place.
	m_window_info = *wi;
	return true;
}

std::optional<std::string> GSDevice::GetShaderSource(std::string_view name)
{
	return FileUtil::ReadTextFile(PathUtil::Join(EmuHost::GetResourcesFolder(), name));
}

bool GSDevice::GetFullscreenModeFromConfig(u32* width, u32* height, float* refresh_rate)
{
	return ParseFullscreenMode(EmuHost::GetStringSetting("EmuCore/GS", "FullscreenMode", ""), width, height, refresh_rate);
}

bool GSDevice::ParseFullscreenMode(std::string_view s, u32* width, u32* height, float* refresh_rate)
{
	*width = 0;
	*height = 0;
	*refresh_rate = 0.0f;

	size_t pos = 0;
	u32 w, h;
	if (!ParseU32(s, pos, w))
		return false;
	pos = s.find('x', pos);
	if (pos == std::string_view::npos)
		return false;
	pos++;
	SkipSpace(s, pos);
	const size_t heightStart = pos;
	if (!ParseU32(s, pos, h))
		return false;
	pos = s.find('@', heightStart);
	if (pos == std::string_view::npos)
		return false;
	pos++;
	SkipSpace(s, pos);
	if (pos >= s.size())
		return false;
	char* end = nullptr;
	// strtof needs a terminated string, which a string_view does not guarantee, hence the copy.
	const std::string rest(s.substr(pos));
	const float rate = std::strtof(rest.c_str(), &end);
	if (end == rest.c_str())
		return false;
	*width = w;
	*height = h;
	*refresh_rate = rate;
	return true;
}

bool GSDevice::ShouldSkipPresentForPacing()
{
	if (!m_allow_present_throttle || m_vsync_mode != GSVSyncMode::FIFO)
		return false;
	// An unknown refresh rate is treated as 60 Hz. With a timer of 1,000,000,000 ticks per second
	// that makes an interval of 16,666,666 ticks.
	const float rate = m_window_info.surface_refresh_rate > 0.0f ? m_window_info.surface_refresh_rate : 60.0f;
	const u64 interval = static_cast<u64>(static_cast<double>(HostTimer::GetTicksPerSecond()) / rate);
	const u64 now = HostTimer::GetRawTicks();
	if (now - m_last_frame_displayed_time < interval)
		return true;
	// Moves only when a frame is let through. Updating it on skipped frames too would keep pushing
	// the next presentation back.
	m_last_frame_displayed_time = now;
	return false;
}

const ImDrawData* GSDevice::RenderImGuiFrame()
{
	ImGuiContext* ctx = ImGui::GetCurrentContext();
	// ImGui::Render ends the frame, so a second call before the next NewFrame returns null here.
	if (!ctx || !ctx->WithinFrameScope)
		return nullptr;
	ImGui::Render();
	const ImDrawData* dd = ImGui::GetDrawData();
	if (!dd || dd->CmdListsCount == 0)
		return nullptr;
	UpdateImGuiTextures();
	return dd;
}

void GSDevice::UpdateImGuiTextures()
{
	// The overlay library keeps one texture, its font atlas: upload it once.
	if (!ImGui::GetCurrentContext())
		return;
	ImFontAtlas* fonts = ImGui::GetIO().Fonts;
	// A set TexID marks the atlas as uploaded, until DestroyImGuiTextures resets it.
	if (fonts->TexID)
		return;
	unsigned char* pixels = nullptr;
	int width = 0, height = 0, bpp = 0;
	fonts->GetTexDataAsRGBA32(&pixels, &width, &height, &bpp);
	if (!pixels || width <= 0 || height <= 0)
		return;
	GSTexture* tex = AcquirePooledTexture(GSTexture::Type::Texture, width, height, 1, GSTexture::Format::Color, false,
		!m_features.prefer_new_textures);
	if (!tex)
	{
		ReportAssertionFailure(AssertionSource::GSDevice, __LINE__, "GSDevice::UpdateImGuiTextures", "Failed to create ImGui texture");
		return;
	}
	const u32 rowBytes = static_cast<u32>(width * bpp);
	GSTexture::GSMap map;
	const GSRect rc{0, 0, width, height};
	if (tex->Map(map, &rc, 0))
	{
		// Copied row by row because the pitch of the mapping may be larger than a row of the
		// atlas.
		for (int y = 0; y < height; y++)
			std::memcpy(map.bits + static_cast<size_t>(y) * map.pitch, pixels + static_cast<size_t>(y) * rowBytes, rowBytes);
		tex->Unmap();
	}
	else
	{
		// If the texture cannot be mapped, the same rows are sent as updates one pixel high.
		for (int y = 0; y < height; y++)
			tex->Update(GSRect{0, y, width, y + 1}, pixels + static_cast<size_t>(y) * rowBytes, static_cast<int>(rowBytes), 0);
	}
	m_imgui_font = tex;
	fonts->SetTexID(static_cast<ImTextureID>(tex->GetNativeHandle()));
}

void GSDevice::DestroyImGuiTextures()
{
	// Clearing the id first keeps the atlas from naming a recycled texture and lets
	// UpdateImGuiTextures upload it again.
	if (ImGui::GetCurrentContext())
		ImGui::GetIO().Fonts->SetTexID(nullptr);
	Recycle(m_imgui_font);
	m_imgui_font = nullptr;
}

void GSDevice::GenerateExpandIndexBuffer(u16* buffer)
{
	// Two triangles sharing the edge between corners 1 and 2; quad 2 yields 8, 9, 10, 9, 10, 11.
	static constexpr u16 pattern[6] = {0, 1, 2, 1, 2, 3};
	// The buffer must hold 16383 * 6 = 98298 indices. The highest value is 65531, which fits in 16
	// bits and stays below 65535, the usual strip restart index.
	for (u32 quad = 0; quad < 16383; quad++)
		for (u32 k = 0; k < 6; k++)
			buffer[quad * 6 + k] = static_cast<u16>(quad * 4 + pattern[k]);
}

void GSTextureRecycleDeleter::operator()(GSTexture* tex) const
{
	// Uses whichever device is current; Recycle deletes the texture if it belongs to another one.
	// With no device left there is no pool, so it is deleted directly.
	if (g_gs_device)
		g_gs_device->Recycle(tex);
	else
		delete tex;
}
