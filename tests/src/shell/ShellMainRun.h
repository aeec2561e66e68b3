#pragma once
// Runs the shell's main in this process as the executable does, the address
// records the shell tests give it (every word set), and the real runtime
// with a test's own run loop around it.

#include "src/QvGameIdentity.h"
#include "src/QvMain.h"
#include "src/QvRuntimeLink.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace shelltest
{
	inline QvAddrs filledAddrs()
	{
		QvAddrs a;
		for (size_t i = 0; i < a.words.size(); ++i)
			a.words[i] = 0x200000 + static_cast<uint32_t>(i) * 4;
		return a;
	}

	inline int runMain(std::vector<std::string> args)
	{
		args.insert(args.begin(), "brontal");
		std::vector<char*> argv;
		for (auto& a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		return qvShellMain(static_cast<int>(args.size()), argv.data());
	}

	// Everything goes to the real runtime; a test overrides run().
	class RealRuntimeAround : public QvRuntimeLink
	{
	public:
		explicit RealRuntimeAround(std::unique_ptr<QvRuntimeLink> real) : m_real(std::move(real)) {}
		bool initialize(const char* title) override { return m_real->initialize(title); }
		void applyPaths(const QvRuntimePaths& paths) override { m_real->applyPaths(paths); }
		std::optional<QvRuntimePaths> currentPaths() const override { return m_real->currentPaths(); }
		void setGuestMemoryLayout(uint32_t heapStart, uint32_t heapEnd, uint32_t stackStart, uint32_t stackEnd) override
		{
			m_real->setGuestMemoryLayout(heapStart, heapEnd, stackStart, stackEnd);
		}
		bool loadElf(const std::string& path) override { return m_real->loadElf(path); }
		void run() override { m_real->run(); }
		void requestStop() override { m_real->requestStop(); }
		const uint8_t* guestRam() const override { return m_real->guestRam(); }
		std::optional<uint64_t> vblankCount() const override { return m_real->vblankCount(); }
		void setVblankRate(int hz) override { m_real->setVblankRate(hz); }
		void closeGuestFiles() override { m_real->closeGuestFiles(); }
		bool gameFailed() const override { return m_real->gameFailed(); }
		KW2Runtime* kw2Runtime() override { return m_real->kw2Runtime(); }

	protected:
		QvRuntimeLink& real() { return *m_real; }

	private:
		std::unique_ptr<QvRuntimeLink> m_real;
	};

	// The runtime factory for a test's own run loop around the real runtime.
	template <class Around>
	std::unique_ptr<QvRuntimeLink> makeAroundRealRuntime(std::string* error)
	{
		std::unique_ptr<QvRuntimeLink> real = qvCreateKw2Runtime(error);
		return real ? std::make_unique<Around>(std::move(real)) : nullptr;
	}
} // namespace shelltest
