#pragma once
// The assertion handler of the graphics, VU, IPU and SPU2 code: freezes the
// other threads, reports the failed check on standard error and in a message
// box, and lets the user abort (exit code 0xBAADC0DE), break into a debugger
// (when one is attached; otherwise Retry goes on as Ignore) or go on.

// The other threads are frozen with the signal SIGRTMIN + 3, which nothing
// else in the program may use. Returns only when the user chose Retry or Ignore.
void ReportAssertionFailure(const char* file, int line, const char* function, const char* message);

enum class AssertionChoice
{
	Abort,
	Retry,
	Ignore,
};

// Answers the box in place of the user; the text is the box's text. A null
// prompt restores the message box. Returns the previous prompt.
using AssertionPromptFunction = AssertionChoice (*)(const char* text);
AssertionPromptFunction SetAssertionPrompt(AssertionPromptFunction prompt);

// Installs a prompt for a scope and puts the previous one back when the scope
// ends, however it ends (a failed test assertion included).
class ScopedAssertionPrompt
{
public:
	explicit ScopedAssertionPrompt(AssertionPromptFunction prompt)
		: m_previous(SetAssertionPrompt(prompt))
	{
	}
	~ScopedAssertionPrompt() { SetAssertionPrompt(m_previous); }
	ScopedAssertionPrompt(const ScopedAssertionPrompt&) = delete;
	ScopedAssertionPrompt& operator=(const ScopedAssertionPrompt&) = delete;

private:
	AssertionPromptFunction m_previous;
};

#define BRONTAL_ASSERT(cond, msg) \
	do \
	{ \
		if (!(cond)) [[unlikely]] \
			ReportAssertionFailure(__FILE__, __LINE__, __PRETTY_FUNCTION__, msg); \
	} while (0)

#define BRONTAL_FAIL(msg) ReportAssertionFailure(__FILE__, __LINE__, __PRETTY_FUNCTION__, msg)
