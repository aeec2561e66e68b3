// The on-disk cache: a warm start compiles and builds nothing, damaged or
// old indexes start their pair anew, and a pipeline blob the driver refuses
// is rebuilt into fresh files.

#include "GS/Renderers/DX12/D3D12PipelineBuilders.h"
#include "GS/Renderers/DX12/D3D12ShaderCache.h"

#include "GS/Util/GSConfig.h"
#include "GS/Renderers/Common/EmuHost.h"
#include "tests/GS/Renderers/DX12/D3D12Fixture.h"
#include "tests/support/LogSink.h"
#include "tests/support/ToolSkip.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace
{
	using d3d12test::DeviceTest;

	// Each Warm call compiles this one text with the same entry point, so a later call asks for
	// the shader an earlier one stored. Its single float2 input is what the one input element in
	// Warm describes.
	constexpr const char* kVS = "float4 main(float2 p : POSITION) : SV_Position { return float4(p, 0.0, 1.0); }\n";

	// Gives each test an open device, a root signature and a private cache folder. The tests open
	// and close their own D3D12ShaderCache objects on that folder.
	class ShaderCacheTest : public DeviceTest
	{
	protected:
		void SetUp() override
		{
			DeviceTest::SetUp();
			if (std::system("glslangValidator --version >/dev/null 2>&1") != 0)
				TESTSUPPORT_SKIP_WITHOUT_TOOL("glslangValidator (glslang-tools)");
			m_saved_folder = EmuHost::GetCacheFolder();
			m_saved_config = GSConfig;
			// The process id keeps test processes that run side by side out of each other's
			// folder. A leftover folder from an earlier process with the same id is removed before
			// use.
			m_dir = (std::filesystem::temp_directory_path() / ("brontal_d3d12cache_" + std::to_string(getpid()))).string();
			std::filesystem::remove_all(m_dir);
			std::filesystem::create_directories(m_dir);
			EmuHost::SetCacheFolder(m_dir);
			Open();
			m_rs = Signature();
		}
		void TearDown() override
		{
			// The root signature is released before the base fixture is torn down, so it does not
			// outlive that step.
			m_rs.reset();
			// m_dir is set only after the folder and the config were saved, so a non-empty value
			// means there is something to restore.
			if (!m_dir.empty())
			{
				std::filesystem::remove_all(m_dir);
				EmuHost::SetCacheFolder(m_saved_folder);
				GSConfig = m_saved_config;
			}
			DeviceTest::TearDown();
		}
		ComPtr<ID3D12RootSignature> Signature()
		{
			// D3D12 refuses a pipeline with input elements if its root signature does not allow an
			// input layout, and Warm declares one element.
			D3D12RootSignatureBuilder b;
			b.AllowInputLayout();
			return b.Create();
		}
		std::string Path(const char* name) const { return m_dir + "/" + name; }

		// One shader and one pipeline through the cache; returns the pipeline.
		ComPtr<ID3D12PipelineState> Warm(D3D12ShaderCache& cache)
		{
			ComPtr<ID3DBlob> vs = cache.GetShaderBlob(D3D12ShaderCache::EntryType::VertexShader, kVS, nullptr, "main");
			EXPECT_TRUE(vs);
			// ASSERT_TRUE can only be used in a function returning void, so the null check is
			// written out. The null pipeline returned here fails the check the caller puts around
			// Warm.
			if (!vs)
				return {};
			D3D12GraphicsPipelineBuilder b;
			b.SetRootSignature(m_rs.get());
			b.SetVertexShader(vs.get());
			b.AddInputElement("POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0);
			b.SetTopologyType(D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE);
			b.SetSolidNoCull();
			b.SetDepthDisabled();
			b.SetBlendDisabled();
			b.SetRenderTargetFormat(0, DXGI_FORMAT_R8G8B8A8_UNORM);
			return b.Create(m_dev->GetDevice(), cache);
		}

		std::string m_dir, m_saved_folder;
		GSOptions m_saved_config;
		ComPtr<ID3D12RootSignature> m_rs;
	};

	TEST_F(ShaderCacheTest, WarmStartCompilesAndBuildsNothing)
	{
		{
			// The cache lives in its own block so that it is closed before the second one opens;
			// the second can then know the entries only from disk.
			D3D12ShaderCache cache;
			ASSERT_TRUE(cache.Open(0x60, false));
			ASSERT_TRUE(Warm(cache));
			EXPECT_EQ(cache.GetShaderEntryCount(), 1u);
			EXPECT_EQ(cache.GetPipelineEntryCount(), 1u);
		}
		// 6.0 shares the 5.1 files.
		EXPECT_TRUE(std::filesystem::exists(Path("d3d12_shaders_sm51.idx")));
		EXPECT_TRUE(std::filesystem::exists(Path("d3d12_pipelines_sm51.bin")));
		// Taken and dropped, so that the counts read at the end cover the second run alone.
		D3D12StandIn::TakePipelineCounts();
		const auto compiles = D3D::GetCompileStats().count;
		{
			D3D12ShaderCache cache;
			ASSERT_TRUE(cache.Open(0x51, false));
			EXPECT_EQ(cache.GetShaderEntryCount(), 1u);
			ASSERT_TRUE(Warm(cache));
		}
		EXPECT_EQ(D3D::GetCompileStats().count, compiles);
		const auto counts = D3D12StandIn::TakePipelineCounts();
		// The warm run still creates a pipeline object, but from the stored blob: one created, and
		// that same one from the cache.
		EXPECT_EQ(counts.created, 1u);
		EXPECT_EQ(counts.from_cache, 1u);
	}

	TEST_F(ShaderCacheTest, RefusedPipelineBlobIsRebuiltIntoFreshFiles)
	{
		{
			D3D12ShaderCache cache;
			ASSERT_TRUE(cache.Open(0x65, true));
			ASSERT_TRUE(Warm(cache));
		}
		D3D12StandIn::SetDriverVersion(2);
		testsupport::LogSink log;
		D3D12ShaderCache cache;
		ASSERT_TRUE(cache.Open(0x65, true));
		ASSERT_TRUE(Warm(cache));
		EXPECT_NE((log.warnings() + log.info()).find("Invalidating cache."), std::string::npos);
		EXPECT_EQ(cache.GetPipelineEntryCount(), 1u);
		// A 4-byte version and one 64-byte entry make 68 bytes. Appending to the old index instead
		// would have given 4 + 2 * 64 = 132.
		EXPECT_EQ(std::filesystem::file_size(Path("d3d12_pipelines_sm65_debug.idx")), 4u + 64u);
	}

	TEST_F(ShaderCacheTest, DamagedIndexesStartTheirPairAnew)
	{
		{
			D3D12ShaderCache cache;
			ASSERT_TRUE(cache.Open(0x51, false));
			ASSERT_TRUE(Warm(cache));
		}
		const std::string idx = Path("d3d12_shaders_sm51.idx");
		const u64 blob_size = std::filesystem::file_size(Path("d3d12_shaders_sm51.bin"));
		auto patch_entry = [&](u32 offset, u32 size) {
			// Opening for both in and out keeps the existing contents; out alone would truncate
			// the index.
			std::fstream f(idx, std::ios::in | std::ios::out | std::ios::binary);
			// The first entry follows the 4-byte version, and its blob offset lies 56 bytes into
			// it, at file position 60. The size follows at 64.
			f.seekp(4 + 56);
			f.write(reinterpret_cast<const char*>(&offset), 4);
			f.write(reinterpret_cast<const char*>(&size), 4);
		};
		// offset + size = the blob size is accepted.
		patch_entry(0, static_cast<u32>(blob_size));
		{
			D3D12ShaderCache cache;
			ASSERT_TRUE(cache.Open(0x51, false));
			EXPECT_EQ(cache.GetShaderEntryCount(), 1u);
		}
		// One byte more, and an offset whose 32-bit sum with the size wraps, reject the index.
		for (const auto& [offset, size] : {std::pair<u32, u32>{1, static_cast<u32>(blob_size)}, {0xffffffffu, 2u}})
		{
			// The first pair ends at blob_size + 1. In the second, 0xffffffff + 2 is 1 in 32 bits,
			// which a 32-bit check would take for in range.
			patch_entry(offset, size);
			testsupport::LogSink log;
			D3D12ShaderCache cache;
			ASSERT_TRUE(cache.Open(0x51, false));
			EXPECT_EQ(cache.GetShaderEntryCount(), 0u);
			EXPECT_NE((log.warnings() + log.info()).find("corrupt file?"), std::string::npos);
			// Only the 4-byte version is left, so the rejected entry is gone from the file as well
			// as from memory.
			EXPECT_EQ(std::filesystem::file_size(idx), 4u);
			// Closed first, so that one cache at a time has the pair of files open.
			cache.Close();
			// Put an entry back for the next case.
			D3D12ShaderCache again;
			ASSERT_TRUE(again.Open(0x51, false));
			ASSERT_TRUE(Warm(again));
		}

		// Version 117: both files removed and made again, empty.
		{
			// Only the first 4 bytes change. The entry put back by the last loop pass is intact,
			// so the version alone must cause the reset.
			std::fstream f(idx, std::ios::in | std::ios::out | std::ios::binary);
			const u32 old = 117;
			f.write(reinterpret_cast<const char*>(&old), 4);
		}
		testsupport::LogSink log;
		D3D12ShaderCache cache;
		ASSERT_TRUE(cache.Open(0x51, false));
		EXPECT_EQ(cache.GetShaderEntryCount(), 0u);
		EXPECT_EQ(std::filesystem::file_size(idx), 4u);
		EXPECT_EQ(std::filesystem::file_size(Path("d3d12_shaders_sm51.bin")), 0u);
		EXPECT_NE((log.warnings() + log.info()).find("Bad file version"), std::string::npos);
	}

	TEST_F(ShaderCacheTest, DisabledCacheOpensWithoutFiles)
	{
		// SetUp saved the config before this change, and TearDown puts it back.
		GSConfig.DisableShaderCache = true;
		D3D12ShaderCache cache;
		ASSERT_TRUE(cache.Open(0x51, false));
		EXPECT_FALSE(cache.HasShaderFiles());
		EXPECT_TRUE(Warm(cache));
		// SetUp made the folder empty, so this also covers the compile and the pipeline build in
		// Warm: neither left a file.
		EXPECT_TRUE(std::filesystem::is_empty(m_dir));
	}
} // namespace
