// The bridge's side of each vblank: the register snapshot, whether a vsync
// command is queued, and the timed screenshots and bursts.

#include "src/gs/QvGsBridge.h"
#include "common/ByteOrder.h"
#include "src/gs/Qvgs.h"
#include "src/gs/QvgsPacing.h"

#include "src/QvSettings.h"
#include "src/patches/QvPatchHooks.h"

#include "runtime/KW2Runtime.h"
#include "runtime/kernel/QvTimeline.h"
#include "runtime/vif/Vif1Worker.h"

#include "common/EnvironmentSwitches.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

// The game patches' wide-aspect state.
bool qvWideFrameActive();
void qvResetPacketsSincePresent();

namespace
{
	struct PresentSwitches
	{
		bool presentAll = envsw::firstCharIs("QV_GS_PRESENT_ALL", '1');
		bool blockOnQueue = envsw::firstCharIs("QV_GS_BLOCK", '1');
		// Above zero, a due timed shot arms a burst in place of a single screenshot, provided the
		// elapsed seconds lie within the two bounds below, both inclusive.
		int32_t burstCount = static_cast<int32_t>(envsw::integer("QV_SHOT_BURST", 0));
		int64_t burstFromSeconds = envsw::integer("QV_SHOT_BURST_FROM", 0);
		int64_t burstToSeconds = envsw::integer("QV_SHOT_BURST_TO", 1000000);
		int32_t burstPresentMode = static_cast<int32_t>(envsw::integer("QV_SHOT_BURST_PRESENT", 0));
		bool flickerFilter = envsw::firstCharIs("QV_FLICKER_FILTER", '1');
	};
	const PresentSwitches& presentSwitches()
	{
		// Built on the first call and kept: later changes to the environment have no effect.
		static const PresentSwitches s;
		return s;
	}

	// Present jobs queued on the VIF1 worker and not yet run, and the vblanks
	// that waited for one.
	std::atomic<int32_t> s_presentsInFlight{0};
	std::atomic<uint64_t> s_heldVblanks{0};

	// Present state: only the present step touches it, one vblank at a time.
	uint8_t s_lastPresentedDisplay[240] = {};
	// Forces the first present, since the zeroed copy above is no record of a real one.
	bool s_hasPresented = false;

	uint64_t reg(const GSPrivRegSet& r, size_t offset) { return ByteOrder::ReadLE64(reinterpret_cast<const uint8_t*>(&r) + offset); }

	void put(GSPrivRegSet& r, size_t offset, uint64_t v) { ByteOrder::WriteLE64(reinterpret_cast<uint8_t*>(&r) + offset, v); }

	// Stand in for SMODE1 and SYNCV while the guest's own registers read zero.
	constexpr uint64_t kDefaultSmode1 = 0x740834504ull;
	constexpr uint64_t kDefaultSyncv = 0xC7800601A01801ull;
	constexpr uint64_t kDbyShift = 43, kDbyMask = 0x7FF;
	constexpr uint64_t kDhShift = 44, kDhMask = 0x7FF;

	// Both circuits read the same buffer one line apart: show the same lines.
	bool mergesCircuits(uint64_t pmode, uint64_t dispfb1, uint64_t display1, uint64_t dispfb2, uint64_t display2)
	{
		// Both enable bits must be set; with one circuit off there is nothing to merge.
		if ((pmode & 3) != 3)
			return false;
		// The 43 bits below DBY must be equal. DBY itself may be the same or one line further down
		// in circuit 2: 0 and 1 pass, 0 and 2 or 1 and 0 do not.
		constexpr uint64_t lowFb = (uint64_t(1) << 43) - 1;
		if ((dispfb1 & lowFb) != (dispfb2 & lowFb))
			return false;
		const uint64_t dby1 = (dispfb1 >> kDbyShift) & kDbyMask, dby2 = (dispfb2 >> kDbyShift) & kDbyMask;
		if (dby2 != dby1 && dby2 != dby1 + 1)
			return false;
		// The display rectangles must agree in everything but DH, where circuit 1 may be one
		// larger: 448 against 447 passes, 447 against 448 does not.
		const uint64_t dhMask = kDhMask << kDhShift;
		if ((display1 & ~dhMask) != (display2 & ~dhMask))
			return false;
		const uint64_t dh1 = (display1 >> kDhShift) & kDhMask, dh2 = (display2 >> kDhShift) & kDhMask;
		return dh1 == dh2 || dh1 == dh2 + 1;
	}
} // namespace

void qvSnapshotDisplayRegisters(const QvBridgeState& state, GSPrivRegSet& out)
{
	uint64_t v[20] = {};
	if (state.runtime)
	{
		uint64_t* regs = state.runtime->memory.gsPrivRegisters();
		// Each register is read whole, but the twenty loads are separate, so a guest write between
		// them can show in the later ones only.
		for (int i = 0; i < 20; i++)
			v[i] = std::atomic_ref<uint64_t>(regs[i]).load(std::memory_order_relaxed);
	}
	put(out, 0x0000, v[0]);
	put(out, 0x0010, v[1] ? v[1] : kDefaultSmode1);
	put(out, 0x0020, v[2]);
	put(out, 0x0030, v[3]);
	put(out, 0x0040, v[4]);
	put(out, 0x0050, v[5]);
	put(out, 0x0060, v[6] ? v[6] : kDefaultSyncv);
	put(out, 0x0070, v[7]);
	put(out, 0x0080, v[8]);
	// Merging gives circuit 2 the DISPFB and DISPLAY of circuit 1, which removes the one-line
	// offset between them. The flicker filter switch keeps both as the guest set them.
	const bool merge = !presentSwitches().flickerFilter && mergesCircuits(v[0], v[7], v[8], v[9], v[10]);
	put(out, 0x0090, merge ? v[7] : v[9]);
	put(out, 0x00A0, merge ? v[8] : v[10]);
	put(out, 0x00B0, v[11]);
	put(out, 0x00C0, v[12]);
	put(out, 0x00D0, v[13]);
	put(out, 0x00E0, v[14]);
	put(out, 0x1000, v[15]);
	// The source array is packed, so its index does not follow the offset: element 16 is loaded
	// but has no place in the snapshot.
	put(out, 0x1010, v[17]);
	put(out, 0x1040, v[18]);
	put(out, 0x1080, v[19]);
}

void qvOnGsVsync(uint64_t, uint32_t field)
{
	QvBridgeState& state = qvBridgeState();
	uint8_t* rdram = state.runtime ? state.runtime->memory.rdram() : nullptr;
	if (rdram)
	{
		qvFrameTimingTick(rdram);
		qvPatchFrameTick(rdram, qvSettings());
	}
	// The field, wide flag and registers are fixed here, after the patch tick, because the present
	// runs later, when the guest may have changed them.
	auto job = std::make_unique<QvVsyncJob>();
	job->field = static_cast<int32_t>(field);
	job->wideFrame = qvWideFrameActive();
	qvSnapshotDisplayRegisters(state, job->registers);
	// A held present holds the frame loop as well: the vblank waits for the
	// last one's present. Else, once a present outlasts a vblank, the guest's
	// clock owes vblanks that come at once, each queues a present behind the
	// others, and the frame loop waits behind all of them at its next sync.
	if (presentSwitches().blockOnQueue)
	{
		int32_t inFlight = s_presentsInFlight.load();
		if (inFlight > 0)
			s_heldVblanks.fetch_add(1);
		while (inFlight > 0)
		{
			// Returns once the count differs from the value passed, which need not mean zero,
			// hence the reload and the loop.
			s_presentsInFlight.wait(inFlight);
			inFlight = s_presentsInFlight.load();
		}
	}
	// Counted before the job is queued, so that its decrement cannot come first. The released
	// pointer is owned again by qvPresentGsFrame.
	s_presentsInFlight.fetch_add(1);
	kw2RunAfterQueuedGif(qvRunQueuedPresent, job.release());
}

uint64_t qvHeldVblanks()
{
	return s_heldVblanks.load();
}

void qvRunQueuedPresent(void* job)
{
	// The destructor lowers the count on each way out, including a present that returns early;
	// otherwise a vblank waiting in qvOnGsVsync would never wake.
	struct Marks
	{
		Marks() { qvTimelineRecord(18, 0, 0, 0); }
		~Marks()
		{
			qvTimelineRecord(19, 0, 0, 0);
			s_presentsInFlight.fetch_sub(1);
			s_presentsInFlight.notify_all();
		}
	} marks;
	qvPresentGsFrame(static_cast<QvVsyncJob*>(job));
}

bool qvPresentGsFrame(QvVsyncJob* rawJob)
{
	// Taken over before the attached check, so that the early return frees the job too.
	std::unique_ptr<QvVsyncJob> job(rawJob);
	QvBridgeState& state = qvBridgeState();
	if (!state.attached.load())
		return false;
	{
		std::lock_guard lock(state.lock);
		if (state.resizePending)
		{
			qvgsResize(state.resizeWidth, state.resizeHeight);
			state.resizePending = false;
		}
	}
	std::memcpy(&state.registers, &job->registers, sizeof(GSPrivRegSet));
	const uint64_t frame = state.frameCounter.load();
	qvGsTraceVsync(state, job->field, frame);
	if (qvGsHashEnabled())
		qvGsHashLine(frame);

	const PresentSwitches& sw = presentSwitches();
	// The 240 bytes cover the registers at offsets 0x0000 to 0x00E0. Those from 0x1000 up are left
	// out, so a change in them alone does not call for a present.
	const bool displayChanged = !s_hasPresented || std::memcmp(&state.registers, s_lastPresentedDisplay, 240) != 0;
	bool presented = false;
	// A vblank with no new packets and the same display registers would show the same picture, so
	// it is skipped unless presentAll is set.
	if (sw.presentAll || !s_hasPresented || qvPacketsSincePresent() > 0 || displayChanged)
	{
		if (sw.blockOnQueue)
		{
			qvgsVsync(static_cast<uint32_t>(job->field), displayChanged, job->wideFrame);
			presented = true;
		}
		else
			presented = qvgsVsyncNonBlocking(static_cast<uint32_t>(job->field), displayChanged, job->wideFrame);
	}
	// When the non-blocking call declines, the packet count and the saved registers stay as they
	// are, so the next vblank still sees the change and tries again.
	if (presented)
	{
		qvResetPacketsSincePresent();
		std::memcpy(s_lastPresentedDisplay, &state.registers, 240);
		s_hasPresented = true;
		state.presentSequence++;
	}

	if (state.burstActive)
	{
		const GSPrivRegSet& r = state.registers;
		state.vblankRecords.push_back({static_cast<int64_t>(frame), job->field, presented ? 1 : 0,
			static_cast<int64_t>(state.presentSequence), qvgsSteadyNs() - state.startTimeNs,
			static_cast<int64_t>(reg(r, 0x00)), static_cast<int64_t>(reg(r, 0x20)), static_cast<int64_t>(reg(r, 0x70)),
			static_cast<int64_t>(reg(r, 0x80)), static_cast<int64_t>(reg(r, 0x90)), static_cast<int64_t>(reg(r, 0xA0))});
		qvWriteGsDebugDump(state);
	}
	// Raised only after the trace, hash and burst record, so that all three carry the same number
	// for this vblank.
	state.frameCounter.fetch_add(1);
	qvPrintGsDebug(state);

	if (const std::optional<int64_t> due = qvTimedShotDue(state))
	{
		const int64_t elapsed = *due;
		if (sw.burstCount <= 0)
			qvTakeGsScreenshot(state, elapsed);
		else if (!state.burstActive && sw.burstFromSeconds <= elapsed && elapsed <= sw.burstToSeconds)
		{
			int32_t w = 0, h = 0;
			// The burst's size is -1 x -1 in mode 2, the window size or 1280 x 896 in mode 1, and
			// 0 x 0 in other modes.
			if (sw.burstPresentMode == 2)
				w = h = -1;
			else if (sw.burstPresentMode == 1)
			{
				w = 1280;
				h = 896;
				if (auto size = envsw::size("QV_WINDOW_SIZE"))
				{
					w = size->first;
					h = size->second;
				}
			}
			// Records of an earlier burst must go before burstActive lets the next vblank append
			// new ones.
			state.vblankRecords.clear();
			state.burstActive = true;
			qvgsBurstArm(sw.burstCount, w, h);
		}
	}
	return presented;
}

std::optional<int64_t> qvTimedShotDue(QvBridgeState& state)
{
	if (state.shotDirectory.empty())
		return std::nullopt;
	const int64_t now = qvgsSteadyNs();
	if (now < state.nextShotTimeNs)
		return std::nullopt;
	// Asking uses up the shot, so call this once per vblank. The next is timed from now, not from
	// when this one was due: with an interval of 10 s, a shot due at 10 s but seen at 12 s puts
	// the next at 22 s, with no catching up.
	state.nextShotTimeNs = now + static_cast<int64_t>(state.shotIntervalSeconds) * 1'000'000'000;
	return (now - state.startTimeNs) / 1'000'000'000;
}

std::string qvTimedShotPath(const QvBridgeState& state, const char* prefix, uint32_t shot, int64_t seconds, uint64_t frame)
{
	char name[96];
	// For example, prefix "shot", shot 7, 12 seconds and frame 720 give "/shot_007_t12s_f720.png".
	std::snprintf(name, sizeof(name), "/%s_%03u_t%llds_f%llu.png", prefix, shot, static_cast<long long>(seconds),
		static_cast<unsigned long long>(frame));
	return state.shotDirectory + name;
}
