// The two 8-quadword FIFOs.
#include "ipu/IpuState.h"

namespace
{
	// Keeps both FIFOs as rings of 32 words, in which a quadword advances a position by 4 and the
	// mask 31 wraps it. The input FIFO counts its quadwords in count, while the output FIFO's fill
	// level lives in the OFC field of IPU_CTRL. FIFO traffic also drives the other units: input
	// written by the host wakes a busy command, a low input FIFO wakes IPU1 if it is parked on its
	// wait marker, and new output schedules IPU0.
	bool Ipu1WaitsForRoom()
	{
		return (g_ipu.ipu1.chcr & 0x100) && g_ipu.sched.delay[kIpuEventIpu1] == kIpu1WaitMarker;
	}

	// Copies n quadwords (at most eight) into a ring at position, one quadword
	// at a time: a sized copy of so few bytes costs more to start than to run.
	void CopyIn(uint32_t* ring, int32_t position, const void* source, uint32_t n)
	{
		const uint8_t* s = static_cast<const uint8_t*>(source);
		for (uint32_t i = 0; i < n; i++)
			std::memcpy(ring + ((position + 4 * static_cast<int32_t>(i)) & 31), s + 16 * i, 16);
	}

	void CopyOut(const uint32_t* ring, int32_t position, void* destination, uint32_t n)
	{
		uint8_t* d = static_cast<uint8_t*>(destination);
		for (uint32_t i = 0; i < n; i++)
			std::memcpy(d + 16 * i, ring + ((position + 4 * static_cast<int32_t>(i)) & 31), 16);
	}

	void SetOfc(uint32_t ofc)
	{
		IpuSetCtrl((IpuCtrl() & ~IPU_CTRL_OFC) | ((ofc & 0xF) << 4));
	}
} // namespace

void IpuInFifo::WriteQuadword(const void* quadword)
{
	IpuInFifo& f = g_ipu.fifos.in;
	if (f.count >= 8)
		return;
	std::memcpy(f.words + f.write_position, quadword, 16);
	f.write_position = (f.write_position + 4) & 31;
	f.count++;
	// A full FIFO withdraws the request, and Ipu1DmaTransfer then parks instead of writing.
	if (f.count == 8)
		f.input_requested = false;
	if (IpuCtrl() & IPU_CTRL_BUSY)
	{
		// Both stall flags are dropped because the event scheduled here lets the command try
		// again.
		g_ipu.cmd.output_stalled = false;
		g_ipu.cmd.input_stalled = false;
		if (!IpuEventPending(kIpuEventCommand))
			IpuScheduler::Schedule(kIpuEventCommand, 4);
	}
}

int32_t IpuInFifo::WriteBlock(const void* source, int32_t n)
{
	IpuInFifo& f = g_ipu.fifos.in;
	const int32_t room = 8 - static_cast<int32_t>(f.count);
	// With six quadwords held and five offered, two are taken, and the caller advances by the
	// result. Unlike WriteQuadword this doesn't wake the command; Ipu1DmaTransfer does that
	// itself.
	const int32_t m = std::min(room, n);
	if (m <= 0)
		return 0;
	CopyIn(f.words, f.write_position, source, static_cast<uint32_t>(m));
	f.write_position = (f.write_position + 4 * m) & 31;
	f.count += static_cast<uint32_t>(m);
	if (f.count == 8)
		f.input_requested = false;
	return m;
}

int IpuInFifo::ReadQuadword(void* destination)
{
	IpuInFifo& f = g_ipu.fifos.in;
	// More input is requested while one quadword is still left. Schedule overwrites the wait
	// marker, so further reads don't put IPU1's event off again.
	if (f.count < 2)
	{
		f.input_requested = true;
		if (Ipu1WaitsForRoom())
			IpuScheduler::Schedule(kIpuEventIpu1, static_cast<int32_t>(std::min<uint32_t>(g_ipu.ipu1.qwc, 8)));
	}
	if (f.count == 0)
		return 0;
	std::memcpy(destination, f.words + f.read_position, 16);
	f.read_position = (f.read_position + 4) & 31;
	f.count--;
	return 1;
}

void IpuInFifo::Clear()
{
	IpuInFifo& f = g_ipu.fifos.in;
	std::memset(f.words, 0, sizeof(f.words));
	f.count = 0;
	IpuSetCtrl(IpuCtrl() & ~IPU_CTRL_IFC);
	f.read_position = 0;
	f.write_position = 0;
	// An emptied FIFO wants data at once, so an IPU1 channel that was waiting for room is started
	// again.
	f.input_requested = true;
	if (Ipu1WaitsForRoom())
		IpuScheduler::Schedule(kIpuEventIpu1, 4);
}

uint32_t IpuOutFifo::Write(const void* source, uint32_t n)
{
	IpuOutFifo& f = g_ipu.fifos.out;
	const uint32_t ofc = IpuOfc();
	// The test for 8 or more keeps the subtraction from wrapping if OFC holds a larger value. With
	// five held and eight offered, three are taken and the caller keeps the rest.
	const uint32_t m = std::min(ofc >= 8 ? 0u : 8 - ofc, n);
	if (m == 0)
		return 0;
	CopyIn(f.words, f.write_position, source, m);
	f.write_position = (f.write_position + 4 * static_cast<int32_t>(m)) & 31;
	SetOfc(ofc + m);
	if (g_ipu.ipu0.chcr & 0x100)
		IpuScheduler::Schedule(kIpuEventIpu0, 1);
	return m;
}

void IpuOutFifo::ReadQuadword(void* destination)
{
	IpuOutFifo& f = g_ipu.fifos.out;
	const uint32_t ofc = IpuOfc();
	// On an empty FIFO the destination is left untouched.
	if (ofc == 0)
		return;
	SetOfc(ofc - 1);
	std::memcpy(destination, f.words + f.read_position, 16);
	f.read_position = (f.read_position + 4) & 31;
}

void IpuOutFifo::ReadBlock(void* destination, uint32_t n)
{
	// Never more than the FIFO holds, nor more than the ring, whatever a raw
	// IPU_CTRL write left in OFC.
	IpuOutFifo& f = g_ipu.fifos.out;
	const uint32_t ofc = IpuOfc();
	n = std::min({n, ofc, 8u});
	SetOfc(ofc - n);
	if (n == 0)
		return;
	CopyOut(f.words, f.read_position, destination, n);
	f.read_position = (f.read_position + 4 * static_cast<int32_t>(n)) & 31;
}

// Leaves the fill levels alone: IpuReset clears them separately, through the register block and
// ZeroBitBuffer.
void IpuFifos::Init()
{
	std::memset(g_ipu.fifos.in.words, 0, sizeof(g_ipu.fifos.in.words));
	std::memset(g_ipu.fifos.out.words, 0, sizeof(g_ipu.fifos.out.words));
	g_ipu.fifos.in.read_position = g_ipu.fifos.in.write_position = 0;
	g_ipu.fifos.out.read_position = g_ipu.fifos.out.write_position = 0;
}

void IpuFifos::Clear()
{
	IpuInFifo::Clear();
	std::memset(g_ipu.fifos.out.words, 0, sizeof(g_ipu.fifos.out.words));
	g_ipu.fifos.out.read_position = g_ipu.fifos.out.write_position = 0;
	SetOfc(0);
}
