#pragma once
// The vector-ISA choice the pipeline follows, filled once at start-up before
// any pipeline object exists.

struct GSProcessorFeatures
{
	int vectorIsa = 0; // 0 sse4, 1 avx, 2 avx2
	bool hasFMA = false;
};

GSProcessorFeatures& GetGSProcessorFeatures();
