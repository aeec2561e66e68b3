#pragma once
// The IPU's single instances and the operations every worker build shares.
// Plain records only: helpers here have internal linkage, so each per-ISA
// copy of the worker compiles its own with its own flags.

#include "ipu/qvipu.h"
#include "common/ByteOrder.h"

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>

// Register offsets in the 256-byte block.
enum : uint32_t
{
	IPU_CMD = 0x00,
	IPU_CTRL = 0x10,
	IPU_BP = 0x20,
	IPU_TOP = 0x30,
};

// IPU_CTRL bits.
enum : uint32_t
{
	IPU_CTRL_IFC = 0x0000000F,
	IPU_CTRL_OFC = 0x000000F0,
	IPU_CTRL_CBP = 0x00003F00,
	IPU_CTRL_ECD = 1u << 14,
	IPU_CTRL_SCD = 1u << 15,
	IPU_CTRL_IDP = 3u << 16,
	IPU_CTRL_AS = 1u << 20,
	IPU_CTRL_IVF = 1u << 21,
	IPU_CTRL_QST = 1u << 22,
	IPU_CTRL_MP1 = 1u << 23,
	IPU_CTRL_PCT = 7u << 24,
	IPU_CTRL_RST = 1u << 30,
	IPU_CTRL_BUSY = 1u << 31,
};

enum : int
{
	kIpuEventIpu0 = 3,
	kIpuEventIpu1 = 4,
	kIpuEventCommand = 19,
};

// IPU1 waits for room in the input FIFO with this value in event 4's delay.
constexpr uint32_t kIpu1WaitMarker = 0x9999;

struct IpuRegisters
{
	// 256 bytes of registers and spare storage, so that an access at the last
	// offsets stays inside the record.
	alignas(16) uint8_t bytes[256 + 16];
};

struct IpuCommandState
{
	int32_t macroblock_count;
	int32_t sub_state;
	int32_t step;
	int32_t block;
	int32_t dc_pending;
	int32_t coefficient_index;
	int32_t level_pending;
	uint32_t command;
	bool output_stalled;
	bool input_stalled;
};

struct IpuDctEntry
{
	uint8_t run;
	uint8_t level;
	uint8_t length;
};

struct IpuVlcEntry
{
	uint8_t value;
	uint8_t length;
};

// Macroblock layouts: Y 16 x 16, then Cb and Cr 8 x 8 each, as 8-bit or
// signed 16-bit samples; 16 x 16 pixels as R, G, B, A bytes or 16-bit words;
// 16 rows of 8 bytes holding two 4-bit indices each.
using IpuMacroblock8 = uint8_t[384];
using IpuMacroblock16 = int16_t[384];
using IpuMacroblockRgb32 = uint8_t[1024];
using IpuMacroblockRgb16 = uint16_t[256];
using IpuMacroblockIndx4 = uint8_t[128];

// The four output buffers, one after another: one index space of quadwords
// counted from the start of mb8.
struct alignas(16) IpuMacroblockBuffers
{
	IpuMacroblock8 mb8;
	IpuMacroblock16 mb16;
	IpuMacroblockRgb32 rgb32;
	IpuMacroblockRgb16 rgb16;
};
static_assert(sizeof(IpuMacroblockBuffers) == 168 * 16);

struct alignas(16) IpuDecoderState
{
	alignas(16) int16_t dct_block[64];
	uint8_t non_intra_quantiser_matrix[64];
	uint8_t intra_quantiser_matrix[64];
	IpuMacroblockBuffers mb;
	int32_t output_qwords_left;
	int32_t output_qword_index;
	int32_t quantiser_scale;
	int32_t picture_coding_type;
	int16_t dct_dc_pred[3];
	int32_t intra_dc_precision;
	int32_t picture_structure;
	int32_t frame_pred_frame_dct;
	int32_t q_scale_type;
	int32_t intra_vlc_format;
	int32_t pseudo_sign_offset;
	int32_t dither_enable;
	int32_t output_format;
	int32_t macroblock_modes;
	int32_t dc_reset;
	int32_t coded_block_pattern;
	uint8_t alternate_scan;
	int32_t mpeg1;
	// Kept by the full reset.
	uint16_t vq_clut[16];
	uint16_t th0;
	uint16_t th1;
	alignas(16) IpuMacroblockIndx4 indx4;
	int32_t reported_cbp;
};

struct IpuBitstream
{
	alignas(16) uint8_t qwords[2][16];
	uint32_t bit_position;
	uint32_t quadwords_held;
};

struct IpuInFifo
{
	alignas(16) uint32_t words[32];
	int32_t read_position;
	int32_t write_position;
	uint32_t count;
	bool input_requested;

	static void WriteQuadword(const void* quadword);
	static int32_t WriteBlock(const void* source, int32_t n);
	static int ReadQuadword(void* destination);
	static void Clear();
};

struct IpuOutFifo
{
	alignas(16) uint32_t words[32];
	int32_t read_position;
	int32_t write_position;

	static uint32_t Write(const void* source, uint32_t n);
	static void ReadQuadword(void* destination);
	static void ReadBlock(void* destination, uint32_t n);
};

// Both FIFOs, input first, cleared and initialised together.
struct IpuFifos
{
	IpuInFifo in;
	IpuOutFifo out;

	static void Init();
	static void Clear();
};

struct IpuDmaChannel
{
	uint32_t chcr;
	uint32_t madr;
	uint32_t qwc;
	uint32_t tadr;
	uint32_t asr0;
	uint32_t asr1;
	uint32_t sadr;
};

struct Ipu1DmaStatus
{
	bool transfer_active;
	bool chain_finished;
};

struct IpuScheduler
{
	uint64_t now;
	uint64_t start_cycle[32];
	uint32_t delay[32];
	uint32_t pending_mask;
	uint32_t stall_mask;
	bool dispatching;
	// The event being run, the events the run may take after it, and those
	// it took in its place (a macroblock's output moved in one go).
	int32_t current_event;
	uint32_t budget;
	uint32_t folded;

	static void Schedule(int event, int32_t delay);
	static void SetEventMask(int event, bool stalled);
	static void Reset();
	static uint32_t Run(uint32_t maximum);
};

// Every piece of IPU state, one instance in the process.
struct IpuCore
{
	IpuRegisters regs;
	IpuCommandState cmd;
	IpuDecoderState dec;
	IpuBitstream bits;
	IpuFifos fifos;
	IpuDmaChannel ipu0;
	IpuDmaChannel ipu1;
	Ipu1DmaStatus ipu1_status;
	IpuScheduler sched;
	bool dma_enabled;
	uint32_t deferred_starts;
	bool ipu0_drained_by_host;
	bool map_idec_quantiser_scale;
	QvipuConfig config;
	void (*worker)();
};

extern IpuCore g_ipu;

// The fields that exist once per worker build; no reset changes them.
struct IpuBuildFields
{
	const IpuDctEntry* pending_dct_entry;
	int32_t address_increment;
	uint8_t idec_output_hold;
	uint8_t bdec_output_hold;
};

namespace isa_sse4
{
	void IpuWorker();
	IpuBuildFields& IpuWorkerFields();
	// In place: coefficients in storage order in, samples in natural order out.
	void IpuIdct(int16_t* block);
	// The scalar transform the vector one replaces, kept as its reference.
	void IpuIdctPlain(int16_t* block);
	// The transform, then clamped 8-bit samples at dst; the block is left cleared.
	void IpuIdctPut8(int16_t* block, uint8_t* dst, int stride);
	void IpuIdctPut8Plain(int16_t* block, uint8_t* dst, int stride);
	// Intra coefficients through the bit reader's plain steps only, for the
	// tests that check the held-bits loop against them.
	void IpuSetPlainCoefficients(bool plain);
	void IpuYuvToRgb();
	void IpuDither(const uint8_t* rgb32, uint16_t* rgb16, int dither);
} // namespace isa_sse4
namespace isa_avx
{
	void IpuWorker();
	IpuBuildFields& IpuWorkerFields();
	// In place: coefficients in storage order in, samples in natural order out.
	void IpuIdct(int16_t* block);
	// The scalar transform the vector one replaces, kept as its reference.
	void IpuIdctPlain(int16_t* block);
	// The transform, then clamped 8-bit samples at dst; the block is left cleared.
	void IpuIdctPut8(int16_t* block, uint8_t* dst, int stride);
	void IpuIdctPut8Plain(int16_t* block, uint8_t* dst, int stride);
	// Intra coefficients through the bit reader's plain steps only, for the
	// tests that check the held-bits loop against them.
	void IpuSetPlainCoefficients(bool plain);
	void IpuYuvToRgb();
	void IpuDither(const uint8_t* rgb32, uint16_t* rgb16, int dither);
} // namespace isa_avx
namespace isa_avx2
{
	void IpuWorker();
	IpuBuildFields& IpuWorkerFields();
	// In place: coefficients in storage order in, samples in natural order out.
	void IpuIdct(int16_t* block);
	// The scalar transform the vector one replaces, kept as its reference.
	void IpuIdctPlain(int16_t* block);
	// The transform, then clamped 8-bit samples at dst; the block is left cleared.
	void IpuIdctPut8(int16_t* block, uint8_t* dst, int stride);
	void IpuIdctPut8Plain(int16_t* block, uint8_t* dst, int stride);
	// Intra coefficients through the bit reader's plain steps only, for the
	// tests that check the held-bits loop against them.
	void IpuSetPlainCoefficients(bool plain);
	// Both rows of a chroma row at once; the dither stays the level-1 one.
	void IpuYuvToRgb();
} // namespace isa_avx2

// The vector-ISA level the IPU's reset reads: 0 sse4, 1 avx, 2 avx2.
extern int32_t VectorIsaLevel;

// Shared operations (one copy for every build).
void IpuLogNotice(const char* format, ...) __attribute__((format(printf, 1, 2)));
void IpuLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void IpuLogVerbose(const char* format, ...) __attribute__((format(printf, 1, 2)));

uint32_t IpuReadRegister32(uint32_t offset);
uint64_t IpuReadRegister64(uint32_t offset);
void IpuWriteRegister32(uint32_t offset, uint32_t value);
void IpuWriteRegister64(uint32_t offset, uint64_t value);
void IpuWriteCtrl(uint32_t value);
void IpuWriteCmd(uint32_t word);
void IpuReset();
void IpuSoftReset();
void IpuRaiseInterrupt(int bit);
void IpuContinueCommand();

// From a command's event: the whole of a macroblock's output through the FIFO
// and IPU0 as its rounds would move it, when nothing else can run between
// them; false, with nothing changed, otherwise.
bool IpuOutputInBulk(const uint8_t* source, uint32_t quadwords);

void IpuDmaWriteChcr(int channel, uint32_t value);
void IpuSetDmaEnabled(bool on);
void Ipu0DmaEvent();
void Ipu1DmaEvent();
void Ipu1DmaStatusReset();
// Stores the port's option that the host, not IPU0, drains the output FIFO,
// and when on arms the channel as always running.
void IpuSetHostDrainsIpu0(bool on);
void IpuRearmHostDrainedIpu0();
// Event 19: the command in progress goes on.
void IpuCommandEvent();

static inline bool IpuEventPending(int event)
{
	return (g_ipu.sched.pending_mask >> event) & 1;
}

void IpuApplyThresholds();
void IpuApplySignOffset();
uint8_t IpuVectorQuantize(const uint16_t* rgb16, int row, int column);

// Register block access (little-endian words at any offset).
static inline uint32_t IpuReg32(uint32_t offset) { return ByteOrder::ReadLE32(g_ipu.regs.bytes + offset); }
static inline void IpuSetReg32(uint32_t offset, uint32_t v) { ByteOrder::WriteLE32(g_ipu.regs.bytes + offset, v); }
static inline uint64_t IpuReg64(uint32_t offset) { return ByteOrder::ReadLE64(g_ipu.regs.bytes + offset); }
static inline void IpuSetReg64(uint32_t offset, uint64_t v) { ByteOrder::WriteLE64(g_ipu.regs.bytes + offset, v); }
static inline uint32_t IpuCtrl()
{
	return IpuReg32(IPU_CTRL);
}
static inline void IpuSetCtrl(uint32_t v)
{
	IpuSetReg32(IPU_CTRL, v);
}
static inline uint32_t IpuOfc()
{
	return (IpuCtrl() >> 4) & 0xF;
}
// The upper words of IPU_CMD and IPU_TOP hold their busy bits.
static inline void IpuSetCmdBusy(bool on)
{
	IpuSetReg32(IPU_CMD + 4, on ? (IpuReg32(IPU_CMD + 4) | 0x80000000u) : 0);
}
static inline void IpuSetTopBusy(bool on)
{
	IpuSetReg32(IPU_TOP + 4, on ? (IpuReg32(IPU_TOP + 4) | 0x80000000u) : 0);
}
