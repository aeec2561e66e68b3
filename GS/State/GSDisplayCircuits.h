/*
 * Holds the state of both display read circuits and declares the methods that work on it from
 * PMODE, SMODE2, DISPFB and DISPLAY register values. What they derive is kept in the mode fields
 * and the two circuit entries, which the const getters can read but not change.
 */
#pragma once
// The derived view of the two display (CRT) read circuits.

#include "GS/Memory/GSLocalMemory.h"
#include "GS/State/GSRegisterImages.h"

struct GSDisplayCircuit
{
	bool enabled = false;
	u32 fbp = 0, fbw = 0, psm = 0, dby = 0, dbx = 0;
	u32 prevFramebuffer = 0;
	u32 prevBufferOffset = 0;
	int prevDisplayOffset[2] = {};
	int displayOffset[2] = {};
	GSRect displayRect = {};
	int magnification[2] = {};
	int prevFramebufferOffset[2] = {};
	int framebufferOffset[2] = {};
	GSRect framebufferRect = {};
};

class GSDisplayCircuits
{
public:
	int videoMode = -1;
	int interlaced = 0;
	int ffmd = 0;
	u8 sharedFramebuffer = 0;
	u8 interlacedTiming = 0;
	GSDisplayCircuit circuits[2];

	void SetVideoMode(int mode);
	void SetModes(const GSRegPMODE& PMODE, const GSRegSMODE2& SMODE2, bool interlacedTiming);
	void SetFramebuffer(int i, const GSRegDISPLAY& DISPLAY, const GSRegDISPFB& DISPFB);
	void SetRects(bool scanmask);
	void CalculateFramebufferRects(bool scanmask, const GSRegDISPFB& DISPFB1, const GSRegDISPFB& DISPFB2);
	bool CheckSharedFramebuffer();
	bool SharesFramebuffer() const { return sharedFramebuffer != 0; }
	GSRect GetFramebufferRect(int i) const;
	bool ExceedsWrap() const;
	int GetBitsPerPixel() const;
	// An array parameter is really a pointer, so the compiler does not check that the caller
	// supplies room for both ints.
	void GetFramebufferOffset(int i, int out[2]) const;
	void GetResolution(int out[2]) const;
	void RemoveOffsets(int i);

	// Geometry tables: width, height, horizontal start, vertical start.
	static const int (&TableRow(int row, bool overscan))[4];
};
