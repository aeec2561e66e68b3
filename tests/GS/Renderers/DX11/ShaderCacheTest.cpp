// The on-disk shader cache: keys, damaged files and a second process.

#include "tests/GS/Renderers/Common/RendererTestSupport.h"

#include "GS/Renderers/Common/EmuHost.h"
#include "GS/Renderers/DX11/GSShaderCache11.h"

#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace fakegs;
using D3D::ShaderType;

namespace
{
	// Runs GSShaderCache11 against real files in a temporary folder and checks what it stores,
	// what it accepts on reopening and when it works without files. Several tests let Populate
	// write an index and a blob file, then open a new cache on the same folder and look at entry
	// counts, log lines and file sizes. The damage tests change the files' bytes between those two
	// steps, so the cache that wrote them has to be closed first. The last test goes one step
	// further and creates Direct3D objects from the blobs.
	constexpr const char* s_ps = "float4 main(float4 p : SV_Position) : SV_Target0 { return p * 0.5; }\n";
	// Holds a second entry point, ps_other, and a different main, so its blob and key differ from
	// those of s_ps although both are compiled as "main".
	constexpr const char* s_ps2 = "float4 ps_other(float4 p : SV_Position) : SV_Target0 { return p; }\n"
								  "float4 main(float4 p : SV_Position) : SV_Target0 { return p * 0.25; }\n";
	// Size in bytes of one index record. The index is a 4-byte version followed by whole records,
	// so two shaders give 4 + 2 * 72 = 148 bytes. Inside a record the blob's offset is at byte 56
	// and its size at byte 60, both 32-bit.
	constexpr size_t RecordSize = 72;

	class ShaderCache : public DeviceTest
	{
	protected:
		std::filesystem::path dir;
		std::filesystem::path idx, bin;

		void SetUp() override
		{
			DeviceTest::SetUp();
			// The process id keeps test programs that run at the same time out of each other's
			// folder.
			dir = std::filesystem::temp_directory_path() / ("gscache_" + std::to_string(::getpid()));
			std::filesystem::create_directories(dir);
			EmuHost::SetCacheFolder(dir.string());
			// These names have to match what Open picks for FL11_0 without debug; another feature
			// level or the debug flag leads to other files.
			idx = dir / "d3d_shaders_sm50.idx";
			bin = dir / "d3d_shaders_sm50.bin";
		}
		void TearDown() override
		{
			// The cache folder is pointed elsewhere before the directory goes, so that nothing
			// later is sent to a deleted path.
			EmuHost::SetCacheFolder("cache");
			std::filesystem::remove_all(dir);
			DeviceTest::TearDown();
		}

		// Fills a cache with two shaders and closes it.
		void Populate()
		{
			// The cache is local, so its destructor has closed both files by the time a caller
			// reads them. A failed ASSERT here leaves only this helper; the calling test goes on.
			GSShaderCache11 c;
			ASSERT_TRUE(c.Open(GSShaderCache11::FL11_0, false));
			ASSERT_NE(c.GetShaderBlob(ShaderType::Pixel, s_ps, nullptr, "main"), nullptr);
			ASSERT_NE(c.GetShaderBlob(ShaderType::Pixel, s_ps2, nullptr, "main"), nullptr);
		}

		std::vector<u8> Read(const std::filesystem::path& p)
		{
			std::ifstream f(p, std::ios::binary);
			return std::vector<u8>(std::istreambuf_iterator<char>(f), {});
		}
		void Write(const std::filesystem::path& p, const std::vector<u8>& b)
		{
			std::ofstream f(p, std::ios::binary | std::ios::trunc);
			f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
		}
		// Opens a cache of its own, which may repair or replace the files. Callers therefore look
		// at the log and the file sizes after this call, and hold no other cache open on them.
		size_t Entries()
		{
			GSShaderCache11 c;
			EXPECT_TRUE(c.Open(GSShaderCache11::FL11_0, false));
			return c.GetEntryCount();
		}
	};

	TEST_F(ShaderCache, ModelsAndFiles)
	{
		GSShaderCache11 c;
		// A refused feature level must leave the object usable, as the same cache is opened again
		// on the next line.
		EXPECT_FALSE(c.Open(GSShaderCache11::FL12_0, false));
		ASSERT_TRUE(c.Open(GSShaderCache11::FL10_1, true));
		EXPECT_EQ(c.GetShaderModel(), D3D::ShaderModel::SM41);
		EXPECT_TRUE(std::filesystem::exists(dir / "d3d_shaders_sm41_debug.idx"));
		EXPECT_TRUE(std::filesystem::exists(dir / "d3d_shaders_sm41_debug.bin"));
	}

	TEST_F(ShaderCache, BlobsComeBackFromDiskWithoutCompiling)
	{
		Populate();
		const size_t idxSize = std::filesystem::file_size(idx);
		EXPECT_EQ(idxSize, 4 + 2 * RecordSize);
		GSShaderCache11 c;
		ASSERT_TRUE(c.Open(GSShaderCache11::FL11_0, false));
		EXPECT_EQ(c.GetEntryCount(), 2u);
		const auto before = D3D::GetCompileStats();
		std::unique_ptr<D3D::Blob> b = c.GetShaderBlob(ShaderType::Pixel, s_ps, nullptr, "main");
		ASSERT_NE(b, nullptr);
		// An unchanged total compile time shows that the blob was read from disk; the index size
		// below shows that a hit adds no record.
		EXPECT_EQ(D3D::GetCompileStats().total_ns, before.total_ns) << "no compile";
		EXPECT_EQ(std::filesystem::file_size(idx), idxSize);
	}

	TEST_F(ShaderCache, KeysSeparateEverythingThatMatters)
	{
		ShaderMacroList ab, a, ab2, none;
		ab.AddMacro("AB", "C");
		a.AddMacro("A", "BC");
		// A separate list with the same content as ab: equal keys prove that the text of the
		// macros counts and not the address of the array.
		ab2.AddMacro("AB", "C");
		const auto k = [](ShaderType t, const char* src, ShaderMacroList* m, const char* e) {
			return GSShaderCache11::GetCacheKey(t, src, m ? m->GetMacroArray() : nullptr, e);
		};
		const auto base = k(ShaderType::Pixel, s_ps, &ab, "main");
		EXPECT_TRUE(base == k(ShaderType::Pixel, s_ps, &ab2, "main"));
		// Joined without a separator, both lists would read "ABC" and share a key, so one shader
		// would be handed out for the other.
		EXPECT_FALSE(base == k(ShaderType::Pixel, s_ps, &a, "main")) << "AB=C is not A=BC";
		EXPECT_FALSE(base == k(ShaderType::Pixel, s_ps, nullptr, "main"));
		EXPECT_FALSE(base == k(ShaderType::Pixel, s_ps, &ab, "ps_other"));
		EXPECT_FALSE(base == k(ShaderType::Vertex, s_ps, &ab, "main"));
		EXPECT_FALSE(base == k(ShaderType::Pixel, s_ps2, &ab, "main"));
		// An empty list is a list: it differs from none at all.
		EXPECT_FALSE(k(ShaderType::Pixel, s_ps, &none, "main") == k(ShaderType::Pixel, s_ps, nullptr, "main"));
	}

	TEST_F(ShaderCache, DamagedFilesStartAfresh)
	{
		struct Case
		{
			const char* what;
			// Works on copies of both files in memory, which the loop writes back. Captureless
			// lambdas convert to this plain function pointer.
			void (*damage)(std::vector<u8>& index, std::vector<u8>& blob);
			size_t entries; // what a reopen finds
			bool removed;   // both files were replaced
		};
		const Case cases[] = {
			{"version 117", [](std::vector<u8>& i, std::vector<u8>&) { i[0] = 117; }, 0, true},
			{"63 stray bytes", [](std::vector<u8>& i, std::vector<u8>&) { i.insert(i.end(), 63, 0xAB); }, 2, false},
			{"one byte past the blob file",
				[](std::vector<u8>& i, std::vector<u8>& b) {
					// Takes offset and size from the second record, which starts at 4 + 72 = 76.
					// With offset 100 and size 50 the blob would end at 150, and the file is cut
					// to 149, one byte short.
					u32 off, size;
					std::memcpy(&off, &i[4 + RecordSize + 56], 4);
					std::memcpy(&size, &i[4 + RecordSize + 60], 4);
					b.resize(off + size - 1);
				},
				0, true},
			{"wrapping sum",
				[](std::vector<u8>& i, std::vector<u8>&) {
					// Added in 32 bits, this offset and a size of 100 give 84, which looks like a
					// valid end. The bounds check must not be fooled by that wrapped sum.
					const u32 off = 0xFFFFFFF0u;
					std::memcpy(&i[4 + 56], &off, 4);
				},
				0, true},
			{"duplicate key",
				[](std::vector<u8>& i, std::vector<u8>&) { i.insert(i.end(), i.begin() + 4, i.begin() + 4 + RecordSize); }, 2, false},
		};
		for (const Case& c : cases)
		{
			// Both files go before each case, so that Populate starts from nothing and no damage
			// carries over from the case before.
			std::filesystem::remove(idx);
			std::filesystem::remove(bin);
			Populate();
			std::vector<u8> i = Read(idx), b = Read(bin);
			c.damage(i, b);
			Write(idx, i);
			Write(bin, b);
			{
				// Clearing the log ties the "Removing" lines checked below to this reopening
				// alone. The inner scope gives the lock back before the cache is opened.
				std::lock_guard lock(LogMutex());
				LogLines().clear();
			}
			EXPECT_EQ(Entries(), c.entries) << c.what;
			EXPECT_EQ(Logged("Removing existing index file"), c.removed) << c.what;
			EXPECT_EQ(Logged("Removing existing blob file"), c.removed) << c.what;
			if (c.removed)
			{
				// Only the 4-byte version is left in a replaced index.
				EXPECT_EQ(std::filesystem::file_size(idx), 4u) << c.what;
			}
		}
	}

	TEST_F(ShaderCache, StrayBytesAreCutBeforeAppending)
	{
		Populate();
		std::vector<u8> i = Read(idx);
		// 63 bytes are less than a record, so the file is 4 + 144 + 63 = 211 bytes long. A record
		// appended there would start off the 72-byte grid and could not be read back.
		i.insert(i.end(), 63, 0xAB);
		Write(idx, i);
		{
			GSShaderCache11 c;
			ASSERT_TRUE(c.Open(GSShaderCache11::FL11_0, false));
			ShaderMacroList m;
			// The source never uses X; the macro only changes the key, which forces a third
			// record.
			m.AddMacro("X", "1");
			ASSERT_NE(c.GetShaderBlob(ShaderType::Pixel, s_ps, m.GetMacroArray(), "main"), nullptr);
		}
		EXPECT_EQ(std::filesystem::file_size(idx), 4 + 3 * RecordSize);
		EXPECT_EQ(Entries(), 3u);
	}

	TEST_F(ShaderCache, CorruptBlobIsCompiledAgain)
	{
		Populate();
		std::vector<u8> b = Read(bin);
		// Flipping all bits of a byte is sure to change it. The file keeps its length, so the
		// offsets still fit and the damage only shows when the blob itself is read.
		b[10] ^= 0xFF;
		Write(bin, b);
		GSShaderCache11 c;
		ASSERT_TRUE(c.Open(GSShaderCache11::FL11_0, false));
		std::unique_ptr<D3D::Blob> blob = c.GetShaderBlob(ShaderType::Pixel, s_ps, nullptr, "main");
		ASSERT_NE(blob, nullptr);
		EXPECT_TRUE(Logged("is corrupt, compiling again"));
		u32 magic;
		std::memcpy(&magic, blob->data(), 4);
		// The first word of a SPIR-V module, so the caller got a fresh result and not the damaged
		// bytes.
		EXPECT_EQ(magic, 0x07230203u);
	}

	TEST_F(ShaderCache, CacheOffTouchesNoFiles)
	{
		GSConfig.DisableShaderCache = true;
		GSShaderCache11 c;
		ASSERT_TRUE(c.Open(GSShaderCache11::FL11_0, false));
		// With the cache off a repeated request must still give a blob each time, although no
		// entry is ever recorded.
		EXPECT_NE(c.GetShaderBlob(ShaderType::Pixel, s_ps, nullptr, "main"), nullptr);
		EXPECT_NE(c.GetShaderBlob(ShaderType::Pixel, s_ps, nullptr, "main"), nullptr);
		EXPECT_EQ(c.GetEntryCount(), 0u);
		EXPECT_TRUE(std::filesystem::is_empty(dir));
	}

	TEST_F(ShaderCache, SecondProcessIsLockedOut)
	{
		Populate();
		// Stays open until the test ends, so it holds the files during the child's whole life.
		GSShaderCache11 owner;
		ASSERT_TRUE(owner.Open(GSShaderCache11::FL11_0, false));
		ASSERT_TRUE(owner.HasFiles());
		const pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0)
		{
			GSShaderCache11 other;
			// The child folds its checks into one flag, because a failed assertion in it would not
			// reach the parent's results. Open still succeeds there, but without files, and the
			// shader has to be compiled.
			const bool ok = other.Open(GSShaderCache11::FL11_0, false) && !other.HasFiles() &&
							other.GetShaderBlob(ShaderType::Pixel, s_ps, nullptr, "main") != nullptr;
			// _exit skips destructors and exit handlers. A normal return would run the rest of the
			// test program twice and let the child's TearDown delete the folder under the parent.
			_exit(ok ? 0 : 1);
		}
		int status = 0;
		// Waiting comes before the size check, as the child could otherwise still be running.
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second process runs without files";
		EXPECT_EQ(std::filesystem::file_size(idx), 4 + 2 * RecordSize) << "and writes nothing";
	}
} // namespace

namespace
{
	TEST_F(ShaderCache, ShaderObjectsFromCachedBlobs)
	{
		ComPtr<ID3D11Device> device;
		ComPtr<ID3D11DeviceContext> context;
		ASSERT_EQ(D3D11StandIn::CreateDevice(device.put(), context.put()), S_OK);
		GSShaderCache11 c;
		ASSERT_TRUE(c.Open(GSShaderCache11::FL11_0, false));
		const std::vector<u8> bytes = Read(std::filesystem::path(BRONTAL_SOURCE_DIR) / "shaders/dx11/convert.fx");
		const std::string convert(bytes.begin(), bytes.end());
		EXPECT_TRUE(c.GetPixelShader(device.get(), convert, nullptr, "ps_copy"));
		const D3D11_INPUT_ELEMENT_DESC layout[] = {
			{"POSITION", 0, DXGI_FORMAT_UNKNOWN, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
			{"TEXCOORD", 0, DXGI_FORMAT_UNKNOWN, 0, 16, D3D11_INPUT_PER_VERTEX_DATA, 0},
			{"COLOR", 0, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 28, D3D11_INPUT_PER_VERTEX_DATA, 0},
		};
		// Both come back as raw pointers that carry a reference, which the test has to release
		// itself.
		ID3D11VertexShader* vs = nullptr;
		ID3D11InputLayout* il = nullptr;
		ASSERT_TRUE(c.GetVertexShaderAndInputLayout(device.get(), &vs, &il, layout, 3, convert, nullptr, "vs_main"));
		vs->Release();
		il->Release();
		// A failed object creation is logged and answers nothing.
		D3D11StandIn::FailNextCreations(device.get(), 1);
		// The same ps_copy was built above, so its blob is at hand and only the creation of the
		// object fails. The code in the log line is E_INVALIDARG.
		EXPECT_FALSE(c.GetPixelShader(device.get(), convert, nullptr, "ps_copy"));
		EXPECT_TRUE(Logged("Failed to create pixel shader: 0x80070057"));
		// Here the source text itself does not compile, so no object creation is reached.
		EXPECT_FALSE(c.GetVertexShader(device.get(), "not a shader", nullptr, "main"));
	}
} // namespace
