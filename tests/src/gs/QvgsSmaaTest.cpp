// SMAA in the FXAA pass of the Direct3D 11 device, opened by name on the GS
// thread over its stand-in: the shader library with its entry points passes
// glslang's HLSL front end for every set of definitions the switches make; a
// frame records the three passes with their targets, tables and states and
// gives the pipeline back as it was; a failure latches once and later frames
// pass through or go to FXAA; switching SMAA off and on retries it.

#include "src/gs/Qvgs.h"
#include "src/gs/QvgsSmaa.h"

#include "tests/src/gs/QvgsDevice11Support.h"

#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/GSRenderer.h"
#include "GS/Renderers/DX11/GSDevice11.h"
#include "GS/Renderers/DX11/GSTexture11.h"

#include "common/EnvironmentSwitches.h"
#include "tests/support/GlslangValidator.h"
#include "common/Log.h"
#include "common/FileUtil.h"

#include "platform/d3d11/d3d11.h"
#include "support/ToolSkip.h"
#include "tools/smaatex/SmaaTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace
{
	constexpr int kW = 640, kH = 448;

	// Guards s_log, which the host callback appends to from whichever thread logs while a test
	// takes lines out.
	std::mutex s_logMutex;
	std::vector<std::string> s_log;

	// Returns the lines that mention SMAA and empties the whole log, other lines included. A
	// second call therefore reports only what was logged since the first, which is how the tests
	// check that a message is not repeated.
	std::vector<std::string> TakeSmaaLog()
	{
		std::lock_guard lock(s_logMutex);
		std::vector<std::string> out;
		for (const std::string& l : s_log)
			if (l.find("SMAA") != std::string::npos)
				out.push_back(l);
		s_log.clear();
		return out;
	}

	GSDevice11* Device()
	{
		return static_cast<GSDevice11*>(g_gs_device.get());
	}

	// Copies the recorded calls out into a vector of its own. The tests count draws per frame with
	// it, so each call has to start the record afresh; a bare Calls() whose result is dropped
	// throws away whatever setup recorded.
	std::vector<D3D11StandIn::Call> Calls()
	{
		UINT n = 0;
		const D3D11StandIn::Call* c = D3D11StandIn::TakeCalls(Device()->GetD3DContext(), &n);
		return std::vector<D3D11StandIn::Call>(c, c + n);
	}
	std::vector<D3D11StandIn::Call> Named(const std::vector<D3D11StandIn::Call>& calls, const char* name)
	{
		std::vector<D3D11StandIn::Call> out;
		for (const auto& c : calls)
			if (std::strcmp(c.name, name) == 0)
				out.push_back(c);
		return out;
	}
	// A view without a resource yields an all-zero description, so a missing target shows up as a
	// failed size check instead of a null dereference.
	D3D11_TEXTURE2D_DESC DescOfView(const void* view)
	{
		D3D11_TEXTURE2D_DESC d = {};
		if (ID3D11Resource* r = D3D11StandIn::ViewResource(view))
			static_cast<ID3D11Texture2D*>(r)->GetDesc(&d);
		return d;
	}

	// Everything a pass could leave behind, as the state queries answer it.
	struct Pipeline
	{
		// Addresses for comparison only: the snapshot holds no references, so these must not be
		// dereferenced.
		std::vector<const void*> objects;
		std::vector<UINT> numbers;
		std::vector<float> reals;

		static Pipeline Of(ID3D11DeviceContext* ctx)
		{
			Pipeline p;
			// The context's Get calls add a reference to what they return. It is dropped at once,
			// so taking a snapshot does not change any object's lifetime. An empty slot is kept as
			// null, so every entry has the same position in each snapshot.
			auto keep = [&](IUnknown* o) {
				p.objects.push_back(o);
				if (o)
					o->Release();
			};
			ID3D11InputLayout* layout;
			ctx->IAGetInputLayout(&layout);
			keep(layout);
			D3D11_PRIMITIVE_TOPOLOGY topology;
			ctx->IAGetPrimitiveTopology(&topology);
			p.numbers.push_back(topology);
			ID3D11Buffer* vbs[2];
			UINT strides[2], offsets[2];
			ctx->IAGetVertexBuffers(0, 2, vbs, strides, offsets);
			for (int i = 0; i < 2; i++)
			{
				keep(vbs[i]);
				p.numbers.push_back(strides[i]);
				p.numbers.push_back(offsets[i]);
			}
			ID3D11Buffer* ib;
			DXGI_FORMAT format;
			UINT offset;
			ctx->IAGetIndexBuffer(&ib, &format, &offset);
			keep(ib);
			p.numbers.push_back(format);
			p.numbers.push_back(offset);
			ID3D11VertexShader* vs;
			ctx->VSGetShader(&vs, nullptr, nullptr);
			keep(vs);
			ID3D11GeometryShader* gs;
			ctx->GSGetShader(&gs, nullptr, nullptr);
			keep(gs);
			ID3D11PixelShader* ps;
			ctx->PSGetShader(&ps, nullptr, nullptr);
			keep(ps);
			ID3D11Buffer* cbs[2];
			ctx->VSGetConstantBuffers(0, 2, cbs);
			keep(cbs[0]), keep(cbs[1]);
			ctx->PSGetConstantBuffers(0, 2, cbs);
			keep(cbs[0]), keep(cbs[1]);
			ID3D11ShaderResourceView* srvs[4];
			ctx->PSGetShaderResources(0, 4, srvs);
			for (auto* v : srvs)
				keep(v);
			ID3D11SamplerState* samplers[2];
			ctx->PSGetSamplers(0, 2, samplers);
			keep(samplers[0]), keep(samplers[1]);
			ID3D11RasterizerState* rs;
			ctx->RSGetState(&rs);
			keep(rs);
			// With a null array the query only writes the count of bound viewports to n. The
			// second call asks for one, and vp starts zeroed so that the snapshot is defined when
			// none is bound. The scissor rectangles below are read the same way.
			UINT n = 0;
			ctx->RSGetViewports(&n, nullptr);
			p.numbers.push_back(n);
			D3D11_VIEWPORT vp = {};
			n = 1;
			ctx->RSGetViewports(&n, &vp);
			p.reals.insert(p.reals.end(), {vp.TopLeftX, vp.TopLeftY, vp.Width, vp.Height, vp.MinDepth, vp.MaxDepth});
			n = 0;
			ctx->RSGetScissorRects(&n, nullptr);
			p.numbers.push_back(n);
			D3D11_RECT sc = {};
			n = 1;
			ctx->RSGetScissorRects(&n, &sc);
			p.numbers.insert(p.numbers.end(), {UINT(sc.left), UINT(sc.top), UINT(sc.right), UINT(sc.bottom)});
			ID3D11RenderTargetView* rtv;
			ID3D11DepthStencilView* dsv;
			ctx->OMGetRenderTargets(1, &rtv, &dsv);
			keep(rtv), keep(dsv);
			ID3D11BlendState* bs;
			float factor[4];
			UINT mask;
			ctx->OMGetBlendState(&bs, factor, &mask);
			keep(bs);
			p.reals.insert(p.reals.end(), factor, factor + 4);
			p.numbers.push_back(mask);
			ID3D11DepthStencilState* dss;
			UINT ref;
			ctx->OMGetDepthStencilState(&dss, &ref);
			keep(dss);
			p.numbers.push_back(ref);
			return p;
		}
		// Compares the three lists element by element. This works because Of pushes the same
		// entries in the same order each time; a state added there is compared without further
		// work here.
		bool operator==(const Pipeline&) const = default;
	};

	class Smaa : public ::testing::Test
	{
	protected:
		// Static, because the open takes their addresses and the device stays open across all the
		// tests of the suite.
		static inline int s_window = 0;
		static inline GSPrivRegSet s_regs = {};

		static void SetUpTestSuite()
		{
			QvgsConfig config;
			config.smaa = true;
			ASSERT_NO_FATAL_FAILURE(qvgstest::openOnDevice11(&s_window, &s_regs, kW, kH, config));
			// After the open, which points the log at the host.
			Log::SetHostCallback(LOGLEVEL_INFO, [](LogLevel, ConsoleColour, std::string_view line) {
				std::lock_guard lock(s_logMutex);
				s_log.emplace_back(line);
			});
		}
		static void TearDownTestSuite()
		{
			// The SMAA objects belong to the device, so they are released on the GS thread before
			// it closes. The log callback goes last and still collects what closing logs.
			qvgsRunOnGsThread([] { qvgsReleaseSmaaResources(); });
			qvgstest::closeOnDevice11();
			Log::SetHostCallback(LOGLEVEL_NONE, nullptr);
		}
		void SetUp() override
		{
			// Each test begins with SMAA on and without log lines from the one before, including
			// those the switch itself may cause.
			qvgsSetSmaa(true);
			TakeSmaaLog();
		}

		// A frame of the FXAA pass, sources marked drawn.
		static void Frame(GSTexture* src, GSTexture* dst)
		{
			Device()->DoFXAA(src, dst);
		}
		// Marks the new target as drawn. A source still waiting for its clear would be sent to
		// FXAA instead of SMAA. The caller hands the texture back with Recycle.
		static GSTexture* Target(int w, int h)
		{
			GSTexture* t = g_gs_device->CreateRenderTarget(w, h, GSTexture::Format::Color, false);
			t->SetState(GSTexture::State::Valid);
			return t;
		}
	};
} // namespace

TEST(SmaaShader, EveryMacroSetPassesTheHlslFrontEnd)
{
	// The shell's command -v returns nonzero when the tool is not on the path, and then the test
	// is skipped, not failed.
	if (std::system("command -v glslangValidator >/dev/null 2>&1") != 0)
		TESTSUPPORT_SKIP_WITHOUT_TOOL("glslangValidator is not installed");
	const std::optional<std::string> library = FileUtil::ReadTextFile(std::string(BRONTAL_SOURCE_DIR) + "/shaders/qvgs/SMAA.hlsl");
	ASSERT_TRUE(library);
	const std::string source = qvgsSmaaSource(*library);
	struct Set
	{
		const char *steps, *diag, *corner;
	};
	// Defaults; no diagonals; no corners; short and long searches.
	const Set sets[] = {{nullptr, nullptr, nullptr}, {nullptr, "0", nullptr}, {nullptr, nullptr, "100"}, {"4", "2", "0"}, {"64", "40", "50"}};
	for (const Set& s : sets)
	{
		// A null value unsets its switch, so nothing carries over from the set before: the third
		// set runs with the diagonal default although the second set it to 0.
		for (auto [name, value] : {std::pair{"QVGS_SMAA_STEPS", s.steps}, {"QVGS_SMAA_DIAG", s.diag}, {"QVGS_SMAA_CORNER", s.corner}})
			value ? envsw::set(name, value) : envsw::unset(name);
		// For glslang a bare -D says that the input is HLSL, while -D with a name attached defines
		// a macro; both forms are used here. The automatic mapping supplies the bindings and
		// locations that SPIR-V needs and the source may leave out.
		std::vector<std::string> options = {"-V", "-D", "--auto-map-bindings", "--auto-map-locations"};
		for (const auto& [name, value] : qvgsSmaaMacros(kW, kH, 0.1f))
			options.push_back("-D" + name + "=" + value);
		// One source holds all four entry points, so each is compiled by itself with its stage
		// named: five sets by four entry points make twenty compilations.
		for (auto [entry, stage] : {std::pair{"vs_tri", "vert"}, {"ps_edge", "frag"}, {"ps_weights", "frag"}, {"ps_blend", "frag"}})
		{
			std::vector<std::string> o = options;
			o.insert(o.end(), {"-S", stage, "-e", entry});
			std::vector<uint8_t> spirv;
			std::string errors;
			int status = 0;
			EXPECT_TRUE(GlslangValidator::Compile(source, "hlsl", o, spirv, errors, status))
				<< entry << " with " << (s.steps ? s.steps : "-") << "/" << (s.diag ? s.diag : "-") << "/" << (s.corner ? s.corner : "-")
				<< ":\n" << errors;
		}
	}
	// The environment belongs to the whole process, so a switch left set would change the shaders
	// of later tests.
	for (const char* name : {"QVGS_SMAA_STEPS", "QVGS_SMAA_DIAG", "QVGS_SMAA_CORNER"})
		envsw::unset(name);
}

TEST(SmaaShader, TheSwitchesMakeTheDefinitions)
{
	struct Case
	{
		const char *diag, *corner;
		std::map<std::string, std::string> expect;
		bool noDiag, noCorner;
		const char* steps = nullptr;
		const char* expectSteps = "16";
	};
	// Fractions are cut, so 1.9 diagonal steps become 1. Diagonal detection is disabled at 0
	// steps, which -5 also reaches by clamping. Corner detection is disabled at a rounding of 100,
	// not at 0: the row with -1e30 gives a rounding of 0 and still expects detection on. Search
	// steps are held to 0 through 112, and values that are not finite give the defaults 8, 25 and
	// 16.
	const Case cases[] = {
		{nullptr, nullptr, {{"SMAA_MAX_SEARCH_STEPS_DIAG", "8"}, {"SMAA_CORNER_ROUNDING", "25"}}, false, false},
		{"", "", {{"SMAA_MAX_SEARCH_STEPS_DIAG", "8"}, {"SMAA_CORNER_ROUNDING", "25"}}, false, false},
		{"0", "100", {{"SMAA_MAX_SEARCH_STEPS_DIAG", "0"}, {"SMAA_CORNER_ROUNDING", "100"}}, true, true},
		{"1.9", "99", {{"SMAA_MAX_SEARCH_STEPS_DIAG", "1"}, {"SMAA_CORNER_ROUNDING", "99"}}, false, false},
		// Out of range or not a number: held to the library's range, or unset.
		{"1e30", "-1e30", {{"SMAA_MAX_SEARCH_STEPS_DIAG", "20"}, {"SMAA_CORNER_ROUNDING", "0"}}, false, false, "1e30", "112"},
		{"-5", "1e30", {{"SMAA_MAX_SEARCH_STEPS_DIAG", "0"}, {"SMAA_CORNER_ROUNDING", "100"}}, true, true, "-1e30", "0"},
		{"nan", "inf", {{"SMAA_MAX_SEARCH_STEPS_DIAG", "8"}, {"SMAA_CORNER_ROUNDING", "25"}}, false, false, "-inf", "16"},
	};
	for (const Case& c : cases)
	{
		c.diag ? envsw::set("QVGS_SMAA_DIAG", c.diag) : envsw::unset("QVGS_SMAA_DIAG");
		c.corner ? envsw::set("QVGS_SMAA_CORNER", c.corner) : envsw::unset("QVGS_SMAA_CORNER");
		c.steps ? envsw::set("QVGS_SMAA_STEPS", c.steps) : envsw::unset("QVGS_SMAA_STEPS");
		std::map<std::string, std::string> got;
		for (const auto& [name, value] : qvgsSmaaMacros(kW, kH, 0.05f))
			got[name] = value;
		// Looking up an absent name inserts an empty string, so a missing definition fails as a
		// mismatch. The two disabling definitions are counted instead, because there absence is
		// itself an expected result.
		for (const auto& [name, value] : c.expect)
			EXPECT_EQ(got[name], value) << name << " for " << (c.diag ? c.diag : "unset");
		EXPECT_EQ(got.count("SMAA_DISABLE_DIAG_DETECTION"), c.noDiag ? 1u : 0u);
		EXPECT_EQ(got.count("SMAA_DISABLE_CORNER_DETECTION"), c.noCorner ? 1u : 0u);
		// The metrics are 1/640, 1/448 and then the size itself, written as text with the decimals
		// the shader source will contain.
		EXPECT_EQ(got["SMAA_RT_METRICS"], "float4(0.001562500000, 0.002232142857, 640.0, 448.0)");
		EXPECT_EQ(got["SMAA_THRESHOLD"], "0.0500");
		EXPECT_EQ(got["SMAA_MAX_SEARCH_STEPS"], c.expectSteps);
		EXPECT_EQ(got["SMAA_HLSL_4_1"], "1");
	}
	envsw::unset("QVGS_SMAA_DIAG");
	envsw::unset("QVGS_SMAA_CORNER");
	envsw::unset("QVGS_SMAA_STEPS");
}

TEST(SmaaShader, TheThresholdIsClamped)
{
	const float before = qvgsSmaaThreshold();
	// The order matters for the last pair: NaN leaves the stored value alone, and that is 0.5
	// because infinity was clamped to it just before. The other pairs show the range, 0.02 to 0.5,
	// and one value inside it that passes unchanged.
	for (auto [in, out] : {std::pair{0.01f, 0.02f}, {0.7f, 0.5f}, {0.2f, 0.2f}, {INFINITY, 0.5f}, {NAN, 0.5f}})
	{
		qvgsSetSmaaThreshold(in);
		EXPECT_EQ(qvgsSmaaThreshold(), out) << in << " (not a number keeps what was there)";
	}
	qvgsSetSmaaThreshold(before);
}

TEST_F(Smaa, AFrameRecordsThreePassesAndGivesThePipelineBack)
{
	qvgsRunOnGsThread([] {
		// Without the hook DoFXAA would draw ordinary FXAA, and every check below would be about
		// the wrong pass.
		ASSERT_NE(Device()->GetFXAAReplacement(), nullptr) << "the hook is not installed";
		GSTexture* src = Target(kW, kH);
		GSTexture* dst = Target(kW, kH);
		GSTexture* other = Target(64, 64);
		// The frame must turn this into Valid itself, or the drawn picture would still count as
		// waiting for a clear.
		dst->SetState(GSTexture::State::ClearPending);
		ID3D11DeviceContext* ctx = Device()->GetD3DContext();

		// Something bound everywhere the passes touch.
		ID3D11RenderTargetView* otherRtv = static_cast<GSTexture11*>(other)->GetRenderTargetView();
		ctx->OMSetRenderTargets(1, &otherRtv, nullptr);
		// Bound and empty slots alternate, so the comparison covers giving back a view as well as
		// giving back an empty slot.
		ID3D11ShaderResourceView* srvs[4] = {static_cast<GSTexture11*>(other)->GetShaderResourceView(), nullptr,
			static_cast<GSTexture11*>(other)->GetShaderResourceView(), nullptr};
		ctx->PSSetShaderResources(0, 4, srvs);
		ID3D11SamplerState* samplers[2] = {Device()->GetPointSampler(), Device()->GetLinearSampler()};
		ctx->PSSetSamplers(0, 2, samplers);
		ctx->PSSetShader(Device()->GetConvertShader(0), nullptr, 0);
		// Each field has a different, unusual value, so one that is dropped, swapped or reset to a
		// default shows in the comparison. The blend factor, sample mask, stencil reference and
		// strip topology below serve the same end.
		const D3D11_VIEWPORT vp = {1, 2, 30, 40, 0.25f, 0.75f};
		ctx->RSSetViewports(1, &vp);
		const D3D11_RECT sc = {3, 4, 50, 60};
		ctx->RSSetScissorRects(1, &sc);
		const float factor[4] = {0.5f, 0.25f, 0.125f, 1.0f};
		ctx->OMSetBlendState(Device()->GetConvertBlendState(7), factor, 0x0F0Fu);
		ctx->OMSetDepthStencilState(Device()->GetDATEStencilState(), 3);
		ctx->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
		// Taken after all the binding and before the record is emptied, so that the calls read
		// after the frame are the frame's own.
		const Pipeline before = Pipeline::Of(ctx);
		Calls();

		Frame(src, dst);
		const std::vector<D3D11StandIn::Call> calls = Calls();
		EXPECT_EQ(Pipeline::Of(ctx), before) << "the pipeline was not given back";
		EXPECT_EQ(dst->GetState(), GSTexture::State::Valid);
		EXPECT_TRUE(TakeSmaaLog().empty());

		const std::vector<D3D11StandIn::Call> draws = Named(calls, "Draw");
		ASSERT_EQ(draws.size(), 3u);
		const void* srcSrv = static_cast<GSTexture11*>(src)->GetShaderResourceView();
		const void* dstRtv = static_cast<GSTexture11*>(dst)->GetRenderTargetView();
		for (const auto& d : draws)
		{
			const D3D11StandIn::Pipeline& p = d.pipeline;
			// Three vertices with no layout and no vertex buffer: the vertex shader has to make
			// the one covering triangle from the vertex index alone.
			EXPECT_EQ(d.args[0], 3u);
			EXPECT_EQ(p.topology, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
			EXPECT_EQ(p.layout, nullptr);
			EXPECT_EQ(p.vertex_buffer, nullptr);
			EXPECT_EQ(p.gs, nullptr);
			EXPECT_EQ(p.dsv, nullptr);
			// The small scissor rectangle bound above must be out of the way during the passes and
			// back in place after them.
			EXPECT_EQ(p.scissor_count, 0u);
			EXPECT_EQ(p.viewport.Width, float(kW));
			EXPECT_EQ(p.viewport.Height, float(kH));
			EXPECT_EQ(p.vs, draws[0].pipeline.vs);
			// Asserted, not merely expected, because the samplers are dereferenced next. The
			// recorded pointers are borrowed, so nothing is released here.
			ASSERT_NE(p.sampler, nullptr);
			ASSERT_NE(p.sampler1, nullptr);
			D3D11_SAMPLER_DESC linear, point;
			static_cast<ID3D11SamplerState*>(const_cast<void*>(p.sampler))->GetDesc(&linear);
			static_cast<ID3D11SamplerState*>(const_cast<void*>(p.sampler1))->GetDesc(&point);
			EXPECT_EQ(linear.Filter, D3D11_FILTER_MIN_MAG_LINEAR_MIP_POINT);
			EXPECT_EQ(point.Filter, D3D11_FILTER_MIN_MAG_MIP_POINT);
			EXPECT_EQ(linear.AddressU, D3D11_TEXTURE_ADDRESS_CLAMP);
			D3D11_BLEND_DESC blend;
			static_cast<ID3D11BlendState*>(const_cast<void*>(p.blend))->GetDesc(&blend);
			// With blending off and all four channels written, a pass replaces what its target
			// held; the mixing of neighbours in the third pass happens in the shader.
			EXPECT_EQ(blend.RenderTarget[0].BlendEnable, 0);
			EXPECT_EQ(blend.RenderTarget[0].RenderTargetWriteMask, 0xF);
			D3D11_DEPTH_STENCIL_DESC depth;
			static_cast<ID3D11DepthStencilState*>(const_cast<void*>(p.depth_stencil))->GetDesc(&depth);
			EXPECT_EQ(depth.DepthEnable, 0);
			EXPECT_EQ(depth.StencilEnable, 0);
		}
		EXPECT_NE(draws[0].pipeline.ps, draws[1].pipeline.ps);
		EXPECT_NE(draws[1].pipeline.ps, draws[2].pipeline.ps);

		// Pass 1: the source's edges into a target of its size.
		const D3D11StandIn::Pipeline& edge = draws[0].pipeline;
		EXPECT_EQ(edge.srv[0], srcSrv);
		EXPECT_EQ(edge.srv[1], nullptr);
		const D3D11_TEXTURE2D_DESC edges = DescOfView(edge.rtv[0]);
		EXPECT_EQ(edges.Width, UINT(kW));
		EXPECT_EQ(edges.Height, UINT(kH));
		EXPECT_EQ(edges.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
		// Pass 2: the edges and the two tables into another.
		const D3D11StandIn::Pipeline& weights = draws[1].pipeline;
		// The edges are written through a render target view and read through a shader resource
		// view. Those are different objects, so the textures behind them are compared.
		EXPECT_EQ(D3D11StandIn::ViewResource(weights.srv[0]), D3D11StandIn::ViewResource(edge.rtv[0]));
		const D3D11_TEXTURE2D_DESC area = DescOfView(weights.srv[1]), search = DescOfView(weights.srv[2]);
		EXPECT_EQ(area.Width, 160u);
		EXPECT_EQ(area.Height, 560u);
		EXPECT_EQ(area.Format, DXGI_FORMAT_R8G8_UNORM);
		EXPECT_EQ(area.Usage, D3D11_USAGE_IMMUTABLE);
		EXPECT_EQ(search.Width, 64u);
		EXPECT_EQ(search.Height, 16u);
		EXPECT_EQ(search.Format, DXGI_FORMAT_R8_UNORM);
		// Pass 2 reads the edge texture, and Direct3D 11 does not let a texture be input and
		// target of one draw, so the weights need a target of their own.
		EXPECT_NE(D3D11StandIn::ViewResource(weights.rtv[0]), D3D11StandIn::ViewResource(edge.rtv[0]));
		// The tables carry what their generator computes.
		UINT pitch = 0;
		// The area table has two bytes per texel, so a packed row is 160 * 2 = 320 bytes. The
		// pitch is checked because the comparison of the whole block holds only when rows follow
		// each other without padding.
		const uint8_t* areaBytes = D3D11StandIn::Bytes(D3D11StandIn::ViewResource(weights.srv[1]), 0, &pitch);
		EXPECT_EQ(pitch, 320u);
		EXPECT_TRUE(std::memcmp(areaBytes, SmaaTables::AreaTable().data(), SmaaTables::kAreaBytes) == 0);
		const uint8_t* searchBytes = D3D11StandIn::Bytes(D3D11StandIn::ViewResource(weights.srv[2]), 0, &pitch);
		EXPECT_EQ(pitch, 64u);
		EXPECT_TRUE(std::memcmp(searchBytes, SmaaTables::SearchTable().data(), SmaaTables::kSearchBytes) == 0);
		// Pass 3: the source and the weights into the destination.
		const D3D11StandIn::Pipeline& blendPass = draws[2].pipeline;
		EXPECT_EQ(blendPass.srv[0], srcSrv);
		EXPECT_EQ(D3D11StandIn::ViewResource(blendPass.srv[1]), D3D11StandIn::ViewResource(weights.rtv[0]));
		// Slot 2 held the search table in pass 2 and the test's own view before the frame; neither
		// may remain bound here.
		EXPECT_EQ(blendPass.srv[2], nullptr);
		EXPECT_EQ(blendPass.rtv[0], dstRtv);

		// The two intermediate targets are cleared before they are drawn.
		const std::vector<D3D11StandIn::Call> clears = Named(calls, "ClearRenderTargetView");
		// Exactly two: the destination is not cleared although it was waiting for it, since the
		// third pass covers it entirely. The edge target needs its clear because SMAA's edge
		// detection discards pixels without an edge, which would otherwise keep the last frame's
		// marks.
		ASSERT_EQ(clears.size(), 2u);
		EXPECT_EQ(clears[0].object, edge.rtv[0]);
		EXPECT_EQ(clears[1].object, weights.rtv[0]);

		// The next frame of the same size draws with the same shaders.
		Frame(src, dst);
		// Equal shader addresses show that the second frame reused the compiled shaders.
		const std::vector<D3D11StandIn::Call> again = Named(Calls(), "Draw");
		ASSERT_EQ(again.size(), 3u);
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(again[i].pipeline.ps, draws[i].pipeline.ps) << i;

		g_gs_device->Recycle(src);
		g_gs_device->Recycle(dst);
		g_gs_device->Recycle(other);
	});
}

TEST_F(Smaa, AFailureLatchesOnceAndOffThenOnRetries)
{
	qvgsRunOnGsThread([] {
		GSTexture* src = Target(kW, kH);
		GSTexture* dst = Target(kW, kH);
		// Half the size, 320 by 224, which the SMAA passes do not accept from a 640 by 448 source.
		GSTexture* small = Target(kW / 2, kH / 2);
		const void* smallRtv = static_cast<GSTexture11*>(small)->GetRenderTargetView();
		Calls();

		// Sizes that differ: the ordinary FXAA pass draws, once, into the
		// destination; the failure is latched with one message.
		Frame(src, small);
		std::vector<D3D11StandIn::Call> draws = Named(Calls(), "Draw");
		ASSERT_EQ(draws.size(), 1u);
		EXPECT_EQ(draws[0].pipeline.rtv[0], smallRtv);
		EXPECT_TRUE(qvgsSmaaFailed());
		EXPECT_EQ(TakeSmaaLog(), std::vector<std::string>{"qvgs: SMAA failed, frames pass through unchanged"});

		// From then on a frame of equal sizes is copied through, and the
		// failure is not told again.
		Frame(src, dst);
		std::vector<D3D11StandIn::Call> calls = Calls();
		EXPECT_TRUE(Named(calls, "Draw").empty());
		const std::vector<D3D11StandIn::Call> copies = Named(calls, "CopyResource");
		ASSERT_EQ(copies.size(), 1u);
		// For a copy the recorded object is the destination texture. CopyResource demands equal
		// sizes, so the frame with the small target below goes to FXAA even while the failure is
		// latched.
		EXPECT_EQ(copies[0].object, static_cast<GSTexture11*>(dst)->GetD3DTexture());
		Frame(src, small);
		EXPECT_EQ(Named(Calls(), "Draw").size(), 1u);
		EXPECT_TRUE(TakeSmaaLog().empty());

		// Off and on again: SMAA runs.
		qvgsSetSmaa(false);
		Frame(src, dst);
		EXPECT_EQ(Named(Calls(), "Draw").size(), 1u) << "off runs the ordinary FXAA pass";
		qvgsSetSmaa(true);
		// Already cleared by the switching, before any frame has run.
		EXPECT_FALSE(qvgsSmaaFailed());
		Frame(src, dst);
		EXPECT_EQ(Named(Calls(), "Draw").size(), 3u);

		// A source still waiting for its clear goes to FXAA and latches nothing.
		src->SetState(GSTexture::State::ClearPending);
		Frame(src, dst);
		EXPECT_FALSE(qvgsSmaaFailed());
		EXPECT_TRUE(TakeSmaaLog().empty());
		// Back to drawn before the texture is recycled, and the record is emptied for the next
		// test.
		src->SetState(GSTexture::State::Valid);
		Calls();

		g_gs_device->Recycle(src);
		g_gs_device->Recycle(dst);
		g_gs_device->Recycle(small);
	});
}

TEST_F(Smaa, AFailedPreparationIsMadeWholeOnTheNextTry)
{
	qvgsRunOnGsThread([] {
		GSTexture* src = Target(kW, kH);
		GSTexture* dst = Target(kW, kH);
		// Earlier tests may have left everything prepared. Releasing it forces the next frame to
		// create the objects again, so that there is a creation to fail.
		qvgsReleaseSmaaResources();
		// The area table and its view are made, the search table is not.
		D3D11StandIn::FailNextCreations(Device()->GetD3DDevice(), 1, 2);
		Frame(src, dst);
		EXPECT_TRUE(qvgsSmaaFailed());
		Calls();
		// Without switching off and on the failure stays latched, and the frame below would be
		// copied with no draw at all.
		qvgsSetSmaa(false);
		qvgsSetSmaa(true);
		Frame(src, dst);
		const std::vector<D3D11StandIn::Call> draws = Named(Calls(), "Draw");
		ASSERT_EQ(draws.size(), 3u);
		// A preparation that took the area table's presence for a finished job would leave this
		// slot empty.
		EXPECT_NE(draws[1].pipeline.srv[2], nullptr) << "the search table is missing";
		EXPECT_NE(draws[1].pipeline.sampler, nullptr);
		EXPECT_NE(draws[1].pipeline.blend, nullptr);

		// A missing library fails the preparation with its path.
		qvgsReleaseSmaaResources();
		const std::string resources = EmuHost::GetResourcesFolder();
		EmuHost::SetResourcesFolder(std::string(BRONTAL_BINARY_DIR) + "/no-such-folder");
		// Drops the message of the failure provoked above, so that the count below sees only what
		// the missing library logs.
		TakeSmaaLog();
		EXPECT_FALSE(qvgsSmaaPrepare(Device()->GetD3DDevice(), kW, kH));
		// Put back before the assertions, because a failed one leaves the lambda at once and later
		// tests would look in the wrong folder.
		EmuHost::SetResourcesFolder(resources);
		const std::vector<std::string> log = TakeSmaaLog();
		ASSERT_EQ(log.size(), 1u);
		EXPECT_NE(log[0].find("no-such-folder/shaders/qvgs/SMAA.hlsl is missing"), std::string::npos) << log[0];
		EXPECT_TRUE(qvgsSmaaPrepare(Device()->GetD3DDevice(), kW, kH));
		Calls();

		g_gs_device->Recycle(src);
		g_gs_device->Recycle(dst);
	});
}

TEST_F(Smaa, TheThresholdAndItsSwitchRebuildTheShaders)
{
	qvgsRunOnGsThread([] {
		GSTexture* src = Target(kW, kH);
		GSTexture* dst = Target(kW, kH);
		// Each shader seen is held, so that a rebuilt one cannot take its address.
		std::vector<IUnknown*> held;
		// Draws a frame and returns the pixel shader of its first pass, or null when the frame did
		// not take the three SMAA passes. The reference added here is given back at the end of the
		// test.
		auto edgeShader = [&]() -> const void* {
			Frame(src, dst);
			const std::vector<D3D11StandIn::Call> draws = Named(Calls(), "Draw");
			if (draws.size() != 3)
				return nullptr;
			IUnknown* ps = static_cast<ID3D11PixelShader*>(const_cast<void*>(draws[0].pipeline.ps));
			ps->AddRef();
			held.push_back(ps);
			return ps;
		};
		const float before = qvgsSmaaThreshold();
		qvgsSetSmaaThreshold(0.1f);
		const void* first = edgeShader();
		ASSERT_NE(first, nullptr);
		// "0" leaves the stored threshold in force.
		envsw::set("QVGS_SMAA_THRESHOLD", "0");
		EXPECT_EQ(edgeShader(), first);
		envsw::set("QVGS_SMAA_THRESHOLD", "0.05");
		// The switch wins over the stored 0.1 without a call to the setter, so it has to be looked
		// at again on each frame.
		const void* overridden = edgeShader();
		EXPECT_NE(overridden, first);
		envsw::unset("QVGS_SMAA_THRESHOLD");
		// The stored value now equals what the switch said. The threshold in force stays 0.05
		// although its origin changed, so the shaders must be kept.
		qvgsSetSmaaThreshold(0.05f);
		EXPECT_EQ(edgeShader(), overridden) << "the same threshold compiled again";
		qvgsSetSmaaThreshold(before);
		for (IUnknown* o : held)
			o->Release();
		g_gs_device->Recycle(src);
		g_gs_device->Recycle(dst);
	});
}
