// The shell's link to the guest runtime, KW2Runtime.

#include "src/QvRuntimeLink.h"
#include "src/QvShellCalls.h"

#include "runtime/FunctionTable.h"
#include "runtime/KW2Runtime.h"
#include "runtime/devices/McCard.h"
#include "runtime/kernel/EeScheduler.h"
#include "runtime/sdk/GuestStdio.h"

#include <algorithm>
#include <cmath>

#include <cstdio>

#include <exception>

namespace
{
	RuntimePaths toRuntimePaths(const QvRuntimePaths& p)
	{
		RuntimePaths r;
		r.elfPath = p.elfPath;
		r.elfDirectory = p.baseFolder;
		r.hostRoot = p.hostFolder;
		r.cdRoot = p.discFolder;
		r.memoryCardRoot = p.memoryCardFolder;
		r.cdImage = p.discImage;
		return r;
	}

	QvRuntimePaths fromRuntimePaths(const RuntimePaths& r)
	{
		return QvRuntimePaths{r.elfPath, r.elfDirectory, r.hostRoot, r.cdRoot, r.memoryCardRoot, r.cdImage};
	}

	class QvKw2RuntimeLink final : public QvRuntimeLink
	{
	public:
		bool initialize(const char* title) override { return m_runtime.initialize(title); }
		void applyPaths(const QvRuntimePaths& paths) override { m_runtime.applyPaths(toRuntimePaths(paths)); }
		std::optional<QvRuntimePaths> currentPaths() const override { return fromRuntimePaths(::runtimePaths()); }
		void setGuestMemoryLayout(uint32_t heapStart, uint32_t heapEnd, uint32_t stackStart, uint32_t stackEnd) override
		{
			::setGuestMemoryLayout(heapStart, heapEnd, stackStart, stackEnd);
		}
		bool loadElf(const std::string& path) override { return m_runtime.loadELF(path); }
		void run() override { m_runtime.run(); }
		// The shell's stop is a quit: the game may finish the saves it writes.
		void requestStop() override { m_runtime.requestQuit(); }
		const uint8_t* guestRam() const override
		{
			return const_cast<KW2Runtime&>(m_runtime).memory.rdram();
		}
		// Before the scheduler exists there is no guest clock; the input layer
		// then keeps to SDL's.
		std::optional<uint64_t> vblankCount() const override
		{
			if (EeScheduler* scheduler = m_runtime.scheduler())
				return scheduler->vblankCount();
			return std::nullopt;
		}
		void setVblankRate(int hz) override
		{
			EeScheduler::setGuestVblankPeriod(static_cast<uint32_t>(std::lround(1'000'000.0 / std::max(hz, 1))));
		}
		// Every table: the SDK's stdio, the memory-card library's handles (the
		// game's saves go through both) and the file system calls' descriptors.
		// What a game stopped from outside was still writing keeps its old file.
		void closeGuestFiles() override
		{
			const OpenSaveEnd end = m_runtime.guestEndedItself() ? OpenSaveEnd::Commit : OpenSaveEnd::KeepUnfinished;
			kw2_stubs::closeAllGuestFiles(end);
			closeAllCardHandles(end);
			m_runtime.fioFiles.clear(end);
		}

		bool gameFailed() const override { return m_runtime.gameFailed(); }
		KW2Runtime* kw2Runtime() override { return &m_runtime; }

	private:
		KW2Runtime m_runtime;
	};
} // namespace

std::unique_ptr<QvRuntimeLink> qvCreateKw2Runtime(std::string* error)
{
	try
	{
		return std::make_unique<QvKw2RuntimeLink>();
	}
	catch (const std::exception& e)
	{
		if (error)
			*error = std::string("the KW2 runtime could not be constructed: ") + e.what();
		return nullptr;
	}
}

bool qvInstallPalFunctionTable(uint32_t tableBase, uint32_t slotCount, std::string* error)
{
	size_t count = 0;
	palFunctionTableEntries(count);
	if (count == 0)
	{
		// Filling would empty the table and leave the game without code.
		if (error)
			*error = "the European release's translated code is not available in this build";
		return false;
	}
	qvPalRegisterFunctionTable(recompiledFunctionTable, tableBase, slotCount);
	return true;
}
