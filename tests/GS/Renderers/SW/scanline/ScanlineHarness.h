#pragma once
// A draw described once, independent of the lane form, and filled into the
// records of every ISA copy the way the software renderer fills them: the
// per-lane starts and group steps are what the set-up routine computes,
// (lane - skip) x gradient and lanes x gradient.

#include "GS/Renderers/SW/GSDrawScanline.h"
#include "GS/Renderers/SW/GSProcessorFeatures.h"
#include "common/VectorIsa.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace swtest
{
	// A group's lanes lie within its block, so the memory is exactly 4 MiB.
	constexpr size_t kLocalMemorySize = 4u << 20;

	// Element offsets of the test buffer layout: 8 x 8 blocks of 32-bit
	// pixels (16 x 8 of 16-bit pixels) stored one after the other, with the
	// pixels of a 4-pixel group at the lane offsets the span code expects.
	inline uint32_t Row32(int y) { return uint32_t(((y & 7) >> 1) * 16 + (y & 1) * 2); }
	inline uint32_t Col32(int x) { return uint32_t((x >> 3) * 64 + (x & 1) + ((x >> 1) & 1) * 4 + ((x >> 2) & 1) * 8); }
	inline uint32_t Row16(int y) { return uint32_t((y & 1) + ((y >> 1) & 1) * 4 + ((y >> 2) & 1) * 64); }
	inline uint32_t Col16(int x) { return uint32_t((x >> 4) * 128 + (x & 1) * 2 + ((x >> 1) & 1) * 8 + ((x >> 2) & 3) * 16); }

	constexpr int kBufferWidth = 64; // pixels, a multiple of 16
	constexpr int kBufferRows = 64;

	// One buffer: its block base (in 256-byte blocks) and whether it is 16-bit.
	struct Buffer
	{
		uint32_t block = 0;
		bool half = false;

		uint32_t BaseElement() const { return block * (half ? 128u : 64u); }
		// Element index of pixel (x, y).
		uint32_t Element(int x, int y) const
		{
			const uint32_t rowBlocks = uint32_t(kBufferWidth / (half ? 16 : 8));
			const uint32_t per = half ? 128u : 64u;
			const uint32_t mask = half ? 0x1FFFFF : 0xFFFFF;
			return (BaseElement() + uint32_t(y >> 3) * rowBlocks * per + (half ? Row16(y) + Col16(x) : Row32(y) + Col32(x))) & mask;
		}
		// 16-bit word address as the row/column tables give it.
		uint32_t RowWord(int y) const
		{
			const uint32_t rowBlocks = uint32_t(kBufferWidth / (half ? 16 : 8));
			const uint32_t per = half ? 128u : 64u;
			const uint32_t e = BaseElement() + uint32_t(y >> 3) * rowBlocks * per + (half ? Row16(y) : Row32(y));
			return half ? e : 2 * e;
		}
		uint32_t ColumnWord(int x) const { return half ? Col16(x) : 2 * Col32(x); }
	};

	// Backing store of the nine-word descriptor of one buffer.
	struct Addressing
	{
		std::vector<uint32_t> rows;
		std::vector<uint32_t> columns;
		const uint32_t* columnTables[1];
		GSScanlineAddressing desc{};

		void Build(const Buffer& b)
		{
			rows.resize(8);
			columns.resize(kBufferWidth);
			for (int y = 0; y < 8; y++)
				rows[y] = b.half ? Row16(y) : Row32(y);
			for (int x = 0; x < kBufferWidth; x++)
				columns[x] = b.half ? Col16(x) : Col32(x);
			columnTables[0] = columns.data();
			desc = {};
			desc.rowTable = rows.data();
			desc.columnTables = columnTables;
			desc.rowMask = 7;
			desc.columnMask = 0;
			desc.shift1 = 0;
			desc.shift2 = b.half ? 12 : 11;
			desc.pageBase = b.block;
			desc.rowFactor = uint32_t(kBufferWidth);
		}
	};

	struct Gradient
	{
		float z = 0, s = 0, t = 0, q = 0, f = 0;
		int32_t si = 0, ti = 0; // with fst
		int16_t r = 0, g = 0, b = 0, a = 0;
	};

	struct Draw
	{
		GSScanlineKey key;
		Buffer frame, depth;
		int32_t alphaRef = 0;
		uint16_t alphaFix = 0;
		int16_t uvMin[2] = {}, uvMax[2] = {}; // u, v
		bool uvWrap[2] = {};
		uint16_t uvMinMax[4] = {};
		uint32_t frameMask = 0, depthMask = 0;
		uint32_t fogColour = 0; // r, g, b bytes
		float maxLod = 0, lodBias = 0, lodScale = 0;
		int32_t lodLevel = 0;
		uint16_t lodFraction = 0;
		int16_t dither[4][4] = {};
		std::vector<std::vector<uint32_t>> levels; // 32-bit texels or bytes packed 1 per u32 with tlu
		int levelRows = 1;
		std::array<uint32_t, 256> palette{};
		Gradient grad;
		int16_t flat[4] = {}; // r, g, b, a
		uint32_t spriteZ = 0;
		uint16_t spriteFog = 0;
	};

	// Everything one ISA copy needs to run a draw, built from a Draw.
	template <class Params, class Local, int N>
	struct Records
	{
		alignas(32) Params params{};
		alignas(32) Local local{};
		std::vector<GSScanlineOffsets> rowOffsets;
		std::vector<GSScanlineOffsets> columnOffsets;
		alignas(16) int16_t ditherRows[64]{};
		std::vector<std::vector<uint8_t>> images;
		Addressing frameAddr, depthAddr;

		void Build(const Draw& d, uint8_t* mem)
		{
			params = {};
			local = {};
			params.key = d.key.key;
			params.localMemory = mem;
			rowOffsets.resize(kBufferRows);
			columnOffsets.resize(kBufferWidth / 4);
			for (int y = 0; y < kBufferRows; y++)
				rowOffsets[y] = {d.frame.RowWord(y), d.depth.RowWord(y)};
			for (int c = 0; c < kBufferWidth / 4; c++)
				columnOffsets[c] = {d.frame.ColumnWord(4 * c), d.depth.ColumnWord(4 * c)};
			params.rowOffsets = rowOffsets.data();
			params.columnOffsets = columnOffsets.data();
			frameAddr.Build(d.frame);
			depthAddr.Build(d.depth);
			std::memcpy(params.frameAddressing, &frameAddr.desc, sizeof(frameAddr.desc));
			std::memcpy(params.depthAddressing, &depthAddr.desc, sizeof(depthAddr.desc));

			for (int row = 0; row < 4; row++)
				for (int i = 0; i < 4; i++)
				{
					ditherRows[16 * row + 2 * i] = d.dither[row][i];
					ditherRows[16 * row + 2 * i + 1] = d.dither[row][i];
					ditherRows[16 * row + 8 + 2 * i] = d.dither[row][i];
					ditherRows[16 * row + 8 + 2 * i + 1] = 0;
				}
			params.ditherRows = ditherRows;

			images.clear();
			for (const auto& lvl : d.levels)
			{
				std::vector<uint8_t> img;
				if (d.key.tlu)
					for (uint32_t v : lvl)
						img.push_back(uint8_t(v));
				else
				{
					img.resize(lvl.size() * 4);
					std::memcpy(img.data(), lvl.data(), img.size());
				}
				images.push_back(std::move(img));
			}
			for (size_t i = 0; i < images.size() && i < 7; i++)
				params.textureLevels[i] = images[i].data();
			params.palette = d.palette.data();

			for (int i = 0; i < 4; i++)
			{
				params.alphaRef[i] = d.alphaRef;
				params.uvMin[i] = d.uvMin[0];
				params.uvMin[4 + i] = d.uvMin[1];
				params.uvMax[i] = d.uvMax[0];
				params.uvMax[4 + i] = d.uvMax[1];
				params.uvWrapMask[i] = d.uvWrap[0] ? 0xFFFF : 0;
				params.uvWrapMask[4 + i] = d.uvWrap[1] ? 0xFFFF : 0;
				params.uvMinMax[i] = d.uvMinMax[i];
			}
			for (int i = 0; i < 8; i++)
			{
				params.alphaFix[i] = d.alphaFix;
				params.uvWrapMaskInverse[i] = uint16_t(~params.uvWrapMask[i]);
			}
			const uint32_t fogRB = (d.fogColour & 0xFF) | ((d.fogColour >> 16) & 0xFF) << 16;
			const uint32_t fogGA = (d.fogColour >> 8) & 0xFF;
			if constexpr (N == 8)
			{
				params.frameMask = d.frameMask;
				params.depthMask = d.depthMask;
				params.fogColourRB = fogRB;
				params.fogColourGA = fogGA;
			}
			else
			{
				for (int i = 0; i < 4; i++)
				{
					params.frameMask[i] = d.frameMask;
					params.depthMask[i] = d.depthMask;
					params.fogColourRB[i] = fogRB;
					params.fogColourGA[i] = fogGA;
				}
			}
			for (int i = 0; i < N; i++)
			{
				params.maxLod[i] = d.maxLod;
				params.lodBias[i] = d.lodBias;
				params.lodScale[i] = d.lodScale;
				params.lodLevel[i] = d.lodLevel;
				params.lodFraction[2 * i] = d.lodFraction;
				params.lodFraction[2 * i + 1] = d.lodFraction;
			}

			// Eight lanes are two groups of four: both halves start alike and the
			// group steps four pixels, as the set-up makes them.
			const Gradient& g = d.grad;
			constexpr int G = 4;
			for (int k = 0; k < N; k++)
			{
				auto& ls = local.laneStart[k];
				for (int i = 0; i < N; i++)
				{
					const int m = (i & 3) - (k & 3);
					ls.z[i] = float(m) * g.z;
					if (d.key.fst)
					{
						ls.s.i[i] = m * g.si;
						ls.t.i[i] = m * g.ti;
					}
					else
					{
						ls.s.f[i] = float(m) * g.s;
						ls.t.f[i] = float(m) * g.t;
					}
					ls.q[i] = float(m) * g.q;
					ls.rb[2 * i] = int16_t(m * g.r);
					ls.rb[2 * i + 1] = int16_t(m * g.b);
					ls.ga[2 * i] = int16_t(m * g.g);
					ls.ga[2 * i + 1] = int16_t(m * g.a);
					ls.f[2 * i] = ls.f[2 * i + 1] = int16_t(m * int(g.f));
				}
			}
			auto& st = local.groupStep;
			if (d.key.fst)
			{
				st.stq.i[0] = G * g.si;
				st.stq.i[1] = G * g.ti;
			}
			else
			{
				st.stq.f[0] = float(G) * g.s;
				st.stq.f[1] = float(G) * g.t;
			}
			st.stq.f[2] = float(G) * g.q;
			const uint32_t rbStep = uint16_t(G * g.r) | uint32_t(uint16_t(G * g.b)) << 16;
			const uint32_t gaStep = uint16_t(G * g.g) | uint32_t(uint16_t(G * g.a)) << 16;
			if constexpr (N == 8)
			{
				st.z = double(float(G) * g.z);
				st.c[0] = rbStep;
				st.c[1] = gaStep;
				st.f = int16_t(G * int(g.f));
				local.spriteConst.z = d.spriteZ;
				local.spriteConst.f = d.spriteFog;
			}
			else
			{
				st.z[0] = st.z[1] = double(float(G) * g.z);
				std::memcpy(&st.c[0], &rbStep, 4);
				std::memcpy(&st.c[2], &gaStep, 4);
				for (int i = 0; i < 8; i++)
					st.f[i] = int16_t(G * int(g.f));
				for (int i = 0; i < 4; i++)
				{
					local.spriteConst.z[i] = d.spriteZ;
					local.spriteConst.f[2 * i] = local.spriteConst.f[2 * i + 1] = int16_t(d.spriteFog);
				}
			}
			for (int i = 0; i < N; i++)
			{
				local.flatColour.rb[2 * i] = d.flat[0];
				local.flatColour.rb[2 * i + 1] = d.flat[2];
				local.flatColour.ga[2 * i] = d.flat[1];
				local.flatColour.ga[2 * i + 1] = d.flat[3];
			}
		}
	};

	using Records4 = Records<GSScanline4Lane::GSScanlineParams, GSScanline4Lane::GSScanlineLocalData, 4>;
	using Records8 = Records<GSScanline8Lane::GSScanlineParams, GSScanline8Lane::GSScanlineLocalData, 8>;

	enum class Isa
	{
		sse4,
		avx,
		avx2,
	};
	inline constexpr Isa kIsas[] = {Isa::sse4, Isa::avx, Isa::avx2};
	inline const char* IsaName(Isa i) { return i == Isa::sse4 ? "sse4" : i == Isa::avx ? "avx" : "avx2"; }

	struct Span
	{
		int pixels, left, top;
		GSVertexSW v;
	};

	// Runs the reference span routine of one ISA copy over spans of a draw on
	// the given memory, or the copy's generated routine.
	struct Runner
	{
		std::unique_ptr<Records4> r4 = std::make_unique<Records4>();
		std::unique_ptr<Records8> r8 = std::make_unique<Records8>();

		void Run(Isa isa, const Draw& d, uint8_t* mem, const std::vector<Span>& spans)
		{
			if (isa == Isa::avx2)
			{
				r8->Build(d, mem);
				isa_avx2::GSDrawScanline::PrepareLocalData(r8->params, r8->local);
				for (const Span& s : spans)
					isa_avx2::GSDrawScanline::CDrawScanline(s.pixels, s.left, s.top, s.v, r8->local);
			}
			else
			{
				r4->Build(d, mem);
				auto prep = isa == Isa::sse4 ? isa_sse4::GSDrawScanline::PrepareLocalData : isa_avx::GSDrawScanline::PrepareLocalData;
				auto draw = isa == Isa::sse4 ? isa_sse4::GSDrawScanline::CDrawScanline : isa_avx::GSDrawScanline::CDrawScanline;
				prep(r4->params, r4->local);
				for (const Span& s : spans)
					draw(s.pixels, s.left, s.top, s.v, r4->local);
			}
		}

		// The same with the copy's generated span routine, generated at the
		// copy's own level (the features are set for the generation only).
		void RunGenerated(Isa isa, const Draw& d, uint8_t* mem, const std::vector<Span>& spans)
		{
			GSProcessorFeatures& features = GetGSProcessorFeatures();
			const GSProcessorFeatures saved = features;
			features.vectorIsa = isa == Isa::sse4 ? 0 : isa == Isa::avx ? 1 : 2;
			if (isa == Isa::avx2)
				Generated(ds8, *r8, d, mem, spans);
			else if (isa == Isa::avx)
				Generated(dsAvx, *r4, d, mem, spans);
			else
				Generated(dsSse4, *r4, d, mem, spans);
			features = saved;
		}

		std::unique_ptr<isa_sse4::GSDrawScanline> dsSse4;
		std::unique_ptr<isa_avx::GSDrawScanline> dsAvx;
		std::unique_ptr<isa_avx2::GSDrawScanline> ds8;

		template <class DS, class Rec>
		static void Generated(std::unique_ptr<DS>& ds, Rec& rec, const Draw& d, uint8_t* mem, const std::vector<Span>& spans)
		{
			if (!ds)
				ds = std::make_unique<DS>();
			rec.Build(d, mem);
			if (!ds->SelectDrawFunctions(rec.params))
			{
				ds->ResetCodeCache();
				ds->SelectDrawFunctions(rec.params);
			}
			DS::PrepareLocalData(rec.params, rec.local);
			const auto draw = reinterpret_cast<decltype(&DS::CDrawScanline)>(rec.params.drawScanline);
			for (const Span& s : spans)
				draw(s.pixels, s.left, s.top, s.v, rec.local);
		}

		void Fill(Isa isa, const Draw& d, uint8_t* mem, int l, int t, int r, int b, const GSVertexSW& v)
		{
			if (isa == Isa::avx2)
			{
				r8->Build(d, mem);
				isa_avx2::GSDrawScanline::PrepareLocalData(r8->params, r8->local);
				isa_avx2::GSDrawScanline::FillRect(l, t, r, b, v, r8->local);
			}
			else
			{
				r4->Build(d, mem);
				r4->local.params = &r4->params;
				(isa == Isa::sse4 ? isa_sse4::GSDrawScanline::FillRect : isa_avx::GSDrawScanline::FillRect)(l, t, r, b, v, r4->local);
			}
		}
	};

	// The program's detector: the level-2 objects also need BMI1 and BMI2.
	inline bool HostHasAvx2() { return DetectVectorIsaLevel() >= 2; }
	inline bool HostHas(Isa i) { return i == Isa::sse4 || (i == Isa::avx ? DetectVectorIsaLevel() >= 1 : HostHasAvx2()); }

	inline GSVertexSW Vertex()
	{
		GSVertexSW v;
		std::memset(&v, 0, sizeof(v));
		return v;
	}

	inline uint32_t Read32(const uint8_t* mem, uint32_t element)
	{
		uint32_t v;
		std::memcpy(&v, mem + 4 * size_t(element), 4);
		return v;
	}
	inline uint16_t Read16(const uint8_t* mem, uint32_t element)
	{
		uint16_t v;
		std::memcpy(&v, mem + 2 * size_t(element), 2);
		return v;
	}
	inline void Write32(uint8_t* mem, uint32_t element, uint32_t v) { std::memcpy(mem + 4 * size_t(element), &v, 4); }
	inline void Write16(uint8_t* mem, uint32_t element, uint16_t v) { std::memcpy(mem + 2 * size_t(element), &v, 2); }
} // namespace swtest
