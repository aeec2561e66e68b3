// Frame sets, fences, deferred release, timing and the bounded fence wait.

#include "tests/GS/Renderers/DX12/D3D12Fixture.h"
#include "tests/support/LogSink.h"

namespace
{
	using d3d12test::Assertions;
	using d3d12test::DeviceTest;

	// A fresh device records into frame set 0 and tags that work with fence value 1. Submitting
	// without waiting moves on to set 1 and value 2, so the current fence value belongs to the
	// list still being recorded, and the last submitted value is one less.
	TEST_F(DeviceTest, FirstListIsFrameZeroWithFenceOne)
	{
		Open();
		EXPECT_EQ(m_dev->GetCurrentFrame(), 0u);
		EXPECT_EQ(m_dev->GetCurrentFenceValue(), 1u);
		EXPECT_EQ(m_dev->GetCurrentFrameResources().fence_value, 1u);
		ASSERT_TRUE(m_dev->ExecuteCommandList(false));
		EXPECT_EQ(m_dev->GetCurrentFrame(), 1u);
		EXPECT_EQ(m_dev->GetCurrentFenceValue(), 2u);
		// A newly opened command list carries no bindings over from the previous one, so all state
		// has to count as dirty.
		EXPECT_EQ(m_dev->GetDirtyFlags(), GSDevice12::DIRTY_FLAG_ALL);
	}

	TEST_F(DeviceTest, DeferredReleaseWaitsForItsFence)
	{
		Open();
		Settle();
		const size_t baseline = D3D12StandIn::LiveObjects();
		{
			const D3D12MA::ALLOCATION_DESC a{0, D3D12_HEAP_TYPE_DEFAULT};
			const D3D12_RESOURCE_DESC d{D3D12_RESOURCE_DIMENSION_BUFFER, 0, 256, 1, 1, 1, DXGI_FORMAT_UNKNOWN, {1, 0},
				D3D12_TEXTURE_LAYOUT_ROW_MAJOR, 0};
			ComPtr<D3D12MA::Allocation> alloc;
			ComPtr<ID3D12Resource> r;
			ASSERT_TRUE(SUCCEEDED(m_dev->GetAllocator()->CreateResource(&a, &d, D3D12_RESOURCE_STATE_COMMON, nullptr, alloc.put(), r.put())));
			// Both ComPtrs go out of scope at the end of this block, so only the references held
			// by the deferred release can keep the two objects in the count below.
			m_dev->DeferResourceDestruction(alloc.get(), r.get());
			D3D12DescriptorHandle h;
			ASSERT_TRUE(m_dev->GetDescriptorHeapManager().Allocate(&h));
			ASSERT_EQ(h.index, 0u);

			// The caller's handle is cleared at once, while heap slot 0 stays reserved until the
			// fence passes.
			m_dev->DeferDescriptorDestruction(m_dev->GetDescriptorHeapManager(), &h);
			EXPECT_FALSE(h);
		}
		EXPECT_EQ(D3D12StandIn::LiveObjects(), baseline + 2);
		// A wait for a value already completed releases nothing.
		EXPECT_TRUE(m_dev->WaitForFence(0, false));
		EXPECT_EQ(D3D12StandIn::LiveObjects(), baseline + 2);
		// The slot stays taken until the fence passes.
		D3D12DescriptorHandle other;
		ASSERT_TRUE(m_dev->GetDescriptorHeapManager().Allocate(&other));
		EXPECT_EQ(other.index, 1u);
		m_dev->GetDescriptorHeapManager().Free(&other);

		// Passing true waits for the submitted list, so both objects and slot 0 are already
		// released when the call returns.
		ASSERT_TRUE(m_dev->ExecuteCommandList(true));
		EXPECT_EQ(D3D12StandIn::LiveObjects(), baseline);
		ASSERT_TRUE(m_dev->GetDescriptorHeapManager().Allocate(&other));
		EXPECT_EQ(other.index, 0u);
	}

	TEST_F(DeviceTest, GpuTimeOfASetIsAddedWhenTheSetComesRoundAgain)
	{
		Open();
		// Set 0 is already open here and gets no start timestamp. That is why the total is still
		// zero when the third submission comes back to it, and only the fourth, reopening set 1,
		// yields a time.
		m_dev->SetGPUTimingEnabled(true);
		// The start timestamp is written from the next list on.
		ASSERT_TRUE(m_dev->ExecuteCommandList(false)); // frame 0 -> 1 (1 starts timing)
		ASSERT_TRUE(m_dev->ExecuteCommandList(false)); // 1 resolved, -> 2
		ASSERT_TRUE(m_dev->ExecuteCommandList(false)); // 2 resolved, -> 0
		EXPECT_EQ(m_dev->GetAndResetAccumulatedGPUTime(), 0.0f);
		ASSERT_TRUE(m_dev->ExecuteCommandList(false)); // -> 1: set 1 read back
		EXPECT_GT(m_dev->GetAndResetAccumulatedGPUTime(), 0.0f);
		EXPECT_EQ(m_dev->GetAndResetAccumulatedGPUTime(), 0.0f);
	}

	TEST_F(DeviceTest, FenceThatNeverArrivesLosesTheDeviceInsteadOfHanging)
	{
		Open();
		m_dev->SetFenceTimeout(20);
		D3D12StandIn::HoldFences(true);
		testsupport::LogSink log;
		// The submission itself still succeeds when the wait runs out. The timeout shows only in
		// the lost state and in the log.
		ASSERT_TRUE(m_dev->ExecuteCommandList(true));
		EXPECT_TRUE(m_dev->IsDeviceLost());
		EXPECT_NE((log.warnings() + log.info()).find("not reached"), std::string::npos);
		// The spinning wait is bounded the same way.
		ASSERT_TRUE(m_dev->ExecuteCommandList(false));
		EXPECT_FALSE(m_dev->WaitForFence(m_dev->GetCurrentFenceValue() - 1, true));
		D3D12StandIn::ReleaseFences();
		EXPECT_TRUE(m_dev->WaitForFence(m_dev->GetCurrentFenceValue() - 1, true));
	}

	TEST_F(DeviceTest, FailedSignalIsReportedAndLosesTheDevice)
	{
		Open();
		// Armed after Open so that the failure hits the signal of the submission below, not one
		// made during setup.
		D3D12StandIn::FailNext(D3D12StandIn::Fail::Signal);
		ASSERT_TRUE(m_dev->ExecuteCommandList(false));
		ASSERT_EQ(Assertions().size(), 1u);
		EXPECT_NE(Assertions()[0].find("Signal fence"), std::string::npos);
		EXPECT_TRUE(m_dev->IsDeviceLost());
	}

	TEST_F(DeviceTest, CreationFailuresAreReportedByName)
	{
		struct Case
		{
			D3D12StandIn::Fail fail;
			const char* text;
		};
		const Case cases[] = {
			{D3D12StandIn::Fail::CreateDevice, "D3D12: Failed to create device"},
			{D3D12StandIn::Fail::CreateQueue, "D3D12: Failed to create command queue"},
			{D3D12StandIn::Fail::CreateAllocator, "D3D12: CreateAllocator() failed with HRESULT"},
			{D3D12StandIn::Fail::CreateFence, "D3D12: Failed to create fence"},
			{D3D12StandIn::Fail::CreateCommandList, "D3D12: Failed to create command list"},
			{D3D12StandIn::Fail::CreateQueryHeap, "D3D12: CreateQueryHeap() for timestamp failed"},
		};
		for (const Case& c : cases)
		{
			D3D12StandIn::Reset();
			D3D12StandIn::FailNext(c.fail);
			testsupport::LogSink log;
			{
				// A local device in its own scope is gone before the live objects are counted, so
				// the zero also covers whatever a half-finished Create had made.
				GSDevice12 dev;
				EXPECT_FALSE(dev.Create(GSVSyncMode::FIFO, false)) << c.text;
				dev.Destroy();
			}
			EXPECT_NE((log.warnings() + log.info()).find(c.text), std::string::npos) << c.text;
			EXPECT_EQ(D3D12StandIn::LiveObjects(), 0u) << c.text;
		}
	}
} // namespace
