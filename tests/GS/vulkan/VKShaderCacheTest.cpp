/*
 * Tests the on-disk shader cache through whole start and stop cycles on a real device. The fixture
 * gives the cache a private folder, and Warm fills it with one vertex and one fragment shader. A
 * typical test then shuts the cache down, inspects or damages its files, starts it again and
 * judges the outcome by the compile count, the index size and the log. Shutdown comes before the
 * files are read or replaced in most of these cycles, and the compile count carries on across
 * restarts, so a rise after a restart means a shader was not served from disk.
 */
#include "VulkanTestSupport.h"

#include "GS/Util/GSConfig.h"
#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Vulkan/VKShaderCache.h"

#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

// POSIX leaves this declaration to the program. It passes the test's own environment on to the
// spawned tool.
extern char** environ;

namespace
{
	constexpr const char* VertexSource = "#version 450\nlayout(location=0) in vec2 p;\nvoid main(){gl_Position=vec4(p,0,1);}\n";
	constexpr const char* FragmentSource = "#version 450\nlayout(location=0) out vec4 c;\nvoid main(){c=vec4(1,0,0,1);}\n";

	// Runs a tool found through PATH and returns true only if it started, exited normally and gave
	// status 0. A missing tool therefore gives false, which lets a call with --version serve as a
	// check that it is installed.
	bool RunTool(std::vector<std::string> args)
	{
		// The pointers lead into the strings of args, which is a by-value copy and so stays alive
		// and writable until the child has finished. The list must end in a null pointer.
		std::vector<char*> argv;
		for (std::string& a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		pid_t pid;
		if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
			return false;
		int ws = 0;
		waitpid(pid, &ws, 0);
		return WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
	}

	std::vector<uint8_t> ReadFile(const std::string& path)
	{
		// A file that is missing or cannot be opened reads as an empty vector, not as an error.
		std::ifstream f(path, std::ios::binary);
		return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	}
	void WriteFile(const std::string& path, const std::vector<uint8_t>& data)
	{
		// The old content is dropped, so a shorter file leaves no tail behind. The temporary
		// stream closes at the end of the statement, before the cache can open the file.
		std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data.data()), data.size());
	}

	class VKShaderCacheLavapipe : public vktest::VulkanInstanceTest
	{
	protected:
		void SetUp() override
		{
			vktest::VulkanInstanceTest::SetUp();
			if (IsSkipped() || HasFatalFailure())
				return;
			if (!RunTool({"glslangValidator", "--version"}))
				TESTSUPPORT_SKIP_WITHOUT_TOOL("glslangValidator (glslang-tools)");
			CreateDevice();
			saved_folder = EmuHost::GetCacheFolder();
			saved_config = GSConfig;
			// The process id keeps test programs running at the same time apart. Removing the
			// folder first clears anything left by an earlier run with the same id.
			dir = (std::filesystem::temp_directory_path() / ("brontal_vkcache_" + std::to_string(getpid()))).string();
			std::filesystem::remove_all(dir);
			std::filesystem::create_directories(dir);
			EmuHost::SetCacheFolder(dir);
			index_path = dir + "/vulkan_shaders.idx";
			blob_path = dir + "/vulkan_shaders.bin";
			pipeline_path = dir + "/vulkan_pipelines.bin";
		}
		void TearDown() override
		{
			// Runs even if the test has already shut the cache down or SetUp stopped early. It has
			// to come before the folder is removed and before the base class tears down.
			VKShaderCache::Shutdown();
			// An empty dir means SetUp stopped before saving the folder and the options, so there
			// is nothing to restore.
			if (!dir.empty())
			{
				std::filesystem::remove_all(dir);
				EmuHost::SetCacheFolder(saved_folder);
				GSConfig = saved_config;
			}
			vktest::VulkanInstanceTest::TearDown();
		}

		// Starts the cache and compiles both shaders through it.
		void Warm()
		{
			VKShaderCache::Initialize(setup.device, setup.device_properties, false);
			for (bool fragment : {false, true})
			{
				VkShaderModule m = fragment ? VKShaderCache::Get()->FragmentShaderModule(FragmentSource)
											: VKShaderCache::Get()->VertexShaderModule(VertexSource);
				ASSERT_NE(m, VK_NULL_HANDLE);
				// The caller owns the module. Destroying it does not affect the cache, which
				// answers later requests from its stored SPIR-V.
				vkDestroyShaderModule(setup.device, m, nullptr);
			}
		}

		std::string dir, index_path, blob_path, pipeline_path, saved_folder;
		GSOptions saved_config;
	};

	TEST_F(VKShaderCacheLavapipe, WarmStartNeverCompilesAndBlobsValidate)
	{
		Warm();
		EXPECT_EQ(VKShaderCache::Get()->GetIndexSize(), 2u);
		VKShaderCache::Shutdown();
		EXPECT_TRUE(std::filesystem::exists(pipeline_path));
		// A 36-byte header is followed by one fixed-size entry for each shader.
		EXPECT_EQ(std::filesystem::file_size(index_path), 36u + 2 * sizeof(VKShaderCache::IndexEntry));

		const uint32_t compiles = VKShaderCache::GetCompileCount();
		// The capture must start before Warm, since the line about the entries read is logged
		// while the cache starts.
		vktest::LogCapture log;
		Warm();
		EXPECT_EQ(VKShaderCache::GetCompileCount(), compiles);
		EXPECT_EQ(log.Count("Read 2 entries from"), 1u);

		// Every stored blob is valid SPIR-V for Vulkan.
		const std::vector<uint8_t> index = ReadFile(index_path), blobs = ReadFile(blob_path);
		for (size_t off = 36; off + sizeof(VKShaderCache::IndexEntry) <= index.size(); off += sizeof(VKShaderCache::IndexEntry))
		{
			VKShaderCache::IndexEntry e;
			std::memcpy(&e, &index[off], sizeof(e));
			// The sum is done in 64 bits, so a large offset cannot wrap round and pass. blob_size
			// counts 32-bit words, hence the factor of 4.
			ASSERT_LE(uint64_t{e.file_offset} + e.blob_size * 4ull, blobs.size());
			const std::string spv = dir + "/blob.spv";
			WriteFile(spv, std::vector<uint8_t>(blobs.begin() + e.file_offset, blobs.begin() + e.file_offset + e.blob_size * 4));
			if (!RunTool({"spirv-val", "--version"}))
				TESTSUPPORT_SKIP_WITHOUT_TOOL("spirv-val (spirv-tools)");
			EXPECT_TRUE(RunTool({"spirv-val", "--target-env", "vulkan1.1", spv}));
		}

		// The same text as another stage is another entry.
		VkShaderModule m = VKShaderCache::Get()->ComputeShaderModule("#version 450\nlayout(local_size_x=1) in;\nvoid main(){}\n");
		ASSERT_NE(m, VK_NULL_HANDLE);
		vkDestroyShaderModule(setup.device, m, nullptr);
		// The two entries read from disk and the new compute shader make three.
		EXPECT_EQ(VKShaderCache::Get()->GetIndexSize(), 3u);
	}

	TEST_F(VKShaderCacheLavapipe, DamagedIndexesStartAnew)
	{
		Warm();
		VKShaderCache::Shutdown();
		const std::vector<uint8_t> good_index = ReadFile(index_path), good_blobs = ReadFile(blob_path);

		struct Case
		{
			const char* what;
			std::function<void(std::vector<uint8_t>& index, std::vector<uint8_t>& blobs)> damage;
			const char* log;
		};
		// The first four cases spoil the header and the others an entry or its blob. One bad entry
		// is enough to drop the whole index, including entries that are still good.
		const Case cases[] = {
			{"version 117", [](auto& idx, auto&) { idx[0] = 117; }, "Bad file/data version in"},
			{"version 118, whose entries carry no blob hash", [](auto& idx, auto&) { idx[0] = 118; }, "Bad file/data version in"},
			{"foreign vendor", [](auto& idx, auto&) { idx[12] ^= 0x5A; }, "Incorrect vendor ID"},
			{"foreign UUID", [](auto& idx, auto&) { idx[20] ^= 0x01; }, "Incorrect UUID"},
			{"blob one word short", [](auto&, auto& blobs) { blobs.resize(blobs.size() - 4); }, "Failed to read entry from"},
			{"truncated blob", [](auto&, auto& blobs) { blobs.resize(blobs.size() / 2); }, "Failed to read entry from"},
			{"entry offset near 4 GiB", [](auto& idx, auto&) {
				 // With this offset a bounds check in 32 bits would wrap: 0xFFFFFFF0 + 16 gives 0,
				 // which looks as if it lies inside the file.
				 const uint32_t off = 0xFFFFFFF0u;
				 std::memcpy(&idx[36 + 24], &off, 4);
			 }, "Failed to read entry from"},
			{"half an entry", [](auto& idx, auto&) { idx.resize(idx.size() - 16); }, "Failed to read entry from"},
		};
		for (const Case& c : cases)
		{
			// Each case starts from fresh copies of the good files, because the previous one left
			// them emptied.
			std::vector<uint8_t> idx = good_index, blobs = good_blobs;
			c.damage(idx, blobs);
			WriteFile(index_path, idx);
			WriteFile(blob_path, blobs);
			vktest::LogCapture log;
			VKShaderCache::Initialize(setup.device, setup.device_properties, false);
			EXPECT_EQ(log.Count(c.log), 1u) << c.what;
			EXPECT_EQ(VKShaderCache::Get()->GetIndexSize(), 0u) << c.what;
			EXPECT_TRUE(VKShaderCache::Get()->HasCacheFiles()) << c.what;
			VKShaderCache::Shutdown();
			// Only a new header remains, and the blob file is cut to nothing along with the index,
			// so no old blob is left without an entry.
			EXPECT_EQ(std::filesystem::file_size(index_path), 36u) << c.what;
			EXPECT_EQ(std::filesystem::file_size(blob_path), 0u) << c.what;
		}

		// A repeated key keeps its first location.
		std::vector<uint8_t> idx = good_index;
		// The range comes from good_index because a vector may not insert a range of its own
		// elements. The file now holds three entries, of which two have different keys.
		idx.insert(idx.end(), good_index.begin() + 36, good_index.begin() + 36 + sizeof(VKShaderCache::IndexEntry));
		std::memcpy(&idx[idx.size() - 16], "\0\0\0\0", 4); // its blob offset
		WriteFile(index_path, idx);
		WriteFile(blob_path, good_blobs);
		VKShaderCache::Initialize(setup.device, setup.device_properties, false);
		EXPECT_EQ(VKShaderCache::Get()->GetIndexSize(), 2u);
		const uint32_t compiles = VKShaderCache::GetCompileCount();
		VkShaderModule m = VKShaderCache::Get()->VertexShaderModule(VertexSource);
		EXPECT_NE(m, VK_NULL_HANDLE);
		vkDestroyShaderModule(setup.device, m, nullptr);
		EXPECT_EQ(VKShaderCache::GetCompileCount(), compiles);
	}

	TEST_F(VKShaderCacheLavapipe, PipelineCacheRewrittenWhenContentChangesAtEqualSize)
	{
		Warm();
		VKShaderCache::Shutdown();
		std::vector<uint8_t> data = ReadFile(pipeline_path);
		// A Vulkan pipeline cache starts with a 32-byte header: four 4-byte fields and a 16-byte
		// UUID.
		ASSERT_GE(data.size(), 32u);

		// The file changes behind the cache to other bytes of the same size:
		// an equal size alone must not skip the write.
		VKShaderCache::Initialize(setup.device, setup.device_properties, false);
		std::vector<uint8_t> changed = data;
		// Flipping every bit changes each byte and keeps the length, so the file can equal data
		// again only if Shutdown writes it.
		for (uint8_t& b : changed)
			b ^= 0xFF;
		WriteFile(pipeline_path, changed);
		VKShaderCache::Get()->PipelineCacheHandle(true);
		vktest::LogCapture log;
		VKShaderCache::Shutdown();
		EXPECT_EQ(ReadFile(pipeline_path), data);
		EXPECT_EQ(log.Count("Writing "), 1u);
		EXPECT_EQ(log.Count("Skipping updating pipeline cache"), 0u);

		// Unchanged data is not written again.
		VKShaderCache::Initialize(setup.device, setup.device_properties, false);
		VKShaderCache::Get()->PipelineCacheHandle(true);
		vktest::LogCapture again;
		VKShaderCache::Shutdown();
		EXPECT_EQ(again.Count("Skipping updating pipeline cache"), 1u);
	}

	TEST_F(VKShaderCacheLavapipe, FailedCompilesAreDumpedAndDebugNamesCarrySuffix)
	{
		// Set before Initialize, because the file names are chosen from it at the start. TearDown
		// puts the options back.
		GSConfig.UseDebugDevice = true;
		VKShaderCache::Initialize(setup.device, setup.device_properties, false);
		EXPECT_TRUE(std::filesystem::exists(dir + "/vulkan_shaders_debug.idx"));
		vktest::LogCapture log;
		EXPECT_EQ(VKShaderCache::Get()->FragmentShaderModule("#version 450\nvoid main(){ this is not glsl }\n"), VK_NULL_HANDLE);
		EXPECT_EQ(VKShaderCache::Get()->FragmentShaderModule("#version 450\nvoid main(){ nor this }\n"), VK_NULL_HANDLE);
		EXPECT_EQ(log.Count("Failed to compile shader to SPIR-V"), 2u);
		// Numbered from 1 in this process; the second dump follows the first.
		size_t dumps = 0;
		for (const auto& e : std::filesystem::directory_iterator(dir))
			dumps += e.path().filename().string().rfind("brontal_bad_shader_", 0) == 0;
		EXPECT_EQ(dumps, 2u);
		VKShaderCache::Shutdown();
		EXPECT_TRUE(std::filesystem::exists(dir + "/vulkan_pipelines_debug.bin"));
	}

	TEST_F(VKShaderCacheLavapipe, DisabledCacheKeepsNothingOnDisk)
	{
		GSConfig.DisableShaderCache = true;
		Warm();
		EXPECT_FALSE(VKShaderCache::Get()->HasCacheFiles());
		// A pipeline cache handle is still available here; it just has no file behind it.
		EXPECT_NE(VKShaderCache::Get()->PipelineCacheHandle(false), VK_NULL_HANDLE);
		VKShaderCache::Shutdown();
		EXPECT_TRUE(std::filesystem::is_empty(dir));
	}
} // namespace

namespace
{
	// An index that exists but may not be opened (another instance's, access denied): the run goes on
	// without disk caching and leaves both files as they are. Root passes every access check, so as root
	// the cache is opened under another user's identity.
	TEST_F(VKShaderCacheLavapipe, DeniedIndexLeavesFilesUntouched)
	{
		Warm();
		VKShaderCache::Shutdown();
		const std::vector<uint8_t> before = ReadFile(index_path), blobs = ReadFile(blob_path);
		ASSERT_EQ(chmod(index_path.c_str(), 0), 0);
		const bool root = geteuid() == 0;
		vktest::LogCapture log;
		if (root)
		{
			// Only the effective user changes. The real user stays root, which is what allows the
			// switch back below.
			ASSERT_EQ(seteuid(65534), 0) << "cannot take another user's identity";
		}
		VKShaderCache::Initialize(setup.device, setup.device_properties, false);
		if (root)
		{
			ASSERT_EQ(seteuid(0), 0);
		}
		EXPECT_EQ(log.Count("Failed to open shader cache index with EACCES"), 1u);
		EXPECT_FALSE(VKShaderCache::Get()->HasCacheFiles());
		VkShaderModule m = VKShaderCache::Get()->VertexShaderModule(VertexSource);
		EXPECT_NE(m, VK_NULL_HANDLE);
		vkDestroyShaderModule(setup.device, m, nullptr);
		VKShaderCache::Shutdown();
		// Access must return before the comparison, or an ordinary user would read the index as
		// empty.
		chmod(index_path.c_str(), 0600);
		EXPECT_EQ(ReadFile(index_path), before);
		EXPECT_EQ(ReadFile(blob_path), blobs);
	}

	// A file where the cache folder should be: nothing can be opened or made there, which holds for every
	// user. Shaders still compile, nothing is stored, and the file stays as it was.
	TEST_F(VKShaderCacheLavapipe, UnusableCacheFolderCompilesWithoutStoring)
	{
		const std::string not_a_folder = dir + "/cache_file";
		WriteFile(not_a_folder, {'k', 'e', 'e', 'p'});
		EmuHost::SetCacheFolder(not_a_folder);
		vktest::LogCapture log;
		VKShaderCache::Initialize(setup.device, setup.device_properties, false);
		EXPECT_FALSE(VKShaderCache::Get()->HasCacheFiles());
		EXPECT_EQ(log.Count("Failed to open index file"), 1u);
		const uint32_t compiles = VKShaderCache::GetCompileCount();
		// The same source is requested twice and must compile twice, since without cache files no
		// result is kept for the second request.
		for (int i = 0; i < 2; i++)
		{
			VkShaderModule m = VKShaderCache::Get()->VertexShaderModule(VertexSource);
			EXPECT_NE(m, VK_NULL_HANDLE);
			vkDestroyShaderModule(setup.device, m, nullptr);
		}
		EXPECT_EQ(VKShaderCache::GetCompileCount(), compiles + 2);
		VKShaderCache::Shutdown();
		EXPECT_EQ(ReadFile(not_a_folder), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
	}

	// A damaged blob is never handed to the driver: it is found by its hash or its header, compiled again
	// and its entry rewritten, so that the start after that reads the good one and compiles nothing.
	TEST_F(VKShaderCacheLavapipe, DamagedBlobIsRebuiltOnce)
	{
		Warm();
		VKShaderCache::Shutdown();
		const std::vector<uint8_t> good_index = ReadFile(index_path), good_blobs = ReadFile(blob_path);
		struct Case
		{
			const char* what;
			size_t byte; // into the first blob
		};
		const Case cases[] = {
			{"magic", 0},
			{"a word inside", 40},
			{"the last byte", 0xFFFFFFFF},
		};
		VKShaderCache::IndexEntry first;
		std::memcpy(&first, &good_index[36], sizeof(first));
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.what);
			std::vector<uint8_t> blobs = good_blobs;
			const size_t at = first.file_offset + std::min<size_t>(c.byte, first.blob_size * 4 - 1);
			blobs[at] ^= 0x10;
			// Both files are restored for each case, since the one before rewrote the entry and
			// added a rebuilt blob.
			WriteFile(index_path, good_index);
			WriteFile(blob_path, blobs);

			vktest::LogCapture log;
			VKShaderCache::Initialize(setup.device, setup.device_properties, false);
			// Loading accepts both entries: the damage lies inside the blob and comes to light
			// only when the shader is requested.
			ASSERT_EQ(VKShaderCache::Get()->GetIndexSize(), 2u);
			const uint32_t compiles = VKShaderCache::GetCompileCount();
			for (bool fragment : {false, true})
			{
				VkShaderModule m = fragment ? VKShaderCache::Get()->FragmentShaderModule(FragmentSource)
											: VKShaderCache::Get()->VertexShaderModule(VertexSource);
				EXPECT_NE(m, VK_NULL_HANDLE);
				vkDestroyShaderModule(setup.device, m, nullptr);
			}
			// Only the damaged shader is compiled; the other still comes from disk.
			EXPECT_EQ(VKShaderCache::GetCompileCount(), compiles + 1);
			EXPECT_EQ(log.Count("is corrupt, recompiling"), 1u);
			VKShaderCache::Shutdown();
			EXPECT_EQ(std::filesystem::file_size(index_path), good_index.size()) << "the entry is rewritten in place";

			const uint32_t rebuilt = VKShaderCache::GetCompileCount();
			// This start must find the repaired blob through the rewritten entry, so the count
			// stays where the rebuild left it.
			Warm();
			EXPECT_EQ(VKShaderCache::GetCompileCount(), rebuilt);
			VKShaderCache::Shutdown();
		}
	}
} // namespace
