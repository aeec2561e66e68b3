#pragma once
// What the Direct3D devices share: shader models and types, and the HLSL
// compiler. Here HLSL goes through shaderc's HLSL front end and the bytecode
// it answers is SPIR-V; the devices' stand-ins take it as their bytecode.

#include "GS/Renderers/DX11/ShaderMacroList.h"
#include "GS/Util/GSConfig.h"

#include "platform/d3d11/ComPtr.h"
#include "platform/d3d11/dxgi.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace D3D
{
	enum class ShaderModel : uint32_t
	{
		SM40 = 0x40,
		SM41 = 0x41,
		SM50 = 0x50,
		SM60 = 0x60,
		SM64 = 0x64,
		SM65 = 0x65,
		SM66 = 0x66,
	};

	enum class ShaderType : uint32_t
	{
		Vertex = 0,
		Pixel = 1,
		Compute = 2,
	};

	using Blob = std::vector<uint8_t>;

	// "sm40", "sm41", "sm50", ... from the model's code.
	std::string GetShaderModelName(ShaderModel model);
	// The target profile, "vs_5_0" and so on.
	std::string GetProfile(ShaderType type, ShaderModel model);

	// Compiles HLSL; null (with a log line and a bad-shader file) on failure.
	// macros may be null; so may entry_point, which then means "main".
	// errors, when given, receives the compiler's messages.
	std::unique_ptr<Blob> CompileShader(ShaderType type, ShaderModel model, bool debug, std::string_view code,
		const ShaderMacro* macros = nullptr, const char* entry_point = "main", std::string* errors = nullptr);

	// The compile statistics shared with the other devices.
	struct CompileStats
	{
		uint64_t count;
		uint64_t total_ns;
	};
	CompileStats GetCompileStats();
	// The clock of the statistics, in nanoseconds; tests put in their own.
	using ClockFunction = uint64_t (*)();
	void SetCompileClock(ClockFunction clock);
	// Bad-shader files are numbered from 1 for the life of the process.
	void ResetBadShaderCounter();

	// Adapters.
	enum class VendorID
	{
		Unknown = 0,
		Nvidia = 1,
		AMD = 2,
		Intel = 3,
	};
	ComPtr<IDXGIFactory5> CreateFactory(bool debug);
	// An empty name or "(Default)" finds nothing: the system's default is meant.
	ComPtr<IDXGIAdapter1> GetAdapterByName(IDXGIFactory5* factory, std::string_view name);
	ComPtr<IDXGIAdapter1> GetChosenOrFirstAdapter(IDXGIFactory5* factory, std::string_view name);
	// The adapter's description, "(Unknown)" when there is none. Duplicates
	// are told apart by GetAdapterByName as "X (2)", "X (3)" ...
	std::string GetAdapterName(IDXGIAdapter1* adapter);
	VendorID GetVendorID(IDXGIAdapter1* adapter);
	// The display driver's version; this platform has no registry to read it
	// from and answers "unknown".
	std::string GetDriverVersionFromLUID(const LUID& luid);
	// The renderer "Auto" means here: Vulkan when a Vulkan device can be
	// enumerated, else the software renderer.
	GSRendererType GetPreferredRenderer();
} // namespace D3D
