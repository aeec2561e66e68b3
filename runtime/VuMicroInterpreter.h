#pragma once
// The runtime's VU micro-mode interpreter: runs one unit's micro programs
// cycle by cycle with a model of its pipeline (delayed results, stalls on
// operands in flight), for a cycle budget, resumable where it stopped.

#include <array>
#include <cstdint>

class GSFrontEnd;
class KW2Memory;

struct VuState
{
	float vf[32][4];
	int32_t vi[16]; // 16-bit values, sign-extended
	float acc[4];
	float q;
	float p;
	float i;
	uint32_t r;
	uint32_t pc; // byte address of the next pair
	uint32_t mac;
	uint32_t clip;
	uint32_t status;
	uint32_t top;
	uint32_t itop;
};

// What one instruction reads and writes, for the stall and write-back rules.
struct VuRegisterUsage
{
	uint8_t vfReadReg[2];
	uint8_t vfReadMask[2];
	uint8_t vfReadCount;
	uint8_t vfWriteReg;
	uint8_t vfWriteMask;
	uint16_t viReadMask;
	uint16_t viWriteMask;
	uint8_t accReadMask;
	uint8_t accWriteMask;
	uint8_t latency;
	uint8_t viLatency;
	uint8_t unitClass;
	bool waitsQ;
	bool waitsP;
	bool branchBackup;
	bool reserved;
};

enum VuUnitClass : uint8_t
{
	kVuClassNone = 0,
	kVuClassFmac = 1,
	kVuClassLsu = 2,
	kVuClassFdiv = 3,
	kVuClassEfu = 4,
	kVuClassIalu = 5,
	kVuClassBru = 6,
	kVuClassXgkick = 7,
};

struct VuDecodedPair
{
	uint32_t lower;
	uint32_t upper;
	VuRegisterUsage lowerUse;
	VuRegisterUsage upperUse;
	bool iBit, eBit, mBit, dBit, tBit;
	uint8_t sharedReg;
	uint8_t sameDest;
};

class VuMicroInterpreter
{
public:
	explicit VuMicroInterpreter(int unit);

	void reset();
	void resetPipeline();
	void runMicroProgram(uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize, GSFrontEnd* gs,
		KW2Memory* memory, uint32_t startAddress, uint32_t top, uint32_t itop, uint32_t budget);
	void continueMicroProgram(uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize, GSFrontEnd* gs,
		KW2Memory* memory, uint32_t top, uint32_t itop, uint32_t budget);
	void runCycles(uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize, GSFrontEnd* gs,
		KW2Memory* memory, uint32_t budget);
	void reportInvalidInstruction(bool upper, uint32_t value);

	// VU0 loads and stores with address bit 14 set reach this unit's
	// registers (VU1's, bound by the runtime).
	void bindRegisterWindow(VuMicroInterpreter* vu1) { m_window = vu1; }

	int unit() const { return m_unit; }
	uint64_t runCount() const { return m_runs; }
	uint64_t cycle() const { return m_cycle; }
	bool errorStopped() const { return m_errorStop; }
	bool xgkickActive() const { return m_xg.active; }

	// Decoding of one pair, as the run loop sees it (tests read it too).
	static VuDecodedPair decodePair(int unit, uint32_t lower, uint32_t upper);

	VuState state{};
	bool dBitEnable = false;
	bool tBitEnable = false;
	bool dBitStop = false;
	bool tBitStop = false;

private:
	struct FlagUpdate
	{
		uint64_t ready, issue;
		uint32_t mac, status, productFlags, clip;
		bool valid, writesMac, writesStatus, writesStatusBySet, writesClip;
		bool stickyDropped; // an FSSET in the same pair sets the sticky bits
	};
	struct QEntry
	{
		uint64_t ready;
		uint32_t value, flags;
		bool valid;
	};
	struct PEntry
	{
		uint64_t ready;
		uint32_t value;
		bool valid;
	};
	struct StoreEntry
	{
		uint64_t ready;
		uint32_t offset;
		uint32_t value[4];
		uint8_t mask;
		bool valid;
		bool window;
	};
	struct VecWrite
	{
		uint64_t ready, token;
		uint32_t value[4];
		uint8_t reg, mask;
		bool valid;
	};
	struct ViWrite
	{
		uint64_t ready, token;
		int32_t value;
		uint8_t reg;
		bool valid;
	};
	struct XgkickState
	{
		uint32_t source, staged, tagEnd, packetLength, credit;
		uint64_t startCycle;
		bool active, endSeen;
	};

	// The lower operations' handlers.
	struct LowerOps;

	void executeUpper(uint32_t upper);
	void executeLower(uint32_t lower, uint8_t* data, uint32_t dataSize);
	void arithmetic(uint32_t upper, int family, int operandForm, bool toAcc);
	void queueFlags(uint32_t mac, uint32_t status, uint32_t productFlags);
	void queueClip(uint32_t value, bool fromUpper);
	void queueStore(uint32_t offset, const uint32_t value[4], uint8_t mask, bool window = false);
	void queueP(uint32_t value, uint32_t latency);
	void queueQ(uint32_t value, uint32_t flags, uint32_t latency);
	void setBranch(uint32_t target);
	int32_t readBranchVi(uint32_t reg) const;
	uint32_t linkAddress() const;
	void writeVi(uint32_t reg, int32_t value);
	uint32_t dataOffset(uint32_t wordAddress) const;
	bool loadQuad(uint32_t wordAddress, uint32_t out[4]) const;
	static bool inWindow(int unit, uint32_t wordAddress) { return unit == 0 && ((wordAddress * 16u) & 0x4000u); }
	void readWindow(uint32_t wordAddress, uint32_t out[4]) const;
	void writeWindow(uint32_t offset, const uint32_t value[4], uint8_t mask);

	// A pair's destinations before it runs, whose results go to the queues.
	struct PairDestinations
	{
		uint8_t upperDest, lowerDest;
		uint32_t firstVi;
		float oldUpper[4], oldLower[4], oldAcc[4];
		int32_t oldVi;
	};
	bool waitForIssue(const VuDecodedPair& pair, uint64_t end);
	PairDestinations saveDestinations(const VuDecodedPair& pair) const;
	void executePair(const VuDecodedPair& pair, uint8_t* data);
	void queueVectorWrite(bool acc, uint8_t reg, uint8_t mask, uint64_t ready, float* live, const float* old, bool upperSide);
	void queueResults(const VuDecodedPair& pair, const PairDestinations& destinations);
	void advancePc(uint32_t microSize);
	bool stopsAfter(const VuDecodedPair& pair);
	void finishStop();

	uint64_t issueCycle(const VuDecodedPair& pair) const;
	void retirePending();
	void advanceCycle();
	bool anythingPending() const;
	void startXgkick(uint32_t wordAddress);
	void stepXgkick();
	void clearStaging();
	const VuDecodedPair& pairAt(uint8_t* micro, uint32_t microSize, VuDecodedPair& scratch);

	int m_unit;
	uint32_t m_pcMask;
	uint64_t m_runs = 0;

	bool m_endPending = false;
	bool m_stopDeferred = false;
	bool m_branchPending = false;
	uint32_t m_branchTarget = 0;
	int32_t m_branchDelay = 0;
	// A branch in a branch's delay slot: it lands one pair after the first.
	bool m_nextBranchPending = false;
	uint32_t m_nextBranchTarget = 0;

	std::array<VuDecodedPair, 2048> m_cache{};
	uint8_t* m_cacheMicro = nullptr;
	KW2Memory* m_cacheMemory = nullptr;
	uint32_t m_cacheMicroSize = 0;
	uint64_t m_cacheGeneration = 0;
	bool m_cacheValid = false;

	std::array<FlagUpdate, 8> m_flagQueue{};
	QEntry m_qEntry{};
	std::array<PEntry, 2> m_pQueue{};
	std::array<StoreEntry, 8> m_storeQueue{};
	std::array<VecWrite, 16> m_vfQueue{};
	std::array<ViWrite, 8> m_viQueue{};
	std::array<VecWrite, 8> m_accQueue{};
	uint64_t m_ready[37][4]{};
	uint64_t m_vfToken[32][4]{};
	uint64_t m_viToken[16]{};
	uint64_t m_accToken[4]{};
	std::array<uint8_t, 65536> m_staging{};
	uint32_t m_stagingDirty = 0; // bytes of m_staging that may be non-zero
	XgkickState m_xg{};

	uint64_t m_cycle = 0;
	uint64_t m_tokenCounter = 0;
	uint64_t m_efuBusyUntil = 0;
	uint32_t m_clipShadow = 0;
	int32_t m_backupValue = 0;
	uint8_t m_backupReg = 0;
	bool m_backupValid = false;

	uint8_t* m_data = nullptr;
	VuMicroInterpreter* m_window = nullptr;
	uint32_t m_dataSize = 0;
	GSFrontEnd* m_gs = nullptr;
	KW2Memory* m_memory = nullptr;

	bool m_errorStop = false;
	bool m_savedD = false;
	bool m_savedT = false;
};
