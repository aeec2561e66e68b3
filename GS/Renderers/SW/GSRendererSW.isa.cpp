// The software renderer object, its vertex converters, the draw path and its
// page-use tracking. The scanline key set-up is in GSScanlineSetup.

#include "GS/Renderers/SW/GSRendererSW.h"
#include "GS/Util/GSPerfMon.h"
#include "GS/Renderers/Common/GSDevice.h"
#include "GS/Renderers/SW/GSPageLoop.h"
#include "common/Log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace BRONTAL_ISA_NAMESPACE
{
	namespace
	{
		// Common to every converter: colour x 128, position relative to the offset.
		inline void ConvertCommon(const GSDrawingContext& ctx, GSVertexSW& d, const GSVertex& s)
		{
			// 255 becomes 32640, the upper limit the line walkers clamp colours to.
			for (int i = 0; i < 4; i++)
				d.colour[i] = static_cast<float>(static_cast<int32_t>(s.RGBA[i]) << 7);
			// Positions have 4 fraction bits, so 1/16 turns them into pixels. The subtraction is
			// done in integers first, which keeps it exact.
			d.x = static_cast<float>(static_cast<int32_t>(s.X) - static_cast<int32_t>(ctx.XYOFFSET.OFX)) * 0.0625f;
			d.y = static_cast<float>(static_cast<int32_t>(s.Y) - static_cast<int32_t>(ctx.XYOFFSET.OFY)) * 0.0625f;
		}

		inline void TextureScale(const GSDrawingContext& ctx, float& sx, float& sy)
		{
			// Texture size times 65536: ST of 1.0 on a 256-texel side becomes 256 x 65536, so one
			// texel is 65536 units.
			sx = static_cast<float>(static_cast<int32_t>(0x10000u << ctx.TEX0.TW));
			sy = static_cast<float>(static_cast<int32_t>(0x10000u << ctx.TEX0.TH));
		}

		enum class Tex
		{
			None,
			ST,
			STOverQ,
			UV,
		};

		// q is what ST divides by, when it is divided.
		template <Tex tex>
		inline void ConvertTexCoords(GSVertexSW& d, const GSVertex& s, float sx, float sy, float q)
		{
			if constexpr (tex == Tex::None)
			{
				d.stqf[0] = d.stqf[1] = d.stqf[2] = 0;
			}
			else if constexpr (tex == Tex::UV)
			{
				// UV has 4 fraction bits, so 16 x 4096 gives the same 65536 units per texel as the
				// ST paths.
				d.stqf[0] = static_cast<float>(s.U) * 4096.0f;
				d.stqf[1] = static_cast<float>(s.V) * 4096.0f;
				d.stqf[2] = s.Q;
			}
			else if constexpr (tex == Tex::ST)
			{
				d.stqf[0] = s.ST[0] * sx;
				d.stqf[1] = s.ST[1] * sy;
				d.stqf[2] = s.Q;
			}
			else
			{
				d.stqf[0] = s.ST[0] / q * sx;
				d.stqf[1] = s.ST[1] / q * sy;
				d.stqf[2] = q;
			}
		}

		template <Tex tex>
		void ConvertVertices(const GSDrawingContext& ctx, GSVertexSW* dst, const GSVertex* src, int count)
		{
			float sx = 0, sy = 0;
			if constexpr (tex == Tex::ST || tex == Tex::STOverQ)
				TextureScale(ctx, sx, sy);
			for (int i = 0; i < count; i++)
			{
				const GSVertex& s = src[i];
				GSVertexSW& d = dst[i];
				ConvertCommon(ctx, d, s);
				d.z = static_cast<double>(s.Z);
				const float fog = static_cast<float>(static_cast<int32_t>(s.FOG & 0xFF) << 7);
				// Fills only the first three components; the fourth is left to the caller, which
				// stores fog here and the integer depth for sprites.
				ConvertTexCoords<tex>(d, s, sx, sy, s.Q);
				d.stqf[3] = fog;
			}
		}

		template <Tex tex>
		void ConvertSpriteVertices(const GSDrawingContext& ctx, GSVertexSW* dst, const GSVertex* src, int count)
		{
			float sx = 0, sy = 0;
			if constexpr (tex == Tex::ST || tex == Tex::STOverQ)
				TextureScale(ctx, sx, sy);
			// Each step of formatClass takes 8 bits off the largest depth: 0 gives 0xFFFFFFFF, 1
			// gives 0xFFFFFF, 2 gives 0xFFFF.
			const uint32_t zmax = 0xFFFFFFFFu >> (8 * GSLocalMemory::PsmInfo(ctx.ZBUF.PSM).formatClass);
			for (int i = 0; i < count; i++)
			{
				const GSVertex& s = src[i];
				GSVertexSW& d = dst[i];
				ConvertCommon(ctx, d, s);
				// For sprites the 8 bytes of the double z carry two floats, depth and then fog,
				// because stqu[3] below takes the slot where other primitives keep fog. Code
				// reading a converted vertex must know which layout it has.
				float pos[2] = {static_cast<float>(static_cast<int32_t>(s.Z)), static_cast<float>(static_cast<int32_t>(s.FOG & 0xFF) << 7)};
				std::memcpy(&d.z, pos, 8);
				float q = s.Q;
				// Both vertices of a pair divide by the second vertex's Q.
				if constexpr (tex == Tex::STOverQ)
					q = ((count - i) % 2 == 0) ? src[i + 1].Q : s.Q;
				ConvertTexCoords<tex>(d, s, sx, sy, q);
				d.stqu[3] = std::min(s.Z, zmax);
			}
		}

		// Rows are dealt out to workers, which is sound only while each row has
		// pages of its own: x past the buffer's width addresses the next row's
		// pages, and a draw reaching past the end of memory meets its first.
		inline bool RowsShare(const GSOffset& off, const GSRect& r)
		{
			if (r.empty())
				return false;
			if (r.right > (off.bwPages << off.pageShiftX))
				return true;
			// bp counts blocks, 32 to a page. With pages of 64 x 32 pixels, bp = 16000, a width of
			// 10 pages and a 640 x 64 rectangle, the last page is 500 + 10 + 9 = 519, past the 512
			// pages of memory.
			const int32_t lastPage = (off.bp >> 5) + ((r.bottom - 1) >> off.pageShiftY) * off.bwPages + ((r.right - 1) >> off.pageShiftX);
			return lastPage >= 512;
		}

		// Handing a draw to workers costs about as much as filling this many
		// pixels with a solid colour here; cheaper draws are drawn on the GS
		// thread, which then draws no slower than with no workers at all.
		constexpr int64_t kShareCost = int64_t(1) << 19;
		// A pixel through a span routine against one of a solid fill.
		constexpr int64_t kSpanPixelCost = 16;

		inline bool TooSmallToShare(const GSScanlineKey& key, uint8_t scanMask, const GSRect& r)
		{
			if (r.empty())
				return true;
			// Solid means a flat sprite with no texture, blending, fog or effective test, which
			// needs no work per pixel beyond the store.
			const bool solid = !(scanMask & 2) && key.prim == 3 && key.iip == 0 && key.tfx == 4 && key.abe == 0 && key.ztst <= 1 &&
							   key.atst <= 1 && key.fge == 0 && key.date == 0 && !(key.dthe && key.fpsm == 2);
			const int64_t pixels = int64_t(r.width()) * r.height();
			// A 640 x 448 solid fill costs 286720, below the limit of 524288, and counts as small.
			// The same area through a span routine costs 16 times that and is shared. The product
			// is 64-bit so that large rectangles do not overflow.
			return pixels * (solid ? 1 : kSpanPixelCost) < kShareCost;
		}

		// Clamps both edges of each axis, so a rectangle outside s collapses onto its border: 700
		// to 800 against 0 to 640 becomes 640 to 640, which is empty.
		inline GSRect ClampInto(const GSRect& r, const GSRect& s)
		{
			auto cx = [&](int x) { return std::min(std::max(x, s.left), s.right); };
			auto cy = [&](int y) { return std::min(std::max(y, s.top), s.bottom); };
			return GSRect{cx(r.left), cy(r.top), cx(r.right), cy(r.bottom)};
		}

		inline bool TestBit(const uint32_t* bits, uint32_t p) { return (bits[p >> 5] >> (p & 31)) & 1; }
		inline void SetBit(uint32_t* bits, uint32_t p) { bits[p >> 5] |= 1u << (p & 31); }
	} // namespace

	// A table a draw record owns: its size sits in front of it for the free.
	void* GSRendererSW::AllocateDrawTable(size_t bytes)
	{
		uint8_t* header = static_cast<uint8_t*>(m_drawHeap.Allocate(bytes, 31, 8));
		*reinterpret_cast<uint32_t*>(header) = static_cast<uint32_t>(bytes + 8);
		// The caller gets the address past the 8-byte header and must hand exactly that one to
		// FreeDrawTable. The stored size includes the header: 520 for a table of 512 bytes.
		return header + 8;
	}

	void GSRendererSW::FreeDrawTable(const void* p)
	{
		uint8_t* header = const_cast<uint8_t*>(static_cast<const uint8_t*>(p)) - 8;
		GSRingHeap::Free(header, *reinterpret_cast<uint32_t*>(header));
	}

	// The named converters of the table, one per primitive shape and texture coordinate kind.
#define BRONTAL_SW_CONVERTER(name, walk, tex) \
	void GSRendererSW::name(const GSDrawingContext& ctx, GSVertexSW* dst, const GSVertex* src, int count) \
	{ \
		walk<Tex::tex>(ctx, dst, src, count); \
	}
	BRONTAL_SW_CONVERTER(ConvertVertexUntextured, ConvertVertices, None)
	BRONTAL_SW_CONVERTER(ConvertVertexST, ConvertVertices, ST)
	BRONTAL_SW_CONVERTER(ConvertVertexSTOverQ, ConvertVertices, STOverQ)
	BRONTAL_SW_CONVERTER(ConvertVertexUV, ConvertVertices, UV)
	BRONTAL_SW_CONVERTER(ConvertSpriteVertexUntextured, ConvertSpriteVertices, None)
	BRONTAL_SW_CONVERTER(ConvertSpriteVertexST, ConvertSpriteVertices, ST)
	BRONTAL_SW_CONVERTER(ConvertSpriteVertexSTOverQ, ConvertSpriteVertices, STOverQ)
	BRONTAL_SW_CONVERTER(ConvertSpriteVertexUV, ConvertSpriteVertices, UV)
#undef BRONTAL_SW_CONVERTER

	const GSConvertVertexFn GSRendererSW::s_converters[32] = {
		// points, lines, triangles: TME 0 (x4), ST, ST/Q, UV, UV
		ConvertVertexUntextured, ConvertVertexUntextured, ConvertVertexUntextured, ConvertVertexUntextured,
		ConvertVertexST, ConvertVertexSTOverQ, ConvertVertexUV, ConvertVertexUV,
		ConvertVertexUntextured, ConvertVertexUntextured, ConvertVertexUntextured, ConvertVertexUntextured,
		ConvertVertexST, ConvertVertexSTOverQ, ConvertVertexUV, ConvertVertexUV,
		ConvertVertexUntextured, ConvertVertexUntextured, ConvertVertexUntextured, ConvertVertexUntextured,
		ConvertVertexST, ConvertVertexSTOverQ, ConvertVertexUV, ConvertVertexUV,
		// sprites
		ConvertSpriteVertexUntextured, ConvertSpriteVertexUntextured, ConvertSpriteVertexUntextured, ConvertSpriteVertexUntextured,
		ConvertSpriteVertexST, ConvertSpriteVertexSTOverQ, ConvertSpriteVertexUV, ConvertSpriteVertexUV,
	};

	void GSRendererSW::InitConvertVertexTable()
	{
		// ConvertVertexTable is shared by the renderers of all levels, so the last level to run
		// this decides the converters for the process. It has to run before the first Draw.
		std::copy(std::begin(s_converters), std::end(s_converters), ConvertVertexTable);
	}

	GSRendererSW* GSRendererSW::CreateInstance(int threads)
	{
		// The dither table member is aligned to 32 bytes, hence the aligned allocation. Lack of
		// memory for the object gives null, while an exception from the constructor frees the
		// block and goes on to the caller.
		void* mem = ::operator new(sizeof(GSRendererSW), std::align_val_t(32), std::nothrow);
		if (!mem)
			return nullptr;
		try
		{
			return ::new (mem) GSRendererSW(threads);
		}
		catch (...)
		{
			::operator delete(mem, std::align_val_t(32));
			throw;
		}
	}

	GSRendererSW::GSRendererSW(int threads)
	{
		// The page counts must start at zero, since a stray count would make its page look in use
		// for good.
		for (int i = 0; i < 512; i++)
		{
			m_framePageUse[i].store(0);
			m_depthPageUse[i].store(0);
			m_texturePageUse[i].store(0);
		}
		nativeScaling = true;
		m_textureCache = std::make_unique<GSTextureCacheSW>(mem);
		m_rasterizerFront = GSRasterizerList::Create(threads);
		const size_t bytes = size_t(kGSOutputPitch) * kGSOutputSize;
		// The size, 8192 x 2048 bytes or 16 MiB, is a multiple of 32 as aligned_alloc requires. A
		// failure is only logged: the renderer still draws, and GetOutput checks for the null
		// buffer.
		m_outputBuffer = static_cast<uint8_t*>(std::aligned_alloc(32, bytes));
		if (!m_outputBuffer)
			Log::ErrorFmt("GS: the software renderer's display buffer cannot be allocated");
	}

	GSRendererSW::~GSRendererSW()
	{
		Destroy();
	}

	void GSRendererSW::Destroy()
	{
		// Queued draws still hold textures and pages: finish them first.
		if (m_rasterizerFront)
			Sync(0);
		// The pointer is moved out first, so the member is already null while the front is being
		// destroyed. The front goes before the texture cache, because draw records point at cached
		// textures.
		std::unique_ptr<IRasterizer> front = std::move(m_rasterizerFront);
		front.reset();
		std::unique_ptr<GSTextureCacheSW> cache = std::move(m_textureCache);
		cache.reset();
		for (GSTexture*& t : m_outputTextures)
		{
			delete t;
			t = nullptr;
		}
		// Everything released is set to null, so the destructor can call Destroy again after an
		// explicit call.
		std::free(m_outputBuffer);
		m_outputBuffer = nullptr;
	}

	void GSRendererSW::Sync(int reason)
	{
		(void)reason;
		if (!m_rasterizerFront)
			return;
		m_rasterizerFront->Sync();
		// Read after the wait, so that the pixels of the queued draws are in the count.
		g_perfmon.Put(GSPerfMon::Fillrate, m_rasterizerFront->ReadPixelCount(true));
	}

	void GSRendererSW::Reset(bool hardwareReset)
	{
		// Queued records hold plain pointers to textures, so they must finish before RemoveAll.
		Sync(-1);
		if (m_textureCache)
			m_textureCache->RemoveAll();
		GSRenderer::Reset(hardwareReset);
	}

	void GSRendererSW::VSync(u32 field, bool registers_written, bool idle_frame)
	{
		Sync(0);
		GSRenderer::VSync(field, registers_written, idle_frame);
		if (m_textureCache)
			m_textureCache->IncAge();
		transfers.clear();
	}

	void GSRendererSW::InvalidateVideoMem(const GIFRegBITBLTBUF& BITBLTBUF, const GSRect& r)
	{
		const GSOffset off(BITBLTBUF.DBP, BITBLTBUF.DBW, BITBLTBUF.DPSM);
		const GSOffset::PageWalker w = off.GetPageWalker(r);
		if (m_rasterizerFront && !m_rasterizerFront->IsSynced())
		{
			// An upload overwrites these pages, so queued draws that write them or use them as
			// texture must finish first. One Sync settles the whole queue, which is why the loop
			// stops at the first hit.
			LoopPagesWithBreak(w, [&](uint32_t p) {
				if (m_framePageUse[p].load() | m_depthPageUse[p].load() | m_texturePageUse[p].load())
				{
					Sync(6);
					return false;
				}
				return true;
			});
		}
		// Needed whether or not there was a wait: cached textures of these pages no longer match
		// memory.
		if (m_textureCache)
			m_textureCache->InvalidatePages(w, BITBLTBUF.DPSM);
	}

	// Called for reads of local memory, hence the source fields of BITBLTBUF. Texture use is no
	// conflict, as both sides only read, and the cache stays valid because nothing changes.
	void GSRendererSW::InvalidateLocalMem(const GIFRegBITBLTBUF& BITBLTBUF, const GSRect& r, bool clut)
	{
		(void)clut;
		if (!m_rasterizerFront || m_rasterizerFront->IsSynced())
			return;
		const GSOffset off(BITBLTBUF.SBP, BITBLTBUF.SBW, BITBLTBUF.SPSM);
		LoopPagesWithBreak(off.GetPageWalker(r), [&](uint32_t p) {
			if (m_framePageUse[p].load() | m_depthPageUse[p].load())
			{
				Sync(7);
				return false;
			}
			return true;
		});
	}

	GSTexture* GSRendererSW::GetOutput(int i, float& scale, int& y_offset)
	{
		(void)y_offset;
		// The picture is read from local memory, so the queued draws must have landed.
		Sync(1);
		scale = 1.0f;
		// A negative i uses the second circuit's registers and texture, while GetFramebufferRect
		// below still receives i itself.
		const int k = i >= 0 ? (i & 1) : 1;
		const GSDisplayCircuit& dc = displayCircuits.circuits[k];
		const GSRect rect = displayCircuits.GetFramebufferRect(i);
		if (rect.left >= rect.right || rect.top >= rect.bottom || dc.fbw == 0)
			return nullptr;
		if (!m_outputBuffer || !g_gs_device)
			return m_outputTextures[k];

		// The display read holds 2048 x 2048 pixels at most.
		const int w = std::min<int>(static_cast<int>(dc.fbw) * 64, kGSOutputSize);
		const int h = std::min<int>(rect.bottom - rect.top, kGSOutputSize);
		// On failure the caller gets whatever the slot holds, which may be null.
		if (!g_gs_device->ResizeRenderTarget(&m_outputTextures[k], w, h, false, false))
			return m_outputTextures[k];

		const GSPsmInfo& info = GSLocalMemory::PsmInfo(dc.psm);
		const int bsx = info.blockSize.x, bsy = info.blockSize.y;
		// Round to block bounds with masks, so b must be a power of two: with b = 8, 13 goes down
		// to 8 and up to 16.
		auto down = [](int v, int b) { return v & ~(b - 1); };
		auto up = [](int v, int b) { return (v + b - 1) & ~(b - 1); };
		// The frame buffer wraps at 2048 in both directions. A 640-wide picture at left = 2000
		// with 8-pixel blocks gives x0 = 2000 and x1 = 2640, so it is read as 2000 to 2048 and
		// then 0 to 592.
		const int x0 = down(rect.left, bsx) % 2048;
		const int y0 = down(rect.top, bsy) % 2048;
		const int x1 = w + up(rect.left % 2048, bsx);
		const int y1 = h + up(rect.top % 2048, bsy);
		displayCircuits.RemoveOffsets(i);

		// fbp counts pages and the offset takes blocks, 32 to a page.
		const GSOffset off(dc.fbp * 32, dc.fbw, dc.psm);
		GIFRegTEXA texa{};
		// 24-bit formats store no alpha, so TA0 supplies 0x80, which is 1.0 on the GS. In 16-bit
		// formats TA0 and TA1 stand for an alpha bit of 0 and 1.
		texa.TA0 = (dc.psm == PSMCT24 || dc.psm == PSGPU24) ? 0x80 : 0;
		texa.TA1 = 0x80;
		// Copies one unwrapped piece to byte offset at of the display buffer.
		auto read = [&](int l, int t, int r, int b, size_t at) {
			// Pieces beyond the buffer's 2048 x 2048 pixels are cut off.
			const int dx = static_cast<int>(at % kGSOutputPitch) / 4, dy = static_cast<int>(at / kGSOutputPitch);
			r = std::min(r, l + (kGSOutputSize - dx));
			b = std::min(b, t + (kGSOutputSize - dy));
			GSRect piece{down(l, bsx), down(t, bsy), up(r, bsx), up(b, bsy)};
			// Rounding up to whole blocks can pass the buffer's edge again, so the piece is cut
			// once more, this time to a whole number of blocks.
			piece.right = std::min(piece.right, piece.left + (kGSOutputSize - dx) / bsx * bsx);
			piece.bottom = std::min(piece.bottom, piece.top + (kGSOutputSize - dy) / bsy * bsy);
			if (piece.empty())
				return;
			info.readTexture(mem, off, piece, m_outputBuffer + at, kGSOutputPitch, texa);
		};
		const bool wrapX = x1 >= 2048, wrapY = y1 >= 2048;

		// A frame of whole blocks that does not wrap is read straight into the
		// device's upload memory at the texture's own pitch: no copy through the
		// display buffer, and a quarter of the upload space of its 8 KiB rows.
		if (!wrapX && !wrapY && x1 - x0 == w && y1 - y0 == h && w % bsx == 0 && h % bsy == 0)
		{
			GSTexture::GSMap m{};
			const GSRect all{0, 0, w, h};
			if (m_outputTextures[k]->Map(m, &all))
			{
				// The direct read is used only when the mapped address and its pitch are multiples
				// of 32. Otherwise the picture goes through the display buffer and is copied row
				// by row, since the two pitches differ.
				if (reinterpret_cast<uintptr_t>(m.bits) % 32 == 0 && m.pitch % 32 == 0)
					info.readTexture(mem, off, GSRect{x0, y0, x1, y1}, m.bits, m.pitch, texa);
				else
				{
					info.readTexture(mem, off, GSRect{x0, y0, x1, y1}, m_outputBuffer, kGSOutputPitch, texa);
					for (int y = 0; y < h; y++)
						std::memcpy(m.bits + size_t(y) * size_t(m.pitch), m_outputBuffer + size_t(y) * kGSOutputPitch, size_t(w) * 4);
				}
				m_outputTextures[k]->Unmap();
				return m_outputTextures[k];
			}
		}

		// Byte offsets of the wrapped pieces: with x0 = 2000 the first piece is 48 pixels wide, so
		// the second starts 192 bytes into each row.
		const size_t L = size_t(2048 - x0) * 4, T = size_t(2048 - y0) * kGSOutputPitch;
		read(x0, y0, std::min(x1, 2048), std::min(y1, 2048), 0);
		if (wrapX)
			read(0, y0, x1 % 2048, std::min(y1, 2048), L);
		if (wrapY)
			read(x0, 0, std::min(x1, 2048), y1 % 2048, T);
		if (wrapX && wrapY)
			read(0, 0, x1 % 2048, y1 % 2048, L + T);

		m_outputTextures[k]->Update(GSRect{0, 0, w, h}, m_outputBuffer, kGSOutputPitch, 0);
		return m_outputTextures[k];
	}

	GSTexture* GSRendererSW::GetFeedbackOutput(float& scale)
	{
		scale = 1.0f;
		if (!privRegs)
			return nullptr;
		const uint32_t exbp = static_cast<uint32_t>(privRegs->EXTBUF.U64 & 0x3FFF);
		for (int i = 0; i < 2; i++)
		{
			const uint32_t fbp = static_cast<uint32_t>(privRegs->DISP[i].DISPFB.U64 & 0x1FF);
			// EXBP counts blocks and FBP pages: a circuit at page 70 matches an EXBP of 2240. If
			// both circuits show that buffer, the first is used.
			if (exbp == fbp * 32)
			{
				int y = 0;
				return GetOutput(i, scale, y);
			}
		}
		return nullptr;
	}

	// ------------------------------------------------------------------
	// Draw records and page uses

	void GSRendererSW::SharedData::NotePages(const GSOffset::PageWalker* frame, const GSOffset::PageWalker* depth, uint32_t framePsm,
		uint32_t depthPsm)
	{
		// Once the uses are counted the walkers are frozen, because ReleasePageUses must walk the
		// same pages that were counted up.
		if (m_holds_page_uses)
			return;
		if (frame)
			m_frame_pages = *frame;
		if (depth)
			m_depth_pages = *depth;
		m_holds_frame = frame != nullptr;
		m_holds_depth = depth != nullptr;
		m_frame_psm = framePsm;
		m_depth_psm = depthPsm;
	}

	void GSRendererSW::SharedData::AcquirePageUses()
	{
		if (m_holds_page_uses)
			return;
		GSRendererSW& r = m_renderer;
		// Relaxed is enough for the increments, as they publish no data. The conflict checks that
		// rely on them run on the thread that queues the draws.
		if (m_holds_frame)
			LoopPages(m_frame_pages, [&](uint32_t p) { r.m_framePageUse[p].fetch_add(1, std::memory_order_relaxed); });
		if (m_holds_depth)
			LoopPages(m_depth_pages, [&](uint32_t p) { r.m_depthPageUse[p].fetch_add(1, std::memory_order_relaxed); });
		// The list of sources ends at the first null texture. Each texture counts its full page
		// list, not just the sampled rectangle, and m_pages must not change until the release.
		for (int i = 0; i < 8 && m_sources[i].texture; i++)
			LoopPages(m_sources[i].texture->m_pages, [&](uint32_t p) { r.m_texturePageUse[p].fetch_add(1, std::memory_order_relaxed); });
		m_holds_page_uses = true;
	}

	void GSRendererSW::SharedData::ReleasePageUses()
	{
		// A record drawn at once was never counted, so there is nothing to take back.
		if (!m_holds_page_uses)
			return;
		GSRendererSW& r = m_renderer;
		// The release order pairs with the plain load() of the checks: a thread that sees the
		// count drop to zero also sees the pixels written before the record was freed.
		if (m_holds_frame)
			LoopPages(m_frame_pages, [&](uint32_t p) { r.m_framePageUse[p].fetch_sub(1, std::memory_order_release); });
		if (m_holds_depth)
			LoopPages(m_depth_pages, [&](uint32_t p) { r.m_depthPageUse[p].fetch_sub(1, std::memory_order_release); });
		for (int i = 0; i < 8 && m_sources[i].texture; i++)
			LoopPages(m_sources[i].texture->m_pages, [&](uint32_t p) { r.m_texturePageUse[p].fetch_sub(1, std::memory_order_release); });
		m_holds_page_uses = false;
	}

	GSRendererSW::SharedData::~SharedData()
	{
		// Runs when the last reference goes, on whichever thread drops it. It writes to the
		// renderer's counters and reads the source textures, so both must outlive the record.
		ReleasePageUses();
		if (params.palette)
			FreeDrawTable(params.palette);
		if (params.ditherRows)
			FreeDrawTable(params.ditherRows);
	}

	bool GSRendererSW::SharedData::UploadTextures()
	{
		bool ok = true;
		for (int i = 0; i < 7 && m_sources[i].texture; i++)
		{
			GSTextureCacheSW::Texture* t = m_sources[i].texture;
			// Copies the sampled rectangle from local memory into the texture where needed. This
			// has to happen before the draw is queued, since the workers read t->m_buffer.
			if (t->Update(m_sources[i].rect))
				params.textureLevels[i] = t->m_buffer;
			else
			{
				Log::ErrorFmt("GS: out-of-memory, texturing temporarily disabled");
				// tfx 4 means no texture. The key is rewritten in the record, so the draw still
				// goes ahead, untextured, and later readers of params.key see the change.
				GSScanlineKey k(params.key);
				k.tfx = 4;
				params.key = k.key;
				ok = false;
			}
		}
		return ok;
	}

	// Tells whether the draw must wait for queued ones because of the pages it targets. It also
	// updates the remembered bounds and page set of the current frame and depth pair, so it has to
	// be called for each draw, even with nothing queued. A null fw or dw means the draw does not
	// use that buffer.
	bool GSRendererSW::CheckTargetConflicts(const GSOffset::PageWalker* fw, const GSOffset::PageWalker* dw, const GSRect& r)
	{
		const bool synced = m_rasterizerFront->IsSynced();
		const GSDrawingContext& ctx = *currentContext;
		GSOffset::PageWalker fbuilt, dbuilt;
		auto walkers = [&] {
			if (!fw)
			{
				fbuilt = ctx.frameOffset.GetPageWalker(r);
				fw = &fbuilt;
			}
			if (!dw)
			{
				dbuilt = ctx.zOffset.GetPageWalker(r);
				dw = &dbuilt;
			}
		};
		// Kept before walkers() fills in the missing ones, so that the last two checks look only
		// at buffers the draw really uses.
		const GSOffset::PageWalker* givenF = fw;
		const GSOffset::PageWalker* givenD = dw;

		// A new frame and depth pair starts a new page set, and here each kind of use counts,
		// texture included.
		if (ctx.pixelOffset != m_lastTargetOffset)
		{
			m_lastTargetOffset = ctx.pixelOffset;
			m_targetBounds = r;
			std::memset(m_targetPages, 0, sizeof(m_targetPages));
			uint32_t used = 0;
			walkers();
			auto visit = [&](uint32_t p) {
				SetBit(m_targetPages, p);
				used |= m_framePageUse[p].load() | m_depthPageUse[p].load() | m_texturePageUse[p].load();
			};
			LoopPages(*fw, visit);
			LoopPages(*dw, visit);
			return !synced && used != 0;
		}

		bool result = false;
		const GSRect u{std::min(m_targetBounds.left, r.left), std::min(m_targetBounds.top, r.top), std::max(m_targetBounds.right, r.right),
			std::max(m_targetBounds.bottom, r.bottom)};
		const bool grown = !(u == m_targetBounds);
		m_targetBounds = u;
		// For the same pair only pages new to the set are checked against other frame and depth
		// uses. The walk is skipped while the draw stays inside the known bounds.
		if (grown)
		{
			walkers();
			uint32_t used = 0;
			auto visit = [&](uint32_t p) {
				if (TestBit(m_targetPages, p))
					return;
				// The bit is set even when nothing is queued, so the set stays complete for later
				// draws.
				SetBit(m_targetPages, p);
				used |= m_framePageUse[p].load() | m_depthPageUse[p].load();
			};
			LoopPages(*fw, visit);
			LoopPages(*dw, visit);
			if (synced)
				return false;
			if (used)
				result = true;
		}
		else if (synced)
			return false;

		// Sharing a page as frame with earlier draws of the same pair is no conflict. What remains
		// is a page that changes role, written as frame while queued draws use it as depth, or the
		// reverse below.
		if (givenF && !result)
			LoopPagesWithBreak(*givenF, [&](uint32_t p) {
				if (m_depthPageUse[p].load())
				{
					result = true;
					return false;
				}
				return true;
			});
		if (givenD && !result)
			LoopPagesWithBreak(*givenD, [&](uint32_t p) {
				if (m_framePageUse[p].load())
				{
					result = true;
					return false;
				}
				return true;
			});
		return result;
	}

	bool GSRendererSW::CheckSourceConflicts(const SharedData& data)
	{
		if (m_rasterizerFront->IsSynced())
			return false;
		for (int i = 0; i < 8 && data.m_sources[i].texture; i++)
		{
			// Looks only at the pages under the sampled rectangle. A queued draw that writes one
			// of them must land before UploadTextures reads it.
			const GSOffset::PageWalker w = data.m_sources[i].texture->m_offset.GetPageWalker(data.m_sources[i].rect);
			bool hit = false;
			LoopPagesWithBreak(w, [&](uint32_t p) {
				if (m_framePageUse[p].load() | m_depthPageUse[p].load())
				{
					hit = true;
					return false;
				}
				return true;
			});
			if (hit)
				return true;
		}
		return false;
	}

	// ------------------------------------------------------------------
	// Draw path

	void GSRendererSW::Draw()
	{
		const GSDrawingContext& ctx = *currentContext;
		const GIFRegPRIM& prim = *activePrim;

		// 32766 texels at 65536 units each is 2147352576, just below 2^31, so limited coordinates
		// still fit a signed 32-bit integer. This must come before the vertices are converted.
		const float limit[4] = {32766.0f / static_cast<float>(1 << ctx.TEX0.TW), 32766.0f / static_cast<float>(1 << ctx.TEX0.TH), 32766.0f,
			32766.0f};
		RewriteLargeST(limit, true);

		const uint32_t cls = static_cast<uint32_t>(vertexTrace.primClass) & 3;
		SharedDataPtr data = SharedDataPtr::Make(m_drawHeap, 31, *this);
		SharedData& d = *data;
		d.primClass = static_cast<int32_t>(cls);

		const int vcount = static_cast<int>(vertexQueue->tail);
		const int icount = static_cast<int>(indexQueue->count);
		// Must precede the conversion, which writes into d.vertices and d.indices.
		d.AllocateBuffer(m_drawHeap, vcount, icount);
		d.scanMask = static_cast<uint8_t>(currentEnv->SCANMSK.MSK);

		const bool eqQ = (vertexTrace.eq >> 22) & 1;
		const float q = vertexTrace.min.t.z;
		// An equal Q of 1.0 needs no division. When Q varies, only sprites divide here; the other
		// classes keep S, T and Q as they are.
		const bool qdiv = !IsMipMapActive() && ((eqQ && !(q == 1.0f)) || (!eqQ && cls == 3));
		// A textured sprite with ST and a varying Q gives 3 x 8 + 4 + 0 + 1 = 29, the dividing
		// sprite converter.
		const int entry = static_cast<int>(cls) * 8 + prim.TME * 4 + prim.FST * 2 + (qdiv ? 1 : 0);
		ConvertVertexTable[entry](ctx, d.vertices, vertexQueue->buffer, vcount);
		std::memcpy(d.indices, indexQueue->buffer, sizeof(uint16_t) * static_cast<size_t>(icount));

		const GSVertexTrace& vt = vertexTrace;
		GSRect b;
		// Points and lines round to the nearest pixel, while filled shapes take the pixels between
		// their edges. An x range of 10.3 to 20.7 gives 10 to 21 for a line and 11 to 20 for a
		// triangle.
		if (cls <= 1)
			b = GSRect{static_cast<int32_t>(std::floor(vt.min.p.x + 0.5f)), static_cast<int32_t>(std::floor(vt.min.p.y + 0.5f)),
				static_cast<int32_t>(std::floor(vt.max.p.x + 0.5f)), static_cast<int32_t>(std::floor(vt.max.p.y + 0.5f))};
		else
			b = GSRect{static_cast<int32_t>(std::ceil(vt.min.p.x)), static_cast<int32_t>(std::ceil(vt.min.p.y)),
				static_cast<int32_t>(std::floor(vt.max.p.x)), static_cast<int32_t>(std::floor(vt.max.p.y))};
		// Antialiasing also writes the neighbours of the pixels on the line or edge, one further
		// out on each side.
		if (prim.AA1 && (cls == 1 || cls == 2))
			b = GSRect{b.left - 1, b.top - 1, b.right + 1, b.bottom + 1};
		// Right and bottom become exclusive from here on.
		b.right += 1;
		b.bottom += 1;
		d.scissor = ctx.scissorRect;
		d.bounds = b;
		const GSRect r = ClampInto(b, d.scissor);

		// False means the draw would change nothing. The record is dropped before any page use is
		// counted, so no clean-up is needed.
		if (!BuildScanlineParams(d))
		{
			m_skippedDraws++;
			return;
		}

		const GSScanlineKey key(d.params.key);
		GSOffset::PageWalker fw, dw;
		const bool fb = key.fb() != 0, zb = key.zb() != 0;
		if (fb)
			fw = ctx.frameOffset.GetPageWalker(r);
		if (zb)
			dw = ctx.zOffset.GetPageWalker(r);

		if (CheckTargetConflicts(fb ? &fw : nullptr, zb ? &dw : nullptr, r))
			d.m_sync_point = SyncAfterUpload;
		// Overrides the setting above, because waiting before the upload also covers the wait
		// after it.
		if (CheckSourceConflicts(d))
			d.m_sync_point = SyncBeforeUpload;

		// Such a draw is drawn in the one-thread order: alone, after what is queued.
		const bool alone = (fb && RowsShare(ctx.frameOffset, r)) || (zb && RowsShare(ctx.zOffset, r));
		if (alone)
			d.m_sync_point = SyncBeforeUpload;

		// A small draw is drawn here only while nothing is queued, so that it
		// lands after every earlier draw.
		const bool here = alone || (TooSmallToShare(key, d.scanMask, r) && m_rasterizerFront->Idle());
		// A draw finished before SubmitDraw returns meets no later draw or
		// upload: its pages are not counted.
		d.NotePages(fb ? &fw : nullptr, zb ? &dw : nullptr, static_cast<uint32_t>(ctx.frameOffset.psm),
			static_cast<uint32_t>(ctx.zOffset.psm));
		// Counted only after both conflict checks, or the draw would collide with its own pages.
		if (!here && m_rasterizerFront->DrawsLater())
			d.AcquirePageUses();
		SubmitDraw(data, here);
	}

	void GSRendererSW::SubmitDraw(SharedDataPtr& data, bool here)
	{
		SharedData& d = *data;
		// The upload reads local memory, so draws that write the source pages must finish first.
		if (d.m_sync_point == SyncBeforeUpload)
			Sync(4);
		d.UploadTextures();
		// Here only the target pages conflict, so the upload could run while the workers were
		// still drawing. The wait comes before this draw writes.
		if (d.m_sync_point == SyncAfterUpload)
			Sync(5);

		// The front takes its own references.
		if (here)
			m_rasterizerFront->DrawHere(GSRasterizerDataPtr(data));
		else
			m_rasterizerFront->Queue(GSRasterizerDataPtr(data));

		// Built anew because UploadTextures may have changed the key. The record is still alive,
		// as data holds a reference even if the draw has already finished.
		const GSScanlineKey key(d.params.key);
		// Cached textures over the written pages are now out of date. This comes after this draw's
		// own upload, so the draw keeps the contents from before it while later draws reload them.
		if (key.fwrite)
			m_textureCache->InvalidatePages(d.m_frame_pages, d.m_frame_psm);
		if (key.zw)
			m_textureCache->InvalidatePages(d.m_depth_pages, d.m_depth_psm);
	}
} // namespace BRONTAL_ISA_NAMESPACE
