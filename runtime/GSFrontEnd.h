#pragma once
// The runtime's GS front end. Minimal stand-in until the graphics front end
// is built: it binds GS memory, counts packets, and its display frame is the
// DISPLAY1 rectangle read linearly as 32-bit pixels from DISPFB1's base.

#include <cstdint>
#include <vector>

class GSFrontEnd
{
public:
	void bindMemory(uint8_t* gsMemory, uint32_t size, uint64_t* privRegisters);
	void processGifPacket(const uint8_t* bytes, uint32_t length);
	void refreshDisplayFrame();
	bool copyDisplayFrame(std::vector<uint8_t>& rgba, uint32_t& width, uint32_t& height);

	uint8_t* boundMemory() const { return m_memory; }
	uint64_t* boundPrivRegisters() const { return m_priv; }
	uint64_t packetCount() const { return m_packets; }

private:
	uint8_t* m_memory = nullptr;
	uint32_t m_size = 0;
	uint64_t* m_priv = nullptr;
	uint64_t m_packets = 0;
	std::vector<uint8_t> m_frame;
	uint32_t m_frameWidth = 0;
	uint32_t m_frameHeight = 0;
};
