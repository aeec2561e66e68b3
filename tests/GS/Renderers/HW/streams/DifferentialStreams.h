#pragma once
// Small random GIF streams for comparing the hardware renderer with the
// software renderer. A stream is a list of self-contained operations (each
// draw writes every register it depends on), so any subset of a stream is a
// valid stream too: a failing stream is reduced by dropping operations, and
// the operations print as the code that builds them.
//
// The generator stays inside what both renderers draw alike: no dither,
// colour clamping on, blend factors at most one (a factor above one is an
// approximation at the default blend level), 32-bit depth below 2^24 (the
// host depth buffer is a float), texels read one to a pixel by sprites when a
// stream is to match byte for byte.

#include "tests/GS/Renderers/HW/support/HwStreams.h"

#include <cstdio>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace hwdiff
{
	using namespace hwstreams;

	// A 128 x 128 frame at block 0 and its depth buffer at kZBlock, both FBW 2;
	// textures at kTexBlock (64 x 64, TBW 1), palettes at kClutBlock and a
	// spare area at kCopyBlock that moves write into and draws sample.
	constexpr u32 kFrameW = 128;
	constexpr u32 kCopyBlock = 0x3000;

	inline const char* PsmName(u32 psm)
	{
		switch (psm)
		{
			case PSMCT32: return "PSMCT32";
			case PSMCT24: return "PSMCT24";
			case PSMCT16: return "PSMCT16";
			case PSMT8: return "PSMT8";
			case PSMT4: return "PSMT4";
			case PSMZ32: return "PSMZ32";
			case PSMZ24: return "PSMZ24";
			case PSMZ16: return "PSMZ16";
			default: return "0";
		}
	}

	// Noise of w x h pixels of psm; 32-bit pixels keep their top byte at most
	// amax (alpha, or the top of a 32-bit depth value).
	struct Upload
	{
		u32 bp, bw, psm;
		int x, y, w, h;
		u32 seed;
		u32 amax = 255;
	};

	struct Move
	{
		u32 sbp, sbw, spsm;
		u32 sx, sy;
		u32 dbp, dbw, dpsm;
		u32 dx, dy, w, h;
	};

	struct Tex
	{
		u32 tbp, tbw, psm, tw, th;
		u32 tcc = 1, tfx = TFX_DECAL;
		u32 cpsm = PSMCT32, csa = 0;
		bool linear = false;
		u32 ta0 = 0, ta1 = 0x80;
		bool aem = false;
	};

	struct Vtx
	{
		int x, y; // pixels
		u32 z;
		u32 rgba;
		int u = 0, v = 0; // texels
	};

	struct Draw
	{
		u32 prim; // 6 sprite, 3 triangle, 1 line
		bool iip;
		u32 fpsm, zpsm;
		u32 fbmsk;
		u64 test;
		bool zmsk;
		bool abe;
		u64 alpha;
		u32 sx0, sx1, sy0, sy1;
		bool tme;
		Tex tex;
		std::vector<Vtx> v;
	};

	using Op = std::variant<Upload, Move, Draw>;

	inline std::vector<u8> UploadData(const Upload& u)
	{
		std::vector<u8> d = Noise(size_t(u.w) * size_t(u.h) * TransferBits(u.psm) / 8, u.seed);
		if (TransferBits(u.psm) == 32)
			for (size_t i = 3; i < d.size(); i += 4)
				d[i] = static_cast<u8>(d[i] % (u.amax + 1));
		return d;
	}

	inline void Apply(Stream& s, const Upload& u) { s.Upload(u.bp, u.bw, u.psm, u.x, u.y, u.w, u.h, UploadData(u)); }
	inline void Apply(Stream& s, const Move& m)
	{
		hwstreams::Move(s, m.sbp, m.sbw, m.spsm, m.sx, m.sy, m.dbp, m.dbw, m.dpsm, m.dx, m.dy, m.w, m.h);
	}
	inline void Apply(Stream& s, const Draw& d)
	{
		s.AD({{GIF_A_D_REG_FRAME_1, Frame(0, kFrameW / 64, d.fpsm, d.fbmsk)}, {GIF_A_D_REG_ZBUF_1, Zbuf(kZBlock / 32, d.zpsm, d.zmsk)},
			{GIF_A_D_REG_SCISSOR_1, Scissor(d.sx0, d.sx1, d.sy0, d.sy1)}, {GIF_A_D_REG_TEST_1, d.test}, {GIF_A_D_REG_ALPHA_1, d.alpha}});
		if (d.tme)
		{
			const Tex& t = d.tex;
			const bool pal = HasPalette(t.psm);
			const u64 tex0 = Tex0(t.tbp, t.tbw, t.psm, t.tw, t.th, t.tcc, t.tfx, pal ? kClutBlock : 0, t.cpsm, pal ? 1 : 0) | (u64(t.csa) << 56);
			const u64 tex1 = t.linear ? (1u << 5) | (1u << 6) : 0;
			s.AD({{GIF_A_D_REG_TEXFLUSH, 0}, {GIF_A_D_REG_TEX0_1, tex0}, {GIF_A_D_REG_TEX1_1, tex1}, {GIF_A_D_REG_CLAMP_1, 1 | (1 << 2)},
				{GIF_A_D_REG_TEXA, t.ta0 | (u64(t.aem) << 15) | (u64(t.ta1) << 32)}});
		}
		s.Write(GIF_A_D_REG_PRIM, PrimReg(d.prim, d.iip, d.tme, false, d.abe, false, true));
		for (const Vtx& v : d.v)
		{
			const u32 c = v.rgba;
			s.AD({{GIF_A_D_REG_RGBAQ, Rgbaq(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF, c >> 24)}, {GIF_A_D_REG_UV, Uv(float(v.u), float(v.v))},
				{GIF_A_D_REG_XYZ2, Xyz(float(v.x), float(v.y), v.z)}});
		}
	}

	// The registers every stream starts from.
	inline Stream Start()
	{
		Stream s;
		s.AD({{GIF_A_D_REG_PRMODECONT, 1}, {GIF_A_D_REG_XYOFFSET_1, 0}, {GIF_A_D_REG_FBA_1, 0}, {GIF_A_D_REG_SCANMSK, 0}, {GIF_A_D_REG_DTHE, 0},
			{GIF_A_D_REG_COLCLAMP, 1}, {GIF_A_D_REG_PABE, 0}});
		return s;
	}

	inline Stream Build(const std::vector<Op>& ops)
	{
		Stream s = Start();
		for (const Op& op : ops)
			std::visit([&](const auto& o) { Apply(s, o); }, op);
		return s;
	}

	// Draws that both renderers must write bit for bit: sprites of one colour
	// or of texels read one to a pixel, unblended.
	inline bool Exact(const Draw& d)
	{
		if (d.prim != 6 || d.abe)
			return false;
		if (!d.tme)
			return true;
		if (d.tex.linear)
			return false;
		for (size_t i = 0; i + 1 < d.v.size(); i += 2)
			if (d.v[i + 1].x - d.v[i].x != d.v[i + 1].u - d.v[i].u || d.v[i + 1].y - d.v[i].y != d.v[i + 1].v - d.v[i].v)
				return false;
		return true;
	}
	inline bool Exact(const std::vector<Op>& ops)
	{
		for (const Op& op : ops)
			if (const Draw* d = std::get_if<Draw>(&op); d && !Exact(*d))
				return false;
		return true;
	}

	// ---- Printing, for the rows of reduced streams ------------------------

	inline std::string Hex(u64 v)
	{
		char b[24];
		std::snprintf(b, sizeof(b), "0x%llx", static_cast<unsigned long long>(v));
		return b;
	}
	inline std::string Code(const Upload& u)
	{
		char b[160];
		std::snprintf(b, sizeof(b), "Upload{%s, %u, %s, %d, %d, %d, %d, %u, %u}", Hex(u.bp).c_str(), u.bw, PsmName(u.psm), u.x, u.y, u.w, u.h, u.seed,
			u.amax);
		return b;
	}
	inline std::string Code(const Move& m)
	{
		char b[200];
		std::snprintf(b, sizeof(b), "Move{%s, %u, %s, %u, %u, %s, %u, %s, %u, %u, %u, %u}", Hex(m.sbp).c_str(), m.sbw, PsmName(m.spsm), m.sx, m.sy,
			Hex(m.dbp).c_str(), m.dbw, PsmName(m.dpsm), m.dx, m.dy, m.w, m.h);
		return b;
	}
	inline std::string Code(const Draw& d)
	{
		std::string s = "Draw{" + std::to_string(d.prim) + ", " + (d.iip ? "true" : "false") + ", " + PsmName(d.fpsm) + ", " + PsmName(d.zpsm) +
						", " + Hex(d.fbmsk) + ", " + Hex(d.test) + ", " + (d.zmsk ? "true" : "false") + ", " + (d.abe ? "true" : "false") + ", " +
						Hex(d.alpha) + ", " + std::to_string(d.sx0) + ", " + std::to_string(d.sx1) + ", " + std::to_string(d.sy0) + ", " +
						std::to_string(d.sy1) + ", " + (d.tme ? "true" : "false") + ", ";
		const Tex& t = d.tex;
		if (d.tme)
			s += "Tex{" + Hex(t.tbp) + ", " + std::to_string(t.tbw) + ", " + PsmName(t.psm) + ", " + std::to_string(t.tw) + ", " + std::to_string(t.th) +
				 ", " + std::to_string(t.tcc) + ", " + std::to_string(t.tfx) + ", " + PsmName(t.cpsm) + ", " + std::to_string(t.csa) + ", " +
				 (t.linear ? "true" : "false") + ", " + Hex(t.ta0) + ", " + Hex(t.ta1) + ", " + (t.aem ? "true" : "false") + "}, {";
		else
			s += "{}, {";
		for (size_t i = 0; i < d.v.size(); i++)
		{
			const Vtx& v = d.v[i];
			s += (i ? ", {" : "{") + std::to_string(v.x) + ", " + std::to_string(v.y) + ", " + Hex(v.z) + ", " + Hex(v.rgba);
			if (d.tme)
				s += ", " + std::to_string(v.u) + ", " + std::to_string(v.v);
			s += "}";
		}
		return s + "}}";
	}
	inline std::string Code(const std::vector<Op>& ops)
	{
		std::string s;
		for (const Op& op : ops)
			s += "\t" + std::visit([](const auto& o) { return Code(o); }, op) + ",\n";
		return s;
	}

	// ---- The generator ----------------------------------------------------

	class Generator
	{
	public:
		explicit Generator(u32 seed)
			: rng(seed)
		{
		}

		std::vector<Op> Make(bool exact)
		{
			std::vector<Op> ops;
			static constexpr u32 fpsms[] = {PSMCT32, PSMCT24, PSMCT16};
			static constexpr u32 zpsms[] = {PSMZ32, PSMZ24, PSMZ16, 0};
			fpsm = fpsms[R(0, 2)];
			zpsm = zpsms[R(0, 3)];
			// Source alphas of blends stay factors of at most one; the frame's
			// alpha, read as Ad, takes every value.
			blends = !exact && R(0, 1);
			amax = blends ? 0x80 : 0xFF;
			cpsm = R(0, 1) ? PSMCT32 : PSMCT16;
			ops.push_back(Upload{0, kFrameW / 64, fpsm, 0, 0, int(kFrameW), int(kFrameW), Seed(), 0xFF});
			if (zpsm)
				ops.push_back(Upload{kZBlock, kFrameW / 64, zpsm, 0, 0, int(kFrameW), int(kFrameW), Seed(), 0});
			static constexpr u32 tpsms[] = {PSMCT32, PSMCT24, PSMCT16, PSMT8, PSMT4};
			tpsm = tpsms[R(0, 4)];
			ops.push_back(Upload{kTexBlock, 1, tpsm, 0, 0, 64, 64, Seed(), amax});
			if (HasPalette(tpsm))
				ops.push_back(Upload{kClutBlock, 1, cpsm, 0, 0, 16, 16, Seed(), amax});
			const int draws = R(2, 6);
			for (int i = 0; i < draws; i++)
			{
				if (i > 0 && R(0, 3) == 0)
					ops.push_back(Between());
				ops.push_back(MakeDraw(exact));
			}
			return ops;
		}

	private:
		std::mt19937 rng;
		u32 fpsm = PSMCT32, zpsm = 0, tpsm = PSMCT32, cpsm = PSMCT32;
		bool blends = false;
		u32 amax = 0xFF;
		// Whether the copy area holds frame pixels a draw may sample.
		bool copied = false;

		int R(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
		u32 Seed() { return u32(rng()); }
		u32 ZMax() const { return zpsm == PSMZ16 ? 0xFFFF : 0xFFFFFF; }

		// An upload or a move between two draws.
		Op Between()
		{
			const u32 bw = kFrameW / 64;
			const int w = R(1, 64), h = R(1, 64);
			switch (R(0, 4))
			{
				case 0:
					return Upload{0, bw, fpsm, R(0, kFrameW - w), R(0, kFrameW - h), w, h, Seed(), 0xFF};
				case 1:
				{
					// Frame to frame, the two rectangles apart.
					const u32 sx = R(0, 63 - (w - 1)) & ~0u, sy = R(0, kFrameW - h);
					return Move{0, bw, fpsm, sx, sy, 0, bw, fpsm, u32(64 + R(0, 64 - w)), u32(R(0, kFrameW - h)), u32(w), u32(h)};
				}
				case 2:
					copied = true;
					return Move{0, bw, fpsm, u32(R(0, kFrameW - w)), u32(R(0, kFrameW - h)), kCopyBlock, bw, fpsm, u32(R(0, kFrameW - w)),
						u32(R(0, 64 - h)), u32(w), u32(h)};
				case 3:
					if (zpsm)
					{
						// Depth: an upload, or a move inside the buffer.
						if (R(0, 1))
							return Upload{kZBlock, bw, zpsm, R(0, kFrameW - w), R(0, kFrameW - h), w, h, Seed(), 0};
						return Move{kZBlock, bw, zpsm, u32(R(0, 64 - w)), u32(R(0, kFrameW - h)), kZBlock, bw, zpsm, u32(64 + R(0, 64 - w)),
							u32(R(0, kFrameW - h)), u32(w), u32(h)};
					}
					[[fallthrough]];
				default:
					return Upload{kTexBlock, 1, tpsm, R(0, 64 - w), R(0, 64 - h), w, h, Seed(), amax};
			}
		}

		u32 Colour()
		{
			const u32 rgb = Seed() & 0xFFFFFF;
			return rgb | (u32(R(0, int(amax))) << 24);
		}

		Draw MakeDraw(bool exact)
		{
			Draw d{};
			d.fpsm = fpsm;
			d.zpsm = zpsm ? zpsm : PSMZ32;
			d.fbmsk = 0;
			switch (R(0, 5))
			{
				case 0: d.fbmsk = Seed(); break;
				case 1: d.fbmsk = 0xFF000000u; break;
				case 2: d.fbmsk = 0x00FFFFFFu; break;
				default: break;
			}
			const bool ate = R(0, 2) == 0;
			const u32 ztst = zpsm ? u32(R(1, 3)) : ZTST_ALWAYS;
			d.zmsk = !zpsm || R(0, 2) == 0;
			d.test = TestReg(ate, u32(R(0, 7)), u32(R(0, int(amax))), u32(R(0, 3)), false, false, true, ztst);
			d.sx0 = d.sy0 = 0;
			d.sx1 = d.sy1 = kFrameW - 1;
			if (R(0, 3) == 0)
			{
				d.sx0 = R(0, 100), d.sy0 = R(0, 100);
				d.sx1 = d.sx0 + R(0, kFrameW - 1 - d.sx0), d.sy1 = d.sy0 + R(0, kFrameW - 1 - d.sy0);
			}
			d.abe = blends && R(0, 1);
			if (d.abe)
			{
				// A, B, D of Cs, Cd, 0; C of As, Ad, FIX; As and FIX at most one.
				d.alpha = AlphaBlend(R(0, 2), R(0, 2), R(0, 2), R(0, 2), R(0, 128));
				// Not Cd * C + Cd: the host blend unit rounds where the GS
				// truncates, and a factor above one grows the step each time
				// a pixel is blended again.
				if ((d.alpha & 0xCF) == (1 | (2 << 2) | (1 << 6)))
					d.alpha = (d.alpha & ~u64(0xC0)) | (2 << 6);
			}
			const int kind = R(0, exact ? 0 : 3);
			// Textures only on sprites: a triangle's texel positions are interpolated
			// by the two rasterisers to different precisions.
			d.tme = kind == 0 && R(0, 2) != 0;
			if (d.tme)
				d.tex = MakeTex(exact, kind == 0);
			const u32 z = R(0, int(ZMax()));
			auto rect = [&](int maxw, int maxh, int& x, int& y, int& w, int& h) {
				w = R(1, maxw), h = R(1, maxh);
				x = R(0, kFrameW - w), y = R(0, kFrameW - h);
			};
			if (kind == 0)
			{
				// Sprites; textured ones one texel to a pixel. Those reading
				// the frame read one half of it and draw into the other.
				d.prim = 6;
				const bool fromFrame = d.tme && d.tex.tbp == 0;
				const bool readLeft = R(0, 1);
				// Several in one draw only unblended: overlapping blends round
				// again at each layer on the host blend unit.
				const int n = !d.abe && R(0, 3) == 0 ? R(2, 3) : 1;
				for (int i = 0; i < n; i++)
				{
					int x, y, w, h;
					if (fromFrame)
					{
						w = R(1, 64), h = R(1, 64);
						const int u = (readLeft ? 0 : 64) + R(0, 64 - w), v = R(0, kFrameW - h);
						x = (readLeft ? 64 : 0) + R(0, 64 - w), y = R(0, kFrameW - h);
						d.v.push_back({x, y, z, Colour(), u, v});
						d.v.push_back({x + w, y + h, z, Colour(), u + w, v + h});
					}
					else if (d.tme)
					{
						const int tw = 1 << d.tex.tw, th = 1 << d.tex.th;
						rect(std::min(tw, 64), std::min(th, 64), x, y, w, h);
						const int u = R(0, tw - w), v = R(0, th - h);
						d.v.push_back({x, y, z, Colour(), u, v});
						d.v.push_back({x + w, y + h, z, Colour(), u + w, v + h});
					}
					else
					{
						rect(kFrameW, kFrameW, x, y, w, h);
						d.v.push_back({x, y, z, Colour()});
						d.v.push_back({x + w, y + h, z, Colour()});
					}
				}
			}
			else if (kind <= 2)
			{
				// Triangles, flat or Gouraud, of one depth each; textures
				// magnified twice, so that no pixel centre lies on a texel edge.
				d.prim = 3;
				d.iip = kind == 2;
				const int n = R(1, 3);
				const int cu = d.tme ? R(0, (1 << d.tex.tw) - 64) : 0, cv = d.tme ? R(0, (1 << d.tex.th) - 64) : 0;
				for (int t = 0; t < n; t++)
				{
					const u32 tz = R(0, int(ZMax()));
					for (int k = 0; k < 3; k++)
					{
						const int x = R(0, kFrameW / 2) * 2, y = R(0, kFrameW / 2) * 2;
						d.v.push_back({x, y, tz, Colour(), cu + x / 2, cv + y / 2});
					}
				}
			}
			else
			{
				d.prim = 1;
				d.iip = R(0, 1);
				d.tme = false;
				const int n = R(1, 3);
				for (int t = 0; t < n; t++)
				{
					const u32 tz = R(0, int(ZMax()));
					for (int k = 0; k < 2; k++)
						d.v.push_back({R(0, kFrameW), R(0, kFrameW), tz, Colour()});
				}
			}
			if (!Exact(d))
			{
				// Interpolated or blended values may round a step apart; a mask
				// of whole channels keeps that a step apart.
				u32 m = 0;
				for (int c = 0; c < 32; c += 8)
					m |= (d.fbmsk >> c & 0xFF) == 0xFF ? 0xFFu << c : 0;
				d.fbmsk = m;
				// An interpolated alpha crosses the alpha test's reference (or
				// the 16-bit alpha bit's) at pixels either renderer may put on
				// either side.
				if (d.iip && (ate || fpsm == PSMCT16))
					for (Vtx& v : d.v)
						v.rgba = (v.rgba & 0xFFFFFF) | (d.v[0].rgba & 0xFF000000u);
			}
			return d;
		}

		Tex MakeTex(bool exact, bool sprite)
		{
			Tex t{};
			// Only sprites sample the frame, from the half they do not draw.
			const int from = sprite ? R(0, 5) : R(1, 5);
			if (from == 0)
			{
				// The frame itself, as a texture.
				t = Tex{0, kFrameW / 64, fpsm, 7, 7};
			}
			else if (from == 1 && copied)
			{
				t = Tex{kCopyBlock, kFrameW / 64, fpsm, 7, 6};
			}
			else
			{
				t = Tex{kTexBlock, 1, tpsm, 6, 6};
				t.cpsm = cpsm;
				t.csa = tpsm == PSMT4 ? u32(R(0, cpsm == PSMCT32 ? 15 : 31)) : 0;
			}
			t.tcc = R(0, 1);
			t.tfx = R(0, 3);
			t.ta0 = R(0, int(amax));
			t.ta1 = R(0, int(amax));
			t.aem = R(0, 1);
			t.linear = !exact && R(0, 1);
			return t;
		}
	};
} // namespace hwdiff
