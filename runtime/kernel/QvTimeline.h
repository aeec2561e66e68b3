#pragma once
// The timeline recorder: a dense, lock-free trace of scheduler, worker and GS
// events inside one window of wall-clock time, written once as CSV.

#include <cstdint>
#include <iterator>
#include <string>

// The scheduler's timeline events and their numbers in the recorder's table.
enum class QvTimelineEventKind : uint32_t
{
	VBLANK = 0,
	SLEEP_B = 1,
	SLEEP_E = 2,
	DMAC_IRQ = 7,
	INV_B = 8,
	INV_E = 9,
	G_ENTER = 13,
	G_EXIT = 14,
};

struct QvTimelineEventName
{
	const char* event;
	const char* lane;
};

// The recorder's fixed event table; kinds numbered from its size on are
// stored and counted but get no row.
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

// One slot of the recorder's array.
struct QvTimelineEvent
{
	uint64_t t_ns;
	uint32_t a;
	uint32_t b;
	uint32_t c;
	uint16_t kind;
	uint16_t zero;
};
static_assert(sizeof(QvTimelineEvent) == 24);

// Records one event while the window is open; the first call after it
// closes hands the CSV to a writer thread. Lock-free and allocation-free.
void qvTimelineRecord(uint16_t kind, uint32_t a, uint32_t b, uint32_t c);

// The GS bridge's callback: codes 1..9 map to GS_IDLE_B .. GS_QUEUED.
void qvTimelineGsCallback(int code, uint32_t value);

// True while recording is possible (a relaxed read, for callers that test
// before doing other work).
bool qvTimelineEnabled();

// Arms the recorder from QV_TIMELINE, QV_TL_START and QV_TL_END, once per
// process; true when it is armed.
bool qvTimelineArmFromEnvironment();

inline void eeTimeline(QvTimelineEventKind event, uint32_t a, uint32_t b, uint32_t c)
{
	qvTimelineRecord(static_cast<uint16_t>(event), a, b, c);
}

// Tests: arm with explicit values, a clock of their own (nanoseconds; null
// restores the steady clock), a smaller capacity, waiting for the writer,
// and a full reset.
using QvTimelineClock = uint64_t (*)();
bool qvTimelineArmForTesting(const std::string& path, double startSeconds, double endSeconds, uint64_t capacity);
void qvTimelineSetClockForTesting(QvTimelineClock clock);
void qvTimelineWaitForWriterForTesting();
void qvTimelineResetForTesting();
