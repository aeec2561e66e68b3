// The stand-in against a plain byte model: copies at the 256-byte pitch,
// regions and whole resources land where the model says, and the state
// tracker catches a barrier from the wrong state.

#include "platform/d3d12/D3D12StandIn.h"

#include "platform/d3d11/ComPtr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace
{
	using u8 = uint8_t;

	// Holds one device with its allocator, queue and an open command list. Tests record into the
	// list and call Run; they look at errors and copied bytes only after that.
	struct StandIn : ::testing::Test
	{
		void SetUp() override
		{
			D3D12StandIn::Reset();
			ASSERT_TRUE(SUCCEEDED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, device.put())));
			const D3D12MA::ALLOCATOR_DESC ad{0, device.get(), 0, nullptr, nullptr};
			ASSERT_TRUE(SUCCEEDED(D3D12MA::CreateAllocator(&ad, allocator.put())));
			const D3D12_COMMAND_QUEUE_DESC qd{};
			ASSERT_TRUE(SUCCEEDED(device->CreateCommandQueue(&qd, queue.put())));
			ASSERT_TRUE(SUCCEEDED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, cmdalloc.put())));
			ComPtr<ID3D12GraphicsCommandList7> l;
			// A list made this way is already recording, so tests can add commands without a Reset
			// first.
			ASSERT_TRUE(SUCCEEDED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, cmdalloc.get(), nullptr, l.put())));
			// Attach takes over a reference without adding one. The extra AddRef pays for the one
			// held by list, since l releases its own at the end of SetUp.
			l->AddRef();
			list = ComPtr<ID3D12GraphicsCommandList4>::Attach(l.get());
		}
		void TearDown() override { D3D12StandIn::Reset(); }

		ComPtr<ID3D12Resource> Buffer(D3D12_HEAP_TYPE heap, UINT64 size)
		{
			const D3D12MA::ALLOCATION_DESC a{0, heap};
			const D3D12_RESOURCE_DESC d{D3D12_RESOURCE_DIMENSION_BUFFER, 0, size, 1, 1, 1, DXGI_FORMAT_UNKNOWN, {1, 0},
				D3D12_TEXTURE_LAYOUT_ROW_MAJOR, 0};
			// D3D12 fixes the starting state by heap: upload buffers start in GENERIC_READ and
			// readback buffers in COPY_DEST. Default-heap buffers start in COMMON, from which a
			// copy promotes them without a barrier.
			const D3D12_RESOURCE_STATES s = heap == D3D12_HEAP_TYPE_UPLOAD	   ? D3D12_RESOURCE_STATE_GENERIC_READ
											: heap == D3D12_HEAP_TYPE_READBACK ? D3D12_RESOURCE_STATE_COPY_DEST
																			   : D3D12_RESOURCE_STATE_COMMON;
			ComPtr<D3D12MA::Allocation> alloc;
			ComPtr<ID3D12Resource> r;
			EXPECT_TRUE(SUCCEEDED(allocator->CreateResource(&a, &d, s, nullptr, alloc.put(), r.put())));
			return r;
		}
		ComPtr<ID3D12Resource> Texture(UINT w, UINT h, D3D12_RESOURCE_STATES s)
		{
			const D3D12MA::ALLOCATION_DESC a{0, D3D12_HEAP_TYPE_DEFAULT};
			const D3D12_RESOURCE_DESC d{D3D12_RESOURCE_DIMENSION_TEXTURE2D, 0, w, h, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0},
				D3D12_TEXTURE_LAYOUT_UNKNOWN, 0};
			ComPtr<D3D12MA::Allocation> alloc;
			ComPtr<ID3D12Resource> r;
			EXPECT_TRUE(SUCCEEDED(allocator->CreateResource(&a, &d, s, nullptr, alloc.put(), r.put())));
			return r;
		}
		// For upload and readback buffers only; D3D12 does not let the CPU map a default-heap
		// buffer.
		static u8* Bytes(ID3D12Resource* r)
		{
			void* p = nullptr;
			EXPECT_TRUE(SUCCEEDED(r->Map(0, nullptr, &p)));
			r->Unmap(0, nullptr);
			return static_cast<u8*>(p);
		}
		// A list must be closed before it is executed and reset before it records again. Only the
		// list is reset, not its allocator, so the commands already submitted keep their memory.
		// On return the list is open for the next part of the test.
		void Run()
		{
			ASSERT_TRUE(SUCCEEDED(list->Close()));
			ID3D12CommandList* l = list.get();
			queue->ExecuteCommandLists(1, &l);
			ASSERT_TRUE(SUCCEEDED(list->Reset(cmdalloc.get(), nullptr)));
		}
		static D3D12_RESOURCE_BARRIER Transition(ID3D12Resource* r, D3D12_RESOURCE_STATES from, D3D12_RESOURCE_STATES to)
		{
			D3D12_RESOURCE_BARRIER b{};
			b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
			b.Transition = {r, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, from, to};
			return b;
		}

		ComPtr<ID3D12Device> device;
		ComPtr<D3D12MA::Allocator> allocator;
		ComPtr<ID3D12CommandQueue> queue;
		ComPtr<ID3D12CommandAllocator> cmdalloc;
		ComPtr<ID3D12GraphicsCommandList4> list;
	};

	TEST_F(StandIn, BufferAndTextureCopiesMatchTheByteModel)
	{
		// A row of 37 texels takes 148 bytes, which rounds up to the 256-byte pitch D3D12
		// requires. The extra 512 bytes in the buffers hold the upload's starting offset, and in
		// the readback buffer the later 300-byte copy at 256 * 11 = 2816.
		constexpr UINT W = 37, H = 11, Pitch = 256;
		auto up = Buffer(D3D12_HEAP_TYPE_UPLOAD, Pitch * H + 512);
		auto tex = Texture(W, H, D3D12_RESOURCE_STATE_COPY_DEST);
		auto back = Buffer(D3D12_HEAP_TYPE_READBACK, Pitch * H + 512);
		auto mid = Buffer(D3D12_HEAP_TYPE_DEFAULT, 4096);

		// The fixed seed makes a failure repeat with the same bytes.
		std::mt19937 rng(7);
		std::vector<u8> model(Pitch * H + 512);
		for (u8& b : model)
			b = static_cast<u8>(rng());
		std::memcpy(Bytes(up.get()), model.data(), model.size());

		// Upload at offset 512, then read back a 5x3 region at (4, 2) to offset 0.
		D3D12_TEXTURE_COPY_LOCATION src{up.get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {512, {DXGI_FORMAT_R8G8B8A8_UNORM, W, H, 1, Pitch}}, 0};
		D3D12_TEXTURE_COPY_LOCATION dst{tex.get(), D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}, 0};
		list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
		// The upload needed the texture as a copy destination; reading it back needs COPY_SOURCE,
		// so the barrier must sit between the two copies.
		const D3D12_RESOURCE_BARRIER b = Transition(tex.get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_COPY_SOURCE);
		list->ResourceBarrier(1, &b);
		// The far edges of a box are exclusive: 9 - 4 = 5 texels wide, 5 - 2 = 3 high and 1 deep,
		// matching the 5x3 footprint below.
		const D3D12_BOX box{4, 2, 0, 9, 5, 1};
		D3D12_TEXTURE_COPY_LOCATION rb{back.get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {0, {DXGI_FORMAT_R8G8B8A8_UNORM, 5, 3, 1, Pitch}}, 0};
		D3D12_TEXTURE_COPY_LOCATION from{tex.get(), D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}, 0};
		list->CopyTextureRegion(&rb, 0, 0, 0, &from, &box);
		// Buffer to buffer through a default-heap buffer promoted from COMMON.
		list->CopyBufferRegion(mid.get(), 100, up.get(), 7, 300);
		// Submitting here lets mid, promoted to a copy destination in this list, decay to COMMON.
		// The next list can then read from it without a barrier; in one list the second copy would
		// need one.
		Run();
		list->CopyBufferRegion(back.get(), Pitch * H, mid.get(), 100, 300);
		Run();
		EXPECT_EQ(D3D12StandIn::TakeErrors(), std::vector<std::string>{});

		const u8* out = Bytes(back.get());
		// Row 0 of the region is texture row 2 from texel 4, so its source starts at 512 + 2 * 256
		// + 16 = 1040 in the model. Only the 20 texel bytes of each row are compared, not the
		// padding up to the pitch.
		for (UINT y = 0; y < 3; y++)
			EXPECT_EQ(0, std::memcmp(out + y * Pitch, model.data() + 512 + (y + 2) * Pitch + 4 * 4, 5 * 4)) << "row " << y;
		EXPECT_EQ(0, std::memcmp(out + Pitch * H, model.data() + 7, 300));
	}

	TEST_F(StandIn, TrackerReportsWrongStatesAndMisalignedFootprints)
	{
		auto tex = Texture(8, 8, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
		auto up = Buffer(D3D12_HEAP_TYPE_UPLOAD, 4096);
		// The texture is a shader resource, not a copy destination.
		D3D12_RESOURCE_BARRIER bad = Transition(tex.get(), D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_RENDER_TARGET);
		list->ResourceBarrier(1, &bad);
		// The pitch of 32 is the tight size of 8 texels at 4 bytes, but not a multiple of 256, so
		// the footprint is reported.
		D3D12_TEXTURE_COPY_LOCATION src{up.get(), D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT, {0, {DXGI_FORMAT_R8G8B8A8_UNORM, 8, 8, 1, 32}}, 0};
		D3D12_TEXTURE_COPY_LOCATION dst{tex.get(), D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX, {}, 0};
		list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
		Run();
		const auto errors = D3D12StandIn::TakeErrors();
		// One error from the barrier and then one from the copy, in recording order. The size is
		// asserted first because both elements are read below.
		ASSERT_EQ(errors.size(), 2u);
		EXPECT_NE(errors[0].find("before-state"), std::string::npos);
		EXPECT_NE(errors[1].find("misaligned"), std::string::npos);
	}

	TEST_F(StandIn, FencesSignalAtOnceUnlessHeld)
	{
		ComPtr<ID3D12Fence> fence;
		ASSERT_TRUE(SUCCEEDED(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, fence.put())));
		ASSERT_TRUE(SUCCEEDED(queue->Signal(fence.get(), 1)));
		EXPECT_EQ(fence->GetCompletedValue(), 1u);
		D3D12StandIn::HoldFences(true);
		ASSERT_TRUE(SUCCEEDED(queue->Signal(fence.get(), 2)));
		// The signal to 2 is held back, so the fence still shows the last value that completed.
		EXPECT_EQ(fence->GetCompletedValue(), 1u);
		HANDLE e = CreateEventW(nullptr, 0, 0, nullptr);
		ASSERT_TRUE(SUCCEEDED(fence->SetEventOnCompletion(2, e)));
		// Timing out is the expected result here, so the wait is kept to 1 ms. The later wait
		// allows up to a second but returns as soon as the event is set.
		EXPECT_EQ(WaitForSingleObject(e, 1), WAIT_TIMEOUT);
		D3D12StandIn::ReleaseFences();
		EXPECT_EQ(WaitForSingleObject(e, 1000), WAIT_OBJECT_0);
		CloseHandle(e);
		D3D12StandIn::HoldFences(false);
	}
} // namespace
