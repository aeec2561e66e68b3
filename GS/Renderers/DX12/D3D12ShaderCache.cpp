/*
 * Looks up compiled shaders and driver pipeline blobs by content hash, and creates and stores them
 * on a miss. Open loads each index file into a map; a request then hashes its input, finds offset
 * and size in the map and reads the blob from the data file. A miss or a failed read leads to a
 * fresh compile, whose result is appended to the files and then entered in the map. Without open
 * files the same path runs, but results are not stored.
 */
#include "GS/Renderers/DX12/D3D12ShaderCache.h"
#include "common/HashCombine.h"

#include "GS/Util/GSConfig.h"
#include "GS/Renderers/Common/EmuHost.h"
#include "common/FileUtil.h"
#include "common/Log.h"
#include "common/MD5Digest.h"
#include "common/PathUtil.h"

#include <sys/file.h>

#include <cerrno>
#include <cstring>

namespace
{
	// One record of the index file, read and written as raw bytes, so its layout is the file
	// format: 56 bytes of key plus 4 each for offset and size. A change here or in IndexKey calls
	// for a new FILE_VERSION.
	struct IndexEntry
	{
		D3D12ShaderCache::IndexKey key;
		u32 file_offset;
		u32 blob_size;
	};
	static_assert(sizeof(IndexEntry) == 64);

	// Final ends the digest, so a caller that goes on with the same object must call Reset first.
	// Bytes 0 to 7 go into low and 8 to 15 into high, as they lie in memory.
	void SplitDigest(MD5Digest& d, u64& low, u64& high)
	{
		u8 out[16];
		d.Final(out);
		std::memcpy(&low, out, 8);
		std::memcpy(&high, out + 8, 8);
	}

	// Takes the pointer by reference and nulls it, so closing twice does nothing and null checks
	// on the members keep telling whether a file is open.
	void CloseFile(std::FILE*& f)
	{
		if (f)
		{
			std::fclose(f);
			f = nullptr;
		}
	}
} // namespace

bool D3D12ShaderCache::IndexKey::operator==(const IndexKey& o) const
{
	return source_hash_low == o.source_hash_low && source_hash_high == o.source_hash_high && macro_hash_low == o.macro_hash_low &&
		   macro_hash_high == o.macro_hash_high && entry_point_low == o.entry_point_low && entry_point_high == o.entry_point_high &&
		   source_length == o.source_length && type == o.type;
}

// This value is not written to the files, so the mixing may change without making stored entries
// unusable.
size_t D3D12ShaderCache::IndexKeyHash::operator()(const IndexKey& k) const
{
	u64 h = 0;
	auto mix = [&h](const void* p, size_t n) { HashCombine::Mix(h, p, n); };
	mix(&k.entry_point_low, 8);
	mix(&k.entry_point_high, 8);
	mix(&k.macro_hash_low, 8);
	mix(&k.macro_hash_high, 8);
	mix(&k.source_hash_low, 8);
	mix(&k.source_hash_high, 8);
	mix(&k.source_length, 4);
	mix(&k.type, 4);
	return static_cast<size_t>(h);
}

D3D12ShaderCache::~D3D12ShaderCache()
{
	Close();
}

// Shader model and debug flag are part of the name, so each combination has its own files. Open
// must store both before this is called.
std::string D3D12ShaderCache::GetCacheBaseFileName(const char* type) const
{
	std::string base = std::string("d3d12_") + type + "_" + D3D::GetShaderModelName(static_cast<D3D::ShaderModel>(m_shader_model));
	if (m_debug)
		base += "_debug";
	return PathUtil::Join(EmuHost::GetCacheFolder(), base);
}

bool D3D12ShaderCache::Open(u32 shader_model, bool debug)
{
	m_shader_model = shader_model;
	m_debug = debug;
	// A disabled cache counts as success: no file is opened, and requests compile without storing
	// anything.
	if (GSConfig.DisableShaderCache)
		return true;
	return OpenPair("shaders", Shaders()) && OpenPair("pipelines", Pipelines());
}

// True from ReadExistingIndex can also mean that the files are in use elsewhere and stay closed.
// Only false leads on to CreateNewFiles, which deletes what is there.
bool D3D12ShaderCache::OpenPair(const char* type, FilePair pair)
{
	const std::string base = GetCacheBaseFileName(type);
	const std::string index_filename = base + ".idx";
	const std::string blob_filename = base + ".bin";
	return ReadExistingIndex(index_filename, blob_filename, pair) || CreateNewFiles(index_filename, blob_filename, pair);
}

void D3D12ShaderCache::Close()
{
	CloseFile(m_pipeline_index_file);
	CloseFile(m_pipeline_blob_file);
	CloseFile(m_shader_index_file);
	CloseFile(m_shader_blob_file);
}

void D3D12ShaderCache::ClosePair(FilePair pair)
{
	CloseFile(pair.index);
	CloseFile(pair.blob);
}

bool D3D12ShaderCache::ReadExistingIndex(const std::string& index_filename, const std::string& blob_filename, FilePair pair)
{
	// This mode does not create the file, so a missing index gives null and makes OpenPair start a
	// new pair.
	pair.index = FileUtil::OpenFile(index_filename, "r+b", nullptr);
	if (!pair.index)
	{
		// Returning true keeps OpenPair from deleting files that exist but may not be opened; the
		// null pointer then means nothing is stored on disk.
		if (errno == EACCES)
		{
			Log::InfoFmt("Failed to open shader cache index with EACCES, are you running two instances?");
			return true;
		}
		return false;
	}
	// A second process holding the files: this run caches nothing in them.
	if (flock(fileno(pair.index), LOCK_EX | LOCK_NB) != 0)
	{
		Log::InfoFmt("Failed to open shader cache index with EACCES, are you running two instances?");
		CloseFile(pair.index);
		return true;
	}

	// The version takes the first 4 bytes, so entry n starts at 4 + 64 * n.
	u32 version = 0;
	if (std::fread(&version, sizeof(version), 1, pair.index) != 1 || version != FILE_VERSION)
	{
		Log::ErrorFmt("Bad file version in '{}'", index_filename);
		CloseFile(pair.index);
		return false;
	}

	// Append mode puts each write at the end of the file wherever reads have moved the position,
	// so stored blobs are not overwritten.
	pair.blob = FileUtil::OpenFile(blob_filename, "a+b", nullptr);
	if (!pair.blob)
	{
		Log::ErrorFmt("Blob file '{}' is missing", blob_filename);
		CloseFile(pair.index);
		return false;
	}
	FileUtil::FSeek64(pair.blob, 0, SEEK_END);
	const u64 blob_size = static_cast<u64>(FileUtil::FTell64(pair.blob));

	bool good = true;
	for (;;)
	{
		IndexEntry entry;
		// The end position tells the cases apart: 3 whole entries end at 196, and (196 - 4) % 64
		// is 0; with 10 stray bytes the end is 206, and 202 % 64 is 10.
		if (std::fread(&entry, sizeof(entry), 1, pair.index) != 1)
		{
			// A cut-short entry is damage, not the end.
			good = std::feof(pair.index) && !std::ferror(pair.index) && (FileUtil::FTell64(pair.index) - 4) % sizeof(IndexEntry) == 0;
			break;
		}
		// Summed in 64 bits: a wrapping 32-bit sum would accept an entry past the end.
		if (u64(entry.file_offset) + entry.blob_size > blob_size)
		{
			good = false;
			break;
		}
		pair.map.try_emplace(entry.key, CacheIndexData{entry.file_offset, entry.blob_size});
	}

	if (!good)
	{
		Log::ErrorFmt("Failed to read entry from '{}', corrupt file?", index_filename);
		// Entries read before the damage go too, since their offsets would mean nothing in the
		// blob file that replaces this one.
		pair.map.clear();
		ClosePair(pair);
		return false;
	}
	// AppendBlob does not seek the index stream, so it is left at its end here.
	FileUtil::FSeek64(pair.index, 0, SEEK_END);
	Log::DevInfoFmt("Read {} entries from '{}'", pair.map.size(), index_filename);
	return true;
}

// Offsets in an index fit only the blob file they were written with, so both old files are removed
// even if just one was bad. On failure both pointers are null.
bool D3D12ShaderCache::CreateNewFiles(const std::string& index_filename, const std::string& blob_filename, FilePair pair)
{
	if (FileUtil::FileExists(index_filename))
	{
		Log::WarningFmt("Removing existing index file '{}'", index_filename);
		FileUtil::DeleteFilePath(index_filename, nullptr);
	}
	if (FileUtil::FileExists(blob_filename))
	{
		Log::WarningFmt("Removing existing blob file '{}'", blob_filename);
		FileUtil::DeleteFilePath(blob_filename, nullptr);
	}

	pair.index = FileUtil::OpenFile(index_filename, "wb", nullptr);
	if (!pair.index)
	{
		Log::ErrorFmt("Failed to open index file '{}' for writing", index_filename);
		return false;
	}
	const u32 version = FILE_VERSION;
	if (std::fwrite(&version, sizeof(version), 1, pair.index) != 1 || std::fflush(pair.index) != 0)
	{
		Log::ErrorFmt("Failed to write version to index file '{}'", index_filename);
		CloseFile(pair.index);
		FileUtil::DeleteFilePath(index_filename, nullptr);
		return false;
	}
	// Blobs stored in this run are read back through the same stream, so it needs reading as well
	// as writing.
	pair.blob = FileUtil::OpenFile(blob_filename, "w+b", nullptr);
	if (!pair.blob)
	{
		Log::ErrorFmt("Failed to open blob file '{}' for writing", blob_filename);
		CloseFile(pair.index);
		FileUtil::DeleteFilePath(index_filename, nullptr);
		return false;
	}
	return true;
}

// Source, macros and entry point are hashed separately. Without macros, their two fields stay zero
// from the initialization. The type is part of the key, so the same text used as vertex and as
// pixel shader gets two entries.
D3D12ShaderCache::IndexKey D3D12ShaderCache::GetShaderCacheKey(
	EntryType type, std::string_view shader_code, const ShaderMacro* macros, const char* entry_point)
{
	IndexKey key{};
	MD5Digest d;
	d.Update(shader_code.data(), static_cast<u32>(shader_code.size()));
	SplitDigest(d, key.source_hash_low, key.source_hash_high);
	if (macros && macros->Name)
	{
		d.Reset();
		// The array ends at an entry with a null Name. A null Definition is allowed and adds
		// nothing to the hash.
		for (const ShaderMacro* m = macros; m->Name; m++)
		{
			d.Update(m->Name, static_cast<u32>(std::strlen(m->Name)));
			if (m->Definition)
				d.Update(m->Definition, static_cast<u32>(std::strlen(m->Definition)));
		}
		SplitDigest(d, key.macro_hash_low, key.macro_hash_high);
	}
	d.Reset();
	d.Update(entry_point, static_cast<u32>(std::strlen(entry_point)));
	SplitDigest(d, key.entry_point_low, key.entry_point_high);
	key.source_length = static_cast<u32>(shader_code.size());
	key.type = type;
	return key;
}

// The description holds pointers whose values change from run to run, so shader code and semantic
// names are hashed by content. The order of the updates is part of the key: changing it makes
// stored entries impossible to find.
D3D12ShaderCache::IndexKey D3D12ShaderCache::GetPipelineCacheKey(const D3D12_GRAPHICS_PIPELINE_STATE_DESC& gpdesc)
{
	MD5Digest d;
	u32 length = 656;
	for (const D3D12_SHADER_BYTECODE* sh : {&gpdesc.VS, &gpdesc.GS, &gpdesc.PS})
	{
		if (sh->BytecodeLength > 0)
		{
			d.Update(sh->pShaderBytecode, static_cast<u32>(sh->BytecodeLength));
			length += static_cast<u32>(sh->BytecodeLength);
		}
	}
	// Hashed as raw bytes, padding included, so equal states give equal keys only if the padding
	// is equal too; the builder's memset sees to that.
	d.Update(&gpdesc.BlendState, sizeof(gpdesc.BlendState));
	d.Update(&gpdesc.SampleMask, sizeof(gpdesc.SampleMask));
	d.Update(&gpdesc.RasterizerState, sizeof(gpdesc.RasterizerState));
	d.Update(&gpdesc.DepthStencilState, sizeof(gpdesc.DepthStencilState));
	for (u32 i = 0; i < gpdesc.InputLayout.NumElements; i++)
	{
		const D3D12_INPUT_ELEMENT_DESC& ie = gpdesc.InputLayout.pInputElementDescs[i];
		d.Update(ie.SemanticName, static_cast<u32>(std::strlen(ie.SemanticName)));
		d.Update(&ie.SemanticIndex, sizeof(ie.SemanticIndex));
		d.Update(&ie.Format, sizeof(ie.Format));
		d.Update(&ie.InputSlot, sizeof(ie.InputSlot));
		d.Update(&ie.AlignedByteOffset, sizeof(ie.AlignedByteOffset));
		d.Update(&ie.InputSlotClass, sizeof(ie.InputSlotClass));
		d.Update(&ie.InstanceDataStepRate, sizeof(ie.InstanceDataStepRate));
		length += 32;
	}
	d.Update(&gpdesc.IBStripCutValue, sizeof(gpdesc.IBStripCutValue));
	d.Update(&gpdesc.PrimitiveTopologyType, sizeof(gpdesc.PrimitiveTopologyType));
	d.Update(&gpdesc.NumRenderTargets, sizeof(gpdesc.NumRenderTargets));
	d.Update(gpdesc.RTVFormats, sizeof(gpdesc.RTVFormats));
	d.Update(&gpdesc.DSVFormat, sizeof(gpdesc.DSVFormat));
	d.Update(&gpdesc.SampleDesc, sizeof(gpdesc.SampleDesc));
	d.Update(&gpdesc.Flags, sizeof(gpdesc.Flags));

	IndexKey key{};
	SplitDigest(d, key.source_hash_low, key.source_hash_high);
	// With a 1000-byte vertex shader, a 500-byte pixel shader and 2 input elements, the length is
	// 656 + 1500 + 64 = 2220.
	key.source_length = length;
	key.type = EntryType::GraphicsPipeline;
	return key;
}

// On failure the map is left unchanged, so the index in memory never names a blob whose write was
// not confirmed.
bool D3D12ShaderCache::AppendBlob(FilePair pair, const IndexKey& key, const void* data, u32 size)
{
	if (!pair.blob || FileUtil::FSeek64(pair.blob, 0, SEEK_END) != 0)
		return false;
	const s64 offset = FileUtil::FTell64(pair.blob);
	// The blob file must stay addressable by the index's 32-bit offsets.
	if (offset < 0 || u64(offset) + size > 0xffffffffull)
		return false;
	IndexEntry entry{key, static_cast<u32>(offset), size};
	// The blob is on disk before the index names it.
	if (std::fwrite(data, 1, size, pair.blob) != size || std::fflush(pair.blob) != 0 ||
		std::fwrite(&entry, sizeof(entry), 1, pair.index) != 1 || std::fflush(pair.index) != 0)
		return false;
	pair.map.emplace(key, CacheIndexData{entry.file_offset, size});
	return true;
}

ComPtr<ID3DBlob> D3D12ShaderCache::GetShaderBlob(EntryType type, std::string_view shader_code, const ShaderMacro* macros, const char* entry_point)
{
	const IndexKey key = GetShaderCacheKey(type, shader_code, macros, entry_point);
	const auto it = m_shader_index.find(key);
	if (it == m_shader_index.end())
		return CompileAndAddShader(key, shader_code, macros, entry_point);

	// Appending and reading share one stream position, so it is set anew before the read.
	ComPtr<ID3DBlob> blob;
	if (SUCCEEDED(D3DCreateBlob(it->second.blob_size, blob.put())) && FileUtil::FSeek64(m_shader_blob_file, it->second.file_offset, SEEK_SET) == 0 &&
		std::fread(blob->GetBufferPointer(), 1, it->second.blob_size, m_shader_blob_file) == it->second.blob_size)
		return blob;

	// A blob that cannot be read is compiled again rather than failing every start.
	Log::ErrorFmt("Read blob from file failed");
	// The entry must go first: AppendBlob uses emplace, which would keep the old offset if the key
	// were still there.
	m_shader_index.erase(it);
	return CompileAndAddShader(key, shader_code, macros, entry_point);
}

ComPtr<ID3DBlob> D3D12ShaderCache::CompileAndAddShader(
	const IndexKey& key, std::string_view shader_code, const ShaderMacro* macros, const char* entry_point)
{
	// The type is cast to D3D::ShaderType below, so GraphicsPipeline, which is no shader stage, is
	// turned away here.
	if (key.type != EntryType::VertexShader && key.type != EntryType::PixelShader && key.type != EntryType::ComputeShader)
		return {};
	const std::unique_ptr<D3D::Blob> compiled = D3D::CompileShader(static_cast<D3D::ShaderType>(key.type),
		static_cast<D3D::ShaderModel>(m_shader_model), m_debug, shader_code, macros, entry_point);
	if (!compiled)
		return {};
	ComPtr<ID3DBlob> blob;
	if (FAILED(D3DCreateBlob(compiled->size(), blob.put())))
		return {};
	std::memcpy(blob->GetBufferPointer(), compiled->data(), compiled->size());

	// A failed write is only logged, because the caller can still use the compiled blob.
	if (m_shader_blob_file && !AppendBlob(Shaders(), key, compiled->data(), static_cast<u32>(compiled->size())))
		Log::ErrorFmt("Failed to write shader blob to file");
	return blob;
}

ComPtr<ID3D12PipelineState> D3D12ShaderCache::GetPipelineState(ID3D12Device* device, const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc)
{
	const IndexKey key = GetPipelineCacheKey(desc);
	const auto it = m_pipeline_index.find(key);
	if (it == m_pipeline_index.end())
		return CompileAndAddPipeline(device, key, desc);

	ComPtr<ID3DBlob> blob;
	if (FAILED(D3DCreateBlob(it->second.blob_size, blob.put())) || FileUtil::FSeek64(m_pipeline_blob_file, it->second.file_offset, SEEK_SET) != 0 ||
		std::fread(blob->GetBufferPointer(), 1, it->second.blob_size, m_pipeline_blob_file) != it->second.blob_size)
	{
		// Rebuilt from the description instead of failing every start.
		Log::ErrorFmt("Read blob from file failed");
		m_pipeline_index.erase(it);
		return CompileAndAddPipeline(device, key, desc);
	}

	// A copy takes the cached blob, so the retry below still has the caller's description without
	// it. Only the blob's address is stored, so blob has to live until the create call returns.
	D3D12_GRAPHICS_PIPELINE_STATE_DESC desc_with_blob = desc;
	desc_with_blob.CachedPSO = {blob->GetBufferPointer(), blob->GetBufferSize()};
	ComPtr<ID3D12PipelineState> pso;
	const HRESULT hr = device->CreateGraphicsPipelineState(&desc_with_blob, pso.put());
	if (SUCCEEDED(hr))
		return pso;

	Log::WarningFmt("Creating cached PSO failed: {:08X}. Invalidating cache.", static_cast<u32>(hr));
	// Direct3D rejects blobs made by another driver or adapter, which can affect the other entries
	// just as well, so the whole pipeline cache is dropped. The shader files are kept. The
	// iterator from the lookup is invalid after this call.
	InvalidatePipelineCache();
	return CompileAndAddPipeline(device, key, desc);
}

ComPtr<ID3D12PipelineState> D3D12ShaderCache::CompileAndAddPipeline(
	ID3D12Device* device, const IndexKey& key, const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc)
{
	ComPtr<ID3D12PipelineState> pso;
	const HRESULT hr = device->CreateGraphicsPipelineState(&desc, pso.put());
	if (FAILED(hr))
	{
		Log::ErrorFmt("Creating cached PSO failed: {:08X}", static_cast<u32>(hr));
		return {};
	}
	// The result is ignored: the pipeline is usable whether or not it could be stored.
	AddPipelineToBlob(key, pso.get());
	return pso;
}

bool D3D12ShaderCache::AddPipelineToBlob(const IndexKey& key, ID3D12PipelineState* pso)
{
	// Tested before GetCachedBlob, so the driver is not asked for data that has nowhere to go.
	if (!m_pipeline_blob_file || FileUtil::FSeek64(m_pipeline_blob_file, 0, SEEK_END) != 0)
		return false;
	ComPtr<ID3DBlob> blob;
	const HRESULT hr = pso->GetCachedBlob(blob.put());
	if (FAILED(hr))
	{
		Log::WarningFmt("Failed to get cached PSO data: {:08X}", static_cast<u32>(hr));
		return false;
	}
	if (!AppendBlob(Pipelines(), key, blob->GetBufferPointer(), static_cast<u32>(blob->GetBufferSize())))
	{
		Log::ErrorFmt("Failed to write pipeline blob to file");
		return false;
	}
	return true;
}

// If the new files cannot be made, both pointers stay null and later pipelines are created without
// being stored.
void D3D12ShaderCache::InvalidatePipelineCache()
{
	m_pipeline_index.clear();
	ClosePair(Pipelines());
	if (GSConfig.DisableShaderCache)
		return;
	const std::string base = GetCacheBaseFileName("pipelines");
	CreateNewFiles(base + ".idx", base + ".bin", Pipelines());
}
