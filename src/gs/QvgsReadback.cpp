// Pixels out of the renderer for other threads: readbacks and burst captures.

#include "src/gs/QvgsCore.h"

#include "GS/Renderers/Common/GS.h"
#include "GS/Renderers/Common/GSDevice.h"
#include "GS/Renderers/Common/GSRenderer.h"

#include "runtime/gs/GSRasterBackend.h"

#include "common/Log.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace
{
	// Copies pictures out of the renderer on the GS thread and hands them to other threads. A
	// single readback travels as a pointer through the command ring while the caller waits. A
	// burst is armed with a count, filled on the GS thread either from snapshots or from the
	// present hook, and collected later by a take. The frames and their byte count are guarded by
	// s_burstLock, while the pending count and the requested size are atomics that can be tested
	// without it.
	std::mutex s_burstLock;
	std::vector<QvgsBurstFrame> s_burstFrames; // under s_burstLock
	// Frames still to come, lowered for failed and dropped frames too, so that a burst always runs
	// out.
	std::atomic<int32_t> s_burstPending{0};
	// The width also selects the mode: below 0 frames come from the present hook, at 0 the current
	// output is taken at its own size, and above 0 a snapshot is made if the height is positive
	// too.
	std::atomic<int32_t> s_burstWidth{0};
	std::atomic<int32_t> s_burstHeight{0};
	// What an untaken burst may hold; frames past it are dropped, still
	// counted against the burst, so a consumer that falls behind or never
	// comes cannot exhaust memory.
	constexpr size_t kMaxHeldBytes = size_t(256) << 20;
	size_t s_heldBytes = 0;     // under s_burstLock
	bool s_dropReported = false; // under s_burstLock

	// Under s_burstLock.
	void appendFrame(QvgsBurstFrame&& f)
	{
		const size_t bytes = f.pixels.size();
		// A 1920 by 1080 frame is 8,294,400 bytes, so 32 of them fit in the limit and the 33rd is
		// dropped.
		if (s_heldBytes + bytes > kMaxHeldBytes)
		{
			// Reported once for each armed burst; qvgsBurstArm clears the mark.
			if (!s_dropReported)
			{
				s_dropReported = true;
				qvgsLog(1, "burst frames are not being taken: frames past 256 MiB held are dropped");
			}
			return;
		}
		s_heldBytes += bytes;
		s_burstFrames.push_back(std::move(f));
	}

	// The renderer's view of the display circuits at this frame.
	void describeFrame(QvgsBurstFrame& f)
	{
		// With no renderer the frame keeps its defaults, such as -1 for the countdown.
		if (!g_gs_renderer)
			return;
		const GSRenderer& r = *g_gs_renderer;
		f.scanMaskCountdown = r.scanmaskUsed;
		const GSDisplayCircuit& c1 = r.displayCircuits.circuits[0];
		const GSDisplayCircuit& c2 = r.displayCircuits.circuits[1];
		f.fbTop1 = c1.framebufferRect.top;
		f.fbBottom1 = c1.framebufferRect.bottom;
		f.fbTop2 = c2.framebufferRect.top;
		f.fbBottom2 = c2.framebufferRect.bottom;
		f.displayTop1 = c1.displayRect.top;
		f.displayBottom1 = c1.displayRect.bottom;
		f.displayTop2 = c2.displayRect.top;
		f.displayBottom2 = c2.displayRect.bottom;
		const bool moved1 = c1.framebufferOffset[1] != c1.prevFramebufferOffset[1];
		const bool moved2 = c2.framebufferOffset[1] != c2.prevFramebufferOffset[1];
		// True only when exactly one of the two circuits changed its offset since the previous
		// frame; both moving together does not count.
		f.fieldOffsetFlip = moved1 != moved2;
		// The texture-cache listing stays empty until a hardware texture cache exists.
	}

	// A size asked for beyond this many pixels is scaled down, its aspect kept,
	// so that one picture stays within 64 MiB whatever a setting asks.
	constexpr uint64_t kMaxCapturePixels = uint64_t(4096) * 4096;

	// Both sides must be at least 1, which captureOrThrow checks first. 16384 by 8192 is eight
	// times the limit, so each side shrinks by the square root of 8, to 5792 by 2896.
	void boundCaptureSize(int32_t& width, int32_t& height)
	{
		const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
		if (pixels <= kMaxCapturePixels)
			return;
		const double shrink = std::sqrt(static_cast<double>(kMaxCapturePixels) / static_cast<double>(pixels));
		// The small addend keeps a product that rounding left just under a whole number from
		// losing a pixel, and the lower bound keeps a very thin picture from vanishing.
		int64_t w = std::max<int64_t>(1, static_cast<int64_t>(width * shrink + 1e-6));
		int64_t h = std::max<int64_t>(1, static_cast<int64_t>(height * shrink + 1e-6));
		// Raising a side to 1 can leave the area too large, so the longer side is shaved until it
		// fits.
		while (static_cast<uint64_t>(w * h) > kMaxCapturePixels)
			(w >= h ? w : h)--;
		width = static_cast<int32_t>(w);
		height = static_cast<int32_t>(h);
	}

	bool captureOrThrow(int32_t width, int32_t height, std::vector<uint32_t>& pixels, uint32_t& w, uint32_t& h)
	{
		bool ok;
		if (width >= 1 && height >= 1)
		{
			boundCaptureSize(width, height);
			ok = GSSaveSnapshotToMemory(static_cast<u32>(width), static_cast<u32>(height), true, false, &w, &h, &pixels);
		}
		else
			ok = qvgsReadCurrentOutput(pixels, w, h);
		// A picture without area counts as a failure, so callers need not test for it.
		return ok && w != 0 && h != 0;
	}

	// The GS thread goes on when the memory for a picture cannot be had.
	bool capture(int32_t width, int32_t height, std::vector<uint32_t>& pixels, uint32_t& w, uint32_t& h)
	{
		w = h = 0;
		try
		{
			if (captureOrThrow(width, height, pixels, w, h))
				return true;
		}
		catch (const std::bad_alloc&)
		{
			qvgsLog(1, "a read-back failed: out of memory");
		}
		w = h = 0;
		// Swapping with an empty vector gives the memory back, where clear would keep the
		// capacity.
		std::vector<uint32_t>().swap(pixels);
		return false;
	}

	void presentCaptureOff()
	{
		qvgsRunOnGsThread([] { qvSetPresentCapture(nullptr); });
	}
} // namespace

bool qvgsReadCurrentOutput(std::vector<uint32_t>& pixels, uint32_t& width, uint32_t& height)
{
	if (!g_gs_device)
		return false;
	GSTexture* tex = g_gs_device->GetCurrent();
	// The copy below assumes 4 bytes a pixel, so other formats are refused.
	if (!tex || tex->GetFormat() != GSTexture::Format::Color)
		return false;
	const int w = tex->GetWidth(), h = tex->GetHeight();
	if (w <= 0 || h <= 0)
		return false;
	std::unique_ptr<GSDownloadTexture> dl(
		g_gs_device->CreateDownloadTexture(static_cast<u32>(w), static_cast<u32>(h), GSTexture::Format::Color));
	if (!dl)
		return false;
	const GSRect rc(0, 0, w, h);
	dl->CopyFromTexture(rc, tex, rc, 0, true);
	dl->Flush();
	if (!dl->Map(rc))
		return false;
	pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
	const size_t row = static_cast<size_t>(w) * 4;
	const u8* src = dl->GetMapPointer();
	// The mapped rows may be padded. The result never is, so with a wider pitch each row is copied
	// by itself and the padding left behind.
	if (dl->GetMapPitch() == row)
		std::memcpy(pixels.data(), src, row * static_cast<size_t>(h));
	else
		for (int y = 0; y < h; y++)
			std::memcpy(pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(w),
				src + static_cast<size_t>(y) * dl->GetMapPitch(), row);
	dl->Unmap();
	// The size is written only on success; capture zeroes it beforehand for the failing returns.
	width = static_cast<uint32_t>(w);
	height = static_cast<uint32_t>(h);
	return true;
}

void qvgsServeReadback(QvgsReadbackRequest& r)
{
	std::vector<uint32_t> pixels;
	uint32_t w = 0, h = 0;
	r.ok = capture(r.width, r.height, pixels, w, h);
	if (r.ok)
	{
		// The exception must not leave this function, or the request would never be completed and
		// its waiter would wait for good.
		try
		{
			r.pixels->resize(static_cast<size_t>(w) * h * 4);
		}
		catch (const std::bad_alloc&)
		{
			qvgsLog(1, "a read-back failed: out of memory");
			r.ok = false;
		}
	}
	if (r.ok)
	{
		std::memcpy(r.pixels->data(), pixels.data(), r.pixels->size());
		*r.outWidth = w;
		*r.outHeight = h;
	}
	else
	{
		// A failed readback hands back an empty vector and a zero size, not the caller's old
		// contents.
		std::vector<uint8_t>().swap(*r.pixels);
		*r.outWidth = 0;
		*r.outHeight = 0;
	}
	// This has to be the last use of the request: once done is set, the waiter may return and its
	// stack record is gone.
	qvgsCompleteRequest(r.done);
}

bool qvgsLocalToHost(std::vector<uint8_t>& memory, GSTransferSetup& setup)
{
	if (!qvgsIsOpen())
		return false;
	bool open = false;
	// The lambda writes to the caller's variables by reference, so it must have finished by the
	// time this call returns.
	qvgsRunOnGsThread([&] {
		GSRenderer* r = g_gs_renderer.get();
		// An XDIR of 1 is a local-to-host transfer; with another direction memory and setup stay
		// untouched.
		if (!r || r->env.TRXDIR.XDIR != 1)
			return;
		// Drawing still queued has to land before the rectangle is written back, and the
		// write-back has to come before the copy of local memory.
		r->Flush(DOWNLOADFIFO);
		const GSTransferState& t = r->transfer;
		// The hardware renderer's targets and the software renderer's
		// pending rows over the rectangle reach local memory.
		r->InvalidateLocalMem(t.bitbltbuf, t.rect, false);
		// The whole of local memory is copied, not just the rectangle, since the registers below
		// address it from its start.
		memory.assign(r->mem.memory, r->mem.memory + GSLocalMemory::Size);
		setup.sbp = static_cast<uint32_t>(t.bitbltbuf.SBP);
		setup.sbw = static_cast<uint8_t>(t.bitbltbuf.SBW);
		setup.spsm = static_cast<uint8_t>(t.bitbltbuf.SPSM);
		setup.dbp = static_cast<uint32_t>(t.bitbltbuf.DBP);
		setup.dbw = static_cast<uint8_t>(t.bitbltbuf.DBW);
		setup.dpsm = static_cast<uint8_t>(t.bitbltbuf.DPSM);
		setup.ssax = static_cast<uint16_t>(t.trxpos.SSAX);
		setup.ssay = static_cast<uint16_t>(t.trxpos.SSAY);
		setup.dsax = static_cast<uint16_t>(t.trxpos.DSAX);
		setup.dsay = static_cast<uint16_t>(t.trxpos.DSAY);
		// DIRY goes to bit 0 and DIRX to bit 1, so DIRX 1 with DIRY 0 gives 2.
		setup.dir = static_cast<uint8_t>(t.trxpos.DIRY | t.trxpos.DIRX << 1);
		setup.rrw = static_cast<uint16_t>(t.trxreg.RRW);
		setup.rrh = static_cast<uint16_t>(t.trxreg.RRH);
		setup.xdir = 1;
		// The host has read it: the transfer is over.
		r->env.TRXDIR.XDIR = 3;
		open = true;
	});
	return open;
}

bool qvgsReadback(std::vector<uint8_t>* pixels, uint32_t* width, uint32_t* height, int32_t requestWidth, int32_t requestHeight)
{
	if (!qvgsIsOpen())
		return false;
	QvgsReadbackRequest request;
	request.pixels = pixels;
	request.outWidth = width;
	request.outHeight = height;
	request.width = requestWidth;
	request.height = requestHeight;
	// The GS thread serves itself here: waiting for a packet that only it can consume would never
	// end.
	if (qvgsOnGsThread())
	{
		qvgsServeReadback(request);
		return request.ok;
	}
	// Only the pointer goes into the ring, so the record must stay alive until the wait below is
	// over.
	QvgsReadbackRequest* p = &request;
	// A refused packet means the GS thread never learns of the record, so returning without a wait
	// is possible.
	if (!qvgsPushPacket(static_cast<uint32_t>(QvgsPacketKind::Readback), 0, 0, &p, sizeof(p)))
		return false;
	qvgsWaitRequest(request.done);
	return request.ok;
}

int32_t qvgsBurstWidth()
{
	return s_burstWidth.load();
}

int32_t qvgsBurstPending()
{
	return s_burstPending.load();
}

void qvgsBurstArm(int32_t count, int32_t width, int32_t height)
{
	{
		std::lock_guard lock(s_burstLock);
		s_burstFrames.clear();
		s_heldBytes = 0;
		s_dropReported = false;
		s_burstWidth.store(width);
		s_burstHeight.store(height);
		// Stored after the size, so that a thread seeing the new count also sees the size that
		// goes with it.
		s_burstPending.store(std::max(count, 0));
	}
	if (width < 0 && count > 0)
	{
		bool hooked = false;
		// Runs with s_burstLock released, because a present on the GS thread takes that lock in
		// qvgsBurstPresentFrame and the two threads could block each other.
		qvgsRunOnGsThread([&hooked] { hooked = qvSetPresentCapture(qvgsBurstPresentFrame); });
		if (!hooked)
		{
			// Nothing would ever fill the burst: cancel it rather than leave it pending.
			s_burstPending.store(0);
			qvgsLog(1, "present-mode burst cancelled: the device has no back-buffer capture");
		}
	}
}

void qvgsBurstCaptureFrame(int32_t field)
{
	QvgsBurstFrame f;
	f.field = field;
	f.frame = qvgsDoneVsyncs();
	describeFrame(f);
	std::vector<uint32_t> pixels;
	uint32_t w = 0, h = 0;
	// The slow capture runs before the lock is taken, so it does not hold up a thread collecting
	// frames.
	const bool counted = capture(s_burstWidth.load(), s_burstHeight.load(), pixels, w, h);
	bool kept = false;
	if (counted)
	{
		f.width = w;
		f.height = h;
		try
		{
			f.pixels.resize(static_cast<size_t>(w) * h * 4);
			std::memcpy(f.pixels.data(), pixels.data(), f.pixels.size());
			kept = true;
		}
		catch (const std::bad_alloc&)
		{
			qvgsLog(1, "a burst frame was dropped: out of memory");
		}
	}
	std::lock_guard lock(s_burstLock);
	if (kept)
		appendFrame(std::move(f));
	// Lowered after the frame is stored, so a taker that sees 0 finds the last frame in the list.
	s_burstPending.fetch_sub(1);
}

void qvgsBurstPresentFrame(const uint8_t* pixels, int32_t width, int32_t height)
{
	// The hook stays installed until a take removes it, so presents after the last wanted frame
	// still arrive and are ignored.
	if (s_burstPending.load() <= 0 || width <= 0 || height <= 0)
		return;
	QvgsBurstFrame f;
	f.field = static_cast<int32_t>(qvgsLastField());
	f.frame = qvgsDoneVsyncs() + 1;
	describeFrame(f);
	f.width = static_cast<uint32_t>(width);
	f.height = static_cast<uint32_t>(height);
	bool kept = true;
	try
	{
		// Expects rows without padding, 4 bytes a pixel, and copies them.
		f.pixels.assign(pixels, pixels + static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
	}
	catch (const std::bad_alloc&)
	{
		kept = false;
		qvgsLog(1, "a burst frame was dropped: out of memory");
	}
	std::lock_guard lock(s_burstLock);
	if (kept)
		appendFrame(std::move(f));
	s_burstPending.fetch_sub(1);
}

bool qvgsBurstTake(std::vector<QvgsBurstFrame>& frames)
{
	if (s_burstPending.load() > 0)
		return false;
	// The hook is removed before s_burstLock is taken, for the same reason as in qvgsBurstArm.
	if (s_burstWidth.load() < 0)
		presentCaptureOff();
	std::lock_guard lock(s_burstLock);
	frames = std::move(s_burstFrames);
	// A moved-from vector has no guaranteed contents, so it is emptied explicitly.
	s_burstFrames.clear();
	s_heldBytes = 0;
	return true;
}

bool qvgsBurstTakeReady(std::vector<QvgsBurstFrame>& frames)
{
	// Read before the frames are moved out: a last frame arriving in between is then returned with
	// false, and the next call answers true. The other order could report completion with a frame
	// left behind.
	const bool complete = s_burstPending.load() <= 0;
	if (complete && s_burstWidth.load() < 0)
		presentCaptureOff();
	std::lock_guard lock(s_burstLock);
	frames = std::move(s_burstFrames);
	s_burstFrames.clear();
	// Taking frames frees the byte budget, so a burst collected as it runs can exceed 256 MiB in
	// total.
	s_heldBytes = 0;
	return complete;
}

size_t qvgsBurstHeldFrames()
{
	std::lock_guard lock(s_burstLock);
	return s_burstFrames.size();
}
