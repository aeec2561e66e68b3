#pragma once
// The runtime's model of the GS drawing side: GIF packets in PACKED, REGLIST
// and IMAGE modes drive the registers of both contexts, vertices assemble into
// primitives for the installed raster back end, and SIGNAL, FINISH and LABEL
// update the privileged registers. The main thread reads the display out.

#include "runtime/gs/GSRasterBackend.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class GSFrontEnd
{
public:
	GSFrontEnd();
	~GSFrontEnd();
	GSFrontEnd(const GSFrontEnd&) = delete;
	GSFrontEnd& operator=(const GSFrontEnd&) = delete;

	// Throws std::invalid_argument from the back end for less than 4 MiB.
	void bindMemory(uint8_t* gsMemory, uint32_t size, uint64_t* privRegisters);
	void reset();
	// Takes the back end (null installs a new CPU back end); memory is carried over.
	void setBackend(std::unique_ptr<GSRasterBackend>& backend);
	void processGifPacket(const uint8_t* bytes, uint32_t length);
	void writeRegister(uint32_t reg, uint64_t value);
	bool clearDrawBuffer(uint32_t contextSelector, uint32_t colour);
	uint32_t readTransferData(uint8_t* destination, uint32_t capacity);

	void refreshDisplayFrame();
	bool copyDisplayFrame(std::vector<uint8_t>& rgba, uint32_t& width, uint32_t& height, uint32_t* displayFbp = nullptr,
		uint32_t* sourceBase = nullptr, uint8_t* redirected = nullptr);

	uint8_t* boundMemory() const { return m_memory; }
	uint64_t* boundPrivRegisters() const { return m_priv; }

	// Register state, for tests and diagnostics (takes the state lock).
	struct Snapshot
	{
		GSContextRegs context[2];
		GSPrimAttributes active, prim, prmode;
		GSFrontEndVertex current; // r, g, b, a, q, s, t, u, v, fog
		uint8_t ac = 1;
		int32_t vertexCount = 0;
		uint32_t xdir = 3;
		GSDisplayOverride displayOverride;
	};
	Snapshot snapshot();

private:
	void resetStateLocked();
	void applyRegisterWrite(uint32_t reg, uint64_t value);
	void processPackedData(uint32_t descriptor, uint64_t lo, uint64_t hi);
	bool uploadImageFast(const uint8_t* bytes, uint32_t length);
	void kick(float x, float y, double z, uint8_t fog, bool drawing);
	void updateDisplayOverride(const GSDrawRecord& record);
	void setActiveFromPrim();
	static GSPrimAttributes decodePrim(uint64_t v);

	uint8_t* m_memory = nullptr;
	uint32_t m_size = 0;
	uint64_t* m_priv = nullptr;
	std::mutex m_stateLock;
	std::mutex m_backendLock;
	std::mutex m_frameLock;

	GSContextRegs m_context[2];
	GSPrimAttributes m_active;
	GSPrimAttributes m_prim;
	GSPrimAttributes m_prmode;
	uint8_t m_r = 0x80, m_g = 0x80, m_b = 0x80, m_a = 0x80;
	float m_q = 1.0f, m_s = 0, m_t = 0;
	uint16_t m_u = 0, m_v = 0;
	uint8_t m_fog = 0;
	uint8_t m_fcr = 0, m_fcg = 0, m_fcb = 0;
	uint8_t m_ac = 1;
	uint8_t m_pabe = 0;
	uint64_t m_scanmsk = 0, m_dimx = 0, m_dthe = 0, m_colclamp = 0;
	uint8_t m_ta0 = 0, m_aem = 0, m_ta1 = 0;
	GSTexClutRegs m_texclut;
	GSTransferSetup m_transfer;
	GSFrontEndVertex m_queue[6];
	int32_t m_vertexCount = 0;
	GSDisplayOverride m_override;
	GSDisplayFrame m_frame;
	uint8_t m_frameValid = 0;
	std::unique_ptr<GSRasterBackend> m_backend;
};
