/*
 * Separates a long operation from whatever displays it. The operation sets title, status and
 * progress, polls for a stop and hands over texts; control comes back to it only through the
 * return values of the stop queries and AskYesNo. The null version has no data members, so one
 * shared object can serve several operations with nothing carried over between them.
 */
#pragma once
// How a long host operation reports progress and messages and asks whether it
// should stop. NullProgressCallbacks shows nothing and logs the messages.

#include <cstdint>

class ProgressCallback
{
public:
	// Virtual so that an implementation can be deleted through a pointer to this interface.
	virtual ~ProgressCallback() = default;

	virtual void PushState() = 0;
	virtual void PopState() = 0;

	virtual bool StopRequested() const = 0;
	virtual bool CanStop() const = 0;

	virtual void SetCanStop(bool canStop) = 0;
	virtual void SetTitle(const char* title) = 0;
	virtual void SetStatusText(const char* text) = 0;
	virtual void SetProgressRange(uint32_t range) = 0;
	virtual void SetProgressValue(uint32_t value) = 0;
	virtual void IncrementProgressValue() = 0;
	virtual void FinishProgress() = 0;

	virtual void ReportError(const char* text) = 0;
	virtual void ReportWarning(const char* text) = 0;
	virtual void ReportInfo(const char* text) = 0;
	virtual void ReportDebug(const char* text) = 0;

	virtual void AlertError(const char* text) = 0;
	virtual bool AskYesNo(const char* text) = 0;
	virtual void AlertInfo(const char* text) = 0;
};

class NullProgressCallbacks final : public ProgressCallback
{
public:
	// Must stay constexpr: the shared object is defined constinit and would not compile otherwise.
	constexpr NullProgressCallbacks() = default;

	void PushState() override {}
	void PopState() override {}

	// An operation that polls this runs to its end.
	bool StopRequested() const override { return false; }
	bool CanStop() const override { return false; }

	void SetCanStop(bool) override {}
	void SetTitle(const char*) override {}
	void SetStatusText(const char*) override {}
	void SetProgressRange(uint32_t) override {}
	void SetProgressValue(uint32_t) override {}
	void IncrementProgressValue() override {}
	void FinishProgress() override {}

	void ReportError(const char* text) override;
	void ReportWarning(const char* text) override;
	void ReportInfo(const char* text) override;
	void ReportDebug(const char* text) override;

	void AlertError(const char* text) override;
	bool AskYesNo(const char* text) override;
	void AlertInfo(const char* text) override;
};

// Exists from program start to exit.
extern NullProgressCallbacks nullProgressCallbacks;
