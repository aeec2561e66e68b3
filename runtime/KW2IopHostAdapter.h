#pragma once
// The runtime's side of the IOP host interface. Minimal stand-in until the
// IOP is built: device roots, the threaded flag and the call lock.

#include <cstdint>
#include <filesystem>
#include <mutex>

class KW2Runtime;
struct R5900Context;

namespace kw2x::iop
{
	inline namespace standin
	{
	class IopHost
	{
	public:
		virtual ~IopHost() = default;
		// 1 cdRoot, 2 cdImage, 3 hostRoot, 4 memoryCardRoot, else elfDirectory.
		virtual std::filesystem::path hostRootForDevice(int deviceClass) const = 0;
	};
	} // namespace standin
} // namespace kw2x::iop

class KW2IopHostAdapter : public kw2x::iop::IopHost
{
public:
	explicit KW2IopHostAdapter(KW2Runtime& runtime);
	~KW2IopHostAdapter() override;

	std::filesystem::path hostRootForDevice(int deviceClass) const override;
	void setThreaded(bool threaded);
	bool threaded() const { return m_threaded; }

	std::recursive_mutex& callMutex() { return m_mutex; }
	R5900Context* boundContext = nullptr;
	uint8_t* boundRdram = nullptr;

private:
	KW2Runtime& m_runtime;
	std::recursive_mutex m_mutex;
	bool m_threaded = false;
};

// Locks the adapter for one synchronous IOP call and binds a guest context and
// RAM base; the previous binding comes back when the scope ends.
class IopHostCallScope
{
public:
	IopHostCallScope(KW2IopHostAdapter* adapter, R5900Context* ctx, uint8_t* rdram);
	~IopHostCallScope();
	IopHostCallScope(const IopHostCallScope&) = delete;
	IopHostCallScope& operator=(const IopHostCallScope&) = delete;

private:
	KW2IopHostAdapter* m_adapter;
	R5900Context* m_prevContext = nullptr;
	uint8_t* m_prevRdram = nullptr;
};

// The adapter that the IOP-thread drain and RPC submission use, or null.
KW2IopHostAdapter* publishedIopHostAdapter();
