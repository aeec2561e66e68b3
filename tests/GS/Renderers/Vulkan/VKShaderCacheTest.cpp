/*
 * Runs the shader and pipeline cache against a private temporary folder and checks what it reads,
 * compiles, logs and leaves on disk. Most tests warm the cache, shut it down, change its files or
 * their access rights, start it again and compare the compile counter, the log and the file bytes
 * with what they were before. The cache is one per process, so a running one is shut down before
 * the next start, and the fixture ends whatever a test leaves running. Some tests also switch the
 * user id, lower the file size limit or start further copies of the test program.
 */
#include "VulkanTestSupport.h"

#include "GS/Util/GSConfig.h"
#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Vulkan/VKShaderCache.h"

#include <fcntl.h>
#include <fstream>
#include <thread>
#include <csignal>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

// POSIX expects a program that uses environ to declare it itself.
extern char** environ;

namespace
{
	constexpr const char* VertexSource = "#version 450\nlayout(location=0) in vec2 p;\nvoid main(){gl_Position=vec4(p,0,1);}\n";
	constexpr const char* FragmentSource = "#version 450\nlayout(location=0) out vec4 c;\nvoid main(){c=vec4(1,0,0,1);}\n";

	// Looks the program up through PATH and waits for it. A program that cannot be started, is
	// ended by a signal or exits with another status than 0 counts as a failure.
	bool RunTool(std::vector<std::string> args)
	{
		std::vector<char*> argv;
		// The loop takes references, so the pointers lead into args itself, which lives until the
		// function returns. Pointers into copies would dangle before the spawn.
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

	// A file that cannot be opened gives an empty vector and no error.
	std::vector<uint8_t> ReadFile(const std::string& path)
	{
		std::ifstream f(path, std::ios::binary);
		return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	}
	// Truncates first, so shorter data leaves no old tail behind. The stream closes with the
	// statement, so the bytes are on disk for the next reader. Empty data makes an empty file,
	// which serves as a marker further down.
	void WriteFile(const std::string& path, const std::vector<uint8_t>& data)
	{
		std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data.data()), data.size());
	}

	// Gives each test a device and an empty cache folder of its own, and puts the global cache
	// folder and GSConfig back afterwards. The process id in the folder name keeps test processes
	// that run at the same time apart.
	class VKShaderCacheLavapipe : public vktest::VulkanInstanceTest
	{
	protected:
		void SetUp() override
		{
			vktest::VulkanInstanceTest::SetUp();
			// A skip or fatal failure in the base SetUp returns from that function only, so it has
			// to be checked here before a device is made.
			if (IsSkipped() || HasFatalFailure())
				return;
			if (!RunTool({"glslangValidator", "--version"}))
				TESTSUPPORT_SKIP_WITHOUT_TOOL("glslangValidator (glslang-tools)");
			CreateDevice();
			saved_folder = EmuHost::GetCacheFolder();
			saved_config = GSConfig;
			// Set after the globals have been saved, because TearDown takes a non-empty dir as the
			// sign that there is something to restore. A skipped test leaves it empty.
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
			// The cache goes first, while its folder and device still exist. This also runs after
			// skipped tests and after tests that have shut the cache down themselves, so Shutdown
			// must cope with no cache running.
			VKShaderCache::Shutdown();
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
				// A failure here leaves Warm but not the test that called it, which goes on with
				// its next line.
				ASSERT_NE(m, VK_NULL_HANDLE);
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
		// The index is a header of 36 bytes followed by entries of fixed size, one for each
		// shader.
		EXPECT_EQ(std::filesystem::file_size(index_path), 36u + 2 * sizeof(VKShaderCache::IndexEntry));

		const uint32_t compiles = VKShaderCache::GetCompileCount();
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
			// The offset counts bytes, while blob_size counts words of four bytes. The sum is made
			// in 64 bits, so a huge offset cannot wrap round and seem to fit.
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
		EXPECT_EQ(VKShaderCache::Get()->GetIndexSize(), 3u);
	}

	TEST_F(VKShaderCacheLavapipe, DamagedIndexesStartAnew)
	{
		Warm();
		VKShaderCache::Shutdown();
		// Each case starts from these undamaged copies and so carries a single kind of damage.
		const std::vector<uint8_t> good_index = ReadFile(index_path), good_blobs = ReadFile(blob_path);

		struct Case
		{
			const char* what;
			std::function<void(std::vector<uint8_t>& index, std::vector<uint8_t>& blobs)> damage;
			const char* log;
		};
		// The header bytes changed here are the file version at 0, the header version at 8 to 11,
		// with its top byte last, the vendor at 12 and the UUID from 20. Entries start at 36.
		const Case cases[] = {
			{"version 117", [](auto& idx, auto&) { idx[0] = 117; }, "Bad file/data version in"},
			{"version 118, whose entries carry no blob hash", [](auto& idx, auto&) { idx[0] = 118; }, "Bad file/data version in"},
			{"foreign vendor", [](auto& idx, auto&) { idx[12] ^= 0x5A; }, "Incorrect vendor ID"},
			// A word no header version has.
			{"header version 0xF8000000", [](auto& idx, auto&) { idx[11] = 0xF8; }, "Invalid header version"},
			{"foreign UUID", [](auto& idx, auto&) { idx[20] ^= 0x01; }, "Incorrect UUID"},
			{"blob one word short", [](auto&, auto& blobs) { blobs.resize(blobs.size() - 4); }, "Failed to read entry from"},
			{"truncated blob", [](auto&, auto& blobs) { blobs.resize(blobs.size() / 2); }, "Failed to read entry from"},
			{"entry offset near 4 GiB", [](auto& idx, auto&) {
				 // The blob offset lies 24 bytes into an entry. Adding a blob longer than 16 bytes
				 // to 0xFFFFFFF0 wraps round in 32 bits to a small number that would seem to lie
				 // inside the file, so the bounds check needs a wider sum.
				 const uint32_t off = 0xFFFFFFF0u;
				 std::memcpy(&idx[36 + 24], &off, 4);
			 }, "Failed to read entry from"},
			{"half an entry", [](auto& idx, auto&) { idx.resize(idx.size() - 16); }, "Failed to read entry from"},
		};
		for (const Case& c : cases)
		{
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
			// What is left is a new header without entries and an empty blob file; one bad entry
			// discards the good ones too.
			EXPECT_EQ(std::filesystem::file_size(index_path), 36u) << c.what;
			EXPECT_EQ(std::filesystem::file_size(blob_path), 0u) << c.what;
		}

		// A repeated key keeps its first location.
		std::vector<uint8_t> idx = good_index;
		idx.insert(idx.end(), good_index.begin() + 36, good_index.begin() + 36 + sizeof(VKShaderCache::IndexEntry));
		std::memcpy(&idx[idx.size() - 16], "\0\0\0\0", 4); // its blob offset
		WriteFile(index_path, idx);
		WriteFile(blob_path, good_blobs);
		VKShaderCache::Initialize(setup.device, setup.device_properties, false);
		// The file holds three entries, but the third repeats a key and so adds nothing.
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
		// Vulkan's own pipeline cache header takes 32 bytes, so real cache data is no shorter.
		ASSERT_GE(data.size(), 32u);

		// The file changes behind the cache to other bytes of the same size:
		// an equal size alone must not skip the write.
		VKShaderCache::Initialize(setup.device, setup.device_properties, false);
		std::vector<uint8_t> changed = data;
		// Flipping all bits changes every byte while the size stays the same.
		for (uint8_t& b : changed)
			b ^= 0xFF;
		WriteFile(pipeline_path, changed);
		VKShaderCache::Get()->PipelineCacheHandle(true);
		vktest::LogCapture log;
		VKShaderCache::Shutdown();
		// The cache had loaded the good data before the file was changed, so the good data is what
		// it writes back.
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
		// Must be set before Initialize, which creates the index under the name chosen by this
		// option. TearDown restores the setting.
		GSConfig.UseDebugDevice = true;
		VKShaderCache::Initialize(setup.device, setup.device_properties, false);
		EXPECT_TRUE(std::filesystem::exists(dir + "/vulkan_shaders_debug.idx"));
		vktest::LogCapture log;
		EXPECT_EQ(VKShaderCache::Get()->FragmentShaderModule("#version 450\nvoid main(){ this is not glsl }\n"), VK_NULL_HANDLE);
		EXPECT_EQ(VKShaderCache::Get()->FragmentShaderModule("#version 450\nvoid main(){ nor this }\n"), VK_NULL_HANDLE);
		EXPECT_EQ(log.Count("Failed to compile shader to SPIR-V"), 2u);
		// Numbered from 1 in this process; the second dump follows the first.
		size_t dumps = 0;
		// Searching backwards from position 0 can match only at the start of the name, so this
		// counts the files with that prefix.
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
		// A pipeline cache object still exists in memory, so pipelines can be created in the same
		// way with disk caching off.
		EXPECT_NE(VKShaderCache::Get()->PipelineCacheHandle(false), VK_NULL_HANDLE);
		VKShaderCache::Shutdown();
		// Looked at after Shutdown, because that is when the pipeline cache would be written.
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
		// Mode 0 leaves the file in place but takes away all access, so opening it fails with a
		// denial and not because it is missing.
		ASSERT_EQ(chmod(index_path.c_str(), 0), 0);
		const bool root = geteuid() == 0;
		vktest::LogCapture log;
		if (root)
		{
			// Only the effective id changes. The real id stays root, which is what allows the
			// switch back below.
			ASSERT_EQ(seteuid(65534), 0) << "cannot take another user's identity";
		}
		VKShaderCache::Initialize(setup.device, setup.device_properties, false);
		if (root)
		{
			ASSERT_EQ(seteuid(0), 0);
		}
		// What failed, not a guess at why.
		EXPECT_EQ(log.Count("Failed to read index file"), 1u);
		EXPECT_EQ(log.Count("Permission denied"), 2u);
		EXPECT_FALSE(VKShaderCache::Get()->HasCacheFiles());
		VkShaderModule m = VKShaderCache::Get()->VertexShaderModule(VertexSource);
		EXPECT_NE(m, VK_NULL_HANDLE);
		vkDestroyShaderModule(setup.device, m, nullptr);
		VKShaderCache::Shutdown();
		// Access returns after Shutdown, so the cache never meets a file it could write, and
		// before ReadFile, which would see a locked file as empty.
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
		for (int i = 0; i < 2; i++)
		{
			VkShaderModule m = VKShaderCache::Get()->VertexShaderModule(VertexSource);
			EXPECT_NE(m, VK_NULL_HANDLE);
			vkDestroyShaderModule(setup.device, m, nullptr);
		}
		// The same source asked for twice costs two compiles, as nothing was kept from the first.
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
			// Capping the position at the blob's last byte lets 0xFFFFFFFF stand for the end: in a
			// blob of 100 words it becomes 399. Adding file_offset turns the position in the blob
			// into one in the file.
			const size_t at = first.file_offset + std::min<size_t>(c.byte, first.blob_size * 4 - 1);
			blobs[at] ^= 0x10;
			WriteFile(index_path, good_index);
			WriteFile(blob_path, blobs);

			vktest::LogCapture log;
			VKShaderCache::Initialize(setup.device, setup.device_properties, false);
			// The index is intact and the blob file has its full size, so both entries load. The
			// damaged shader is compiled again only when it is asked for.
			ASSERT_EQ(VKShaderCache::Get()->GetIndexSize(), 2u);
			const uint32_t compiles = VKShaderCache::GetCompileCount();
			for (bool fragment : {false, true})
			{
				VkShaderModule m = fragment ? VKShaderCache::Get()->FragmentShaderModule(FragmentSource)
											: VKShaderCache::Get()->VertexShaderModule(VertexSource);
				EXPECT_NE(m, VK_NULL_HANDLE);
				vkDestroyShaderModule(setup.device, m, nullptr);
			}
			// Just the damaged shader is compiled; the other still comes from the file.
			EXPECT_EQ(VKShaderCache::GetCompileCount(), compiles + 1);
			EXPECT_EQ(log.Count("is corrupt, recompiling"), 1u);
			VKShaderCache::Shutdown();
			EXPECT_EQ(std::filesystem::file_size(index_path), good_index.size()) << "the entry is rewritten in place";

			const uint32_t rebuilt = VKShaderCache::GetCompileCount();
			Warm();
			EXPECT_EQ(VKShaderCache::GetCompileCount(), rebuilt);
			VKShaderCache::Shutdown();
		}
	}

	// The identity that cannot write a folder root made read-only: root passes
	// every access check, so as root the cache is used as another user.
	struct NotRoot
	{
		// Initialised before the constructor body changes the id, so the destructor knows to
		// switch back. Asking geteuid there would no longer answer with root.
		bool root = geteuid() == 0;
		NotRoot()
		{
			if (root)
			{
				EXPECT_EQ(seteuid(65534), 0) << "cannot take another user's identity";
			}
		}
		~NotRoot()
		{
			if (root)
			{
				// Runs on every way out of the scope, including a failed ASSERT, so the test and
				// TearDown have root's rights again.
				EXPECT_EQ(seteuid(0), 0);
			}
		}
	};

	// A cache nobody may write is still read: warm shaders are not compiled,
	// new ones are not stored, and every file stays as it was.
	TEST_F(VKShaderCacheLavapipe, ReadOnlyCacheIsReadAndNothingStored)
	{
		Warm();
		VKShaderCache::Shutdown();
		const std::vector<uint8_t> index = ReadFile(index_path), blobs = ReadFile(blob_path), pipelines = ReadFile(pipeline_path);
		for (const std::string& f : {index_path, blob_path, pipeline_path})
			ASSERT_EQ(chmod(f.c_str(), 0444), 0);
		// File modes alone would not stop files from being removed or added, since that depends on
		// the rights of the folder.
		ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
		vktest::LogCapture log;
		const uint32_t compiles = VKShaderCache::GetCompileCount();
		{
			NotRoot user;
			Warm();
			EXPECT_EQ(VKShaderCache::GetCompileCount(), compiles);
			EXPECT_EQ(VKShaderCache::Get()->GetIndexSize(), 2u);
			VkShaderModule m = VKShaderCache::Get()->ComputeShaderModule("#version 450\nlayout(local_size_x=1) in;\nvoid main(){}\n");
			EXPECT_NE(m, VK_NULL_HANDLE);
			vkDestroyShaderModule(setup.device, m, nullptr);
			EXPECT_EQ(VKShaderCache::GetCompileCount(), compiles + 1);
			VKShaderCache::Get()->PipelineCacheHandle(true);
			// Shut down while the other identity still holds. Root could write in spite of the
			// modes, and the check for unchanged files would then show nothing.
			VKShaderCache::Shutdown();
		}
		// TearDown needs write access to the folder to remove its files.
		chmod(dir.c_str(), 0755);
		EXPECT_EQ(log.Count("cannot be written (Permission denied): it is read, and nothing is stored"), 1u);
		EXPECT_EQ(log.Count("Removing"), 0u);
		EXPECT_EQ(ReadFile(index_path), index);
		EXPECT_EQ(ReadFile(blob_path), blobs);
		EXPECT_EQ(ReadFile(pipeline_path), pipelines);
		// The index, the blobs and the pipelines are all there is, so no temporary file was left
		// behind.
		EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 3);
	}

	// A full disk, made by a file size limit: the pipeline cache on disk stays
	// whole, and the failure to store shaders is told once, not per shader.
	TEST_F(VKShaderCacheLavapipe, AFullDiskKeepsTheOldFilesAndIsToldOnce)
	{
		Warm();
		VKShaderCache::Shutdown();
		VKShaderCache::Initialize(setup.device, setup.device_properties, false);
		const std::vector<uint8_t> other(48, 0x5A);
		// These bytes differ from the pipeline cache in memory, so Shutdown cannot skip the write
		// as unchanged and has to attempt it.
		WriteFile(pipeline_path, other);
		const std::string sources[] = {
			"#version 450\nlayout(local_size_x=1) in;\nvoid main(){}\n",
			"#version 450\nlayout(local_size_x=2) in;\nvoid main(){}\n",
			"#version 450\nlayout(local_size_x=3) in;\nvoid main(){}\n",
		};
		const std::vector<uint8_t> index = ReadFile(index_path);
		struct rlimit saved = {};
		ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
		// Writing past the limit raises SIGXFSZ, which by default ends the process. With the
		// signal ignored, the write fails with an error that the cache can handle.
		const auto previous = std::signal(SIGXFSZ, SIG_IGN);
		struct rlimit small = saved;
		// Lowering just the soft limit lets the process raise it again. Both appending to the blob
		// file and writing pipeline data of at least 32 bytes go past 16 bytes.
		small.rlim_cur = 16;
		ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
		vktest::LogCapture log;
		for (const std::string& src : sources)
		{
			VkShaderModule m = VKShaderCache::Get()->ComputeShaderModule(src);
			EXPECT_NE(m, VK_NULL_HANDLE);
			vkDestroyShaderModule(setup.device, m, nullptr);
		}
		VKShaderCache::Get()->PipelineCacheHandle(true);
		VKShaderCache::Shutdown();
		// Put back only after Shutdown, because the pipeline cache is written there and that write
		// has to fail too.
		setrlimit(RLIMIT_FSIZE, &saved);
		std::signal(SIGXFSZ, previous);
		EXPECT_EQ(log.Count("Failed to write shader blob to file"), 1u);
		EXPECT_EQ(log.Count("Failed to write pipeline cache"), 1u);
		EXPECT_EQ(ReadFile(pipeline_path), other) << "the old file, whole";
		// A blob that could not be stored must not leave an entry in the index.
		EXPECT_EQ(ReadFile(index_path), index);
		EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 3);
	}

	constexpr int kSharedShaders = 16;
	// The local size runs from 1 to 16, so each i gives another source text and thus another
	// entry. Parent and children build their sources here and so ask for the same shaders.
	std::string SharedShader(int i)
	{
		return "#version 450\nlayout(local_size_x=" + std::to_string(i + 1) + ") in;\nvoid main(){}\n";
	}

	// Run only as a child of the next test: it waits for the go file, then
	// starts the cache in the folder given and compiles the shared shaders.
	TEST_F(VKShaderCacheLavapipe, DISABLED_SharedCacheChild)
	{
		// Set by the parent test. The DISABLED_ prefix keeps this test out of ordinary runs, where
		// the variable would be missing.
		const char* folder = std::getenv("BRONTAL_VKCACHE_SHARED");
		ASSERT_NE(folder, nullptr);
		const std::string go = std::string(folder) + "/go";
		// Written once the fixture's set-up is done, so that its varying time does not separate
		// the two starts. The process id gives each child a marker of its own for the parent to
		// count.
		WriteFile(std::string(folder) + "/ready_" + std::to_string(getpid()), {});
		while (!std::filesystem::exists(go))
			std::this_thread::yield();
		EmuHost::SetCacheFolder(folder);
		VKShaderCache::Initialize(setup.device, setup.device_properties, false);
		ASSERT_TRUE(VKShaderCache::Get()->HasCacheFiles());
		for (int i = 0; i < kSharedShaders; i++)
		{
			VkShaderModule m = VKShaderCache::Get()->ComputeShaderModule(SharedShader(i));
			ASSERT_NE(m, VK_NULL_HANDLE);
			vkDestroyShaderModule(setup.device, m, nullptr);
		}
		VKShaderCache::Shutdown();
	}

	// Two copies started together on an empty cache: neither removes what the
	// other made, and each shader is stored once.
	TEST_F(VKShaderCacheLavapipe, TwoCopiesOnAnEmptyCacheStoreEachShaderOnce)
	{
		const std::string shared = dir + "/shared";
		std::filesystem::create_directories(shared);
		// The children run this same test program, with a filter that selects the one child test.
		const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
		std::string env = "BRONTAL_VKCACHE_SHARED=" + shared;
		std::vector<char*> envp;
		for (char** e = environ; *e; e++)
			envp.push_back(*e);
		// The list holds a pointer into env, so env must not change or go away before both
		// children have been spawned.
		envp.push_back(env.data());
		envp.push_back(nullptr);
		std::string a0 = self, a1 = "--gtest_filter=*DISABLED_SharedCacheChild", a2 = "--gtest_also_run_disabled_tests";
		char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
		pid_t pids[2];
		for (pid_t& pid : pids)
			ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
		// Both are ready before either starts the cache.
		auto ready = [&] {
			int n = 0;
			for (const auto& e : std::filesystem::directory_iterator(shared))
				n += e.path().filename().string().rfind("ready_", 0) == 0;
			return n;
		};
		while (ready() < 2)
			std::this_thread::yield();
		// Both children poll for this file, so they start their caches at nearly the same moment.
		WriteFile(shared + "/go", {});
		for (pid_t pid : pids)
		{
			int status = 0;
			ASSERT_EQ(waitpid(pid, &status, 0), pid);
			// An assertion that fails in a child makes its test program exit with a status other
			// than 0, which is how the failure reaches this test.
			EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
		}
		// Each child asks for all 16 shaders, yet the file must hold 16 entries and not 32.
		EXPECT_EQ(std::filesystem::file_size(shared + "/vulkan_shaders.idx"), 36u + kSharedShaders * sizeof(VKShaderCache::IndexEntry));
		// A third start reads them all and compiles none.
		EmuHost::SetCacheFolder(shared);
		vktest::LogCapture log;
		VKShaderCache::Initialize(setup.device, setup.device_properties, false);
		EXPECT_EQ(VKShaderCache::Get()->GetIndexSize(), static_cast<size_t>(kSharedShaders));
		const uint32_t compiles = VKShaderCache::GetCompileCount();
		for (int i = 0; i < kSharedShaders; i++)
		{
			VkShaderModule m = VKShaderCache::Get()->ComputeShaderModule(SharedShader(i));
			EXPECT_NE(m, VK_NULL_HANDLE);
			vkDestroyShaderModule(setup.device, m, nullptr);
		}
		EXPECT_EQ(VKShaderCache::GetCompileCount(), compiles);
		VKShaderCache::Shutdown();
		EXPECT_EQ(log.Count("Bad file/data version"), 0u);
	}
} // namespace
