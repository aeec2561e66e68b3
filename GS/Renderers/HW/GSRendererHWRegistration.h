#pragma once
// The hardware renderer's registration with the GS top level, apart from the
// renderer's own header so that callers need not see the texture cache.

// Makes GSCreateRenderer build the hardware renderer for the GPU renderer types.
void GSRegisterRendererHW();
