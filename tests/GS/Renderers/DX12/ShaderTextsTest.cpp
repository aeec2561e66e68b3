// The two shader sets side by side: the HLSL texts of this device and the
// GLSL texts of the Vulkan device offer the same entries, and every shader
// this device compiles (glslang's HLSL front end) is valid SPIR-V.

#include "GS/Renderers/DX11/ConvertShaderTable.h"
#include "GS/Renderers/DX12/GSTexture12.h"
#include "common/FileUtil.h"
#include "tests/GS/Renderers/DX12/D3D12Fixture.h"

#include <cstdio>
#include <fstream>
#include <regex>

namespace
{
	// Paths are taken from the source root. A file that cannot be read records a failure with its
	// name and yields an empty text, so the caller goes on and reports the entries it lacks.
	std::string Text(const char* file)
	{
		const std::optional<std::string> t = FileUtil::ReadTextFile(std::string(BRONTAL_SOURCE_DIR) + "/" + file);
		EXPECT_TRUE(t.has_value()) << file;
		return t.value_or("");
	}

	// The name goes into the pattern unescaped, so it must be a plain identifier. The word
	// boundary and the bracket make the match whole: "ps_main" is not found in "ps_main0(" nor in
	// "vs_ps_main(".
	bool Defines(const std::string& text, const std::string& function)
	{
		return std::regex_search(text, std::regex("\\b" + function + "\\s*\\("));
	}

	struct Pair
	{
		const char* hlsl;
		const char* glsl;
		std::vector<std::string> entries;
	};

	// The names come from the device's own table, so a new enumerator before Count is checked
	// without a change here. The four primitive-ID setup entries are added by number, as
	// ps_primid_image_init_0 to _3.
	std::vector<std::string> ConvertEntries()
	{
		std::vector<std::string> e;
		for (u32 i = 0; i < static_cast<u32>(ShaderConvert::Count); i++)
			e.emplace_back(ShaderConvertEntryName(static_cast<ShaderConvert>(i)));
		for (int i = 0; i < 4; i++)
			e.push_back("ps_primid_image_init_" + std::to_string(i));
		return e;
	}

	std::vector<std::string> PresentEntries()
	{
		std::vector<std::string> e;
		for (u32 i = 0; i < static_cast<u32>(DisplayShader::Count); i++)
			e.emplace_back(DisplayShaderEntryName(static_cast<DisplayShader>(i)));
		return e;
	}

	TEST(ShaderTexts, BothSetsOfferEveryEntryTheDevicesName)
	{
		const Pair pairs[] = {
			{"shaders/dx11/convert.fx", "shaders/vulkan/convert.glsl", ConvertEntries()},
			{"shaders/dx11/present.fx", "shaders/vulkan/present.glsl", PresentEntries()},
			{"shaders/dx11/interlace.fx", "shaders/vulkan/interlace.glsl", {"ps_main0", "ps_main1", "ps_main2", "ps_main3", "ps_main4"}},
			{"shaders/dx11/merge.fx", "shaders/vulkan/merge.glsl", {"ps_main0", "ps_main1"}},
			{"shaders/dx11/imgui.fx", "shaders/vulkan/imgui.glsl", {"vs_main", "ps_main"}},
		};
		for (const Pair& p : pairs)
		{
			const std::string hlsl = Text(p.hlsl), glsl = Text(p.glsl);
			for (const std::string& e : p.entries)
			{
				EXPECT_TRUE(Defines(hlsl, e)) << p.hlsl << " lacks " << e;
				EXPECT_TRUE(Defines(glsl, e)) << p.glsl << " lacks " << e;
			}
		}
		// The TFX, shade boost and FXAA texts are checked on the HLSL side alone.
		const std::string tfx = Text("shaders/dx11/tfx.fx");
		for (const char* e : {"vs_main", "vs_main_expand", "ps_main"})
			EXPECT_TRUE(Defines(tfx, e)) << e;
		for (const char* f : {"shaders/dx11/shadeboost.fx", "shaders/common/fxaa.fx"})
			EXPECT_TRUE(Defines(Text(f), "ps_main")) << f;
	}

	class CompiledShaders : public d3d12test::DeviceTest
	{
	};

	// The utility set compiled at creation and TFX shaders of varied keys,
	// read back from the shader cache's blob file and run through spirv-val.
	TEST_F(CompiledShaders, EveryHLSLEntryAndMacroSetIsValidSPIRV)
	{
		// The tool is looked for before a device is opened, as the blobs could not be judged
		// without it.
		if (std::system("command -v spirv-val >/dev/null") != 0)
			TESTSUPPORT_SKIP_WITHOUT_TOOL("spirv-val (spirv-tools)");
		OpenFull();
		using PS = GSDevice12::PipelineSelector;
		struct Key
		{
			const char* what;
			// A plain function pointer, so the lambdas in the table may not capture anything.
			void (*set)(PS&);
		};
		const Key keys[] = {
			{"flat", [](PS&) {}},
			{"textured, alpha test failing to depth only", [](PS& p) { p.ps.tfx = 0, p.ps.atst = 2, p.ps.afail = 2, p.vs.tme = 1; }},
			{"shader blend reading the target", [](PS& p) { p.ps.blend_a = 0, p.ps.blend_b = 1, p.ps.blend_d = 1, p.ps.tex_is_fb = 1; }},
			{"primitive-ID setup", [](PS& p) { p.ps.date = 1; }},
			{"primitive-ID main", [](PS& p) { p.ps.date = 3; }},
			{"colour clip, dither, fog", [](PS& p) { p.ps.colclip_hw = 1, p.ps.dither = 1, p.ps.fog = 1, p.ps.iip = 1, p.vs.iip = 1; }},
			{"depth test in the shader", [](PS& p) { p.ps.ztst = 2, p.ps.zclamp = 1; }},
			{"ordered views", [](PS& p) { p.ps.rov_color = 1, p.ps.rov_depth = 1, p.flags &= ~(PS::kRenderTarget | PS::kDepthStencil); }},
			{"sprite expansion", [](PS& p) { p.vs.expand = static_cast<u8>(GSDrawConfig::VSExpand::Sprite); }},
			{"line expansion", [](PS& p) { p.vs.expand = static_cast<u8>(GSDrawConfig::VSExpand::Line); }},
		};
		for (const Key& k : keys)
		{
			// A fresh selector for each key, with both targets bound, lets a case state just its
			// differences. "ordered views" relies on this order, as it clears the two target flags
			// set here.
			PS p;
			p.ps.tfx = 4;
			p.flags = 2 | PS::kRenderTarget | PS::kDepthStencil;
			k.set(p);
			EXPECT_TRUE(m_dev->BindDrawPipeline(p)) << k.what;
		}
		// The name has to be taken while the device exists. The files are opened after it is gone,
		// so they are read as the device left them.
		const std::string base = m_dev->GetShaderCache().GetCacheBaseFileName("shaders");
		m_dev->Destroy();
		m_dev.reset();

		std::ifstream index(base + ".idx", std::ios::binary), blobs(base + ".bin", std::ios::binary);
		ASSERT_TRUE(index && blobs);
		// The index opens with a four-byte version, read here to step over it; the entries follow
		// back to back.
		u32 version = 0;
		index.read(reinterpret_cast<char*>(&version), 4);
		struct Entry
		{
			D3D12ShaderCache::IndexKey key;
			u32 offset, size;
		} e;
		// Entries are read straight into the struct, so its size must be the record's size in the
		// file. One changed field or some padding would shift each later entry.
		static_assert(sizeof(Entry) == 64);
		// The process number keeps test processes running side by side apart. Each blob overwrites
		// the one before.
		const std::string spv = (std::filesystem::temp_directory_path() / ("brontal_d3d12_" + std::to_string(getpid()) + ".spv")).string();
		size_t checked = 0;
		while (index.read(reinterpret_cast<char*>(&e), sizeof(e)))
		{
			std::vector<char> blob(e.size);
			blobs.seekg(e.offset);
			ASSERT_TRUE(blobs.read(blob.data(), e.size));
			// SPIR-V opens with this magic number. Another value means that the offset does not
			// point at a module, and the test stops there.
			u32 magic = 0;
			std::memcpy(&magic, blob.data(), 4);
			ASSERT_EQ(magic, 0x07230203u) << "entry at " << e.offset;
			// The temporary stream closes at the end of the statement, so the blob is on disk
			// before spirv-val opens it.
			std::ofstream(spv, std::ios::binary).write(blob.data(), static_cast<std::streamsize>(blob.size()));
			std::string out;
			FILE* p = popen(("spirv-val --target-env vulkan1.1 '" + spv + "' 2>&1").c_str(), "r");
			char buf[512];
			while (p && std::fgets(buf, sizeof(buf), p))
				out += buf;
			// A pipe that could not be opened counts as -1 and fails like a non-zero exit status.
			EXPECT_EQ(p ? pclose(p) : -1, 0) << "blob at " << e.offset << ": " << out;
			checked++;
		}
		std::filesystem::remove(spv);
		// The conversions alone are more than this.
		EXPECT_GT(checked, 80u);
	}
} // namespace
