#pragma once
// The environment register images and the two drawing contexts.

#include "GS/State/GSDrawingContext.h"

class GSDrawingEnvironment
{
public:
	// Environment registers, in this order: PRIM through PABE are compared
	// bytewise by the draw queue.
	GIFRegPRIM PRIM;
	GIFRegPRMODE PRMODE; // kept but never written
	GIFRegPRMODECONT PRMODECONT;
	GIFRegTEXCLUT TEXCLUT;
	GIFRegSCANMSK SCANMSK;
	GIFRegTEXA TEXA;
	GIFRegFOGCOL FOGCOL;
	GIFRegDIMX DIMX;
	GIFRegDTHE DTHE;
	GIFRegCOLCLAMP COLCLAMP;
	GIFRegPABE PABE;
	GIFRegBITBLTBUF BITBLTBUF;
	GIFRegTRXDIR TRXDIR;
	GIFRegTRXPOS TRXPOS;
	GIFRegTRXREG TRXREG;

	GSDrawingContext CTXT[2];

	static constexpr int RegisterCount = 15;
	// Bytes of PRIM through PABE.
	static constexpr size_t PrimToPabeBytes = 11 * sizeof(u64);

	void Reset();
	void Dump(const std::string& path) const;

	// Copies PRIM through PABE and both contexts' register images (not the
	// derived data).
	void CopyRegisters(const GSDrawingEnvironment& from);
};
