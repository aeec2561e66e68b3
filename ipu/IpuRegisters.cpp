// The register block, the command start and the two resets.
#include "ipu/IpuState.h"
#include "ipu/IpuTables.h"

#include "common/VectorIsa.h"

#include <cstddef>

// Set once before main.
int32_t VectorIsaLevel = DetectVectorIsaLevel();

namespace
{
	// Fills the bit buffer until it holds bit_position + n bits; false when
	// the input FIFO ran empty first.
	bool FillBits(uint32_t n)
	{
		IpuBitstream& b = g_ipu.bits;
		// The buffer holds two quadwords, or 256 bits. Position 120 with 32 bits needs 152 and so
		// the second one; even 127 + 63 = 190 fits.
		while (b.quadwords_held * 128 < b.bit_position + n)
		{
			if (b.quadwords_held >= 2 || !IpuInFifo::ReadQuadword(b.qwords[b.quadwords_held]))
				return false;
			b.quadwords_held++;
		}
		return true;
	}

	// Builds a big-endian word from five bytes, since an unaligned position spreads 32 bits over
	// that many. At position 12, k is 1 and s is 4, so bytes 0xAB 0xCD give 0xBC as the first
	// result byte.
	uint32_t Bits32At(uint32_t position)
	{
		const uint8_t* q = &g_ipu.bits.qwords[0][0];
		const uint32_t k = position >> 3, s = position & 7;
		uint32_t w = 0;
		for (uint32_t i = 0; i < 4; i++)
		{
			const uint32_t hi = q[k + i], lo = q[k + i + 1];
			w = (w << 8) | (((hi << s) | (lo >> (8 - s))) & 0xFF);
		}
		return w;
	}

	void ZeroBitBuffer()
	{
		std::memset(g_ipu.bits.qwords, 0, sizeof(g_ipu.bits.qwords));
		g_ipu.bits.bit_position = 0;
		g_ipu.bits.quadwords_held = 0;
		// The input FIFO is emptied along with the buffer, so no quadword from before the reset is
		// read afterwards.
		g_ipu.fifos.in.count = 0;
	}

	void SkipBits(uint32_t fb)
	{
		IpuBitstream& b = g_ipu.bits;
		if (!FillBits(fb))
			g_ipu.cmd.input_stalled = true;
		b.bit_position += fb;
		if (b.bit_position >= 128)
		{
			// From position 120, skipping 20 bits gives 140, which becomes position 12 in the
			// second quadword once that is moved to the front.
			b.bit_position -= 128;
			if (b.quadwords_held == 2)
			{
				std::memcpy(b.qwords[0], b.qwords[1], 16);
				b.quadwords_held = 1;
			}
			else
			{
				b.quadwords_held = IpuInFifo::ReadQuadword(b.qwords[0]) ? 1 : 0;
			}
		}
	}

	uint32_t PeekCmd()
	{
		const uint32_t code = g_ipu.cmd.command >> 28;
		// For VDEC and FDEC the register is returned as it stands, so a read doesn't replace it
		// with bits from the stream.
		if (code == 3 || code == 4)
			return IpuReg32(IPU_CMD);
		if (!FillBits(32))
		{
			// With fewer than 32 bits available the old register value is returned. A successful
			// peek doesn't move the bit position either.
			g_ipu.cmd.input_stalled = true;
			return IpuReg32(IPU_CMD);
		}
		const uint32_t data = Bits32At(g_ipu.bits.bit_position);
		IpuSetReg32(IPU_CMD, data);
		return data;
	}

	void ResetResumeFields()
	{
		IpuCommandState& c = g_ipu.cmd;
		c.macroblock_count = 0;
		c.sub_state = 0;
		c.step = 0;
		c.block = 0;
		c.dc_pending = 0;
		c.coefficient_index = 0;
		c.level_pending = 0;
	}

	void TakeCtrlSettings()
	{
		// IpuWriteCtrl doesn't touch these copies; they are refreshed when an IDEC or BDEC starts.
		const uint32_t ctrl = IpuCtrl();
		IpuDecoderState& d = g_ipu.dec;
		d.mpeg1 = (ctrl >> 23) & 1;
		d.q_scale_type = (ctrl >> 22) & 1;
		d.intra_vlc_format = (ctrl >> 21) & 1;
		d.alternate_scan = static_cast<uint8_t>((ctrl >> 20) & 1);
		d.intra_dc_precision = (ctrl >> 16) & 3;
	}

	void DeferredStart()
	{
		IpuSetCtrl(IpuCtrl() | IPU_CTRL_BUSY);
		g_ipu.cmd.output_stalled = false;
		g_ipu.cmd.input_stalled = false;
		// The register write returns before the worker runs, unlike ImmediateStart, which runs it
		// inside the write.
		if (!IpuEventPending(kIpuEventCommand))
			IpuScheduler::Schedule(kIpuEventCommand, 64);
	}

	void ImmediateStart()
	{
		IpuSetCtrl(IpuCtrl() | IPU_CTRL_BUSY);
		g_ipu.worker();
	}

	void FinishAtOnce()
	{
		IpuRaiseInterrupt(8);
		IpuSetCtrl(IpuCtrl() & ~IPU_CTRL_BUSY);
	}
} // namespace

uint32_t IpuReadRegister32(uint32_t offset)
{
	switch (offset)
	{
		case IPU_CMD:
			return PeekCmd();
		case IPU_CTRL:
		{
			// The FIFO count and the coded block pattern are kept elsewhere, so they are merged in
			// and stored back on each read.
			const uint32_t ctrl = (IpuCtrl() & ~(IPU_CTRL_IFC | IPU_CTRL_CBP)) | (g_ipu.fifos.in.count & 0xF) |
				((static_cast<uint32_t>(g_ipu.dec.reported_cbp) & 0x3F) << 8);
			IpuSetCtrl(ctrl);
			return ctrl;
		}
		case IPU_BP:
		{
			// Position 12 with three quadwords in the FIFO and two in the buffer reads as 0x2030C.
			const uint32_t bp = (g_ipu.bits.bit_position & 0x7F) | ((g_ipu.fifos.in.count & 0xF) << 8) | (g_ipu.bits.quadwords_held << 16);
			IpuSetReg32(IPU_BP, bp);
			return bp;
		}
		default:
			return IpuReg32(offset);
	}
}

uint64_t IpuReadRegister64(uint32_t offset)
{
	if (offset == IPU_CMD)
		PeekCmd();
	return IpuReg64(offset);
}

void IpuWriteRegister32(uint32_t offset, uint32_t value)
{
	if (offset == IPU_CMD)
		IpuWriteCmd(value);
	else if (offset == IPU_CTRL)
		IpuWriteCtrl(value);
	else
		IpuSetReg32(offset, value);
}

void IpuWriteRegister64(uint32_t offset, uint64_t value)
{
	if (offset == IPU_CMD)
		IpuWriteCmd(static_cast<uint32_t>(value));
	else
		IpuSetReg64(offset, value);
}

void IpuWriteCtrl(uint32_t value)
{
	// Bit 31 and the lower half keep their values, so a write can't alter the state reported
	// there.
	uint32_t ctrl = (IpuCtrl() & 0x8000FFFF) | (value & 0x47F30000);
	if ((ctrl & IPU_CTRL_IDP) == IPU_CTRL_IDP)
	{
		IpuLogNotice("IPU Invalid Intra DC Precision, switching to 9 bits");
		ctrl = (ctrl & ~IPU_CTRL_IDP) | (1u << 16);
	}
	// Stored before the reset, because IpuSoftReset works on the stored value and masks it.
	IpuSetCtrl(ctrl);
	if (ctrl & IPU_CTRL_RST)
		IpuSoftReset();
}

void IpuWriteCmd(uint32_t word)
{
	IpuSetCtrl(IpuCtrl() & ~(IPU_CTRL_ECD | IPU_CTRL_SCD));
	// The resume fields say how far a command has got, so a new one has to start from zero.
	ResetResumeFields();
	g_ipu.cmd.command = word;
	IpuDecoderState& d = g_ipu.dec;
	const uint32_t fb = word & 0x3F;
	const uint32_t qsc = (word >> 16) & 0x1F;
	switch (word >> 28)
	{
		case 0: // BCLR
			IpuInFifo::Clear();
			ZeroBitBuffer();
			// Has to follow ZeroBitBuffer, which sets the position to zero.
			g_ipu.bits.bit_position = word & 0x7F;
			IpuSetReg32(IPU_CMD + 4, 0);
			FinishAtOnce();
			break;
		case 1: // IDEC
			SkipBits(fb);
			IpuSetCtrl((IpuCtrl() & ~IPU_CTRL_PCT) | (1u << 24));
			TakeCtrlSettings();
			d.picture_coding_type = 1;
			d.dc_reset = 1;
			d.quantiser_scale = static_cast<int32_t>(qsc);
			d.frame_pred_frame_dct = 1 - static_cast<int32_t>((word >> 24) & 1);
			d.pseudo_sign_offset = (word >> 25) & 1;
			d.dither_enable = (word >> 26) & 1;
			d.output_format = (word >> 27) & 1;
			IpuSetTopBusy(true);
			DeferredStart();
			break;
		case 2: // BDEC
			SkipBits(fb);
			TakeCtrlSettings();
			d.picture_coding_type = 1;
			d.quantiser_scale = d.q_scale_type ? kIpuNonLinearQuantiserScale[qsc] : static_cast<int32_t>(qsc * 2);
			d.dc_reset = (word >> 26) & 1;
			d.macroblock_modes = ((word >> 27) & 1) ? 1 : 2;
			if ((word >> 25) & 1)
				d.macroblock_modes |= 0x20;
			IpuSetTopBusy(true);
			std::memset(d.mb.mb8, 0, sizeof(d.mb.mb8));
			std::memset(d.mb.mb16, 0, sizeof(d.mb.mb16));
			DeferredStart();
			break;
		case 3: // VDEC
		case 4: // FDEC
			SkipBits(fb);
			IpuSetCmdBusy(true);
			IpuSetTopBusy(true);
			ImmediateStart();
			break;
		case 5: // SETIQ
			SkipBits(fb);
			ImmediateStart();
			break;
		case 6: // SETVQ
		case 7: // CSC
		case 8: // PACK
			ImmediateStart();
			break;
		case 9: // SETTH
			// Nine bits allow a threshold of 256, which every 8-bit colour component is below.
			d.th0 = static_cast<uint16_t>(word & 0x1FF);
			d.th1 = static_cast<uint16_t>((word >> 16) & 0x1FF);
			FinishAtOnce();
			break;
		default:
			// Codes 10-15 start nothing; the word is kept.
			break;
	}
}

void IpuReset()
{
	if (VectorIsaLevel == 2)
		g_ipu.worker = &isa_avx2::IpuWorker;
	else if (VectorIsaLevel == 1)
		g_ipu.worker = &isa_avx::IpuWorker;
	else
		g_ipu.worker = &isa_sse4::IpuWorker;
	std::memset(g_ipu.regs.bytes, 0, 64);
	ZeroBitBuffer();
	IpuDecoderState& d = g_ipu.dec;
	// Clears only the fields declared before vq_clut, so the palette and whatever follows it
	// survive. The order of the fields in IpuDecoderState therefore matters.
	std::memset(static_cast<void*>(&d), 0, offsetof(IpuDecoderState, vq_clut));
	g_ipu.fifos.in.input_requested = false;
	g_ipu.cmd.output_stalled = false;
	g_ipu.cmd.input_stalled = false;
	d.picture_structure = 3;
	IpuFifos::Init();
	ResetResumeFields();
	// The top four bits give code 15, which starts nothing.
	g_ipu.cmd.command = 0xFFFFFFFF;
	Ipu1DmaStatusReset();
}

void IpuSoftReset()
{
	IpuFifos::Clear();
	IpuDecoderState& d = g_ipu.dec;
	if (d.intra_dc_precision == 0)
		d.dct_dc_pred[0] = d.dct_dc_pred[1] = d.dct_dc_pred[2] = 128;
	ZeroBitBuffer();
	d.reported_cbp = 0;
	d.th0 = 0;
	d.th1 = 0;
	IpuSetCtrl(IpuCtrl() & 0x07F33F00);
	IpuSetReg32(IPU_TOP, 0);
	ResetResumeFields();
	g_ipu.cmd.command = 0xFFFFFFFF;
	IpuSetReg64(IPU_CMD, 0);
	IpuRaiseInterrupt(8);
}

void IpuRaiseInterrupt(int bit)
{
	if (bit == 8 && g_ipu.config.onInterrupt)
		g_ipu.config.onInterrupt(g_ipu.config.context);
}

void IpuContinueCommand()
{
	// The check keeps an event that is still pending from running the worker once BUSY has been
	// cleared.
	if (IpuCtrl() & IPU_CTRL_BUSY)
		g_ipu.worker();
}
