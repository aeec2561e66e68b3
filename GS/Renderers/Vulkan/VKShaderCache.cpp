/*
 * Turns GLSL text into SPIR-V and shader modules, keeping results on disk so that a later start
 * can skip the compiler. A request is hashed into a key and looked up in an in-memory index; a hit
 * reads its words from the blob file, while a miss compiles, appends the blob and then adds an
 * index entry. Processes may share the two files, so reads and changes of the index happen under a
 * lock on the index file. The driver's pipeline cache is loaded at start and written back by a
 * flush, at the latest on destruction, so the device must outlive the instance.
 */
#include "GS/Renderers/Vulkan/VKShaderCache.h"
#include "common/ByteOrder.h"
#include "common/HashCombine.h"

#include "GS/Util/GSConfig.h"
#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Vulkan/VKObjectBuilders.h"

#include "common/Assertions.h"
#include "common/ErrorInfo.h"
#include "common/FileUtil.h"
#include "common/GlslangTool.h"
#include "common/Log.h"

#include "common/PathUtil.h"

#include <fcntl.h>
#include <sys/file.h>
#include <xxhash.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>


namespace
{
	std::unique_ptr<VKShaderCache> s_instance;
	// Process-wide, so it carries on across Shutdown and a new Initialize.
	std::atomic<uint32_t> s_compile_count{0};
	uint32_t s_bad_shader_count = 0;

	// The number restarts at 1 in each process and the file is opened with "wb", so a later run
	// overwrites the dumps of an earlier one.
	void WriteBadShaderDump(std::string_view source, std::string_view message)
	{
		const std::string path = PathUtil::Join(EmuHost::GetCacheFolder(), fmt::format("brontal_bad_shader_{}.txt", ++s_bad_shader_count));
		std::FILE* fp = FileUtil::OpenFile(path, "wb", nullptr);
		if (!fp)
			return;
		if (!source.empty())
			std::fwrite(source.data(), 1, source.size(), fp);
		static constexpr char separator[] = "\n\n**** ERRORS ****\n";
		// One less than sizeof leaves the terminating NUL out of the text file.
		std::fwrite(separator, 1, sizeof(separator) - 1, fp);
		if (!message.empty())
			std::fwrite(message.data(), 1, message.size(), fp);
		std::fclose(fp);
	}

	// Every device creation looks up each of its utility shaders, whose texts
	// run to tens of kilobytes: a 128-bit XXH3 of the text keys them at a
	// small part of an MD5's cost.
	VKShaderCache::IndexKey MakeKey(VKShaderCache::ShaderType type, std::string_view source)
	{
		const XXH128_hash_t digest = XXH3_128bits(source.data(), source.size());
		VKShaderCache::IndexKey key;
		key.source_hash_low = digest.low64;
		key.source_hash_high = digest.high64;
		key.source_length = static_cast<uint32_t>(source.size());
		key.shader_type = static_cast<uint32_t>(type);
		return key;
	}

	// The debug flag changes the SPIR-V built from the same source but is not part of IndexKey.
	// Separate file names keep the two kinds apart; with one name, a debug run could be handed
	// blobs built without debug output.
	std::string CacheName(const char* base)
	{
		return fmt::format("{}{}", base, GSConfig.UseDebugDevice ? "_debug" : "");
	}
} // namespace

// Only picks the bucket: IndexKey's operator== compares the four fields, so two keys with the same
// hash cost a comparison and never swap shaders.
size_t VKShaderCache::IndexKeyHash::operator()(const IndexKey& key) const
{
	uint64_t seed = 0;
	auto combine = [&seed](const void* p, size_t n) { HashCombine::Mix(seed, p, n); };
	combine(&key.source_hash_low, 8);
	combine(&key.source_hash_high, 8);
	combine(&key.source_length, 4);
	combine(&key.shader_type, 4);
	return static_cast<size_t>(seed);
}

VKShaderCache::VKShaderCache(VkDevice device, const VkPhysicalDeviceProperties& properties, bool non_semantic_debug_info)
	: m_device(device), m_properties(properties), m_non_semantic_debug_info(non_semantic_debug_info)
{
}

// The flush reads from the pipeline cache handle, so it has to come before the handle is
// destroyed. Both use m_device, which must still exist here.
VKShaderCache::~VKShaderCache()
{
	CloseFiles();
	FlushPipelineCache();
	if (m_pipeline_cache)
		vkDestroyPipelineCache(m_device, m_pipeline_cache, nullptr);
}

void VKShaderCache::Initialize(VkDevice device, const VkPhysicalDeviceProperties& properties, bool non_semantic_debug_info)
{
	// Destroying the old instance first closes its files and writes its pipeline cache before the
	// new one opens files of the same names.
	s_instance.reset();
	s_instance.reset(new VKShaderCache(device, properties, non_semantic_debug_info));
	s_instance->OpenCacheFiles();
}

// Must be called while the device is alive, since the destructor still calls Vulkan. Calling it
// with no instance does nothing.
void VKShaderCache::Shutdown()
{
	s_instance.reset();
}

// Null before Initialize and after Shutdown.
VKShaderCache* VKShaderCache::Get()
{
	return s_instance.get();
}

// Counts attempts: the counter goes up before compiling, so shaders that fail are included.
uint32_t VKShaderCache::GetCompileCount()
{
	return s_compile_count.load();
}

void VKShaderCache::CloseFiles()
{
	if (m_index_file)
		std::fclose(m_index_file);
	if (m_blob_file)
		std::fclose(m_blob_file);
	// Cleared pointers make a second call harmless and tell lookups and stores that there is no
	// file to use.
	m_index_file = nullptr;
	m_blob_file = nullptr;
}

// Written at the head of the index file to tie the stored shaders to one GPU and driver.
// CheckPipelineCacheHeader compares the same fields when the file is read again.
VkPipelineCacheHeaderVersionOne VKShaderCache::DeviceHeader() const
{
	VkPipelineCacheHeaderVersionOne header = {};
	header.headerSize = sizeof(header);
	header.headerVersion = VK_PIPELINE_CACHE_HEADER_VERSION_ONE;
	header.vendorID = m_properties.vendorID;
	header.deviceID = m_properties.deviceID;
	std::memcpy(header.pipelineCacheUUID, m_properties.pipelineCacheUUID, VK_UUID_SIZE);
	return header;
}

// The shader files come first because opening them decides m_read_only, which
// CreateNewPipelineCache consults before deleting anything. With the cache disabled the file name
// stays empty and the index holds nothing: shaders are compiled on each request and the pipeline
// cache lives in memory only.
void VKShaderCache::OpenCacheFiles()
{
	if (!GSConfig.DisableShaderCache)
	{
		const std::string& folder = EmuHost::GetCacheFolder();
		m_pipeline_cache_filename = PathUtil::Join(folder, CacheName("vulkan_pipelines") + ".bin");
		const std::string base = PathUtil::Join(folder, CacheName("vulkan_shaders"));
		OpenShaderFiles(base + ".idx", base + ".bin");
		if (ReadExistingPipelineCache())
			return;
	}
	CreateNewPipelineCache();
}

namespace
{
	// Held while the index is read or changed, so that copies started together
	// neither read a half-made header nor store one shader twice.
	struct FileLock
	{
		int fd;
		// flock waits here until the other holder lets go. The lock is advisory: it only holds off
		// code that also takes it.
		FileLock(std::FILE* f, int how) : fd(fileno(f)) { flock(fd, how); }
		~FileLock()
		{
			if (fd >= 0)
				flock(fd, LOCK_UN);
		}
		// The file is closed under it, which lets the lock go.
		void forget() { fd = -1; }
	};

	// Errors that mean the place can't be written though it may still be readable. Other errors
	// leave the shader cache unopened.
	bool ReadOnlyError(int error) { return error == EROFS || error == EACCES || error == EPERM; }
} // namespace

void VKShaderCache::OpenShaderFiles(const std::string& index_path, const std::string& blob_path)
{
	errno = 0;
	// Creates the file when absent but does not truncate it, since another process may be using
	// it. Emptying it has to wait until the lock is held and the contents have been judged.
	const int fd = ::open(index_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0)
	{
		// Copied at once, because later calls may change errno.
		const int error = errno;
		if (ReadOnlyError(error))
		{
			OpenReadOnly(index_path, blob_path, error);
			return;
		}
		Log::ErrorFmt("Failed to open index file '{}': {}; shaders are compiled and not stored", index_path, std::strerror(error));
		return;
	}
	// From here the stream owns the descriptor, and fclose closes both. Only when fdopen fails
	// does it have to be closed by hand.
	m_index_file = fdopen(fd, "r+b");
	if (!m_index_file)
	{
		::close(fd);
		return;
	}
	// Held to the end of the function, so that checking the old contents and writing a new header
	// are one step to other processes. This lock on the index covers the blob file too.
	FileLock lock(m_index_file, LOCK_EX);
	errno = 0;
	// Append mode creates the file if needed, allows reads at any offset and sends each write to
	// the end.
	m_blob_file = FileUtil::OpenFile(blob_path, "a+b", nullptr);
	if (!m_blob_file)
	{
		Log::ErrorFmt("Failed to open blob file '{}': {}; shaders are compiled and not stored", blob_path, std::strerror(errno));
		// CloseFiles closes the descriptor. Without this the destructor would unlock a number that
		// is closed or already belongs to another file.
		lock.forget();
		CloseFiles();
		return;
	}
	const int64_t size = FileUtil::GetOpenFileSize(m_index_file);
	if (size > 0 && ReadIndex(index_path))
		return;
	// Empty, or not ours to read: both files start again, under the lock.
	if (size > 0)
		Log::WarningFmt("Starting the shader cache '{}' anew", index_path);
	m_index.clear();
	const uint32_t version = FILE_VERSION;
	const VkPipelineCacheHeaderVersionOne header = DeviceHeader();
	// Both files are emptied together, since index offsets mean nothing without the blobs they
	// point to. The seek is needed because ReadIndex may have moved the stream, and writing from
	// there would leave a gap at the front. The flush puts the header in the file before the lock
	// is released.
	if (::ftruncate(fileno(m_index_file), 0) != 0 || ::ftruncate(fileno(m_blob_file), 0) != 0 ||
		FileUtil::FSeek64(m_index_file, 0, SEEK_SET) != 0 || std::fwrite(&version, sizeof(version), 1, m_index_file) != 1 ||
		std::fwrite(&header, sizeof(header), 1, m_index_file) != 1 || std::fflush(m_index_file) != 0)
	{
		Log::ErrorFmt("Failed to write header to index file '{}': {}", index_path, std::strerror(errno));
		lock.forget();
		CloseFiles();
		return;
	}
	m_index_end = INDEX_HEADER_SIZE;
}

void VKShaderCache::OpenReadOnly(const std::string& index_path, const std::string& blob_path, int error)
{
	// Set before anything is opened, so the pipeline cache file is also neither deleted nor
	// rewritten, even if the reads below fail.
	m_read_only = true;
	Log::WarningFmt("The shader cache '{}' cannot be written ({}): it is read, and nothing is stored", index_path, std::strerror(error));
	errno = 0;
	m_index_file = FileUtil::OpenFile(index_path, "rb", nullptr);
	if (!m_index_file)
	{
		if (errno != ENOENT)
			Log::ErrorFmt("Failed to read index file '{}': {}", index_path, std::strerror(errno));
		return;
	}
	m_blob_file = FileUtil::OpenFile(blob_path, "rb", nullptr);
	bool read = false;
	if (m_blob_file)
	{
		// Shared, so several readers can go on together while a writer has to wait. The scope ends
		// before the index file is closed below.
		FileLock lock(m_index_file, LOCK_SH);
		read = ReadIndex(index_path);
	}
	else
		Log::ErrorFmt("Failed to read blob file '{}': {}", blob_path, std::strerror(errno));
	// Nothing is stored: only the blobs stay open, for reading.
	std::fclose(m_index_file);
	// A null index file is what stops CompileAndStoreSPV from storing, while LookupSPV needs only
	// the blob file.
	m_index_file = nullptr;
	// Reached with no blob file or with a rejected index; either way the index is left empty and
	// shaders get compiled.
	if (!read)
	{
		m_index.clear();
		if (m_blob_file)
			std::fclose(m_blob_file);
		m_blob_file = nullptr;
	}
}

// Expects both files open and the index locked by the caller. On false the index is empty, and the
// caller decides whether to start the files again.
bool VKShaderCache::ReadIndex(const std::string& index_path)
{
	m_index.clear();
	if (FileUtil::FSeek64(m_index_file, 0, SEEK_SET) != 0)
		return false;
	uint32_t version = 0;
	if (std::fread(&version, sizeof(version), 1, m_index_file) != 1 || version != FILE_VERSION)
	{
		Log::ErrorFmt("Bad file/data version in '{}'", index_path);
		return false;
	}
	uint8_t header[sizeof(VkPipelineCacheHeaderVersionOne)];
	if (std::fread(header, sizeof(header), 1, m_index_file) != 1 || !CheckPipelineCacheHeader(header, sizeof(header)))
	{
		Log::ErrorFmt("Mismatched pipeline cache header in '{}' (GPU/driver changed?)", index_path);
		return false;
	}
	// The header takes 4 + 32 = 36 bytes, so entries of 40 bytes start at 36, 76, 116 and so on.
	m_index_end = INDEX_HEADER_SIZE;
	if (!ReadNewEntries())
	{
		Log::ErrorFmt("Failed to read entry from '{}', corrupt file?", index_path);
		m_index.clear();
		return false;
	}
	Log::InfoFmt("Read {} entries from '{}'", m_index.size(), index_path);
	return true;
}

// Reads from m_index_end to the end of the file, under the caller's lock. m_index_end moves only
// when each new entry was good; after a failure some entries may already be in m_index, which
// ReadIndex clears.
bool VKShaderCache::ReadNewEntries()
{
	const int64_t blob_end = FileUtil::GetOpenFileSize(m_blob_file);
	const int64_t index_end = FileUtil::GetOpenFileSize(m_index_file);
	// A file shorter than what was already read has been started again by another process. The
	// remainder test catches a partly written entry: 116 bytes give (116 - 36) % 40 = 0, two
	// entries, while 100 bytes leave 24 and are refused.
	if (blob_end < 0 || index_end < m_index_end || (index_end - m_index_end) % static_cast<int64_t>(sizeof(IndexEntry)) != 0 ||
		FileUtil::FSeek64(m_index_file, m_index_end, SEEK_SET) != 0)
		return false;
	IndexEntry entry;
	// For example, offset 4294967292 with 1000 words ends at 4294971292; in 32 bits that would
	// come out as 3996 and pass the check.
	for (int64_t position = m_index_end; position < index_end; position += sizeof(entry))
	{
		// 64-bit: an offset near 4 GiB must not wrap into range.
		if (std::fread(&entry, sizeof(entry), 1, m_index_file) != 1 ||
			uint64_t{entry.file_offset} + uint64_t{entry.blob_size} * 4 > static_cast<uint64_t>(blob_end))
			return false;
		IndexKey key;
		std::memcpy(&key.source_hash_low, entry.source_hash, 8);
		std::memcpy(&key.source_hash_high, entry.source_hash + 8, 8);
		key.source_length = entry.source_length;
		key.shader_type = entry.shader_type;
		// emplace leaves an existing key alone, so if the file holds a key twice the first entry
		// counts, along with its position.
		m_index.emplace(key, IndexData{entry.file_offset, entry.blob_size, entry.blob_hash, position});
	}
	m_index_end = index_end;
	return true;
}

// Serves both the index header and the pipeline cache file. The layout is four 32-bit words at 0,
// 4, 8 and 12, then the 16-byte UUID at 16, 32 bytes together.
bool VKShaderCache::CheckPipelineCacheHeader(const uint8_t* bytes, size_t size) const
{
	// Words as integers: a damaged file holds values no enumerator has.
	auto word = [bytes](size_t offset) { return ByteOrder::ReadLE32(bytes + offset); };
	// The size is tested first, so a short buffer is refused before a word is read from it. A
	// stated header length above 32 is accepted.
	if (size < sizeof(VkPipelineCacheHeaderVersionOne) || word(0) < sizeof(VkPipelineCacheHeaderVersionOne))
	{
		Log::ErrorFmt("Pipeline cache failed validation: Invalid header length");
		return false;
	}
	if (word(4) != static_cast<uint32_t>(VK_PIPELINE_CACHE_HEADER_VERSION_ONE))
	{
		Log::ErrorFmt("Pipeline cache failed validation: Invalid header version");
		return false;
	}
	if (word(8) != m_properties.vendorID)
	{
		Log::ErrorFmt("Pipeline cache failed validation: Incorrect vendor ID (file: 0x{:X}, device: 0x{:X})", word(8), m_properties.vendorID);
		return false;
	}
	if (word(12) != m_properties.deviceID)
	{
		Log::ErrorFmt("Pipeline cache failed validation: Incorrect device ID (file: 0x{:X}, device: 0x{:X})", word(12), m_properties.deviceID);
		return false;
	}
	if (std::memcmp(bytes + 16, m_properties.pipelineCacheUUID, VK_UUID_SIZE) != 0)
	{
		Log::ErrorFmt("Pipeline cache failed validation: Incorrect UUID");
		return false;
	}
	return true;
}

// False means there is no pipeline cache yet, and OpenCacheFiles goes on to create an empty one.
bool VKShaderCache::ReadExistingPipelineCache()
{
	if (m_pipeline_cache_filename.empty())
		return false;
	const std::optional<std::vector<uint8_t>> data = FileUtil::ReadBinaryFile(m_pipeline_cache_filename);
	if (!data)
		return false;
	if (data->size() < sizeof(VkPipelineCacheHeaderVersionOne))
	{
		Log::ErrorFmt("Pipeline cache at '{}' is too small", m_pipeline_cache_filename);
		return false;
	}
	if (!CheckPipelineCacheHeader(data->data(), data->size()))
		return false;

	VkPipelineCacheCreateInfo ci = {};
	ci.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
	ci.initialDataSize = data->size();
	ci.pInitialData = data->data();
	const VkResult res = vkCreatePipelineCache(m_device, &ci, nullptr, &m_pipeline_cache);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("ReadExistingPipelineCache", res, "vkCreatePipelineCache() failed: ");
		// Null is how the other methods recognise that there is no pipeline cache.
		m_pipeline_cache = VK_NULL_HANDLE;
		return false;
	}
	return true;
}

void VKShaderCache::CreateNewPipelineCache()
{
	// Reached when the existing file could not be used. The name is empty when caching is
	// disabled, so nothing is deleted then.
	if (!m_read_only && !m_pipeline_cache_filename.empty() && FileUtil::FileExists(m_pipeline_cache_filename))
	{
		Log::WarningFmt("Removing existing pipeline cache '{}'", m_pipeline_cache_filename);
		FileUtil::DeleteFilePath(m_pipeline_cache_filename, nullptr);
	}
	VkPipelineCacheCreateInfo ci = {};
	ci.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
	const VkResult res = vkCreatePipelineCache(m_device, &ci, nullptr, &m_pipeline_cache);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("CreateNewPipelineCache", res, "vkCreatePipelineCache() failed: ");
		m_pipeline_cache = VK_NULL_HANDLE;
		return;
	}
	// A new cache has no matching file yet, so the next flush should write one.
	m_pipeline_cache_dirty = true;
}

// A caller about to create pipelines leaves mark_dirty on, as the driver may add to the cache. The
// handle can be null if creation failed, which Vulkan takes as no cache.
VkPipelineCache VKShaderCache::PipelineCacheHandle(bool mark_dirty)
{
	if (m_pipeline_cache && mark_dirty)
		m_pipeline_cache_dirty = true;
	return m_pipeline_cache;
}

// True means the file now matches the driver's data, written or already equal. False covers errors
// as well as having nothing to do: no cache, no change, no file name or a read-only folder.
bool VKShaderCache::FlushPipelineCache()
{
	if (!m_pipeline_cache || !m_pipeline_cache_dirty || m_pipeline_cache_filename.empty() || m_read_only)
		return false;
	size_t size = 0;
	// The first call, with no buffer, only asks for the size. If the cache grows before the second
	// call, that one returns VK_INCOMPLETE, which counts as a failure and leaves the cache dirty
	// for a later flush.
	VkResult res = vkGetPipelineCacheData(m_device, m_pipeline_cache, &size, nullptr);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("FlushPipelineCache", res, "vkGetPipelineCacheData() failed: ");
		return false;
	}
	std::vector<uint8_t> data(size);
	res = vkGetPipelineCacheData(m_device, m_pipeline_cache, &size, data.data());
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("FlushPipelineCache", res, "vkGetPipelineCacheData() (2) failed: ");
		return false;
	}
	// The second call may deliver fewer bytes than the first announced, and the spare zeros must
	// not reach the file.
	data.resize(size);

	// Equal contents, not merely an equal size, make the write unnecessary.
	if (const std::optional<std::vector<uint8_t>> existing = FileUtil::ReadBinaryFile(m_pipeline_cache_filename); existing && *existing == data)
	{
		Log::InfoFmt("Skipping updating pipeline cache '{}' due to no changes.", m_pipeline_cache_filename);
		m_pipeline_cache_dirty = false;
		return true;
	}
	Log::InfoFmt("Writing {} bytes to '{}'", data.size(), m_pipeline_cache_filename);
	// Beside the old file and renamed over it: a full disk keeps the old one whole.
	errno = 0;
	// The process id in the temporary name keeps two instances from writing into the same
	// temporary file.
	if (!FileUtil::ReplaceFileContents(m_pipeline_cache_filename, fmt::format(".{}.tmp", ::getpid()), data.data(), data.size(), 1 << 20))
	{
		Log::ErrorFmt("Failed to write pipeline cache to '{}': {}", m_pipeline_cache_filename, std::strerror(errno));
		return false;
	}
	m_pipeline_cache_dirty = false;
	return true;
}

// The caller owns the returned module and must destroy it; the cache stores only SPIR-V. Null is
// returned when compiling or creating the module fails.
VkShaderModule VKShaderCache::GetShaderModule(ShaderType type, std::string_view source)
{
	const std::optional<SPIRVCodeVector> spv = LookupSPV(type, source);
	if (!spv)
		return VK_NULL_HANDLE;
	VkShaderModuleCreateInfo ci = {};
	ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
	// Vulkan wants bytes here, while the vector counts words: 250 words give 1000.
	ci.codeSize = spv->size() * sizeof(uint32_t);
	ci.pCode = spv->data();
	VkShaderModule module = VK_NULL_HANDLE;
	const VkResult res = vkCreateShaderModule(m_device, &ci, nullptr, &module);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("GetShaderModule", res, "vkCreateShaderModule() failed: ");
		return VK_NULL_HANDLE;
	}
	return module;
}

// Storing and checking both go through here, so they hash the same span of bytes.
uint64_t VKShaderCache::HashBlob(const uint32_t* words, size_t count)
{
	return XXH3_64bits(words, count * sizeof(uint32_t));
}

// A miss compiles and stores. A failed read compiles without storing and keeps the entry, since
// the blob itself may be fine. A blob that reads but fails its checks is replaced.
std::optional<VKShaderCache::SPIRVCodeVector> VKShaderCache::LookupSPV(ShaderType type, std::string_view source)
{
	const IndexKey key = MakeKey(type, source);
	const auto it = m_index.find(key);
	if (it == m_index.end())
		return CompileAndStoreSPV(key, type, source);

	// blob_size is in words. ReadNewEntries has checked it against the size of the blob file, so a
	// damaged entry can't ask for a huge buffer.
	SPIRVCodeVector spv(it->second.blob_size);
	if (!m_blob_file || std::fseek(m_blob_file, static_cast<long>(it->second.file_offset), SEEK_SET) != 0 ||
		std::fread(spv.data(), sizeof(uint32_t), spv.size(), m_blob_file) != spv.size())
	{
		Log::ErrorFmt("Read blob from file failed, recompiling");
		return CompileShaderToSPV(type, source, GSConfig.UseDebugDevice);
	}
	// A damaged blob would reach the driver as a module: it is dropped and built again, and its entry
	// rewritten, so that the next start reads the new one.
	if (spv.size() < SPIRV_MIN_WORDS || spv[0] != SPIRV_MAGIC || HashBlob(spv.data(), spv.size()) != it->second.blob_hash)
	{
		Log::ErrorFmt("Shader blob at offset {} is corrupt, recompiling", it->second.file_offset);
		// Copied first, since erasing makes the iterator invalid. The erase is needed too, because
		// the emplace after storing would not overwrite the old entry.
		const int64_t position = it->second.entry_position;
		m_index.erase(it);
		return CompileAndStoreSPV(key, type, source, position);
	}
	return spv;
}

std::optional<VKShaderCache::SPIRVCodeVector> VKShaderCache::CompileAndStoreSPV(const IndexKey& key, ShaderType type, std::string_view source,
	int64_t replace_entry)
{
	// Compiled before the lock is taken, so other processes don't wait for the compiler. From here
	// on, a storing problem still returns the compiled code.
	std::optional<SPIRVCodeVector> spv = CompileShaderToSPV(type, source, GSConfig.UseDebugDevice);
	if (!spv || !m_blob_file || !m_index_file || m_store_failed)
		return spv;
	// Another process (a second instance, parallel tests) may append to the same
	// files: what it stored is read first, and the blob's offset taken and both
	// writes done under one lock.
	FileLock lock(m_index_file, LOCK_EX);
	// Brings m_index and m_index_end up to date with the file, so that the duplicate test below
	// sees other processes' shaders.
	if (!ReadNewEntries())
	{
		StoreFailed("the index changed under it");
		return spv;
	}
	// Another process stored the same shader since the lookup, so appending would only duplicate
	// it. A replacement goes on regardless.
	if (replace_entry < 0 && m_index.count(key))
		return spv;
	if (std::fseek(m_blob_file, 0, SEEK_END) != 0)
	{
		StoreFailed(std::strerror(errno));
		return spv;
	}

	// Writes to this file go to its end, so the end, read under the lock, is where the blob will
	// start.
	const long end = std::ftell(m_blob_file);
	IndexEntry entry = {};
	std::memcpy(entry.source_hash, &key.source_hash_low, 8);
	std::memcpy(entry.source_hash + 8, &key.source_hash_high, 8);
	entry.source_length = key.source_length;
	entry.shader_type = key.shader_type;
	// The cast may cut off high bits, but the check below uses the full value and returns before
	// anything is written. An end of 4294960000 plus 2000 words, 8000 bytes, gives 4294968000,
	// above the 32-bit limit of 4294967295.
	entry.file_offset = static_cast<uint32_t>(end);
	entry.blob_size = static_cast<uint32_t>(spv->size());
	entry.blob_hash = HashBlob(spv->data(), spv->size());
	// Offsets are 32-bit in the index: a blob file past 4 GiB stores no more.
	if (end < 0 || uint64_t(end) + uint64_t{entry.blob_size} * 4 > UINT32_MAX)
	{
		StoreFailed("the blob file is full");
		return spv;
	}
	errno = 0;
	// The blob is written and flushed before its entry. If the process stops in between, the file
	// has some unused bytes at its end; the other order could leave an entry pointing past the
	// end, which makes ReadIndex reject the whole index.
	if (std::fwrite(spv->data(), sizeof(uint32_t), spv->size(), m_blob_file) != spv->size() || std::fflush(m_blob_file) != 0 ||
		(replace_entry >= 0 ? FileUtil::FSeek64(m_index_file, replace_entry, SEEK_SET) : FileUtil::FSeek64(m_index_file, 0, SEEK_END)) != 0)
	{
		StoreFailed(std::strerror(errno));
		return spv;
	}
	const int64_t position = FileUtil::FTell64(m_index_file);
	errno = 0;
	if (position < 0 || std::fwrite(&entry, sizeof(entry), 1, m_index_file) != 1 || std::fflush(m_index_file) != 0)
	{
		StoreFailed(std::strerror(errno));
		return spv;
	}
	// Only an append makes the index longer: an entry written at 76 moves the end to 116. A
	// replacement lies within the part already read.
	if (replace_entry < 0)
		m_index_end = position + static_cast<int64_t>(sizeof(entry));
	m_index.emplace(key, IndexData{entry.file_offset, entry.blob_size, entry.blob_hash, position});
	return spv;
}

void VKShaderCache::StoreFailed(const char* why)
{
	// Once: later shaders are compiled and not stored.
	m_store_failed = true;
	Log::ErrorFmt("Failed to write shader blob to file ({}); shaders compiled from now on are not stored", why);
}

// Always runs the compiler and never touches the cache files. Failure writes a dump and returns
// nullopt, whereas warnings are logged and the code is still used.
std::optional<VKShaderCache::SPIRVCodeVector> VKShaderCache::CompileShaderToSPV(ShaderType type, std::string_view source, bool debug)
{
	s_compile_count++;
	GlslangTool::Options options;
	options.language = GlslangTool::Language::GLSL;
	// The number is passed straight through, so ShaderType's values must match those of
	// GlslangTool::Stage.
	options.stage = static_cast<GlslangTool::Stage>(static_cast<uint32_t>(type));
	options.debug = debug;
	// The optimiser strips stage inputs and outputs nothing reads, which leaves the stages of a pipeline
	// disagreeing about their interface; the driver optimises the module anyway.
	options.optimize = false;
	const GlslangTool::Result result = GlslangTool::Compile(source, options);
	const char* status_name = result.Succeeded() ? nullptr : GlslangTool::StatusName(result.status);
	const std::string& message = result.message;
	const bool warnings = result.warnings != 0;
	const std::vector<uint8_t>& bytes = result.spirv;

	if (status_name)
	{
		Log::FormatWrite(LOGLEVEL_ERROR, Color_StrongRed, "Failed to compile shader to SPIR-V: {}\n{}", status_name, message);
		WriteBadShaderDump(source, message);
		return std::nullopt;
	}
	if (warnings)
		Log::FormatWrite(LOGLEVEL_WARNING, Color_StrongOrange, "Shader compiled with warnings:\n{}", message);
	// The compiler hands back bytes: 1000 of them become 250 words. Copying avoids reading words
	// through a byte pointer.
	SPIRVCodeVector spv(bytes.size() / sizeof(uint32_t));
	std::memcpy(spv.data(), bytes.data(), spv.size() * sizeof(uint32_t));
	return spv;
}
