/*
 * Declares the key, the version number and, for each kind of entry, a map with its two files.
 * Shaders are requested by source, macros and entry point, pipelines by their D3D12 description;
 * both become an IndexKey that leads to an offset and a size in a blob file. Open comes first,
 * since it sets the shader model and debug flag that choose the file names and the compile
 * options.
 */
#pragma once
// Compiled shaders and driver pipeline blobs kept on disk between runs: per
// kind an index of fixed 64-byte entries and a file of blobs back to back.

#include "GS/State/GSRegisterImages.h"
#include "GS/Renderers/DX11/D3D.h"
#include "GS/Renderers/DX11/ShaderMacroList.h"

#include "platform/d3d11/ComPtr.h"
#include "platform/d3d12/d3d12.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>

class D3D12ShaderCache
{
public:
	// Compared for equality when an index is read; any other number makes both files of the pair
	// be replaced. It has to change whenever the entry layout or the content of a key does.
	static constexpr u32 FILE_VERSION = 118;

	// The values are stored in the index files and cast to D3D::ShaderType, so they must not be
	// renumbered.
	enum class EntryType : u32
	{
		VertexShader = 0,
		PixelShader = 1,
		ComputeShader = 2,
		GraphicsPipeline = 3,
	};

	// Stored as raw bytes: six 8-byte fields and two 4-byte ones make 56 with no padding.
	// Pipelines put their digest in the source fields and leave the macro and entry point fields
	// at zero.
	struct IndexKey
	{
		u64 source_hash_low;
		u64 source_hash_high;
		u64 macro_hash_low;
		u64 macro_hash_high;
		u64 entry_point_low;
		u64 entry_point_high;
		u32 source_length;
		EntryType type;
		bool operator==(const IndexKey& o) const;
	};
	static_assert(sizeof(IndexKey) == 56);
	struct IndexKeyHash
	{
		size_t operator()(const IndexKey& k) const;
	};

	D3D12ShaderCache() = default;
	~D3D12ShaderCache();
	D3D12ShaderCache(const D3D12ShaderCache&) = delete;
	D3D12ShaderCache& operator=(const D3D12ShaderCache&) = delete;

	bool Open(u32 shader_model, bool debug);
	void Close();

	ComPtr<ID3DBlob> GetShaderBlob(EntryType type, std::string_view shader_code, const ShaderMacro* macros, const char* entry_point);
	ComPtr<ID3D12PipelineState> GetPipelineState(ID3D12Device* device, const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc);

	static IndexKey GetShaderCacheKey(EntryType type, std::string_view shader_code, const ShaderMacro* macros, const char* entry_point);
	static IndexKey GetPipelineCacheKey(const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc);
	std::string GetCacheBaseFileName(const char* type) const;

	size_t GetShaderEntryCount() const { return m_shader_index.size(); }
	size_t GetPipelineEntryCount() const { return m_pipeline_index.size(); }
	// Can be false after a successful Open, when caching is disabled or another process holds the
	// files.
	bool HasShaderFiles() const { return m_shader_index_file != nullptr; }
	bool HasPipelineFiles() const { return m_pipeline_index_file != nullptr; }

private:
	struct CacheIndexData
	{
		u32 file_offset;
		u32 blob_size;
	};
	using CacheIndex = std::unordered_map<IndexKey, CacheIndexData, IndexKeyHash>;

	// A view made of references: assigning to index or blob changes the cache's own pointer, even
	// though the struct is passed by value.
	struct FilePair
	{
		std::FILE*& index;
		std::FILE*& blob;
		CacheIndex& map;
	};

	bool OpenPair(const char* type, FilePair pair);
	bool ReadExistingIndex(const std::string& index_filename, const std::string& blob_filename, FilePair pair);
	bool CreateNewFiles(const std::string& index_filename, const std::string& blob_filename, FilePair pair);
	static void ClosePair(FilePair pair);
	static bool AppendBlob(FilePair pair, const IndexKey& key, const void* data, u32 size);

	ComPtr<ID3DBlob> CompileAndAddShader(const IndexKey& key, std::string_view shader_code, const ShaderMacro* macros, const char* entry_point);
	ComPtr<ID3D12PipelineState> CompileAndAddPipeline(ID3D12Device* device, const IndexKey& key, const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc);
	bool AddPipelineToBlob(const IndexKey& key, ID3D12PipelineState* pso);
	void InvalidatePipelineCache();

	FilePair Shaders() { return {m_shader_index_file, m_shader_blob_file, m_shader_index}; }
	FilePair Pipelines() { return {m_pipeline_index_file, m_pipeline_blob_file, m_pipeline_index}; }

	std::FILE* m_shader_index_file = nullptr;
	std::FILE* m_shader_blob_file = nullptr;
	CacheIndex m_shader_index;
	std::FILE* m_pipeline_index_file = nullptr;
	std::FILE* m_pipeline_blob_file = nullptr;
	CacheIndex m_pipeline_index;
	u32 m_shader_model = 0x51;
	bool m_debug = false;
};
