// DXGI factory and adapter helpers, and the preferred renderer.

#include "GS/Renderers/DX11/D3D.h"

#include "common/Log.h"
#include "common/SharedLibrary.h"
#include "common/TextUtil.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

// Wraps the DXGI factory and adapter queries and picks a default renderer. GetAdapterByName walks
// the factory's adapters and compares names built on GetAdapterName, and GetChosenOrFirstAdapter
// adds a fallback to adapter 0. DXGI failures are logged and come back as an empty pointer, a
// placeholder name or Unknown. GetPreferredRenderer stands apart: it loads Vulkan by hand, and a
// failure on the way there means the software renderer.
ComPtr<IDXGIFactory5> D3D::CreateFactory(bool debug)
{
	ComPtr<IDXGIFactory5> factory;
	const HRESULT hr = CreateDXGIFactory2(debug ? DXGI_CREATE_FACTORY_DEBUG : 0, factory.put());
	if (FAILED(hr))
		Log::ErrorFmt("D3D: Failed to create DXGI factory: {:08X}", static_cast<uint32_t>(hr));
	return factory;
}

std::string D3D::GetAdapterName(IDXGIAdapter1* adapter)
{
	std::string name;
	DXGI_ADAPTER_DESC1 desc;
	const HRESULT hr = adapter->GetDesc1(&desc);
	if (FAILED(hr))
		Log::ErrorFmt("IDXGIAdapter1::GetDesc() returned {:08X}", static_cast<uint32_t>(hr));
	else
		name = TextUtil::WideToUtf8(std::u16string_view(desc.Description));
	if (name.empty())
		name = "(Unknown)";
	return name;
}

ComPtr<IDXGIAdapter1> D3D::GetAdapterByName(IDXGIFactory5* factory, std::string_view name)
{
	if (name.empty() || name == "(Default)")
		return {};
	std::vector<std::string> seen;
	for (UINT index = 0;; index++)
	{
		ComPtr<IDXGIAdapter1> adapter;
		const HRESULT hr = factory->EnumAdapters1(index, adapter.put());
		// This result marks the end of the list; another error skips just the one index.
		if (hr == DXGI_ERROR_NOT_FOUND)
			break;
		if (FAILED(hr))
		{
			if (Log::GetMaxLevel() >= LOGLEVEL_ERROR)
				Log::FormatWrite(LOGLEVEL_ERROR, Color_StrongRed, "IDXGIFactory2::EnumAdapters() returned {:08X}", static_cast<uint32_t>(hr));
			continue;
		}
		const std::string plain = GetAdapterName(adapter.get());
		std::string unique = plain;
		// Identical cards report identical descriptions, so a repeat takes the first free number:
		// two adapters called X become "X" and "X (2)". The numbers follow the enumeration order,
		// so a stored name can mean another card once that order changes.
		for (int n = 2; std::find(seen.begin(), seen.end(), unique) != seen.end(); n++)
			unique = fmt::format("{} ({})", plain, n);
		if (unique == name)
		{
			Log::InfoFmt("D3D: Found adapter '{}'", unique);
			return adapter;
		}
		seen.push_back(std::move(unique));
	}
	Log::WarningFmt("Adapter '{}' not found.", name);
	return {};
}

ComPtr<IDXGIAdapter1> D3D::GetChosenOrFirstAdapter(IDXGIFactory5* factory, std::string_view name)
{
	ComPtr<IDXGIAdapter1> adapter = GetAdapterByName(factory, name);
	if (adapter)
		return adapter;
	// Reached when the name was empty, "(Default)" or not found; adapter is still empty here.
	const HRESULT hr = factory->EnumAdapters1(0, adapter.put());
	if (FAILED(hr))
	{
		Log::ErrorFmt("IDXGIFactory2::EnumAdapters() for first adapter returned {:08X}", static_cast<uint32_t>(hr));
		return {};
	}
	return adapter;
}

D3D::VendorID D3D::GetVendorID(IDXGIAdapter1* adapter)
{
	DXGI_ADAPTER_DESC1 desc;
	const HRESULT hr = adapter->GetDesc1(&desc);
	if (FAILED(hr))
	{
		Log::ErrorFmt("IDXGIAdapter1::GetDesc() returned {:08X}", static_cast<uint32_t>(hr));
		return VendorID::Unknown;
	}
	struct Vendor
	{
		UINT id;
		VendorID vendor;
	};
	// PCI vendor ids. A vendor can have several, so more than one id maps to the same value, and
	// an id outside the list is Unknown.
	static constexpr Vendor vendors[] = {{0x1002, VendorID::AMD}, {0x1022, VendorID::AMD}, {0x10DE, VendorID::Nvidia},
		{0x163C, VendorID::Intel}, {0x8086, VendorID::Intel}, {0x8087, VendorID::Intel}};
	for (const Vendor& v : vendors)
		if (v.id == desc.VendorId)
			return v.vendor;
	return VendorID::Unknown;
}

std::string D3D::GetDriverVersionFromLUID(const LUID& luid)
{
	(void)luid;
	return "unknown";
}

GSRendererType D3D::GetPreferredRenderer()
{
	// A Vulkan loader with at least one physical device (lavapipe counts).
	SharedLibrary vulkan;
	if (!vulkan.Open(SharedLibrary::GetVersionedFilename("vulkan", 1), nullptr))
		return GSRendererType::SW;
	using CreateInstance = int (*)(const void*, const void*, void**);
	using EnumerateDevices = int (*)(void*, uint32_t*, void**);
	using DestroyInstance = void (*)(void*, const void*);
	using GetProc = void* (*)(void*, const char*);
	GetProc getProc = nullptr;
	if (!vulkan.GetSymbol("vkGetInstanceProcAddr", &getProc))
		return GSRendererType::SW;
	// vkCreateInstance is one of the few functions that can be looked up without an instance; the
	// two lookups further down need one.
	auto create = reinterpret_cast<CreateInstance>(getProc(nullptr, "vkCreateInstance"));
	if (!create)
		return GSRendererType::SW;
	// VkInstanceCreateInfo with nothing enabled: sType 1, all else zero.
	struct
	{
		// The fields keep the order and C alignment of the Vulkan struct, because the loader reads
		// it through an untyped pointer.
		uint32_t sType;
		const void* pNext;
		uint32_t flags;
		const void* app;
		uint32_t layers;
		const char* const* layerNames;
		uint32_t extensions;
		const char* const* extensionNames;
	} info = {1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr};
	void* instance = nullptr;
	if (create(&info, nullptr, &instance) != 0 || !instance)
		return GSRendererType::SW;
	auto enumerate = reinterpret_cast<EnumerateDevices>(getProc(instance, "vkEnumeratePhysicalDevices"));
	auto destroy = reinterpret_cast<DestroyInstance>(getProc(instance, "vkDestroyInstance"));
	uint32_t count = 0;
	// With a null array the call only reports how many devices there are. A null function pointer
	// counts as no device.
	const bool any = enumerate && enumerate(instance, &count, nullptr) == 0 && count > 0;
	// Runs whatever the count was, so the probe leaves no instance behind.
	if (destroy)
		destroy(instance, nullptr);
	return any ? GSRendererType::VK : GSRendererType::SW;
}
