/*
 * Hands out Direct3D 11 shaders by source, macros and entry point, and compiles what it cannot
 * find on disk. Open comes first: it picks the shader model and, where it can, loads the index
 * into memory. The shader getters ask GetShaderBlob for bytecode, which reads a stored blob or
 * compiles and appends a new one, and then have the device create the object. These calls share
 * the file handles and the index map without a mutex, so they must not run at the same time.
 */
#pragma once
// Compiled shader bytecode kept on disk: an index of fixed-size records and
// a file of blobs back to back. The index is locked for the life of the
// cache, so a second process runs without files instead of corrupting them.

#include "GS/Renderers/DX11/D3D.h"

#include "platform/d3d11/d3d11.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>

class GSShaderCache11
{
public:
	// Feature levels as the device reports them.
	enum FeatureLevel : uint32_t
	{
		FL10_0 = 0xa000,
		FL10_1 = 0xa100,
		FL11_0 = 0xb000,
		FL11_1 = 0xb100,
		FL12_0 = 0xc000,
	};

	// Kept in the first 4 bytes of the index. Any other value there makes Open delete both files
	// and start again, so a new number retires old caches.
	static constexpr uint32_t FileVersion = 119;

	GSShaderCache11();
	~GSShaderCache11();
	GSShaderCache11(const GSShaderCache11&) = delete;
	GSShaderCache11& operator=(const GSShaderCache11&) = delete;

	bool Open(uint32_t feature_level, bool debug);
	void Close();

	std::unique_ptr<D3D::Blob> GetShaderBlob(D3D::ShaderType type, std::string_view shader_code, const ShaderMacro* macros,
		const char* entry_point);

	ComPtr<ID3D11VertexShader> GetVertexShader(ID3D11Device* device, std::string_view shader_code, const ShaderMacro* macros,
		const char* entry_point);
	bool GetVertexShaderAndInputLayout(ID3D11Device* device, ID3D11VertexShader** vs, ID3D11InputLayout** il,
		const D3D11_INPUT_ELEMENT_DESC* layout, size_t layout_size, std::string_view shader_code, const ShaderMacro* macros,
		const char* entry_point);
	ComPtr<ID3D11PixelShader> GetPixelShader(ID3D11Device* device, std::string_view shader_code, const ShaderMacro* macros,
		const char* entry_point);

	D3D::ShaderModel GetShaderModel() const { return m_shader_model; }
	bool HasFiles() const { return m_index_file != nullptr; }
	size_t GetEntryCount() const { return m_index.size(); }
	std::string GetCacheBaseFileName() const;

	// The raw bytes of this struct are hashed, compared and written to disk, so it can hold
	// neither padding nor pointers.
	struct CacheIndexKey
	{
		uint8_t source_hash[16];
		uint8_t macro_hash[16];
		uint8_t entry_point_hash[16];
		uint32_t source_length;
		uint32_t shader_type;
		bool operator==(const CacheIndexKey& o) const;
	};
	static_assert(sizeof(CacheIndexKey) == 56);
	static CacheIndexKey GetCacheKey(D3D::ShaderType type, std::string_view shader_code, const ShaderMacro* macros,
		const char* entry_point);

private:
	// Where a blob lies in the blob file and the hash its bytes must match when read back.
	struct CacheIndexData
	{
		uint32_t file_offset;
		uint32_t blob_size;
		uint64_t blob_hash;
	};
	struct KeyHash
	{
		size_t operator()(const CacheIndexKey& k) const;
	};

	bool ReadExisting(const std::string& index_filename, const std::string& blob_filename);
	std::unique_ptr<D3D::Blob> CompileAndAddShaderBlob(const CacheIndexKey& key, std::string_view shader_code, const ShaderMacro* macros,
		const char* entry_point);

	std::FILE* m_index_file = nullptr;
	std::FILE* m_blob_file = nullptr;
	std::unordered_map<CacheIndexKey, CacheIndexData, KeyHash> m_index;
	D3D::ShaderModel m_shader_model = D3D::ShaderModel::SM50;
	bool m_debug = false;
};
