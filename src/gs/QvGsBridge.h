#pragma once
// The attachment of the runtime's GS front end to the GS thread, and the
// bridge's per-vblank present step and diagnostics.

#include "src/gs/QvgsConfig.h"

#include "GS/State/GSRegisterImages.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class KW2Runtime;
class QvRuntimeLink;
struct QvSettings;

// Makes the GS top level build the Vulkan device.
void qvgsInstallHardwareDevice();
// Installs the device, and answers whether a Vulkan device is there for the
// hardware GS to draw on and the published runtime has a GS front end for it
// to take over; otherwise the runtime's CPU back end stays.
bool qvHardwareGSAvailable();
bool qvAttachHardwareGS(QvRuntimeLink* runtime, void* nativeWindow, int width, int height, const QvSettings& settings,
	std::string* error);
void qvResizeHardwareGS(int width, int height);
void qvShutdownHardwareGS();
// A folder that cannot be made is logged and no shots are taken.
void qvSetShotDirectory(const std::string& folder, int interval);

QvgsConfig qvBuildRendererSettings(const QvSettings& settings, int height, int width);
// The settings' vsync, or QV_VSYNC when it is set.
bool qvVsyncSetting(const QvSettings& settings);
// The settings' Show FPS, or QV_SHOW_FPS when it is set.
bool qvFpsOverlaySetting(const QvSettings& settings);
// The first hardware adapter's name; empty here, where the only adapter is a
// software one.
const std::string& qvFirstHardwareAdapterName();

struct QvVblankRecord
{
	int64_t frame, field, presented, presentSequence, ns, pmode, smode2, dispfb1, display1, dispfb2, display2;
};

struct QvBridgeState
{
	KW2Runtime* runtime = nullptr;
	GSPrivRegSet registers = {};
	std::atomic<bool> attached{false};
	std::atomic<uint64_t> frameCounter{0};
	std::mutex lock; // the resize request
	bool resizePending = false;
	int32_t resizeWidth = 0;
	int32_t resizeHeight = 0;
	int32_t aspectSetting = 0;
	std::string shotDirectory;
	int32_t shotIntervalSeconds = 5;
	int64_t startTimeNs = 0;
	int64_t nextShotTimeNs = 0;
	uint32_t shotCounter = 0;
	bool burstActive = false;
	uint32_t burstCounter = 0;
	uint64_t presentSequence = 0;
	std::vector<QvVblankRecord> vblankRecords;

	QvBridgeState();
};

QvBridgeState& qvBridgeState();

struct QvVsyncJob
{
	int32_t field = 0;
	bool wideFrame = false;
	GSPrivRegSet registers = {};
};

uint64_t qvOnGsGifPacket(uint8_t path, const uint8_t* bytes, uint32_t length);
void qvOnGsVsync(uint64_t vblank, uint32_t field);
void qvRunQueuedPresent(void* job);
// Vblanks that waited for the last one's present (QV_GS_BLOCK).
uint64_t qvHeldVblanks();
// Frees the job; answers whether a vsync command was queued.
bool qvPresentGsFrame(QvVsyncJob* job);
void qvSnapshotDisplayRegisters(const QvBridgeState& state, GSPrivRegSet& out);
// GIF packets handed over since the last queued present.
uint64_t qvPacketsSincePresent();
uint64_t qvPathPackets(int path);
uint64_t qvPathQwords(int path);

// Diagnostics.
void qvGsTracePacket(uint8_t path, const uint8_t* bytes, uint32_t length, uint64_t frame);
void qvGsTraceVsync(const QvBridgeState& state, int32_t field, uint64_t frame);
void qvGsHashPacket(uint8_t path, const uint8_t* bytes, uint32_t length);
void qvGsHashLine(uint64_t frame);
bool qvGsHashEnabled();
bool qvGsDebugEnabled();
uint64_t qvFnv1a64(uint64_t hash, const void* bytes, size_t length);
void qvScanGsRegisterWatch(const uint8_t* bytes, uint32_t length);
struct QvGsRegisterWatch
{
	uint64_t lastFrame1, lastFrame2, primCount, lastPrim, trxdirCount, lastBitbltbuf;
};
QvGsRegisterWatch qvGsRegisterWatch();
void qvTakeGsScreenshot(QvBridgeState& state, int64_t seconds);
// The seconds since the shots began when a timed shot is due (the next is
// then due an interval later), else nothing.
std::optional<int64_t> qvTimedShotDue(QvBridgeState& state);
// A timed shot's file: prefix "gs" for the GS output, "gp" for the picture presented.
std::string qvTimedShotPath(const QvBridgeState& state, const char* prefix, uint32_t shot, int64_t seconds, uint64_t frame);
void qvWriteGsDebugDump(QvBridgeState& state);
// At shutdown: stops the screenshot writer and publishes the burst being written.
void qvEndGsDiagnostics(QvBridgeState& state);
void qvPrintGsDebug(QvBridgeState& state);
void qvOnGsLog(int32_t severity, const char* text);
void qvOnGsEvent(int32_t code, uint64_t value);
