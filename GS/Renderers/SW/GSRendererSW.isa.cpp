// The software renderer object, its vertex converters, the scanline key and
// constants of a draw, the draw path and its page-use tracking.

#include "GS/Renderers/SW/GSRendererSW.h"
#include "GS/Clut/GSClut.h"
#include "GS/Util/GSPerfMon.h"
#include "GS/Renderers/Common/GSDevice.h"
#include "GS/Renderers/SW/GSPageLoop.h"
#include "common/Log.h"

#include <immintrin.h>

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
		constexpr int kLanes = GSDrawScanline::kLanes;

		// Common to every converter: colour x 128, position relative to the offset.
		inline void ConvertCommon(const GSDrawingContext& ctx, GSVertexSW& d, const GSVertex& s)
		{
			for (int i = 0; i < 4; i++)
				d.colour[i] = static_cast<float>(static_cast<int32_t>(s.RGBA[i]) << 7);
			d.x = static_cast<float>(static_cast<int32_t>(s.X) - static_cast<int32_t>(ctx.XYOFFSET.OFX)) * 0.0625f;
			d.y = static_cast<float>(static_cast<int32_t>(s.Y) - static_cast<int32_t>(ctx.XYOFFSET.OFY)) * 0.0625f;
		}

		inline void TextureScale(const GSDrawingContext& ctx, float& sx, float& sy)
		{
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
		void ConvertVertex(const GSDrawingContext& ctx, GSVertexSW* dst, const GSVertex* src, int count)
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
				ConvertTexCoords<tex>(d, s, sx, sy, s.Q);
				d.stqf[3] = fog;
			}
		}

		template <Tex tex>
		void ConvertSpriteVertex(const GSDrawingContext& ctx, GSVertexSW* dst, const GSVertex* src, int count)
		{
			float sx = 0, sy = 0;
			if constexpr (tex == Tex::ST || tex == Tex::STOverQ)
				TextureScale(ctx, sx, sy);
			const uint32_t zmax = 0xFFFFFFFFu >> (8 * GSLocalMemory::PsmInfo(ctx.ZBUF.PSM).formatClass);
			for (int i = 0; i < count; i++)
			{
				const GSVertex& s = src[i];
				GSVertexSW& d = dst[i];
				ConvertCommon(ctx, d, s);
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

		inline int32_t TruncF(float f) { return _mm_cvttss_si32(_mm_set_ss(f)); }

		inline GSRect ClampInto(const GSRect& r, const GSRect& s)
		{
			auto cx = [&](int x) { return std::min(std::max(x, s.left), s.right); };
			auto cy = [&](int y) { return std::min(std::max(y, s.top), s.bottom); };
			return GSRect{cx(r.left), cy(r.top), cx(r.right), cy(r.bottom)};
		}

		inline bool TestBit(const uint32_t* bits, uint32_t p) { return (bits[p >> 5] >> (p & 31)) & 1; }
		inline void SetBit(uint32_t* bits, uint32_t p) { bits[p >> 5] |= 1u << (p & 31); }

		template <typename T>
		T* AllocateTable(GSRingHeap& heap, size_t bytes)
		{
			uint8_t* header = static_cast<uint8_t*>(heap.Allocate(bytes, 31, 8));
			*reinterpret_cast<uint32_t*>(header) = static_cast<uint32_t>(bytes + 8);
			return reinterpret_cast<T*>(header + 8);
		}
		inline void FreeTable(const void* p)
		{
			uint8_t* header = const_cast<uint8_t*>(static_cast<const uint8_t*>(p)) - 8;
			GSRingHeap::Free(header, *reinterpret_cast<uint32_t*>(header));
		}
	} // namespace

	GSScanlineAddressing ScanlineAddressing(const GSOffset& off)
	{
		GSScanlineAddressing a{};
		a.rowTable = reinterpret_cast<const uint32_t*>(off.rowOffsets);
		a.columnTables = reinterpret_cast<const uint32_t* const*>(off.columnTables);
		a.rowMask = static_cast<uint32_t>(off.pageMask.y);
		a.columnMask = static_cast<uint32_t>(off.columnSelectMask);
		a.shift1 = off.pageShiftX;
		a.shift2 = off.pageShiftY;
		a.xorValue = static_cast<uint32_t>(off.pixelXor);
		a.pageBase = static_cast<uint32_t>(off.bp);
		a.rowFactor = static_cast<uint32_t>(off.bwPages);
		return a;
	}

	int32_t SetupAlphaTest(const GSDrawingContext& ctx, uint32_t fpsm, GSScanlineKey& key)
	{
		uint32_t atst = static_cast<uint32_t>(ctx.TEST.ATST);
		int32_t aref = static_cast<int32_t>(ctx.TEST.AREF);
		uint32_t afail = static_cast<uint32_t>(ctx.TEST.AFAIL);
		if (afail == AFAIL_RGB_ONLY && (fpsm & 0xF) != 0)
			afail = AFAIL_FB_ONLY;
		if (atst == ATST_LESS)
		{
			atst = ATST_LEQUAL;
			aref -= 1;
		}
		else if (atst == ATST_GREATER)
		{
			atst = ATST_GEQUAL;
			aref += 1;
		}
		key.atst = atst;
		key.afail = afail;
		return aref;
	}

	int SetupMipLod(const GSDrawingContext& ctx, float lodx, GSScanlineKey& key, GSScanlineParams& p)
	{
		const int MXL = static_cast<int>(ctx.TEX1.MXL);
		if (lodx > 0)
			key.ltf = (ctx.TEX1.MMIN >> 2) & 1;
		key.mmin = (ctx.TEX1.MMIN & 1) + 1;
		key.lcm = ctx.TEX1.LCM;
		int mxl = std::min(MXL, 6) << 16;
		int k;
		if (static_cast<int>(lodx) >= MXL)
		{
			k = static_cast<int>(lodx) << 16;
			key.lcm = 1;
			key.mmin = 1;
		}
		else
			k = static_cast<int>(ctx.TEX1.K) << 12;
		if (key.mmin == 2)
			mxl -= 1;
		if (key.fst)
			key.lcm = 1;
		if (key.lcm)
		{
			int lod = std::max(std::min(k, mxl), 0);
			if (key.mmin == 1)
				lod = (lod + 0x8000) & 0xFFFF0000;
			for (int i = 0; i < kLanes; i++)
				p.lodLevel[i] = lod >> 16;
			for (int i = 0; i < 2 * kLanes; i++)
				p.lodFraction[i] = static_cast<uint16_t>(lod & 0xFFFF);
		}
		else
		{
			const float scale = static_cast<float>(static_cast<int32_t>(0xFFFF0000u << ctx.TEX1.L));
			for (int i = 0; i < kLanes; i++)
			{
				p.maxLod[i] = static_cast<float>(mxl);
				p.lodScale[i] = scale;
				p.lodBias[i] = static_cast<float>(k);
			}
		}
		return MXL;
	}

	void SetUvBounds(GSScanlineParams& p, uint16_t ulo, uint16_t uhi, uint16_t um, uint16_t vlo, uint16_t vhi, uint16_t vm)
	{
		p.uvMinMax[0] = ulo;
		p.uvMinMax[1] = vlo;
		p.uvMinMax[2] = uhi;
		p.uvMinMax[3] = vhi;
		for (int i = 0; i < 4; i++)
		{
			p.uvMin[i] = static_cast<int16_t>(ulo);
			p.uvMin[4 + i] = static_cast<int16_t>(vlo);
			p.uvMax[i] = static_cast<int16_t>(uhi);
			p.uvMax[4 + i] = static_cast<int16_t>(vhi);
			// 32-bit lanes (u mask, u mask, v mask, v mask).
			p.uvWrapMask[i] = um;
			p.uvWrapMask[4 + i] = vm;
		}
		for (int i = 0; i < 8; i++)
			p.uvWrapMaskInverse[i] = static_cast<uint16_t>(~p.uvWrapMask[i]);
	}

	void SetFogColour(GSScanlineParams& p, uint32_t fog)
	{
#if BRONTAL_ISA_LEVEL >= 3
		p.fogColourRB = fog & 0x00FF00FF;
		p.fogColourGA = (fog >> 8) & 0x00FF00FF;
#else
		for (int i = 0; i < 4; i++)
		{
			p.fogColourRB[i] = fog & 0x00FF00FF;
			p.fogColourGA[i] = (fog >> 8) & 0x00FF00FF;
		}
#endif
	}

	void SetupBlendKey(const GSDrawingContext& ctx, const GSDrawingEnvironment& env, const GIFRegPRIM& prim, bool opaque, uint32_t fm,
		uint32_t fmask, GSScanlineKey& key, GSScanlineParams& p)
	{
		if (!opaque)
		{
			key.abe = prim.ABE;
			key.blendA = ctx.ALPHA.A;
			key.blendB = ctx.ALPHA.B;
			key.blendC = ctx.ALPHA.C;
			key.blendD = ctx.ALPHA.D;
			key.pabe = env.PABE.PABE;
			for (int i = 0; i < 8; i++)
				p.alphaFix[i] = static_cast<uint16_t>(ctx.ALPHA.FIX << 7);
		}
		const uint32_t masked = fm & fmask;
		if (key.date || key.blendA == 1 || key.blendB == 1 || key.blendC == 1 || key.blendD == 1 ||
			(key.atst != ATST_ALWAYS && key.afail == AFAIL_RGB_ONLY) || (key.fpsm < 3 && masked != 0 && masked != fmask))
			key.rfb = 1;
		key.cclamp = env.COLCLAMP.CLAMP;
		key.fba = ctx.FBA.FBA;
	}

	void SetupDepthKey(const GSDrawingContext& ctx, const GSVertexTrace& vt, bool zwrite, bool ztest, GSScanlineKey& key)
	{
		key.zw = zwrite;
		key.ztest = ztest;
		if (zwrite || ztest)
		{
			key.zpsm = GSLocalMemory::PsmInfo(ctx.ZBUF.PSM).formatClass;
			key.ztst = ztest ? static_cast<uint32_t>(ctx.TEST.ZTST) : ZTST_ALWAYS;
			key.zequal = vt.EqZ() ? 1 : 0;
			const int32_t zmaxInt = TruncF(vt.max.p.z);
			key.zoverflow = zmaxInt == INT32_MIN;
			key.zclamp = (0xFFFFFFFFu >> (8 * key.zpsm)) < static_cast<uint32_t>(zmaxInt);
		}
	}

	void SetWriteMasks(GSScanlineParams& p, const GSScanlineKey& key, uint32_t fm, uint32_t zm)
	{
		uint32_t frameMask = fm, depthMask = zm;
		// A draw that writes no frame channel keeps every bit, also those of a
		// format's unused byte the mask register leaves open.
		if (!key.fwrite)
			frameMask = 0xFFFFFFFF;
		else if (key.fpsm == 1)
			frameMask |= 0xFF000000;
		else if (key.fpsm == 2)
		{
			const uint32_t ga = fm & 0x8000F800, rb = fm & 0x00F800F8;
			frameMask = (ga >> 16) | (rb >> 9) | (ga >> 6) | (rb >> 3) | 0xFFFF0000;
		}
		if (key.zpsm == 1)
			depthMask |= 0xFF000000;
		else if (key.zpsm == 2)
			depthMask |= 0xFFFF0000;
#if BRONTAL_ISA_LEVEL >= 3
		p.frameMask = frameMask;
		p.depthMask = depthMask;
#else
		for (int i = 0; i < 4; i++)
		{
			p.frameMask[i] = frameMask;
			p.depthMask[i] = depthMask;
		}
#endif
	}

	bool SpriteColumnsAligned(const GSDrawingContext& ctx, const GSVertex* v, uint32_t count)
	{
		const int32_t ofx = static_cast<int32_t>(ctx.XYOFFSET.OFX);
		for (uint32_t i = 0; i < count; i++)
		{
			const int32_t x = (static_cast<int32_t>(v[i].X) - ofx + 15) >> 4;
			if ((x & (kLanes - 1)) != 0)
				return false;
		}
		return true;
	}

	const GSConvertVertexFn GSRendererSW::s_converters[32] = {
		// points, lines, triangles: TME 0 (x4), ST, ST/Q, UV, UV
		ConvertVertex<Tex::None>, ConvertVertex<Tex::None>, ConvertVertex<Tex::None>, ConvertVertex<Tex::None>,
		ConvertVertex<Tex::ST>, ConvertVertex<Tex::STOverQ>, ConvertVertex<Tex::UV>, ConvertVertex<Tex::UV>,
		ConvertVertex<Tex::None>, ConvertVertex<Tex::None>, ConvertVertex<Tex::None>, ConvertVertex<Tex::None>,
		ConvertVertex<Tex::ST>, ConvertVertex<Tex::STOverQ>, ConvertVertex<Tex::UV>, ConvertVertex<Tex::UV>,
		ConvertVertex<Tex::None>, ConvertVertex<Tex::None>, ConvertVertex<Tex::None>, ConvertVertex<Tex::None>,
		ConvertVertex<Tex::ST>, ConvertVertex<Tex::STOverQ>, ConvertVertex<Tex::UV>, ConvertVertex<Tex::UV>,
		// sprites
		ConvertSpriteVertex<Tex::None>, ConvertSpriteVertex<Tex::None>, ConvertSpriteVertex<Tex::None>, ConvertSpriteVertex<Tex::None>,
		ConvertSpriteVertex<Tex::ST>, ConvertSpriteVertex<Tex::STOverQ>, ConvertSpriteVertex<Tex::UV>, ConvertSpriteVertex<Tex::UV>,
	};

	void GSRendererSW::InitConvertVertexTable()
	{
		std::copy(std::begin(s_converters), std::end(s_converters), g_gs_convert_vertex_table);
	}

	GSRendererSW* GSRendererSW::CreateInstance(int threads)
	{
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
		std::unique_ptr<IRasterizer> front = std::move(m_rasterizerFront);
		front.reset();
		std::unique_ptr<GSTextureCacheSW> cache = std::move(m_textureCache);
		cache.reset();
		for (GSTexture*& t : m_outputTextures)
		{
			delete t;
			t = nullptr;
		}
		std::free(m_outputBuffer);
		m_outputBuffer = nullptr;
	}

	void GSRendererSW::Sync(int reason)
	{
		(void)reason;
		if (!m_rasterizerFront)
			return;
		m_rasterizerFront->Sync();
		g_perfmon.Put(GSPerfMon::Fillrate, m_rasterizerFront->ReadPixelCount(true));
	}

	void GSRendererSW::Reset(bool hardwareReset)
	{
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
			LoopPagesWithBreak(w, [&](uint32_t p) {
				if (m_framePageUse[p].load() | m_depthPageUse[p].load() | m_texturePageUse[p].load())
				{
					Sync(6);
					return false;
				}
				return true;
			});
		}
		if (m_textureCache)
			m_textureCache->InvalidatePages(w, BITBLTBUF.DPSM);
	}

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
		Sync(1);
		scale = 1.0f;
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
		if (!g_gs_device->ResizeRenderTarget(&m_outputTextures[k], w, h, false, false))
			return m_outputTextures[k];

		const GSPsmInfo& info = GSLocalMemory::PsmInfo(dc.psm);
		const int bsx = info.blockSize.x, bsy = info.blockSize.y;
		auto down = [](int v, int b) { return v & ~(b - 1); };
		auto up = [](int v, int b) { return (v + b - 1) & ~(b - 1); };
		const int x0 = down(rect.left, bsx) % 2048;
		const int y0 = down(rect.top, bsy) % 2048;
		const int x1 = w + up(rect.left % 2048, bsx);
		const int y1 = h + up(rect.top % 2048, bsy);
		displayCircuits.RemoveOffsets(i);

		const GSOffset off(dc.fbp * 32, dc.fbw, dc.psm);
		GIFRegTEXA texa{};
		texa.TA0 = (dc.psm == PSM_C_24 || dc.psm == PSM_PS24) ? 0x80 : 0;
		texa.TA1 = 0x80;
		auto read = [&](int l, int t, int r, int b, size_t at) {
			// Pieces beyond the buffer's 2048 x 2048 pixels are cut off.
			const int dx = static_cast<int>(at % kGSOutputPitch) / 4, dy = static_cast<int>(at / kGSOutputPitch);
			r = std::min(r, l + (kGSOutputSize - dx));
			b = std::min(b, t + (kGSOutputSize - dy));
			GSRect piece{down(l, bsx), down(t, bsy), up(r, bsx), up(b, bsy)};
			piece.right = std::min(piece.right, piece.left + (kGSOutputSize - dx) / bsx * bsx);
			piece.bottom = std::min(piece.bottom, piece.top + (kGSOutputSize - dy) / bsy * bsy);
			if (piece.empty())
				return;
			info.readTexture(mem, off, piece, m_outputBuffer + at, kGSOutputPitch, texa);
		};
		const bool wrapX = x1 >= 2048, wrapY = y1 >= 2048;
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

	void GSRendererSW::SharedData::AcquirePageUses(const GSOffset::PageWalker* frame, const GSOffset::PageWalker* depth,
		uint32_t framePsm, uint32_t depthPsm)
	{
		if (m_holds_page_uses)
			return;
		GSRendererSW& r = m_renderer;
		if (frame)
		{
			LoopPages(*frame, [&](uint32_t p) { r.m_framePageUse[p].fetch_add(1, std::memory_order_relaxed); });
			m_frame_pages = *frame;
		}
		if (depth)
		{
			LoopPages(*depth, [&](uint32_t p) { r.m_depthPageUse[p].fetch_add(1, std::memory_order_relaxed); });
			m_depth_pages = *depth;
		}
		for (int i = 0; i < 8 && m_sources[i].texture; i++)
			LoopPages(m_sources[i].texture->m_pages, [&](uint32_t p) { r.m_texturePageUse[p].fetch_add(1, std::memory_order_relaxed); });
		m_holds_frame = frame != nullptr;
		m_holds_depth = depth != nullptr;
		m_frame_psm = framePsm;
		m_depth_psm = depthPsm;
		m_holds_page_uses = true;
	}

	void GSRendererSW::SharedData::ReleasePageUses()
	{
		if (!m_holds_page_uses)
			return;
		GSRendererSW& r = m_renderer;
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
		ReleasePageUses();
		if (params.palette)
			FreeTable(params.palette);
		if (params.ditherRows)
			FreeTable(params.ditherRows);
	}

	bool GSRendererSW::SharedData::UploadTextures()
	{
		bool ok = true;
		for (int i = 0; i < 7 && m_sources[i].texture; i++)
		{
			GSTextureCacheSW::Texture* t = m_sources[i].texture;
			if (t->Update(m_sources[i].rect))
				params.textureLevels[i] = t->m_buffer;
			else
			{
				Log::ErrorFmt("GS: out-of-memory, texturing temporarily disabled");
				GSScanlineKey k(params.key);
				k.tfx = 4;
				params.key = k.key;
				ok = false;
			}
		}
		return ok;
	}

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
		const GSOffset::PageWalker* givenF = fw;
		const GSOffset::PageWalker* givenD = dw;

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
		if (grown)
		{
			walkers();
			uint32_t used = 0;
			auto visit = [&](uint32_t p) {
				if (TestBit(m_targetPages, p))
					return;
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
	// Scanline key and constants

	bool GSRendererSW::BuildScanlineParams(SharedData& data)
	{
		const GSDrawingContext& ctx = *currentContext;
		const GSDrawingEnvironment& env = *currentEnv;
		const GIFRegPRIM& prim = *currentPrim;
		const GSVertexTrace& vt = vertexTrace;
		GSScanlineParams& p = data.params;
		const uint32_t cls = static_cast<uint32_t>(data.primClass);

		p.localMemory = mem.memory;
		const GSScanlineAddressing fa = ScanlineAddressing(ctx.frameOffset), za = ScanlineAddressing(ctx.zOffset);
		std::memcpy(p.frameAddressing, &fa, sizeof(fa));
		std::memcpy(p.depthAddressing, &za, sizeof(za));
		p.rowOffsets = reinterpret_cast<const GSScanlineOffsets*>(ctx.pixelOffset->rows);
		p.columnOffsets = reinterpret_cast<const GSScanlineOffsets*>(ctx.pixelOffset->columns);

		GSScanlineKey key(0);
		key.lo = kGSScanlineKeyStartLo;
		key.prim = cls;

		uint32_t fm = static_cast<uint32_t>(ctx.FRAME.FBMSK);
		uint32_t zm = (ctx.ZBUF.ZMSK == 0 && ctx.TEST.ZTE == 1) ? 0 : 0xFFFFFFFF;
		const uint32_t fpsmRaw = static_cast<uint32_t>(ctx.FRAME.PSM);
		if ((fpsmRaw & 0xF) == 1 && ctx.TEST.DATE)
			return false;
		const GSPsmInfo& finfo = GSLocalMemory::PsmInfo(fpsmRaw);
		const uint32_t fmask = finfo.channelMask;
		if (ctx.TEST.ZTE && ctx.TEST.ZTST == 0)
			fm = zm = 0xFFFFFFFF;

		const GSPsmInfo& tinfo = GSLocalMemory::PsmInfo(ctx.TEX0.PSM);
		if (prim.TME && tinfo.paletteSize)
			mem.clut->Read32(ctx.TEX0, env.TEXA);

		if (ctx.TEST.ATE && !TryAlphaTest(fm, zm))
		{
			const int32_t aref = SetupAlphaTest(ctx, fpsmRaw, key);
			for (int i = 0; i < 4; i++)
				p.alphaRef[i] = aref;
		}

		const bool fwrite = (fm & fmask) != fmask;
		const bool ftest = key.atst != 1 || (ctx.TEST.DATE && fpsmRaw != PSM_C_24);
		const bool zw = zm != 0xFFFFFFFF;
		const bool ztest = ctx.TEST.ZTE && ctx.TEST.ZTST >= 2;
		if (!fwrite && !zw)
			return false;
		key.fwrite = fwrite;
		key.ftest = ftest;

		if (fwrite || ftest)
		{
			key.fpsm = finfo.formatClass;
			if ((cls == 1 || cls == 2) && !vt.EqRGBA())
				key.iip = prim.IIP;
			if (prim.TME)
			{
				key.tfx = static_cast<uint32_t>(ctx.TEX0.TFX);
				key.tcc = static_cast<uint32_t>(ctx.TEX0.TCC);
				key.fst = prim.FST;
				key.ltf = vt.IsLinear() ? 1 : 0;
				if (tinfo.paletteSize)
				{
					key.tlu = 1;
					uint32_t* clut = AllocateTable<uint32_t>(m_drawHeap, 1024);
					std::memcpy(clut, mem.clut->GetBuffer32(), sizeof(uint32_t) * tinfo.paletteSize);
					p.palette = clut;
				}
				key.wms = static_cast<uint32_t>(ctx.CLAMP.WMS);
				key.wmt = static_cast<uint32_t>(ctx.CLAMP.WMT);
				if (key.tfx == 0 && key.tcc == 1 && vt.EqRGBA() && vt.min.c.r == 128 && vt.min.c.g == 128 && vt.min.c.b == 128 &&
					vt.min.c.a == 128)
					key.tfx = 1;

				ComputeGapCoverage();
				const bool mipmap = IsMipMapActive();
				const float uv[4] = {vt.min.t.x, vt.min.t.y, vt.max.t.x, vt.max.t.y};
				const GIFRegTEX0 tex0 = ctx.GetSizeAdjustedTEX0(uv, key.ltf, mipmap);
				const GSRect rect0 = ComputeTextureRange(tex0, ctx.CLAMP, key.ltf, true).rect;
				GSTextureCacheSW::Texture* t0 = m_textureCache->Lookup(tex0, env.TEXA, 0);
				data.m_sources[0] = {rect0, t0};
				data.m_sources[1].texture = nullptr;
				key.tw = t0->m_rowShift - 3;

				if (mipmap)
				{
					const int MXL = SetupMipLod(ctx, vt.lod[0], key, p);

					GIFRegCLAMP clamp = ctx.CLAMP;
					const GSVertexTrace::Range savedMin = vt.min, savedMax = vt.max;
					for (int i = 1; i <= std::min(MXL, 6); i++)
					{
						const GIFRegTEX0 ti = GetTex0ForMipLevel(i);
						clamp.MINU >>= 1;
						clamp.MAXU >>= 1;
						clamp.MINV >>= 1;
						clamp.MAXV >>= 1;
						for (GSVertexTrace::Range* r : {&vertexTrace.min, &vertexTrace.max})
						{
							r->t.x *= 0.5f;
							r->t.y *= 0.5f;
							r->t.z *= 0.5f;
							r->t.w *= 0.5f;
						}
						GSTextureCacheSW::Texture* tt = m_textureCache->Lookup(ti, env.TEXA, key.tw + 3);
						const GSRect ri = ComputeTextureRange(ti, clamp, key.ltf, true).rect;
						data.m_sources[i] = {ri, tt};
						data.m_sources[i + 1].texture = nullptr;
					}
					vertexTrace.min = savedMin;
					vertexTrace.max = savedMax;
				}
				else
				{
					if (((vt.eq >> 22) & 1) || cls == 3)
						key.fst = 1;
					if (key.fst && key.ltf)
						for (int i = 0; i < data.vertexCount; i++)
						{
							data.vertices[i].stqf[0] -= 32768.0f;
							data.vertices[i].stqf[1] -= 32768.0f;
						}
				}

				// Wrap bounds of level 0; the region repeat maximum stays inside the level.
				const int twp = (1 << tex0.TW) > 1024 ? 1 : (1 << tex0.TW);
				const int thp = (1 << tex0.TH) > 1024 ? 1 : (1 << tex0.TH);
				auto wrap = [](uint32_t mode, int n, uint32_t mn, uint32_t mx, uint16_t& lo, uint16_t& hi, uint16_t& mask) {
					switch (mode)
					{
						case 0: lo = static_cast<uint16_t>(n - 1); hi = 0; mask = 0xFFFF; break;
						case 1: lo = 0; hi = static_cast<uint16_t>(n - 1); mask = 0; break;
						case 2:
							lo = static_cast<uint16_t>(std::min<int>(mn, n - 1));
							hi = static_cast<uint16_t>(std::min<int>(mx, n - 1));
							mask = 0;
							break;
						default:
							lo = static_cast<uint16_t>(mn & (n - 1));
							hi = static_cast<uint16_t>(mx & (n - 1));
							mask = 0xFFFF;
							break;
					}
				};
				uint16_t ulo, uhi, um, vlo, vhi, vm;
				wrap(key.wms, twp, ctx.CLAMP.MINU, ctx.CLAMP.MAXU, ulo, uhi, um);
				wrap(key.wmt, thp, ctx.CLAMP.MINV, ctx.CLAMP.MAXV, vlo, vhi, vm);
				SetUvBounds(p, ulo, uhi, um, vlo, vhi, vm);
			}
			if (prim.FGE)
			{
				key.fge = 1;
				SetFogColour(p, static_cast<uint32_t>(env.FOGCOL.U64 & 0xFFFFFF));
			}
			if (fpsmRaw != PSM_C_24)
			{
				key.date = ctx.TEST.DATE;
				key.datm = ctx.TEST.DATM;
			}
			const bool opaque = IsBlendOpaque();
			if (!opaque)
				key.aa1 = UsesCoverageAlpha() ? 1 : 0;
			SetupBlendKey(ctx, env, prim, opaque, fm, fmask, key, p);
			if (env.DTHE.DTHE)
			{
				key.dthe = 1;
				if (env.DIMX.U64 != m_lastDIMX)
				{
					m_lastDIMX = env.DIMX.U64;
					GSExpandDitherMatrix(m_ditherTable, m_lastDIMX);
				}
				int16_t* dither = AllocateTable<int16_t>(m_drawHeap, 128);
				std::memcpy(dither, m_ditherTable, 128);
				p.ditherRows = dither;
			}
		}

		SetupDepthKey(ctx, vt, zw, ztest, key);
		SetWriteMasks(p, key, fm, zm);

		if (cls == 3 && !ftest && !ztest && ClampInto(data.bounds, data.scissor) == data.bounds)
			key.notest = SpriteColumnsAligned(ctx, vertex->buffer, vertex->tail) ? 1 : 0;

		p.key = key.key;
		return true;
	}

	// ------------------------------------------------------------------
	// Draw path

	void GSRendererSW::Draw()
	{
		const GSDrawingContext& ctx = *currentContext;
		const GIFRegPRIM& prim = *currentPrim;

		const float limit[4] = {32766.0f / static_cast<float>(1 << ctx.TEX0.TW), 32766.0f / static_cast<float>(1 << ctx.TEX0.TH), 32766.0f,
			32766.0f};
		RewriteLargeST(limit, true);

		const uint32_t cls = static_cast<uint32_t>(vertexTrace.primClass) & 3;
		SharedDataPtr data = SharedDataPtr::Make(m_drawHeap, 31, *this);
		SharedData& d = *data;
		d.primClass = static_cast<int32_t>(cls);

		const int vcount = static_cast<int>(vertex->tail);
		const int icount = static_cast<int>(index->count);
		d.AllocateBuffer(m_drawHeap, vcount, icount);
		d.scanMask = static_cast<uint8_t>(currentEnv->SCANMSK.MSK);

		const bool eqQ = (vertexTrace.eq >> 22) & 1;
		const float q = vertexTrace.min.t.z;
		const bool qdiv = !IsMipMapActive() && ((eqQ && !(q == 1.0f)) || (!eqQ && cls == 3));
		const int entry = static_cast<int>(cls) * 8 + prim.TME * 4 + prim.FST * 2 + (qdiv ? 1 : 0);
		g_gs_convert_vertex_table[entry](ctx, d.vertices, vertex->buffer, vcount);
		std::memcpy(d.indices, index->buffer, sizeof(uint16_t) * static_cast<size_t>(icount));

		const GSVertexTrace& vt = vertexTrace;
		GSRect b;
		if (cls <= 1)
			b = GSRect{static_cast<int32_t>(std::floor(vt.min.p.x + 0.5f)), static_cast<int32_t>(std::floor(vt.min.p.y + 0.5f)),
				static_cast<int32_t>(std::floor(vt.max.p.x + 0.5f)), static_cast<int32_t>(std::floor(vt.max.p.y + 0.5f))};
		else
			b = GSRect{static_cast<int32_t>(std::ceil(vt.min.p.x)), static_cast<int32_t>(std::ceil(vt.min.p.y)),
				static_cast<int32_t>(std::floor(vt.max.p.x)), static_cast<int32_t>(std::floor(vt.max.p.y))};
		if (prim.AA1 && (cls == 1 || cls == 2))
			b = GSRect{b.left - 1, b.top - 1, b.right + 1, b.bottom + 1};
		b.right += 1;
		b.bottom += 1;
		d.scissor = ctx.scissorRect;
		d.bounds = b;
		const GSRect r = ClampInto(b, d.scissor);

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
		if (CheckSourceConflicts(d))
			d.m_sync_point = SyncBeforeUpload;

		d.AcquirePageUses(fb ? &fw : nullptr, zb ? &dw : nullptr, static_cast<uint32_t>(ctx.frameOffset.psm),
			static_cast<uint32_t>(ctx.zOffset.psm));
		SubmitDraw(data);
	}

	void GSRendererSW::SubmitDraw(SharedDataPtr& data)
	{
		SharedData& d = *data;
		if (d.m_sync_point == SyncBeforeUpload)
			Sync(4);
		d.UploadTextures();
		if (d.m_sync_point == SyncAfterUpload)
			Sync(5);

		// The front takes its own references.
		m_rasterizerFront->Queue(GSRasterizerDataPtr(data));

		const GSScanlineKey key(d.params.key);
		if (key.fwrite)
			m_textureCache->InvalidatePages(d.m_frame_pages, d.m_frame_psm);
		if (key.zw)
			m_textureCache->InvalidatePages(d.m_depth_pages, d.m_depth_psm);
	}
} // namespace BRONTAL_ISA_NAMESPACE
