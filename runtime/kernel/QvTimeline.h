#pragma once
// The timeline recorder: events with three values each, written as CSV.

#include <cstdint>
#include <iterator>

// The scheduler's timeline events and their numbers in the recorder's table.
enum class QvTimelineEventId : uint32_t
{
	VBLANK = 0,
	SLEEP_B = 1,
	SLEEP_E = 2,
	DMAC_IRQ = 7,
	INV_B = 8,
	INV_E = 9,
};

struct QvTimelineEventName
{
	const char* event;
	const char* lane;
};

// The recorder's fixed event table; events numbered from its size on are skipped.
constexpr QvTimelineEventName qvTimelineEventNames[] = {
	{"VBLANK", "EE"},
	{"SLEEP_B", "EE"},
	{"SLEEP_E", "EE"},
	{"BARRIER_B", "EE"},
	{"BARRIER_E", "EE"},
	{"APPLY_B", "EE"},
	{"APPLY_E", "EE"},
	{"DMAC_IRQ", "EE"},
	{"INV_B", "EE"},
	{"INV_E", "EE"},
	{"D1_KICK", "EE"},
	{"CHCR_BUSY", "EE"},
	{"CHCR_IDLE", "EE"},
	{"G_ENTER", "EE"},
	{"G_EXIT", "EE"},
	{"JOB_B", "WORKER"},
	{"JOB_E", "WORKER"},
	{"DONE_POST", "WORKER"},
	{"VSYNC_B", "WORKER"},
	{"VSYNC_E", "WORKER"},
	{"GS_THROTTLE_B", "WORKER"},
	{"GS_THROTTLE_E", "WORKER"},
	{"GS_RING_B", "WORKER"},
	{"GS_RING_E", "WORKER"},
	{"GS_IDLE_B", "GS"},
	{"GS_IDLE_E", "GS"},
	{"GS_VSYNC_B", "GS"},
	{"GS_VSYNC_E", "GS"},
	{"GS_QUEUED", "WORKER"},
	{"IOP_B", "OTHER"},
	{"IOP_E", "OTHER"},
};
static_assert(std::size(qvTimelineEventNames) == 31);

// Records one event when timeline recording is on and the clock lies in
// its window; the first call after the window writes the CSV. Lock-free.
void qvTimelineRecord(uint32_t event, uint32_t a, uint32_t b, uint32_t c);

inline void eeTimeline(QvTimelineEventId event, uint32_t a, uint32_t b, uint32_t c)
{
	qvTimelineRecord(static_cast<uint32_t>(event), a, b, c);
}
