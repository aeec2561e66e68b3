#pragma once
// Memory cards as host folders, one per port, and the card state every card
// function shares under one mutex.

#include "common/LogRepeats.h"
#include "runtime/R5900Context.h"
#include "runtime/devices/SaveStaging.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct McPortState
{
	std::string currentDir = "/";
	bool formatted = true;
};

struct McOpenFile
{
	FILE* file = nullptr;
	int32_t port = 0;
	std::filesystem::path hostPath;
	// A file opened for writing is written in this copy beside it, which
	// replaces it when it is closed: a program killed while it saves leaves
	// the old file or the new one, whole. Empty for reading.
	std::filesystem::path shadowPath;
};

struct McHandleTable
{
	std::unordered_map<int32_t, McOpenFile> files;
	int32_t nextHandle = 1;
	McPortState ports[2];
	int32_t pendingCommand = 0;
	int32_t pendingResult = 0;
	bool pending = false;
	// The save screen's cursor functions take no lock.
	std::atomic<int32_t> fileSelectCursor{0};
	// A save syncs after every command: one sync line a second goes out.
	Log::RepeatedLines syncLines;
	std::mutex mutex;
};

struct McStateSnapshot
{
	int32_t nextHandle = 0;
	int32_t pendingCommand = 0;
	int32_t pendingResult = 0;
	int32_t fileSelectCursor = 0;
	struct Port
	{
		int32_t port;
		std::string currentDir;
		bool formatted;
		std::filesystem::path folder;
	};
	Port ports[2];
	struct File
	{
		int32_t handle;
		int32_t port;
		std::filesystem::path hostPath;
	};
	std::vector<File> openFiles;
};

constexpr int32_t kMcMaxOpenFiles = 32;
// What one card holds: no card file opens or grows past it.
constexpr uint64_t kMcCardCapacity = 8u << 20;
// Left in every card folder the program made or found empty; the card never
// lists it, and only such a folder may be wiped by Format.
constexpr const char* kMcFolderMarker = ".brontal-card";
// In the names of the copies files opened for writing are written in; the
// card never lists them.
constexpr const char* kMcShadowMark = kSaveStagingMark;

McHandleTable& mcHandleTable();

std::filesystem::path mcPortFolder(int port);
// Needs the card mutex held.
std::string resolveMcPath(int port, const std::string& path);
std::filesystem::path cardHostPath(int port, const std::string& cardPath);
// The longest name a card's directory entry holds.
constexpr size_t kMcNameMax = 31;
// False when a component of the card path is a name no card entry can hold
// (too long, or with control characters): commands refuse it with -4.
bool mcPathFitsTheCard(const std::string& cardPath);
void ensureCardFolder(int port);
// The card is opened: its folder made when missing, and the staging copies a
// killed program left in it removed.
void openCardFolder(int port);
// True when the folder is one the program owns as a card.
bool isOwnedCardFolder(int port);
// Needs the card mutex held; the caller closes the stream on a negative result.
int32_t allocateCardHandle(FILE* stream, int port, const std::filesystem::path& hostPath,
	const std::filesystem::path& shadowPath = {});
// Closes the file; one written in a copy has the copy synced and put in its
// place. False when it cannot be written out.
bool closeCardFile(const McOpenFile& file, OpenSaveEnd end = OpenSaveEnd::Commit);
void closePortHandles(int port);
void closeAllCardHandles(OpenSaveEnd end = OpenSaveEnd::Commit);

McStateSnapshot mcStateSnapshot();

// One request of the IOP's card service: operation 0..14 runs that card
// function with the five words as a0..a3, t0, and answers its own result.
int32_t mcRunIopRequest(uint8_t* rdram, int operation, const uint32_t words[5]);
// The fresh guest context such a request runs with, the words in a0..a3, t0.
R5900Context mcIopRequestContext(const uint32_t words[5]);

// Tests: fresh state.
void resetMcStateForTesting();
