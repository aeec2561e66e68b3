// Fixed heaps hand out the lowest free slot, the linear heaps fill up to
// their end exactly, and a sampler is copied once per frame heap.

#include "tests/GS/Renderers/DX12/D3D12Fixture.h"

namespace
{
	using d3d12test::Assertions;
	using d3d12test::DeviceTest;

	TEST_F(DeviceTest, FixedHeapGivesLowestFreeSlotAndReportsExhaustion)
	{
		Open();
		D3D12DescriptorHeapManager m;
		ASSERT_TRUE(m.Create(m_dev->GetDevice(), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 1024, false));
		std::vector<D3D12DescriptorHandle> h(1024);
		for (u32 i = 0; i < 1024; i++)
		{
			ASSERT_TRUE(m.Allocate(&h[i]));
			ASSERT_EQ(h[i].index, i);
			EXPECT_EQ(h[i].gpu, 0u);
			EXPECT_EQ(h[i].cpu, h[0].cpu + u64(i) * m.GetDescriptorIncrementSize());
		}
		D3D12DescriptorHandle extra;
		EXPECT_FALSE(m.Allocate(&extra));
		ASSERT_EQ(Assertions().size(), 1u);
		EXPECT_NE(Assertions()[0].find("Out of fixed descriptors"), std::string::npos);

		m.Free(&h[5]);
		EXPECT_FALSE(h[5]);
		// Freeing an empty handle must change nothing: the next allocation still returns slot 5.
		D3D12DescriptorHandle empty;
		m.Free(&empty);
		ASSERT_TRUE(m.Allocate(&extra));
		EXPECT_EQ(extra.index, 5u);

		// Destroy then Create starts with every slot free again.
		m.Destroy();
		ASSERT_TRUE(m.Create(m_dev->GetDevice(), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 2048, false));
		ASSERT_TRUE(m.Allocate(&extra));
		EXPECT_EQ(extra.index, 0u);
	}

	TEST_F(DeviceTest, LinearHeapFillsExactlyToItsEnd)
	{
		Open();
		D3D12DescriptorAllocator a;
		ASSERT_TRUE(a.Create(m_dev->GetDevice(), D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, 2048));
		D3D12DescriptorHandle h;
		ASSERT_TRUE(a.Allocate(2000, &h));
		EXPECT_EQ(h.index, 0u);
		// 2000 + 48 = 2048 uses up the heap, so a request for one more fails until Reset.
		ASSERT_TRUE(a.Allocate(48, &h));
		EXPECT_EQ(h.index, 2000u);
		EXPECT_NE(h.gpu, 0u);
		EXPECT_FALSE(a.Allocate(1, &h));
		a.Reset();
		EXPECT_TRUE(a.Allocate(2048, &h));
	}

	TEST_F(DeviceTest, SamplerIsCopiedOncePerFrameHeap)
	{
		Open();
		D3D12DescriptorHandle sampler;
		ASSERT_TRUE(m_dev->GetSamplerHeapManager().Allocate(&sampler));
		D3D12_SAMPLER_DESC desc{};
		desc.Filter = 0x15;
		desc.MaxLOD = 0.25f;
		m_dev->GetDevice()->CreateSampler(&desc, sampler.Cpu());

		D3D12SamplerAllocator& frame = m_dev->GetCurrentFrameResources().sampler_allocator;
		// Opening the device may already have used slots, so the check is on the growth.
		const u32 before = frame.GetCurrentOffset();
		D3D12DescriptorHandle a, b;
		ASSERT_TRUE(LookupSamplerGroup(frame, &a, sampler));
		ASSERT_TRUE(LookupSamplerGroup(frame, &b, sampler));
		EXPECT_EQ(a, b);
		EXPECT_EQ(frame.GetCurrentOffset(), before + 1);
		EXPECT_EQ(0, std::memcmp(reinterpret_cast<const void*>(a.cpu), &desc, sizeof(desc)));
	}
} // namespace
