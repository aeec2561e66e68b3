#pragma once
// GLSL to SPIR-V with an on-disk cache keyed by the source's digest, length and
// stage, plus the driver's pipeline cache. One process-wide instance.

#include "GS/Renderers/Vulkan/VKLoader.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class VKShaderCache
{
public:
	enum class ShaderType : uint32_t
	{
		Vertex = 0,
		Fragment = 1,
		Compute = 2,
	};

	using SPIRVCodeVector = std::vector<uint32_t>;

	// 119: each entry carries a hash of its blob.
	static constexpr uint32_t FILE_VERSION = 120;
	static constexpr uint32_t SPIRV_MAGIC = 0x07230203u;
	// The header's five words.
	static constexpr uint32_t SPIRV_MIN_WORDS = 5;

	struct IndexKey
	{
		uint64_t source_hash_low;
		uint64_t source_hash_high;
		uint32_t source_length;
		uint32_t shader_type;
		bool operator==(const IndexKey&) const = default;
	};
	struct IndexKeyHash
	{
		size_t operator()(const IndexKey& key) const;
	};
	struct IndexData
	{
		uint32_t file_offset;
		uint32_t blob_size;
		uint64_t blob_hash;
		// Where the entry sits in the index file, so that a bad blob's entry is rewritten in place.
		int64_t entry_position;
	};
#pragma pack(push, 1)
	struct IndexEntry
	{
		uint8_t source_hash[16];
		uint32_t source_length;
		uint32_t shader_type;
		uint32_t file_offset;
		uint32_t blob_size;
		uint64_t blob_hash; // XXH3 of the blob's bytes
	};
#pragma pack(pop)
	static_assert(sizeof(IndexEntry) == 40);
	static constexpr uint32_t INDEX_HEADER_SIZE = 4 + sizeof(VkPipelineCacheHeaderVersionOne);

	static uint64_t HashBlob(const uint32_t* words, size_t count);

	~VKShaderCache();

	// device and properties are those of the device the modules are made on.
	static void Initialize(VkDevice device, const VkPhysicalDeviceProperties& properties, bool non_semantic_debug_info);
	static void Shutdown();
	static VKShaderCache* Get();

	VkShaderModule VertexShaderModule(std::string_view source) { return GetShaderModule(ShaderType::Vertex, source); }
	VkShaderModule FragmentShaderModule(std::string_view source) { return GetShaderModule(ShaderType::Fragment, source); }
	VkShaderModule ComputeShaderModule(std::string_view source) { return GetShaderModule(ShaderType::Compute, source); }

	VkPipelineCache PipelineCacheHandle(bool mark_dirty = true);
	bool FlushPipelineCache();

	std::optional<SPIRVCodeVector> CompileShaderToSPV(ShaderType type, std::string_view source, bool debug);

	size_t GetIndexSize() const { return m_index.size(); }
	bool HasCacheFiles() const { return m_index_file && m_blob_file; }
	// How many shaders went to the compiler in this process (a warm cache needs none).
	static uint32_t GetCompileCount();

private:
	VKShaderCache(VkDevice device, const VkPhysicalDeviceProperties& properties, bool non_semantic_debug_info);

	void OpenCacheFiles();
	void OpenShaderFiles(const std::string& index_path, const std::string& blob_path);
	void OpenReadOnly(const std::string& index_path, const std::string& blob_path, int error);
	// From the start of the index file; false when it is not this device's or is damaged.
	bool ReadIndex(const std::string& index_path);
	// The entries past m_index_end, another process's among them.
	bool ReadNewEntries();
	bool CheckPipelineCacheHeader(const uint8_t* bytes, size_t size) const;
	void StoreFailed(const char* why);
	bool ReadExistingPipelineCache();
	void CreateNewPipelineCache();
	void CloseFiles();
	VkPipelineCacheHeaderVersionOne DeviceHeader() const;

	VkShaderModule GetShaderModule(ShaderType type, std::string_view source);
	std::optional<SPIRVCodeVector> LookupSPV(ShaderType type, std::string_view source);
	// replace_entry: the index position of a bad entry to overwrite, or -1 to append.
	std::optional<SPIRVCodeVector> CompileAndStoreSPV(const IndexKey& key, ShaderType type, std::string_view source,
		int64_t replace_entry = -1);

	VkDevice m_device;
	VkPhysicalDeviceProperties m_properties;
	bool m_non_semantic_debug_info;

	std::FILE* m_index_file = nullptr;
	std::FILE* m_blob_file = nullptr;
	std::string m_pipeline_cache_filename;
	std::unordered_map<IndexKey, IndexData, IndexKeyHash> m_index;
	int64_t m_index_end = 0; // the index file's bytes read so far
	bool m_read_only = false;
	bool m_store_failed = false;
	VkPipelineCache m_pipeline_cache = VK_NULL_HANDLE;
	bool m_pipeline_cache_dirty = false;
};
