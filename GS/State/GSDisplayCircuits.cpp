// Display circuits and video modes.

#include "GS/State/GSDisplayCircuits.h"
#include "GS/State/GSState.h"
#include "GS/Util/GSUtil.h"

#include "common/Log.h"

#include <algorithm>
#include <cstdlib>

namespace
{
	// Width, height, horizontal start, vertical start.
	constexpr int s_tableA[6][4] = {
		{640, 224, 642, 25}, {640, 256, 676, 36}, {640, 480, 276, 34},
		{720, 480, 232, 35}, {1280, 720, 302, 24}, {1920, 540, 238, 40},
	};
	// The overscan variant. Only the first two rows differ from s_tableA: they are larger and
	// start earlier, for example 711 by 240 from 498 instead of 640 by 224 from 642.
	constexpr int s_tableB[6][4] = {
		{711, 240, 498, 17}, {711, 288, 532, 21}, {640, 480, 276, 34},
		{720, 480, 232, 35}, {1280, 720, 302, 24}, {1920, 540, 238, 40},
	};
	// Horizontal divider - 1, vertical divider - 1, last x and y of the display area.
	constexpr int s_tableC[6][4] = {
		{3, 0, 2559, 239}, {3, 0, 2559, 287}, {1, 0, 1279, 479},
		{1, 0, 1439, 479}, {0, 0, 1279, 719}, {0, 0, 1919, 1079},
	};

	// An unrecognised mode has no row; its geometry falls back to row 0
	// rather than reading outside the tables.
	inline int Row(int videoMode) { return videoMode >= 0 && videoMode < 6 ? videoMode : 0; }

	// Shifts both edges of each axis, so the size stays the same. Shifts add up, which is why the
	// order and number of calls matter below.
	inline void Move(GSRect& r, int dx, int dy)
	{
		r.left += dx;
		r.right += dx;
		r.top += dy;
		r.bottom += dy;
	}
} // namespace

// Accepts any videoMode, as Row maps values outside the tables to row 0. The reference is to
// static data and stays valid.
const int (&GSDisplayCircuits::TableRow(int row, bool overscan))[4]
{
	return overscan ? s_tableB[Row(row)] : s_tableA[Row(row)];
}

void GSDisplayCircuits::SetVideoMode(int mode)
{
	// Turns the mode number, which starts at 1, into a table row: 1 becomes row 0 and 6 becomes
	// row 5. Mode 0, unrecognised, becomes -1, which no row test matches.
	videoMode = (mode & 0xFF) - 1;
}

// Needs videoMode to be set already, and must run before SetFramebuffer, which reads these flags
// and may switch a circuit off again.
void GSDisplayCircuits::SetModes(const GSRegPMODE& PMODE, const GSRegSMODE2& SMODE2, bool hasInterlacedTiming)
{
	circuits[0].enabled = PMODE.EN1;
	circuits[1].enabled = PMODE.EN2;
	// Interlacing counts only for rows 0, 1 and 5; for the other rows both flags stay 0 whatever
	// the registers say.
	const bool row015 = videoMode == 0 || videoMode == 1 || videoMode == 5;
	interlaced = (SMODE2.INT && row015) ? 1 : 0;
	ffmd = static_cast<int>(SMODE2.FFMD);
	interlacedTiming = (hasInterlacedTiming && row015) ? 1 : 0;
}

void GSDisplayCircuits::SetFramebuffer(int i, const GSRegDISPLAY& DISPLAY, const GSRegDISPFB& DISPFB)
{
	GSDisplayCircuit& c = circuits[i];
	// The previous values are packed before the fields are overwritten. CalculateFramebufferRects
	// later takes the old DBY back out with a shift by 11.
	c.prevFramebuffer = c.fbp | (c.fbw << 9) | (c.psm << 15);
	c.prevBufferOffset = c.dbx | (c.dby << 11);
	c.fbp = static_cast<u32>(DISPFB.FBP);
	c.fbw = static_cast<u32>(DISPFB.FBW);
	c.psm = static_cast<u32>(DISPFB.PSM);
	c.dby = static_cast<u32>(DISPFB.DBY);
	c.dbx = static_cast<u32>(DISPFB.DBX);

	// With all of these at 0 the circuit shows nothing, so it is switched off whatever PMODE said.
	// Its rectangles and offsets keep their old values.
	if (DISPFB.FBW == 0 && DISPLAY.DW == 0 && DISPLAY.DH == 0 && DISPLAY.MAGH == 0)
	{
		c.enabled = false;
		return;
	}

	// The registers hold each value minus one. DW 2559 with MAGH 3 gives 2560 / 4 = 640 pixels.
	const int magh = static_cast<int>(DISPLAY.MAGH) + 1, magv = static_cast<int>(DISPLAY.MAGV) + 1;
	const int dw = static_cast<int>(DISPLAY.DW) + 1, dh = static_cast<int>(DISPLAY.DH) + 1;
	c.magnification[0] = magh;
	c.magnification[1] = magv;

	const int fw = dw / magh;
	int fh = dh / magv;
	// In this mode a frame is read as separate fields, so half the lines are enough, rounded up:
	// 448 gives 224 and 449 gives 225.
	if (ffmd && interlaced)
		fh = (fh + 1) / 2;
	c.framebufferRect = GSRect{0, 0, fw, fh};

	const int* C = s_tableC[Row(videoMode)];
	const int tw = dw / (C[0] + 1), th = dh / (C[1] + 1);
	// The display size comes from the mode's dividers, but is limited to the magnified size unless
	// PCRTCOffsets is on. In row 0, 2560 / 4 gives 640. The height uses the full line count, not
	// the halved fh.
	const int width = (GSConfig.PCRTCOffsets || tw < fw) ? tw : fw;
	int height = (GSConfig.PCRTCOffsets || th < dh / magv) ? th : dh / magv;
	if (!interlaced && interlacedTiming && GSConfig.InterlaceMode != 1)
		height *= 2;

	c.prevDisplayOffset[0] = c.displayOffset[0];
	c.prevDisplayOffset[1] = c.displayOffset[1];
	c.displayOffset[0] = static_cast<int>(DISPLAY.DX);
	c.displayOffset[1] = static_cast<int>(DISPLAY.DY);
	c.displayRect = GSRect{0, 0, width, height};

	c.prevFramebufferOffset[0] = c.framebufferOffset[0];
	c.prevFramebufferOffset[1] = c.framebufferOffset[1];
	c.framebufferOffset[0] = static_cast<int>(DISPFB.DBX);
	c.framebufferOffset[1] = static_cast<int>(DISPFB.DBY);
}

// Places the display rectangles, starting from the origin SetFramebuffer gave them. The moves add
// to what is there, so it has to run once for each SetFramebuffer.
void GSDisplayCircuits::SetRects(bool scanmask)
{
	const int row = Row(videoMode);
	const int* T = TableRow(videoMode, GSConfig.PCRTCOverscan);
	const int offX = T[2], offY = T[3];
	const int dxp = s_tableC[row][0] + 1, dyp = s_tableC[row][1] + 1;
	const int k = interlaced + 1;
	const bool antiBlur = GSConfig.PCRTCAntiBlur;
	GSDisplayCircuit& c0 = circuits[0];
	GSDisplayCircuit& c1 = circuits[1];
	const bool both = c0.enabled && c1.enabled;

	int xref = 1, yref = 1;
	if (both)
	{
		// The reference on each axis is the circuit nearer to the mode's normal start, and a tie
		// goes to circuit 1. The plain table is used even with overscan. In row 0, DX values of
		// 652 and 642 are 10 and 0 away from 642, so circuit 1 is the x reference.
		const int ax = s_tableA[row][2], ay = s_tableA[row][3] << interlaced;
		xref = std::abs(c0.displayOffset[0] - ax) < std::abs(c1.displayOffset[0] - ax) ? 0 : 1;
		yref = std::abs(c0.displayOffset[1] - ay) < std::abs(c1.displayOffset[1] - ay) ? 0 : 1;
	}
	else if (c0.enabled)
	{
		xref = yref = 0;
	}

	// Two circuits a few lines apart would blend into a vertical blur, so both take the smaller
	// offset: 50 and 52 both become 50. With scanmask set the difference is kept.
	if (both && antiBlur && !scanmask && std::abs(c0.displayOffset[1] - c1.displayOffset[1]) < 4)
		c0.displayOffset[1] = c1.displayOffset[1] = std::min(c0.displayOffset[1], c1.displayOffset[1]);

	if (GSConfig.PCRTCOffsets)
	{
		// With offsets on, each circuit moves by its own distance from the mode's start, in
		// pixels. In row 0 without overscan, DX 662 gives (662 - 642) / 4 = 5.
		for (GSDisplayCircuit& c : circuits)
			Move(c.displayRect, (c.displayOffset[0] - offX) / dxp, (c.displayOffset[1] - offY * k) / dyp);
		if (both && antiBlur)
		{
			GSDisplayCircuit& ox = circuits[1 - xref];
			const int dl = ox.displayRect.left - circuits[xref].displayRect.left;
			// Only a circuit 1 to 3 pixels past the reference is pulled back onto it; a larger gap
			// is taken as intended placement.
			if (dl >= 1 && dl <= 3)
			{
				ox.displayRect.left -= dl;
				ox.displayRect.right -= dl;
			}
			GSDisplayCircuit& oy = circuits[1 - yref];
			const int dt = oy.displayRect.top - circuits[yref].displayRect.top;
			if (dt >= 1 && dt <= 3)
			{
				oy.displayRect.top -= dt;
				oy.displayRect.bottom -= dt;
			}
		}
		return;
	}

	int corr[2] = {};
	for (int i = 0; i < 2; i++)
	{
		GSDisplayCircuit& c = circuits[i];
		if (!c.enabled)
			continue;
		// Without the offsets option, a small vertical offset first contributes only its odd line.
		// corr remembers that line so that the moves below can subtract it instead of counting it
		// twice.
		const int h = (c.displayOffset[1] - offY * k) / dyp;
		if (h <= 4)
		{
			corr[i] = h % 2;
			Move(c.displayRect, 0, corr[i]);
		}
	}
	if (both)
	{
		const int ox = 1 - xref, oy = 1 - yref;
		const int m = (circuits[ox].displayOffset[0] - circuits[xref].displayOffset[0]) / dxp;
		const int n = (circuits[oy].displayOffset[1] - circuits[yref].displayOffset[1]) / dyp;
		// While hold is set, a difference below 4 is dropped, so nearly aligned circuits stay on
		// top of each other. Otherwise the second circuit keeps its distance from the reference.
		const bool hold = antiBlur && !scanmask;
		if (!(m < 4 && hold))
			Move(circuits[ox].displayRect, m, 0);
		if (!(n < 4 && hold))
			Move(circuits[oy].displayRect, 0, n - corr[oy]);
	}
	// A small offset of the reference is applied to both circuits. With an offset of 3, corr was
	// 1, so the reference moves 2 more lines and ends at 3.
	const int m2 = (circuits[yref].displayOffset[1] - offY * k) / dyp;
	if (m2 <= 4 && m2 != 0)
	{
		for (int i = 0; i < 2; i++)
			Move(circuits[i].displayRect, 0, m2 - corr[i]);
	}
}

// Moves the framebuffer rectangles from the origin to their place in the buffer. It reads the
// display rectangles and sharedFramebuffer, so those must be settled first, and a second call
// without a new SetFramebuffer would shift the rectangles twice.
void GSDisplayCircuits::CalculateFramebufferRects(bool scanmask, const GSRegDISPFB& DISPFB1, const GSRegDISPFB& DISPFB2)
{
	int dbx[2], dby[2];
	for (int i = 0; i < 2; i++)
	{
		GSDisplayCircuit& c = circuits[i];
		dbx[i] = c.framebufferOffset[0];
		dby[i] = c.framebufferOffset[1];
		// The buffer coordinates wrap at 2048. A DBX of 1800 with a right edge of 640 reaches
		// 2440, so the offset becomes -248. The wrapped value is stored back for
		// GetFramebufferOffset.
		if (dbx[i] + c.displayRect.right > 2048)
			dbx[i] -= 2048;
		if (dby[i] + c.displayRect.bottom > 2048)
			dby[i] -= 2048;
		c.framebufferOffset[0] = dbx[i];
		c.framebufferOffset[1] = dby[i];
	}
	const bool blurFix = GSConfig.PCRTCAntiBlur && sharedFramebuffer && !scanmask;
	// Changes only the local copies; framebufferOffset keeps the values from before the fix.
	if (blurFix && std::abs(dbx[0] - dbx[1]) == 1 && circuits[0].displayRect.left == circuits[1].displayRect.left)
		dbx[0] = dbx[1] = std::min(dbx[0], dbx[1]);
	for (int i = 0; i < 2; i++)
		Move(circuits[i].framebufferRect, dbx[i], dby[i]);

	if (blurFix && std::abs(dby[0] - dby[1]) <= 1)
	{
		GSRect& r0 = circuits[0].framebufferRect;
		GSRect& r1 = circuits[1].framebufferRect;
		if (std::abs(r0.top - r1.top) <= 4)
		{
			// The circuit whose DBY changed since the last SetFramebuffer moves onto the one that
			// held still. If both or neither changed, the lower one moves up: tops of 0 and 1 both
			// end at 0.
			const bool ch0 = DISPFB1.DBY != (circuits[0].prevBufferOffset >> 11);
			const bool ch1 = DISPFB2.DBY != (circuits[1].prevBufferOffset >> 11);
			int mover;
			if (ch0 != ch1)
				mover = ch0 ? 0 : 1;
			else
				mover = r0.top > r1.top ? 0 : 1;
			GSRect& m = circuits[mover].framebufferRect;
			const GSRect& t = circuits[1 - mover].framebufferRect;
			Move(m, 0, t.top - m.top);
		}
	}
}

// The formats need only be compatible, not equal. The result is also kept, since
// CalculateFramebufferRects applies its blur fix only to a shared buffer.
bool GSDisplayCircuits::CheckSharedFramebuffer()
{
	const GSDisplayCircuit& a = circuits[0];
	const GSDisplayCircuit& b = circuits[1];
	const bool shared = a.enabled && b.enabled && a.fbp == b.fbp && a.fbw == b.fbw && GSUtil::HasCompatibleBits(a.psm, b.psm);
	sharedFramebuffer = shared ? 1 : 0;
	return shared;
}

// A negative index asks for the union of both circuits, whether they are enabled or not; otherwise
// only the low bit selects.
GSRect GSDisplayCircuits::GetFramebufferRect(int i) const
{
	if (i >= 0)
		return circuits[i & 1].framebufferRect;
	return GSUtil::RectUnion(circuits[0].framebufferRect, circuits[1].framebufferRect);
}

bool GSDisplayCircuits::ExceedsWrap() const
{
	const GSRect u = GetFramebufferRect(-1);
	return u.right >= 2048 || u.bottom >= 2048;
}

int GSDisplayCircuits::GetBitsPerPixel() const
{
	// Circuit 0 wins when both are enabled; with neither, 32 is assumed.
	for (const GSDisplayCircuit& c : circuits)
		if (c.enabled)
			return GSLocalMemory::PsmTable[c.psm & 63].bitsPerPixel;
	return 32;
}

void GSDisplayCircuits::GetResolution(int out[2]) const
{
	const int* T = TableRow(videoMode, GSConfig.PCRTCOverscan);
	const int w = T[0], h = T[1];
	// Doubles the table's height for interlaced output: 224 lines become 448.
	const int flag = (interlaced || interlacedTiming || GSConfig.InterlaceMode == 1) ? 1 : 0;
	int rw = w, rh = h << flag;
	if (!GSConfig.PCRTCOffsets)
	{
		const GSDisplayCircuit& a = circuits[0];
		const GSDisplayCircuit& b = circuits[1];
		if (a.enabled && b.enabled)
		{
			const GSRect u = GSUtil::RectUnion(a.displayRect, b.displayRect);
			rw = u.width();
			rh = u.height();
		}
		else if (a.enabled || b.enabled)
		{
			const GSRect& r = a.enabled ? a.displayRect : b.displayRect;
			rw = r.width();
			rh = r.height();
		}
	}
	// The circuits may cover less than the mode's picture but never more: a display 480 lines high
	// in an interlaced row 0 is cut to 448.
	out[0] = std::min(rw, w);
	out[1] = std::min(rh, h * (flag + 1));
}

void GSDisplayCircuits::GetFramebufferOffset(int i, int out[2]) const
{
	const int* T = TableRow(videoMode, GSConfig.PCRTCOverscan);
	const bool field = ffmd && interlaced;
	// When fields are read separately, one field's lines are enough; otherwise the height of a
	// full frame is used, and top follows the same scale.
	const int c = field ? T[1] : T[1] * 2;
	auto top = [&](const GSDisplayCircuit& d) { return field ? (d.displayRect.top - 1) / 2 : d.displayRect.top; };
	if (i >= 0)
	{
		const GSDisplayCircuit& d = circuits[i & 1];
		const GSRect& r = d.framebufferRect;
		out[0] = r.right >= 2048 ? r.right - r.left : r.right;
		const int bottom = r.bottom >= 2048 ? r.bottom - r.top : r.bottom;
		// The lower of the two limits wins. In row 0 without fields, with both tops at 0 and no
		// magnification, 448 lines against a bottom of 480 give 448.
		out[1] = std::min((c + r.top) / std::max(1, d.magnification[1]) - top(d), bottom);
		return;
	}
	const bool hw = GSIsHardwareRenderer();
	const GSRect& r0 = circuits[0].framebufferRect;
	const GSRect& r1 = circuits[1].framebufferRect;
	const GSRect u = GSUtil::RectUnion(r0, r1);
	int x = u.right;
	// Past the wrap, the hardware renderers take off one full 2048 and add the larger framebuffer
	// offset below, while the software one takes off the larger origin.
	if (x > 2047)
		x -= hw ? 2048 : std::max(r0.left, r1.left);
	int bottom = u.bottom, t0 = u.top;
	if (bottom >= 2048)
	{
		bottom -= hw ? 2048 : std::max(r0.top, r1.top);
		t0 = 0;
	}
	if (hw)
	{
		x += std::max(circuits[0].framebufferOffset[0], circuits[1].framebufferOffset[0]);
		bottom += std::max(circuits[0].framebufferOffset[1], circuits[1].framebufferOffset[1]);
	}
	const int t = std::min(top(circuits[0]), top(circuits[1]));
	const int div = std::max(1, std::min(circuits[0].magnification[1], circuits[1].magnification[1]));
	out[0] = x;
	out[1] = std::min((c + t0) / div - t, bottom);
}

void GSDisplayCircuits::RemoveOffsets(int i)
{
	if (GSIsHardwareRenderer())
	{
		if (i < 0)
			return;
		GSDisplayCircuit& c = circuits[i & 1];
		GSRect& r = c.framebufferRect;
		// Only the part past the wrap is kept, and the display moves right by the part cut off. A
		// rectangle from 1900 to 2540 becomes 0 to 492, and the display moves by 148.
		if (r.right >= 2048)
		{
			Move(c.displayRect, 2048 - r.left, 0);
			r = GSRect{0, r.top, r.right - 2048, r.bottom};
		}
		if (r.bottom >= 2048)
		{
			Move(c.displayRect, 0, 2048 - r.top);
			r = GSRect{r.left, 0, r.right, r.bottom - 2048};
		}
		return;
	}
	// Rounds the origin down to a whole block, so the offset within the block survives: a left
	// edge of 70 with blocks 64 wide gives 64 and leaves 6. The minimum of 1 keeps the division
	// valid.
	auto alignedOrigin = [](const GSRect& r, u32 psm, int& ox, int& oy) {
		const GSPsmInfo& p = GSLocalMemory::PsmTable[psm & 63];
		const int bw = std::max(1, static_cast<int>(p.blockSize.x)), bh = std::max(1, static_cast<int>(p.blockSize.y));
		ox = (r.left / bw) * bw;
		oy = (r.top / bh) * bh;
	};
	if (i >= 0)
	{
		GSDisplayCircuit& c = circuits[i & 1];
		int ox, oy;
		alignedOrigin(c.framebufferRect, c.psm, ox, oy);
		Move(c.framebufferRect, -ox, -oy);
		return;
	}
	// Both circuits move by the same amount, so their distance from each other is kept. The format
	// of circuit 1 sets the block size for both.
	int ox, oy;
	alignedOrigin(GetFramebufferRect(-1), circuits[1].psm, ox, oy);
	for (GSDisplayCircuit& c : circuits)
		Move(c.framebufferRect, -ox, -oy);
}

// ---------------------------------------------------------------------------
// Video modes on GSState

int GSState::GetVideoMode() const
{
	// Returns the table row plus one, with 0 for unrecognised, as SetVideoMode expects. CMOD
	// decides first; LC and INT are consulted only when it names no mode, and whatever is left
	// becomes 3, the 640 by 480 row.
	if (!privRegs)
		return 0;
	const GSRegSMODE1& s1 = privRegs->SMODE1;
	const GSRegSMODE2& s2 = privRegs->SMODE2;
	switch (s1.CMOD)
	{
		case 1: return 0;
		case 2: return 1;
		case 3: return 2;
		default: break;
	}
	if (!s2.INT && s1.LC == 32)
		return 4;
	if (!s2.INT && s1.LC == 22)
		return 5;
	if (s2.INT && s1.LC == 22)
		return 6;
	return 3;
}

float GSState::GetTvRefreshRate() const
{
	if (privRegs)
	{
		const GSRegSMODE1& s1 = privRegs->SMODE1;
		const bool interlace = privRegs->SMODE2.INT;
		if (s1.CMOD == 2)
			return 59.94f;
		if (s1.CMOD == 3)
			return 50.0f;
		// Combinations that match none of these, and a missing register block, fall through to the
		// logged default.
		if (s1.CMOD == 0)
		{
			if (!interlace && s1.LC == 22)
				return 60.0f;
			if (!interlace && s1.LC == 32)
				return 59.94f;
			if (interlace && s1.LC == 22)
				return 60.0f;
		}
	}
	Log::ErrorFmt("GS: Unknown video mode. Please report: {}", "https://github.com/brontal/brontal/issues");
	// A rate of 0 would reach the capture's divisors; the NTSC rate stands in.
	return 59.94f;
}

bool GSState::HasInterlacedTiming() const
{
	// SetModes narrows this further to rows 0, 1 and 5.
	return privRegs && (privRegs->SYNCV.U64 & 1) && privRegs->SMODE1.CMOD != 0;
}

void GSState::ReloadDisplayState()
{
	if (!privRegs)
		return;
	// The order is needed: SetModes tests the row chosen here, and SetFramebuffer uses both the
	// row and the flags. Without registers the previous state stays.
	displayCircuits.SetVideoMode(GetVideoMode());
	displayCircuits.SetModes(privRegs->PMODE, privRegs->SMODE2, HasInterlacedTiming());
	displayCircuits.SetFramebuffer(0, privRegs->DISP[0].DISPLAY, privRegs->DISP[0].DISPFB);
	displayCircuits.SetFramebuffer(1, privRegs->DISP[1].DISPLAY, privRegs->DISP[1].DISPFB);
}
