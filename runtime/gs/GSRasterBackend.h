#pragma once
// The interface between the runtime's GS front end and whatever turns GS
// register state into pixels in GS local memory, with the records that cross it.

#include <cstdint>
#include <vector>

// One queued vertex.
struct GSFrontEndVertex
{
	float x = 0; // 12.4 XYZ X / 16, XYOFFSET not yet subtracted
	float y = 0;
	double z = 0;
	uint8_t r = 0, g = 0, b = 0, a = 0;
	float q = 1.0f;
	float s = 0, t = 0;
	uint16_t u = 0, v = 0; // 12.4 texel coordinates
	uint8_t fog = 0;
};

// One drawing context as the front end decodes it.
struct GSContextRegs
{
	uint32_t fbp = 0;
	uint32_t fbw = 0;
	uint8_t psm = 0;
	uint32_t fbmsk = 0;
	uint16_t scx0 = 0, scx1 = 0, scy0 = 0, scy1 = 0;
	uint32_t tbp0 = 0;
	uint8_t tbw = 0;
	uint8_t texPsm = 0;
	uint8_t tw = 0;
	uint8_t th = 0;
	uint8_t tcc = 0;
	uint8_t tfx = 0;
	uint32_t cbp = 0;
	uint8_t cpsm = 0;
	uint8_t csm = 0;
	uint8_t csa = 0;
	uint8_t cld = 0;
	uint16_t ofx = 0;
	uint16_t ofy = 0;
	uint32_t zbp = 0;
	uint8_t zpsm = 0;
	uint8_t zmsk = 0;
	uint64_t tex1 = 0, miptbp1 = 0, miptbp2 = 0, clamp = 0, alpha = 0, test = 0, fba = 0;
};

struct GSTexClutRegs
{
	uint8_t cbw = 0;
	uint8_t cou = 0;
	uint16_t cov = 0;
};

// Primitive type and attribute bits.
struct GSPrimAttributes
{
	uint8_t type = 0, iip = 0, tme = 0, fge = 0, abe = 0, aa1 = 0, fst = 0, ctxt = 0, fix = 0;
};

// One primitive for draw.
struct GSDrawRecord
{
	GSFrontEndVertex vertices[3];
	uint8_t count = 0;
	GSContextRegs context;
	GSPrimAttributes prim;
	uint8_t ta0 = 0, aem = 0, ta1 = 0;
	GSTexClutRegs texclut;
	uint8_t pabe = 0;
	uint64_t scanmsk = 0, dimx = 0, dthe = 0, colclamp = 0;
	uint8_t fcr = 0, fcg = 0, fcb = 0;
	uint16_t texWidth = 1;
	uint16_t texHeight = 1;
	uint8_t bilinear = 0;
};

struct GSTransferSetup
{
	uint32_t sbp = 0;
	uint8_t sbw = 0;
	uint8_t spsm = 0;
	uint32_t dbp = 0;
	uint8_t dbw = 0;
	uint8_t dpsm = 0;
	uint16_t ssax = 0, ssay = 0, dsax = 0, dsay = 0;
	uint8_t dir = 0; // bit 0: rows bottom-up, bit 1: columns right to left
	uint16_t rrw = 0, rrh = 0;
	uint32_t xdir = 3; // 0 host to local, 1 local to host, 2 local to local, 3 none
};

struct GSTransferStatus
{
	uint32_t x = 0, y = 0;
	uint32_t totalPixels = 0;
	uint32_t donePixels = 0;
	uint32_t direction = 3;
	uint64_t unreadBytes = 0;
};

// Which buffer a full-screen blended copy came from.
struct GSDisplayOverride
{
	uint32_t tbp0 = 0;
	uint32_t tbw = 0;
	uint8_t psm = 0;
	uint32_t reserved = 0;
	uint32_t fbp = 0;
	uint8_t active = 0;
};

struct GSDisplayFrameRegs
{
	uint32_t fbp = 0;
	uint32_t fbw = 0;
	uint8_t psm = 0;
	uint32_t fbmsk = 0;
};

struct GSDisplayReadoutRequest
{
	uint64_t pmode = 0, smode2 = 0, dispfb1 = 0, display1 = 0, dispfb2 = 0, display2 = 0, bgcolor = 0;
	uint64_t fieldCounter = 0;
	GSDisplayFrameRegs frame1, frame2;
	GSDisplayOverride override;
};

struct GSDisplayFrame
{
	static constexpr uint32_t kMaxWidth = 640;
	static constexpr uint32_t kMaxHeight = 512;
	static constexpr uint32_t kPitch = kMaxWidth * 4;

	std::vector<uint8_t> pixels; // 640 x 512 RGBA8, 2560-byte rows; empty when no picture
	uint32_t width = 0;
	uint32_t height = 0;
	uint32_t displayFbp = 0;
	uint32_t sourceBase = 0;
	uint8_t redirected = 0;
};

class GSRasterBackend
{
public:
	virtual ~GSRasterBackend() = default;
	// Throws std::invalid_argument for a non-null memory under 4 MiB; null unbinds.
	virtual void bindVram(uint8_t* memory, uint32_t bytes) = 0;
	virtual void reset() = 0;
	virtual void draw(const GSDrawRecord& record) = 0;
	virtual void loadClut(const GSContextRegs& tex0, const GSTexClutRegs& texclut) = 0;
	virtual void beginTransfer(const GSTransferSetup& setup) = 0;
	virtual void writeTransferData(const uint8_t* bytes, uint32_t length) = 0;
	virtual void flush() = 0;
	virtual void invalidateReadCache() = 0;
	virtual void sync(int32_t reason) = 0;
	virtual GSDisplayFrame readoutDisplay(const GSDisplayReadoutRequest& request) = 0;
	virtual bool fillRect(const GSContextRegs& context, uint32_t colour) = 0;
	virtual uint32_t readTransferData(uint8_t* destination, uint32_t capacity) = 0;
	virtual uint32_t readPixel(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) = 0;
	virtual void writePixel(uint32_t psm, uint32_t bp, uint32_t bw, uint32_t x, uint32_t y, uint32_t value) = 0;
	virtual void copyVram(std::vector<uint8_t>& out) = 0;
	virtual GSTransferStatus transferStatus() = 0;
};
