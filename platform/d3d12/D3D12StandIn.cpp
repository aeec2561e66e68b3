// Direct3D 12 over CPU memory. Command lists record closures that run, in
// order, when the queue executes them; the state tracker checks each barrier
// and each use against what it knows of every subresource at that moment.

#include "platform/d3d12/D3D12StandIn.h"
#include "common/HashCombine.h"

#include "platform/d3d11/RefCounted.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace
{
	// Raised and lowered by Object's constructor and destructor, so it covers each class here that
	// derives from Object. Events are plain structs and are not counted. LiveObjects reads it, and
	// Reset leaves it alone because live objects would otherwise take it below zero later.
	std::atomic<size_t> s_live{0};

	// The settings tests make and the records they read back, shared by each device, queue and
	// list. The mutex guards every field except the atomic eventWaits.
	struct StandInState
	{
		std::mutex mutex;
		D3D12StandIn::Config config;
		// Remaining forced failures, indexed by the Fail enumerator. Failing counts an entry down
		// and FailNext sets it.
		std::array<UINT, static_cast<size_t>(D3D12StandIn::Fail::Count)> fail{};
		// While set, a queue's signal is remembered by its fence but does not complete it until
		// ReleaseFences runs.
		bool holdFences = false;
		// Counted apart from the mutex: fences take their own lock first.
		std::atomic<UINT> eventWaits{0};
		std::vector<std::string> errors;
		std::vector<std::string> executed;
		// Off by default, because keeping a draw copies its descriptors and constants. RecordDraw
		// reads it for each draw.
		bool keepDraws = false;
		std::vector<D3D12StandIn::DrawRecord> draws;
		// Live buffers by their first address, for what a root view points at.
		std::map<UINT64, ID3D12Resource*> buffers;
		// Next free address in one made-up GPU address space. Resources and shader-visible
		// descriptor heaps both take ranges from it in 64 KiB steps and never give them back, so
		// an address belongs to one object for the whole run. It starts above zero because a zero
		// address means no buffer or no handle.
		UINT64 nextAddress = 0x10000;
		UINT driverVersion = 1;
		D3D12StandIn::PipelineCounts pipelines{};
		// Clock for timestamp queries. Each one that executes moves it on by 1000, so later
		// timestamps are larger on whichever queue or heap they land.
		UINT64 ticks = 0;
	};
	// A function-local static is built on first use, so code that runs during static
	// initialisation can reach it in any order.
	StandInState& S()
	{
		static StandInState s;
		return s;
	}

	// Tells whether this call must fail, and uses up one forced failure when it does. After
	// FailNext(what, 2) the next two calls return true and the third returns false. It takes the
	// state's mutex, which is not recursive, so the caller must not hold that.
	bool Failing(D3D12StandIn::Fail what)
	{
		std::lock_guard lock(S().mutex);
		UINT& n = S().fail[static_cast<size_t>(what)];
		if (n == 0)
			return false;
		n--;
		return true;
	}
	// Takes the state's mutex, so calling it with that mutex held would deadlock. It notes the
	// error and returns; whether the command still takes effect is up to the caller.
	void Error(std::string text)
	{
		std::lock_guard lock(S().mutex);
		S().errors.push_back(std::move(text));
	}
	// Called after a command's closure has run, so a command that reported an error is listed too,
	// right after its effects.
	void Executed(std::string text)
	{
		std::lock_guard lock(S().mutex);
		S().executed.push_back(std::move(text));
	}

	// Counted while alive, so tests can see every object released.
	template <typename Base>
	class Object : public d3dstandin::RefCounted<Base>
	{
	public:
		Object() { s_live++; }

	protected:
		~Object() override { s_live--; }
	};

	// Bytes of one texel, or of one 4x4 block for the block formats.
	UINT ElementBytes(DXGI_FORMAT f)
	{
		switch (f)
		{
			case DXGI_FORMAT_R32G32B32A32_FLOAT: return 16;
			case DXGI_FORMAT_R16G16B16A16_FLOAT:
			case DXGI_FORMAT_R16G16B16A16_UNORM:
			case DXGI_FORMAT_R32G32_FLOAT:
			case DXGI_FORMAT_R32G8X24_TYPELESS:
			case DXGI_FORMAT_D32_FLOAT_S8X24_UINT:
			case DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS: return 8;
			case DXGI_FORMAT_R16_UINT: return 2;
			case DXGI_FORMAT_A8_UNORM: return 1;
			case DXGI_FORMAT_BC1_UNORM: return 8;
			case DXGI_FORMAT_BC2_UNORM:
			case DXGI_FORMAT_BC3_UNORM:
			case DXGI_FORMAT_BC7_UNORM: return 16;
			default: return 4;
		}
	}
	// Must list the same block formats as ElementBytes. A block format missing here would be laid
	// out with one block per texel, sixteen times too large.
	bool IsBlock(DXGI_FORMAT f)
	{
		return f == DXGI_FORMAT_BC1_UNORM || f == DXGI_FORMAT_BC2_UNORM || f == DXGI_FORMAT_BC3_UNORM || f == DXGI_FORMAT_BC7_UNORM;
	}

	// Write states are exclusive: Use demands an exact match for them, while read states may be
	// combined.
	bool IsWriteState(UINT s)
	{
		return s == D3D12_RESOURCE_STATE_COPY_DEST || s == D3D12_RESOURCE_STATE_RENDER_TARGET || s == D3D12_RESOURCE_STATE_UNORDERED_ACCESS ||
			   s == D3D12_RESOURCE_STATE_DEPTH_WRITE;
	}

	// A buffer or texture kept as tightly packed bytes. Each subresource has an offset into them
	// and a tracked state, which recorded closures check through Use and change through barriers
	// when a queue executes them.
	class Resource final : public Object<ID3D12Resource>
	{
	public:
		// Where one subresource lies in the bytes. Width and height are in texels; pitch is the
		// bytes of one row of texels or blocks, and rows counts those rows. For a buffer it is one
		// row of the whole width.
		struct Sub
		{
			size_t offset;
			UINT width, height, pitch, rows;
		};

		Resource(const D3D12_RESOURCE_DESC& d, D3D12_HEAP_TYPE heap, bool enhanced, UINT initial,
			std::shared_ptr<std::vector<uint8_t>> shared = {})
			: desc(d), heap(heap), enhanced(enhanced), store(shared ? std::move(shared) : std::make_shared<std::vector<uint8_t>>()), bytes(*store)
		{
			// The loops leave the packed size in total. Subresources are numbered mip first, then
			// slice, as Direct3D 12 numbers them: with 3 levels and 2 slices, level 2 of slice 1
			// is index 1 * 3 + 2 = 5.
			size_t total = 0;
			if (d.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER)
			{
				total = static_cast<size_t>(d.Width);
				subs.push_back({0, static_cast<UINT>(d.Width), 1, static_cast<UINT>(d.Width), 1});
			}
			else
			{
				const UINT levels = std::max<UINT>(1, d.MipLevels);
				for (UINT a = 0; a < std::max<UINT>(1, d.DepthOrArraySize); a++)
				{
					for (UINT m = 0; m < levels; m++)
					{
						// The shift can reach zero on the shorter side of a long texture, so each
						// level is at least one texel in both directions: a 16x2 texture has a 4x1
						// level 2, not 4x0.
						const UINT w = std::max<UINT>(1, static_cast<UINT>(d.Width) >> m), h = std::max<UINT>(1, d.Height >> m);
						const bool block = IsBlock(d.Format);
						// Block formats count in 4x4 blocks, rounded up. A 10x6 BC1 level has (10
						// + 3) / 4 = 3 columns and (6 + 3) / 4 = 2 rows, so its pitch is 3 * 8 =
						// 24 bytes and it takes 48.
						const UINT cols = block ? (w + 3) / 4 : w, rows = block ? (h + 3) / 4 : h;
						const UINT pitch = cols * ElementBytes(d.Format);
						subs.push_back({total, w, h, pitch, rows});
						total += static_cast<size_t>(pitch) * rows;
					}
				}
				// Depth-stencil formats have a stencil plane: its subresources follow the depth
				// plane's and share their bytes, which is all copies and clears here need.
				if (d.Format == DXGI_FORMAT_D32_FLOAT_S8X24_UINT || d.Format == DXGI_FORMAT_R32G8X24_TYPELESS)
				{
					planes = 2;
					// Taken before the loop, because the loop appends to the vector it reads from.
					const size_t n = subs.size();
					for (size_t i = 0; i < n; i++)
						subs.push_back(subs[i]);
				}
			}
			// Grows the store but never shrinks it, as an aliasing resource may be handed a store
			// larger than it needs. CreateAliasingResource relies on the growth to find a resource
			// that does not fit.
			if (bytes.size() < total)
				bytes.resize(total, 0);
			// All subresources start in the same state. The value is a classic state or a barrier
			// layout, depending on the enhanced flag.
			state.assign(subs.size(), initial);
			// Held to the end of the constructor, so taking an address and entering the buffer map
			// happen as one step. Nothing below may call Error or Failing.
			std::lock_guard lock(S().mutex);
			address = S().nextAddress;
			// Rounds the range up to 64 KiB: a 100-byte buffer takes 0x10000 and one of 0x10001
			// bytes takes 0x20000. Addresses inside one buffer therefore never fall into the next.
			S().nextAddress += (static_cast<UINT64>(total) + 0xffff) & ~UINT64(0xffff);
			if (d.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER)
				S().buffers[address] = this;
		}
		~Resource() override
		{
			std::lock_guard lock(S().mutex);
			// Textures have an address too but were never entered in the map, so the entry must
			// exist and point at this object before it is erased.
			if (const auto it = S().buffers.find(address); it != S().buffers.end() && it->second == this)
				S().buffers.erase(it);
		}

		// Gives a pointer straight into the bytes, so CPU writes are visible to commands at once,
		// without waiting for Unmap. Default-heap resources are refused, as are subresource
		// indices that do not exist. Maps nest through the count, and each needs its own Unmap.
		HRESULT Map(UINT subresource, const D3D12_RANGE*, void** data) override
		{
			if (Failing(D3D12StandIn::Fail::Map))
				return E_FAIL;
			if (heap == D3D12_HEAP_TYPE_DEFAULT || subresource >= subs.size())
			{
				Error("Map of a resource the CPU cannot map");
				return E_INVALIDARG;
			}
			mapped++;
			if (data)
				*data = bytes.data() + subs[subresource].offset;
			return S_OK;
		}
		void Unmap(UINT, const D3D12_RANGE*) override
		{
			if (mapped == 0)
				Error("Unmap of a resource that is not mapped");
			else
				mapped--;
		}
		// Zero for a texture, as in Direct3D 12, though one also reserves a range of addresses.
		D3D12_GPU_VIRTUAL_ADDRESS GetGPUVirtualAddress() override { return desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER ? address : 0; }
		D3D12_RESOURCE_DESC GetDesc() override { return desc; }

		bool IsBuffer() const { return desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER; }

		D3D12_RESOURCE_DESC desc;
		D3D12_HEAP_TYPE heap;
		// Set for resources created with an initial layout. It decides how the state values are
		// read and which barrier calls are accepted: Barrier for these textures, ResourceBarrier
		// for classic resources.
		bool enhanced;
		// Aliasing resources share one store.
		std::shared_ptr<std::vector<uint8_t>> store;
		// Refers to the vector that store owns, so the resource needs store for as long as it
		// lives.
		std::vector<uint8_t>& bytes;
		std::vector<Sub> subs;
		// Classic resource states, or barrier layouts when created with initial layouts.
		std::vector<UINT> state;
		// Marks the subresources whose state came from an implicit promotion and must fall back to
		// COMMON after the list. Empty means there are none; Use sizes it at the first promotion.
		std::vector<bool> promoted;
		UINT mapped = 0;
		UINT64 address = 0;
		// 2 for the depth-stencil formats, whose second half of subs is the stencil plane.
		// LayoutChange divides by it to tell planes apart.
		UINT planes = 1;
	};

	// A plain downcast without a check. It holds because the resources handed out here are all of
	// this class.
	Resource* R(ID3D12Resource* r) { return static_cast<Resource*>(r); }

	// The bytes of the buffer holding a GPU address, from it on; the state's mutex is held.
	std::vector<uint8_t> BufferBytes(D3D12_GPU_VIRTUAL_ADDRESS address, size_t size)
	{
		// upper_bound finds the first buffer that starts after the address, so the one before it
		// is the only candidate. With a 256-byte buffer at 0x10000, address 0x10080 gives offset
		// 128, and a request for 512 bytes returns the 128 that are left. An address before the
		// first buffer or past the candidate's end gives an empty result.
		auto it = S().buffers.upper_bound(address);
		if (it == S().buffers.begin())
			return {};
		--it;
		const Resource* buf = R(it->second);
		const UINT64 offset = address - it->first;
		if (offset >= buf->bytes.size())
			return {};
		const size_t n = std::min<size_t>(size, buf->bytes.size() - static_cast<size_t>(offset));
		const auto from = buf->bytes.begin() + static_cast<ptrdiff_t>(offset);
		return {from, from + static_cast<ptrdiff_t>(n)};
	}

	// A flip-model swap chain's buffers as resources in the present state;
	// presents are recorded in the DXGI stand-in's list.
	class SwapChain final : public Object<IDXGISwapChain1>
	{
	public:
		explicit SwapChain(const DXGI_SWAP_CHAIN_DESC1& d) : desc(d) { MakeBuffers(); }
		~SwapChain() override { DropBuffers(); }

		// Also called by ResizeBuffers, so it reads sizes and format from desc, which must be
		// updated first. The initial value 0 is both the PRESENT state and the PRESENT layout, so
		// the buffers can be presented without a barrier.
		void MakeBuffers()
		{
			const bool enhanced = D3D12StandIn::GetConfig().enhanced_barriers;
			const D3D12_RESOURCE_DESC rd{D3D12_RESOURCE_DIMENSION_TEXTURE2D, 0, desc.Width, desc.Height, 1, 1, desc.Format, {1, 0},
				D3D12_TEXTURE_LAYOUT_UNKNOWN, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET};
			for (UINT i = 0; i < desc.BufferCount; i++)
				buffers.push_back(new Resource(rd, D3D12_HEAP_TYPE_DEFAULT, enhanced, 0));
		}
		// Gives up the chain's own reference to each buffer. A buffer someone else still
		// references lives on without the chain.
		void DropBuffers()
		{
			for (Resource* r : buffers)
				r->Release();
			buffers.clear();
		}
		// The Direct3D 11 form refuses, since these buffers are Direct3D 12 resources.
		HRESULT GetBuffer(UINT, ID3D11Texture2D** out) override
		{
			*out = nullptr;
			return E_INVALIDARG;
		}
		// Adds a reference for the caller, who must release it before ResizeBuffers will succeed.
		HRESULT GetBuffer(UINT index, ID3D12Resource** out) override
		{
			*out = nullptr;
			if (index >= buffers.size())
				return E_INVALIDARG;
			buffers[index]->AddRef();
			*out = buffers[index];
			return S_OK;
		}
		HRESULT Present(UINT sync, UINT flags) override
		{
			// Tearing is accepted with a sync interval of 0 on a chain created or resized with the
			// tearing flag. Otherwise the call fails before it moves to the next buffer or is
			// recorded.
			if ((flags & DXGI_PRESENT_ALLOW_TEARING) && (sync != 0 || !(desc.Flags & DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING)))
				return E_INVALIDARG;
			// The buffer presented must have been handed back in the present state.
			Resource* r = buffers[current];
			if (r->enhanced ? r->state[0] != D3D12_BARRIER_LAYOUT_PRESENT : r->state[0] != D3D12_RESOURCE_STATE_PRESENT)
				Error("Present of a back buffer that is not in the present state");
			// Steps to the next buffer in turn, wrapping at the end: with three buffers the order
			// is 0, 1, 2, 0. This happens even when the state check has just reported an error.
			current = (current + 1) % static_cast<UINT>(buffers.size());
			DXGIStandIn::RecordPresent({sync, flags, desc.BufferCount, desc.SwapEffect, desc.Width, desc.Height});
			return S_OK;
		}
		HRESULT ResizeBuffers(UINT count, UINT w, UINT h, DXGI_FORMAT format, UINT flags) override
		{
			// Checks each buffer before dropping the first, so a refused resize leaves the chain
			// as it was. One reference is the chain's own; a second belongs to a caller.
			for (Resource* r : buffers)
			{
				if (r->Refs() > 1)
				{
					Error("ResizeBuffers while a back buffer is still referenced");
					return E_INVALIDARG;
				}
			}
			DropBuffers();
			// A count of zero keeps the present number of buffers, as an unknown format keeps the
			// present format.
			if (count)
				desc.BufferCount = count;
			// Zero means the window's own size, which the stand-in cannot read.
			if (w)
				desc.Width = w;
			if (h)
				desc.Height = h;
			if (format != DXGI_FORMAT_UNKNOWN)
				desc.Format = format;
			desc.Flags = flags;
			// The new buffers are presented from the first one again.
			current = 0;
			MakeBuffers();
			return S_OK;
		}
		HRESULT GetDesc1(DXGI_SWAP_CHAIN_DESC1* d) override
		{
			*d = desc;
			return S_OK;
		}
		HRESULT GetFullscreenState(int* fullscreen, void** output) override
		{
			if (fullscreen)
				*fullscreen = 0;
			if (output)
				*output = nullptr;
			return S_OK;
		}
		HRESULT SetFullscreenState(int, void*) override { return S_OK; }

		DXGI_SWAP_CHAIN_DESC1 desc;
		std::vector<Resource*> buffers;
		UINT current = 0;
	};

	HRESULT MakeSwapChain(ID3D12CommandQueue*, const DXGI_SWAP_CHAIN_DESC1& desc, IDXGISwapChain1** out)
	{
		*out = new SwapChain(desc);
		return S_OK;
	}
	// The comma expression makes the registration a side effect of initialising this constant, so
	// it happens at start-up without a call from anyone.
	const bool s_swap_chains_registered = (DXGIStandIn::SetD3D12SwapChainMaker(&MakeSwapChain), true);

	// A use of one subresource by an executing command: in a classic resource
	// the state must hold the use (a write state exactly), or be COMMON and
	// promote; with layouts, the layout must allow the use.
	bool Use(Resource* r, UINT sub, UINT needed, const char* what)
	{
		if (!r || sub >= r->subs.size())
		{
			Error(std::string(what) + ": no such resource or subresource");
			return false;
		}
		// Upload and readback resources stay in one state for life, so their heap alone decides
		// what they allow, and the tracked state is not read.
		if (r->heap == D3D12_HEAP_TYPE_UPLOAD)
		{
			if (needed != D3D12_RESOURCE_STATE_COPY_SOURCE && needed != D3D12_RESOURCE_STATE_VERTEX_AND_CONSTANT_BUFFER &&
				needed != D3D12_RESOURCE_STATE_INDEX_BUFFER && needed != D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE &&
				needed != D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE)
			{
				Error(std::string(what) + ": an upload-heap resource can only be read");
				return false;
			}
			return true;
		}
		if (r->heap == D3D12_HEAP_TYPE_READBACK)
		{
			if (needed != D3D12_RESOURCE_STATE_COPY_DEST)
			{
				Error(std::string(what) + ": a readback-heap resource can only be copied into");
				return false;
			}
			return true;
		}
		if (r->enhanced)
		{
			// Buffers have no layout, so there is nothing to check for them.
			if (r->IsBuffer())
				return true;
			// A local copy: folding the direct-queue layouts into their general forms must not
			// alter the tracked layout, which the next barrier compares exactly.
			UINT l = r->state[sub];
			// The direct-queue layouts allow what their general forms allow.
			switch (l)
			{
				case D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_GENERIC_READ: l = D3D12_BARRIER_LAYOUT_GENERIC_READ; break;
				case D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_UNORDERED_ACCESS: l = D3D12_BARRIER_LAYOUT_UNORDERED_ACCESS; break;
				case D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_SHADER_RESOURCE: l = D3D12_BARRIER_LAYOUT_SHADER_RESOURCE; break;
				case D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_COPY_SOURCE: l = D3D12_BARRIER_LAYOUT_COPY_SOURCE; break;
				case D3D12_BARRIER_LAYOUT_DIRECT_QUEUE_COPY_DEST: l = D3D12_BARRIER_LAYOUT_COPY_DEST; break;
				default: break;
			}
			// Simultaneous-access textures stay in COMMON, which then allows every use.
			if (l == D3D12_BARRIER_LAYOUT_COMMON && (r->desc.Flags & D3D12_RESOURCE_FLAG_ALLOW_SIMULTANEOUS_ACCESS))
				return true;
			bool ok = false;
			// COMMON allows copies and shader reads here but not render-target, depth-write or
			// unordered-access use. Needs without a case, such as DEPTH_READ, pass in any layout.
			switch (needed)
			{
				case D3D12_RESOURCE_STATE_COPY_DEST: ok = l == D3D12_BARRIER_LAYOUT_COPY_DEST || l == D3D12_BARRIER_LAYOUT_COMMON; break;
				case D3D12_RESOURCE_STATE_COPY_SOURCE:
					ok = l == D3D12_BARRIER_LAYOUT_COPY_SOURCE || l == D3D12_BARRIER_LAYOUT_COMMON || l == D3D12_BARRIER_LAYOUT_GENERIC_READ;
					break;
				case D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE:
				case D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE:
					ok = l == D3D12_BARRIER_LAYOUT_SHADER_RESOURCE || l == D3D12_BARRIER_LAYOUT_GENERIC_READ || l == D3D12_BARRIER_LAYOUT_COMMON;
					break;
				case D3D12_RESOURCE_STATE_RENDER_TARGET: ok = l == D3D12_BARRIER_LAYOUT_RENDER_TARGET; break;
				case D3D12_RESOURCE_STATE_DEPTH_WRITE: ok = l == D3D12_BARRIER_LAYOUT_DEPTH_STENCIL_WRITE; break;
				case D3D12_RESOURCE_STATE_UNORDERED_ACCESS: ok = l == D3D12_BARRIER_LAYOUT_UNORDERED_ACCESS; break;
				default: ok = true; break;
			}
			if (!ok)
				Error(std::string(what) + ": texture used in the wrong layout");
			return ok;
		}
		UINT& s = r->state[sub];
		// A read needs only its own bits in the state: with the pixel (0x80) and non-pixel (0x40)
		// shader states combined as 0xC0, a pixel shader read passes. A write state must be the
		// whole state.
		if (IsWriteState(needed) ? s == needed : (s & needed) == needed && s != 0)
			return true;
		// A buffer may promote from COMMON to any use. A texture may promote to the copy states
		// and the shader-read states, but not to render target, depth write or unordered access,
		// which need a barrier.
		const bool promotable = r->IsBuffer() || needed == D3D12_RESOURCE_STATE_COPY_DEST || needed == D3D12_RESOURCE_STATE_COPY_SOURCE ||
								needed == D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE || needed == D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;
		if (s == D3D12_RESOURCE_STATE_COMMON && promotable)
		{
			s = needed;
			// Buffers and textures promoted to a read state decay back at the end of the submission.
			if (r->promoted.empty())
				r->promoted.assign(r->subs.size(), false);
			// A texture promoted to COPY_DEST keeps that state after the list, so it still needs a
			// barrier before its next different use. Buffers, and textures promoted to a read,
			// fall back.
			r->promoted[sub] = r->IsBuffer() || !IsWriteState(needed);
			return true;
		}
		Error(std::string(what) + ": resource used in the wrong state");
		return false;
	}

	// Descriptors live in plain memory, and a CPU handle is the address of a slot. The vector is
	// sized once in the constructor and must never grow, or the handles already given out would
	// dangle.
	class DescriptorHeap final : public Object<ID3D12DescriptorHeap>
	{
	public:
		// Room for a View or a sampler description. CreateSampler asserts that the latter fits.
		struct Descriptor
		{
			uint8_t bytes[64];
		};
		// What a view descriptor holds, at the start of its bytes.
		struct View
		{
			uint32_t kind; // 1 SRV, 2 RTV, 3 DSV, 4 UAV
			uint32_t format;
			// Used as an index into the resource's subresources, so it names a level of the first
			// slice.
			uint32_t mip;
			uint32_t flags;
			Resource* resource;
		};
		static constexpr UINT kIncrement = sizeof(Descriptor);

		explicit DescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC& d) : desc(d), slots(d.NumDescriptors)
		{
			// Other heaps keep a GPU base of zero. Taking the range from the resources' address
			// space keeps heap handles apart from each other and from buffer addresses.
			if (d.Flags & D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE)
			{
				std::lock_guard lock(S().mutex);
				gpuBase = S().nextAddress;
				S().nextAddress += (static_cast<UINT64>(d.NumDescriptors) * kIncrement + 0xffff) & ~UINT64(0xffff);
			}
		}
		D3D12_DESCRIPTOR_HEAP_DESC GetDesc() override { return desc; }
		D3D12_CPU_DESCRIPTOR_HANDLE GetCPUDescriptorHandleForHeapStart() override { return {reinterpret_cast<uint64_t>(slots.data())}; }
		D3D12_GPU_DESCRIPTOR_HANDLE GetGPUDescriptorHandleForHeapStart() override { return {gpuBase}; }

		D3D12_DESCRIPTOR_HEAP_DESC desc;
		std::vector<Descriptor> slots;
		UINT64 gpuBase = 0;
	};

	// What the HANDLE of an event points at. CreateEventW makes it and CloseHandle deletes it; a
	// fence keeps a bare pointer, so the event must stay open while a wait on it is pending.
	struct Event
	{
		std::mutex m;
		std::condition_variable cv;
		bool manual = false;
		bool signalled = false;
	};

	void SetEvent(Event* e)
	{
		{
			std::lock_guard lock(e->m);
			e->signalled = true;
		}
		// Wakes all waiters, but each rechecks the flag under the lock. With an auto-reset event
		// the first one clears it, and the others go back to waiting.
		e->cv.notify_all();
	}

	class Fence;
	// The fences now alive, guarded by the state's mutex. ReleaseFences walks it to complete the
	// signals held back.
	std::vector<Fence*>& Fences()
	{
		static std::vector<Fence*> f;
		return f;
	}

	// completed is the value reached and signalled the highest value a queue has asked for. They
	// differ while tests hold the fences. The fence's own mutex guards the list of waits and is
	// taken before an event's mutex.
	class Fence final : public Object<ID3D12Fence>
	{
	public:
		explicit Fence(UINT64 v) : completed(v), signalled(v)
		{
			std::lock_guard lock(S().mutex);
			Fences().push_back(this);
		}
		~Fence() override
		{
			std::lock_guard lock(S().mutex);
			std::erase(Fences(), this);
		}
		UINT64 GetCompletedValue() override { return completed.load(); }
		HRESULT SetEventOnCompletion(UINT64 value, HANDLE event) override
		{
			if (!event)
				return E_INVALIDARG;
			// The check and the entry into the list happen under one lock. Without it a Reach in
			// between could pass the value unseen, and the event would never be set.
			std::lock_guard lock(m);
			if (completed.load() >= value)
				SetEvent(static_cast<Event*>(event));
			else
			{
				waits.push_back({value, static_cast<Event*>(event)});
				// Counts only waits that could not be met at once, so a test can tell whether the
				// caller really had to wait.
				S().eventWaits++;
			}
			return S_OK;
		}
		// The CPU's signal completes the value directly, even while the tests hold the fences.
		HRESULT Signal(UINT64 value) override
		{
			Reach(value);
			return S_OK;
		}
		// The queue's signal: at once, unless the tests hold the fences.
		void QueueSignal(UINT64 value)
		{
			// Remembered even when held, because ReleaseFences later completes the fence up to
			// this value. The maximum keeps it from moving back.
			signalled = std::max(signalled.load(), value);
			// The flag is copied out so that the state's mutex is free again before Reach takes
			// the fence's mutex.
			bool hold;
			{
				std::lock_guard lock(S().mutex);
				hold = S().holdFences;
			}
			if (!hold)
				Reach(value);
		}
		// Raises the completed value, never lowers it, and sets the events of the waits now met.
		// With waits for 3 and 5, Reach(4) sets the first and keeps the second; a later Reach(2)
		// changes nothing.
		void Reach(UINT64 value)
		{
			std::lock_guard lock(m);
			if (value > completed.load())
				completed = value;
			std::erase_if(waits, [&](const auto& w) {
				if (w.first > completed.load())
					return false;
				SetEvent(w.second);
				return true;
			});
		}

		std::mutex m;
		std::atomic<UINT64> completed, signalled;
		std::vector<std::pair<UINT64, Event*>> waits;
	};

	class QueryHeap final : public Object<ID3D12QueryHeap>
	{
	public:
		// One 64-bit value for a timestamp query and eleven for other types, as many as a
		// pipeline-statistics result holds. ResolveQueryData must use the same stride.
		explicit QueryHeap(const D3D12_QUERY_HEAP_DESC& d) : desc(d), values(d.Count * (d.Type == D3D12_QUERY_HEAP_TYPE_TIMESTAMP ? 1 : 11)) {}
		D3D12_QUERY_HEAP_DESC desc;
		std::vector<UINT64> values;
	};

	// Root signatures keep their parameters' kinds and tables' ranges, which a draw checks.
	class RootSignature final : public Object<ID3D12RootSignature>
	{
	public:
		struct Range
		{
			// The offset is already resolved, counted in descriptors from the start of the table.
			UINT type, count, offset;
		};
		struct Parameter
		{
			UINT type;
			std::vector<Range> ranges;
		};
		// Reads back the blob D3D12SerializeRootSignature writes, so the two must change together.
		// CreateRootSignature has checked the four-byte tag before this runs.
		explicit RootSignature(const uint8_t* blob, size_t size) : serialised(blob, blob + size)
		{
			// Skips the tag and the flags, four bytes each, so the first read is the number of
			// parameters.
			size_t at = 8;
			// A read past the end leaves the target as it was and still moves on, so the loop
			// below stops at the end of the data.
			auto get = [&](void* p, size_t n) {
				if (at + n <= serialised.size())
					std::memcpy(p, serialised.data() + at, n);
				at += n;
			};
			UINT n = 0;
			get(&n, 4);
			for (UINT i = 0; i < n && at < serialised.size(); i++)
			{
				Parameter p{};
				UINT visibility = 0;
				get(&p.type, 4);
				get(&visibility, 4);
				if (p.type == D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE)
				{
					UINT nr = 0, next = 0;
					get(&nr, 4);
					for (UINT r = 0; r < nr; r++)
					{
						D3D12_DESCRIPTOR_RANGE dr{};
						get(&dr, sizeof(dr));
						// An offset of 0xffffffff means the range follows the one before it.
						// Appended ranges of 3 and 2 descriptors get offsets 0 and 3; after a
						// range placed at 10 with 2 descriptors, the next appended one starts at
						// 12.
						const UINT offset = dr.OffsetInDescriptorsFromTableStart == 0xffffffffu ? next : dr.OffsetInDescriptorsFromTableStart;
						p.ranges.push_back({dr.RangeType, dr.NumDescriptors, offset});
						next = offset + dr.NumDescriptors;
					}
				}
				else if (p.type == D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS)
					at += sizeof(D3D12_ROOT_CONSTANTS);
				else
					at += sizeof(D3D12_ROOT_DESCRIPTOR);
				parameters.push_back(std::move(p));
			}
		}
		std::vector<uint8_t> serialised;
		std::vector<Parameter> parameters;
	};

	// Declared ahead because the command list checks a pipeline's root signature, while the
	// pipeline class is defined further down.
	ID3D12RootSignature* PipelineRootSignature(ID3D12PipelineState* pipeline);

	const char* BeginName(UINT type)
	{
		// Ordered by the values of the beginning-access enumeration, which serve as the index.
		static constexpr const char* names[] = {"DISCARD", "PRESERVE", "CLEAR", "NO_ACCESS"};
		return type < 4 ? names[type] : "?";
	}

	// Writes one encoded texel over the whole subresource. The caller must have checked the view
	// and the state first, as this indexes the subresources unchecked.
	void ClearColourView(const DescriptorHeap::View& v, const std::array<float, 4>& c)
	{
		const Resource::Sub& sub = v.resource->subs[v.mip];
		// Starts at zero and is filled for the three formats below. Any other format is cleared to
		// zero bytes whatever the colour, at its own texel size of up to 16 bytes.
		uint8_t texel[16] = {};
		UINT n = 4;
		if (v.format == DXGI_FORMAT_R32_FLOAT)
			std::memcpy(texel, &c[0], 4);
		else if (v.format == DXGI_FORMAT_R8G8B8A8_UNORM)
			for (int i = 0; i < 4; i++)
				texel[i] = static_cast<uint8_t>(std::clamp(c[i], 0.0f, 1.0f) * 255.0f + 0.5f);
		else if (v.format == DXGI_FORMAT_R16G16B16A16_UNORM)
		{
			n = 8;
			for (int i = 0; i < 4; i++)
			{
				const uint16_t u = static_cast<uint16_t>(std::clamp(c[i], 0.0f, 1.0f) * 65535.0f + 0.5f);
				std::memcpy(texel + i * 2, &u, 2);
			}
		}
		else
			n = ElementBytes(static_cast<DXGI_FORMAT>(v.format));
		for (size_t o = sub.offset; o + n <= sub.offset + size_t(sub.pitch) * sub.rows; o += n)
			std::memcpy(v.resource->bytes.data() + o, texel, n);
	}

	void ClearDepthView(const DescriptorHeap::View& v, float depth)
	{
		const Resource::Sub& sub = v.resource->subs[v.mip];
		// Assumes the eight-byte depth-stencil texel: the depth is its first four bytes, and the
		// other four, with the stencil, stay as they were.
		for (size_t o = sub.offset; o + 8 <= sub.offset + size_t(sub.pitch) * sub.rows; o += 8)
			std::memcpy(v.resource->bytes.data() + o, &depth, 4);
	}

	// Holds no memory, just the number of lists recording into it, so that a reset at the wrong
	// time is caught. Lists raise the count when created or reset and lower it when closed.
	class CommandAllocator final : public Object<ID3D12CommandAllocator>
	{
	public:
		HRESULT Reset() override
		{
			if (openLists > 0)
			{
				Error("command allocator reset while a list records into it");
				return E_FAIL;
			}
			return S_OK;
		}
		int openLists = 0;
	};

	// Recording does two things: it updates the bound state at once and stores a closure for
	// later. Checks of arguments and bindings run while recording; checks of resource states run
	// when the queue calls the closures.
	class CommandList final : public Object<ID3D12GraphicsCommandList7>
	{
	public:
		// A new list is open, as in Direct3D 12, so it must be closed before its first Reset.
		explicit CommandList(CommandAllocator* a) : allocator(a)
		{
			allocator->AddRef();
			allocator->openLists++;
		}
		~CommandList() override
		{
			// A closed list has already given up its place in the count, so only an open one
			// lowers it here.
			if (open)
				allocator->openLists--;
			allocator->Release();
			for (IUnknown* o : held)
				o->Release();
		}

		HRESULT Close() override
		{
			// A forced failure comes before any change, so the list stays open and its allocator
			// stays busy.
			if (Failing(D3D12StandIn::Fail::Close))
				return E_FAIL;
			if (!open)
			{
				Error("Close of a closed command list");
				return E_FAIL;
			}
			if (bound.in_pass)
				Error("Close inside a render pass");
			open = false;
			allocator->openLists--;
			return S_OK;
		}
		HRESULT Reset(ID3D12CommandAllocator* a, void*) override
		{
			if (open)
			{
				Error("Reset of a command list that is still open");
				return E_FAIL;
			}
			// Drops commands that were recorded but never executed, together with their
			// references.
			commands.clear();
			for (IUnknown* o : held)
				o->Release();
			held.clear();
			bound = Bound{};
			// The new allocator is referenced before the old one is released, because both may be
			// the same object and the release could otherwise destroy it.
			a->AddRef();
			allocator->Release();
			allocator = static_cast<CommandAllocator*>(a);
			allocator->openLists++;
			open = true;
			return S_OK;
		}

		// Stores a named closure and takes a reference to each object it is given; null entries
		// are skipped. The references last until the list has executed, is reset or is destroyed.
		// Closures must capture values, since the caller's arguments may be gone by the time they
		// run.
		void Record(std::string name, std::function<void()> f, std::initializer_list<IUnknown*> objects)
		{
			if (!open)
			{
				Error(name + " recorded into a closed command list");
				return;
			}
			for (IUnknown* o : objects)
			{
				if (o)
				{
					o->AddRef();
					held.push_back(o);
				}
			}
			commands.push_back({std::move(name), std::move(f)});
		}

		void CopyBufferRegion(ID3D12Resource* dst, UINT64 dst_offset, ID3D12Resource* src, UINT64 src_offset, UINT64 n) override
		{
			Record("CopyBufferRegion", [=] {
				Resource *d = R(dst), *s = R(src);
				if (!Use(s, 0, D3D12_RESOURCE_STATE_COPY_SOURCE, "CopyBufferRegion source") ||
					!Use(d, 0, D3D12_RESOURCE_STATE_COPY_DEST, "CopyBufferRegion destination"))
					return;
				// Runs after the state checks, which report their own errors. The range may end
				// exactly at the end of a buffer.
				if (!d->IsBuffer() || !s->IsBuffer() || dst_offset + n > d->bytes.size() || src_offset + n > s->bytes.size())
				{
					Error("CopyBufferRegion out of range");
					return;
				}
				// memmove, because both sides may be ranges of the same bytes.
				std::memmove(d->bytes.data() + dst_offset, s->bytes.data() + src_offset, static_cast<size_t>(n));
			}, {dst, src});
		}

		void CopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION* dst, UINT x, UINT y, UINT, const D3D12_TEXTURE_COPY_LOCATION* src,
			const D3D12_BOX* box) override
		{
			// Both locations and the box are copied, as the caller's pointers are valid only
			// during this call.
			const D3D12_TEXTURE_COPY_LOCATION d = *dst, s = *src;
			const bool hasBox = box != nullptr;
			const D3D12_BOX b = hasBox ? *box : D3D12_BOX{};
			Record("CopyTextureRegion", [=] { TextureCopy(d, x, y, s, hasBox ? &b : nullptr); }, {d.pResource, s.pResource});
		}

		void CopyResource(ID3D12Resource* dst, ID3D12Resource* src) override
		{
			Record("CopyResource", [=] {
				Resource *d = R(dst), *s = R(src);
				// The whole byte store is copied at once, so both sides must agree in total size
				// and in number of subresources. Each subresource's state is checked before any
				// byte moves.
				if (d->bytes.size() != s->bytes.size() || d->subs.size() != s->subs.size())
				{
					Error("CopyResource between resources of different layouts");
					return;
				}
				for (UINT i = 0; i < d->subs.size(); i++)
				{
					if (!Use(s, i, D3D12_RESOURCE_STATE_COPY_SOURCE, "CopyResource source") ||
						!Use(d, i, D3D12_RESOURCE_STATE_COPY_DEST, "CopyResource destination"))
						return;
				}
				d->bytes = s->bytes;
			}, {dst, src});
		}

		void ResourceBarrier(UINT count, const D3D12_RESOURCE_BARRIER* barriers) override
		{
			// Each barrier becomes a command of its own, so a call with three barriers appears
			// three times in the executed list.
			std::vector<D3D12_RESOURCE_BARRIER> copy(barriers, barriers + count);
			for (const D3D12_RESOURCE_BARRIER& b : copy)
			{
				if (b.Type == D3D12_RESOURCE_BARRIER_TYPE_ALIASING)
				{
					// Orders the accesses through aliasing resources; states stay as they are.
					Record("ResourceBarrier aliasing", [b] {
						if (b.Aliasing.pResourceBefore && R(b.Aliasing.pResourceBefore)->enhanced)
							Error("ResourceBarrier on a resource created with a layout");
					}, {b.Aliasing.pResourceBefore});
					continue;
				}
				// The barrier holds a union, so the type decides which member names the resource.
				ID3D12Resource* r = b.Type == D3D12_RESOURCE_BARRIER_TYPE_TRANSITION ? b.Transition.pResource : b.UAV.pResource;
				Record("ResourceBarrier", [b] { Transition(b); }, {r});
			}
		}

		void Barrier(UINT count, const D3D12_BARRIER_GROUP* groups) override
		{
			// Only texture and buffer groups are recorded; a group of another type leaves no
			// command.
			for (UINT g = 0; g < count; g++)
			{
				if (groups[g].Type == D3D12_BARRIER_TYPE_TEXTURE)
				{
					for (UINT i = 0; i < groups[g].NumBarriers; i++)
					{
						const D3D12_TEXTURE_BARRIER t = groups[g].pTextureBarriers[i];
						// One that keeps layout, sync and access only orders the accesses on either side.
						const bool same = t.LayoutBefore == t.LayoutAfter && t.SyncBefore == t.SyncAfter && t.AccessBefore == t.AccessAfter;
						Record(same ? "Barrier access" : "Barrier", [t] { LayoutChange(t); }, {t.pResource});
					}
				}
				else if (groups[g].Type == D3D12_BARRIER_TYPE_BUFFER)
				{
					for (UINT i = 0; i < groups[g].NumBarriers; i++)
					{
						const D3D12_BUFFER_BARRIER t = groups[g].pBufferBarriers[i];
						// Buffers have no layout to track, so executing the barrier just checks
						// that the resource is a buffer.
						Record("Barrier", [t] {
							if (!R(t.pResource)->IsBuffer())
								Error("buffer barrier on a texture");
						}, {t.pResource});
					}
				}
			}
		}

		void BeginQuery(ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT index) override
		{
			// Checks the arguments but counts nothing, so the values of a statistics query keep
			// whatever they held, zero in a new heap.
			Record("BeginQuery", [=] {
				QueryHeap* q = static_cast<QueryHeap*>(heap);
				if (type != D3D12_QUERY_TYPE_PIPELINE_STATISTICS || index >= q->desc.Count)
					Error("BeginQuery out of range or of a timestamp");
			}, {heap});
		}
		void EndQuery(ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT index) override
		{
			Record("EndQuery", [=] {
				QueryHeap* q = static_cast<QueryHeap*>(heap);
				if (index >= q->desc.Count)
				{
					Error("EndQuery out of range");
					return;
				}
				if (type == D3D12_QUERY_TYPE_TIMESTAMP)
				{
					std::lock_guard lock(S().mutex);
					// Advances the clock first and then stores it: the first timestamp of a run is
					// 1000 and the next 2000.
					q->values[index] = S().ticks += 1000;
				}
			}, {heap});
		}
		void ResolveQueryData(
			ID3D12QueryHeap* heap, D3D12_QUERY_TYPE type, UINT start, UINT count, ID3D12Resource* dst, UINT64 dst_offset) override
		{
			Record("ResolveQueryData", [=] {
				QueryHeap* q = static_cast<QueryHeap*>(heap);
				Resource* d = R(dst);
				const UINT per = type == D3D12_QUERY_TYPE_TIMESTAMP ? 1 : 11;
				// The size in bytes, at eight bytes a value. Three timestamps from index 2 copy 24
				// bytes, starting at the third value of the heap.
				const size_t n = static_cast<size_t>(count) * per * 8;
				if (start + count > q->desc.Count || dst_offset + n > d->bytes.size() ||
					!Use(d, 0, D3D12_RESOURCE_STATE_COPY_DEST, "ResolveQueryData destination"))
				{
					Error("ResolveQueryData out of range");
					return;
				}
				std::memcpy(d->bytes.data() + dst_offset, q->values.data() + static_cast<size_t>(start) * per, n);
			}, {heap, dst});
		}
		void SetDescriptorHeaps(UINT count, ID3D12DescriptorHeap* const* heaps) override
		{
			bool visible = true;
			for (UINT i = 0; i < count; i++)
				visible = visible && (static_cast<DescriptorHeap*>(heaps[i])->desc.Flags & D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE);
			if (!visible)
				Error("SetDescriptorHeaps with a heap that is not shader visible");
			// Replaces the earlier set of heaps. Table handles are looked up in the heaps bound at
			// that moment, so the heaps must be set before the tables.
			bound.heaps.clear();
			for (UINT i = 0; i < count; i++)
				bound.heaps.push_back(static_cast<DescriptorHeap*>(heaps[i]));
			Record("SetDescriptorHeaps", [] {}, {});
		}
		void EndRenderPass() override
		{
			if (!bound.in_pass)
				Error("EndRenderPass outside a render pass");
			// Cleared even after an error, so one unmatched call does not make the later checks
			// fail too.
			bound.in_pass = false;
			Record("EndRenderPass", [] {}, {});
		}

		void ClearRenderTargetView(D3D12_CPU_DESCRIPTOR_HANDLE rtv, const float color[4], UINT, const void*) override
		{
			// The view is read out of the descriptor while recording, so the slot may be
			// overwritten before the list runs.
			DescriptorHeap::View v;
			std::memcpy(&v, reinterpret_cast<const void*>(rtv.ptr), sizeof(v));
			const std::array<float, 4> c = {color[0], color[1], color[2], color[3]};
			Record("ClearRenderTargetView", [v, c] {
				if (v.kind != 2 || !Use(v.resource, v.mip, D3D12_RESOURCE_STATE_RENDER_TARGET, "ClearRenderTargetView"))
					return;
				ClearColourView(v, c);
			}, {v.resource});
		}
		// Draws are not rasterised: the state bound when they are recorded is
		// checked when they execute.
		static DescriptorHeap::View ReadView(D3D12_CPU_DESCRIPTOR_HANDLE h)
		{
			DescriptorHeap::View v{};
			if (h.ptr)
				std::memcpy(&v, reinterpret_cast<const void*>(h.ptr), sizeof(v));
			return v;
		}
		// Shared by OMSetRenderTargets and BeginRenderPass. It replaces all targets bound before,
		// and views are copied out of their descriptors at once.
		void SetTargets(UINT count, const D3D12_CPU_DESCRIPTOR_HANDLE* rtvs, bool single, const D3D12_CPU_DESCRIPTOR_HANDLE* dsv)
		{
			bound.rtvs.clear();
			for (UINT i = 0; i < count; i++)
			{
				// With a single handle the targets sit side by side in the heap: target 2 is read
				// 2 * 64 = 128 bytes after the first.
				const D3D12_CPU_DESCRIPTOR_HANDLE h = single ? D3D12_CPU_DESCRIPTOR_HANDLE{rtvs[0].ptr + i * DescriptorHeap::kIncrement} : rtvs[i];
				const DescriptorHeap::View v = ReadView(h);
				if (v.kind != 2)
					Error("a render target bound through a view that is not a render-target view");
				bound.rtvs.push_back(v);
			}
			// Without a depth target the view is zeroed; its kind of 0 is what the draw checks
			// read as none bound.
			bound.dsv = dsv ? ReadView(*dsv) : DescriptorHeap::View{};
			if (dsv && bound.dsv.kind != 3)
				Error("a depth target bound through a view that is not a depth-stencil view");
		}
		void OMSetRenderTargets(UINT count, const D3D12_CPU_DESCRIPTOR_HANDLE* rtvs, BOOL single, const D3D12_CPU_DESCRIPTOR_HANDLE* dsv) override
		{
			if (count > 8)
				Error("OMSetRenderTargets with more than 8 targets");
			if (bound.in_pass)
				Error("OMSetRenderTargets inside a render pass");
			// Cut to eight even after the error, so no more handles than that are read.
			SetTargets(std::min(count, 8u), rtvs, single != 0, dsv);
			Record("OMSetRenderTargets", [] {}, {});
		}
		void RSSetViewports(UINT count, const D3D12_VIEWPORT* viewports) override
		{
			bound.viewports.assign(viewports, viewports + count);
			Record("RSSetViewports", [] {}, {});
		}
		void RSSetScissorRects(UINT count, const D3D12_RECT* rects) override
		{
			bound.scissors.assign(rects, rects + count);
			Record("RSSetScissorRects", [] {}, {});
		}
		void SetGraphicsRootSignature(ID3D12RootSignature* rs) override
		{
			// Setting the same root signature again keeps the arguments. A different one drops
			// them all, since their indices belong to the old layout and must be set anew before a
			// draw.
			if (rs != bound.root_signature)
			{
				bound.set_parameters.clear();
				bound.tables.clear();
				bound.cbvs.clear();
				bound.root_constants.clear();
				bound.root_views.clear();
			}
			bound.root_signature = static_cast<RootSignature*>(rs);
			Record("SetGraphicsRootSignature", [] {}, {rs});
		}
		void SetPipelineState(ID3D12PipelineState* pipeline) override
		{
			bound.pipeline = pipeline;
			Record("SetPipelineState", [] {}, {pipeline});
		}
		// Checks that the bound root signature has a parameter of this type at the index, and
		// marks it as set for the check in RecordDraw. The root signature must therefore be bound
		// first.
		bool Parameter(UINT index, UINT type, const char* what)
		{
			if (!bound.root_signature || index >= bound.root_signature->parameters.size() ||
				bound.root_signature->parameters[index].type != type)
			{
				Error(std::string(what) + ": no such parameter in the bound root signature");
				return false;
			}
			bound.set_parameters.insert(index);
			return true;
		}
		void SetGraphicsRootDescriptorTable(UINT index, D3D12_GPU_DESCRIPTOR_HANDLE base) override
		{
			if (Parameter(index, D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE, "SetGraphicsRootDescriptorTable"))
			{
				DescriptorHeap* heap = nullptr;
				// Finds the bound heap whose address range holds the handle. For a heap based at
				// 0x20000, handle 0x200C0 lies 192 bytes in, which is slot 3.
				for (DescriptorHeap* h : bound.heaps)
					if (base.ptr >= h->gpuBase && base.ptr < h->gpuBase + UINT64(h->slots.size()) * DescriptorHeap::kIncrement)
						heap = h;
				if (!heap)
					Error("SetGraphicsRootDescriptorTable with a handle outside the bound heaps");
				else
					bound.tables[index] = {heap, static_cast<UINT>((base.ptr - heap->gpuBase) / DescriptorHeap::kIncrement)};
			}
			Record("SetGraphicsRootDescriptorTable", [] {}, {});
		}
		void SetGraphicsRoot32BitConstants(UINT index, UINT count, const void* data, UINT offset) override
		{
			if (Parameter(index, D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS, "SetGraphicsRoot32BitConstants"))
			{
				std::vector<UINT>& c = bound.root_constants[index];
				// Grows to fit a partial update: two values at offset 4 make the vector six long,
				// with any values not yet written at zero.
				if (c.size() < offset + count)
					c.resize(offset + count);
				std::memcpy(c.data() + offset, data, count * sizeof(UINT));
			}
			Record("SetGraphicsRoot32BitConstants", [] {}, {});
		}
		void SetGraphicsRootConstantBufferView(UINT index, D3D12_GPU_VIRTUAL_ADDRESS address) override
		{
			if (Parameter(index, D3D12_ROOT_PARAMETER_TYPE_CBV, "SetGraphicsRootConstantBufferView"))
				bound.cbvs[index] = address;
			Record("SetGraphicsRootConstantBufferView", [] {}, {});
		}
		void SetGraphicsRootShaderResourceView(UINT index, D3D12_GPU_VIRTUAL_ADDRESS address) override
		{
			if (Parameter(index, D3D12_ROOT_PARAMETER_TYPE_SRV, "SetGraphicsRootShaderResourceView"))
				bound.root_views[index] = address;
			Record("SetGraphicsRootShaderResourceView", [] {}, {});
		}
		void IASetVertexBuffers(UINT, UINT count, const D3D12_VERTEX_BUFFER_VIEW* views) override
		{
			// Tracks the first view passed and ignores the start slot. A count of zero, null views
			// or a zero address unbinds it.
			bound.vertex_buffer = count && views && views[0].BufferLocation;
			bound.vertex_view = bound.vertex_buffer ? views[0] : D3D12_VERTEX_BUFFER_VIEW{};
			Record("IASetVertexBuffers", [] {}, {});
		}
		void IASetIndexBuffer(const D3D12_INDEX_BUFFER_VIEW* view) override
		{
			bound.index_buffer = view && view->BufferLocation;
			bound.index_view = bound.index_buffer ? *view : D3D12_INDEX_BUFFER_VIEW{};
			Record("IASetIndexBuffer", [] {}, {});
		}
		void IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY topology) override
		{
			bound.topology = topology;
			Record("IASetPrimitiveTopology", [] {}, {});
		}
		void OMSetBlendFactor(const float* factor) override
		{
			// A null factor is all ones.
			for (int i = 0; i < 4; i++)
				bound.blend_factor[i] = factor ? factor[i] : 1.0f;
			Record("OMSetBlendFactor", [] {}, {});
		}
		void OMSetStencilRef(UINT ref) override
		{
			bound.stencil_ref = ref;
			Record("OMSetStencilRef", [] {}, {});
		}

		void BeginRenderPass(UINT count, const D3D12_RENDER_PASS_RENDER_TARGET_DESC* targets, const D3D12_RENDER_PASS_DEPTH_STENCIL_DESC* depth,
			D3D12_RENDER_PASS_FLAGS flags) override
		{
			if (bound.in_pass)
				Error("BeginRenderPass inside a render pass");
			bound.in_pass = true;
			// Gathered from the target descriptions, because SetTargets takes an array of handles.
			std::vector<D3D12_CPU_DESCRIPTOR_HANDLE> handles;
			// The recorded name spells out how each target begins, as in "BeginRenderPass rt=CLEAR
			// depth=PRESERVE", so tests can check it in the executed list.
			std::string name = "BeginRenderPass";
			for (UINT i = 0; i < count; i++)
			{
				handles.push_back(targets[i].cpuDescriptor);
				name += std::string(" rt=") + BeginName(targets[i].BeginningAccess.Type);
			}
			if (depth)
				name += std::string(" depth=") + BeginName(depth->DepthBeginningAccess.Type);
			// The stencil only where its contents are kept or cleared.
			if (depth && (depth->StencilBeginningAccess.Type == D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_CLEAR ||
							 depth->StencilBeginningAccess.Type == D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_PRESERVE))
				name += std::string(" stencil=") + BeginName(depth->StencilBeginningAccess.Type);
			const D3D12_CPU_DESCRIPTOR_HANDLE dsv = depth ? depth->cpuDescriptor : D3D12_CPU_DESCRIPTOR_HANDLE{};
			SetTargets(count, handles.data(), false, depth ? &dsv : nullptr);
			const bool read_only = (flags & D3D12_RENDER_PASS_FLAG_BIND_READ_ONLY_DEPTH) != 0;
			// Read after SetTargets, which has just loaded the depth view into the bound state.
			if (depth && read_only != ((bound.dsv.flags & D3D12_DSV_FLAG_READ_ONLY_DEPTH) != 0))
				Error("BeginRenderPass: the read-only flag does not match the depth view");
			// Pairs each view with its beginning access by value, as the target descriptions
			// belong to the caller and the bound state will change before the list runs.
			std::vector<std::pair<DescriptorHeap::View, D3D12_RENDER_PASS_BEGINNING_ACCESS>> rts;
			for (UINT i = 0; i < count; i++)
				rts.push_back({bound.rtvs[i], targets[i].BeginningAccess});
			const DescriptorHeap::View dv = bound.dsv;
			const D3D12_RENDER_PASS_BEGINNING_ACCESS da = depth ? depth->DepthBeginningAccess : D3D12_RENDER_PASS_BEGINNING_ACCESS{};
			const bool has_depth = depth != nullptr;
			Record(name, [rts, dv, da, has_depth, read_only] {
				for (const auto& [v, access] : rts)
				{
					// A target in the wrong state is reported and skipped, and the rest are still
					// checked and cleared.
					if (!Use(v.resource, v.mip, D3D12_RESOURCE_STATE_RENDER_TARGET, "BeginRenderPass render target"))
						continue;
					if (access.Type == D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_CLEAR)
						ClearColourView(v, {access.Clear.Color[0], access.Clear.Color[1], access.Clear.Color[2], access.Clear.Color[3]});
				}
				// A read-only pass needs just the depth-read state, any other the depth-write
				// state. The clear touches the depth and leaves the stencil bytes alone.
				if (has_depth && Use(dv.resource, dv.mip, read_only ? D3D12_RESOURCE_STATE_DEPTH_READ : D3D12_RESOURCE_STATE_DEPTH_WRITE,
									   "BeginRenderPass depth target") &&
					da.Type == D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_CLEAR)
					ClearDepthView(dv, da.Clear.DepthStencil.Depth);
			}, {});
		}

		// What the draw sees now: descriptors as copied so far, constants as written so far.
		void KeepDraw(const std::string& name, bool indexed, UINT count, UINT instances, UINT first, int32_t base_vertex)
		{
			D3D12StandIn::DrawRecord d;
			d.name = name;
			d.root_signature = bound.root_signature;
			d.pipeline = bound.pipeline;
			d.root_constants = bound.root_constants;
			d.root_views = bound.root_views;
			d.vertex_buffer = bound.vertex_view;
			d.index_buffer = bound.index_view;
			d.topology = bound.topology;
			d.viewports = bound.viewports;
			d.scissors = bound.scissors;
			std::copy(std::begin(bound.blend_factor), std::end(bound.blend_factor), d.blend_factor);
			d.stencil_ref = bound.stencil_ref;
			d.indexed = indexed;
			d.count = count;
			d.instances = instances;
			d.first = first;
			d.base_vertex = base_vertex;
			if (bound.root_signature)
			{
				// Walks each bound table through its ranges. A slot's index is the table's base
				// plus the range's offset plus the position within the range: base 10, offset 3
				// and position 1 read slot 14.
				for (const auto& [index, where] : bound.tables)
				{
					if (index >= bound.root_signature->parameters.size())
						continue;
					const auto& [heap, base] = where;
					for (const RootSignature::Range& r : bound.root_signature->parameters[index].ranges)
						for (UINT k = 0; k < r.count; k++)
						{
							const size_t at = size_t(base) + r.offset + k;
							// Stops at the end of the heap without an error here; the closure
							// recorded by RecordDraw reports that when it runs.
							if (at >= heap->slots.size())
								break;
							// Samplers and views share the slot layout, so the range's type alone
							// tells which one the bytes hold.
							if (r.type == D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER)
							{
								D3D12_SAMPLER_DESC sd;
								std::memcpy(&sd, heap->slots[at].bytes, sizeof(sd));
								d.samplers[index].push_back(sd);
								continue;
							}
							DescriptorHeap::View v;
							std::memcpy(&v, heap->slots[at].bytes, sizeof(v));
							// An empty slot is kept as null, so that the positions in the list
							// still match the positions in the table.
							d.views[index].push_back(v.kind ? v.resource : nullptr);
						}
				}
			}
			// Taken only now, for BufferBytes and for the list of draws, both of which need the
			// mutex held. Nothing after this may call Error.
			std::lock_guard lock(S().mutex);
			// Copies up to 512 bytes from each constant buffer's address, fewer near the buffer's
			// end. An address in no live buffer leaves no entry.
			for (const auto& [index, address] : bound.cbvs)
				if (std::vector<uint8_t> bytes = BufferBytes(address, 512); !bytes.empty())
					d.constants[index] = std::move(bytes);
			S().draws.push_back(std::move(d));
		}

		// Both draw calls end here. Bindings are checked at once against the bound state; the
		// states of the targets and of the shader resources are checked by the closure, when
		// earlier barriers have taken effect.
		void RecordDraw(std::string name, bool indexed, UINT count, UINT instances, UINT first, int32_t base_vertex)
		{
			// Copied out under the lock and used after it, because KeepDraw takes the same mutex.
			bool keep;
			{
				std::lock_guard lock(S().mutex);
				keep = S().keepDraws;
			}
			if (keep)
				KeepDraw(name, indexed, count, instances, first, base_vertex);
			// A draw without indices may go without a vertex buffer, since a vertex shader can
			// make its positions from the vertex number.
			if (!bound.vertex_buffer && indexed)
				Error(name + " without a vertex buffer");
			if (indexed && !bound.index_buffer)
				Error(name + " without an index buffer");
			if (!bound.root_signature || !bound.pipeline)
				Error(name + " without a root signature or a pipeline");
			else
			{
				// Compares the objects, not their contents, so two root signatures made from the
				// same blob count as different.
				if (PipelineRootSignature(bound.pipeline) != bound.root_signature)
					Error(name + " with a pipeline made for another root signature");
				// Root constants a shader does not read may stay unset; views and tables may not.
				for (UINT i = 0; i < bound.root_signature->parameters.size(); i++)
					if (!bound.set_parameters.count(i) && bound.root_signature->parameters[i].type != D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS)
						Error(name + ": root parameter " + std::to_string(i) + " is not set");
			}
			// A pipeline made for no targets draws through unordered-access views alone.
			if (bound.rtvs.empty() && !bound.dsv.kind &&
				(!bound.pipeline || D3D12StandIn::PipelineDesc(bound.pipeline).NumRenderTargets != 0 ||
					D3D12StandIn::PipelineDesc(bound.pipeline).DSVFormat != DXGI_FORMAT_UNKNOWN))
				Error(name + " without a render target or depth target");
			struct Table
			{
				DescriptorHeap* heap;
				UINT base;
				std::vector<RootSignature::Range> ranges;
			};
			// The tables are copied because the bound state changes with later calls. The
			// descriptors they point at are read when the draw executes, unlike those in a kept
			// draw, so heap and slots must stay valid until then.
			std::vector<Table> tables;
			if (bound.root_signature)
				for (const auto& [index, where] : bound.tables)
					if (index < bound.root_signature->parameters.size())
						tables.push_back({where.first, where.second, bound.root_signature->parameters[index].ranges});
			const std::vector<DescriptorHeap::View> rtvs = bound.rtvs;
			const DescriptorHeap::View dsv = bound.dsv;
			Record(name, [name, rtvs, dsv, tables] {
				for (const DescriptorHeap::View& v : rtvs)
					Use(v.resource, v.mip, D3D12_RESOURCE_STATE_RENDER_TARGET, (name + " render target").c_str());
				// A read-only depth view needs just the depth-read state, so the same texture can
				// be in a state that shaders may read too.
				if (dsv.kind == 3)
					Use(dsv.resource, dsv.mip,
						(dsv.flags & D3D12_DSV_FLAG_READ_ONLY_DEPTH) ? D3D12_RESOURCE_STATE_DEPTH_READ : D3D12_RESOURCE_STATE_DEPTH_WRITE,
						(name + " depth target").c_str());
				for (const Table& t : tables)
				{
					for (const RootSignature::Range& r : t.ranges)
					{
						// A sampler slot holds no view, so its bytes must not be read as one.
						if (r.type == D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER)
							continue;
						for (UINT k = 0; k < r.count; k++)
						{
							// The same slot arithmetic as in KeepDraw. Running past the heap is
							// reported once for the range, and the next range is still checked.
							const size_t at = size_t(t.base) + r.offset + k;
							if (at >= t.heap->slots.size())
							{
								Error(name + ": a descriptor table runs past its heap");
								break;
							}
							DescriptorHeap::View v;
							std::memcpy(&v, t.heap->slots[at].bytes, sizeof(v));
							if (v.kind == 1 && r.type == D3D12_DESCRIPTOR_RANGE_TYPE_SRV)
								Use(v.resource, v.mip, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, (name + " shader resource").c_str());
							else if (v.kind == 4 && r.type == D3D12_DESCRIPTOR_RANGE_TYPE_UAV)
							{
								// Which storage views a pixel shader declares is not known here, and
								// unused ones may sit in any state, so only their kind is checked.
							}
							else
								Error(name + ": a descriptor table holds no view of its range's kind");
						}
					}
				}
			}, {});
		}
		// Discarded contents are undefined: the stand-in leaves the bytes as they are.
		void DiscardResource(ID3D12Resource* resource, const D3D12_DISCARD_REGION* region) override
		{
			// Without a region all subresources are discarded.
			const UINT first = region ? region->FirstSubresource : 0;
			const UINT count = region ? region->NumSubresources : R(resource)->subs.size();
			// Each discarded subresource must be in the render-target state, which is the one use
			// this call is checked for.
			Record("DiscardResource", [resource, first, count] {
				for (UINT i = first; i < first + count; i++)
					Use(R(resource), i, D3D12_RESOURCE_STATE_RENDER_TARGET, "DiscardResource");
			}, {resource});
		}
		void DrawInstanced(UINT vertices, UINT instances, UINT first_vertex, UINT) override
		{
			RecordDraw("DrawInstanced", false, vertices, instances, first_vertex, 0);
		}
		void DrawIndexedInstanced(UINT indices, UINT instances, UINT first_index, int32_t base_vertex, UINT) override
		{
			RecordDraw("DrawIndexedInstanced", true, indices, instances, first_index, base_vertex);
		}
		void ClearDepthStencilView(D3D12_CPU_DESCRIPTOR_HANDLE dsv, uint32_t flags, float depth, UINT8 stencil, UINT, const void*) override
		{
			// As with the colour clear, the view is read now and the state is checked when the
			// list runs.
			DescriptorHeap::View v;
			std::memcpy(&v, reinterpret_cast<const void*>(dsv.ptr), sizeof(v));
			// The stencil value is visible in the recorded name alone; the clear itself does not
			// write it.
			const std::string name =
				(flags & D3D12_CLEAR_FLAG_STENCIL) ? "ClearDepthStencilView stencil=" + std::to_string(stencil) : "ClearDepthStencilView";
			Record(name, [v, flags, depth] {
				if (v.kind != 3 || (v.flags & D3D12_DSV_FLAG_READ_ONLY_DEPTH))
				{
					Error("ClearDepthStencilView through a view that cannot write depth");
					return;
				}
				// The state check comes first, so a clear of the stencil alone still needs the
				// depth-write state, though it changes no bytes.
				if (!Use(v.resource, v.mip, D3D12_RESOURCE_STATE_DEPTH_WRITE, "ClearDepthStencilView") || !(flags & D3D12_CLEAR_FLAG_DEPTH))
					return;
				ClearDepthView(v, depth);
			}, {v.resource});
		}

		// Applies one classic barrier to the tracked states when the list runs. The before-state
		// must equal the tracked one exactly, which is how a missing or doubled barrier shows up.
		static void Transition(const D3D12_RESOURCE_BARRIER& b)
		{
			// An unordered-access barrier orders accesses and changes no state.
			if (b.Type == D3D12_RESOURCE_BARRIER_TYPE_UAV)
				return;
			Resource* r = R(b.Transition.pResource);
			if (r->enhanced)
			{
				Error("ResourceBarrier on a resource created with a layout");
				return;
			}
			if (r->heap != D3D12_HEAP_TYPE_DEFAULT)
			{
				Error("ResourceBarrier on an upload or readback resource");
				return;
			}
			if (b.Transition.StateBefore == b.Transition.StateAfter)
			{
				Error("ResourceBarrier with equal before and after states");
				return;
			}
			const UINT sub = b.Transition.Subresource;
			for (UINT i = 0; i < r->subs.size(); i++)
			{
				if (sub != D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES && i != sub)
					continue;
				// Stops at the first mismatch. Subresources with a lower index have already taken
				// the new state by then.
				if (r->state[i] != b.Transition.StateBefore)
				{
					Error("ResourceBarrier before-state " + std::to_string(b.Transition.StateBefore) + " but subresource " + std::to_string(i) +
						  " is in " + std::to_string(r->state[i]));
					return;
				}
				r->state[i] = b.Transition.StateAfter;
			}
		}

		// The counterpart of Transition for textures created with a layout. Sync and access are
		// not tracked; the layout is.
		static void LayoutChange(const D3D12_TEXTURE_BARRIER& t)
		{
			Resource* r = R(t.pResource);
			if (!r->enhanced || r->IsBuffer())
			{
				Error("texture barrier on a resource without a layout");
				return;
			}
			const UINT per_plane = static_cast<UINT>(r->subs.size()) / r->planes;
			const D3D12_BARRIER_SUBRESOURCE_RANGE& range = t.Subresources;
			// A range with no mip count names one subresource by index, or all with 0xffffffff.
			// Otherwise it selects mips and planes: a single-slice depth-stencil texture with 3
			// levels has 6 subresources, and index 4 is mip 4 % 3 = 1 of plane 4 / 3 = 1, the
			// stencil. A plane count of zero is taken as one.
			auto covered = [&](UINT i) {
				if (range.NumMipLevels == 0)
					return range.IndexOrFirstMipLevel == 0xffffffffu || range.IndexOrFirstMipLevel == i;
				const UINT mip = i % per_plane, plane = i / per_plane;
				return mip >= range.IndexOrFirstMipLevel && mip < range.IndexOrFirstMipLevel + range.NumMipLevels && plane >= range.FirstPlane &&
					   plane < range.FirstPlane + std::max<UINT>(1, range.NumPlanes);
			};
			for (UINT i = 0; i < r->subs.size(); i++)
			{
				if (!covered(i))
					continue;
				// UNDEFINED as the before-layout means the old contents do not matter, so it
				// matches any layout.
				if (t.LayoutBefore != D3D12_BARRIER_LAYOUT_UNDEFINED && r->state[i] != t.LayoutBefore)
				{
					Error("Barrier layout-before does not match subresource " + std::to_string(i));
					return;
				}
				r->state[i] = t.LayoutAfter;
			}
		}

		// Brings both sides to the same form of offset, pitch and size, so one loop serves
		// uploads, readbacks and copies between textures.
		static void TextureCopy(const D3D12_TEXTURE_COPY_LOCATION& d, UINT x, UINT y, const D3D12_TEXTURE_COPY_LOCATION& s, const D3D12_BOX* box)
		{
			Resource *dr = R(d.pResource), *sr = R(s.pResource);
			// Either side is a subresource or a footprint in a buffer.
			struct Side
			{
				Resource* r;
				size_t offset;
				UINT pitch, width, height;
				DXGI_FORMAT format;
			};
			// Checks one side's alignment, kind and state and fills in its Side. It returns false
			// when the copy must not go on.
			auto side = [](const D3D12_TEXTURE_COPY_LOCATION& l, Resource* r, UINT needed, const char* what, Side& out) {
				if (l.Type == D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT)
				{
					const auto& f = l.PlacedFootprint;
					if (f.Footprint.RowPitch % D3D12_TEXTURE_DATA_PITCH_ALIGNMENT || f.Offset % D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT)
					{
						Error(std::string(what) + ": footprint pitch or offset misaligned");
						return false;
					}
					if (!r->IsBuffer() || !Use(r, 0, needed, what))
						return false;
					out = {r, static_cast<size_t>(f.Offset), f.Footprint.RowPitch, f.Footprint.Width, f.Footprint.Height, f.Footprint.Format};
					return true;
				}
				if (r->IsBuffer() || !Use(r, l.SubresourceIndex, needed, what))
					return false;
				const Resource::Sub& sub = r->subs[l.SubresourceIndex];
				out = {r, sub.offset, sub.pitch, sub.width, sub.height, r->desc.Format};
				return true;
			};
			Side a{}, b{};
			// The source becomes b and the destination a. The source is checked first, and a
			// failure there leaves the destination's state untouched.
			if (!side(s, sr, D3D12_RESOURCE_STATE_COPY_SOURCE, "CopyTextureRegion source", b) ||
				!side(d, dr, D3D12_RESOURCE_STATE_COPY_DEST, "CopyTextureRegion destination", a))
				return;
			const D3D12_BOX whole{0, 0, 0, b.width, b.height, 1};
			const D3D12_BOX bx = box ? *box : whole;
			// Copies count in blocks for block formats and in texels otherwise; the source's
			// format decides for both sides.
			const UINT unit = IsBlock(b.format) ? 4 : 1, eb = ElementBytes(b.format);
			// Compares texel sizes, not formats, so copies between formats of equal size pass. The
			// box is in texels and may end exactly at the edge of either side.
			if (bx.right > b.width || bx.bottom > b.height || x + (bx.right - bx.left) > a.width || y + (bx.bottom - bx.top) > a.height ||
				ElementBytes(a.format) != eb)
			{
				Error("CopyTextureRegion out of range or between formats of different sizes");
				return;
			}
			// Rounds up to whole blocks: a box 10 texels wide in BC1 is (10 + 3) / 4 = 3 blocks of
			// 8 bytes, so 24 bytes a row.
			const size_t rowBytes = static_cast<size_t>((bx.right - bx.left + unit - 1) / unit) * eb;
			for (UINT row = 0; row < (bx.bottom - bx.top + unit - 1) / unit; row++)
			{
				// Positions are turned into block rows and columns: in a block format top = 8
				// starts at row 8 / 4 = 2. Each side uses its own pitch, as a footprint's is
				// aligned to 256 bytes and a texture's is packed.
				const size_t so = b.offset + static_cast<size_t>(bx.top / unit + row) * b.pitch + static_cast<size_t>(bx.left / unit) * eb;
				const size_t dof = a.offset + static_cast<size_t>(y / unit + row) * a.pitch + static_cast<size_t>(x / unit) * eb;
				// Needed besides the check of the box, because a buffer may be shorter than the
				// footprint laid over it. Rows before the failing one have been copied.
				if (so + rowBytes > b.r->bytes.size() || dof + rowBytes > a.r->bytes.size())
				{
					Error("CopyTextureRegion reaches past the resource");
					return;
				}
				std::memmove(a.r->bytes.data() + dof, b.r->bytes.data() + so, rowBytes);
			}
		}

		CommandAllocator* allocator;
		bool open = true;
		// Name and closure, in recording order. The queue runs them in this order and then empties
		// the list.
		std::vector<std::pair<std::string, std::function<void()>>> commands;
		// One reference for each time a command named the object, so the same object may appear
		// many times.
		std::vector<IUnknown*> held;
		// What the calls so far have bound, as the next draw will see it. Reset replaces it with a
		// fresh one. Its pointers take no references of their own.
		struct Bound
		{
			std::vector<DescriptorHeap::View> rtvs;
			DescriptorHeap::View dsv{};
			RootSignature* root_signature = nullptr;
			ID3D12PipelineState* pipeline = nullptr;
			// Root parameters set since the root signature last changed.
			std::set<UINT> set_parameters;
			// For each root parameter, the heap of its table and the table's first slot in that
			// heap.
			std::map<UINT, std::pair<DescriptorHeap*, UINT>> tables;
			std::map<UINT, D3D12_GPU_VIRTUAL_ADDRESS> cbvs;
			std::map<UINT, std::vector<UINT>> root_constants;
			std::map<UINT, D3D12_GPU_VIRTUAL_ADDRESS> root_views;
			std::vector<DescriptorHeap*> heaps;
			bool vertex_buffer = false;
			bool index_buffer = false;
			D3D12_VERTEX_BUFFER_VIEW vertex_view{};
			D3D12_INDEX_BUFFER_VIEW index_view{};
			D3D_PRIMITIVE_TOPOLOGY topology{};
			std::vector<D3D12_VIEWPORT> viewports;
			std::vector<D3D12_RECT> scissors;
			float blend_factor[4] = {1.0f, 1.0f, 1.0f, 1.0f};
			UINT stencil_ref = 0;
			bool in_pass = false;
		} bound;
	};

	// Runs everything on the calling thread, inside ExecuteCommandLists. By the time Signal is
	// called the work before it is done, so the fence can complete at once.
	class CommandQueue final : public Object<ID3D12CommandQueue>
	{
	public:
		void ExecuteCommandLists(UINT count, ID3D12CommandList* const* lists) override
		{
			for (UINT i = 0; i < count; i++)
			{
				CommandList* l = static_cast<CommandList*>(lists[i]);
				// Skips just this list; the others in the call still run.
				if (l->open)
				{
					Error("ExecuteCommandLists with an open command list");
					continue;
				}
				// No lock may be held here, since closures take the state's mutex for errors and
				// timestamps.
				for (auto& [name, run] : l->commands)
				{
					run();
					Executed(name);
				}
				// Implicit promotions decay once the list has run.
				for (IUnknown* o : l->held)
				{
					// The held objects also include pipelines, query heaps and root signatures,
					// for which the cast gives null.
					Resource* r = dynamic_cast<Resource*>(o);
					if (!r || r->promoted.empty())
						continue;
					for (size_t k = 0; k < r->promoted.size(); k++)
					{
						if (r->promoted[k])
							r->state[k] = D3D12_RESOURCE_STATE_COMMON;
					}
					// Emptied so that a second entry for the same resource finds nothing left to
					// do, and so that the next list starts clean.
					r->promoted.clear();
				}
				// A list that has run references nothing, as on a real queue; it is not run twice here.
				l->commands.clear();
				for (IUnknown* o : l->held)
					o->Release();
				l->held.clear();
			}
		}
		HRESULT Signal(ID3D12Fence* fence, UINT64 value) override
		{
			if (Failing(D3D12StandIn::Fail::Signal))
				return E_FAIL;
			static_cast<Fence*>(fence)->QueueSignal(value);
			return S_OK;
		}
		HRESULT GetTimestampFrequency(UINT64* frequency) override
		{
			std::lock_guard lock(S().mutex);
			*frequency = S().config.timestamp_frequency;
			return S_OK;
		}
	};

	class Blob final : public Object<ID3DBlob>
	{
	public:
		explicit Blob(size_t n) : bytes(n) {}
		void* GetBufferPointer() override { return bytes.data(); }
		size_t GetBufferSize() override { return bytes.size(); }
		std::vector<uint8_t> bytes;
	};


	// What a driver would bake into a cached pipeline: everything but the cached blob itself.
	uint64_t PipelineHash(const D3D12_GRAPHICS_PIPELINE_STATE_DESC& d)
	{
		uint64_t h = HashCombine::kFnv1aBasis;
		for (const D3D12_SHADER_BYTECODE* sh : {&d.VS, &d.PS, &d.GS})
			if (sh->BytecodeLength)
				h = HashCombine::Fnv1a(sh->pShaderBytecode, sh->BytecodeLength, h);
		h = HashCombine::Fnv1a(&d.BlendState, sizeof(d.BlendState), h);
		h = HashCombine::Fnv1a(&d.SampleMask, 4, h);
		h = HashCombine::Fnv1a(&d.RasterizerState, sizeof(d.RasterizerState), h);
		h = HashCombine::Fnv1a(&d.DepthStencilState, sizeof(d.DepthStencilState), h);
		for (UINT i = 0; i < d.InputLayout.NumElements; i++)
		{
			const D3D12_INPUT_ELEMENT_DESC& e = d.InputLayout.pInputElementDescs[i];
			// The name's text is hashed, as its pointer may differ from run to run. The next call
			// covers the six four-byte fields that follow the name.
			h = HashCombine::Fnv1a(e.SemanticName, std::strlen(e.SemanticName), h);
			h = HashCombine::Fnv1a(&e.SemanticIndex, 4 * 6, h);
		}
		h = HashCombine::Fnv1a(&d.PrimitiveTopologyType, 4, h);
		// One run over three neighbouring members: the target count, the eight target formats (32
		// bytes) and the depth format.
		h = HashCombine::Fnv1a(&d.NumRenderTargets, 4 + 32 + 4, h);
		return h;
	}

	class PipelineState final : public Object<ID3D12PipelineState>
	{
	public:
		// The description is copied, but the shader and input-layout memory it points at is not.
		// PipelineDesc returns those same pointers.
		explicit PipelineState(const D3D12_GRAPHICS_PIPELINE_STATE_DESC& d) : desc(d), hash(PipelineHash(d))
		{
			std::lock_guard lock(S().mutex);
			// Fixed when the pipeline is made. A blob taken from it after SetDriverVersion still
			// carries the old version and is then refused.
			version = S().driverVersion;
		}
		HRESULT GetCachedBlob(ID3DBlob** blob) override
		{
			if (Failing(D3D12StandIn::Fail::GetCachedBlob))
				return E_FAIL;
			// Twelve bytes: the driver version in the first four and the description's hash in the
			// other eight. CreateGraphicsPipelineState reads them back the same way.
			Blob* b = new Blob(12);
			std::memcpy(b->bytes.data(), &version, 4);
			std::memcpy(b->bytes.data() + 4, &hash, 8);
			*blob = b;
			return S_OK;
		}
		D3D12_GRAPHICS_PIPELINE_STATE_DESC desc;
		uint64_t hash;
		UINT version;
	};

	ID3D12RootSignature* PipelineRootSignature(ID3D12PipelineState* pipeline)
	{
		return static_cast<PipelineState*>(pipeline)->desc.pRootSignature;
	}

	// Makes the objects above and answers feature queries from the configuration. Most creators
	// first ask Failing, so tests can force each kind of failure separately; the caller owns the
	// reference it gets.
	class Device final : public Object<ID3D12Device>
	{
	public:
		HRESULT CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC*, ID3D12CommandQueue** queue) override
		{
			if (Failing(D3D12StandIn::Fail::CreateQueue))
				return E_OUTOFMEMORY;
			*queue = new CommandQueue();
			return S_OK;
		}
		HRESULT CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE, ID3D12CommandAllocator** allocator) override
		{
			if (Failing(D3D12StandIn::Fail::CreateCommandAllocator))
				return E_OUTOFMEMORY;
			*allocator = new CommandAllocator();
			return S_OK;
		}
		HRESULT CreateCommandList(
			UINT, D3D12_COMMAND_LIST_TYPE, ID3D12CommandAllocator* allocator, void*, ID3D12GraphicsCommandList7** list) override
		{
			if (Failing(D3D12StandIn::Fail::CreateCommandList))
				return E_OUTOFMEMORY;
			*list = new CommandList(static_cast<CommandAllocator*>(allocator));
			return S_OK;
		}
		HRESULT CreateDescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC* desc, ID3D12DescriptorHeap** heap) override
		{
			if (Failing(D3D12StandIn::Fail::CreateDescriptorHeap) || desc->NumDescriptors == 0)
				return E_OUTOFMEMORY;
			// Render-target and depth heaps are bound through CPU handles, and Direct3D 12 does
			// not let them be shader visible.
			if ((desc->Type == D3D12_DESCRIPTOR_HEAP_TYPE_RTV || desc->Type == D3D12_DESCRIPTOR_HEAP_TYPE_DSV) &&
				(desc->Flags & D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE))
				return E_INVALIDARG;
			*heap = new DescriptorHeap(*desc);
			return S_OK;
		}
		UINT GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE) override { return DescriptorHeap::kIncrement; }
		void CopyDescriptorsSimple(UINT count, D3D12_CPU_DESCRIPTOR_HANDLE dst, D3D12_CPU_DESCRIPTOR_HANDLE src, D3D12_DESCRIPTOR_HEAP_TYPE) override
		{
			// Copies whole slots, whatever they hold. A copied view points at the same resource,
			// and later changes to the source slot do not reach the copy.
			std::memmove(reinterpret_cast<void*>(dst.ptr), reinterpret_cast<const void*>(src.ptr), static_cast<size_t>(count) * DescriptorHeap::kIncrement);
		}
		HRESULT CreateFence(UINT64 initial, D3D12_FENCE_FLAGS, ID3D12Fence** fence) override
		{
			if (Failing(D3D12StandIn::Fail::CreateFence))
				return E_OUTOFMEMORY;
			*fence = new Fence(initial);
			return S_OK;
		}
		HRESULT CreateQueryHeap(const D3D12_QUERY_HEAP_DESC* desc, ID3D12QueryHeap** heap) override
		{
			if (Failing(D3D12StandIn::Fail::CreateQueryHeap))
				return E_OUTOFMEMORY;
			*heap = new QueryHeap(*desc);
			return S_OK;
		}
		HRESULT CheckFeatureSupport(D3D12_FEATURE feature, void* data, UINT size) override
		{
			// A copy, so that the mutex is not held while answering.
			const D3D12StandIn::Config c = D3D12StandIn::GetConfig();
			switch (feature)
			{
				case D3D12_FEATURE_D3D12_OPTIONS:
					if (size != sizeof(D3D12_FEATURE_DATA_D3D12_OPTIONS))
						return E_INVALIDARG;
					*static_cast<D3D12_FEATURE_DATA_D3D12_OPTIONS*>(data) = {c.rasterizer_ordered_views, c.rasterizer_ordered_views};
					return S_OK;
				case D3D12_FEATURE_D3D12_OPTIONS2:
					static_cast<D3D12_FEATURE_DATA_D3D12_OPTIONS2*>(data)->ProgrammableSamplePositionsTier = 0;
					return S_OK;
				case D3D12_FEATURE_D3D12_OPTIONS3:
					static_cast<D3D12_FEATURE_DATA_D3D12_OPTIONS3*>(data)->CastingFullyTypedFormatSupported = 1;
					return S_OK;
				case D3D12_FEATURE_D3D12_OPTIONS12:
					static_cast<D3D12_FEATURE_DATA_D3D12_OPTIONS12*>(data)->EnhancedBarriersSupported = c.enhanced_barriers;
					return S_OK;
				case D3D12_FEATURE_ARCHITECTURE1:
					*static_cast<D3D12_FEATURE_DATA_ARCHITECTURE1*>(data) = {0, 0, c.unified_memory, c.unified_memory, 0};
					return S_OK;
				case D3D12_FEATURE_SHADER_MODEL:
				{
					auto* sm = static_cast<D3D12_FEATURE_DATA_SHADER_MODEL*>(data);
					// Refuses a question too far above the configured model, as a runtime does for
					// models it does not know, so callers must retry with a lower one. With 0x66
					// configured, 0x67 is answered with 0x66, while 0x77 is above 0x76 and fails.
					// A configured 0 refuses all.
					if (c.shader_model == 0 || sm->HighestShaderModel > c.shader_model + 0x10)
						return E_INVALIDARG;
					sm->HighestShaderModel = std::min(sm->HighestShaderModel, c.shader_model);
					return S_OK;
				}
				case D3D12_FEATURE_FORMAT_SUPPORT:
				{
					// The caller fills in the format, and the support bits are written back to the
					// same structure.
					auto* f = static_cast<D3D12_FEATURE_DATA_FORMAT_SUPPORT*>(data);
					f->Support1 = D3D12_FORMAT_SUPPORT1_TEXTURE2D | D3D12_FORMAT_SUPPORT1_SHADER_SAMPLE;
					if (IsBlock(f->Format) && !c.bc_formats)
						f->Support1 = 0;
					if (f->Format == DXGI_FORMAT_R8G8B8A8_UNORM || f->Format == DXGI_FORMAT_R32_FLOAT)
						f->Support1 |= D3D12_FORMAT_SUPPORT1_TYPED_UNORDERED_ACCESS_VIEW;
					f->Support2 = 0;
					return S_OK;
				}
			}
			return E_INVALIDARG;
		}
		HRESULT CreateRootSignature(UINT, const void* blob, size_t size, ID3D12RootSignature** root_signature) override
		{
			// The tag is the one the serialiser writes, so other data is refused before it is
			// parsed.
			if (Failing(D3D12StandIn::Fail::CreateRootSignature) || size < 4 || std::memcmp(blob, "RS01", 4) != 0)
				return E_INVALIDARG;
			*root_signature = new RootSignature(static_cast<const uint8_t*>(blob), size);
			return S_OK;
		}
		HRESULT CreateGraphicsPipelineState(const D3D12_GRAPHICS_PIPELINE_STATE_DESC* desc, ID3D12PipelineState** pipeline) override
		{
			if (Failing(D3D12StandIn::Fail::CreatePipeline))
				return E_FAIL;
			if (!desc->pRootSignature || !desc->VS.BytecodeLength || desc->NumRenderTargets > 8 || desc->SampleDesc.Count == 0)
			{
				Error("CreateGraphicsPipelineState with an incomplete description");
				return E_INVALIDARG;
			}
			for (UINT i = 0; i < desc->NumRenderTargets; i++)
			{
				// Without independent blending target 0's write mask stands for all. An unknown
				// format is reported for the last target alone, so earlier slots may be left as
				// gaps.
				if (desc->BlendState.RenderTarget[desc->BlendState.IndependentBlendEnable ? i : 0].RenderTargetWriteMask &&
					desc->RTVFormats[i] == DXGI_FORMAT_UNKNOWN && i == desc->NumRenderTargets - 1)
				{
					Error("CreateGraphicsPipelineState writes a render target without a format");
					return E_INVALIDARG;
				}
			}
			const bool cached = desc->CachedPSO.CachedBlobSizeInBytes != 0;
			if (cached)
			{
				UINT version;
				uint64_t hash;
				if (desc->CachedPSO.CachedBlobSizeInBytes != 12)
					return E_INVALIDARG;
				std::memcpy(&version, desc->CachedPSO.pCachedBlob, 4);
				std::memcpy(&hash, static_cast<const uint8_t*>(desc->CachedPSO.pCachedBlob) + 4, 8);
				// Held just inside this block: the PipelineState constructor below takes the same
				// mutex and would deadlock.
				std::lock_guard lock(S().mutex);
				// The version is checked before the hash, so a blob from another driver gets the
				// mismatch code even if the description differs too. A blob for another
				// description gives E_INVALIDARG.
				if (version != S().driverVersion)
					return D3D12_ERROR_DRIVER_VERSION_MISMATCH;
				if (hash != PipelineHash(*desc))
					return E_INVALIDARG;
			}
			D3D12_GRAPHICS_PIPELINE_STATE_DESC copy = *desc;
			// The cached blob belongs to the caller and may be freed after this call, so the kept
			// description must not point at it.
			copy.CachedPSO = {};
			*pipeline = new PipelineState(copy);
			std::lock_guard lock(S().mutex);
			S().pipelines.created++;
			S().pipelines.from_cache += cached;
			return S_OK;
		}
		// Writes the slot even after reporting an error. Uses of the view are checked again when a
		// command executes. The whole slot is zeroed first, so nothing of an earlier descriptor
		// remains.
		static void WriteView(D3D12_CPU_DESCRIPTOR_HANDLE dst, uint32_t kind, ID3D12Resource* r, uint32_t format, uint32_t mip, uint32_t flags)
		{
			DescriptorHeap::View v{kind, format, mip, flags, static_cast<Resource*>(r)};
			if (!r || mip >= static_cast<Resource*>(r)->subs.size())
				Error("view of a missing resource or level");
			auto* d = reinterpret_cast<DescriptorHeap::Descriptor*>(dst.ptr);
			std::memset(d->bytes, 0, sizeof(d->bytes));
			std::memcpy(d->bytes, &v, sizeof(v));
		}
		void CreateShaderResourceView(ID3D12Resource* r, const D3D12_SHADER_RESOURCE_VIEW_DESC* desc, D3D12_CPU_DESCRIPTOR_HANDLE dst) override
		{
			WriteView(dst, 1, r, desc->Format, desc->Texture2D.MostDetailedMip, 0);
		}
		void CreateRenderTargetView(ID3D12Resource* r, const D3D12_RENDER_TARGET_VIEW_DESC* desc, D3D12_CPU_DESCRIPTOR_HANDLE dst) override
		{
			if (r && !(static_cast<Resource*>(r)->desc.Flags & D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET))
				Error("render-target view of a resource without ALLOW_RENDER_TARGET");
			WriteView(dst, 2, r, desc->Format, desc->Texture2D.MipSlice, 0);
		}
		void CreateDepthStencilView(ID3D12Resource* r, const D3D12_DEPTH_STENCIL_VIEW_DESC* desc, D3D12_CPU_DESCRIPTOR_HANDLE dst) override
		{
			if (r && !(static_cast<Resource*>(r)->desc.Flags & D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL))
				Error("depth-stencil view of a resource without ALLOW_DEPTH_STENCIL");
			WriteView(dst, 3, r, desc->Format, desc->Texture2D.MipSlice, desc->Flags);
		}
		void CreateUnorderedAccessView(
			ID3D12Resource* r, void*, const D3D12_UNORDERED_ACCESS_VIEW_DESC* desc, D3D12_CPU_DESCRIPTOR_HANDLE dst) override
		{
			if (r && !(static_cast<Resource*>(r)->desc.Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS))
				Error("unordered-access view of a resource without ALLOW_UNORDERED_ACCESS");
			WriteView(dst, 4, r, desc->Format, desc->Texture2D.MipSlice, 0);
		}
		D3D12_RESOURCE_ALLOCATION_INFO GetResourceAllocationInfo(UINT, UINT, const D3D12_RESOURCE_DESC* desc) override
		{
			// Builds the resource for a moment to learn its size by the same layout rules. The
			// size is rounded up to 64 KiB: a 100x100 texture with four-byte texels needs 40000
			// bytes and reports 65536.
			const Resource probe(*desc, D3D12_HEAP_TYPE_DEFAULT, false, 0);
			return {(static_cast<UINT64>(probe.bytes.size()) + 0xffff) & ~UINT64(0xffff), 0x10000};
		}
		void CreateSampler(const D3D12_SAMPLER_DESC* desc, D3D12_CPU_DESCRIPTOR_HANDLE dst) override
		{
			static_assert(sizeof(D3D12_SAMPLER_DESC) <= sizeof(DescriptorHeap::Descriptor));
			auto* d = reinterpret_cast<DescriptorHeap::Descriptor*>(dst.ptr);
			std::memset(d->bytes, 0, sizeof(d->bytes));
			std::memcpy(d->bytes, desc, sizeof(*desc));
		}
	};

	class Allocation final : public Object<D3D12MA::Allocation>
	{
	public:
		// Resources share ownership of the store, so the bytes live on for an aliasing resource
		// after the allocation is released.
		explicit Allocation(UINT64 size, std::shared_ptr<std::vector<uint8_t>> store = {}) : size(size), store(std::move(store)) {}
		UINT64 GetSize() override { return size; }
		UINT64 size;
		// Set for memory made without a resource.
		std::shared_ptr<std::vector<uint8_t>> store;
	};

	class Allocator final : public Object<D3D12MA::Allocator>
	{
	public:
		// Common to both creation calls. The caller gets two separate references, one to the
		// resource and one to the allocation, and must release both. On failure neither output is
		// written.
		HRESULT Make(const D3D12MA::ALLOCATION_DESC* a, const D3D12_RESOURCE_DESC* d, bool enhanced, UINT initial, D3D12MA::Allocation** allocation,
			ID3D12Resource** resource)
		{
			if (Failing(D3D12StandIn::Fail::CreateResource))
				return E_OUTOFMEMORY;
			if (d->Dimension == D3D12_RESOURCE_DIMENSION_BUFFER && (d->Width == 0 || d->Width > (UINT64(1) << 32)))
				return E_INVALIDARG;
			// Upload resources must start in GENERIC_READ and readback resources in COPY_DEST,
			// where Direct3D 12 keeps them for life. Resources created with a layout skip both
			// checks.
			if (!enhanced && a->HeapType == D3D12_HEAP_TYPE_UPLOAD && initial != D3D12_RESOURCE_STATE_GENERIC_READ)
			{
				Error("upload-heap resource not created in GENERIC_READ");
				return E_INVALIDARG;
			}
			if (!enhanced && a->HeapType == D3D12_HEAP_TYPE_READBACK && initial != D3D12_RESOURCE_STATE_COPY_DEST)
			{
				Error("readback-heap resource not created in COPY_DEST");
				return E_INVALIDARG;
			}
			Resource* r = new Resource(*d, a->HeapType, enhanced, initial);
			*resource = r;
			*allocation = new Allocation(r->bytes.size());
			return S_OK;
		}
		HRESULT CreateResource(const D3D12MA::ALLOCATION_DESC* a, const D3D12_RESOURCE_DESC* d, D3D12_RESOURCE_STATES initial, const void*,
			D3D12MA::Allocation** allocation, ID3D12Resource** resource) override
		{
			return Make(a, d, false, initial, allocation, resource);
		}
		HRESULT CreateResource3(const D3D12MA::ALLOCATION_DESC* a, const D3D12_RESOURCE_DESC* d, D3D12_BARRIER_LAYOUT initial, const void*, UINT,
			const DXGI_FORMAT*, D3D12MA::Allocation** allocation, ID3D12Resource** resource) override
		{
			return Make(a, d, true, initial, allocation, resource);
		}
		HRESULT AllocateMemory(const D3D12MA::ALLOCATION_DESC*, const D3D12_RESOURCE_ALLOCATION_INFO* info, D3D12MA::Allocation** allocation) override
		{
			if (Failing(D3D12StandIn::Fail::CreateResource))
				return E_OUTOFMEMORY;
			*allocation = new Allocation(info->SizeInBytes, std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(info->SizeInBytes)));
			return S_OK;
		}
		HRESULT CreateAliasingResource(D3D12MA::Allocation* allocation, UINT64 offset, const D3D12_RESOURCE_DESC* desc, D3D12_RESOURCE_STATES initial,
			const void*, ID3D12Resource** resource) override
		{
			auto* a = static_cast<Allocation*>(allocation);
			// Only memory from AllocateMemory has a store to share, and resources are placed at
			// its start.
			if (Failing(D3D12StandIn::Fail::CreateResource) || !a->store || offset != 0)
				return E_INVALIDARG;
			Resource* r = new Resource(*desc, D3D12_HEAP_TYPE_DEFAULT, false, initial, a->store);
			// The constructor grows a store that is too small, so one now larger than the
			// allocation means the resource does not fit in it. The reference is then dropped and
			// the output is left unwritten.
			if (r->bytes.size() > a->size)
			{
				r->Release();
				return E_INVALIDARG;
			}
			*resource = r;
			return S_OK;
		}
		void SetCurrentFrameIndex(UINT index) override { frameIndex = index; }
		BOOL IsTightAlignmentSupported() override { return 0; }
		UINT frameIndex = 0;
	};
} // namespace

HRESULT D3D12CreateDevice(IDXGIAdapter1*, UINT minimum_feature_level, ID3D12Device** device)
{
	// Supports feature levels up to 11_1, so a request for 12_0 fails.
	if (Failing(D3D12StandIn::Fail::CreateDevice) || minimum_feature_level > D3D_FEATURE_LEVEL_11_1)
		return E_FAIL;
	*device = new Device();
	return S_OK;
}

HRESULT D3D12MA::CreateAllocator(const ALLOCATOR_DESC* desc, Allocator** allocator)
{
	// The global scope in the new-expression below matters: inside this function a plain Allocator
	// would name the abstract interface in D3D12MA.
	if (Failing(D3D12StandIn::Fail::CreateAllocator) || !desc->pDevice)
		return E_FAIL;
	*allocator = new ::Allocator();
	return S_OK;
}

HRESULT D3DCreateBlob(size_t size, ID3DBlob** blob)
{
	*blob = new Blob(size);
	return S_OK;
}

// Writes the tag, the flags, the parameter count and then the parameters, each with its type and
// visibility first. RootSignature's constructor reads exactly this order, with the structures
// copied byte for byte.
HRESULT D3D12SerializeRootSignature(const D3D12_ROOT_SIGNATURE_DESC* desc, D3D_ROOT_SIGNATURE_VERSION version, ID3DBlob** blob, ID3DBlob** error_blob)
{
	auto fail = [&](const char* text) {
		if (error_blob)
		{
			// One byte more than the text, so the message in the blob keeps its terminating zero.
			Blob* e = new Blob(std::strlen(text) + 1);
			std::memcpy(e->bytes.data(), text, e->bytes.size());
			*error_blob = e;
		}
		return E_INVALIDARG;
	};
	if (version != D3D_ROOT_SIGNATURE_VERSION_1)
		return fail("unsupported root signature version");
	std::vector<uint8_t> out = {'R', 'S', '0', '1'};
	auto put = [&](const void* p, size_t n) { out.insert(out.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n); };
	put(&desc->Flags, 4);
	put(&desc->NumParameters, 4);
	for (UINT i = 0; i < desc->NumParameters; i++)
	{
		const D3D12_ROOT_PARAMETER& p = desc->pParameters[i];
		put(&p.ParameterType, 4);
		put(&p.ShaderVisibility, 4);
		if (p.ParameterType == D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE)
		{
			// On this path and the version check no result blob has been made yet, so a failure
			// leaves nothing to release but the message.
			if (p.DescriptorTable.NumDescriptorRanges == 0)
				return fail("descriptor table without ranges");
			put(&p.DescriptorTable.NumDescriptorRanges, 4);
			put(p.DescriptorTable.pDescriptorRanges, sizeof(D3D12_DESCRIPTOR_RANGE) * p.DescriptorTable.NumDescriptorRanges);
		}
		else if (p.ParameterType == D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS)
			put(&p.Constants, sizeof(p.Constants));
		else
			put(&p.Descriptor, sizeof(p.Descriptor));
	}
	Blob* b = new Blob(out.size());
	b->bytes = std::move(out);
	*blob = b;
	return S_OK;
}

HANDLE CreateEventW(void*, BOOL manual_reset, BOOL initial_state, const wchar_t*)
{
	Event* e = new Event();
	e->manual = manual_reset != 0;
	e->signalled = initial_state != 0;
	return e;
}

UINT WaitForSingleObject(HANDLE handle, UINT milliseconds)
{
	Event* e = static_cast<Event*>(handle);
	std::unique_lock lock(e->m);
	// The predicate guards against spurious wake-ups, and against an event that was set before the
	// wait began. With a timeout of 0 this is a plain poll of the flag.
	auto ready = [&] { return e->signalled; };
	if (milliseconds == INFINITE)
		e->cv.wait(lock, ready);
	else if (!e->cv.wait_for(lock, std::chrono::milliseconds(milliseconds), ready))
		return WAIT_TIMEOUT;
	// An auto-reset event lets one wait through for each time it is set. The flag is cleared under
	// the lock, so two waiters cannot both take it.
	if (!e->manual)
		e->signalled = false;
	return WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE handle)
{
	delete static_cast<Event*>(handle);
	return 1;
}

void D3D12StandIn::SetConfig(const Config& config)
{
	std::lock_guard lock(S().mutex);
	S().config = config;
}

D3D12StandIn::Config D3D12StandIn::GetConfig()
{
	std::lock_guard lock(S().mutex);
	return S().config;
}

void D3D12StandIn::SetDriverVersion(UINT version)
{
	std::lock_guard lock(S().mutex);
	S().driverVersion = version;
}

D3D12StandIn::PipelineCounts D3D12StandIn::TakePipelineCounts()
{
	std::lock_guard lock(S().mutex);
	// Returns the counts since the last call and starts again from zero, as the other Take
	// functions do with their lists.
	return std::exchange(S().pipelines, {});
}

D3D12_GRAPHICS_PIPELINE_STATE_DESC D3D12StandIn::PipelineDesc(ID3D12PipelineState* pipeline)
{
	return static_cast<PipelineState*>(pipeline)->desc;
}

void D3D12StandIn::FailNext(Fail what, UINT times)
{
	std::lock_guard lock(S().mutex);
	// Sets the count rather than adding to it, so a later call replaces what is left, and zero
	// cancels it.
	S().fail[static_cast<size_t>(what)] = times;
}

// Turning the hold off does not complete signals already held back; ReleaseFences does that.
void D3D12StandIn::HoldFences(bool hold)
{
	std::lock_guard lock(S().mutex);
	S().holdFences = hold;
}

void D3D12StandIn::ReleaseFences()
{
	// The list is copied so that Reach runs without the state's mutex. No fence may be destroyed
	// by another thread meanwhile, as the copies take no references.
	std::vector<Fence*> fences;
	{
		std::lock_guard lock(S().mutex);
		fences = Fences();
	}
	// Completes each fence up to the highest value its queues asked for. The hold stays on, so
	// signals made after this are held again.
	for (Fence* f : fences)
		f->Reach(f->signalled.load());
}

std::vector<std::string> D3D12StandIn::TakeErrors()
{
	std::lock_guard lock(S().mutex);
	return std::exchange(S().errors, {});
}

std::vector<std::string> D3D12StandIn::TakeExecuted()
{
	std::lock_guard lock(S().mutex);
	return std::exchange(S().executed, {});
}

UINT D3D12StandIn::TakeEventWaits()
{
	return S().eventWaits.exchange(0);
}

size_t D3D12StandIn::LiveObjects()
{
	return s_live.load();
}

void D3D12StandIn::KeepDraws(bool keep)
{
	// Clears the kept draws whether it turns keeping on or off, so take them before turning it
	// off.
	std::lock_guard lock(S().mutex);
	S().keepDraws = keep;
	S().draws.clear();
}

std::vector<D3D12StandIn::DrawRecord> D3D12StandIn::TakeDraws()
{
	std::lock_guard lock(S().mutex);
	return std::exchange(S().draws, {});
}

std::vector<uint8_t> D3D12StandIn::ReadBuffer(D3D12_GPU_VIRTUAL_ADDRESS address, size_t size)
{
	std::lock_guard lock(S().mutex);
	return BufferBytes(address, size);
}

// Restores the settings and empties the records between tests. Addresses, the clock, the buffer
// map and the list of fences stay, because objects still alive depend on them.
void D3D12StandIn::Reset()
{
	std::lock_guard lock(S().mutex);
	S().keepDraws = false;
	S().draws.clear();
	S().config = {};
	S().fail = {};
	S().holdFences = false;
	S().eventWaits = 0;
	S().driverVersion = 1;
	S().pipelines = {};
	S().errors.clear();
	S().executed.clear();
}
