#pragma once
// The state-only back end used while the hardware renderer draws: memory,
// transfers, CLUT and single pixels go to an inner CPU back end, drawing and
// readout do nothing. A local-to-host transfer reads the drawing renderer's
// memory, which holds the draws.

#include "runtime/gs/GSCpuBackend.h"

class SkipDrawBackend final : public GSRasterBackend
{
public:
	void bindVram(uint8_t* memory, uint32_t bytes) override
	{
		m_inner.bindVram(memory, bytes);
		m_memory = memory;
		m_bytes = bytes;
	}
	void reset() override { m_inner.reset(); }
	void draw(const GSDrawRecord&) override {}
	void loadClut(const GSContextRegs& tex0, const GSTexClutRegs& texclut) override { m_inner.loadClut(tex0, texclut); }
	void beginTransfer(const GSTransferSetup& setup) override { m_inner.beginTransfer(setup); }
	void writeTransferData(const uint8_t* bytes, uint32_t length) override { m_inner.writeTransferData(bytes, length); }
	void flush() override {}
	void invalidateReadCache() override {}
	void sync(int32_t reason) override { m_inner.sync(reason); }
	GSDisplayFrame readoutDisplay(const GSDisplayReadoutRequest&) override { return GSDisplayFrame{}; }
	bool fillRect(const GSContextRegs&, uint32_t) override { return true; }
	uint32_t readTransferData(uint8_t* destination, uint32_t capacity) override;
	uint32_t readPixel(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) override
	{
		return m_inner.readPixel(psm, bp, bw, x, y);
	}
	void writePixel(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t value) override
	{
		m_inner.writePixel(psm, bp, bw, x, y, value);
	}
	void copyVram(std::vector<uint8_t>& out) override { m_inner.copyVram(out); }
	GSTransferStatus transferStatus() override { return m_inner.transferStatus(); }

private:
	GSCpuBackend m_inner;
	uint8_t* m_memory = nullptr;
	uint32_t m_bytes = 0;
};
