// The renderer base: merge, present, device-loss recovery, snapshots, dumps,
// capture feed and duplicate-frame skipping; and the null renderer.

#include "GS/Renderers/Common/GSRenderer.h"
#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/GSCapture.h"
#include "common/Image.h"

#include "GS/Util/GSDump.h"
#include "GS/Util/GSUtil.h"

#include "common/Assertions.h"
#include "common/HostTimer.h"
#include "common/Log.h"
#include "common/PathUtil.h"
#include "common/FileUtil.h"
#include "common/Threading.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

// Turns the guest's display registers and frame buffers into a host frame at each vsync. VSync
// merges the display circuits into the device's current texture and presents it, or skips the
// present for a duplicate frame, and then serves a queued snapshot, a running GS dump and the
// video capture from that same texture. Presenting can lose, replace or destroy the device, so
// g_gs_device is tested again after it. Screenshots are read back on the calling thread and
// written to disk by threads of their own, which JoinScreenshotThreads waits for.
std::unique_ptr<GSRenderer> g_gs_renderer;

namespace
{
	// Process-wide, GS thread only.
	u64 s_last_gpu_reset_time = 0;
	u64 DefaultLossClock() { return HostTimer::GetCurrentValue(); }
	// Must count in HostTimer ticks, because BeginPresentFrame converts differences with
	// ConvertTicksToSeconds.
	GSRenderer::ClockFunction s_loss_clock = DefaultLossClock;
	bool s_cas_warning_shown = false;
	constexpr int s_display_alignment = 0; // centre

	// Indexed with PresentShader & 7, so the table has to keep eight entries.
	constexpr DisplayShader s_tv_shader_indices[8] = {DisplayShader::COPY, DisplayShader::SCANLINE, DisplayShader::DIAGONAL_FILTER,
		DisplayShader::TRIANGULAR_FILTER, DisplayShader::COMPLEX_FILTER, DisplayShader::LOTTES_FILTER,
		DisplayShader::SUPERSAMPLE_4xRGSS, DisplayShader::SUPERSAMPLE_AUTO};

	constexpr const char* s_screenshot_extensions[] = {"png", "jpg", "webp"};

	// The screenshot writers; each removes itself when done.
	std::mutex s_screenshot_threads_mutex;
	// Guarded by the mutex above. Both the finishing writers and JoinScreenshotThreads take
	// entries out.
	std::list<std::thread> s_screenshot_threads;

	u32 Bits(u64 v, int lo, int n)
	{
		// Bits(v, 20, 2) with v = 0x200000 shifts down to 2 and masks with 3, giving 2. n must
		// stay below 64, as the shift would otherwise be undefined.
		return static_cast<u32>((v >> lo) & ((u64(1) << n) - 1));
	}

	GSVector4 RectDiv(const GSVector4& r, float w, float h)
	{
		// Turns texels into texture coordinates: {0, 0, 320, 224} in a 640x448 texture becomes {0,
		// 0, 0.5, 0.5}.
		return {r.x / w, r.y / h, r.z / w, r.w / h};
	}

	bool Contains(const GSRect& outer, const GSRect& inner)
	{
		// Touching edges count as inside, so a rectangle contains its equal.
		return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right && inner.bottom <= outer.bottom;
	}

	// The CLUT's palette textures: one row of 16 or 256 texels on the device.
	GSTexture* CreatePaletteTexture(u32 entries)
	{
		return g_gs_device ? g_gs_device->CreateRenderTarget(static_cast<int>(entries), 1, GSTexture::Format::Color, false) : nullptr;
	}
	void UpdatePaletteTexture(GSTexture* source, float scale, u32 x, u32 y, GSTexture* palette, u32 offset, u32 entries, bool row)
	{
		if (g_gs_device)
			g_gs_device->UpdateCLUTTexture(source, scale, x, y, palette, offset, entries, row);
	}
	void DestroyPaletteTexture(GSTexture* palette) { delete palette; }
	// The callbacks look up g_gs_device on each call, so a recreated device is used without
	// registering them again.
	constexpr GSClut::PaletteDevice s_palette_device{CreatePaletteTexture, UpdatePaletteTexture, DestroyPaletteTexture};
} // namespace

GSRenderer::GSRenderer()
	: m_shader_time_start(HostTimer::GetCurrentValue())
{
	mem.clut->SetPaletteHost(this, s_palette_device);
}

GSRenderer::~GSRenderer() = default;

void GSRenderer::Reset(bool hardwareReset)
{
	if (hardwareReset && g_gs_device)
		g_gs_device->ClearCurrent();
	GSState::Reset(hardwareReset);
}

void GSRenderer::Destroy()
{
	GSCapture::EndCapture();
}

bool GSRenderer::IsIdleFrame() const
{
	// Both numbers are stored by the vsync code right after its Merge, so equality means that
	// neither counter has moved since.
	return m_last_draw_n == gsDrawNumber && m_last_transfer_n == gsTransferNumber;
}

// Returns false without registers or a device, or when an enabled circuit yields no texture. With
// both circuits off it goes on with null textures, and the device merge then has only the
// background colour to work with.
bool GSRenderer::Merge(int field)
{
	if (!privRegs || !g_gs_device)
		return false;
	const GSPrivRegSet& regs = *privRegs;
	const GSDisplayCircuits& dc = displayCircuits;
	const u64 EXTBUF = regs.EXTBUF.U64, EXTDATA = regs.EXTDATA.U64;
	const bool feedback_merge = regs.EXTWRITE.U64 & 1;
	const u32 FBIN = Bits(EXTBUF, 20, 2);
	const GSRegPMODE& PMODE = regs.PMODE;

	GSTexture* tex[3] = {};
	float tex_scale[3] = {1.0f, 1.0f, 1.0f};
	int y_offset[3] = {};

	// One texture serves both circuits here, fetched with index -1. Feedback or a wrapping read
	// needs the circuits fetched separately.
	if (dc.SharesFramebuffer() && !feedback_merge && !dc.ExceedsWrap())
	{
		tex[0] = GetOutput(-1, tex_scale[0], y_offset[0]);
		tex[1] = tex[0];
		tex_scale[1] = tex_scale[0];
		y_offset[1] = y_offset[0];
	}
	else
	{
		const bool en1 = dc.circuits[0].enabled, en2 = dc.circuits[1].enabled;
		// With a fixed alpha of 0 and the output alpha taken from circuit 2, circuit 1 adds
		// nothing to the picture and its fetch is saved. It is still read when the feedback path
		// takes its input from it, that is with FBIN 0.
		const bool read1 = en1 && !(PMODE.MMOD == 1 && PMODE.ALP == 0 && PMODE.AMOD == 1 && (!feedback_merge || FBIN != 0));
		// Circuit 1 covers circuit 2 completely and is blended with a fixed alpha of 255, so
		// nothing of circuit 2 can show through.
		const bool hides2 = read1 && Contains(dc.circuits[0].displayRect, dc.circuits[1].displayRect) && PMODE.MMOD == 1 &&
							PMODE.ALP == 255;
		// Even a hidden circuit 2 is read when it supplies the output alpha (AMOD 1) or the
		// feedback input (FBIN 1).
		const bool read2 = en2 && ((PMODE.SLBG == 0 && !hides2) || PMODE.AMOD == 1 || (feedback_merge && FBIN == 1));
		if (read1)
			tex[0] = GetOutput(0, tex_scale[0], y_offset[0]);
		if (read2)
			tex[1] = GetOutput(1, tex_scale[1], y_offset[1]);
		if (feedback_merge)
			tex[2] = GetFeedbackOutput(tex_scale[2]);
	}

	if (!tex[0] && !tex[1])
	{
		// These are the settings that can lead to mode 3 below: 8 and 9 by the formula, 0 by the
		// automatic choice. Clearing the target keeps nothing from before the blank frame in it.
		if (GSConfig.InterlaceMode == 0 || GSConfig.InterlaceMode == 8 || GSConfig.InterlaceMode == 9)
		{
			if (GSTexture* history = g_gs_device->GetInterlaceTarget(2))
				g_gs_device->ClearRenderTarget(history, 0);
		}
		if (dc.circuits[0].enabled || dc.circuits[1].enabled)
		{
			m_real_size = {0, 0};
			return false;
		}
	}

	AdvanceDrawNumber();

	const GSDisplayCircuit& c0 = dc.circuits[0];
	const GSDisplayCircuit& c1 = dc.circuits[1];
	// Tops exactly one line apart are the exception: such a pair does not force mode 3 by itself.
	const bool scanmask_frame = scanmaskUsed != 0 && std::abs(c0.displayRect.top - c1.displayRect.top) != 1;
	const bool dby_changed0 = c0.dby != (c0.prevBufferOffset >> 11);
	const bool dby_changed1 = c1.dby != (c1.prevBufferOffset >> 11);
	const bool game_deinterlacing = dby_changed0 != dby_changed1;

	int mode, field_offset;
	if (GSConfig.InterlaceMode == 0 && (game_deinterlacing || scanmask_frame || regs.SMODE2.FFMD))
	{
		mode = 3;
		field_offset = 0;
	}
	else
	{
		// Settings 2 and 3 give mode 0, 4 and 5 mode 1, 6 and 7 mode 2, 8 and 9 mode 3. The low
		// bit picks the field order, so setting 5 with field 1 has parity 0.
		mode = (static_cast<int>(GSConfig.InterlaceMode) - 2) >> 1;
		field_offset = GSConfig.InterlaceMode & 1;
	}
	const int parity = field_offset ^ field;
	const bool is_bob = GSConfig.InterlaceMode == 4 || GSConfig.InterlaceMode == 5;

	GSVector4 src_gs_read[3] = {};
	GSVector4 dst[3] = {};
	for (int i = 0; i < 2; i++)
	{
		if (!tex[i])
			continue;
		const float s = tex_scale[i];
		const GSDisplayCircuit& c = dc.circuits[i];
		const GSRect& fr = c.framebufferRect;
		const GSRect& dr = c.displayRect;
		dst[i] = {s * dr.left, s * dr.top, s * dr.right, s * dr.bottom};
		src_gs_read[i] = RectDiv(GSVector4{s * fr.left, s * (fr.top + y_offset[i]), s * fr.right, s * (fr.bottom + y_offset[i])},
			static_cast<float>(tex[i]->GetWidth()), static_cast<float>(tex[i]->GetHeight()));

		float interlace_offset = 0.0f;
		// Moves the picture down one scaled line when parity is 1. The bob settings are left out
		// because they pass their own offset to Interlace further down.
		if (HasInterlacedTiming() && regs.SMODE2.FFMD && !is_bob && !GSConfig.DisableInterlaceOffset && GSConfig.InterlaceMode != 1)
			interlace_offset = static_cast<float>(parity) * s;
		if (scanmaskUsed)
		{
			const int d = dr.top - dc.circuits[1 - i].displayRect.top;
			if (d > 0)
			{
				// Only an odd distance matters. Tops 3 lines apart give a = 1: at scale 2 the
				// lower circuit moves up 2 texels here, and 1 is added back through
				// interlace_offset.
				const int a = d & 1;
				dst[i].y -= a * s;
				dst[i].w -= a * s;
				interlace_offset += static_cast<float>(a);
			}
		}
		dst[i].y += interlace_offset;
		dst[i].w += interlace_offset;
	}

	if (feedback_merge && tex[2])
	{
		const GSRegDISPLAY& display = regs.DISP[FBIN & 1].DISPLAY;
		const int wdx = static_cast<int>(Bits(EXTBUF, 32, 11));
		const int wdy = static_cast<int>(Bits(EXTBUF, 43, 11));
		const int ww = static_cast<int>(Bits(EXTDATA, 32, 12));
		const int wh = static_cast<int>(Bits(EXTDATA, 44, 11));
		const int smph = static_cast<int>(Bits(EXTDATA, 23, 4));
		const int smpv = static_cast<int>(Bits(EXTDATA, 27, 2));
		const int wffmd = static_cast<int>(Bits(EXTBUF, 22, 1));
		// The guest may program a sampling rate equal to MAG - 1: an empty
		// feedback picture, not a division by zero.
		const int hdiv = smph - static_cast<int>(display.MAGH) + 1;
		const int vdiv = smpv - static_cast<int>(display.MAGV) + 1;
		// The width is divided by the sampling step: ww = 1279, smph = 3 and MAGH = 0 give 1280 /
		// 4 = 320. For the height, a clear wffmd doubles the line count, so wh = 447 with vdiv 1
		// gives 896 instead of 448.
		const int x1 = hdiv != 0 ? wdx + (ww + 1) / hdiv : wdx;
		const int y1 = vdiv != 0 ? wdy + (wffmd ? 1 : 2) * (wh + 1) / vdiv : wdy;
		const float s3 = tex_scale[2];
		// Only the size is kept; wdx and wdy cancel out and the rectangle starts at the origin.
		dst[2] = {0, 0, s3 * static_cast<float>(x1 - wdx), s3 * static_cast<float>(y1 - wdy)};
	}

	int res[2];
	dc.GetResolution(res);
	m_real_size = {static_cast<int>(GetUpscaleMultiplier() * res[0]), static_cast<int>(GetUpscaleMultiplier() * res[1])};

	// Both circuits would draw the same pixels, so one is dropped. It must be the first, and SLBG
	// must be 0, so that the second is still drawn and not replaced by the background colour.
	if (tex[0] == tex[1] && tex[0] && src_gs_read[0] == src_gs_read[1] && dst[0] == dst[1] && c0.displayRect == c1.displayRect &&
		c0.framebufferRect == c1.framebufferRect && !feedback_merge && PMODE.SLBG == 0)
		tex[0] = nullptr;

	const u64 bg = regs.BGCOLOR.U64;
	// Red goes in the low byte and ALP in the top one: red 0x10, green 0x20, blue 0x30 and ALP
	// 0x80 pack to 0x80302010.
	const u32 c = (Bits(bg, 0, 8)) | (Bits(bg, 8, 8) << 8) | (Bits(bg, 16, 8) << 16) | (static_cast<u32>(PMODE.ALP) << 24);
	g_gs_device->Merge(tex, src_gs_read, dst, m_real_size, PMODE, regs.EXTBUF, c);

	if ((tex[0] || tex[1]) && HasInterlacedTiming() && GSConfig.InterlaceMode != 1)
	{
		// The scale of the second texture comes first, since the duplicate test above may have set
		// tex[0] to null.
		const float offset = is_bob ? (tex[1] ? tex_scale[1] : tex_scale[0]) : 0.0f;
		g_gs_device->Interlace(m_real_size, parity, mode, offset);
	}

	if (GSConfig.ShadeBoost)
		g_gs_device->ShadeBoost();
	if (GSConfig.FXAA)
		g_gs_device->FXAA();
	// This makes the current texture larger than m_real_size. CalculateDrawSrcRect, the integer
	// scaling and TakeVSyncSnapshot all allow for it.
	if (GSConfig.PresentFilter == 2 &&
		(m_real_size.x < g_gs_device->GetWindowWidth() || m_real_size.y < g_gs_device->GetWindowHeight()))
		g_gs_device->ResizeToIntegerMultiple(g_gs_device->GetWindowWidth(), g_gs_device->GetWindowHeight());

	// Counts down once per completed merge, so the scan mask handling lasts for a few frames after
	// it was last set. The early returns leave it alone.
	if (scanmaskUsed)
		scanmaskUsed--;
	return true;
}

GSRect GSRenderer::CalculateDrawSrcRect(const GSTexture* src) const
{
	// The ratio to m_real_size covers a texture already enlarged for the window. With a multiplier
	// of 2, a crop of 10 removes 20 texels, or 40 if the texture was doubled again. The 0.1 floor
	// avoids dividing by a zero size.
	const float sx = static_cast<float>(src->GetWidth()) / std::max(0.1f, static_cast<float>(m_real_size.x));
	const float sy = static_cast<float>(src->GetHeight()) / std::max(0.1f, static_cast<float>(m_real_size.y));
	const float m = GSIsHardwareRenderer() ? GSConfig.UpscaleMultiplier : 1.0f;
	return GSRect{static_cast<int>(GSConfig.Crop[0] * sx * m), static_cast<int>(GSConfig.Crop[1] * sy * m),
		src->GetWidth() - static_cast<int>(GSConfig.Crop[2] * sx * m), src->GetHeight() - static_cast<int>(GSConfig.Crop[3] * sy * m)};
}

// Returns the target rectangle in window pixels. It may start at negative coordinates and reach
// past the window, for example with StretchY above 100.
GSVector4 GSRenderer::CalculateDrawRect(float window_width, float window_height, const GSRect& src_rect, const GSTexture::Size& src_size,
	int alignment, bool flip_y, bool progressive)
{
	const float f_width = window_width, f_height = window_height;
	const float clientAr = f_width / f_height;
	// Starting from the window's own ratio makes the default case fill the window.
	float targetAr = clientAr;
	switch (GSCurrentAspectRatio)
	{
		case 1:
			targetAr = GSAspectOverride > 0.0f ? GSAspectOverride : (progressive ? 1.5f : 4.0f / 3.0f);
			break;
		case 2: targetAr = 4.0f / 3.0f; break;
		case 3: targetAr = 16.0f / 9.0f; break;
		case 4: targetAr = 10.0f / 7.0f; break;
		default: break;
	}

	// Below 1 the picture is narrower than the window, above 1 it is wider. An uncropped 4:3
	// picture in 1920x1080 gives 0.75, so the width becomes 1440 and the height stays 1080.
	// Cropping changes the ratio in proportion to what is left.
	const double arr = (static_cast<double>(src_rect.width()) / src_size.x) / (static_cast<double>(src_rect.height()) / src_size.y) *
					   targetAr / clientAr;
	float target_width = f_width, target_height = f_height;
	if (arr < 1.0)
		target_width = std::floor(f_width * static_cast<float>(arr) + 0.5f);
	else if (arr > 1.0)
		target_height = std::floor(f_height / static_cast<float>(arr) + 0.5f);

	target_height *= GSConfig.StretchY / 100.0f;

	if (GSConfig.IntegerScaling)
	{
		float tw = static_cast<float>(src_rect.width()), th = static_cast<float>(src_rect.height());
		// Merge may have enlarged the texture already. The whole multiple has to be counted from
		// the size before that, so tw and th are set back to it.
		if (GSConfig.PresentFilter == 2 && tw > 0 && th > 0)
		{
			int res[2];
			displayCircuits.GetResolution(res);
			const int aw = static_cast<int>(GetUpscaleMultiplier() * res[0]);
			const int ah = static_cast<int>(GetUpscaleMultiplier() * res[1]);
			const int ww = g_gs_device ? g_gs_device->GetWindowWidth() : 0, wh = g_gs_device ? g_gs_device->GetWindowHeight() : 0;
			if (aw < ww || ah < wh)
			{
				tw = aw / static_cast<float>(src_rect.width()) * tw;
				th = ah / static_cast<float>(src_rect.height()) * th;
			}
		}
		const float scale = (tw / th >= 1.0f) ? target_width / tw : target_height / th;
		// A width of 1440 for a 640 wide source is a scale of 2.25, cut to 2, so the width becomes
		// 1280. Scales up to 1 are left alone, as rounding 0.8 down would leave no picture.
		if (scale > 1.0f)
		{
			const float adjust = std::floor(scale) / scale;
			target_width *= adjust;
			target_height *= adjust;
		}
	}

	auto place = [alignment](float target, float window) {
		// A picture larger than the window is centred whatever the alignment, so both sides lose
		// the same amount: 1200 in 1080 starts at -60.
		if (target >= window)
			return -(target - window) * 0.5f;
		switch (alignment)
		{
			case 1: return 0.0f;
			case 2: return window - target;
			default: return (window - target) * 0.5f;
		}
	};
	const float x = place(target_width, f_width);
	const float y = place(target_height, f_height);
	GSVector4 ret{x, y, x + target_width, y + target_height};
	// For an origin at the bottom left. In a 1080 high window, 0 to 900 becomes 180 to 1080 and
	// the height is kept.
	if (flip_y)
	{
		const float height = ret.w - ret.y;
		ret.y = f_height - ret.w;
		ret.w = ret.y + height;
	}
	return ret;
}

float GSRenderer::GetHalfPixelOffsetAdjust()
{
	return HalfPixelOffsetAdjust(GSConfig.HalfPixelOffsetMode, GetUpscaleMultiplier());
}

float GSRenderer::HalfPixelOffsetAdjust(u8 mode, float m)
{
	if (mode != 1)
		return 0.0f;
	// The rounded multiplier picks the case, but the exact one goes into the result: 2 and 4 add
	// 0.2, 3 and 7 add 0.1, 5 and 9 add 0.3.
	const int r = static_cast<int>(std::lround(m));
	if (r <= 1)
		return 0.0f;
	if ((r & 1) == 0)
		return m + 0.2f;
	if (r & 2)
		return m + 0.1f;
	return m + 0.3f;
}

float GSRenderer::GetCurrentAspectRatioFloat()
{
	switch (GSConfig.AspectRatio)
	{
		case 3: return 16.0f / 9.0f;
		case 4: return 10.0f / 7.0f;
		case 2: return 4.0f / 3.0f;
		default:
			// There is no window to fill here, so the default falls back to the override or the
			// video mode's own ratio.
			if (GSAspectOverride > 0.0f)
				return GSAspectOverride;
			return GetVideoMode() == 4 ? 1.5f : 4.0f / 3.0f;
	}
}

// True means that drawing may go on and EndPresentFrame must follow. After false the device may
// have been replaced or destroyed, so callers test g_gs_device again.
bool GSRenderer::BeginPresentFrame(bool frame_skip)
{
	if (!g_gs_device)
		return false;
	const GSDevice::PresentResult res = g_gs_device->BeginPresent(frame_skip);
	if (res == GSDevice::PresentResult::OK)
		return true;
	if (res == GSDevice::PresentResult::FrameSkipped)
	{
		// EndPresentFrame, which normally starts the next overlay frame, will not run for this
		// one.
		EmuHost::RestartOverlayFrame();
		return false;
	}

	const u64 now = s_loss_clock();
	// Zero means that no loss is on record. The time is stored at each loss, so the gap is
	// measured from the latest one: losses at 100 s and 110 s end the device, at 100 s and 116 s
	// they do not.
	const bool repeated = s_last_gpu_reset_time != 0 &&
						  HostTimer::ConvertTicksToSeconds(now - s_last_gpu_reset_time) < 15.0;
	s_last_gpu_reset_time = now;
	if (repeated)
	{
		// A device that keeps getting lost is wedged: report and close rather
		// than reopening it in a loop.
		ReportAssertionFailure(AssertionSource::GSRenderer, __LINE__, "GSRenderer::BeginPresentFrame",
			"Host GPU lost too many times, device is probably completely wedged.");
		GSDestroyDevice();
		return false;
	}

	if (!GSreopen(true, false, GSGetRendererType(), std::nullopt))
	{
		ReportAssertionFailure(AssertionSource::GSRenderer, __LINE__, "GSRenderer::BeginPresentFrame",
			"Failed to recreate GS device after loss.");
		return false;
	}

	EmuHost::AddOSDMessage("GSDeviceLost", ICON_FA_EXCLAMATION_TRIANGLE,
		"Host GPU device encountered an error and was recovered. This may have broken rendering.", 20.0f);
	// Still false after a successful recovery, because no present was begun on the new device. The
	// next vsync draws again.
	return false;
}

void GSRenderer::EndPresentFrame()
{
	if (!g_gs_device)
		return;
	// The overlay must be drawn before the present ends, and the next overlay frame is opened only
	// afterwards.
	EmuHost::DrawFpsOverlay();
	g_gs_device->EndPresent();
	m_presented_frames++;
	EmuHost::BeginOverlayFrame();
}

void GSRenderer::DumpVSyncState()
{
	const s64 drawNumber = static_cast<s64>(gsDrawNumber);
	const s64 frameNumber = static_cast<s64>(g_perfmon.frameCount);
	if (GSConfig.ShouldDump(drawNumber, frameNumber))
	{
		if (GSConfig.SaveInfo && privRegs)
		{
			DumpGSPrivRegs(*privRegs, GetDrawDumpPath("%05lld_f%05lld_vsync_gs_reg.txt", static_cast<long long>(drawNumber),
										  static_cast<long long>(frameNumber)));
			DumpDrawInfo(false, false, true);
		}
		if (GSConfig.SaveTransferImages)
			DumpTransferImages();
		if (GSConfig.SaveFrameStats)
		{
			// Holds the difference since the last dump just long enough to write it, then takes
			// the current totals as the base for the next one.
			perfmonLastFrameDump = GSPerfMon::Subtract(g_perfmon, perfmonLastFrameDump);
			GSPerfMon::Dump(perfmonLastFrameDump, GetDrawDumpPath("%05lld_f%05lld_frame_stats.txt", static_cast<long long>(drawNumber),
													  static_cast<long long>(frameNumber)),
				GSIsHardwareRenderer());
			perfmonLastFrameDump = g_perfmon;
		}
	}

}

// A frame shown: merged, sharpened if asked, presented, and the statistics read.
void GSRenderer::PresentVSyncFrame(u32 field, bool idle_frame)
{
	const bool merged = Merge(static_cast<int>(field & 1));
	// Recorded after Merge, which calls AdvanceDrawNumber itself. Copies taken before it would
	// make IsIdleFrame count the merge as new drawing.
	m_last_draw_n = gsDrawNumber;
	m_last_transfer_n = gsTransferNumber;

	if (g_gs_device && g_gs_device->ShouldSkipPresentForPacing())
	{
		// The frame was merged but is not shown. The device is still asked, with the skip flag
		// set, and the present is closed only if one was opened.
		if (BeginPresentFrame(true))
			EndPresentFrame();
	}
	else if (g_gs_device)
	{
		if (!idle_frame)
			g_gs_device->AgePool();
		g_perfmon.EndFrame(idle_frame);
		if ((g_perfmon.frameCount % 32) == 0)
			g_perfmon.Update();

		GSTexture* current = g_gs_device->GetCurrent();
		GSRect src_rect{};
		GSVector4 src_uv{}, draw_rect{};
		if (current && merged)
		{
			src_rect = CalculateDrawSrcRect(current);
			src_uv = RectDiv(GSVector4FromRect(src_rect), static_cast<float>(current->GetWidth()),
				static_cast<float>(current->GetHeight()));
			draw_rect = CalculateDrawRect(static_cast<float>(g_gs_device->GetWindowWidth()),
				static_cast<float>(g_gs_device->GetWindowHeight()), src_rect, current->GetSize(), s_display_alignment,
				g_gs_device->IsRenderAPIOpenGL(), GetVideoMode() == 4);

			if (GSConfig.CASMode != 0)
			{
				if (g_gs_device->Features().cas_sharpening)
				{
					// Upscaling is pointless when the window is smaller than the picture in both
					// directions, so CAS only sharpens then.
					const bool sharpen_only = GSConfig.CASMode == 1 || (g_gs_device->GetWindowWidth() < current->GetWidth() &&
																		   g_gs_device->GetWindowHeight() < current->GetHeight());
					g_gs_device->CAS(current, src_rect, src_uv, draw_rect, sharpen_only);
				}
				else if (!s_cas_warning_shown)
				{
					s_cas_warning_shown = true;
					EmuHost::AddOSDMessage("CASUnsupported", ICON_FA_EXCLAMATION_TRIANGLE,
						"CAS is not available, your graphics driver does not support the required functionality.", 10.0f);
				}
			}
		}
		else
			current = nullptr;

		if (BeginPresentFrame(false))
		{
			// A frame without a picture is still presented, so the overlay stays alive. The device
			// is tested again since BeginPresentFrame can change it.
			if (current && g_gs_device)
			{
				const float shader_time = static_cast<float>(HostTimer::ConvertTicksToSeconds(HostTimer::GetCurrentValue() - m_shader_time_start));
				g_gs_device->PresentRect(current, src_uv, nullptr, draw_rect, s_tv_shader_indices[GSConfig.PresentShader & 7], shader_time,
					GSConfig.PresentFilter != 0);
			}
			EndPresentFrame();
			if (g_gs_device)
			{
				g_gs_device->GetAndResetAccumulatedGPUTime();
				u64 draws = 0, passes = 0;
				g_gs_device->GetAndResetGPUStatistics(draws, passes);
			}
		}
	}
}

// A screenshot or the start of a GS dump asked for at this vsync.
void GSRenderer::TakeVSyncSnapshot()
{
	GSTexture* current = g_gs_device->GetCurrent();
	// Undoes the enlargement made in Merge, so that the screenshot is taken at the size the game's
	// picture was merged at.
	if (GSConfig.PresentFilter == 2 && current && (current->GetWidth() > m_real_size.x || current->GetHeight() > m_real_size.y))
		g_gs_device->ResizeToIntegerMultiple(m_real_size.x, m_real_size.y);

	if (!dump && m_dump_frames > 0)
	{
		if (GSConfig.UserHacks_ReadTCOnClose)
			ReadbackTextureCache();
		GSFreezeData fd;
		std::vector<u8> state;
		// The first call only asks for the size, the second fills the buffer. state has to outlive
		// the factory call below, because fd.data points into it.
		if (Freeze(fd, true) == 0 && fd.size > 0)
		{
			state.resize(static_cast<size_t>(fd.size));
			fd.data = state.data();
			if (Freeze(fd, false) != 0)
				state.clear();
		}
		u32 sw = 0, sh = 0;
		std::vector<u32> pixels;
		// A preview for the dump header. If it fails, the sizes are 0 and px is null.
		SaveSnapshotToMemory(640, 480, true, false, &sw, &sh, &pixels);
		const std::string serial = EmuHost::GetDiscSerial();
		const u32 crc = EmuHost::GetDiscCRC();
		const u8* px = pixels.empty() ? nullptr : reinterpret_cast<const u8*>(pixels.data());
		const char* compression;
		switch (GSConfig.GSDumpCompression)
		{
			case 0:
				dump = GSDumpBase::CreateUncompressed(m_snapshot, serial, crc, sw, sh, px, fd, *privRegs);
				compression = "with no compression";
				break;
			case 1:
				dump = GSDumpBase::CreateXz(m_snapshot, serial, crc, sw, sh, px, fd, *privRegs);
				compression = "with LZMA compression";
				break;
			default:
				dump = GSDumpBase::CreateZst(m_snapshot, serial, crc, sw, sh, px, fd, *privRegs);
				compression = "with Zstandard compression";
				break;
		}
		// Uses the dump's own path and not m_snapshot, since the writers append their extension to
		// the name.
		EmuHost::AddKeyedOSDMessage("GSDump",
			fmt::format("Saving {0} GS dump {1} to '{2}'", m_dump_frames == 1 ? "single frame" : "multi-frame", compression,
				PathUtil::GetFileName(dump->GetPath())),
			5.0f);
	}

	bool shot = false;
	if (current)
	{
		// Setting 0 asks for the window's size. Any other setting passes 0, which selects the
		// texture's own size, and setting 2 also turns the aspect correction off.
		const u32 w = GSConfig.ScreenshotSize == 0 ? static_cast<u32>(g_gs_device->GetWindowWidth()) : 0;
		const u32 h = GSConfig.ScreenshotSize == 0 ? static_cast<u32>(g_gs_device->GetWindowHeight()) : 0;
		u32 ow = 0, oh = 0;
		std::vector<u32> pixels;
		if (SaveSnapshotToMemory(w, h, GSConfig.ScreenshotSize != 2, true, &ow, &oh, &pixels))
		{
			const char* ext = s_screenshot_extensions[std::min<size_t>(GSConfig.ScreenshotFormat, std::size(s_screenshot_extensions) - 1)];
			QueueScreenshot(fmt::format("{}.{}", m_snapshot, ext), ow, oh, std::move(pixels));
			shot = true;
		}
	}
	if (!shot)
		EmuHost::AddOSDMessage("GSScreenshot", ICON_FA_CAMERA, "Failed to render/download screenshot.", 15.0f);
	// Marks the request as served. While the path is set, VSync comes back here and does not feed
	// the running dump.
	m_snapshot.clear();
}

void GSRenderer::DeliverCaptureFrame()
{
	const GSTexture::Size size = GSCapture::GetSize();
	GSTexture* current = g_gs_device->GetCurrent();
	// The video has a fixed frame size, so only a texture of exactly that size can be handed over
	// directly. Others are scaled into a temporary, which is also delivered when there is no
	// picture, so the video still gets a frame.
	if (current && current->GetSize() == size)
		GSCapture::DeliverVideoFrame(current);
	else if (GSTexture* temp = g_gs_device->CreateRenderTargetPlain(size.x, size.y, GSTexture::Format::Color, !current, true))
	{
		if (current)
			g_gs_device->StretchRect(current, GSVector4{0, 0, 1, 1}, temp,
				GSVector4{0, 0, static_cast<float>(size.x), static_cast<float>(size.y)}, ShaderConvertSelector(ShaderConvert::COPY, 15),
				true);
		GSCapture::DeliverVideoFrame(temp);
		g_gs_device->Recycle(temp);
	}
}

void GSRenderer::VSync(u32 field, bool registers_written, bool idle_frame)
{
	DumpVSyncState();

	// Taken and cleared at once, so the count covers the draws of one vsync only.
	const u32 displayedDraws = gsDisplayedFrameDraws;
	gsDisplayedFrameDraws = 0;

	bool presented_path = true;
	// Duplicates are kept during video capture.
	if (GSConfig.SkipDuplicateFrames && !GSCapture::IsCapturingVideo())
	{
		bool is_unique_frame;
		switch (EmuHost::GetFrameRateDetectionMethod())
		{
			case 1: is_unique_frame = registers_written; break;
			case 2: is_unique_frame = displayedDraws > 0; break;
			default: is_unique_frame = true; break;
		}
		// Three duplicates in a row may be skipped. The fourth is presented and the count starts
		// again, so the window never waits longer than that for a new frame.
		if (!is_unique_frame && m_skipped_duplicate_frames < 3)
		{
			m_skipped_duplicate_frames++;
			// Still merged, because a snapshot below reads the current texture, and the counters
			// kept in Merge must go on.
			Merge(static_cast<int>(field & 1));
			m_last_draw_n = gsDrawNumber;
			m_last_transfer_n = gsTransferNumber;
			if (BeginPresentFrame(true))
				EndPresentFrame();
			presented_path = false;
		}
		else
			m_skipped_duplicate_frames = 0;
	}

	if (presented_path && g_gs_device)
		PresentVSyncFrame(field, idle_frame);

	// After a failed reopen there may be no device left to serve the rest.
	if (!g_gs_device)
		return;

	if (!m_snapshot.empty())
		TakeVSyncSnapshot();
	else if (dump && privRegs)
	{
		// The second argument marks the last frame. With 2 frames queued, the calls after the
		// snapshot's vsync see 2, 1 and 0, and the third one asks the dump to finish.
		if (dump->VSync(static_cast<int>(field), m_dump_frames == 0, *privRegs))
		{
			EmuHost::AddKeyedOSDMessage("GSDump", fmt::format("Saved GS dump to '{}'.", PathUtil::GetFileName(dump->GetPath())), 5.0f);
			// Destroying the dump is what lets the compressed writers finish their files.
			dump.reset();
		}
		else if (m_dump_frames > 0)
			m_dump_frames--;
	}

	if (GSCapture::IsCapturingVideo())
		DeliverCaptureFrame();

	if (GSConfig.ShouldDump(static_cast<s64>(gsDrawNumber), static_cast<s64>(g_perfmon.frameCount)) && GSConfig.SaveTransferImages)
		DumpTransferImages();
}

// A window size of 0 means the current texture's own size. On failure both sizes are 0 and pixels
// is empty, so callers can use the outputs without testing the result.
bool GSRenderer::SaveSnapshotToMemory(u32 window_width, u32 window_height, bool apply_aspect, bool crop_borders, u32* width,
	u32* height, std::vector<u32>* pixels)
{
	auto fail = [&]() {
		*width = 0;
		*height = 0;
		pixels->clear();
		return false;
	};
	GSTexture* current = g_gs_device ? g_gs_device->GetCurrent() : nullptr;
	if (!current)
		return fail();

	// The picture is no larger than a texture of the device: a bigger window is scaled down, its aspect kept.
	const u32 max_size = static_cast<u32>(std::max(g_gs_device->GetMaxTextureSize(), 1));
	if (window_width > max_size || window_height > max_size)
	{
		// Both sides use the smaller factor: with a limit of 16384, a 20000x10000 window becomes
		// 16384x8192.
		const double shrink = std::min(static_cast<double>(max_size) / window_width, static_cast<double>(max_size) / window_height);
		window_width = std::clamp(static_cast<u32>(window_width * shrink), 1u, max_size);
		window_height = std::clamp(static_cast<u32>(window_height * shrink), 1u, max_size);
	}

	const GSRect src_rect = CalculateDrawSrcRect(current);
	const GSVector4 src_uv = RectDiv(GSVector4FromRect(src_rect), static_cast<float>(current->GetWidth()),
		static_cast<float>(current->GetHeight()));
	GSVector4 draw_rect;
	if (window_width != 0 && window_height != 0)
	{
		// Only the width and height of the result are used below, so alignment and flipping do not
		// matter here.
		draw_rect = CalculateDrawRect(static_cast<float>(window_width), static_cast<float>(window_height), src_rect, current->GetSize(), 1,
			false, GetVideoMode() == 4);
	}
	else
	{
		const float tw = static_cast<float>(current->GetWidth()), th = static_cast<float>(current->GetHeight());
		draw_rect = {0, 0, tw, th};
		if (apply_aspect)
		{
			const float ratio = GetCurrentAspectRatioFloat();
			// The correction grows one side and shrinks none, so no texels are lost. A 640x448
			// texture at 4:3 becomes 640x480; at 16:9 it becomes about 796x448.
			if (ratio <= tw / th)
				draw_rect.w = tw / ratio;
			else
				draw_rect.z = ratio * th;
		}
	}

	// The aspect correction may still make one side too long.
	const float fmax = static_cast<float>(max_size);
	const float shrink = std::min({1.0f, fmax / std::max(draw_rect.width(), 1.0f), fmax / std::max(draw_rect.height(), 1.0f)});
	const u32 dw = std::min(static_cast<u32>(draw_rect.width() * shrink), max_size);
	const u32 dh = std::min(static_cast<u32>(draw_rect.height() * shrink), max_size);
	// Without cropping the image is at least as large as the window, and the picture is centred in
	// it with a border.
	const u32 iw = crop_borders ? dw : std::max(dw, window_width);
	const u32 ih = crop_borders ? dh : std::max(dh, window_height);
	if (dw == 0 || dh == 0)
		return fail();

	GSTexture* rt = g_gs_device->CreateRenderTargetPlain(static_cast<int>(dw), static_cast<int>(dh), GSTexture::Format::Color);
	if (!rt)
		return fail();
	// An allocation that fails below throws: the target goes back to the pool then too.
	struct RecycleOnThrow
	{
		GSTexture* texture;
		~RecycleOnThrow()
		{
			// On ordinary returns the explicit Recycle calls give the target back, so this must do
			// nothing then, or it would go back twice.
			if (texture && std::uncaught_exceptions() > 0)
				g_gs_device->Recycle(texture);
		}
	} guard{rt};
	std::unique_ptr<GSDownloadTexture> dl(g_gs_device->CreateDownloadTexture(dw, dh, GSTexture::Format::Color));
	if (!dl)
	{
		g_gs_device->Recycle(rt);
		return fail();
	}

	g_gs_device->StretchRect(current, src_uv, rt, GSVector4{0, 0, static_cast<float>(dw), static_cast<float>(dh)},
		ShaderConvertSelector(ShaderConvert::TRANSPARENCY_FILTER, 15), true);
	const GSRect rc{0, 0, static_cast<int>(dw), static_cast<int>(dh)};
	dl->CopyFromTexture(rc, rt, rc, 0, true);
	// The copy has to be complete before its pixels are mapped and read.
	dl->Flush();
	if (!dl->Map(rc))
	{
		g_gs_device->Recycle(rt);
		return fail();
	}

	// The zero fill is what the border consists of, as only the picture's rows are copied over it.
	pixels->assign(static_cast<size_t>(iw) * ih, 0);
	// An odd leftover pixel goes to the right or bottom: a 597 wide picture in 640 has 21 columns
	// on the left and 22 on the right.
	const u32 px = (iw - dw) >> 1, py = (ih - dh) >> 1;
	const u32 row_bytes = dw * 4;
	const u8* src = dl->GetMapPointer();
	const u32 pitch = dl->GetMapPitch();
	// A single copy works only if neither side has gaps between rows. px is 0 in that case, so it
	// can be left out.
	if (pitch == row_bytes && iw == dw)
		std::memcpy(pixels->data() + static_cast<size_t>(py) * iw, src, static_cast<size_t>(row_bytes) * dh);
	else
	{
		for (u32 y = 0; y < dh; y++)
			std::memcpy(pixels->data() + static_cast<size_t>(py + y) * iw + px, src + static_cast<size_t>(y) * pitch, row_bytes);
	}
	dl->Unmap();
	*width = iw;
	*height = ih;
	g_gs_device->Recycle(rt);
	return true;
}

void GSRenderer::QueueScreenshot(const std::string& filename, u32 width, u32 height, std::vector<u32> pixels)
{
	RGBAImage image;
	image.SetPixels(width, height, std::move(pixels));
	// The progress and result messages share this key, so they belong to the same screenshot.
	const std::string key = fmt::format("GSScreenshot_{}", filename);
	EmuHost::AddOSDMessage(key, ICON_FA_CAMERA, fmt::format("Saving screenshot to '{}'.", PathUtil::GetFileName(filename)), 60.0f);

	// Held until the new entry is in the list. A very fast writer therefore cannot look for its
	// own entry before it exists.
	std::lock_guard lock(s_screenshot_threads_mutex);
	s_screenshot_threads.emplace_back([key, filename, image = std::move(image), quality = GSConfig.ScreenshotQuality]() {
		Threading::RunThreadStartHook();
		if (image.SaveToFile(filename, quality))
			EmuHost::AddOSDMessage(key, ICON_FA_CAMERA, fmt::format("Saved screenshot to '{}'.", PathUtil::GetFileName(filename)), 5.0f);
		else
			EmuHost::AddOSDMessage(key, ICON_FA_CAMERA, fmt::format("Failed to save screenshot to '{}'.", PathUtil::GetFileName(filename)),
				2.0f);

		std::lock_guard lock(s_screenshot_threads_mutex);
		const auto self = std::this_thread::get_id();
		for (auto it = s_screenshot_threads.begin(); it != s_screenshot_threads.end(); ++it)
		{
			if (it->get_id() == self)
			{
				// Destroying a joinable std::thread ends the program, so the thread detaches
				// itself before its entry is erased.
				it->detach();
				s_screenshot_threads.erase(it);
				break;
			}
		}
	});
}

void GSRenderer::JoinScreenshotThreads()
{
	// A writer that finishes removes itself; take the rest out and wait. A
	// writer whose entry was taken finds nothing to remove.
	std::list<std::thread> threads;
	{
		std::lock_guard lock(s_screenshot_threads_mutex);
		threads.swap(s_screenshot_threads);
	}
	// Joined with the mutex released, since a finishing writer needs it to get through its last
	// step.
	for (std::thread& t : threads)
		if (t.joinable())
			t.join();
}

void GSRenderer::ResetDeviceLossTime()
{
	// Zero is the mark for no recorded loss, so the next loss is not taken as a repeat.
	s_last_gpu_reset_time = 0;
}

void GSRenderer::SetLossClock(ClockFunction clock)
{
	// Null restores the default clock.
	s_loss_clock = clock ? clock : DefaultLossClock;
}

bool GSRenderer::BeginCapture(std::string filename, const GSTexture::Size& size)
{
	GSTexture::Size capture_size = size;
	// One zero side is enough to drop the requested size and use the configured one.
	if (size.x == 0 || size.y == 0)
	{
		if (GSConfig.VideoCaptureAutoResolution)
			capture_size = m_real_size;
		else
			capture_size = {GSConfig.CaptureWidth, GSConfig.CaptureHeight};
	}
	// The aspect ratio is passed separately because the frame size need not match it.
	return GSCapture::BeginCapture(GetTvRefreshRate(), capture_size, GetCurrentAspectRatioFloat(), std::move(filename));
}

void GSRenderer::QueueSnapshot(const std::string& path, u32 gsdump_frames)
{
	// The path has no extension yet; the screenshot and dump code add their own. A non-empty path
	// is the request itself, served at the next vsync, and 0 frames means a screenshot without a
	// dump.
	m_snapshot = path;
	m_dump_frames = static_cast<s32>(gsdump_frames);
}

void GSRenderer::DumpGSPrivRegs(const GSPrivRegSet& r, const std::string& filename)
{
	FILE* fp = std::fopen(filename.c_str(), "wt");
	if (!fp)
		return;
	for (int i = 0; i < 2; i++)
	{
		// Disabled circuits are left out, so the file may have no DISPFB or DISPLAY lines at all.
		if ((i == 0 && !r.PMODE.EN1) || (i == 1 && !r.PMODE.EN2))
			continue;
		const GSRegDISPFB& fb = r.DISP[i].DISPFB;
		const GSRegDISPLAY& d = r.DISP[i].DISPLAY;
		// FBP is shifted by 5 to print a block address: 0x8C appears as 0x01180. The BP of EXTBUF
		// below is printed unshifted.
		FileUtil::WriteFormatted(fp, "DISPFB%d: { BP: 0x%05x, BW: %u, PSM: %u, DBX: %u, DBY: %u }\n", i, static_cast<u32>(fb.FBP) << 5,
			static_cast<u32>(fb.FBW), static_cast<u32>(fb.PSM), static_cast<u32>(fb.DBX), static_cast<u32>(fb.DBY));
		FileUtil::WriteFormatted(fp, "DISPLAY%d: { DX: %u, DY: %u, DW: %u, DH: %u, MAGH: %u, MAGV: %u }\n", i, static_cast<u32>(d.DX),
			static_cast<u32>(d.DY), static_cast<u32>(d.DW), static_cast<u32>(d.DH), static_cast<u32>(d.MAGH), static_cast<u32>(d.MAGV));
	}
	const GSRegPMODE& pm = r.PMODE;
	FileUtil::WriteFormatted(fp, "PMODE: { EN1: %u, EN2: %u, CRTMD: %u, MMOD: %u, AMOD: %u, SLBG: %u, ALP: %u }\n", static_cast<u32>(pm.EN1),
		static_cast<u32>(pm.EN2), static_cast<u32>(pm.CRTMD), static_cast<u32>(pm.MMOD), static_cast<u32>(pm.AMOD),
		static_cast<u32>(pm.SLBG), static_cast<u32>(pm.ALP));
	const GSRegSMODE1& s1 = r.SMODE1;
	FileUtil::WriteFormatted(fp,
		"SMODE1: { CLKSEL: %u, CMOD: %u, EX: %u, GCONT: %u, LC: %u, NVCK: %u, PCK2: %u, PEHS: %u, PEVS: %u, PHS: %u, PRST: %u, "
		"PVS: %u, RC: %u, SINT: %u, SLCK: %u, SLCK2: %u, SPML: %u, T1248: %u, VCKSEL: %u, VHP: %u, XPCK: %u }\n",
		static_cast<u32>(s1.CLKSEL), static_cast<u32>(s1.CMOD), static_cast<u32>(s1.EX), static_cast<u32>(s1.GCONT),
		static_cast<u32>(s1.LC), static_cast<u32>(s1.NVCK), static_cast<u32>(s1.PCK2), static_cast<u32>(s1.PEHS),
		static_cast<u32>(s1.PEVS), static_cast<u32>(s1.PHS), static_cast<u32>(s1.PRST), static_cast<u32>(s1.PVS),
		static_cast<u32>(s1.RC), static_cast<u32>(s1.SINT), static_cast<u32>(s1.SLCK), static_cast<u32>(s1.SLCK2),
		static_cast<u32>(s1.SPML), static_cast<u32>(s1.T1248), static_cast<u32>(s1.VCKSEL), static_cast<u32>(s1.VHP),
		static_cast<u32>(s1.XPCK));
	FileUtil::WriteFormatted(fp, "SMODE2: { INT: %u, FFMD: %u, DPMS: %u }\n", static_cast<u32>(r.SMODE2.INT), static_cast<u32>(r.SMODE2.FFMD),
		static_cast<u32>(r.SMODE2.DPMS));
	auto words = [fp](const char* name, u64 v) {
		// Prints the low half first, as U32_0, and then the high half.
		FileUtil::WriteFormatted(fp, "%s: { U32_0: 0x%08x, U32_1: 0x%08x }\n", name, static_cast<u32>(v), static_cast<u32>(v >> 32));
	};
	words("SRFSH", r.SRFSH.U64);
	words("SYNCH1", r.SYNCH1.U64);
	words("SYNCH2", r.SYNCH2.U64);
	const u64 sv = r.SYNCV.U64;
	// The fields are printed by name and not in bit order: VFP sits in the lowest bits, VBP at bit
	// 20 and VS in the top 11.
	FileUtil::WriteFormatted(fp, "SYNCV: { VBP: %u, VBPE: %u, VDP: %u, VFP: %u, VFPE: %u, VS: %u }\n", Bits(sv, 20, 12), Bits(sv, 32, 10),
		Bits(sv, 42, 11), Bits(sv, 0, 10), Bits(sv, 10, 10), Bits(sv, 53, 11));
	words("CSR", r.CSR.U64);
	const u64 bg = r.BGCOLOR.U64;
	FileUtil::WriteFormatted(fp, "BGCOLOR: { B: %u, G: %u, R: %u }\n", Bits(bg, 16, 8), Bits(bg, 8, 8), Bits(bg, 0, 8));
	const u64 eb = r.EXTBUF.U64;
	FileUtil::WriteFormatted(fp, "EXTBUF: { BP: 0x%05x, BW: %u, FBIN: %u, WFFMD: %u, EMODA: %u, EMODC: %u, WDX: %u, WDY: %u }\n", Bits(eb, 0, 14),
		Bits(eb, 14, 6), Bits(eb, 20, 2), Bits(eb, 22, 1), Bits(eb, 23, 2), Bits(eb, 25, 2), Bits(eb, 32, 11), Bits(eb, 43, 11));
	const u64 ed = r.EXTDATA.U64;
	FileUtil::WriteFormatted(fp, "EXTDATA: { SX: %u, SY: %u, SMPH: %u, SMPV: %u, WW: %u, WH: %u }\n", Bits(ed, 0, 12), Bits(ed, 12, 11),
		Bits(ed, 23, 4), Bits(ed, 27, 2), Bits(ed, 32, 12), Bits(ed, 44, 11));
	FileUtil::WriteFormatted(fp, "EXTWRITE: { EN: %u }\n", Bits(r.EXTWRITE.U64, 0, 1));
	std::fclose(fp);
}

GSTexture* GSRendererNull::GetOutput(int i, float& scale, int& y_offset)
{
	(void)i;
	scale = 1.0f;
	y_offset = 0;
	// With no texture, Merge stops early when a circuit is enabled, and the presented frame then
	// has only the overlay.
	return nullptr;
}

void GSRendererNull::VSync(u32 field, bool registers_written, bool idle_frame)
{
	GSRenderer::VSync(field, registers_written, idle_frame);
	// Cleared after the base has run, because its vsync may call DumpTransferImages. Clearing here
	// keeps the list from growing from frame to frame.
	transfers.clear();
}
