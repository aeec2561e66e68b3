/*
 * Builds and tears down the runtime object, and provides its exit handler lists, system-call
 * overrides, host paths and calls into the IOP core. The constructor wires up the units, while
 * initialize prepares guest memory and then the optional window and sound device. The handler
 * lists and overrides share one mutex, and the overrides are also mirrored as words in guest
 * memory. Paths are process-wide rather than per runtime. IOP calls that may reach back to the
 * host run inside an IopHostCallScope, which gives the adapter the guest memory and context in
 * use.
 */
#include "runtime/KW2Runtime.h"

#include "common/EnvironmentSwitches.h"
#include "runtime/HeadlessConfig.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/sdk/GuestMemoryAccess.h"
#include "common/LogLine.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <system_error>

namespace
{
	// Decided once per process; every constructor applies it.
	bool iopThreadWanted()
	{
		static const bool on = envsw::wordBool("KW2X_IOP_THREAD", true);
		return on;
	}

	// Null means no window: initialize then carries on without one. The factory has to be set
	// before initialize to have any effect.
	RuntimeWindowFactory g_windowFactory = nullptr;

	RuntimePaths defaultPaths()
	{
		RuntimePaths p;
		std::error_code ec;
		std::filesystem::path cwd = std::filesystem::current_path(ec);
		// A failed or empty lookup falls back to ".", so the defaults are never empty paths.
		if (ec || cwd.empty())
			cwd = ".";
		p.elfDirectory = cwd;
		p.hostRoot = cwd;
		p.cdRoot = cwd;
		p.memoryCardRoot = cwd / "mc0";
		return p;
	}

	// Created on first use and then changed in place by applyPaths, so a reference obtained from
	// runtimePaths shows later changes. Access is not locked.
	RuntimePaths& mutablePaths()
	{
		static RuntimePaths paths = defaultPaths();
		return paths;
	}

	// An empty path stays empty, which is how applyPaths recognises a path that was not given.
	// Normalising is purely textual: the target need not exist and links are not resolved, so
	// "/a/b/../c" becomes "/a/c". If the absolute form cannot be found, the path is normalised as
	// given.
	std::filesystem::path absoluteNormal(const std::filesystem::path& p)
	{
		if (p.empty())
			return p;
		std::error_code ec;
		std::filesystem::path abs = std::filesystem::absolute(p, ec);
		if (ec)
			abs = p;
		return abs.lexically_normal();
	}

	// Parent folder without trailing separators.
	std::filesystem::path parentFolder(const std::filesystem::path& p)
	{
		std::filesystem::path parent = p.parent_path();
		std::string s = parent.string();
		// Stopping at one character keeps a root of "/" from becoming empty.
		while (s.size() > 1 && (s.back() == '/' || s.back() == '\\'))
			s.pop_back();
		return std::filesystem::path(s);
	}

	// These limits keep the mirrored word within the first 512 KiB of guest memory. The table
	// offset is 73600, so number -18400 lands at 73600 - 73600 = 0, and 112671 at 73600 + 450684 =
	// 524284, or 0x7fffc.
	constexpr int32_t kSyscallMirrorLow = -18400;
	constexpr int32_t kSyscallMirrorHigh = 112671;
	constexpr uint32_t kSyscallTableOffset = 0x11f80;

	void writeGuestWord(uint8_t* rdram, uint32_t offset, uint32_t value)
	{
		kw2_stubs::writeGuestBlock(rdram, nullptr, offset, &value, 4, 0);
	}
} // namespace

void setRuntimeWindowFactory(RuntimeWindowFactory factory) { g_windowFactory = factory; }
RuntimeWindowFactory runtimeWindowFactory() { return g_windowFactory; }

const RuntimePaths& runtimePaths() { return mutablePaths(); }

KW2Runtime::KW2Runtime()
	: vu0(0)
	, vu1(1)
{
	vu0.bindRegisterWindow(&vu1);
	// The adapter must exist before the core, which is built on a reference to it; the destructor
	// releases them in the opposite order.
	iopHostAdapter = std::make_unique<KW2IopHostAdapter>(*this);
	iopCore = std::make_unique<kw2x::iop::IopCore>(*iopHostAdapter);
	if (iopThreadWanted())
	{
		iopHostAdapter->setThreaded(true);
		iopCore->setThreaded(true);
		kw2x::iop::setRpcSubmitCore(iopCore.get());
		setIopThreaded(true);
	}
	m_scheduler = std::make_unique<EeScheduler>(this);

	initialContext.reset();
	// Register r0 reads as zero on this CPU and vf0 is the constant (0, 0, 0, 1), so both are set
	// explicitly after the reset.
	initialContext.r[0] = GuestReg128{};
	initialContext.vf[0] = GuestReg128{};
	initialContext.vf[0].f[3] = 1.0f;
	initialContext.vuQ = 1.0f;
	for (float& lane : initialContext.vuR.f)
		lane = 1.0f;

	// The heap starts with no blocks and spans 0x100000 to 0x1f00000, which is 30 MiB. Its end
	// replaces the larger default in HeapState and stays below the TLS blocks and stack area at
	// the top of memory.
	m_heap.blocks.clear();
	m_heap.arenaStart = 0x100000;
	m_heap.highWater = 0x100000;
	m_heap.arenaEnd = 0x1f00000;
	m_heap.configuredStart = 0x100000;
}

KW2Runtime::~KW2Runtime()
{
	// The stop flag is raised before the scheduler is woken, so whatever wakes can already see it.
	m_stop.store(true, std::memory_order_release);
	try
	{
		wakeScheduler();
		fioFiles.clear();
		// Moving the core out first leaves the member null while the core is being destroyed, so
		// the guarded IOP helpers return 0 or false during that time. The adapter goes only
		// afterwards, because the core refers to it.
		std::unique_ptr<kw2x::iop::IopCore> core = std::move(iopCore);
		iopCore.reset();
		core.reset();
		std::unique_ptr<KW2IopHostAdapter> adapter = std::move(iopHostAdapter);
		iopHostAdapter.reset();
		adapter.reset();
		if (m_window)
		{
			// The device is closed and marked not ready before the audio bridge shuts down, and
			// the window that provides it closes last.
			if (hostAudio.deviceReady)
			{
				m_window->closeAudio();
				hostAudio.deviceReady = false;
			}
		}
		hostAudio.shutdown();
		if (m_window)
		{
			if (m_window->isReady())
				m_window->close();
		}
	}
	catch (const std::exception& e)
	{
		Log::Line(LOGLEVEL_WARNING) << "[~KW2Runtime] cleanup exception: " << e.what();
	}
	catch (...)
	{
		Log::Line(LOGLEVEL_WARNING) << "[~KW2Runtime] cleanup exception: unknown";
	}
}

// Returns false when memory or the core subsystems fail, or when anything throws. A missing window
// or sound device is not a failure: the result is still true, with hostAudio.deviceReady false.
// Memory comes first, at 0x2000000 bytes (32 MiB).
bool KW2Runtime::initialize(const char* windowTitle)
{
	try
	{
		if (!memory.initialize(0x2000000))
		{
			Log::Line(LOGLEVEL_ERROR) << "Failed to initialize KW2 memory";
			return false;
		}
		if (!syncCoreSubsystems())
		{
			Log::Line(LOGLEVEL_ERROR) << "Failed to bind runtime core subsystems";
			return false;
		}
		bool audioReady = false;
		if (headlessConfig().headless)
		{
			// Where the host owns the window, it owns the sound device too.
			if (headlessConfig().noDevices)
				Log::Line(LOGLEVEL_WARNING) << "[headless] no window/audio device";
		}
		else if (RuntimeWindowFactory factory = runtimeWindowFactory())
		{
			m_window = factory();
			// Audio is opened only through a window that opened successfully.
			if (m_window && m_window->open(640, 448, windowTitle ? windowTitle : ""))
				audioReady = m_window->openAudio();
		}
		hostAudio.deviceReady = audioReady;
		return true;
	}
	catch (const std::exception& e)
	{
		Log::Line(LOGLEVEL_ERROR) << "Failed to initialize KW2 runtime: " << e.what();
		return false;
	}
	catch (...)
	{
		Log::Line(LOGLEVEL_ERROR) << "Failed to initialize KW2 runtime: unknown exception";
		return false;
	}
}

void KW2Runtime::addExitHandler(int32_t threadId, uint32_t function, uint32_t argument)
{
	std::lock_guard<std::mutex> lock(m_tableMutex);
	m_exitHandlers[threadId].emplace_back(function, argument);
}

void KW2Runtime::clearExitHandlers(int32_t threadId)
{
	std::lock_guard<std::mutex> lock(m_tableMutex);
	m_exitHandlers.erase(threadId);
}

// Hands over a thread's handlers in the order they were added and removes the entry under the same
// lock, so each handler is taken once. A second call returns an empty list unless more were added.
std::vector<KW2Runtime::ExitHandler> KW2Runtime::takeExitHandlers(int32_t threadId)
{
	std::lock_guard<std::mutex> lock(m_tableMutex);
	auto it = m_exitHandlers.find(threadId);
	if (it == m_exitHandlers.end())
		return {};
	std::vector<ExitHandler> list = std::move(it->second);
	m_exitHandlers.erase(it);
	return list;
}

// A handler of 0 removes the override and clears its guest word. Numbers outside the mirror range,
// or calls with null rdram, still update the map that findSyscallOverride reads; only the guest
// copy is skipped.
void KW2Runtime::setSyscallOverride(uint8_t* rdram, int32_t number, uint32_t handler)
{
	std::lock_guard<std::mutex> lock(m_tableMutex);
	if (handler != 0)
		m_syscallOverrides[number] = handler;
	else
		m_syscallOverrides.erase(number);
	if (rdram && number >= kSyscallMirrorLow && number <= kSyscallMirrorHigh)
	{
		// Each entry is 4 bytes, and signed arithmetic lets negative numbers address words below
		// the table: number 4 gives 0x11f90 and -1 gives 0x11f7c.
		const uint32_t offset = static_cast<uint32_t>(static_cast<int64_t>(kSyscallTableOffset) + 4 * static_cast<int64_t>(number));
		writeGuestWord(rdram, offset, handler);
		if (handler != 0)
			m_publishedTableWords.insert(offset);
		else
			m_publishedTableWords.erase(offset);
	}
}

// Leaves handler untouched when it returns false.
bool KW2Runtime::findSyscallOverride(int32_t number, uint32_t& handler)
{
	std::lock_guard<std::mutex> lock(m_tableMutex);
	auto it = m_syscallOverrides.find(number);
	if (it == m_syscallOverrides.end())
		return false;
	handler = it->second;
	return true;
}

// Rebuilds the guest copy from the map. Words published earlier are zeroed first so that removed
// entries do not linger, and overrides are written after the two fixed words, so an override wins
// if it shares an offset with one.
void KW2Runtime::publishSyscallTable(uint8_t* rdram)
{
	if (!rdram)
		return;
	std::lock_guard<std::mutex> lock(m_tableMutex);
	for (uint32_t offset : m_publishedTableWords)
		writeGuestWord(rdram, offset, 0);
	m_publishedTableWords.clear();
	writeGuestWord(rdram, 0x2f0, 0x8001);
	writeGuestWord(rdram, 0x2f8, 0x1f80);
	m_publishedTableWords.insert(0x2f0);
	m_publishedTableWords.insert(0x2f8);
	for (const auto& [number, handler] : m_syscallOverrides)
	{
		if (number < kSyscallMirrorLow || number > kSyscallMirrorHigh)
			continue;
		const uint32_t offset = static_cast<uint32_t>(static_cast<int64_t>(kSyscallTableOffset) + 4 * static_cast<int64_t>(number));
		writeGuestWord(rdram, offset, handler);
		m_publishedTableWords.insert(offset);
	}
}

void KW2Runtime::applyPaths(const RuntimePaths& paths)
{
	RuntimePaths p;
	p.elfPath = absoluteNormal(paths.elfPath);
	p.elfDirectory = absoluteNormal(paths.elfDirectory);
	p.hostRoot = absoluteNormal(paths.hostRoot);
	p.cdRoot = absoluteNormal(paths.cdRoot);
	p.memoryCardRoot = absoluteNormal(paths.memoryCardRoot);
	p.cdImage = absoluteNormal(paths.cdImage);
	// The directory is settled first because the three roots below fall back to it. The disc image
	// has no fallback and may stay empty.
	if (p.elfDirectory.empty() && !p.elfPath.empty())
		p.elfDirectory = parentFolder(p.elfPath);
	if (p.hostRoot.empty())
		p.hostRoot = p.elfDirectory;
	if (p.cdRoot.empty())
		p.cdRoot = p.elfDirectory;
	if (p.memoryCardRoot.empty())
		p.memoryCardRoot = p.elfDirectory / "mc0";
	mutablePaths() = std::move(p);
}

// Starts from the current paths, so the disc image is kept. For "/games/a/main.elf" the directory,
// host root and disc root become "/games/a" and the card root "/games/a/mc0". An empty argument
// clears elfPath but keeps the old directory, to which the roots are then reset.
void KW2Runtime::setPathsFromElf(const std::string& elfPath)
{
	RuntimePaths p = runtimePaths();
	p.elfPath = elfPath.empty() ? std::filesystem::path() : absoluteNormal(std::filesystem::path(elfPath));
	if (!p.elfPath.empty())
		p.elfDirectory = parentFolder(p.elfPath);
	if (!p.elfDirectory.empty())
	{
		p.hostRoot = p.elfDirectory;
		p.cdRoot = p.elfDirectory;
		p.memoryCardRoot = p.elfDirectory / "mc0";
	}
	applyPaths(p);
}

// Returns 0 when there is no core; the boolean helpers below answer false in the same case.
uint32_t KW2Runtime::allocIopMemory(uint32_t size, uint32_t alignment)
{
	return iopCore ? iopCore->allocIopMemory(size, alignment) : 0;
}

bool KW2Runtime::freeIopMemory(uint32_t address) { return iopCore && iopCore->freeIopMemory(address); }

bool KW2Runtime::hasIopRpcServer(uint32_t serverId) { return iopCore && iopCore->hasRpcServer(serverId); }

bool KW2Runtime::isValidIopAddress(uint32_t address, uint32_t length)
{
	return iopCore && iopCore->isValidIopAddress(address, length);
}

bool KW2Runtime::readIopMemory(uint32_t address, void* out, uint32_t length)
{
	return iopCore && iopCore->readIopMemory(address, out, length);
}

bool KW2Runtime::writeIopMemory(uint32_t address, const void* bytes, uint32_t length)
{
	return iopCore && iopCore->writeIopMemory(address, bytes, length);
}

bool KW2Runtime::zeroIopMemory(uint32_t address, uint32_t length)
{
	return iopCore && iopCore->zeroIopMemory(address, length);
}

void KW2Runtime::sifDmaToIop(uint8_t* rdram, const kw2x::iop::SifDmaEvent& transfer)
{
	// The scope must outlive the core call, so it is a named local that ends on return. Unlike the
	// helpers above, this needs a live core.
	IopHostCallScope scope(iopHostAdapter.get(), nullptr, rdram);
	iopCore->sifDmaToIop(transfer);
}

kw2x::iop::RpcResult& KW2Runtime::callIopRpc(uint8_t* rdram, R5900Context* ctx, const kw2x::iop::RpcRequest& request,
	kw2x::iop::RpcResult& result)
{
	IopHostCallScope scope(iopHostAdapter.get(), ctx, rdram);
	// The request is const, so a copy carries the token that ties the call to this scope. The
	// outcome is stored in the caller's result, and the returned reference is that same object.
	kw2x::iop::RpcRequest call = request;
	call.callToken = scope.token();
	result = iopCore->callRpc(call);
	return result;
}

bool KW2Runtime::stopIopModule(int32_t moduleId, int32_t& result)
{
	IopHostCallScope scope(iopHostAdapter.get(), nullptr, memory.rdram());
	return iopCore->stopModule(moduleId, &result);
}

void KW2Runtime::resetIop() { iopCore->reset(); }

int32_t KW2Runtime::dispatchToIopModuleServices(const kw2x::iop::EeRpcCallProbe& call)
{
	return iopCore->dispatchToModuleServices(call);
}

kw2x::iop::IopModuleLoadResult KW2Runtime::loadIopModule(const std::string& path, const uint8_t* args, uint32_t argLength)
{
	IopHostCallScope scope(iopHostAdapter.get(), nullptr, memory.rdram());
	return iopCore->loadModule(path, args, argLength);
}

kw2x::iop::IopModuleLoadResult KW2Runtime::loadIopModuleBuffer(uint32_t guestAddress, const uint8_t* args, uint32_t argLength)
{
	IopHostCallScope scope(iopHostAdapter.get(), nullptr, memory.rdram());
	return iopCore->loadModuleBuffer(guestAddress, args, argLength);
}
