#pragma once
// What the shell asks of the guest runtime. The runtime object itself lives
// in runtime/; this interface is the one place the shell touches it, so the
// start-up sequence reads the same whichever runtime pieces the build has.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

struct QvRuntimePaths
{
	std::filesystem::path elfPath;
	std::filesystem::path baseFolder;
	std::filesystem::path hostFolder;
	std::filesystem::path discFolder;
	std::filesystem::path memoryCardFolder;
	std::filesystem::path discImage;
};

// The runtime's process-wide path set: built on first use from the working
// folder, changed by copying it and handing it back.
QvRuntimePaths qvRuntimePaths();
void qvApplyRuntimePaths(const QvRuntimePaths& paths);

class KW2Runtime;

class QvRuntimeLink
{
public:
	virtual ~QvRuntimeLink() = default;
	virtual bool initialize(const char* title) = 0;
	// Hands the process-wide path set to the runtime.
	virtual void applyPaths(const QvRuntimePaths& paths) = 0;
	// The runtime's current set (the ELF loader changes it), when it keeps one.
	virtual std::optional<QvRuntimePaths> currentPaths() const { return std::nullopt; }
	virtual void setGuestMemoryLayout(uint32_t heapStart, uint32_t heapEnd, uint32_t stackStart, uint32_t stackEnd) = 0;
	virtual bool loadElf(const std::string& path) = 0;
	// The run loop; returns when a stop was requested or the runtime ended.
	virtual void run() = 0;
	// A quit: the runtime lets the game finish the saves it writes first.
	virtual void requestStop() = 0;
	virtual const uint8_t* guestRam() const = 0;
	// The guest's vblank count, when the runtime tells it.
	virtual std::optional<uint64_t> vblankCount() const = 0;
	virtual void setVblankRate(int hz) = 0;
	// Flushes and closes every file the guest left open (memory-card saves);
	// one a game stopped from outside was still writing keeps its old file.
	virtual void closeGuestFiles() = 0;
	// Whether the game ended by a failure (an exception on its thread).
	virtual bool gameFailed() const { return false; }
	// The guest runtime behind the link, for the layers that hook its code.
	virtual KW2Runtime* kw2Runtime() { return nullptr; }
};

constexpr size_t kQvGuestRamSize = 0x2000000;

using QvRuntimeFactory = std::unique_ptr<QvRuntimeLink> (*)(std::string* error);

// Constructs the runtime, or gives null with the reason.
std::unique_ptr<QvRuntimeLink> qvCreateRuntime(std::string* error);
void qvSetRuntimeFactoryForTesting(QvRuntimeFactory factory);

// The runtime published once it exists, for the input layer's guest clock.
void qvPublishRuntime(QvRuntimeLink* runtime);
QvRuntimeLink* qvPublishedRuntime();

void qvSetGuestFrameRate(int requestedHz, int refreshHz);
int qvGuestFrameRate();
