#pragma once
// The renderer base: what every renderer does once per vertical blank on top
// of the state machine: merging the two read circuits, presenting them with
// the configured aspect, crop and scaling, recovering from a lost host GPU,
// snapshots, GS dumps, capture and duplicate-frame skipping. Concrete
// renderers supply Draw and GetOutput.

#include "GS/State/GSState.h"
#include "GS/Renderers/Common/GSDevice.h"

#include <memory>
#include <string>
#include <vector>

class GSRenderer : public GSState
{
public:
	GSRenderer();
	~GSRenderer() override;

	void Reset(bool hardwareReset) override;
	void Draw() override = 0;
	void PurgeTextureCache(bool sources, bool targets, bool hashCache) override { (void)sources, (void)targets, (void)hashCache; }
	void ReadbackTextureCache() override {}
	// The picture of circuit i (-1: both circuits read as one); renderers
	// that draw nothing show nothing.
	virtual GSTexture* GetOutput(int i, float& scale, int& y_offset)
	{
		(void)i;
		scale = 1.0f;
		y_offset = 0;
		return nullptr;
	}
	virtual GSTexture* GetFeedbackOutput(float& scale)
	{
		scale = 1.0f;
		return nullptr;
	}
	virtual void Destroy();
	virtual void ApplyRenderSettings() {}
	virtual void VSync(u32 field, bool registers_written, bool idle_frame);
	virtual bool IsUpscaling() { return false; }
	virtual float GetUpscaleMultiplier() { return 1.0f; }
	virtual float GetTextureScaleFactor() { return 1.0f; }

	bool Merge(int field);
	bool BeginPresentFrame(bool frame_skip);
	void EndPresentFrame();

	GSRect CalculateDrawSrcRect(const GSTexture* src) const;
	GSVector4 CalculateDrawRect(float window_width, float window_height, const GSRect& src_rect, const GSTexture::Size& src_size,
		int alignment, bool flip_y, bool progressive);
	float GetHalfPixelOffsetAdjust();
	// The offset a target converted with the half-pixel offset mode takes at an upscale multiplier.
	static float HalfPixelOffsetAdjust(u8 mode, float multiplier);
	bool IsIdleFrame() const;
	static void DumpGSPrivRegs(const GSPrivRegSet& r, const std::string& filename);

	bool SaveSnapshotToMemory(u32 window_width, u32 window_height, bool apply_aspect, bool crop_borders, u32* width, u32* height,
		std::vector<u32>* pixels);
	void QueueScreenshot(const std::string& filename, u32 width, u32 height, std::vector<u32> pixels);
	bool BeginCapture(std::string filename, const GSTexture::Size& size = {});

	// The aspect ratio of captures and snapshots.
	float GetCurrentAspectRatioFloat();

	// A snapshot request (and with dump_frames above 0 a GS dump of that many
	// frames) served at the next vertical blank.
	void QueueSnapshot(const std::string& path, u32 gsdump_frames);

	const GSTexture::Size& GetRealSize() const { return m_real_size; }
	u32 GetSkippedDuplicateFrames() const { return m_skipped_duplicate_frames; }
	// Presents that reached the device's output, skipped ones left out.
	u64 GetPresentedFrames() const { return m_presented_frames; }

	// Waits for the screenshot writers still running.
	static void JoinScreenshotThreads();
	// Forgets the last host-GPU loss (process-wide).
	static void ResetDeviceLossTime();
	// The clock that times host-GPU losses, in host timer ticks.
	using ClockFunction = u64 (*)();
	static void SetLossClock(ClockFunction clock);

protected:
	u64 m_shader_time_start = 0;
	std::string m_snapshot;
	s32 m_dump_frames = 0;
	u32 m_skipped_duplicate_frames = 0;
	u64 m_last_draw_n = 0;
	u64 m_last_transfer_n = 0;
	u64 m_presented_frames = 0;
	GSTexture::Size m_real_size;

private:
	void DumpVSyncState();
	void PresentVSyncFrame(u32 field, bool idle_frame);
	void TakeVSyncSnapshot();
	void DeliverCaptureFrame();
};

// Draws nothing; used for the "Null" renderer type.
class GSRendererNull final : public GSRenderer
{
public:
	GSRendererNull() = default;
	void Draw() override {}
	GSTexture* GetOutput(int i, float& scale, int& y_offset) override;
	void VSync(u32 field, bool registers_written, bool idle_frame) override;
};

extern std::unique_ptr<GSRenderer> g_gs_renderer;
