// The Direct3D 11 stand-in's state queries, which a pass that borrows the
// pipeline uses to save and restore it: what was bound comes back, with a
// reference for the caller, and the counts and empty slots read as they do
// on the real interface.

#include "platform/d3d11/d3d11.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
	// Gives each test a new device and context, so nothing is bound when a test starts; the second
	// test depends on that. Both pointers start null because TearDown also runs when device
	// creation fails in SetUp.
	class StateQuery : public ::testing::Test
	{
	protected:
		ID3D11Device* dev = nullptr;
		ID3D11DeviceContext* ctx = nullptr;

		void SetUp() override
		{
			const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
			ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, &level, 1, D3D11_SDK_VERSION, &dev, nullptr, &ctx),
				S_OK);
		}
		void TearDown() override
		{
			if (ctx)
				ctx->Release();
			if (dev)
				dev->Release();
		}
		// The caller owns the returned reference and must release it. A failure is noted with
		// EXPECT because ASSERT cannot be used in a function that returns a value. 256 bytes also
		// meets the rule that a constant buffer's size is a multiple of 16.
		ID3D11Buffer* buffer(UINT bind)
		{
			D3D11_BUFFER_DESC d = {};
			d.ByteWidth = 256;
			d.BindFlags = bind;
			ID3D11Buffer* b = nullptr;
			EXPECT_EQ(dev->CreateBuffer(&d, nullptr, &b), S_OK);
			return b;
		}
		// The count after one more reference, which is dropped again.
		static ULONG refs(IUnknown* o)
		{
			// With a count of 2, AddRef makes it 3 and Release returns 2.
			o->AddRef();
			return o->Release();
		}
	};
} // namespace

TEST_F(StateQuery, WhatIsBoundComesBackWithAReference)
{
	ID3D11Buffer* vb[2] = {buffer(D3D11_BIND_VERTEX_BUFFER), buffer(D3D11_BIND_VERTEX_BUFFER)};
	ID3D11Buffer* ib = buffer(D3D11_BIND_INDEX_BUFFER);
	ID3D11Buffer* cb = buffer(D3D11_BIND_CONSTANT_BUFFER);
	D3D11_SAMPLER_DESC sd = {};
	ID3D11SamplerState* sampler = nullptr;
	ASSERT_EQ(dev->CreateSamplerState(&sd, &sampler), S_OK);
	D3D11_BLEND_DESC bd = {};
	ID3D11BlendState* blend = nullptr;
	ASSERT_EQ(dev->CreateBlendState(&bd, &blend), S_OK);
	D3D11_DEPTH_STENCIL_DESC dd = {};
	ID3D11DepthStencilState* depth = nullptr;
	ASSERT_EQ(dev->CreateDepthStencilState(&dd, &depth), S_OK);
	D3D11_RASTERIZER_DESC rd = {};
	ID3D11RasterizerState* raster = nullptr;
	ASSERT_EQ(dev->CreateRasterizerState(&rd, &raster), S_OK);

	// The two slots get different values, so a query that mixed them up or repeated the first
	// would show in the checks of index 1.
	const UINT strides[2] = {16, 32}, offsets[2] = {0, 64};
	ctx->IASetVertexBuffers(0, 2, vb, strides, offsets);
	ctx->IASetIndexBuffer(ib, DXGI_FORMAT_R16_UINT, 12);
	ctx->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
	// Slot 0 stays empty on purpose: the query further down reads slots 0 and 1 together and must
	// give null, then cb.
	ctx->VSSetConstantBuffers(1, 1, &cb);
	ctx->PSSetConstantBuffers(0, 1, &cb);
	ctx->PSSetSamplers(1, 1, &sampler);
	const float factor[4] = {0.25f, 0.5f, 0.75f, 1.0f};
	// Factor and mask differ from the defaults of all ones, so a query that returned the defaults
	// would fail.
	ctx->OMSetBlendState(blend, factor, 0xF0F0u);
	ctx->OMSetDepthStencilState(depth, 7);
	ctx->RSSetState(raster);

	ID3D11Buffer* gotVb[2] = {};
	UINT gotStrides[2] = {}, gotOffsets[2] = {};
	ctx->IAGetVertexBuffers(0, 2, gotVb, gotStrides, gotOffsets);
	EXPECT_EQ(gotVb[0], vb[0]);
	EXPECT_EQ(gotVb[1], vb[1]);
	EXPECT_EQ(gotStrides[1], 32u);
	EXPECT_EQ(gotOffsets[1], 64u);
	ID3D11Buffer* gotIb = nullptr;
	DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
	UINT offset = 0;
	ctx->IAGetIndexBuffer(&gotIb, &format, &offset);
	EXPECT_EQ(gotIb, ib);
	EXPECT_EQ(format, DXGI_FORMAT_R16_UINT);
	EXPECT_EQ(offset, 12u);
	D3D11_PRIMITIVE_TOPOLOGY topology = D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED;
	ctx->IAGetPrimitiveTopology(&topology);
	EXPECT_EQ(topology, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
	ID3D11Buffer* gotCb[2] = {};
	ctx->VSGetConstantBuffers(0, 2, gotCb);
	EXPECT_EQ(gotCb[0], nullptr);
	EXPECT_EQ(gotCb[1], cb);
	ID3D11SamplerState* gotSampler = nullptr;
	ctx->PSGetSamplers(1, 1, &gotSampler);
	EXPECT_EQ(gotSampler, sampler);
	ID3D11BlendState* gotBlend = nullptr;
	float gotFactor[4] = {};
	UINT mask = 0;
	ctx->OMGetBlendState(&gotBlend, gotFactor, &mask);
	EXPECT_EQ(gotBlend, blend);
	EXPECT_EQ(std::memcmp(gotFactor, factor, sizeof(factor)), 0);
	EXPECT_EQ(mask, 0xF0F0u);
	ID3D11DepthStencilState* gotDepth = nullptr;
	UINT ref = 0;
	ctx->OMGetDepthStencilState(&gotDepth, &ref);
	EXPECT_EQ(gotDepth, depth);
	EXPECT_EQ(ref, 7u);
	ID3D11RasterizerState* gotRaster = nullptr;
	ctx->RSGetState(&gotRaster);
	EXPECT_EQ(gotRaster, raster);

	// Each query handed over a reference of its own (the maker's is the first):
	// the vertex and constant buffer were asked for twice.
	EXPECT_EQ(refs(vb[0]), 2u);
	// One reference from creation and one from the query. The buffer is bound to both the vertex
	// and the pixel stage at this point, so bindings do not show in the count.
	EXPECT_EQ(refs(cb), 2u);
	EXPECT_EQ(refs(blend), 2u);
	// Gives back what the queries handed out. The casts bring the different interface types to the
	// one type that the list needs.
	for (IUnknown* o : {static_cast<IUnknown*>(gotVb[0]), static_cast<IUnknown*>(gotVb[1]), static_cast<IUnknown*>(gotIb),
			 static_cast<IUnknown*>(gotCb[1]), static_cast<IUnknown*>(gotSampler), static_cast<IUnknown*>(gotBlend),
			 static_cast<IUnknown*>(gotDepth), static_cast<IUnknown*>(gotRaster)})
		o->Release();
	// Back to the creator's reference alone, although the buffer is still bound.
	EXPECT_EQ(refs(vb[0]), 1u);
	// The objects lose their creator's reference while still bound; the context itself is released
	// later, in TearDown.
	for (IUnknown* o : {static_cast<IUnknown*>(vb[0]), static_cast<IUnknown*>(vb[1]), static_cast<IUnknown*>(ib),
			 static_cast<IUnknown*>(cb), static_cast<IUnknown*>(sampler), static_cast<IUnknown*>(blend),
			 static_cast<IUnknown*>(depth), static_cast<IUnknown*>(raster)})
		o->Release();
}

TEST_F(StateQuery, CountsAndEmptySlotsReadAsOnTheRealInterface)
{
	// Nothing bound yet.
	ID3D11RenderTargetView* rtvs[2] = {};
	ID3D11DepthStencilView* dsv = nullptr;
	ctx->OMGetRenderTargets(2, rtvs, &dsv);
	EXPECT_EQ(rtvs[0], nullptr);
	EXPECT_EQ(dsv, nullptr);
	// A starting value other than 0 proves that the query writes the count. With a null array it
	// reports how many viewports are bound.
	UINT count = 5;
	ctx->RSGetViewports(&count, nullptr);
	EXPECT_EQ(count, 0u);

	const D3D11_VIEWPORT vps[2] = {{0, 0, 640, 448, 0, 1}, {8, 8, 32, 32, 0, 1}};
	ctx->RSSetViewports(2, vps);
	ctx->RSGetViewports(&count, nullptr);
	EXPECT_EQ(count, 2u);
	D3D11_VIEWPORT got[3];
	// Bytes of 0xFF make each float a NaN, which equals nothing, so the 0.0 expected in the third
	// entry has to come from the query.
	std::memset(got, 0xFF, sizeof(got));
	// On input the count is the array's capacity: 3 entries for 2 bound viewports, which leaves
	// one to be zeroed.
	count = 3;
	ctx->RSGetViewports(&count, got);
	EXPECT_EQ(got[1].Width, 32.0f);
	EXPECT_EQ(got[2].Width, 0.0f) << "the array's rest is zeroed";
	const D3D11_RECT rect = {1, 2, 3, 4};
	ctx->RSSetScissorRects(1, &rect);
	D3D11_RECT gotRect = {};
	// Must be set again before each query that passes an array, because the call before it
	// overwrote the count.
	count = 1;
	ctx->RSGetScissorRects(&count, &gotRect);
	EXPECT_EQ(gotRect.bottom, 4);
	// Setting zero rectangles unbinds the earlier one, so the count drops from 1 to 0.
	ctx->RSSetScissorRects(0, nullptr);
	ctx->RSGetScissorRects(&count, nullptr);
	EXPECT_EQ(count, 0u);

	// No blend factor means all ones; a slot past the last reads empty.
	ctx->OMSetBlendState(nullptr, nullptr, 0xFFFFFFFFu);
	float factor[4] = {};
	// Null is passed for the outputs that are not wanted, and the query must accept that. The
	// factor array starts at zero, so the 1.0 is written by the call.
	ctx->OMGetBlendState(nullptr, factor, nullptr);
	EXPECT_EQ(factor[3], 1.0f);
	ID3D11ShaderResourceView* views[2] = {};
	// Direct3D 11 has 128 shader resource slots per stage, 0 to 127. Two slots from 127 reach one
	// past the end, and views[1] stands for slot 128.
	ctx->PSGetShaderResources(127, 2, views);
	EXPECT_EQ(views[1], nullptr);
	ID3D11PixelShader* ps = nullptr;
	// Starts at 9 so that the 0 has to be written by the query, even with no shader bound and no
	// array for class instances.
	UINT classes = 9;
	ctx->PSGetShader(&ps, nullptr, &classes);
	EXPECT_EQ(ps, nullptr);
	EXPECT_EQ(classes, 0u);
}
