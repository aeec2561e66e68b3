#pragma once
// The SDK's MPEG library answered on the host: one record per guest MPEG
// handle, FFmpeg decoding of the video stream, NVS demultiplexing with the
// game's stream callbacks, picture delivery in the game's strip layout and
// pacing against the guest vsync clock. Everything runs on the game thread;
// mpegMutex guards the registry, the handle states and the statistics and is
// never held across a guest call, a wait or a picture copy.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class KW2Runtime;
struct R5900Context;
struct AVCodecParserContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

// Clock values: 32.32 fixed-point vsync counts; all ones is none.
constexpr uint64_t kMpegClockNone = ~0ull;
constexpr uint64_t kMpegClockOne = 0x100000000ull;
constexpr int32_t kMpegDeletedResult = -425;
// The most a length-0 packet may hold while it waits for the next start code;
// at this size it is taken as whole (a real one is cut by the start codes its
// own payload carries long before).
constexpr size_t kMpegMaxOpenPacket = size_t(1) << 20;

struct MpegDecodedFrame
{
	int32_t width = 0;
	int32_t height = 0;
	int32_t repeat = 0;
	int64_t pts = -1;
	std::vector<uint8_t> rgba;
};

using MpegFrameQueue = std::deque<MpegDecodedFrame>;

class MpegVideoDecoder
{
public:
	MpegVideoDecoder() = default;
	~MpegVideoDecoder();
	MpegVideoDecoder(const MpegVideoDecoder&) = delete;
	MpegVideoDecoder& operator=(const MpegVideoDecoder&) = delete;

	bool open();
	bool submit(const uint8_t* bytes, size_t length, MpegFrameQueue& queue, int64_t pts, int64_t dts);
	bool receivePictures(MpegFrameQueue& queue);
	bool flush(MpegFrameQueue& queue);
	void close();
	bool drained() const { return m_drained; }

private:
	bool sendParsed(const uint8_t* data, int size, int64_t pts, int64_t dts, MpegFrameQueue& queue);

	AVCodecParserContext* m_parser = nullptr;
	AVCodecContext* m_codecContext = nullptr;
	AVFrame* m_frame = nullptr;
	AVPacket* m_packet = nullptr;
	SwsContext* m_scaler = nullptr;
	int32_t m_scalerWidth = 0;
	int32_t m_scalerHeight = 0;
	int32_t m_scalerFormat = -1;
	bool m_opened = false;
	bool m_drained = false;
	// The scaler writes into this padded, aligned picture; rows are repacked
	// tight afterwards (it can write past a tight row's end at some widths).
	uint8_t* m_scaleBuffer = nullptr;
	size_t m_scaleBufferSize = 0;
	// The parser reads past the end of what it is given, up to FFmpeg's
	// input padding: each submission is copied here with that zeroed tail.
	std::vector<uint8_t> m_padded;
};

struct MpegReplayChunk
{
	std::vector<uint8_t> bytes;
	int64_t pts = -1;
	int64_t dts = -1;
};

struct MpegRegisteredCallback
{
	int32_t kind = 0;
	int32_t streamNumber = 0;
	uint32_t function = 0;
	uint32_t userData = 0;
	int32_t id = 0;
	bool isStream = false;
	uint64_t matchValue = 0;
	uint64_t matchMask = 0;
};

// Guest addresses of the bytes held for demultiplexing, as runs of
// consecutive addresses (one record per appended piece at most) rather than
// one address per byte.
class MpegAddressRuns
{
public:
	void append(uint32_t address, size_t count);
	void dropFront(size_t count);
	void clear();
	size_t size() const { return m_size; }
	bool empty() const { return m_size == 0; }
	size_t runCount() const { return m_runs.size(); }
	// The guest address byte i came from; i < size().
	uint32_t at(size_t i) const;
	uint32_t front() const { return at(0); }
	// Whether bytes i .. i + n - 1 came from one guest range.
	bool contiguous(size_t i, size_t n) const;

private:
	struct Run
	{
		uint32_t address;
		size_t length;
	};
	std::deque<Run> m_runs;
	size_t m_size = 0;
};

struct MpegHandleState
{
	int32_t picturesDelivered = 0;
	int32_t displayWidth = 320;
	int32_t displayHeight = 240;
	int32_t decodeMode = 0;
	uint32_t imageBuffer = 0;
	bool hasData = false;
	std::vector<MpegReplayChunk> replay;
	uint64_t replayBytes = 0;
	bool sequenceEndSeen = false;
	bool ended = false;
	int64_t generation = 0;
	bool resync = true;
	std::vector<uint8_t> resyncBuffer;
	std::vector<uint8_t> demuxBuffer;
	MpegAddressRuns demuxAddress;
	// For a length-0 packet at the front of demuxBuffer that waits for the
	// next start code: the offset up to which its bytes have been searched.
	// Reset whenever the front of the buffer changes.
	size_t demuxSearched = 0;
	bool syncAudio = false;
	bool audioPending = false;
	bool pendingConsumed = false;
	uint64_t pendingStart = 0;
	uint64_t pendingEnd = 0;
	int32_t pendingType = 0;
	int64_t pendingPts = -1;
	int64_t pendingDts = -1;
	std::vector<MpegRegisteredCallback> pendingCallbacks;
	MpegFrameQueue decoded;
	std::shared_ptr<const MpegDecodedFrame> lastPicture;
	uint64_t lastDeliveryVsync = 0;
	std::unique_ptr<MpegVideoDecoder> decoder;
	uint8_t frameRateCode = 0;
	uint8_t frameRateExtN = 0;
	uint8_t frameRateExtD = 0;
	bool frameRateExtSeen = false;
	std::vector<uint8_t> frameRateScan;
	uint64_t framePeriod = 2 * kMpegClockOne;
	uint64_t nextDue = kMpegClockNone;
	uint64_t endDue = kMpegClockNone;
	int64_t basePts = -1;
	uint64_t baseTime = 0;
};

struct MpegRegistry
{
	int64_t streamGeneration = 0;
	uint64_t cdBytesRead = 0;
	uint64_t bytesDemuxed = 0;
	uint64_t bytesBuffered = 0;
	// Bytes the start-code search has looked at, over all handles.
	uint64_t demuxBytesSearched = 0;
	bool cdStreamEndNoted = false;
	bool finalPassDone = false;
	int32_t nextCallbackId = 1;
	std::unordered_map<uint32_t, std::vector<MpegRegisteredCallback>> callbacks;
	std::unordered_map<uint32_t, MpegHandleState> handles;
	// Create's 1536-byte guest block per handle, freed on Delete and the next Create.
	std::unordered_map<uint32_t, uint32_t> createBlocks;
};

struct MpegStats
{
	int64_t windowStartNs = 0;
	uint64_t windowStartVsync = 0;
	bool initialised = false;
	uint32_t pictures = 0;
	uint32_t withoutNewPicture = 0;
	uint32_t vsyncWaits = 0;
	uint32_t nodata = 0;
	uint32_t due = 0;
	uint32_t notDue = 0;
	uint32_t late = 0;
	uint64_t vsyncWaitTicks = 0;
	uint64_t maxGap = 0;
	uint64_t decodeMicros = 0;
	uint64_t lastInterval = 0;
};

// Fixed words of the game's MPEG library that Create, Reset and
// ClearRefBuff write; the release data sets them, tests may too.
struct MpegLibraryWords
{
	uint32_t currentHandle = 0x1717BC;
	uint32_t recordTable = 0x171800;
	uint32_t records[9] = {0x171A50, 0x171C58, 0x171CC0, 0x171D28, 0x171D90, 0x171AB8, 0x171B20, 0x171B88, 0x171BF0};
	uint32_t resetWord = 0x171904;
	uint32_t workAreaWord28 = 0x1209F8;
	uint32_t workAreaWord36 = 0x120A08;
	// The IPU set-up's seven quadwords: intra matrix, non-intra row, colour table.
	uint32_t ipuTables = 0x1721E0;
};
MpegLibraryWords& mpegLibraryWords();

extern std::mutex mpegMutex;
MpegRegistry& mpegRegistry();
MpegStats& mpegStats();

// Registry operations (lock held).
MpegHandleState& lookupHandleState(uint32_t handle);
MpegHandleState makeFreshHandleState();
MpegHandleState makeFreshKeepingSettings(const MpegHandleState& old);
bool mpegStreamOver(const MpegHandleState& state);
void recordReplay(MpegHandleState& state, const uint8_t* payload, size_t length, int64_t pts, int64_t dts);
void restartFromReplay(MpegHandleState& state);
void resetMpegState();

// Decoding (lock held).
std::string ffmpegErrorText(int code);
long findSequenceHeader(const uint8_t* bytes, size_t length);
void mpegFeedBitstream(MpegHandleState& state, const uint8_t* bytes, size_t length, int64_t pts, int64_t dts);

// Clock.
uint32_t mpegRateScale();
uint64_t mpegScaleByRate(uint64_t value);
uint64_t ptsToVsyncTicks(int64_t d);
int64_t ptsDelta33(int64_t a, int64_t b);
uint64_t mpegFramePeriod(uint8_t code, uint8_t n, uint8_t d);
void trackFrameRate(MpegHandleState& state, const uint8_t* bytes, size_t length);
uint64_t mpegDisplayDuration(const MpegHandleState& state, const MpegDecodedFrame& frame);
// Due time of the front picture; `atOnce` when the picture starts the clock.
uint64_t mpegDueTime(MpegHandleState& state, const MpegDecodedFrame& frame, uint64_t now, bool& atOnce);
bool mpegPictureDue(uint32_t handle, uint64_t vsyncCount);
void printMpegStats(uint64_t vsyncCount);
bool mpegStatsEnabled();
bool mpegReadaheadEnabled();
bool mpegSyncAudioEnabled();
void mpegCountDelivery(MpegHandleState& state, uint64_t duration, uint64_t vsyncCount);

// Picture writers.
void copyPictureToGuest(uint8_t* rdram, uint32_t buffer, const MpegDecodedFrame& picture);
void fillBlackPicture(uint8_t* rdram, uint32_t buffer, int32_t width, int32_t height);
bool markStreamEndInGuest(uint8_t* rdram, uint32_t handle, const MpegHandleState& state, KW2Runtime* runtime);

// Demultiplexing.
struct MpegPesHeader
{
	size_t payloadOffset = 0;
	int64_t pts = -1;
	int64_t dts = -1;
};
MpegPesHeader parsePesHeader(const uint8_t* packet, size_t length);

struct MpegStreamCallbackEvent
{
	int32_t handle = 0;
	int32_t type = 0;
	uint32_t dataAddress = 0;
	uint32_t length = 0;
	int64_t pts = -1;
	int64_t dts = -1;
	std::vector<MpegRegisteredCallback> callbacks;
	// The payload's bytes when they were not one guest range.
	std::vector<uint8_t> copy;
};

struct MpegDemuxJob
{
	uint32_t handle = 0;
	uint64_t accepted = 0;
	uint64_t givenBack = 0;
	uint64_t queuedAtStart = 0;
	std::vector<MpegStreamCallbackEvent> events;
};

void demuxNvsPackets(uint32_t handle, MpegHandleState& state, std::vector<MpegStreamCallbackEvent>& events, bool final);
const MpegRegisteredCallback* findStreamCallback(uint32_t handle, uint64_t key);
uint64_t appendGuestBytes(uint32_t handle, uint8_t* rdram, uint32_t address, uint64_t count,
	std::vector<MpegStreamCallbackEvent>& events, bool demuxAtAppend);
void startDemuxJob(uint8_t* rdram, R5900Context* ctx, KW2Runtime* runtime, bool ring);

// Guest word helpers that honour the room a translation reports.
bool mpegWrite32(uint8_t* rdram, uint32_t address, uint32_t value);
bool mpegWrite64(uint8_t* rdram, uint32_t address, uint64_t value);
bool mpegRead32(uint8_t* rdram, uint32_t address, uint32_t& value);
void mpegWake(KW2Runtime* runtime, uint32_t handle, int32_t result);
void mpegSetResult(R5900Context* ctx, int64_t value);

// Set by the no-data callback's continuation when the callback brought nothing.
extern bool nodataNoProgress;
