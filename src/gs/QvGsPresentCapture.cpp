// The back-buffer capture of presented frames. On Direct3D 11: a copy of the
// swap chain's interface table whose Present grabs the back buffer first. On
// Vulkan: the swap chain's capture hook records a copy of each image as it
// goes to be presented, and the pixels are handed over once the vsync's
// present has been submitted. Only the GS thread installs it and only the GS
// thread presents.

#include "src/gs/Qvgs.h"

#include "GS/Renderers/Common/GSDevice.h"
#include "GS/Renderers/DX11/GSDevice11.h"
#include "GS/Renderers/Vulkan/GSDeviceVK.h"
#include "GS/Renderers/Vulkan/VKSwapChain.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
	using PresentFn = HRESULT (*)(IDXGISwapChain1* self, UINT sync_interval, UINT flags);

	// The table slot a virtual member occupies, from the Itanium C++ ABI
	// form of a pointer to it: the slot's byte offset plus one.
	template <typename Member>
	size_t virtualSlot(Member member)
	{
		struct Representation
		{
			uintptr_t pointer;
			ptrdiff_t adjustment;
		};
		static_assert(sizeof(Member) == sizeof(Representation));
		Representation r;
		std::memcpy(&r, &member, sizeof(r));
		return (r.pointer - 1) / sizeof(void*);
	}

	// Offset to top and type information sit before the first slot.
	constexpr size_t kTablePrefix = 2;
	constexpr size_t kInterfaceSlots = 32;

	QvPresentCapture s_callback = nullptr;
	// The hooked copy, prefix included; the swap chain points at its first slot.
	std::vector<void*> s_table;
	PresentFn s_present = nullptr;
	std::vector<uint8_t> s_pixels;

	void**& tableOf(IDXGISwapChain1* swapChain) { return *reinterpret_cast<void***>(swapChain); }

	// Slots the stand-in's swap chain has: the last one it declares, and no
	// more than the interface's first 32.
	size_t slotCount()
	{
		const size_t last = virtualSlot(&IDXGISwapChain1::SetFullscreenState);
		return std::min(last + 1, kInterfaceSlots);
	}

	GSDevice11* d3d11Device()
	{
		if (!g_gs_device || g_gs_device->GetRenderAPI() != GSRenderAPI::D3D11)
			return nullptr;
		return static_cast<GSDevice11*>(g_gs_device.get());
	}

	template <typename T>
	struct Released
	{
		T* p = nullptr;
		~Released()
		{
			if (p)
				p->Release();
		}
	};

	void grabBackBuffer(IDXGISwapChain1* swapChain)
	{
		GSDevice11* device = d3d11Device();
		ID3D11Device* dev = device ? device->GetD3DDevice() : nullptr;
		ID3D11DeviceContext* ctx = device ? device->GetD3DContext() : nullptr;
		if (!dev || !ctx)
			return;
		Released<ID3D11Texture2D> buffer;
		if (FAILED(swapChain->GetBuffer(0, &buffer.p)) || !buffer.p)
			return;
		D3D11_TEXTURE2D_DESC desc;
		buffer.p->GetDesc(&desc);
		const bool bgra = desc.Format == DXGI_FORMAT_B8G8R8A8_UNORM;
		if (!bgra && desc.Format != DXGI_FORMAT_R8G8B8A8_UNORM)
			return;
		D3D11_TEXTURE2D_DESC staging = desc;
		staging.SampleDesc = {1, 0};
		staging.Usage = D3D11_USAGE_STAGING;
		staging.BindFlags = 0;
		staging.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
		staging.MiscFlags = 0;
		Released<ID3D11Texture2D> copy;
		if (FAILED(dev->CreateTexture2D(&staging, nullptr, &copy.p)) || !copy.p)
			return;
		ctx->CopyResource(copy.p, buffer.p);
		D3D11_MAPPED_SUBRESOURCE mapped;
		if (FAILED(ctx->Map(copy.p, 0, D3D11_MAP_READ, 0, &mapped)))
			return;
		const size_t row = static_cast<size_t>(desc.Width) * 4;
		s_pixels.resize(row * desc.Height);
		for (UINT y = 0; y < desc.Height; y++)
		{
			const uint8_t* from = static_cast<const uint8_t*>(mapped.pData) + static_cast<size_t>(y) * mapped.RowPitch;
			uint8_t* to = s_pixels.data() + y * row;
			if (!bgra)
			{
				std::memcpy(to, from, row);
				continue;
			}
			for (UINT x = 0; x < desc.Width; x++)
			{
				to[x * 4 + 0] = from[x * 4 + 2];
				to[x * 4 + 1] = from[x * 4 + 1];
				to[x * 4 + 2] = from[x * 4 + 0];
				to[x * 4 + 3] = 255;
			}
		}
		ctx->Unmap(copy.p, 0);
		if (s_callback)
			s_callback(s_pixels.data(), static_cast<int32_t>(desc.Width), static_cast<int32_t>(desc.Height));
	}

	HRESULT hookedPresent(IDXGISwapChain1* swapChain, UINT syncInterval, UINT flags)
	{
		if (s_callback)
			grabBackBuffer(swapChain);
		return s_present(swapChain, syncInterval, flags);
	}
	// ---- Vulkan.
	struct VulkanGrab
	{
		GSDevice* device = nullptr; // the one that made the download texture
		std::unique_ptr<GSDownloadTexture> download;
		int width = 0, height = 0;
		bool bgra = false;
		bool pending = false;
	};
	VulkanGrab s_vk;

	// The API alone does not say: test devices answer Vulkan too.
	GSDeviceVK* vulkanDevice()
	{
		if (!g_gs_device || g_gs_device->GetRenderAPI() != GSRenderAPI::Vulkan)
			return nullptr;
		return dynamic_cast<GSDeviceVK*>(g_gs_device.get());
	}

	void dropVulkanGrab()
	{
		// Only the device that made the texture may free it.
		if (s_vk.device != g_gs_device.get())
			(void)s_vk.download.release();
		s_vk = VulkanGrab{};
	}

	// In the device's submit, before the present: a copy into host memory.
	void recordSwapChainCopy(GSTextureVK* image)
	{
		GSDeviceVK* device = vulkanDevice();
		if (!s_callback || !device || device->IsDeviceLost() || !device->GetCurrentCommandBuffer())
			return;
		const VkFormat format = image->GetVkFormat();
		const bool bgra = format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_B8G8R8A8_SRGB;
		if (!bgra && format != VK_FORMAT_R8G8B8A8_UNORM && format != VK_FORMAT_R8G8B8A8_SRGB)
			return;
		const int w = image->GetWidth(), h = image->GetHeight();
		if (w <= 0 || h <= 0)
			return;
		// A device made anew (a renderer switch) took its memory with it.
		if (s_vk.device != g_gs_device.get())
			(void)s_vk.download.release();
		if (!s_vk.download || s_vk.width != w || s_vk.height != h)
		{
			s_vk.device = g_gs_device.get();
			s_vk.download.reset(
				g_gs_device->CreateDownloadTexture(static_cast<u32>(w), static_cast<u32>(h), GSTexture::Format::Color));
			if (!s_vk.download)
				return;
			s_vk.width = w;
			s_vk.height = h;
		}
		const GSRect rc(0, 0, w, h);
		s_vk.download->CopyFromTexture(rc, image, rc, 0, true);
		s_vk.bgra = bgra;
		s_vk.pending = true;
	}
} // namespace

void qvDeliverPresentCapture()
{
	if (!s_vk.pending)
		return;
	s_vk.pending = false;
	GSDownloadTexture* dl = s_vk.download.get();
	GSDeviceVK* device = vulkanDevice();
	if (!s_callback || !dl || !device || device->IsDeviceLost() || s_vk.device != g_gs_device.get())
		return;
	const GSRect rc(0, 0, s_vk.width, s_vk.height);
	dl->Flush();
	if (!dl->Map(rc))
		return;
	const size_t row = static_cast<size_t>(s_vk.width) * 4;
	s_pixels.resize(row * static_cast<size_t>(s_vk.height));
	const uint8_t* src = dl->GetMapPointer();
	for (int y = 0; y < s_vk.height; y++)
	{
		const uint8_t* from = src + static_cast<size_t>(y) * dl->GetMapPitch();
		uint8_t* to = s_pixels.data() + static_cast<size_t>(y) * row;
		if (!s_vk.bgra)
		{
			std::memcpy(to, from, row);
			continue;
		}
		for (int x = 0; x < s_vk.width; x++)
		{
			to[x * 4 + 0] = from[x * 4 + 2];
			to[x * 4 + 1] = from[x * 4 + 1];
			to[x * 4 + 2] = from[x * 4 + 0];
			to[x * 4 + 3] = 255;
		}
	}
	dl->Unmap();
	s_callback(s_pixels.data(), s_vk.width, s_vk.height);
}

namespace
{
	bool setVulkanCapture(GSDeviceVK* device, QvPresentCapture callback)
	{
		if (!callback)
		{
			VKSwapChain::SetPresentCaptureHook(nullptr);
			dropVulkanGrab();
			return true;
		}
		if (!device->HasSurface())
			return false;
		VKSwapChain::SetPresentCaptureHook(recordSwapChainCopy);
		return true;
	}
} // namespace

bool qvSetPresentCapture(QvPresentCapture callback)
{
	s_callback = callback;
	if (GSDeviceVK* vk = vulkanDevice())
		return setVulkanCapture(vk, callback);
	VKSwapChain::SetPresentCaptureHook(nullptr);
	dropVulkanGrab();
	GSDevice11* device = d3d11Device();
	IDXGISwapChain1* swapChain = device ? device->GetSwapChain() : nullptr;
	if (!swapChain)
		return false;
	if (!callback)
		return true;
	if (!s_table.empty() && tableOf(swapChain) == s_table.data() + kTablePrefix)
		return true;
	// A table copy made for another swap chain: the device released that one
	// when it made this one, so nothing points at the copy any more.
	void** own = tableOf(swapChain);
	const size_t slots = slotCount();
	s_table.assign(own - kTablePrefix, own + slots);
	const size_t present = virtualSlot(&IDXGISwapChain1::Present);
	s_present = reinterpret_cast<PresentFn>(own[present]);
	s_table[kTablePrefix + present] = reinterpret_cast<void*>(&hookedPresent);
	tableOf(swapChain) = s_table.data() + kTablePrefix;
	return true;
}
