#pragma once
// Drives one ISA copy of the rasterizer directly with recording routines in
// place of the pixel pipeline: every span, edge pixel and set-up call is kept.

#include "SWHarness.h"

#include "GS/Renderers/SW/GSRasterizer.h"

#include <gtest/gtest.h>

#include <type_traits>

#include <cstring>
#include <vector>

namespace swr
{
	struct Call
	{
		enum Kind
		{
			Setup,
			Span,
			Edge,
		} kind;
		int pixels = 0, left = 0, top = 0;
		GSVertexSW v{};
		uint32_t Coverage() const
		{
			uint32_t c;
			std::memcpy(&c, &v.x, 4);
			return c;
		}
		bool operator==(const Call& o) const
		{
			return kind == o.kind && pixels == o.pixels && left == o.left && top == o.top;
		}
	};

	inline std::vector<Call>& Calls()
	{
		static thread_local std::vector<Call> calls;
		return calls;
	}

	template <class Local>
	void RecordSetup(const GSVertexSW*, const uint16_t*, const GSVertexSW& step, Local&)
	{
		Calls().push_back({Call::Setup, 0, 0, 0, step});
	}
	template <class Local>
	void RecordSpan(int pixels, int left, int top, const GSVertexSW& v, Local&)
	{
		Calls().push_back({Call::Span, pixels, left, top, v});
	}
	template <class Local>
	void RecordEdge(int pixels, int left, int top, const GSVertexSW& v, Local&)
	{
		Calls().push_back({Call::Edge, pixels, left, top, v});
	}

	// One ISA copy: R the rasterizer, D the draw record.
	template <class R, class D>
	struct Kit
	{
		using Rasterizer = R;
		using Data = D;
		using Local = decltype(R::m_local);

		std::vector<GSVertexSW> vertices;
		std::vector<uint16_t> indices;

		static GSVertexSW V(float x, float y, double z = 0)
		{
			GSVertexSW v;
			std::memset(&v, 0, sizeof(v));
			v.x = x;
			v.y = y;
			v.z = z;
			return v;
		}

		// Draws with the given key on a rasterizer of thread i of n.
		static std::vector<Call> Draw(uint32_t primClass, const std::vector<GSVertexSW>& verts, GSRect scissor, uint64_t key = 0,
			bool aa = false, int threadIndex = 0, int threadCount = 1, uint8_t scanMask = 0, std::vector<uint16_t> idx = {},
			int* pixels = nullptr)
		{
			Calls().clear();
			D d;
			d.primClass = static_cast<int32_t>(primClass);
			std::vector<GSVertexSW> v = verts;
			d.vertices = v.data();
			d.vertexCount = static_cast<int32_t>(v.size());
			if (!idx.empty())
			{
				d.indices = idx.data();
				d.indexCount = static_cast<int32_t>(idx.size());
			}
			d.scissor = scissor;
			d.bounds = scissor;
			d.scanMask = scanMask;
			// Keys leave the solid-fill path unless asked: tfx 0.
			d.params.key = key ? key : (uint64_t(primClass) << 47) | 0x3FC0004Full;
			d.params.setupPrim = reinterpret_cast<void*>(&RecordSetup<Local>);
			d.params.drawScanline = reinterpret_cast<void*>(&RecordSpan<Local>);
			d.params.drawEdge = aa ? reinterpret_cast<void*>(&RecordEdge<Local>) : nullptr;
			R r(threadIndex, threadCount);
			r.Draw(d);
			if (pixels)
				*pixels = r.m_pixel_sum;
			d.vertices = nullptr;
			d.indices = nullptr;
			return Calls();
		}

		static std::vector<Call> Only(const std::vector<Call>& calls, Call::Kind k)
		{
			std::vector<Call> out;
			for (const Call& c : calls)
				if (c.kind == k)
					out.push_back(c);
			return out;
		}
	};

	using KitSse4 = Kit<isa_sse4::GSRasterizer, isa_sse4::GSRasterizerData>;
	using KitAvx = Kit<isa_avx::GSRasterizer, isa_avx::GSRasterizerData>;
	using KitAvx2 = Kit<isa_avx2::GSRasterizer, isa_avx2::GSRasterizerData>;

	// A typed suite runs in every ISA copy the host has.
	template <class K>
	class KitTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			GSConfig.SWExtraThreadsHeight = 4;
			if (std::is_same_v<K, KitAvx> && !HostHas(Isa::avx))
				GTEST_SKIP() << "no AVX";
			if (std::is_same_v<K, KitAvx2> && !HostHas(Isa::avx2))
				GTEST_SKIP() << "no AVX2";
		}
	};
	using Kits = ::testing::Types<KitSse4, KitAvx, KitAvx2>;
} // namespace swr
