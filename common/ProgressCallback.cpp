/*
 * Hands the messages of a long operation to the log when nothing displays them. Each text goes
 * through as a "%s" argument, so a percent sign in it is printed as it stands.
 */
#include "common/ProgressCallback.h"

#include "common/Log.h"

// Initialised at compile time, so static constructors in other files can already use it.
constinit NullProgressCallbacks nullProgressCallbacks;

void NullProgressCallbacks::ReportError(const char* text)
{
	Log::Printf(LOGLEVEL_INFO, Color_StrongRed, "%s", text);
}

void NullProgressCallbacks::ReportWarning(const char* text)
{
	Log::Printf(LOGLEVEL_INFO, Color_StrongOrange, "%s", text);
}

void NullProgressCallbacks::ReportInfo(const char* text)
{
	Log::Printf(LOGLEVEL_INFO, Color_Default, "%s", text);
}

void NullProgressCallbacks::ReportDebug(const char* text)
{
	Log::Printf(LOGLEVEL_DEV, Color_Default, "%s", text);
}

void NullProgressCallbacks::AlertError(const char* text)
{
	Log::Printf(LOGLEVEL_INFO, Color_StrongRed, "%s", text);
}

bool NullProgressCallbacks::AskYesNo(const char* text)
{
	Log::Printf(LOGLEVEL_INFO, Color_Default, "%s", text);
	// Refuses at once, so the caller goes on without the consent it asked for.
	return false;
}

void NullProgressCallbacks::AlertInfo(const char* text)
{
	Log::Printf(LOGLEVEL_INFO, Color_Default, "%s", text);
}
