/*
 * Takes the GPU's place behind GSDevice's virtual methods: CreateSurface hands out textures whose
 * level 0 is a plain byte array, and the merge, filter, stretch, copy and present hooks log their
 * name in calls. A clear is first a pending state on the texture, so the stretch and copy paths
 * call Commit on both ends before they touch bytes. Merge, interlace and filter passes go through
 * Stretch, which samples nearest, while StretchRect can take StretchConvert instead. Downloads
 * copy texels into a staging buffer that Map exposes. Tests steer outcomes through public
 * counters, flags and a queue, set before the call they should affect.
 */
#pragma once
// A CPU device for the renderer and device tests: textures live in RAM,
// stretches and copies move real pixels, passes and presents are recorded,
// and creation failures and presentation results can be injected.

#include "GS/Renderers/Common/GSDevice.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace fakegs
{
	// Storage covers level 0 alone: rows are packed at Pitch() bytes with no padding, and higher
	// levels exist as a count without any bytes behind them.
	class FakeTexture final : public GSTexture
	{
	public:
		std::vector<u8> bytes;
		int mipmapGenerations = 0;
		std::vector<GSRect> updates; // every rectangle uploaded to level 0

		FakeTexture(Type type, int w, int h, int levels, Format format)
		{
			m_type = type;
			m_size = {w, h};
			m_mipmap_levels = static_cast<u32>(levels);
			m_format = format;
			bytes.resize(static_cast<size_t>(Pitch()) * static_cast<size_t>(h));
		}

		// The floor of 1 keeps Pitch() and the buffer from shrinking to nothing for a format whose
		// reported size is 0.
		u32 Bpp() const { return std::max<u32>(GetCompressedBytesPerBlock(m_format), 1); }
		u32 Pitch() const { return static_cast<u32>(m_size.x) * Bpp(); }
		// Steps four bytes per column whatever Bpp() says, so it suits 32-bit formats; the
		// coordinates are not checked. On an 8-wide 32-bit texture, Pixel(3, 2) is at byte 2 * 32
		// + 12 = 76.
		u32* Pixel(int x, int y) { return reinterpret_cast<u32*>(bytes.data() + static_cast<size_t>(y) * Pitch() + x * 4u); }

		void* GetNativeHandle() const override { return const_cast<FakeTexture*>(this); }
		bool Update(const GSRect& r, const void* data, int pitch, int layer) override
		{
			// A level past the end fails. An existing upper level reports success but its data is
			// dropped and not listed in updates.
			if (layer >= static_cast<int>(m_mipmap_levels))
				return false;
			if (layer != 0)
				return true;
			updates.push_back(r);
			const u8* src = static_cast<const u8*>(data);
			// data starts at the rectangle's own top-left corner, hence y - r.top on the source
			// side, and pitch is the source's row step. The rectangle is not clipped, so it must
			// lie inside the texture.
			for (int y = r.top; y < r.bottom; y++)
				std::memcpy(bytes.data() + static_cast<size_t>(y) * Pitch() + r.left * Bpp(), src + static_cast<size_t>(y - r.top) * pitch,
					static_cast<size_t>(r.width()) * Bpp());
			m_needs_mipmaps_generated = true;
			return true;
		}
		bool Map(GSMap& m, const GSRect* r, int layer) override
		{
			(void)m, (void)r, (void)layer;
			return false;
		}
		void Unmap() override {}
		void GenerateMipmap() override { mipmapGenerations++; }

		// Writes a pending clear so the bytes show it (colours and 32-bit depths).
		void Commit()
		{
			// Formats under four bytes and compressed ones skip the fill and keep their old bytes,
			// but they still become Valid below.
			if (m_state == State::ClearPending && Bpp() >= 4 && !IsCompressedFormat())
			{
				const u32 pitch = Pitch();
				for (int y = 0; y < m_size.y; y++)
				{
					u8* row = bytes.data() + static_cast<size_t>(y) * pitch;
					for (int x = 0; x < m_size.x; x++)
						std::memcpy(row + static_cast<size_t>(x) * 4u, &m_clear_value, 4);
				}
			}
			m_state = State::Valid;
		}
	};

	class FakeDownload final : public GSDownloadTexture
	{
	public:
		std::vector<u8> staging;
		bool failMap = false;

		FakeDownload(u32 w, u32 h, GSTexture::Format f) : GSDownloadTexture(w, h, f)
		{
			// Both the pitch and the buffer are sized for four bytes per texel, whatever the
			// format is.
			m_current_pitch = GetTransferPitch(w, 4);
			staging.resize(static_cast<size_t>(m_current_pitch) * h);
		}
		void CopyFromTexture(const GSRect& drc, GSTexture* stex, const GSRect& src, u32 src_level, bool use_transfer_pitch) override
		{
			(void)src_level, (void)use_transfer_pitch;
			auto* t = static_cast<FakeTexture*>(stex);
			// A texture that was cleared but not drawn to still holds its old bytes, so the clear
			// has to be written before the rows are read.
			t->Commit();
			const u32 bpp = t->Bpp();
			for (int y = 0; y < src.height(); y++)
				std::memcpy(staging.data() + static_cast<size_t>(drc.top + y) * m_current_pitch + drc.left * bpp,
					t->bytes.data() + static_cast<size_t>(src.top + y) * t->Pitch() + src.left * bpp, static_cast<size_t>(src.width()) * bpp);
			m_needs_flush = true;
		}
		bool Map(const GSRect& read_rc) override
		{
			(void)read_rc;
			// A refused map leaves m_map_pointer untouched. A granted one points at the start of
			// the whole staging buffer, not at the corner of read_rc.
			if (failMap)
				return false;
			m_map_pointer = staging.data();
			return true;
		}
		void Unmap() override { m_map_pointer = nullptr; }
		void Flush() override { m_needs_flush = false; }
	};

	class FakeDevice : public GSDevice
	{
	public:
		std::vector<std::string> calls;
		int surfacesCreated = 0;
		// Number of coming CreateSurface calls that return null; each refusal takes one off, and
		// then creation works again.
		int failNextSurfaces = 0;
		// Results for coming BeginPresent calls, used front first, one per call. An empty queue
		// means the normal result.
		std::deque<PresentResult> presentResults;
		bool gpuTimingSupported = true;
		bool createSucceeds = true;
		// Copied into each download texture when it is created, so a later change does not reach
		// downloads that already exist.
		bool failDownloadMap = false;
		int samplerCacheClears = 0;
		// Stretches run the conversion shaders' texel arithmetic and honour the write mask.
		bool convertStretches = false;
		std::vector<ShaderConvertSelector> stretchSelectors;
		std::vector<float> casPeaks;
		// Arguments of the latest DoMerge. The source pointers are not owned, so they are good for
		// comparing but may outlive their textures.
		GSVector4 lastMergeDst[3] = {};
		GSTexture* lastMergeSrc[3] = {};

		explicit FakeDevice(int maxTextureSize = 16384)
		{
			m_max_texture_size = maxTextureSize;
			m_name = "Fake CPU device";
		}

		void SetWindowSize(u32 w, u32 h)
		{
			// Setting the type matters as much as the size: HasSurface() is true for any type but
			// Surfaceless.
			m_window_info.type = WindowInfo::Type::Win32;
			m_window_info.surface_width = w;
			m_window_info.surface_height = h;
		}
		FeatureSupport& MutableFeatures() { return m_features; }
		GSTexture*& Slot(const char* name)
		{
			// Returns a reference to the base class's pointer, so a test can replace the target as
			// well as read it. Any name other than these two gives the current texture.
			if (std::strcmp(name, "merge") == 0)
				return m_merge;
			if (std::strcmp(name, "blend") == 0)
				return m_blend;
			return m_current;
		}
		void SetCurrent(GSTexture* t) { m_current = t; }

		GSTexture* CreateSurface(GSTexture::Type type, int width, int height, int levels, GSTexture::Format format) override
		{
			// The refusal comes before the count, so surfacesCreated holds successful creations
			// only.
			if (failNextSurfaces > 0)
			{
				failNextSurfaces--;
				return nullptr;
			}
			surfacesCreated++;
			return new FakeTexture(type, width, height, levels, format);
		}

		// The conversion shaders on one texel. Depth textures hold the GS depth
		// value itself; 16-bit colours are packed 5:5:5:1.
		static u32 ConvertTexel(ShaderConvert shader, u32 v)
		{
			// Keeps the top five bits of each colour byte and the top bit of alpha. 0x80FF8040
			// gives 8, 16 << 5, 31 << 10 and 1 << 15, together 0xFE08. Unpacking that in
			// DEPTH16_TO_RGB5A1 returns 0x80F88040, because the low three bits of each colour are
			// gone.
			const auto pack16 = [](u32 c) {
				return ((c >> 3) & 0x1F) | (((c >> 11) & 0x1F) << 5) | (((c >> 19) & 0x1F) << 10) | ((c >> 31) << 15);
			};
			switch (shader)
			{
				case ShaderConvert::RGBA8_TO_DEPTH24:
				case ShaderConvert::DEPTH32_TO_DEPTH24:
				case ShaderConvert::DEPTH32_TO_RGB8: return v & 0xFFFFFF;
				case ShaderConvert::RGBA8_TO_DEPTH16:
				case ShaderConvert::RGB5A1_TO_DEPTH16:
				case ShaderConvert::RGB5A1_TO_16_BITS: return pack16(v);
				case ShaderConvert::DEPTH32_TO_16_BITS: return v & 0xFFFF;
				case ShaderConvert::DEPTH16_TO_RGB5A1:
					return ((v & 0x1F) << 3) | (((v >> 5) & 0x1F) << 11) | (((v >> 10) & 0x1F) << 19) | ((v & 0x8000) ? 0x80000000u : 0);
				case ShaderConvert::RTA_CORRECTION:
					// Scales alpha from a 0..128 range to 0..255, rounding to nearest: 64 becomes
					// 16384 / 128 = 128, and 128 becomes 255. Anything above 128 is held at 255 so
					// that it cannot spill out of its byte. The decorrection below takes 255 back
					// to 128 and 128 back to 64.
					return (v & 0xFFFFFF) | (std::min<u32>(255, ((v >> 24) * 255 + 64) / 128) << 24);
				case ShaderConvert::RTA_DECORRECTION: return (v & 0xFFFFFF) | ((((v >> 24) * 128 + 127) / 255) << 24);
				default: return v;
			}
		}

		// Source column of each destination column of a nearest stretch; the
		// mapping of x depends on x alone, so it is worked out once per call.
		static std::vector<int> StretchColumns(const FakeTexture* st, const GSVector4& sr, const GSVector4& dr, int x0, int x1)
		{
			// An empty or inverted range gives an empty list; without the max, a negative width
			// would turn into a huge size.
			std::vector<int> cols(static_cast<size_t>(std::max(0, x1 - x0)));
			for (int x = x0; x < x1; x++)
			{
				// sr is a fraction of the texture and dr is in pixels. The 0.5 samples at the
				// pixel centre: with a 4-wide source drawn over 0..8, x = 3 gives 3.5 / 8 * 4 =
				// 1.75, so column 1. Using dr.x rather than the clipped x0 keeps the mapping right
				// when the rectangle starts left of the target. The clamp repeats the edge column
				// for coordinates outside the source.
				const float u = sr.x + (x + 0.5f - dr.x) / (dr.z - dr.x) * (sr.z - sr.x);
				cols[x - x0] = std::clamp(static_cast<int>(std::floor(u * st->GetWidth())), 0, st->GetWidth() - 1);
			}
			return cols;
		}
		static int StretchRow(const FakeTexture* st, const GSVector4& sr, const GSVector4& dr, int y)
		{
			const float v = sr.y + (y + 0.5f - dr.y) / (dr.w - dr.y) * (sr.w - sr.y);
			return std::clamp(static_cast<int>(std::floor(v * st->GetHeight())), 0, st->GetHeight() - 1);
		}

		// Nearest stretch with the selector's conversion and write mask.
		void StretchConvert(GSTexture* s, const GSVector4& sr, GSTexture* d, const GSVector4& dr, ShaderConvertSelector sel)
		{
			auto* st = static_cast<FakeTexture*>(s);
			auto* dt = static_cast<FakeTexture*>(d);
			st->Commit();
			dt->Commit();
			// The destination is cut to the target's bounds here, which is what keeps the row and
			// column writes below inside the buffer.
			const int x0 = std::max(0, static_cast<int>(dr.x)), y0 = std::max(0, static_cast<int>(dr.y));
			const int x1 = std::min(dt->GetWidth(), static_cast<int>(dr.z)), y1 = std::min(dt->GetHeight(), static_cast<int>(dr.w));
			const u32 sbpp = st->Bpp(), dbpp = dt->Bpp(), sp = st->Pitch(), dp = dt->Pitch();
			const u32 sb = std::min<u32>(sbpp, 4), db = std::min<u32>(dbpp, 4);
			const std::vector<int> cols = StretchColumns(st, sr, dr, x0, x1);
			for (int y = y0; y < y1; y++)
			{
				const u8* srow = st->bytes.data() + static_cast<size_t>(StretchRow(st, sr, dr, y)) * sp;
				u8* drow = dt->bytes.data() + static_cast<size_t>(y) * dp;
				for (int x = x0; x < x1; x++)
				{
					// Has to start at zero: a source narrower than four bytes fills just the low
					// ones, and ConvertTexel reads all 32 bits.
					u32 in = 0;
					std::memcpy(&in, srow + static_cast<size_t>(cols[x - x0]) * sbpp, sb);
					const u32 out = ConvertTexel(sel.Shader(), in);
					u8* dst = drow + static_cast<size_t>(x) * dbpp;
					// Mask bit c guards byte c, so a mask of 5 writes bytes 0 and 2 and leaves 1
					// and 3 alone. A destination under four bytes per texel takes every byte
					// whatever the mask says.
					for (u32 c = 0; c < db; c++)
						if (db < 4 || (sel.Mask() >> c) & 1)
							dst[c] = static_cast<u8>(out >> (c * 8));
				}
			}
		}

		// Nearest or bilinear stretch of 32-bit pixels; other formats copy bytes nearest.
		void Stretch(GSTexture* s, const GSVector4& sr, GSTexture* d, const GSVector4& dr, bool linear)
		{
			(void)linear;
			auto* st = static_cast<FakeTexture*>(s);
			auto* dt = static_cast<FakeTexture*>(d);
			st->Commit();
			dt->Commit();
			const int x0 = std::max(0, static_cast<int>(dr.x)), y0 = std::max(0, static_cast<int>(dr.y));
			const int x1 = std::min(dt->GetWidth(), static_cast<int>(dr.z)), y1 = std::min(dt->GetHeight(), static_cast<int>(dr.w));
			// Needed before the row copies: with no columns, contiguous would stay true, cols[0]
			// would not exist and the negative width would become a huge byte count.
			if (x1 <= x0)
				return;
			const u32 sbpp = st->Bpp(), dbpp = dt->Bpp(), sp = st->Pitch(), dp = dt->Pitch();
			const u32 bpp = std::min(sbpp, dbpp);
			const std::vector<int> cols = StretchColumns(st, sr, dr, x0, x1);
			// True when the source columns run on one after another at equal texel size, so that a
			// row can move in one block. Columns 0,1,2,3 pass; an enlargement's 0,0,1,1 fails at i
			// = 1, and so does a clamped edge that repeats.
			bool contiguous = sbpp == dbpp;
			for (size_t i = 1; contiguous && i < cols.size(); i++)
				contiguous = cols[i] == cols[0] + static_cast<int>(i);
			for (int y = y0; y < y1; y++)
			{
				const u8* srow = st->bytes.data() + static_cast<size_t>(StretchRow(st, sr, dr, y)) * sp;
				u8* drow = dt->bytes.data() + static_cast<size_t>(y) * dp;
				if (contiguous)
				{
					// memmove, because source and destination may be the same texture and the
					// ranges can then overlap.
					std::memmove(drow + static_cast<size_t>(x0) * dbpp, srow + static_cast<size_t>(cols[0]) * sbpp,
						static_cast<size_t>(x1 - x0) * bpp);
					continue;
				}
				for (int x = x0; x < x1; x++)
					std::memmove(drow + static_cast<size_t>(x) * dbpp, srow + static_cast<size_t>(cols[x - x0]) * sbpp, bpp);
			}
		}

		void DoMerge(GSTexture* sTex[3], GSVector4* sRect, GSTexture* dTex, GSVector4* dRect, const GSRegPMODE& PMODE,
			const GSRegGeneric& EXTBUF, u32 c, bool linear) override
		{
			(void)PMODE, (void)EXTBUF;
			calls.push_back("DoMerge");
			for (int i = 0; i < 3; i++)
			{
				lastMergeDst[i] = dRect[i];
				lastMergeSrc[i] = sTex[i];
			}
			// The clear is written to the bytes at once, so the background colour shows even when
			// no input is given.
			ClearRenderTarget(dTex, c);
			static_cast<FakeTexture*>(dTex)->Commit();
			// Input 1 is drawn first and input 0 over it, replacing pixels without blending. Input
			// 2 is recorded above but not drawn, and null inputs are skipped.
			for (int i = 1; i >= 0; i--)
				if (sTex[i])
					Stretch(sTex[i], sRect[i], dTex, dRect[i], linear);
		}
		void DoInterlace(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, int shader, bool linear,
			const GSVector4& cb) override
		{
			(void)cb;
			// The shader number is part of the logged name, so tests can tell the passes apart, as
			// in DoInterlace3.
			calls.push_back("DoInterlace" + std::to_string(shader));
			Stretch(sTex, sRect, dTex, dRect, linear);
		}
		void DoFXAA(GSTexture* sTex, GSTexture* dTex) override
		{
			calls.push_back("DoFXAA");
			Stretch(sTex, {0, 0, 1, 1}, dTex, GSVector4FromRect(dTex->GetRect()), false);
		}
		void DoShadeBoost(GSTexture* sTex, GSTexture* dTex, const float params[4]) override
		{
			(void)params;
			calls.push_back("DoShadeBoost");
			Stretch(sTex, {0, 0, 1, 1}, dTex, GSVector4FromRect(dTex->GetRect()), false);
		}
		bool DoCAS(GSTexture* sTex, GSTexture* dTex, bool sharpenOnly, const std::array<u32, 10>& constants) override
		{
			(void)sharpenOnly;
			calls.push_back("DoCAS");
			float peak;
			// Constant 4 carries the sharpening peak as the bit pattern of a float, so it is
			// copied bitwise, not converted.
			std::memcpy(&peak, &constants[4], 4);
			casPeaks.push_back(peak);
			Stretch(sTex, {0, 0, 1, 1}, dTex, GSVector4FromRect(dTex->GetRect()), false);
			return true;
		}
		void StretchRect(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, ShaderConvertSelector sel,
			bool linear) override
		{
			calls.push_back("StretchRect");
			stretchSelectors.push_back(sel);
			if (convertStretches)
				StretchConvert(sTex, sRect, dTex, dRect, sel);
			else
				Stretch(sTex, sRect, dTex, dRect, linear);
		}
		bool Create(GSVSyncMode vsync_mode, bool allow_present_throttle) override
		{
			// The base set-up and the window come first, so a failure injected through
			// createSucceeds arrives with both already in place.
			if (!GSDevice::Create(vsync_mode, allow_present_throttle) || !AcquireWindow(true))
				return false;
			if (m_window_info.surface_width == 0)
				SetWindowSize(640, 480);
			return createSucceeds;
		}
		GSRenderAPI GetRenderAPI() const override { return GSRenderAPI::Vulkan; }
		bool HasSurface() const override { return m_window_info.type != WindowInfo::Type::Surfaceless; }
		void DestroySurface() override {}
		bool UpdateWindow() override { return true; }
		void ResizeWindow(u32 w, u32 h, float scale) override
		{
			(void)scale;
			SetWindowSize(w, h);
		}
		bool SupportsExclusiveFullscreen() const override { return false; }
		PresentResult BeginPresent(bool frame_skip) override
		{
			calls.push_back(frame_skip ? "BeginPresent(skip)" : "BeginPresent");
			// With nothing queued, a skipped frame reports FrameSkipped and any other OK. A queued
			// result wins over frame_skip, though the log still shows which kind was asked for.
			if (presentResults.empty())
				return frame_skip ? PresentResult::FrameSkipped : PresentResult::OK;
			const PresentResult r = presentResults.front();
			presentResults.pop_front();
			return r;
		}
		void EndPresent() override
		{
			calls.push_back("EndPresent");
			// As every device does: the present renders, and so ends, the overlay's frame.
			if (ImGui::GetCurrentContext())
				ImGui::Render();
		}
		void SetVSyncMode(GSVSyncMode mode, bool allow) override
		{
			m_vsync_mode = mode;
			m_allow_present_throttle = allow;
		}
		std::string GetDriverInfo() const override { return "fake"; }
		// Switching timing off succeeds in every case; switching it on depends on the flag.
		// Statistics, below, can be switched off but not on.
		bool SetGPUTimingEnabled(bool enabled) override { return !enabled || gpuTimingSupported; }
		float GetAndResetAccumulatedGPUTime() override { return 0.0f; }
		bool SetGPUStatisticsEnabled(bool enabled) override { return !enabled; }
		void GetAndResetGPUStatistics(u64& draws, u64& passes) override { draws = passes = 0; }
		void PushDebugGroup(const char* fmt, ...) override { (void)fmt; }
		void PopDebugGroup() override {}
		void InsertDebugMessage(int category, const char* fmt, ...) override { (void)category, (void)fmt; }
		GSDownloadTexture* CreateDownloadTexture(u32 width, u32 height, GSTexture::Format format) override
		{
			auto* d = new FakeDownload(width, height, format);
			d->failMap = failDownloadMap;
			return d;
		}
		// A texel copy between two textures of one format, clipped to both.
		void CopyRect(GSTexture* sTex, GSTexture* dTex, const GSRect& r, u32 destX, u32 destY) override
		{
			calls.push_back("CopyRect");
			auto* st = static_cast<FakeTexture*>(sTex);
			auto* dt = static_cast<FakeTexture*>(dTex);
			st->Commit();
			dt->Commit();
			const u32 sbpp = st->Bpp(), dbpp = dt->Bpp(), sp = st->Pitch(), dp = dt->Pitch();
			const u32 bpp = std::min(sbpp, dbpp);
			// Clip the columns once: both the source and the destination bounds.
			int xs = std::max(r.left, 0), xe = std::min(r.right, st->GetWidth());
			xs = std::max(xs, r.left - static_cast<int>(destX));
			// Turns the destination's right edge into a source column. Copying columns 0..64 to
			// destX 40 of a 48-wide texture leaves xe = 8, so eight columns land on 40..47.
			xe = std::min(xe, r.left + (dt->GetWidth() - static_cast<int>(destX)));
			if (xe <= xs)
				return;
			// Columns cut from the left move the destination start by the same amount: r.left = -4
			// with destX = 10 gives xs = 0 and dx0 = 14.
			const int dx0 = static_cast<int>(destX) + (xs - r.left);
			for (int y = std::max(r.top, 0); y < std::min(r.bottom, st->GetHeight()); y++)
			{
				const int dy = static_cast<int>(destY) + (y - r.top);
				if (dy < 0 || dy >= dt->GetHeight())
					continue;
				const u8* srow = st->bytes.data() + static_cast<size_t>(y) * sp;
				u8* drow = dt->bytes.data() + static_cast<size_t>(dy) * dp;
				if (sbpp == dbpp)
				{
					std::memmove(drow + static_cast<size_t>(dx0) * dbpp, srow + static_cast<size_t>(xs) * sbpp, static_cast<size_t>(xe - xs) * bpp);
					continue;
				}
				for (int x = xs; x < xe; x++)
					std::memmove(drow + static_cast<size_t>(dx0 + (x - xs)) * dbpp, srow + static_cast<size_t>(x) * sbpp, bpp);
			}
		}
		void PresentRect(GSTexture* sTex, const GSVector4& sRect, GSTexture* dTex, const GSVector4& dRect, DisplayShader shader,
			float shaderTime, bool linear) override
		{
			(void)sTex, (void)sRect, (void)dTex, (void)dRect, (void)shader, (void)shaderTime, (void)linear;
			calls.push_back("PresentRect");
		}
		// One recorded UpdateCLUTTexture call. No palette texels are produced, and the texture
		// pointers are not owned.
		struct ClutUpdate
		{
			GSTexture* source;
			float scale;
			u32 x, y;
			GSTexture* palette;
			u32 offset, entries;
			bool row;
		};
		std::vector<ClutUpdate> clutUpdates;
		void UpdateCLUTTexture(GSTexture* sTex, float sScale, u32 offsetX, u32 offsetY, GSTexture* dTex, u32 dOffset, u32 dSize, bool rowLayout) override
		{
			clutUpdates.push_back({sTex, sScale, offsetX, offsetY, dTex, dOffset, dSize, rowLayout});
		}
		// These hooks do nothing and leave no entry in calls, so Count() cannot detect them.
		void ConvertToIndexedTexture(GSTexture*, float, u32, u32, u32, u32, GSTexture*, u32, u32) override {}
		void FilteredDownsampleTexture(GSTexture*, GSTexture*, u32, const GSVector4&, const GSVector4&) override {}
		void RenderHW(GSDrawConfig& config) override { (void)config; }
		void ClearSamplerCache() override { samplerCacheClears++; }

		// Matches whole names: counting "BeginPresent" leaves out "BeginPresent(skip)", and an
		// interlace pass needs its number.
		int Count(const std::string& name) const { return static_cast<int>(std::count(calls.begin(), calls.end(), name)); }
	};
} // namespace fakegs
