#pragma once
// Plays GIF streams through the GS state machine into the software renderer of
// one vector-ISA level and worker count, and through the runtime's CPU back
// end, and reads their local memories back pixel by pixel.

#include "GS/Util/GSConfig.h"
#include "GS/Memory/GSLocalMemory.h"
#include "GS/Renderers/SW/GSProcessorFeatures.h"
#include "GS/Renderers/SW/GSRendererSW.h"
#include "GS/Renderers/SW/GSTextureCacheSW.h"
#include "tests/GS/State/StateFixture.h"
#include "common/VectorIsa.h"
#include "runtime/GSFrontEnd.h"
#include "runtime/gs/GSCpuBackend.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace swr
{
	enum class Isa
	{
		sse4,
		avx,
		avx2,
	};
	inline constexpr Isa kIsas[] = {Isa::sse4, Isa::avx, Isa::avx2};
	inline const char* IsaName(Isa i) { return i == Isa::sse4 ? "sse4" : i == Isa::avx ? "avx" : "avx2"; }
	inline bool HostHas(Isa i)
	{
		if (i == Isa::sse4)
			return true;
		// The program's detector: the level-2 objects also need BMI1.
		return DetectVectorIsaLevel() >= (i == Isa::avx ? 1 : 2);
	}

	// The processor's features as start-up records them.
	inline void InitFeatures()
	{
		GetGSProcessorFeatures().vectorIsa = HostHas(Isa::avx2) ? 2 : HostHas(Isa::avx) ? 1 : 0;
		GetGSProcessorFeatures().hasFMA = __builtin_cpu_supports("fma");
	}

	inline std::unique_ptr<GSRenderer> MakeRenderer(Isa isa, int threads, int bandShift = 4)
	{
		InitFeatures();
		// A texel read before it was decoded shows as this byte in the picture.
		GSTextureCacheSW::Texture::SetUndecodedFill(0xC5);
		GSConfig.SWExtraThreadsHeight = static_cast<u16>(bandShift);
		return GSCreateRendererSW(static_cast<int>(isa), threads);
	}

	// The GIF data of a test: A+D writes behind PACKED tags, images behind IMAGE tags.
	struct Stream
	{
		std::vector<u8> bytes;

		Stream& AD(std::initializer_list<std::pair<u8, u64>> writes)
		{
			GifPacket p;
			p.Tag(static_cast<u32>(writes.size()), false, GIF_FLG_PACKED, {GIF_REG_A_D});
			for (const auto& [reg, value] : writes)
				p.AD(reg, value);
			bytes.insert(bytes.end(), p.bytes.begin(), p.bytes.end());
			return *this;
		}
		Stream& Write(u8 reg, u64 value) { return AD({{reg, value}}); }
		// Host-to-local upload of w x h pixels of psm at (x, y) of (dbp, dbw).
		Stream& Upload(u32 dbp, u32 dbw, u32 psm, int x, int y, int w, int h, const std::vector<u8>& data)
		{
			AD({{GIF_A_D_REG_BITBLTBUF, (u64(dbp) << 32) | (u64(dbw) << 48) | (u64(psm) << 56)},
				{GIF_A_D_REG_TRXPOS, (u64(x) << 32) | (u64(y) << 48)},
				{GIF_A_D_REG_TRXREG, u64(w) | (u64(h) << 32)}, {GIF_A_D_REG_TRXDIR, 0}});
			std::vector<u8> d = data;
			d.resize((d.size() + 15) & ~size_t(15));
			GifPacket p;
			p.Tag(static_cast<u32>(d.size() / 16), false, GIF_FLG_IMAGE, {});
			p.bytes.insert(p.bytes.end(), d.begin(), d.end());
			bytes.insert(bytes.end(), p.bytes.begin(), p.bytes.end());
			return *this;
		}
		Stream& Append(const Stream& o)
		{
			bytes.insert(bytes.end(), o.bytes.begin(), o.bytes.end());
			return *this;
		}
	};

	inline u64 Xyz(float x, float y, u32 z = 0) { return u64(u32(x * 16) & 0xFFFF) | (u64(u32(y * 16) & 0xFFFF) << 16) | (u64(z) << 32); }
	inline u64 Rgbaq(u32 r, u32 g, u32 b, u32 a, float q = 1.0f)
	{
		u32 qb;
		std::memcpy(&qb, &q, 4);
		return r | (g << 8) | (b << 16) | (u64(a) << 24) | (u64(qb) << 32);
	}
	inline u64 St(float s, float t)
	{
		u32 a, b;
		std::memcpy(&a, &s, 4);
		std::memcpy(&b, &t, 4);
		return a | (u64(b) << 32);
	}
	inline u64 Uv(float u, float v) { return u64(u32(u * 16) & 0x3FFF) | (u64(u32(v * 16) & 0x3FFF) << 16); }
	inline u64 Tex0(u32 tbp, u32 tbw, u32 psm, u32 tw, u32 th, u32 tcc = 1, u32 tfx = 0, u32 cbp = 0, u32 cpsm = 0, u32 cld = 0)
	{
		return tbp | (u64(tbw) << 14) | (u64(psm) << 20) | (u64(tw) << 26) | (u64(th) << 30) | (u64(tcc) << 34) | (u64(tfx) << 35) |
			   (u64(cbp) << 37) | (u64(cpsm) << 51) | (u64(cld) << 61);
	}
	inline u64 PrimReg(u32 type, bool iip = false, bool tme = false, bool fge = false, bool abe = false, bool aa1 = false, bool fst = false)
	{
		return type | (u64(iip) << 3) | (u64(tme) << 4) | (u64(fge) << 5) | (u64(abe) << 6) | (u64(aa1) << 7) | (u64(fst) << 8);
	}
	inline u64 TestReg(bool ate, u32 atst, u32 aref, u32 afail, bool date, bool datm, bool zte, u32 ztst)
	{
		return u64(ate) | (u64(atst) << 1) | (u64(aref) << 4) | (u64(afail) << 12) | (u64(date) << 14) | (u64(datm) << 15) |
			   (u64(zte) << 16) | (u64(ztst) << 17);
	}
	// 256 x 256 frame at page 0 of psm, depth at block 0x2000 of zpsm, full scissor.
	inline Stream BaseSetup(u32 fpsm = PSMCT32, u32 zpsm = 0x30, u32 fbw = 4)
	{
		Stream s;
		s.AD({{GIF_A_D_REG_PRMODECONT, 1}, {GIF_A_D_REG_FRAME_1, Frame(0, fbw, fpsm)},
			{GIF_A_D_REG_ZBUF_1, u64(0x100) | (u64(zpsm & 0xF) << 24)}, {GIF_A_D_REG_SCISSOR_1, Scissor(0, 255, 0, 255)},
			{GIF_A_D_REG_XYOFFSET_1, 0}, {GIF_A_D_REG_TEST_1, TestReg(false, 1, 0, 0, false, false, true, 1)},
			{GIF_A_D_REG_ALPHA_1, 0}, {GIF_A_D_REG_FBA_1, 0}, {GIF_A_D_REG_SCANMSK, 0}, {GIF_A_D_REG_DTHE, 0},
			{GIF_A_D_REG_COLCLAMP, 1}, {GIF_A_D_REG_TEXA, 0x80ull << 32}, {GIF_A_D_REG_CLAMP_1, 1 | (1 << 2)}});
		return s;
	}

	// The concrete renderer of whichever build made r.
	template <class Fn>
	void WithRenderer(GSRenderer& r, Fn&& fn)
	{
		if (auto* a = dynamic_cast<isa_sse4::GSRendererSW*>(&r))
			fn(*a);
		else if (auto* b = dynamic_cast<isa_avx::GSRendererSW*>(&r))
			fn(*b);
		else if (auto* c = dynamic_cast<isa_avx2::GSRendererSW*>(&r))
			fn(*c);
		else
			ADD_FAILURE() << "not a software renderer";
	}
	inline void Sync(GSRenderer& r)
	{
		WithRenderer(r, [](auto& sw) { sw.Sync(0); });
	}
	// Every page-use counter is back at 0.
	inline bool PageUsesClear(GSRenderer& r)
	{
		bool clear = true;
		WithRenderer(r, [&](auto& sw) {
			for (u32 p = 0; p < 512; p++)
				clear = clear && sw.FramePageUse(p) == 0 && sw.DepthPageUse(p) == 0 && sw.TexturePageUse(p) == 0;
		});
		return clear;
	}

	// Local memory after a stream through one software renderer build.
	inline std::vector<u8> RunSW(const Stream& s, Isa isa, int threads, int bandShift = 4, std::function<void(GSRenderer&)> check = {})
	{
		std::unique_ptr<GSRenderer> r = MakeRenderer(isa, threads, bandShift);
		GSPrivRegSet regs{};
		r->privRegs = &regs;
		r->mipmap = true;
		r->Transfer<1>(s.bytes.data(), static_cast<u32>(s.bytes.size() / 16));
		r->Flush(CONTEXTCHANGE);
		Sync(*r);
		if (check)
			check(*r);
		std::vector<u8> out(r->mem.memory, r->mem.memory + GSLocalMemory::Size);
		r->Destroy();
		return out;
	}

	inline std::vector<u8> RunCpu(const Stream& s)
	{
		std::vector<u8> mem(GSLocalMemory::Size, 0);
		std::vector<u64> priv(20, 0);
		GSFrontEnd fe;
		fe.bindMemory(mem.data(), GSLocalMemory::Size, priv.data());
		std::unique_ptr<GSRasterBackend> be = std::make_unique<GSCpuBackend>();
		fe.setBackend(be);
		fe.processGifPacket(s.bytes.data(), static_cast<u32>(s.bytes.size()));
		std::unique_ptr<GSRasterBackend> none;
		fe.setBackend(none);
		return mem;
	}

	// The pixels of (bp, bw, psm) in w x h of a copy of local memory, row by
	// row. One local memory object at a time exists in a process.
	inline std::vector<u32> Pixels(const std::vector<u8>& bytes, u32 psm, u32 bp, u32 bw, int w, int h)
	{
		GSLocalMemory mem;
		std::memcpy(mem.memory, bytes.data(), GSLocalMemory::Size);
		std::vector<u32> out;
		out.reserve(size_t(w) * size_t(h));
		for (int y = 0; y < h; y++)
			for (int x = 0; x < w; x++)
				out.push_back((mem.*GSLocalMemory::PsmTable[psm].readPixel)(x, y, bp, bw));
		return out;
	}

	// Pixels that differ by more than tol in a channel.
	inline int CountDifferent(const std::vector<u32>& a, const std::vector<u32>& b, int w, int tol, std::string* first = nullptr)
	{
		int n = 0;
		for (size_t i = 0; i < a.size() && i < b.size(); i++)
		{
			bool diff = false;
			for (int c = 0; c < 32; c += 8)
			{
				const int d = int((a[i] >> c) & 0xFF) - int((b[i] >> c) & 0xFF);
				if (d > tol || d < -tol)
					diff = true;
			}
			if (diff && first && n == 0)
			{
				char text[96];
				std::snprintf(text, sizeof(text), "(%d,%d) %08x vs %08x", int(i % size_t(w)), int(i / size_t(w)), a[i], b[i]);
				*first = text;
			}
			n += diff;
		}
		return n;
	}
} // namespace swr
