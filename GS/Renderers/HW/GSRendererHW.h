#pragma once
// The renderer that draws the GS on the host GPU: it turns every flushed
// batch into at most one device draw record, emulating on the GPU what the
// host blend, depth and alpha units cannot do directly.

#include "GS/Renderers/Common/GSDrawConfig.h"
#include "GS/Renderers/Common/GSRenderer.h"
#include "GS/Renderers/SW/GSScanlineRecords.h"
#include "GS/Renderers/SW/GSTextureCacheSW.h"
#include "GS/Renderers/SW/GSVirtualAlignedClass.h"

#include <memory>
#include <vector>

class GSRendererHW;
class GSTextureCachePalette;
class GSTextureCacheSource;
class GSTextureCacheTarget;

// Software-primitive routine of one vector level: draws the batch straight
// into local memory; false when it declines and the GPU must draw.
using GSSwPrimRenderFn = bool (*)(GSRendererHW& r, bool invalidate_tc, bool add_ee_transfer);

namespace isa_sse4 { void PopulateSwPrimRender(GSRendererHW& r); }
namespace isa_avx { void PopulateSwPrimRender(GSRendererHW& r); }
namespace isa_avx2 { void PopulateSwPrimRender(GSRendererHW& r); }

struct GSTextureShuffleInfo
{
	u32 kind = 0; // 0 none, 1..9 the detected forms, 10 set by the draw road
	u32 routes = 0; // 9-bit channel-route mask
	bool real16src = false;
	bool operator==(const GSTextureShuffleInfo&) const = default;
};

// The destination-alpha decisions of one draw.
struct GSDateSelection
{
	bool date = false;
	bool date_barrier = false;
	bool date_primid = false;
	bool date_one = false;
};

class alignas(32) GSRendererHW : public GSRenderer
{
public:
	// Hook signatures of the per-title fixes.
	using SkipDrawHook = bool (*)(GSRendererHW& r, int& skip);
	using BeforeDrawHook = bool (*)(GSRendererHW& r, GSTexture* rt, GSTexture* ds, GSTextureCacheSource* src);
	using MoveHook = bool (*)(GSRendererHW& r);

	struct CachedContext
	{
		GIFRegTEX0 TEX0 = {};
		GIFRegTEXA TEXA = {};
		GIFRegCLAMP CLAMP = {};
		GIFRegTEST TEST = {};
		GIFRegFRAME FRAME = {};
		GIFRegZBUF ZBUF = {};
	};

	// The alpha-test paths of a draw record.
	enum AlphaTestPath : u32
	{
		AlphaTestNone = 0,
		AlphaTestShaderDiscard = 1,
		AlphaTestShaderAfail = 2,
		AlphaTestFbOnlyTwoPass = 3,
		AlphaTestRgbOnlyDsb = 4,
		AlphaTestTwoPass = 5,
		AlphaTestFailOnly = 6,
		AlphaTestNoWrite = 7,
	};

	// Shader forms of AFAIL beyond the GS codes.
	enum ShaderAfail : u32
	{
		PS_AFAIL_KEEP = 0,
		PS_AFAIL_FB_ONLY = 1,
		PS_AFAIL_ZB_ONLY = 2,
		PS_AFAIL_RGB_ONLY = 3,
		PS_AFAIL_RGB_ONLY_DSB = 4,
		PS_AFAIL_RGB_ONLY_SW_Z = 5,
	};
	enum ShaderAtst : u32
	{
		PS_ATST_NONE = 0,
		PS_ATST_LEQUAL = 1,
		PS_ATST_GEQUAL = 2,
		PS_ATST_EQUAL = 3,
		PS_ATST_NOTEQUAL = 4,
	};
	enum ShaderAA1 : u32
	{
		PS_AA1_NONE = 0,
		PS_AA1_LINE = 1,
		PS_AA1_TRIANGLE = 2,
		PS_AA1_TRIANGLE_SW_Z = 3,
	};
	enum ShaderRovDepth : u32
	{
		PS_ROV_DEPTH_NONE = 0,
		PS_ROV_DEPTH_READ_ONLY = 1,
		PS_ROV_DEPTH_READ_WRITE = 2,
	};

	GSSwPrimRenderFn sw_prim_render = nullptr;
	// Storage of the software-primitive routine, made on first use and kept.
	struct AlignedFree
	{
		void operator()(GSVertexSW* p) const { ::operator delete(p, std::align_val_t(32)); }
	};
	std::unique_ptr<GSVertexSW, AlignedFree> sw_vertices;
	size_t sw_vertex_capacity = 0;
	std::unique_ptr<GSTextureCacheSW::Texture> sw_textures[8];
	std::unique_ptr<GSVirtualAlignedClass<32>> sw_rasterizer;
	SkipDrawHook skip_draw_hook = nullptr;
	BeforeDrawHook before_draw_hook = nullptr;
	MoveHook move_hook = nullptr;
	// What the per-title hooks carry from one draw to the next.
	struct HookState
	{
		// The hooks that only apply while upscaling read this.
		bool native_scale = true;
		// 0: a copy into the frame waits for the next draw.
		bool copy_pending = false;
		// 13: a run of channel shuffles drawn whole at its first draw.
		struct ChannelShuffleRun
		{
			bool active = false;
			u32 fbmsk = 0;
		} channel_run;
		// 19: the five draws of a target resize.
		struct ResizeSequence
		{
			int step = 0;
			GIFRegTEX0 target = {};
			GSIntPair size = {};
			u32 frame_block = 0;
		} resize;
		// Moves 0 and 1: the draw at which each last carried a transfer out
		// (draw numbers start again with each renderer).
		u64 move_draw = ~0ull;
		u64 depth_move_draw = ~0ull;
		// 6: the cell quads of the low and high halves, kept to reuse their storage.
		std::vector<GSVertex> cell_verts[2];
		std::vector<u16> cell_indices[2];
	} hook_state;
	s32 skip_count = 0;
	s32 skip_offset = 0;
	bool draw_uses_texture = false;
	bool downscale_draw = false;
	GSTextureShuffleInfo shuffle_info;
	u32 split_shuffle_pages = 0;
	u32 split_shuffle_pages_high = 0;
	u32 split_shuffle_start_fbp = 0;
	u32 split_shuffle_start_tbp = 0;
	u32 split_shuffle_fbw = 0;
	u64 split_clear_frame = 0;
	u64 split_clear_zbuf = 0;
	u32 split_clear_pages = 0;
	u32 split_clear_color = 0;
	u32 split_clear_depth = 0;
	u32 split_clear_written = 0; // what the collected parts leave in memory, after their blend
	bool tc_offset_enabled = false;
	float tc_offset_x = 0.0f;
	float tc_offset_y = 0.0f;
	s32 lod[2] = {};
	u32 saved_blend_selector = 0;
	u8 saved_blend_fix = 0;
	GSDrawConfig draw_config;
	GSDrawConfig::PSConstantBuffer cb_ps;
	CachedContext cached_ctx;
	// Whether the primitives of the current draw may overlap; set by the draw
	// road before the emulation steps ask.
	bool prims_overlap = true;
	// A channel shuffle is running (the state machine's flag of that name).
	bool channel_shuffle = false;
	// S and T are divided by Q on the CPU before the draw.
	bool q_div = false;
	// Copies of a deferred draw's lists, which the state machine reuses before it is issued.
	std::vector<GSVertex> draw_copy_vertices;
	std::vector<u16> draw_copy_indices;

	GSRendererHW();
	~GSRendererHW() override;

	// Texture-cache ownership: the cache of the latest renderer is the one in
	// g_texture_cache; an older renderer that is destroyed later leaves it alone.
	static void AdoptTextureCache(const void* owner);
	static void ReleaseTextureCache(const void* owner);

	// The texture preloading in force: the setting, unless the hash cache
	// overflowed since the user last chose it.
	u8 GetTexturePreloadLevel() const;
	static constexpr u64 HashCacheBudget = 0x40000000;

	// The level-specific parts: the software-primitive routine and the
	// vertex-trace finders of vector level `level` (0 sse4, 1 avx, 2 avx2;
	// anything else takes sse4). The routine goes no higher than the level the
	// software pipeline was set up for.
	void PopulateForIsaLevel(int level);

	bool IsCoverageAlphaSupported() override;
	bool FoldsDrawsPastFrameWidth() const override { return true; }
	void Reset(bool hardwareReset) override;
	void UpdateSettings(const GSOptions& old) override;
	void ApplyRenderSettings() override;
	// True when the current draw is skipped (per-title hook, automatic rule, countdown).
	bool IsBadFrame();

	struct SkipDrawHookEntry
	{
		const char* name;
		SkipDrawHook hook;
	};
	struct BeforeDrawHookEntry
	{
		const char* name;
		BeforeDrawHook hook;
	};
	struct MoveHookEntry
	{
		const char* name;
		MoveHook hook;
	};
	static constexpr size_t SkipDrawHookCount = 20;
	static constexpr size_t BeforeDrawHookCount = 6;
	static constexpr size_t MoveHookCount = 2;
	static const SkipDrawHookEntry SkipDrawHooks[SkipDrawHookCount];
	static const BeforeDrawHookEntry BeforeDrawHooks[BeforeDrawHookCount];
	static const MoveHookEntry MoveHooks[MoveHookCount];
	void Draw() override;
	GSTexture* GetOutput(int i, float& scale, int& y_offset) override;
	GSTexture* GetFeedbackOutput(float& scale) override;
	// The covered pixel rectangle of the batch, clipped to the scissor.
	GSRect ComputeDrawRect() const;
	// One black point at the origin left over after the game moved on to other primitives.
	bool IsDegeneratePoint() const;
	// An alpha test against coverage alpha, decided once for full coverage; true when it applied.
	bool FoldCoverageAlphaTest();
	// End of every draw that went past the early exits.
	void RestoreContextAddressing(bool drop_temporary_source);
	// A wrapping-colour texture left by earlier draws of another frame goes into its target before this draw.
	void ResolvePendingColorClip();
	// The device's colour-clip texture into its frame's target; with an area, only when it overlaps that target.
	void ResolveHeldColorClip(const GSRect* area = nullptr, u32 bp = 0, u32 bw = 0, u32 psm = 0);
	// How far the depth target holds the draw from where the colour target does, in pixels; false when
	// the two cannot be lined up page by page.
	bool DepthShiftFor(const GSTextureCacheTarget* rt, const GSTextureCacheTarget* ds, GSIntPair& shift) const;
	// Copies depth of r (colour-target space) between the depth target and the lined-up depth texture;
	// z_rect takes the area in the depth target.
	void CopyDepthBetween(GSTexture* from, float from_scale, GSTexture* to, float to_scale, const GSRect& r, const GSIntPair& shift,
		GSRect& z_rect, bool into_temp);
	// A target smaller than the draw rectangle grows to it; the new area is loaded from local memory.
	void GrowTargetForDraw(GSTextureCacheTarget* t) { GrowTargetForDraw(t, drawRect); }
	void GrowTargetForDraw(GSTextureCacheTarget* t, const GSRect& area);
	void MatchTargetSizes(GSTextureCacheTarget* rt, GSTextureCacheTarget* ds);
	// The least and largest depth any pixel of the draw takes.
	void DrawDepthBounds(u32& least, u32& most) const;
	// Whether the draw's depth test passes at every pixel of z_rect against what ds is known to hold.
	bool DepthTestPassesEverywhere(const GSTextureCacheTarget* ds, const GSRect& z_rect) const;
	// Such a test becomes ALWAYS; ds goes from a draw that then neither tests nor writes depth.
	bool SimplifyDepthTest(GSTextureCacheTarget*& ds, const GSRect& z_rect);
	// The depth a draw writes, taken before its vertices are set up for the device: its bounds and the
	// pixels of z_rect it writes for certain.
	struct DrawnDepth
	{
		u32 least = 0, most = 0;
		GSRect written = {0, 0, 0, 0};
	};
	DrawnDepth MeasureDrawnDepth(const GSRect& z_rect) const;
	// What ds holds after the draw wrote its depth in z_rect (held_back: the device draw comes later).
	void RecordDrawnDepth(GSTextureCacheTarget* ds, const GSRect& z_rect, const DrawnDepth& d, bool held_back);
	// The area a no-colour draw makes its depth target hold: the draw's, or the page around it.
	GSRect NoColourDepthArea(const GSTextureCacheTarget* ds, u32 clear_kind);
	void GrowNoColourDepthTarget(GSTextureCacheTarget* ds, u32 clear_kind);
	// A device draw made outside the road wrote this depth texture.
	static void ForgetDepthRangeOf(const GSTexture* texture);
	// A run of sprites covering the displayed frame without gaps in one colour is one sprite.
	void CollapseFullScreenSprites();
	// Outside splits and texture shuffles: both targets take the frame's width, within what they can hold.
	void SetDrawTargetWidths(GSTextureCacheTarget* rt, GSTextureCacheTarget* ds, GSTextureCacheSource* src, u32 clear_kind);
	// One target laid out at a new width; false when the pixels it holds cannot be carried over.
	bool ChangeTargetWidth(GSTextureCacheTarget* t, u32 width, const GSTextureCacheSource* src, bool read_all);
	// Brings a target holding corrected alpha back to plain alpha when the draw may write more than it holds;
	// false when the conversion failed and the target stays corrected.
	bool DecorrectTargetAlpha(GSTextureCacheTarget* rt);
	// The alpha form a draw needs of its target: false when a shuffle needs the plain form and the
	// conversion failed (the draw is dropped); an ordinary draw then goes on in the corrected form.
	bool BringTargetAlphaToDrawForm(GSTextureCacheTarget* rt);
	void PurgeTextureCache(bool sources, bool targets, bool hashCache) override;
	void ReadbackTextureCache() override;
	void InvalidateVideoMem(const GIFRegBITBLTBUF& BITBLTBUF, const GSRect& r) override;
	void Move() override;
	void InvalidateLocalMem(const GIFRegBITBLTBUF& BITBLTBUF, const GSRect& r, bool clut) override;
	GSTexture* LookupPaletteTexture(u32 CBP, u32 CPSM, u32 CBW, GSIntPair& offset, float& scale, const GSIntPair& size) override;
	// An upload rectangle as local memory holds it: past 2048 in x or y it wraps to 0.
	static std::vector<GSRect> SplitWrappedRect(const GSRect& r);
	void Destroy() override;
	void VSync(u32 field, bool registers_written, bool idle_frame) override;
	bool IsUpscaling() override;
	float GetUpscaleMultiplier() override;
	float GetTextureScaleFactor() override;

	// Draw-decision predicates.
	// 0 no clear, 1 a plain clear, 2 one with masked channels or a blend; without texture_counts a
	// draw with PRIM.TME is judged as if it sampled nothing.
	u32 GetClearKind(bool texture_counts = true);
	bool IsDepthAlwaysPassing();
	bool OverwritesFrameAlpha();
	bool OverwritesAllFrameColour();
	bool IgnoresFrameColour();
	bool IsDrawWritingFrame();
	bool BlendWritesColour();
	bool BlendUsesSourceAlpha();
	bool BlendUsesSourceColour();
	bool SameContextAsLastDraw();
	bool ContinuesOnNextPage();
	bool FitsInOnePage();
	bool NextDrawBlendsIntoFrame();
	// The texture at tbp is the frame (or, unless frame_only, the depth buffer) this draw writes or tests.
	bool IsTBPFrameOrZ(u32 tbp, bool frame_only);
	// Whether the draw reads src (its source's target, or none) as a channel shuffle; kept in channel_shuffle.
	bool TestChannelShuffle(const GSTextureCacheTarget* src);

	// A target found for a register that starts below the register's base:
	// the draw moves into it by whole pages. When the register lies above the
	// target's top, the target first grows upward by whole page rows.
	// False when the taller texture cannot be made.
	bool ApplyTargetOffset(GSTextureCacheTarget* t, u32 reg_bp);
	// Set when the draw was moved into a target that starts below its register.
	bool base_offset = false;

	// Recognition limits of the draws that games split over many pages.
	struct SplitThresholds
	{
		int position_slack_px; // a continuing draw lies this close to the previous one
		int height_slack_px; // and is this close in height
		int max_draw_pages; // a part of a split covers at most this many pages
		int split_clear_min_height; // a clear split page by page starts at least this tall
		u32 split_clear_width_pages; // more pages than this make a one-page-wide clear take its buffer's width
		float downscale_share; // a reduction covers at most this share of its texture in one direction
		int strong_downscale_factor; // and is a strong one at this many times smaller
		int quad_step_slack_px; // the quads of a reduction step alike within this many pixels
	};
	static constexpr SplitThresholds SplitLimits = {8, 0, 1, 1024, 15, 0.75f, 4, 4};

	// The draw continues (or starts) a texture shuffle split over several
	// draws page by page and the next draw goes on with it; the split record
	// takes its pages. False for the last part, which keeps them.
	bool ContinueSplitShuffle();
	// The last part of such a split is drawn over every page of it.
	void ApplySplitShuffle();
	// Before the source is looked up: true when the draw is a part that the last one draws.
	bool SplitTextureShuffle();

	// A run of page-sized channel shuffles over one target, held back and
	// drawn once by the draw that ends the run.
	struct SplitShuffleRecord
	{
		bool active = false;
		bool final_step = false; // the current draw covers the last part
		bool area_kept = false; // the held-back draw keeps its area at the end
		bool recorded = false; // this draw's record was made for the split
		u32 saved_fbmsk = 0;
		u32 start_frame_block = 0xFFFF;
		u32 start_texture_block = 0xFFFF;
		u32 end_block = 0xFFFF;
		u32 pages = 0; // pages per held-back draw; 0 when nothing is held back
		u32 draws = 0; // draws absorbed into the split
		u32 frame_moved_pages = 0; // pages FRAME.FBP was moved on to name the page a draw starts in
		u64 held_draw = 0; // number of the draw held back
		GSRect saved_rect = {};
		GSTextureCacheTarget* deferred_target = nullptr;
		GSTextureCacheTarget* source_target = nullptr;
		std::shared_ptr<GSTextureCachePalette> palette; // keeps the palette the held-back draw reads
		std::unique_ptr<GSTexture, GSTextureRecycleDeleter> hazard_copy; // the copy the held-back draw samples
		GSDrawConfig deferred_config;
		GSDrawConfig::PSConstantBuffer deferred_cb;
		GSRect covered = {}; // what the split's draws cover, in the held-back target's pixels
		GSRect valid_before = {}, drawn_before = {}; // the held-back target's areas before its draw
	};
	SplitShuffleRecord split_shuffle;
	// At the start of a draw: true when it continues the split and is dropped;
	// a draw that ends it first issues the draw held back.
	bool ContinueOrEndSplitShuffle();
	// Ends the split, issuing the draw held back first; in_draw when a draw of the road ends it.
	void EndSplitShuffle(bool in_draw);
	// Whether local memory of r at (bp, bw, psm) holds pixels the draw held back writes or reads.
	bool SplitShuffleTouches(u32 bp, u32 bw, u32 psm, const GSRect& r) const;
	// Before the lookups: a channel shuffle reading its own frame starts a split.
	void BeginSplitShuffleAtFrame();
	// The lookup TEX0 of the depth (depth set) or colour target of a split draw.
	void AdjustSplitShuffleLookup(GIFRegTEX0& lookup, bool depth, const GSTextureCacheSource* src) const;
	// Once the targets are known: a channel shuffle of the colour target starts a split.
	void StartSplitShuffle(GSTextureCacheTarget* rt, GSTextureCacheSource* src);
	// The split's part of the record: the channel fetched and the area drawn.
	void SetupSplitShuffleDraw(GSTextureCacheTarget* rt, GSTextureCacheSource* src);
	// A split drawn page by page: the draw covers whole pages and the target is valid down to them.
	void SetupSplitShufflePageDraw(GSTextureCacheTarget* rt, const GSTextureCacheTarget* ts);
	// During a split: both targets keep the width and format the split looks them up with.
	void SetSplitShuffleTargetWidths(GSTextureCacheTarget* rt, GSTextureCacheTarget* ds, const GSTextureCacheSource* src);
	// During a split sampling its bound depth target: true when a copy lined up with the frame was
	// made (or the draw left untextured); false leaves the choice to the hazard test.
	bool SampleSplitShuffleDepth(const GSTextureCacheTarget* rt, const GSTextureCacheTarget* ds, const GSTextureCacheSource* src,
		std::unique_ptr<GSTexture, GSTextureRecycleDeleter>& hazard_copy);
	// At the device call: true when the record is held back instead; the
	// record then keeps the hazard copy it samples.
	bool DeferSplitShuffleDraw(GSTextureCacheTarget* rt, std::unique_ptr<GSTexture, GSTextureRecycleDeleter>& hazard_copy);
	// During a split: the texture lies as far into its target as the frame does into the colour
	// target. The texture's target is `from`, else the source's, else the colour target.
	bool SplitShuffleOffsetsMatch(const GSTextureCacheTarget* rt, const GSTextureCacheSource* src,
		const GSTextureCacheTarget* from = nullptr) const;
	// During a split: the area of the target the draw reads, the draw's area moved by the pages between them.
	GSRect SplitShuffleCopyArea(const GSTextureCacheTarget* rt, const GSTextureCacheSource* src,
		const GSTextureCacheTarget* from = nullptr) const;
	// During a split: a copy of what the draw reads, lined up with where it draws; tex becomes it.
	void CopySplitShuffleSource(const GSTextureCacheTarget* rt, const GSTextureCacheSource* src,
		std::unique_ptr<GSTexture, GSTextureRecycleDeleter>& hazard_copy, const GSTextureCacheTarget* from = nullptr);
	// During a split reading another target: that target directly where it lines up with the frame, else a copy.
	void SampleSplitShuffleSource(const GSTextureCacheTarget* rt, const GSTextureCacheSource* src,
		std::unique_ptr<GSTexture, GSTextureRecycleDeleter>& hazard_copy);
	// Once the texture is set up: a split draw samples its texture with no region wrap.
	void PlainSplitShuffleWrap();
	// The alpha de-correction of a channel shuffle split, and of a texture shuffle; false when no such
	// draw runs. plain becomes false when the target needed the plain form and could not be converted.
	bool DecorrectForSplitShuffle(GSTextureCacheTarget* rt, bool& plain);
	bool DecorrectForShuffle(GSTextureCacheTarget* rt, bool& plain);
	// The scissor, draw and sample areas of a split draw: the whole target, up to 1024 pixels.
	void SetupSplitShuffleAreas(const GSTextureCacheTarget* t, bool textured);
	// The area a split draw at frame page fbp covers, in the pixels of the target t it draws into.
	GSRect SplitShuffleDrawInTarget(const GSTextureCacheTarget* t, u32 fbp) const;
	// At the end of a split held back: the record and the target's areas reach only the draws' pages.
	void HoldSplitShuffleToDraws(GSTextureCacheTarget* t, GSDrawConfig& kept) const;
	bool SplitShuffleDefers() const { return split_shuffle.active && split_shuffle.pages != 0; }
	bool SplitShuffleHeldBack() const { return split_shuffle.active && split_shuffle.deferred_target; }
	// Writes a sprite batch straight into local memory as PSMCT32 pixels.
	void CpuSpriteRender();
	// The targets of a local-to-local move: the source must exist; the
	// destination is found, or made at the source's size when create is set.
	bool GetMoveTargets(const GIFRegTEX0& src_desc, const GIFRegTEX0& dst_desc, bool create, bool preserve, GSTextureCacheTarget*& src,
		GSTextureCacheTarget*& dst);
	GSRect split_shuffle_last_rect = {};

	// Texture-shuffle detection.
	GSTextureShuffleInfo DetectTextureShuffleTriangles();
	GSTextureShuffleInfo DetectTextureShuffleSprites();

	// Vertex-list rewrites.
	void ReplicateFlatColor();
	void ReplaceVerticesWithSprite(const GSRect& r, const GSRect& t, const GSIntPair& size, const GSRect& scissor);
	void ReplaceVerticesWithSprite(const GSRect& r, const GSIntPair& size);
	void OffsetDrawBases(u32 fb, u32 zb, int dx, int dy);
	// A texture shuffle into rt (see SetupTextureShuffle), or for any other draw the frame's format class and
	// colour mask; FBMSK bits that cover a channel only in part are merged in the shader.
	void SetupShuffleAndFrameMask(GSTextureCacheTarget* rt = nullptr, const GSTextureCacheSource* src = nullptr);
	// A region clamp of kind-1 and kind-2 shuffles kept for the shader, in the view's 16-bit texels.
	void KeepShuffleRegionClamp(const GSTextureCacheSource* src);
	// A bilinear shuffle (kinds 1 to 4) of a 16-bit view filtered in the shader from its 16-bit texels.
	void KeepShuffleFilter(const GSTextureCacheSource* src);
	bool ShuffleFilterable(const GSTextureCacheSource* src, const GSTextureCacheTarget* rt = nullptr) const;
	// The GS's fraction bits of U (low four) and V under each pixel of a shuffle, taken before its rewrite.
	u32 shuffle_filter_frac = 0;
	// Whole texels from each pixel to the texel it reads, taken with the fraction bits.
	GSIntPair shuffle_filter_shift{};
	// The 16-bit pixels the shuffle draws, taken before its rewrite.
	GSRect shuffle_filter_area{};
	// ShuffleReadsShiftedTexels of the draw before its rewrite, -1 until taken.
	int shuffle_filter_shifted = -1;
	// Kinds 3 and 4 filtered from each half's own 16-bit frame pixel; their pieces read texels moved by whole texels.
	void KeepShuffleFilterFromFrame(GSTextureCacheTarget* rt);
	// own: the texture is cut from the frame's own target.
	bool ShuffleReadsShiftedTexels(bool own) const;
	// A detected texture shuffle stands only for a textured draw into a target holding 32-bit pixels.
	void AcceptTextureShuffle(GSTextureCacheTarget* rt, const GSTextureCacheSource* src);
	// A shuffle of a 16-bit texture no target holds, refused for any target (own base, blending,
	// flat texture or a mask that is not whole low bits): dropped before the targets are looked up.
	bool Real16ShuffleRefused();
	bool DropShuffleBeforeTargets(const GSTextureCacheSource* src);
	bool SinglePixelShuffleRects(const GSTextureCacheTarget* rt, const GSTextureCacheSource* src, GSRect& d, GSRect& t) const;
	// A shuffle dropped as a copy of its own frame's target: the target grows to hold the texels read.
	void HoldUnhalvedRead(GSTextureCacheTarget* rt, const GSTextureCacheSource* src);
	// The shuffle drawn as one rectangle in the 32-bit target, with the selector bits that move the 16-bit halves.
	void SetupTextureShuffle(GSTextureCacheTarget* rt, const GSTextureCacheSource* src);
	void UpdateFrameValidChannels(GSTextureCacheTarget* rt, u32 fbmsk) const;
	// The shuffle's rectangle per primitive form: sprites or triangle quads, with UV or ST coordinates;
	// other classes keep their vertices.
	void ReduceShuffleDraw(const GSTextureCacheTarget* rt, const GSTextureCacheSource* src);
	void ReduceShuffleDrawSpriteUV(const GSTextureCacheTarget* rt, const GSTextureCacheSource* src);
	void ReduceShuffleDrawSpriteST(const GSTextureCacheTarget* rt, const GSTextureCacheSource* src);
	void ReduceShuffleDrawQuadUV(const GSTextureCacheTarget* rt, const GSTextureCacheSource* src);
	void ReduceShuffleDrawQuadST(const GSTextureCacheTarget* rt, const GSTextureCacheSource* src);
	// The draw, texture and scissor rectangles the forms share, in the 32-bit target.
	struct ShuffleRects
	{
		GSRect draw, tex, scissor;
		// Where the bytes lie apart in the 32-bit target, one draw and texture rectangle per page.
		std::vector<std::pair<GSRect, GSRect>> pieces;
		float nudge_u = 0.0f; // texels added to U at a piece's left edge: right-to-left pieces start inside their last texel
		std::vector<u32> piece_routes = {}; // when set, the pieces are drawn in one pass per route mask
		bool own_copy = false; // the pieces read the target they draw into, from a copy taken before the draw
	};
	// One pass of a shuffle whose pieces need different routes: its primitives and routes.
	struct ShufflePass
	{
		u32 routes, first, count;
	};
	std::vector<ShufflePass> shuffle_passes;
	bool BlockStepPieces(const GSTextureCacheTarget* rt, const GSTextureCacheSource* src, ShuffleRects& out);
	// The block of a triangle pair or an ST sprite at index i, in whole pixels and texels, going forward.
	bool BlockStepQuad(u32 i, int& x0, int& y0, int& u0, int& v0);
	// Route masks past bit 8 of a pass: the half read is given, and it is the high one; or the
	// texel is read whole as a colour.
	static constexpr u32 kReadHalf = 0x400, kReadHigh = 0x200, kReadWhole = 0x800;
	void ApplyShuffleRoutes(GSTextureCacheTarget* rt, u32 key);
	// Draws the recorded shuffle passes, or the one draw when there are none.
	void RenderShufflePasses(GSTextureCacheTarget* rt);
	// Shuffle pieces over their own target read the pixels as they were before the draw.
	bool shuffle_own_copy = false;
	void SampleShuffleOwnCopy(GSTextureCacheTarget* rt, std::unique_ptr<GSTexture, GSTextureRecycleDeleter>& copy);
	bool MirroredStripPieces(const GSTextureCacheTarget* rt, const GSTextureCacheSource* src, ShuffleRects& out) const;
	bool ColumnGroupPieces(const GSTextureCacheTarget* rt, const GSTextureCacheSource* src, ShuffleRects& out) const;
	// A genuine 16-bit texture read 1:1 into the 16-bit view of a 32-bit target: each 8 x 8 cell of
	// frame and texels lands as its own 32-bit piece, the texel's half unpacked to its colour.
	bool Real16Pieces(const GSTextureCacheTarget* rt, const GSTextureCacheSource* src, ShuffleRects& out) const;
	ShuffleRects ReduceShuffleRects(const GSTextureCacheTarget* rt, const GSTextureCacheSource* src);
	void WriteShuffleRects(const GSTextureCacheTarget* rt, const ShuffleRects& r, bool quad, bool st);
	bool HalveShuffleWidths(const GSTextureCacheTarget* rt, const GSTextureCacheSource* src, const GSRect& d);
	// FBMSK in the 16-bit 5:5:5:1 layout, in both halves.
	u32 GetPackedFrameMask16() const;

	// Target sizing: the area the draw needs in its frame target, and the
	// size the cache remembers for that buffer.
	GSIntPair GetValidSize(const GSTextureCacheSource* src, bool shuffle);
	GSIntPair GetTargetSize(const GSTextureCacheSource* src, bool preserve, bool shuffle);
	// The format and rectangle of the colour lookup of a shuffle reading 32-bit pixels.
	GSRect AdjustShuffleFrameLookup(GIFRegTEX0& lookup, const GSTextureCacheSource* src) const;
	// The width the colour target is looked up at.
	u32 ColourLookupWidth(const GSTextureCacheSource* src) const;
	bool IsPossibleChannelShuffle();

	// Draw analysis.
	bool MayLeaveFramePixelsUnwritten();
	static bool IsWrapHarmlessForRange(u32 wrap, u32 min, u32 max, int start, int end);
	bool IsTextureWrittenByDraw();
	int GetDrawListSize();
	GSVertexTrace::MinMax GetDrawAlphaRange();
	u32 GetConstantDrawColor();
	u32 GetConstantDepthValue();
	static GSRect GetPageSpanRect(u32 bw, u32 psm, u32 pages);
	bool IsSmallTextureCopy();
	// The draw goes to the CPU straight into local memory instead of the GPU.
	bool PreferCpuSpriteDraw(bool no_colour, bool no_depth, bool textured_sprites);
	bool IsSpriteRunContiguous();
	// Whether src, being the frame, can be read in the shader at each pixel's own position; tr is the texture range.
	bool CanReadFrameInShader(const GSTextureCacheTarget* rt, const GSTextureCacheSource* src, const GSRect& tr);
	// A texture like the given one for a copy of what the draw reads; without one the draw goes on untextured.
	bool MakeHazardCopy(GSTexture* like, const GSTexture::Size& size, std::unique_ptr<GSTexture, GSTextureRecycleDeleter>& copy);
	// The draw samples a copy of area of t's pixels, moved by (dx, dy) in the copy; an empty area leaves it untextured.
	void SampleCopyOfArea(const GSTextureCacheTarget* t, const GSRect& area, int dx, int dy,
		std::unique_ptr<GSTexture, GSTextureRecycleDeleter>& copy);
	// The draw samples its own colour target: in place behind a barrier, directly, or through a copy of the area it reads.
	void SampleBoundTarget(GSTextureCacheTarget* rt, GSTextureCacheSource* src, const GSRect& tr,
		std::unique_ptr<GSTexture, GSTextureRecycleDeleter>& hazard_copy);
	// A draw kept at native scale reads an upscaled target through a copy of what it reads at scale 1.
	bool ReadsDownscaledCopy(const GSTextureCacheSource* src) const;
	float SampledTextureScale(const GSTextureCacheSource* src) const;
	void SampleDownscaledCopy(GSTextureCacheSource* src, const GSRect& tr, std::unique_ptr<GSTexture, GSTextureRecycleDeleter>& copy);

	// The alpha the targets hold before and after this draw; full_cover is the
	// road's verdict that the draw leaves no pixel of its rectangle unwritten.
	struct AlphaRanges
	{
		int before_min = 0, before_max = 255, after_min = 0, after_max = 255;
	};
	AlphaRanges alpha_ranges;
	AlphaRanges UpdateTargetAlphaRange(GSTextureCacheTarget* rt, GSTextureCacheTarget* ds, bool date, bool full_cover);

	// Alpha test.
	bool DrawWritesDepth() const;
	bool AsksForSoftwareDepth(const GSDrawConfig::PSSelector& ps) const;
	static void GetShaderAlphaTest(u32 atst, u32 aref, bool invert, u32& ps_atst, float& ref);
	void SetupCoverageAlpha();
	void MoveDepthTestToShader(bool forced);
	void SetupAlphaTest(GSDateSelection& date);
	void EmulateAlphaTestSecondPass();

	// Clears: frame and depth sharing a base keep one write; tall clears split page by page.
	bool KeepOneOfSharedWrites(bool& no_colour, bool& no_depth, u32 written_colour_bits);
	// Frame and depth at one page or neighbouring pages cleared with one value: one wider colour clear.
	bool MergeNeighbourClear(bool& no_colour, bool& no_depth);
	bool ContinueSplitClear(const GSRect& r, u32& pages);
	// The draw ending a split clear becomes one clear over every page collected.
	void FinishSplitClear();
	// Parts of a split clear left without the draw that ends it go straight into local memory.
	void FlushSplitClear();
	// The colour this clear part leaves, after its blend when that does not read the target.
	u32 SplitClearPartColour();
	// This draw is the next part of the split clear being collected.
	bool FollowsSplitClear();
	void AlignSpriteTexCoords();
	// A 32-bit clear whose words repeat one 16-bit value, redrawn as that value in the 16-bit buffer it clears.
	bool RedrawSixteenBitClearPattern(bool no_depth);
	// The record's scissor, draw area and sample area, at scale s of the target t.
	void SetupDrawAreas(const GSTextureCacheTarget* t, const GSTextureCacheSource* src, const GSRect& texture_range, float s,
		const GSDateSelection& date);

	// A page-aligned whole-width clear that no target holds is written straight into local
	// memory; the sides so written turn no_colour / no_depth on. True when nothing is left to draw.
	bool ClearToLocalMemory(bool& no_colour, bool& no_depth);
	// Writes a clear of colour over r straight into local memory, under the cached FBMSK.
	void ClearLocalMemoryRect(const GSOffset& off, const GSRect& r, u32 colour);

	// Vertex setup.
	void ExpandSpritesToTriangles();
	struct TexOffset
	{
		float x = 0.0f, y = 0.0f;
	};
	TexOffset GetHalfPixelTextureOffset(float source_scale);

	// A screen-aligned quad drawn outside the GS draw road; rect is in target pixels.
	GSDrawConfig& BeginHLEHardwareDraw(GSTexture* rt, GSTexture* ds, float rt_scale, GSTexture* tex, float tex_scale, const GSRect& rect);
	// Settles a source bound as a target too, then draws; force_copy_on_hazard always copies it.
	void EndHLEHardwareDraw(bool force_copy_on_hazard);
	struct VertexScale
	{
		float x = 0.0f, y = 0.0f;
		// Sixteenths of a pixel that move a line along its minor axis from
		// where its vertices land to the middle of its GS pixels' upscaled rows.
		s32 line_x = 0, line_y = 0;
	};
	// The constants mapping 12.4 positions to device coordinates, with the half-pixel offset.
	VertexScale SetupVertexScaleAndOffset(const GSTextureCacheTarget* rt, float scale, const GSIntPair& rt_size, const GSIntPair& unscaled_size);
	void SetupVertexConstants(float scale, float cx, float cy, bool deferred, bool no_aa1);
	void SetupVertexConstants(float scale, float cx, float cy, bool deferred, bool no_aa1, const VertexScale& vs);
	// Upscaled lines: each line gets its own vertices, moved by (vs.line_x, vs.line_y) across its major axis.
	void CentreUpscaledLines(const VertexScale& vs);

	// The mip levels a textured draw samples (kept in lod) and the TEX0 and CLAMP of the first of them.
	struct TextureLevels
	{
		GIFRegTEX0 TEX0 = {};
		GIFRegCLAMP CLAMP = {};
		GSIntPair levels = {0, 0}; // for the source lookup
	};
	TextureLevels ComputeTextureLevels();
	// The texture of a shuffle acceptance dropped, read from memory as 32-bit texels, read again as it is.
	GSTextureCacheSource* SourceForDroppedShuffle(GSTextureCacheSource* src, u32 detected_kind, const TextureLevels& levels, const GSRect& range);
	// Which channels of its texture the draw reads.
	void NeededTextureChannels(bool& colour, bool& alpha);
	// The record's texture binding, wrap modes, formats and texture constants for the source.
	void SetupTextureSampling(GSTextureCacheSource* src, const TextureLevels& levels);
	// The levels the device samples: the GS's own uploaded, or forced trilinear over generated ones.
	void SetupSamplerLevels(GSTextureCacheSource* src, const TextureLevels& levels, bool sampled_normally);
	// The part of its texture a source is, for the shader to wrap inside and move coordinates to.
	void SetupSourceRegion(const GSTextureCacheSource* src, const TextureLevels& levels);
	// Where texel (0, 0) of a source made from a target lies in the target's pixels.
	static GSIntPair SourceOriginInTarget(const GSTextureCacheSource* src, const GIFRegTEX0& TEX0, const GIFRegCLAMP& CLAMP);
	// Where the draw's texel (0, 0) lies in its source's texture, in unscaled texels.
	GSIntPair texture_origin = {0, 0};
	// Repeat wrapping of a source whose size is not the texture's: clamped, or repeated in the shader.
	void FixWrapForSourceSize(const GSTextureCacheSource* src, TextureLevels& levels);
	// The align-sprite and round-sprite vertex corrections of upscaled sprite draws.
	void ApplySpriteFixes(const GSTextureCacheTarget* rt);

	// Depth test.
	void SetupDepthTest(bool has_depth_target);

	// Destination alpha and barriers.
	bool ResolveDateFromTargetAlpha(GSDateSelection& date, int target_amin, int target_amax);
	void ChooseDateMethod(GSDateSelection& date, int& target_amin, int& target_amax);
	void SetupDate(GSDateSelection& date, bool rta_corrected, std::unique_ptr<GSTexture, GSTextureRecycleDeleter>& depth_holder);
	void FinalizeBarriers(float rt_scale);
	// Rasterizer-ordered access to the bound targets instead of barriers; tex is the sampled texture.
	void ChooseOrderedViews(GSTexture* rt, GSTexture* ds, GSTexture* tex);
	void SetupOrderedViews(bool colour, bool depth);

	// Draw dumps. temp_z is the temporary depth texture when one stands in for the depth target.
	void DumpBeforeDraw(const GSTextureCacheSource* src, const GSTextureCacheTarget* rt, const GSTextureCacheTarget* ds, GSTexture* temp_z);
	void DumpDrawRecord();
	void DumpAfterDraw(const GSTextureCacheTarget* rt, const GSTextureCacheTarget* ds, GSTexture* temp_z, bool deferred);
	void DumpSplitShuffleEnd(const GSTextureCacheTarget* deferred_rt, u32 start_fbp, u64 held_draw);

	// Blending.
	struct BlendEntry
	{
		u16 flags;
		u8 op;
		u8 src;
		u8 dst;
	};
	static const BlendEntry& GetBlendEntry(u32 index);
	// rt_alpha_* are the target's alpha extremes after the DATE narrowing;
	// has_rt tells a target exists; rta_allowed lets its alpha be corrected
	// and rta_corrected tells (in and out) that it is.
	void SetupBlending(int rt_alpha_min, int rt_alpha_max, GSDateSelection& date, bool has_rt, bool rta_allowed,
		bool& rta_corrected, GSTextureCacheTarget* rt = nullptr);
	// Whether rt may hold its alpha corrected through this draw (0..128 only).
	bool CanCorrectTargetAlpha(const GSTextureCacheTarget* rt);
	void SetupDither();

	// The colour mask of FRAME's format and FBMSK: bit 0 red .. bit 3 alpha written.
	u8 FrameColourMask() const;

	// Special draw paths, clear merges, batch rewrites and the bound-texture helpers.
	// A grid of sprites each half a page of the frame becomes one sprite; true when it did.
	bool MergeHalfPageSprites();
	// Post-processing strips sampled from targets merged into fewer sprites; true when any merged.
	bool MergeSprite(const GSTextureCacheSource* src);
	// The cached FRAME or ZBUF moved to another buffer, with the context's addressing for it.
	void SetNewFRAME(u32 bp, u32 fbw, u32 psm);
	void SetNewZBUF(u32 bp, u32 psm);
	// A tall one-page-wide clear that the next draw continues starts the split-clear record; true ends the draw.
	bool StartSplitClear();
	// The same asked of a draw the road has not taken for a clear: true when it was collected and ends.
	bool SplitClearTakesDraw();
	// Whether to go on to the device draw: false when the draw was done another way.
	bool AcceptDraw(GSTextureCacheTarget* rt, GSTextureCacheSource* src, const GSRect& r);
	// -1, 0, 1 or 2: how a draw reading upscaled targets is scaled; 1 and 2 ask for native scale.
	int GetScaleMode(const GSTextureCacheSource* src, bool not_full_cover_lines);
	// 0 no, 1 draw the sprites on the CPU, 2 likewise with a target over the texture read back first.
	int CanUseCpuSpriteRender();
	// A transfer of the previous draw wrote the texture's base and meets area (texels of TEX0).
	bool IsTextureUploadedLastDraw(const GSRect& area);
	// A clear drawn one page wide takes the real width of its buffer; true when one of 2 pages or more
	// was found (written into F unless only_check).
	bool FixClearFrameWidth(GIFRegFRAME& F, bool only_check);
	// A clear narrower than the frame the game has set now at its base and format is drawn at that
	// frame's width over the same pages; true when it was.
	bool RaiseClearFrameWidth();
	// A flat clear over the targets' whole valid areas becomes device clears; true when the colour side
	// was done (or there was none).
	bool ClearTargetsOnDevice(GSTextureCacheTarget* rt, GSTextureCacheTarget* ds, bool keep_colour, bool keep_depth);
	// Frame and depth one after the other cleared with one value: one draw over both.
	bool MergeDoubleHalfClear(bool& no_colour, bool& no_depth);
	// The bound texture is the colour target (tex_is_rt) or the depth target (tex_is_ds): the hazard kind
	// and barrier; false when the depth target must be copied instead. no_full: the caller wants no full barrier.
	bool TestTextureHazard(bool tex_is_rt, bool tex_is_ds, bool no_full);
	// A target's texture replaced by one of the same size with (storage) or without storage usage.
	bool SwapTargetTextureForOrderedAccess(GSTextureCacheTarget* t, bool storage);
	// The same for a texture held elsewhere (the lined-up depth texture); tex takes the new one.
	bool SwapTextureForOrderedAccess(GSTexture*& tex, bool depth, bool storage);

	const GSDrawingContext& Ctx() const { return *currentContext; }
	const GIFRegPRIM& Prim() const { return *activePrim; }
	int PrimClass() const { return vertexTrace.primClass; }

private:
	// Preloading lowered after a hash-cache overflow, and the setting it was lowered from.
	s16 preload_override = -1;
	u8 preload_overridden_setting = 0;

	bool ColourWritten() const { return (draw_config.colormask.wrgba & 7) != 0; }
	bool AlphaWritten() const { return (draw_config.colormask.wrgba & 8) != 0; }
	bool BarrierFeatures() const;

	// How a step of Draw leaves the draw: it goes on; it ends with nothing to restore; it ends
	// restoring the context's addressing and keeping the temporary source (Restore) or dropping it (Abandon).
	enum class DrawStop
	{
		Go,
		Done,
		Restore,
		Abandon,
	};
	// What the blend knows of the colour target: its alpha extremes, whether there is one and
	// whether its alpha may be corrected.
	struct BlendTarget
	{
		int amin = 0;
		int amax = 0;
		bool has_rt = false;
		bool rta_allowed = false;
		GSTextureCacheTarget* rt = nullptr;
	};
	// The selectors as the draw's colours and alphas leave them, what is known of C, and the
	// table entry of the simplified equation.
	struct BlendSelection
	{
		bool pabe = false;
		bool colclamp = false;
		GSVertexTrace::MinMax alpha = {};
		u32 fclass = 0;
		u32 level = 0;
		u32 A = 0;
		u32 B = 0;
		u32 C = 0;
		u32 D = 0;
		int fix = 0;
		bool asMaxAbove = false;
		bool fixAbove = false;
		bool cAbove1 = false;
		bool cOne = false;
		bool cAtMost1 = false;
		bool adMinAbove = false;
		bool adMaxAbove = false;
		bool adPlain = false;
		bool maskedDa = false;
		u16 flags = 0;
		const BlendEntry* entry = nullptr;
	};
	// Where the blend happens, as the later steps narrow it.
	struct BlendPlace
	{
		bool noOverlap = false;
		bool barrier = false;
		bool dither = false;
		bool already = false;
		bool mix = false;
		bool bmix = false;
		bool accurateColclip = false;
		bool hwOver = false;
		bool hwOver2 = false;
		bool hwZero = false;
		bool sw = false;
	};
	// The selectors as the draw's colours and alphas leave them; false when the blend changes nothing.
	bool BlendSelectors(const BlendTarget& target, bool rta_corrected, BlendSelection& sel);
	// Where the blend happens: the host unit, a blend mix or the shader.
	BlendPlace BlendChoosePlace(const BlendSelection& sel, bool rta_corrected);
	// Results that wrap instead of clamping.
	void BlendWrapColours(const BlendSelection& sel, BlendPlace& place);
	// PABE: sources of alpha below 128 unblended.
	void BlendPabe(const BlendSelection& sel, BlendPlace& place);
	// A blend leaving the colour as it was writes alpha alone; true when it applied.
	bool BlendChangesNothing(const BlendSelection& sel, bool dither, const BlendTarget& target, const GSDateSelection& date, bool& rta_corrected);
	// The host blend unit does it all, perhaps with a second pass.
	void BlendOnHost(const BlendSelection& sel, const BlendPlace& place, const BlendTarget& target, bool& rta_corrected);
	// The shader blends.
	void BlendInShader(const BlendSelection& sel, const BlendPlace& place);
	// Reverse-subtract rounding and the destination-alpha barrier.
	void BlendFinish(bool sw, GSDateSelection& date);
	// What the draw writes, as the steps narrow it: the frame mask, and whether colour or depth is written at all.
	struct DrawWrites
	{
		u32 fm = 0;
		bool no_colour = false;
		bool no_depth = false;
	};
	// How a clear is drawn: its kind, and whether the safe features may rewrite it.
	struct DrawClear
	{
		u32 kind = 0;
		bool safe = false;
	};
	// What the targets must keep of their contents, and how they are looked up.
	struct KeptContents
	{
		bool zwrite = false;
		bool preload_depth = false;
		bool keep_colour = false;
		bool keep_alpha = false;
		bool lookup_is_frame = false;
	};
	// The source the draw samples, its levels and the texels it reads.
	struct DrawSource
	{
		GSTextureCacheSource* src = nullptr;
		TextureLevels levels;
		GSRect texture_range = {};
	};
	// The scale the draw is made at and the sizes its targets are looked up with.
	struct DrawScale
	{
		float scale = 1.0f;
		int scale_mode = 0;
		const GSTextureCacheTarget* src_target = nullptr;
		bool one_to_one_native = false; // the scale was taken from a 1:1 copy's source
		u8 native = 0;
		bool shuffle = false;
		u32 dropped_kind = 0; // the shuffle kind dropped before the targets were looked up
		GSIntPair size = {};
		GSIntPair valid_size = {};
	};
	// The targets drawn into, and the colour target's own rectangle.
	struct DrawTargets
	{
		GSTextureCacheTarget* rt = nullptr;
		GSTextureCacheTarget* ds = nullptr;
		GSRect frame_rect = {};
	};
	// How the depth target lines up with the colour target once the draw moved into them.
	struct DrawPlacement
	{
		bool aligned = false;
		bool misaligned = false;
		GSIntPair z_shift = {0, 0};
	};
	// The depth the draw tests and writes: a texture lined up with the colour target, where it needs one.
	struct DrawDepth
	{
		// Kept in the cache from draw to draw; during the draw this holds it, so no
		// invalidation can take it away mid-draw.
		std::unique_ptr<GSTexture, GSTextureRecycleDeleter> temp_z;
		struct KeepTemporaryZ
		{
			std::unique_ptr<GSTexture, GSTextureRecycleDeleter>& z;
			~KeepTemporaryZ();
		} keep_temp_z{temp_z};
		GSRect z_rect = {}; // the draw's rectangle in the depth texture
		DrawnDepth drawn_depth;
	};
	// What the record samples and the textures it holds until the draw is over.
	struct DrawSampling
	{
		std::unique_ptr<GSTexture, GSTextureRecycleDeleter> hazard_copy;
		const GSTextureCacheTarget* sampled = nullptr;
		bool copy_corrected = false;
		GSDateSelection date;
		std::unique_ptr<GSTexture, GSTextureRecycleDeleter> date_holder;
	};
	// The steps of Draw; Go when the draw reached its record.
	DrawStop DrawSteps(DrawDepth& depth, DrawSampling& sampling);
	// The per-draw copies of the registers, the writes the draw makes and the ways it ends before any target.
	DrawStop DrawPrepare(int& cls, DrawWrites& writes, DrawClear& clear);
	// What the targets keep of their contents; palette draws.
	DrawStop DrawChooseKeptContents(int cls, const DrawWrites& writes, KeptContents& kept);
	// Clears drawn page by page, and clears needing no GPU work; a clear may drop one of its writes.
	DrawStop DrawSplitClear(DrawWrites& writes, const DrawClear& clear);
	// The source the draw samples; its alpha may narrow the writes.
	DrawStop DrawLookupSource(DrawWrites& writes, DrawSource& source);
	// The scale the draw is made at and the sizes of its targets.
	DrawScale DrawChooseScale(int cls, bool no_depth, GSTextureCacheSource* src);
	// The depth and colour targets.
	DrawStop DrawLookupTargets(const DrawWrites& writes, const DrawClear& clear, const KeptContents& kept, GSTextureCacheSource* src,
		const DrawScale& scale, DrawTargets& targets);
	// The draw moved into its targets, which grow, are brought up to date and take one size.
	DrawStop DrawPlaceTargets(const DrawClear& clear, u32 dropped_kind, DrawSource& source, DrawTargets& targets, DrawPlacement& placement);
	// The depth texture lined up with the colour target.
	void DrawTemporaryDepth(const DrawTargets& targets, const DrawPlacement& placement, DrawDepth& depth);
	// Hooks and the last checks before the record.
	DrawStop DrawAccept(GSTextureCacheSource* src, DrawTargets& targets, DrawDepth& depth);
	// The record: targets, texture, topology, depth and frame mask.
	void DrawSetupRecord(int cls, const DrawSource& source, float scale, const DrawTargets& targets, const DrawDepth& depth, DrawSampling& sampling);
	// Alpha, blend, destination alpha and the device draw; true when it drew.
	bool DrawPasses(const DrawSource& source, float scale, const DrawTargets& targets, DrawDepth& depth, DrawSampling& sampling);
	// What the draw changed.
	void DrawRecordWrites(u32 fm, const DrawTargets& targets, const GSIntPair& z_shift, const DrawDepth& depth);
};
