#pragma once
// The host graphics device every renderer draws through: one interface per
// host API with a shared texture pool, the post-processing chain and present
// pacing. Owned by the GS thread; g_gs_device is the current one.

#include "GS/Renderers/Common/GSFastList.h"
#include "GS/Renderers/Common/GSTexture.h"

#include "common/WindowInfo.h"

#include <array>
#include <cstdarg>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct ImDrawData;

enum class GSVSyncMode : u8
{
	Disabled = 0,
	FIFO = 1,
	Mailbox = 2,
};
const char* GetVSyncModeName(GSVSyncMode mode);

enum class GSRenderAPI : u8
{
	None = 0,
	D3D11 = 1,
	Metal = 2,
	D3D12 = 3,
	Vulkan = 4,
	OpenGL = 5,
};

enum class ShaderConvert : u8
{
	COPY = 0,
	DEPTH_COPY,
	RGB5A1_TO_16_BITS,
	DATM_1,
	DATM_0,
	DATM_1_RTA_CORRECTION,
	DATM_0_RTA_CORRECTION,
	COLCLIP_INIT,
	COLCLIP_RESOLVE,
	RTA_CORRECTION,
	RTA_DECORRECTION,
	TRANSPARENCY_FILTER,
	DEPTH32_TO_16_BITS,
	DEPTH32_TO_32_BITS,
	DEPTH32_TO_RGBA8,
	DEPTH32_TO_RGB8,
	DEPTH16_TO_RGB5A1,
	RGBA8_TO_DEPTH32,
	RGBA8_TO_DEPTH24,
	RGBA8_TO_DEPTH16,
	RGB5A1_TO_DEPTH16,
	DEPTH32_TO_DEPTH24,
	PRIMID_TO_RGBA8,
	DOWNSAMPLE_COPY,
	RGBA_TO_8I,
	RGB5A1_TO_8I,
	CLUT_4,
	CLUT_8,
	YUV,
	Count,
	Invalid = 255,
};

constexpr bool IsColorToDepthShader(ShaderConvert s)
{
	return s >= ShaderConvert::RGBA8_TO_DEPTH32 && s <= ShaderConvert::RGB5A1_TO_DEPTH16;
}
const char* ShaderConvertName(ShaderConvert value);
const char* ShaderConvertEntryName(ShaderConvert value);

// The packed pipeline choice of StretchRect: shader, write mask, depth write.
struct ShaderConvertSelector
{
	u32 key = 0;

	constexpr ShaderConvertSelector() = default;
	constexpr explicit ShaderConvertSelector(u32 k) : key(k) {}
	constexpr ShaderConvertSelector(ShaderConvert shader, u8 mask, bool depth = false, bool variant = false)
		: key(static_cast<u32>(shader) | (static_cast<u32>(mask & 15) << 8) | (depth ? 1u << 16 : 0) | (variant ? 1u << 17 : 0))
	{
	}
	constexpr ShaderConvert Shader() const { return static_cast<ShaderConvert>(key & 0xFF); }
	constexpr u8 Mask() const { return static_cast<u8>((key >> 8) & 15); }
	constexpr bool WritesDepth() const { return (key >> 16) & 1; }
	constexpr bool Variant() const { return (key >> 17) & 1; }
	constexpr bool operator==(const ShaderConvertSelector&) const = default;
};

// The conversion between two texture formats holding pixels of the given
// source and destination bit depths (16, 24 or 32); shader Invalid when none.
ShaderConvertSelector SelectConvertSelector(GSTexture::Format src, GSTexture::Format dst, u32 src_bits, u32 dst_bits, u8 mask,
	bool variant = false);

enum class DisplayShader : u8
{
	COPY = 0,
	SCANLINE,
	DIAGONAL_FILTER,
	TRIANGULAR_FILTER,
	COMPLEX_FILTER,
	LOTTES_FILTER,
	SUPERSAMPLE_4xRGSS,
	SUPERSAMPLE_AUTO,
	Count,
};
const char* DisplayShaderEntryName(DisplayShader value);

struct GSVector4
{
	float x = 0, y = 0, z = 0, w = 0;
	bool operator==(const GSVector4&) const = default;
	float width() const { return z - x; }
	float height() const { return w - y; }
};

struct MultiStretchRect
{
	GSVector4 src_rect;
	GSVector4 dst_rect;
	GSTexture* src = nullptr;
	u32 linear = 0;
	u8 wmask = 0;
};

// The hardware renderer's description of one draw.
struct GSDrawConfig; // GS/Renderers/Common/GSDrawConfig.h
struct GSDrawBindings;

class GSDevice
{
public:
	struct FeatureSupport
	{
		bool broken_point_sampler : 1;
		bool vs_expand : 1;
		bool primitive_id : 1;
		bool texture_barrier : 1;
		bool multidraw_fb_copy : 1;
		bool provoking_vertex_last : 1;
		bool point_expand : 1;
		bool line_expand : 1;
		bool prefer_new_textures : 1;
		bool dxt_textures : 1;
		bool bptc_textures : 1;
		bool framebuffer_fetch : 1;
		bool stencil_buffer : 1;
		bool cas_sharpening : 1;
		bool test_and_sample_depth : 1;
		bool depth_feedback : 1;
		bool rov : 1;
		bool coverage_alpha : 1;
		// A copy whose source and destination are the same texture needs a temporary.
		bool no_copy_within_texture : 1;
		// The device draws on the host's processor cores (a CPU Vulkan device).
		bool cpu_device : 1;

		FeatureSupport()
			: broken_point_sampler(false), vs_expand(false), primitive_id(false), texture_barrier(false),
			  multidraw_fb_copy(false), provoking_vertex_last(false), point_expand(false), line_expand(false),
			  prefer_new_textures(false), dxt_textures(false), bptc_textures(false), framebuffer_fetch(false),
			  stencil_buffer(false), cas_sharpening(false), test_and_sample_depth(false), depth_feedback(false),
			  rov(false), coverage_alpha(false), no_copy_within_texture(false), cpu_device(false)
		{
		}
	};

	enum class PresentResult : int
	{
		OK = 0,
		FrameSkipped = 1,
		DeviceLost = 2,
	};

	enum : u16
	{
		MAX_POOLED_TEXTURES = 300,
		MAX_TEXTURE_AGE = 10,
		MAX_TARGET_AGE = 20,
	};

	// Interlace modes of Interlace.
	enum InterlaceMode : int
	{
		Weave = 0,
		Bob = 1,
		Blend = 2,
		Adaptive = 3,
	};

	GSDevice();
	virtual ~GSDevice();
	GSDevice(const GSDevice&) = delete;
	GSDevice& operator=(const GSDevice&) = delete;

	// Backend slots.
	virtual GSTexture* CreateSurface(GSTexture::Type type, int width, int height, int levels, GSTexture::Format format) = 0;
	virtual void DoMerge(GSTexture* sTex[3], GSVector4* sRect, GSTexture* dTex, GSVector4* dRect, const GSRegPMODE& PMODE,
		const GSRegGeneric& EXTBUF, u32 c, bool linear) = 0;
	virtual void DoInterlace(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, int shader,
		bool linear, const GSVector4& cb) = 0;
	virtual void DoFXAA(GSTexture* sTex, GSTexture* dTex) = 0;
	virtual void DoShadeBoost(GSTexture* sTex, GSTexture* dTex, const float params[4]) = 0;
	virtual bool DoCAS(GSTexture* sTex, GSTexture* dTex, bool sharpenOnly, const std::array<u32, 10>& constants) = 0;
	virtual void DoStretchRect(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect,
		ShaderConvertSelector sel, bool linear);
	virtual void StretchRect(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect,
		ShaderConvertSelector sel, bool linear) = 0;
	virtual void CopyDepthForSampling(GSTexture* src, const GSRect& area);
	virtual bool Create(GSVSyncMode vsync_mode, bool allow_present_throttle);
	virtual void Destroy();
	virtual GSRenderAPI GetRenderAPI() const = 0;
	virtual bool HasSurface() const = 0;
	virtual void DestroySurface() = 0;
	virtual bool UpdateWindow() = 0;
	virtual void ResizeWindow(u32 new_window_width, u32 new_window_height, float new_window_scale) = 0;
	virtual bool SupportsExclusiveFullscreen() const = 0;
	virtual PresentResult BeginPresent(bool frame_skip) = 0;
	virtual void EndPresent() = 0;
	virtual void SetVSyncMode(GSVSyncMode mode, bool allow_present_throttle) = 0;
	virtual std::string GetDriverInfo() const = 0;
	virtual bool SetGPUTimingEnabled(bool enabled) = 0;
	virtual float GetAndResetAccumulatedGPUTime() = 0;
	virtual bool SetGPUStatisticsEnabled(bool enabled) = 0;
	virtual void GetAndResetGPUStatistics(u64& draws, u64& passes) = 0;
	virtual void PushDebugGroup(const char* fmt, ...) = 0;
	virtual void PopDebugGroup() = 0;
	virtual void InsertDebugMessage(int category, const char* fmt, ...) = 0;
	virtual GSDownloadTexture* CreateDownloadTexture(u32 width, u32 height, GSTexture::Format format) = 0;
	virtual void CopyRect(GSTexture* sTex, GSTexture* dTex, const GSRect& r, u32 destX, u32 destY) = 0;
	virtual void PresentRect(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect,
		DisplayShader shader, float shaderTime, bool linear) = 0;
	virtual void DrawMultiStretchRects(const MultiStretchRect* rects, u32 num_rects, GSTexture* dTex, ShaderConvert shader);
	// rowLayout: the palette is one row of the source (CLUT storage mode 2),
	// else blocks of 8 x 2 entries.
	virtual void UpdateCLUTTexture(GSTexture* sTex, float sScale, u32 offsetX, u32 offsetY, GSTexture* dTex, u32 dOffset, u32 dSize,
		bool rowLayout) = 0;
	virtual void ConvertToIndexedTexture(GSTexture* sTex, float sScale, u32 offsetX, u32 offsetY, u32 SBW, u32 SPSM, GSTexture* dTex,
		u32 DBW, u32 DPSM) = 0;
	virtual void FilteredDownsampleTexture(GSTexture* sTex, GSTexture* dTex, u32 downsample_factor, const GSVector4& clamp_min,
		const GSVector4& dRect) = 0;
	virtual void RenderHW(GSDrawConfig& config) = 0;
	virtual void ClearSamplerCache() = 0;

	// The wrapping-colour texture that draws accumulate into until it is resolved into its target.
	GSTexture* GetColorClipTexture() const { return m_colclip_rt; }
	// Resolves it over area into rt and gives it back to the pool.
	void ResolveColorClipInto(GSTexture* rt, const GSRect& area);

	// Pool.
	GSTexture* AcquirePooledTexture(GSTexture::Type type, int width, int height, int levels, GSTexture::Format format, bool clear,
		bool prefer_reuse);
	void Recycle(GSTexture* t);
	void AgePool();
	void PurgePool();

	GSTexture* CreateTexture(int w, int h, int mipmap_levels, GSTexture::Format format, bool prefer_reuse = false);
	GSTexture* CreateRenderTarget(int w, int h, GSTexture::Format format, bool clear = true, bool prefer_reuse = false);
	GSTexture* CreateRenderTargetPlain(int w, int h, GSTexture::Format format, bool clear = true, bool prefer_reuse = false);
	GSTexture* CreateDepthStencil(int w, int h, bool clear = true, bool prefer_reuse = false);
	GSTexture* CreateDepthStencilAtSize(const GSTexture::Size& size, bool clear = true, bool prefer_reuse = false);
	GSTexture* CreateLike(GSTexture* t, bool clear = true, bool prefer_reuse = false);
	GSTexture* CreateLikeAtSize(GSTexture* t, const GSTexture::Size& size, bool clear = true, bool prefer_reuse = false);
	GSTexture* CreateLikeAtWidthHeight(GSTexture* t, int w, int h, bool clear = true, bool prefer_reuse = false);
	GSTexture* CreateTextureOfSize(GSTexture::Type type, const GSTexture::Size& size, int levels, GSTexture::Format format,
		bool clear = true, bool prefer_reuse = false);
	GSTexture::Type GetDepthStencilType() const;
	static int GetMipmapLevelsForSize(int width, int height);

	// Deferred clears.
	void ClearRenderTarget(GSTexture* t, u32 c);
	void ClearDepth(GSTexture* t, float d);
	void InvalidateRenderTarget(GSTexture* t);
	static bool ClearStateMatches(GSTexture* src, GSTexture* dst, bool whole_copy);

	void ReleaseDepthCopy();

	// Post-processing front ends.
	void ClearCurrent();
	void Merge(GSTexture* sTex[3], GSVector4* sRect, GSVector4* dRect, const GSTexture::Size& fs, const GSRegPMODE& PMODE,
		const GSRegGeneric& EXTBUF, u32 c);
	void Interlace(const GSTexture::Size& ds, int field, int mode, float yoffset);
	void FXAA();
	void ShadeBoost();
	void Resize(int width, int height);
	void ResizeToIntegerMultiple(int width, int height);
	void CAS(GSTexture*& tex, GSRect& src_rect, GSVector4& src_uv, const GSVector4& draw_rect, bool sharpen_only);
	bool ResizeRenderTarget(GSTexture** t, int w, int h, bool preserve_contents, bool recycle);

	void StretchRectDirect(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect,
		ShaderConvertSelector sel, bool linear);
	void StretchRectWhole(GSTexture* sTex, GSTexture* dTex, const GSVector4& dRect, ShaderConvertSelector sel, bool linear);
	void StretchRectConvert(GSTexture* sTex, GSTexture* dTex, const GSVector4& dRect, bool linear, int sbits = 32, int dbits = 32);
	void StretchRectConvertToSize(GSTexture* sTex, GSTexture* dTex, bool linear, int sbits = 32, int dbits = 32);
	void StretchRectConvertRects(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, bool linear,
		int sbits = 32, int dbits = 32);
	// mask: the channels written, bit 0 red to bit 3 alpha.
	void StretchRectConvertMasked(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, bool linear,
		int sbits, int dbits, u8 mask);
	void StretchRectConvertFlags(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, bool red,
		bool green, bool blue, bool alpha, int sbits = 32, int dbits = 32);
	static void SortMultiStretchRects(MultiStretchRect* rects, u32 num_rects);
	// Calls draw(first, count) for each run of (sorted) rects that shares a source, a filter and a write mask,
	// which one draw can take.
	template <typename Draw>
	static void ForEachStretchRectBatch(const MultiStretchRect* rects, u32 num_rects, Draw&& draw)
	{
		u32 first = 0;
		for (u32 i = 1; i <= num_rects; i++)
		{
			if (i == num_rects || rects[i].src != rects[first].src || rects[i].linear != rects[first].linear ||
				(rects[i].wmask & 15) != (rects[first].wmask & 15))
			{
				draw(rects + first, i - first);
				first = i;
			}
		}
	}
	static GSRect ClampRectToTexture(const GSRect& full, const GSRect& wanted);
	static bool BuildCASShaderSource(std::string& shader);
	// The CAS constant block for an input and output size and a sharpness of 0..100.
	static std::array<u32, 10> GetCASConstants(const GSRect& src_rect, int ow, int oh, int sharpness);

	bool AcquireWindow(bool recreate_window);
	static std::optional<std::string> GetShaderSource(std::string_view name);
	static bool GetFullscreenModeFromConfig(u32* width, u32* height, float* refresh_rate);
	// Reads "<width> x <height> @ <rate>"; zeros and false when it does not parse.
	static bool ParseFullscreenMode(std::string_view mode, u32* width, u32* height, float* refresh_rate);
	bool ShouldSkipPresentForPacing();
	void UpdateImGuiTextures();
	// Ends the overlay's frame and answers what it draws, its textures brought up to date; null when the
	// host began no frame or it draws nothing.
	const ImDrawData* RenderImGuiFrame();
	void DestroyImGuiTextures();
	static void GenerateExpandIndexBuffer(u16* buffer);

	static const char* GetRenderAPIName(GSRenderAPI api);
	bool IsRenderAPIOpenGL() const { return GetRenderAPI() == GSRenderAPI::OpenGL; }
	static bool IsBlendActiveForMask(bool enable, u8 src, u8 dst, u8 src_a, u8 dst_a, u8 mask);
	static const char* BlendFactorName(u8 factor);
	// Writes one hardware draw as indented text; the switches pick the ps,
	// vs, blend, depth, sampler, alpha second pass, blend multi-pass, VS
	// constant and PS constant sections.
	static void DumpDrawConfig(const GSDrawConfig& config, const std::string& path, bool ps = true, bool vs = true, bool blend = true,
		bool depth = true, bool sampler = true, bool alpha_second_pass = true, bool blend_multi_pass = true, bool cb_vs = true,
		bool cb_ps = true);

	const std::string& GetName() const { return m_name; }
	const FeatureSupport& Features() const { return m_features; }
	int GetMaxTextureSize() const { return m_max_texture_size; }
	const WindowInfo& GetWindowInfo() const { return m_window_info; }
	int GetWindowWidth() const { return static_cast<int>(m_window_info.surface_width); }
	int GetWindowHeight() const { return static_cast<int>(m_window_info.surface_height); }
	GSTexture::Size GetWindowSize() const { return {GetWindowWidth(), GetWindowHeight()}; }
	GSVSyncMode GetVSyncMode() const { return m_vsync_mode; }
	bool IsPresentThrottleAllowed() const { return m_allow_present_throttle; }
	GSTexture* GetCurrent() const { return m_current; }
	GSTexture* GetDepthCopy() const { return m_depth_copy; }
	u32 GetFrameNumber() const { return m_frame; }
	u64 GetPoolMemoryUsage() const { return m_pool_memory_usage; }
	u16 GetPoolSize(bool targets) const { return targets ? m_target_pool.size() : m_texture_pool.size(); }
	GSTexture* GetInterlaceTarget(int i) const { return m_weavebob_targets[i]; }
	int GetInterlaceBufferIndex() const { return m_interlace_buffer_index; }
	// Test hook: every hardware draw call appends what it bound; null stops it.
	void RecordDrawBindings(std::vector<GSDrawBindings>* to) { m_draw_bindings = to; }

protected:
	std::string m_name = "Unknown";
	FeatureSupport m_features;
	int m_max_texture_size = 0;
	struct
	{
		u32 start = 0, count = 0;
	} m_vertex, m_index;
	u32 m_frame = 0;
	FastList<GSTexture*> m_texture_pool;
	FastList<GSTexture*> m_target_pool;
	u64 m_pool_memory_usage = 0;
	WindowInfo m_window_info;
	GSVSyncMode m_vsync_mode = GSVSyncMode::Disabled;
	bool m_allow_present_throttle = false;
	u64 m_last_frame_displayed_time = 0;
	GSTexture* m_merge = nullptr;
	GSTexture* m_weavebob_targets[3] = {};
	GSTexture* m_blend = nullptr;
	GSTexture* m_current = nullptr;
	GSTexture* m_cas = nullptr;
	GSTexture* m_colclip_rt = nullptr;
	GSTexture* m_depth_copy = nullptr;
	std::vector<GSDrawBindings>* m_draw_bindings = nullptr;
	GSTexture* m_imgui_font = nullptr;

	// Brings a post-process slot to a size; false (slot unchanged) on failure.
	bool ResizeTexture(GSTexture** t, int w, int h);

private:
	FastList<GSTexture*>& PoolFor(GSTexture::Type type) { return type == GSTexture::Type::Texture ? m_texture_pool : m_target_pool; }
	void ReleasePoolNode(FastList<GSTexture*>& pool, u16 i);
	int m_interlace_buffer_index = 0;
};

extern std::unique_ptr<GSDevice> g_gs_device;

// Hands a texture held by an owning pointer back to the current device's pool.
struct GSTextureRecycleDeleter
{
	void operator()(GSTexture* tex) const;
};

inline GSVector4 GSVector4FromRect(const GSRect& r)
{
	return {static_cast<float>(r.left), static_cast<float>(r.top), static_cast<float>(r.right), static_cast<float>(r.bottom)};
}
