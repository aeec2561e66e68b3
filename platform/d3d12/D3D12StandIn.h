#pragma once
// What tests set and read of the Direct3D 12 stand-in.

#include "platform/d3d12/D3D12MemAlloc.h"

#include <map>
#include <string>
#include <vector>

namespace D3D12StandIn
{
	struct Config
	{
		bool unified_memory = true;
		bool enhanced_barriers = false;
		// Highest shader model the driver answers for; 0 refuses every query.
		UINT shader_model = 0x65;
		bool rasterizer_ordered_views = true;
		bool bc_formats = true;
		UINT64 timestamp_frequency = 1000000000;
	};
	void SetConfig(const Config& config);
	Config GetConfig();

	// Failures of the next calls of one kind.
	enum class Fail
	{
		CreateDevice,
		CreateQueue,
		CreateAllocator,
		CreateFence,
		CreateCommandAllocator,
		CreateCommandList,
		CreateDescriptorHeap,
		CreateQueryHeap,
		CreateResource,
		CreateRootSignature,
		CreatePipeline,
		GetCachedBlob,
		Map,
		Close,
		Signal,
		Count
	};
	void FailNext(Fail what, UINT times = 1);

	// Cached pipeline blobs carry this number; a blob from another refuses to load.
	void SetDriverVersion(UINT version);
	// Pipelines created so far, and how many of them came from a cached blob.
	struct PipelineCounts
	{
		UINT created;
		UINT from_cache;
	};
	PipelineCounts TakePipelineCounts();
	// The description a pipeline was made from (without its cached blob).
	D3D12_GRAPHICS_PIPELINE_STATE_DESC PipelineDesc(ID3D12PipelineState* pipeline);

	// While held, fences keep their value instead of completing at once.
	void HoldFences(bool hold);
	// Fences reach every value signalled so far.
	void ReleaseFences();

	// Fence waits that had to sleep on an event, since the last call.
	UINT TakeEventWaits();

	// Everything the state tracker found wrong since the last call.
	std::vector<std::string> TakeErrors();

	// Commands executed since the last call, one line each ("CopyBufferRegion", ...).
	std::vector<std::string> TakeExecuted();

	// What a draw received as it was recorded: per root parameter of the bound
	// signature, the resource behind each descriptor of its table (null where
	// the descriptor holds no view), each sampler description of a sampler
	// table, the bytes a constant-buffer address points at (up to 512, or
	// the end of its buffer), the root constants and root view addresses; the
	// input views, topology, viewports, scissors, blend factor and stencil
	// reference last set; and the draw's own arguments.
	struct DrawRecord
	{
		std::string name;
		ID3D12RootSignature* root_signature = nullptr;
		ID3D12PipelineState* pipeline = nullptr;
		std::map<UINT, std::vector<ID3D12Resource*>> views;
		std::map<UINT, std::vector<D3D12_SAMPLER_DESC>> samplers;
		std::map<UINT, std::vector<uint8_t>> constants;
		std::map<UINT, std::vector<UINT>> root_constants;
		std::map<UINT, D3D12_GPU_VIRTUAL_ADDRESS> root_views;
		D3D12_VERTEX_BUFFER_VIEW vertex_buffer{};
		D3D12_INDEX_BUFFER_VIEW index_buffer{};
		D3D_PRIMITIVE_TOPOLOGY topology{};
		std::vector<D3D12_VIEWPORT> viewports;
		std::vector<D3D12_RECT> scissors;
		float blend_factor[4] = {};
		UINT stencil_ref = 0;
		bool indexed = false;
		// Vertices or indices, and the first of them.
		UINT count = 0, instances = 0, first = 0;
		int32_t base_vertex = 0;
	};
	// The draws recorded since the last call, in recording order, while kept.
	void KeepDraws(bool keep);
	std::vector<DrawRecord> TakeDraws();
	// The bytes of a live buffer from a GPU address on, up to size or its end.
	std::vector<uint8_t> ReadBuffer(D3D12_GPU_VIRTUAL_ADDRESS address, size_t size);

	// Live stand-in objects, for leak checks.
	size_t LiveObjects();

	void Reset();
} // namespace D3D12StandIn
