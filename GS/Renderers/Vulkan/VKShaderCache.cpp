#include "GS/Renderers/Vulkan/VKShaderCache.h"

#include "GS/GSConfig.h"
#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/Vulkan/VKBuilders.h"

#include "common/Assertions.h"
#include "common/ErrorInfo.h"
#include "common/FileUtil.h"
#include "common/GlslangTool.h"
#include "common/Log.h"

#include <sys/file.h>
#include "common/MD5Digest.h"
#include "common/PathUtil.h"
#include "common/SharedLibrary.h"

#include <shaderc/shaderc.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>


namespace
{
	std::unique_ptr<VKShaderCache> s_instance;
	std::atomic<uint32_t> s_compile_count{0};
	uint32_t s_bad_shader_count = 0;

	// The shaderc library, when one can be loaded; otherwise the glslang tool compiles.
#define SHADERC_FUNCTIONS(X)                        \
	X(shaderc_compiler_initialize)                  \
	X(shaderc_compiler_release)                     \
	X(shaderc_compile_options_initialize)           \
	X(shaderc_compile_options_release)              \
	X(shaderc_compile_options_set_source_language)  \
	X(shaderc_compile_options_set_generate_debug_info) \
	X(shaderc_compile_options_set_optimization_level) \
	X(shaderc_compile_options_set_target_env)       \
	X(shaderc_compile_into_spv)                     \
	X(shaderc_result_release)                       \
	X(shaderc_result_get_length)                    \
	X(shaderc_result_get_num_warnings)              \
	X(shaderc_result_get_bytes)                     \
	X(shaderc_result_get_error_message)             \
	X(shaderc_result_get_compilation_status)

	struct Shaderc
	{
#define DECLARE(name) decltype(&::name) name = nullptr;
		SHADERC_FUNCTIONS(DECLARE)
#undef DECLARE
		SharedLibrary library;
		shaderc_compiler_t compiler = nullptr;
		bool tried = false;
	};
	Shaderc s_shaderc;

	void UnloadShadercLibrary()
	{
		if (s_shaderc.compiler && s_shaderc.shaderc_compiler_release)
			s_shaderc.shaderc_compiler_release(s_shaderc.compiler);
		s_shaderc.compiler = nullptr;
#define CLEAR(name) s_shaderc.name = nullptr;
		SHADERC_FUNCTIONS(CLEAR)
#undef CLEAR
		s_shaderc.library.Close();
	}

	bool LoadShadercLibrary()
	{
		if (s_shaderc.compiler)
			return true;
		// Debian's libshaderc needs SPIRV-Tools symbols it does not link; when no
		// build loads, the tool does the work. Tried once per process.
		if (s_shaderc.tried)
			return false;
		s_shaderc.tried = true;
		ErrorInfo error;
		if (!s_shaderc.library.Open(SharedLibrary::GetVersionedFilename("shaderc_shared", 1), &error) &&
			!s_shaderc.library.Open(SharedLibrary::GetVersionedFilename("shaderc", 1), &error))
		{
			Log::FormatWrite(LOGLEVEL_DEV, Color_StrongRed, "Failed to load shaderc: {}", error.GetDescription());
			return false;
		}
#define RESOLVE(name)                                                                          \
	if (!s_shaderc.library.GetSymbol(#name, &s_shaderc.name))                                 \
	{                                                                                          \
		Log::FormatWrite(LOGLEVEL_ERROR, Color_StrongRed, "Failed to find function {}", #name); \
		UnloadShadercLibrary();                                                                \
		return false;                                                                          \
	}
		SHADERC_FUNCTIONS(RESOLVE)
#undef RESOLVE
		s_shaderc.compiler = s_shaderc.shaderc_compiler_initialize();
		if (!s_shaderc.compiler)
		{
			Log::FormatWrite(LOGLEVEL_ERROR, Color_StrongRed, "shaderc_compiler_initialize() failed");
			UnloadShadercLibrary();
			return false;
		}
		std::atexit(UnloadShadercLibrary);
		return true;
	}

	const char* CompilationStatusName(int status)
	{
		static constexpr const char* names[] = {"success", "invalid_stage", "compilation_error", "internal_error", "null_result_object",
			"invalid_assembly", "validation_error", "transformation_error", "configuration_error"};
		return (status >= 0 && status <= 8) ? names[status] : "unknown_error";
	}

	void WriteBadShaderDump(std::string_view source, std::string_view message)
	{
		const std::string path = PathUtil::Join(EmuHost::GetCacheFolder(), fmt::format("brontal_bad_shader_{}.txt", ++s_bad_shader_count));
		std::FILE* fp = FileUtil::OpenFile(path, "wb", nullptr);
		if (!fp)
			return;
		if (!source.empty())
			std::fwrite(source.data(), 1, source.size(), fp);
		static constexpr char separator[] = "\n\n**** ERRORS ****\n";
		std::fwrite(separator, 1, sizeof(separator) - 1, fp);
		if (!message.empty())
			std::fwrite(message.data(), 1, message.size(), fp);
		std::fclose(fp);
	}

	bool CompileWithTool(VKShaderCache::ShaderType type, std::string_view source, bool debug, std::vector<uint8_t>* spirv, std::string* errors)
	{
		static constexpr const char* stages[] = {"vert", "frag", "comp"};
		std::vector<std::string> options = {"-V", "--target-env", "vulkan1.1"};
		if (debug)
			options.insert(options.end(), {"-g", "-Od"});
		int status = -1;
		return GlslangTool::Compile(source, stages[static_cast<uint32_t>(type)], options, *spirv, *errors, status);
	}

	uint64_t FNV1a(const void* data, size_t size)
	{
		uint64_t h = 0xcbf29ce484222325ull;
		for (size_t i = 0; i < size; i++)
		{
			h ^= static_cast<const uint8_t*>(data)[i];
			h *= 0x100000001b3ull;
		}
		return h;
	}

	VKShaderCache::IndexKey MakeKey(VKShaderCache::ShaderType type, std::string_view source)
	{
		MD5Digest md5;
		md5.Update(source.data(), static_cast<uint32_t>(source.size()));
		uint8_t digest[16];
		md5.Final(digest);
		VKShaderCache::IndexKey key;
		std::memcpy(&key.source_hash_low, digest, 8);
		std::memcpy(&key.source_hash_high, digest + 8, 8);
		key.source_length = static_cast<uint32_t>(source.size());
		key.shader_type = static_cast<uint32_t>(type);
		return key;
	}

	std::string CacheName(const char* base)
	{
		return fmt::format("{}{}", base, GSConfig.UseDebugDevice ? "_debug" : "");
	}
} // namespace

size_t VKShaderCache::IndexKeyHash::operator()(const IndexKey& key) const
{
	uint64_t seed = 0;
	auto combine = [&seed](const void* p, size_t n) { seed ^= FNV1a(p, n) + 0x9e3779b9 + (seed << 6) + (seed >> 2); };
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

VKShaderCache::~VKShaderCache()
{
	CloseFiles();
	FlushPipelineCache();
	if (m_pipeline_cache)
		vkDestroyPipelineCache(m_device, m_pipeline_cache, nullptr);
}

void VKShaderCache::Initialize(VkDevice device, const VkPhysicalDeviceProperties& properties, bool non_semantic_debug_info)
{
	s_instance.reset();
	s_instance.reset(new VKShaderCache(device, properties, non_semantic_debug_info));
	s_instance->OpenCacheFiles();
}

void VKShaderCache::Shutdown()
{
	s_instance.reset();
}

VKShaderCache* VKShaderCache::Get()
{
	return s_instance.get();
}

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
	m_index_file = nullptr;
	m_blob_file = nullptr;
}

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

void VKShaderCache::OpenCacheFiles()
{
	if (!GSConfig.DisableShaderCache)
	{
		const std::string& folder = EmuHost::GetCacheFolder();
		m_pipeline_cache_filename = PathUtil::Join(folder, CacheName("vulkan_pipelines") + ".bin");
		const std::string base = PathUtil::Join(folder, CacheName("vulkan_shaders"));
		const std::string index_path = base + ".idx", blob_path = base + ".bin";
		if (!LoadIndex(index_path, blob_path))
		{
			if (FileUtil::FileExists(index_path))
			{
				Log::WarningFmt("Removing existing index file '{}'", index_path);
				FileUtil::DeleteFilePath(index_path, nullptr);
			}
			if (FileUtil::FileExists(blob_path))
			{
				Log::WarningFmt("Removing existing blob file '{}'", blob_path);
				FileUtil::DeleteFilePath(blob_path, nullptr);
			}
			m_index_file = FileUtil::OpenFile(index_path, "wb", nullptr);
			if (!m_index_file)
			{
				Log::ErrorFmt("Failed to open index file '{}' for writing", index_path);
			}
			else
			{
				const uint32_t version = FILE_VERSION;
				const VkPipelineCacheHeaderVersionOne header = DeviceHeader();
				if (std::fwrite(&version, sizeof(version), 1, m_index_file) != 1 || std::fwrite(&header, sizeof(header), 1, m_index_file) != 1)
				{
					Log::ErrorFmt("Failed to write header to index file '{}'", index_path);
					std::fclose(m_index_file);
					m_index_file = nullptr;
					FileUtil::DeleteFilePath(index_path, nullptr);
				}
				else if (!(m_blob_file = FileUtil::OpenFile(blob_path, "w+b", nullptr)))
				{
					Log::ErrorFmt("Failed to open blob file '{}' for writing", blob_path);
					std::fclose(m_index_file);
					m_index_file = nullptr;
					FileUtil::DeleteFilePath(index_path, nullptr);
				}
			}
		}
		if (ReadExistingPipelineCache())
			return;
	}
	CreateNewPipelineCache();
}

bool VKShaderCache::LoadIndex(const std::string& index_path, const std::string& blob_path)
{
	errno = 0;
	m_index_file = FileUtil::OpenFile(index_path, "r+b", nullptr);
	if (!m_index_file)
	{
		if (errno == EACCES)
		{
			Log::InfoFmt("Failed to open shader cache index with EACCES, are you running two instances?");
			return true;
		}
		return false;
	}
	// Entries another process appends meanwhile are read whole or not at all.
	struct ReadLock
	{
		int fd;
		explicit ReadLock(int f) : fd(f) { flock(fd, LOCK_SH); }
		~ReadLock() { flock(fd, LOCK_UN); }
	} lock(fileno(m_index_file));

	uint32_t version = 0;
	if (std::fread(&version, sizeof(version), 1, m_index_file) != 1 || version != FILE_VERSION)
	{
		Log::ErrorFmt("Bad file/data version in '{}'", index_path);
		CloseFiles();
		return false;
	}
	VkPipelineCacheHeaderVersionOne header;
	if (std::fread(&header, sizeof(header), 1, m_index_file) != 1 || !CheckPipelineCacheHeader(header))
	{
		Log::ErrorFmt("Mismatched pipeline cache header in '{}' (GPU/driver changed?)", index_path);
		CloseFiles();
		return false;
	}
	m_blob_file = FileUtil::OpenFile(blob_path, "a+b", nullptr);
	if (!m_blob_file)
	{
		Log::ErrorFmt("Blob file '{}' is missing", blob_path);
		CloseFiles();
		return false;
	}
	std::fseek(m_blob_file, 0, SEEK_END);
	const uint64_t blob_size = static_cast<uint64_t>(std::max<long>(std::ftell(m_blob_file), 0));

	IndexEntry entry;
	bool complete = true;
	while (std::fread(&entry, sizeof(entry), 1, m_index_file) == 1)
	{
		// 64-bit: an offset near 4 GiB must not wrap into range.
		if (uint64_t{entry.file_offset} + uint64_t{entry.blob_size} * 4 > blob_size)
		{
			complete = false;
			break;
		}
		IndexKey key;
		std::memcpy(&key.source_hash_low, entry.source_hash, 8);
		std::memcpy(&key.source_hash_high, entry.source_hash + 8, 8);
		key.source_length = entry.source_length;
		key.shader_type = entry.shader_type;
		m_index.emplace(key, IndexData{entry.file_offset, entry.blob_size});
	}
	// A short trailing entry is as bad as one that points past the blobs.
	if (complete && !std::feof(m_index_file))
		complete = false;
	if (complete)
	{
		long pos = std::ftell(m_index_file);
		std::fseek(m_index_file, 0, SEEK_END);
		complete = std::ftell(m_index_file) == pos && (pos - 36) % static_cast<long>(sizeof(IndexEntry)) == 0;
	}
	if (!complete)
	{
		Log::ErrorFmt("Failed to read entry from '{}', corrupt file?", index_path);
		m_index.clear();
		CloseFiles();
		return false;
	}
	Log::InfoFmt("Read {} entries from '{}'", m_index.size(), index_path);
	return true;
}

bool VKShaderCache::CheckPipelineCacheHeader(const VkPipelineCacheHeaderVersionOne& header) const
{
	if (header.headerSize < sizeof(VkPipelineCacheHeaderVersionOne))
	{
		Log::ErrorFmt("Pipeline cache failed validation: Invalid header length");
		return false;
	}
	if (header.headerVersion != VK_PIPELINE_CACHE_HEADER_VERSION_ONE)
	{
		Log::ErrorFmt("Pipeline cache failed validation: Invalid header version");
		return false;
	}
	if (header.vendorID != m_properties.vendorID)
	{
		Log::ErrorFmt("Pipeline cache failed validation: Incorrect vendor ID (file: 0x{:X}, device: 0x{:X})", header.vendorID, m_properties.vendorID);
		return false;
	}
	if (header.deviceID != m_properties.deviceID)
	{
		Log::ErrorFmt("Pipeline cache failed validation: Incorrect device ID (file: 0x{:X}, device: 0x{:X})", header.deviceID, m_properties.deviceID);
		return false;
	}
	if (std::memcmp(header.pipelineCacheUUID, m_properties.pipelineCacheUUID, VK_UUID_SIZE) != 0)
	{
		Log::ErrorFmt("Pipeline cache failed validation: Incorrect UUID");
		return false;
	}
	return true;
}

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
	VkPipelineCacheHeaderVersionOne header;
	std::memcpy(&header, data->data(), sizeof(header));
	if (!CheckPipelineCacheHeader(header))
		return false;

	VkPipelineCacheCreateInfo ci = {};
	ci.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
	ci.initialDataSize = data->size();
	ci.pInitialData = data->data();
	const VkResult res = vkCreatePipelineCache(m_device, &ci, nullptr, &m_pipeline_cache);
	if (res != VK_SUCCESS)
	{
		ReportVulkanFailure("ReadExistingPipelineCache", res, "vkCreatePipelineCache() failed: ");
		m_pipeline_cache = VK_NULL_HANDLE;
		return false;
	}
	return true;
}

void VKShaderCache::CreateNewPipelineCache()
{
	if (!m_pipeline_cache_filename.empty() && FileUtil::FileExists(m_pipeline_cache_filename))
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
	m_pipeline_cache_dirty = true;
}

VkPipelineCache VKShaderCache::PipelineCacheHandle(bool mark_dirty)
{
	if (m_pipeline_cache && mark_dirty)
		m_pipeline_cache_dirty = true;
	return m_pipeline_cache;
}

bool VKShaderCache::FlushPipelineCache()
{
	if (!m_pipeline_cache || !m_pipeline_cache_dirty || m_pipeline_cache_filename.empty())
		return false;
	size_t size = 0;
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
	data.resize(size);

	// Equal contents, not merely an equal size, make the write unnecessary.
	if (const std::optional<std::vector<uint8_t>> existing = FileUtil::ReadBinaryFile(m_pipeline_cache_filename); existing && *existing == data)
	{
		Log::InfoFmt("Skipping updating pipeline cache '{}' due to no changes.", m_pipeline_cache_filename);
		m_pipeline_cache_dirty = false;
		return true;
	}
	Log::InfoFmt("Writing {} bytes to '{}'", data.size(), m_pipeline_cache_filename);
	if (!FileUtil::WriteBinaryFile(m_pipeline_cache_filename, data.data(), data.size()))
	{
		Log::ErrorFmt("Failed to write pipeline cache to '{}'", m_pipeline_cache_filename);
		return false;
	}
	m_pipeline_cache_dirty = false;
	return true;
}

VkShaderModule VKShaderCache::GetShaderModule(ShaderType type, std::string_view source)
{
	const std::optional<SPIRVCodeVector> spv = LookupSPV(type, source);
	if (!spv)
		return VK_NULL_HANDLE;
	VkShaderModuleCreateInfo ci = {};
	ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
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

std::optional<VKShaderCache::SPIRVCodeVector> VKShaderCache::LookupSPV(ShaderType type, std::string_view source)
{
	const IndexKey key = MakeKey(type, source);
	const auto it = m_index.find(key);
	if (it == m_index.end())
		return CompileAndStoreSPV(key, type, source);

	SPIRVCodeVector spv(it->second.blob_size);
	if (!m_blob_file || std::fseek(m_blob_file, static_cast<long>(it->second.file_offset), SEEK_SET) != 0 ||
		std::fread(spv.data(), sizeof(uint32_t), spv.size(), m_blob_file) != spv.size())
	{
		Log::ErrorFmt("Read blob from file failed, recompiling");
		return CompileShaderToSPV(type, source, GSConfig.UseDebugDevice);
	}
	return spv;
}

std::optional<VKShaderCache::SPIRVCodeVector> VKShaderCache::CompileAndStoreSPV(const IndexKey& key, ShaderType type, std::string_view source)
{
	std::optional<SPIRVCodeVector> spv = CompileShaderToSPV(type, source, GSConfig.UseDebugDevice);
	if (!spv || !m_blob_file || !m_index_file)
		return spv;
	// Another process (a second instance, parallel tests) may append to the same
	// files: the blob's offset is taken and both writes done under one lock.
	struct AppendLock
	{
		int fd;
		explicit AppendLock(int f) : fd(f) { flock(fd, LOCK_EX); }
		~AppendLock() { flock(fd, LOCK_UN); }
	} lock(fileno(m_index_file));
	if (std::fseek(m_blob_file, 0, SEEK_END) != 0)
		return spv;

	const long end = std::ftell(m_blob_file);
	IndexEntry entry = {};
	std::memcpy(entry.source_hash, &key.source_hash_low, 8);
	std::memcpy(entry.source_hash + 8, &key.source_hash_high, 8);
	entry.source_length = key.source_length;
	entry.shader_type = key.shader_type;
	entry.file_offset = static_cast<uint32_t>(end);
	entry.blob_size = static_cast<uint32_t>(spv->size());
	// Offsets are 32-bit in the index: a blob file past 4 GiB stores no more.
	const bool fits = end >= 0 && uint64_t(end) + uint64_t{entry.blob_size} * 4 <= UINT32_MAX;
	if (!fits || std::fwrite(spv->data(), sizeof(uint32_t), spv->size(), m_blob_file) != spv->size() || std::fflush(m_blob_file) != 0 ||
		std::fseek(m_index_file, 0, SEEK_END) != 0 || std::fwrite(&entry, sizeof(entry), 1, m_index_file) != 1 || std::fflush(m_index_file) != 0)
	{
		Log::ErrorFmt("Failed to write shader blob to file");
		return spv;
	}
	m_index.emplace(key, IndexData{entry.file_offset, entry.blob_size});
	return spv;
}

std::optional<VKShaderCache::SPIRVCodeVector> VKShaderCache::CompileShaderToSPV(ShaderType type, std::string_view source, bool debug)
{
	s_compile_count++;
	std::vector<uint8_t> bytes;
	std::string message;
	const char* status_name = nullptr;
	bool warnings = false;

	if (LoadShadercLibrary())
	{
		shaderc_compile_options_t options = s_shaderc.shaderc_compile_options_initialize();
		if (!options)
		{
			ReportAssertionFailure("GS/Renderers/Vulkan/VKShaderCache", 237, "VKShaderCache::CompileShaderToSPV",
				"shaderc_compile_options_initialize() failed");
			return std::nullopt;
		}
		s_shaderc.shaderc_compile_options_set_source_language(options, shaderc_source_language_glsl);
		s_shaderc.shaderc_compile_options_set_target_env(options, shaderc_target_env_vulkan, 0);
		// This shaderc takes only the options: debug information is on when asked for.
		if (debug)
			s_shaderc.shaderc_compile_options_set_generate_debug_info(options);
		s_shaderc.shaderc_compile_options_set_optimization_level(
			options, debug ? shaderc_optimization_level_zero : shaderc_optimization_level_performance);
		const shaderc_compilation_result_t result = s_shaderc.shaderc_compile_into_spv(s_shaderc.compiler, source.data(), source.size(),
			static_cast<shaderc_shader_kind>(static_cast<uint32_t>(type)), "source", "main", options);
		if (!result)
		{
			status_name = "null_result_object";
			message = "null result object";
		}
		else
		{
			const int status = s_shaderc.shaderc_result_get_compilation_status(result);
			const char* text = s_shaderc.shaderc_result_get_error_message(result);
			message = text ? text : "";
			if (status != shaderc_compilation_status_success)
			{
				status_name = CompilationStatusName(status);
			}
			else
			{
				warnings = s_shaderc.shaderc_result_get_num_warnings(result) != 0;
				const char* data = s_shaderc.shaderc_result_get_bytes(result);
				bytes.assign(data, data + s_shaderc.shaderc_result_get_length(result));
			}
			s_shaderc.shaderc_result_release(result);
		}
		s_shaderc.shaderc_compile_options_release(options);
	}
	else if (!CompileWithTool(type, source, debug, &bytes, &message))
	{
		status_name = "compilation_error";
	}
	else
	{
		warnings = message.find("WARNING") != std::string::npos;
	}

	if (status_name)
	{
		Log::FormatWrite(LOGLEVEL_ERROR, Color_StrongRed, "Failed to compile shader to SPIR-V: {}\n{}", status_name, message);
		WriteBadShaderDump(source, message);
		return std::nullopt;
	}
	if (warnings)
		Log::FormatWrite(LOGLEVEL_WARNING, Color_StrongOrange, "Shader compiled with warnings:\n{}", message);
	SPIRVCodeVector spv(bytes.size() / sizeof(uint32_t));
	std::memcpy(spv.data(), bytes.data(), spv.size() * sizeof(uint32_t));
	return spv;
}
