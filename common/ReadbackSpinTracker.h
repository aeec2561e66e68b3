#pragma once
// Predicts how long the Vulkan device should keep the GPU busy after a
// command buffer so that a readback the game asks for soon does not find the
// GPU gone idle. It remembers the last three frames' command buffers and
// readbacks and models the coming frame on the one that matches best.

#include <array>
#include <cstdint>
#include <vector>

class ReadbackSpinTracker
{
public:
	struct Entry
	{
		int64_t size; // work amount, or -1 for a readback marker
		uint32_t begin; // GPU times, low 32 bits of nanoseconds; 0 until recorded
		uint32_t end;
	};

	struct Submission
	{
		uint32_t id;
		uint32_t spin;
	};

	Submission StartCommandBuffer(int64_t size);
	void MarkReadback();
	void NextFrame();
	void RecordWaitTimes(uint32_t id, uint32_t begin, uint32_t end);
	void UpdateSpinEstimate(uint32_t spin, uint32_t begin, uint32_t end);

	double GetRatio() const { return m_ratio; }
	uint32_t GetCurrentFrame() const { return m_current_frame; }
	uint32_t GetMatchedFrame() const { return m_matched_frame; }
	uint32_t GetCursor() const { return m_cursor; }
	const std::vector<Entry>& GetFrame(uint32_t index) const { return m_frames[index]; }

	// How alike frame b is to frame a; higher is more alike.
	static int32_t Similarity(const std::vector<Entry>& a, const std::vector<Entry>& b);

private:
	const Entry* NextCommandBuffer(uint32_t frame, uint32_t position) const;

	double m_ratio = 0.0;
	double m_duration_sum = 0.0;
	double m_spin_sum = 0.0;
	std::array<std::vector<Entry>, 3> m_frames;
	uint32_t m_current_frame = 0;
	uint32_t m_matched_frame = 0;
	uint32_t m_cursor = 0;
};
