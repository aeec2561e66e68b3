// The on-disk shader cache.

#include "GS/Renderers/DX11/GSShaderCache11.h"
#include "GS/Renderers/Common/EmuHost.h"

#include "GS/Util/GSConfig.h"

#include "common/FileUtil.h"
#include "common/Log.h"
#include "common/MD5Digest.h"
#include "common/PathUtil.h"

#include <xxhash.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>

namespace
{
	// Key, blob offset, blob size, XXH3 of the blob.
	struct CacheIndexRecord
	{
		GSShaderCache11::CacheIndexKey key;
		uint32_t file_offset;
		uint32_t blob_size;
		uint64_t blob_hash;
	};
	// Records go to the index file byte for byte: 56 bytes of key, 4 + 4 for offset and size and 8
	// for the hash make 72 with no padding. A change of layout needs a new FileVersion, or old
	// files would be read in the new layout.
	static_assert(sizeof(CacheIndexRecord) == 72);

	void Digest(MD5Digest& d, uint8_t out[16])
	{
		d.Final(out);
	}
} // namespace

bool GSShaderCache11::CacheIndexKey::operator==(const CacheIndexKey& o) const
{
	// A byte compare is exact because the key has no padding: three 16-byte digests and two 4-byte
	// numbers fill its 56 bytes.
	return std::memcmp(this, &o, sizeof(*this)) == 0;
}

size_t GSShaderCache11::KeyHash::operator()(const CacheIndexKey& k) const
{
	return static_cast<size_t>(XXH3_64bits(&k, sizeof(k)));
}

GSShaderCache11::GSShaderCache11() = default;

GSShaderCache11::~GSShaderCache11()
{
	Close();
}

// The shader model and debug flag are not in CacheIndexKey, so the file name has to keep them
// apart; otherwise bytecode built for one setup could be returned for another. Open sets both
// before it calls this.
std::string GSShaderCache11::GetCacheBaseFileName() const
{
	std::string base = "d3d_shaders_" + D3D::GetShaderModelName(m_shader_model);
	if (m_debug)
		base += "_debug";
	return PathUtil::Join(EmuHost::GetCacheFolder(), base);
}

GSShaderCache11::CacheIndexKey GSShaderCache11::GetCacheKey(D3D::ShaderType type, std::string_view shader_code, const ShaderMacro* macros,
	const char* entry_point)
{
	CacheIndexKey key = {};
	MD5Digest d;
	d.Update(shader_code.data(), static_cast<uint32_t>(shader_code.size()));
	Digest(d, key.source_hash);
	if (macros)
	{
		// Each name and value ends with a NUL, so AB=C and A=BC differ.
		d.Reset();
		// The digest follows list order, so X=1, Y=2 and Y=2, X=1 get different keys and are
		// compiled and stored separately.
		for (const ShaderMacro* m = macros; m->Name; m++)
		{
			d.Update(m->Name, static_cast<uint32_t>(std::strlen(m->Name) + 1));
			const char* def = m->Definition ? m->Definition : "";
			d.Update(def, static_cast<uint32_t>(std::strlen(def) + 1));
		}
		Digest(d, key.macro_hash);
	}
	d.Reset();
	const char* entry = entry_point ? entry_point : "";
	d.Update(entry, static_cast<uint32_t>(std::strlen(entry)));
	Digest(d, key.entry_point_hash);
	key.source_length = static_cast<uint32_t>(shader_code.size());
	key.shader_type = static_cast<uint32_t>(type);
	return key;
}

// True does not mean that files are open: with DisableShaderCache set, or when another process
// holds the lock, the cache still works but compiles on each request. False means a feature level
// the switch does not take, or new files that could not be made.
bool GSShaderCache11::Open(uint32_t feature_level, bool debug)
{
	D3D::ShaderModel model;
	switch (feature_level)
	{
		case FL10_0: model = D3D::ShaderModel::SM40; break;
		case FL10_1: model = D3D::ShaderModel::SM41; break;
		case FL11_0:
		case FL11_1: model = D3D::ShaderModel::SM50; break;
		default: return false;
	}
	// Set ahead of the early return, since compiling needs both values even when no files are
	// used.
	m_shader_model = model;
	m_debug = debug;
	if (GSConfig.DisableShaderCache)
		return true;

	const std::string base = GetCacheBaseFileName();
	const std::string index_filename = base + ".idx";
	const std::string blob_filename = base + ".bin";
	// True also covers files that belong to another process, which keeps the deletes below away
	// from them. False comes back with both handles null, ready for a fresh pair.
	if (ReadExisting(index_filename, blob_filename))
		return true;

	// The two files go together, because the offsets in an index only fit the blob file it was
	// written with.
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

	m_index_file = FileUtil::OpenFile(index_filename, "wb", nullptr);
	if (!m_index_file)
	{
		Log::ErrorFmt("Failed to open index file '{}' for writing", index_filename);
		return false;
	}
	if (flock(fileno(m_index_file), LOCK_EX | LOCK_NB) != 0)
	{
		Log::ErrorFmt("Failed to open shader cache index with EACCES, are you running two instances?");
		std::fclose(m_index_file);
		m_index_file = nullptr;
		return true;
	}
	const uint32_t version = FileVersion;
	if (std::fwrite(&version, sizeof(version), 1, m_index_file) != 1 || std::fflush(m_index_file) != 0)
	{
		Log::ErrorFmt("Failed to write version to index file '{}'", index_filename);
		std::fclose(m_index_file);
		m_index_file = nullptr;
		FileUtil::DeleteFilePath(index_filename, nullptr);
		return false;
	}
	m_blob_file = FileUtil::OpenFile(blob_filename, "w+b", nullptr);
	if (!m_blob_file)
	{
		Log::ErrorFmt("Failed to open blob file '{}' for writing", blob_filename);
		std::fclose(m_index_file);
		m_index_file = nullptr;
		FileUtil::DeleteFilePath(index_filename, nullptr);
		return false;
	}
	return true;
}

// Loads the index into m_index and leaves both files open for adding more. The index is a 4-byte
// version and then 72-byte records, so two whole records make a file of 148 bytes.
bool GSShaderCache11::ReadExisting(const std::string& index_filename, const std::string& blob_filename)
{
	m_index_file = FileUtil::OpenFile(index_filename, "r+b", nullptr);
	if (!m_index_file)
	{
		if (errno == EACCES)
		{
			Log::ErrorFmt("Failed to open shader cache index with EACCES, are you running two instances?");
			return true;
		}
		return false;
	}
	// Another process holding the lock owns the files for its run.
	if (flock(fileno(m_index_file), LOCK_EX | LOCK_NB) != 0)
	{
		Log::ErrorFmt("Failed to open shader cache index with EACCES, are you running two instances?");
		std::fclose(m_index_file);
		m_index_file = nullptr;
		return true;
	}

	uint32_t version = 0;
	if (std::fread(&version, sizeof(version), 1, m_index_file) != 1 || version != FileVersion)
	{
		Log::ErrorFmt("Bad file/data version in '{}'", index_filename);
		std::fclose(m_index_file);
		m_index_file = nullptr;
		return false;
	}

	// Mode a+b creates an absent file, so a lost blob file shows up as size 0 and a record with
	// any bytes then fails the range check below. Append mode also sends each write to the end,
	// wherever the last read was.
	m_blob_file = FileUtil::OpenFile(blob_filename, "a+b", nullptr);
	if (!m_blob_file)
	{
		Log::ErrorFmt("Blob file '{}' is missing", blob_filename);
		std::fclose(m_index_file);
		m_index_file = nullptr;
		return false;
	}
	std::fseek(m_blob_file, 0, SEEK_END);
	const uint64_t blob_size = static_cast<uint64_t>(std::ftell(m_blob_file));

	// The end of the last whole record. With three records and 20 stray bytes the index is 240
	// bytes long; good_end stops at 4 + 3 * 72 = 220 and the file is cut there.
	uint64_t good_end = sizeof(version);
	for (;;)
	{
		CacheIndexRecord rec;
		const size_t got = std::fread(&rec, 1, sizeof(rec), m_index_file);
		if (got < sizeof(rec))
		{
			if (std::ferror(m_index_file))
				break;
			// The end, perhaps after a piece of a record that was being
			// written: cut it, so new records line up.
			if (got > 0)
			{
				std::fflush(m_index_file);
				if (ftruncate(fileno(m_index_file), static_cast<off_t>(good_end)) != 0)
					break;
			}
			// A stream that was just read needs a positioning call before it may be written, and
			// new records belong at the end.
			std::fseek(m_index_file, 0, SEEK_END);
			Log::DevInfoFmt("Read {} entries from '{}'", m_index.size(), index_filename);
			return true;
		}
		// Summed in 64 bits, since 32 bits could wrap and pass: 0xFFFFFFF0 + 0x20 would become
		// 0x10. One record out of range rejects the whole index.
		if (static_cast<uint64_t>(rec.file_offset) + rec.blob_size > blob_size)
			break;
		m_index.emplace(rec.key, CacheIndexData{rec.file_offset, rec.blob_size, rec.blob_hash});
		good_end += sizeof(rec);
	}

	Log::ErrorFmt("Failed to read entry from '{}', corrupt file?", index_filename);
	m_index.clear();
	std::fclose(m_blob_file);
	m_blob_file = nullptr;
	std::fclose(m_index_file);
	m_index_file = nullptr;
	return false;
}

// Closing the index file also drops the lock on it. The handles are set to null, so the destructor
// may follow an explicit Close.
void GSShaderCache11::Close()
{
	if (m_index_file)
	{
		std::fclose(m_index_file);
		m_index_file = nullptr;
	}
	if (m_blob_file)
	{
		std::fclose(m_blob_file);
		m_blob_file = nullptr;
	}
}

// A known key is read from the blob file on each call, as memory holds only its position and hash;
// an unknown one is compiled. Null means that the compile gave nothing or that the stored bytes
// could not be read.
std::unique_ptr<D3D::Blob> GSShaderCache11::GetShaderBlob(D3D::ShaderType type, std::string_view shader_code, const ShaderMacro* macros,
	const char* entry_point)
{
	const CacheIndexKey key = GetCacheKey(type, shader_code, macros, entry_point);
	const auto it = m_index.find(key);
	if (it == m_index.end())
		return CompileAndAddShaderBlob(key, shader_code, macros, entry_point);

	auto blob = std::make_unique<D3D::Blob>(it->second.blob_size);
	if (!m_blob_file || std::fseek(m_blob_file, static_cast<long>(it->second.file_offset), SEEK_SET) != 0 ||
		std::fread(blob->data(), 1, blob->size(), m_blob_file) != blob->size())
	{
		Log::ErrorFmt("(GSShaderCache11::GetShaderBlob): Read blob from file failed");
		return nullptr;
	}
	if (XXH3_64bits(blob->data(), blob->size()) != it->second.blob_hash)
	{
		// A damaged blob is compiled again and stored anew.
		Log::ErrorFmt("(GSShaderCache11::GetShaderBlob): Blob at {} is corrupt, compiling again", it->second.file_offset);
		// The entry has to go first, because the emplace in CompileAndAddShaderBlob leaves an
		// existing key as it is.
		m_index.erase(it);
		return CompileAndAddShaderBlob(key, shader_code, macros, entry_point);
	}
	return blob;
}

// Storing is optional: without files, or when a seek or write fails, the caller still gets the
// compiled blob and the key stays out of m_index.
std::unique_ptr<D3D::Blob> GSShaderCache11::CompileAndAddShaderBlob(const CacheIndexKey& key, std::string_view shader_code,
	const ShaderMacro* macros, const char* entry_point)
{
	std::unique_ptr<D3D::Blob> blob =
		D3D::CompileShader(static_cast<D3D::ShaderType>(key.shader_type), m_shader_model, m_debug, shader_code, macros, entry_point);
	if (!blob || !m_blob_file || !m_index_file)
		return blob;
	if (std::fseek(m_blob_file, 0, SEEK_END) != 0)
		return blob;
	const long pos = std::ftell(m_blob_file);
	// Offsets are stored in 32 bits, so a blob that would end past UINT32_MAX is returned but not
	// stored.
	if (pos < 0 || static_cast<uint64_t>(pos) + blob->size() > UINT32_MAX)
		return blob;

	CacheIndexRecord rec;
	rec.key = key;
	rec.file_offset = static_cast<uint32_t>(pos);
	rec.blob_size = static_cast<uint32_t>(blob->size());
	rec.blob_hash = XXH3_64bits(blob->data(), blob->size());
	// The blob is written and flushed before its record. A process that dies in between leaves
	// unused bytes in the blob file, not a record that points at missing ones.
	if (std::fwrite(blob->data(), 1, blob->size(), m_blob_file) != blob->size() || std::fflush(m_blob_file) != 0 ||
		std::fwrite(&rec, sizeof(rec), 1, m_index_file) != 1 || std::fflush(m_index_file) != 0)
	{
		Log::ErrorFmt("(GSShaderCache11::CompileAndAddShaderBlob) Failed to write shader blob to file");
		return blob;
	}
	m_index.emplace(key, CacheIndexData{rec.file_offset, rec.blob_size, rec.blob_hash});
	return blob;
}

ComPtr<ID3D11VertexShader> GSShaderCache11::GetVertexShader(ID3D11Device* device, std::string_view shader_code, const ShaderMacro* macros,
	const char* entry_point)
{
	std::unique_ptr<D3D::Blob> blob = GetShaderBlob(D3D::ShaderType::Vertex, shader_code, macros, entry_point);
	if (!blob)
		return {};
	ComPtr<ID3D11VertexShader> vs;
	const HRESULT hr = device->CreateVertexShader(blob->data(), blob->size(), nullptr, vs.put());
	if (FAILED(hr))
	{
		Log::ErrorFmt("Failed to create vertex shader: 0x{:08X}", static_cast<uint32_t>(hr));
		return {};
	}
	return vs;
}

// Writes both outputs or neither. The references added at the end belong to the caller, since the
// local ComPtrs release their own on return.
bool GSShaderCache11::GetVertexShaderAndInputLayout(ID3D11Device* device, ID3D11VertexShader** vs, ID3D11InputLayout** il,
	const D3D11_INPUT_ELEMENT_DESC* layout, size_t layout_size, std::string_view shader_code, const ShaderMacro* macros,
	const char* entry_point)
{
	std::unique_ptr<D3D::Blob> blob = GetShaderBlob(D3D::ShaderType::Vertex, shader_code, macros, entry_point);
	if (!blob)
		return false;
	ComPtr<ID3D11VertexShader> shader;
	HRESULT hr = device->CreateVertexShader(blob->data(), blob->size(), nullptr, shader.put());
	if (FAILED(hr))
	{
		Log::ErrorFmt("Failed to create vertex shader: 0x{:08X}", static_cast<uint32_t>(hr));
		return false;
	}
	ComPtr<ID3D11InputLayout> input;
	// Direct3D checks the layout against the input signature in the vertex shader's bytecode, so
	// the blob is needed here as well.
	hr = device->CreateInputLayout(layout, static_cast<UINT>(layout_size), blob->data(), blob->size(), input.put());
	if (FAILED(hr))
	{
		Log::ErrorFmt("(GetVertexShaderAndInputLayout) Failed to create input layout: {:08X}", static_cast<uint32_t>(hr));
		return false;
	}
	*vs = shader.get();
	(*vs)->AddRef();
	*il = input.get();
	(*il)->AddRef();
	return true;
}

ComPtr<ID3D11PixelShader> GSShaderCache11::GetPixelShader(ID3D11Device* device, std::string_view shader_code, const ShaderMacro* macros,
	const char* entry_point)
{
	std::unique_ptr<D3D::Blob> blob = GetShaderBlob(D3D::ShaderType::Pixel, shader_code, macros, entry_point);
	if (!blob)
		return {};
	ComPtr<ID3D11PixelShader> ps;
	const HRESULT hr = device->CreatePixelShader(blob->data(), blob->size(), nullptr, ps.put());
	if (FAILED(hr))
	{
		Log::ErrorFmt("Failed to create pixel shader: 0x{:08X}", static_cast<uint32_t>(hr));
		return {};
	}
	return ps;
}
