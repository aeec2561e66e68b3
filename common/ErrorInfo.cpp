/*
 * Records a failure as a kind plus readable text. The static setters forward to the Assign methods
 * and do nothing on a null pointer, so helpers can report without checking whether the caller
 * wants details. Each Assign replaces both kind and text, so a prefix must be added after the
 * error is set.
 */
#include "common/ErrorInfo.h"

#include <cstring>

#include <fmt/format.h>

namespace
{
	// Win32 codes and HRESULTs have no message table on this platform.
	constexpr const char* kNoSystemMessage = "<Could not resolve system error ID>";
} // namespace

void ErrorInfo::Clear()
{
	m_kind = Kind::None;
	m_description.clear();
}

void ErrorInfo::AssignString(std::string_view text)
{
	// Even empty text makes the record valid, since validity depends on the kind alone.
	m_kind = Kind::String;
	m_description.assign(text);
}

void ErrorInfo::AssignErrno(std::string_view prefix, int err)
{
	m_kind = Kind::Errno;
	char buf[128];
	// The GNU strerror_r returns the text, which may or may not be buf.
	const char* text = strerror_r(err, buf, sizeof(buf));
	if (text && text[0] != '\0')
		m_description = fmt::format("{}errno {}: {}", prefix, err, text);
	else
		m_description = fmt::format("{}errno {}: <Could not get error message>", prefix, err);
}

void ErrorInfo::AssignWin32(std::string_view prefix, unsigned long code)
{
	m_kind = Kind::Win32;
	m_description = fmt::format("{}Win32 Error {}: {}", prefix, code, kNoSystemMessage);
}

void ErrorInfo::AssignHResult(std::string_view prefix, long hr)
{
	m_kind = Kind::HResult;
	// long may be 64 bits wide; the cast keeps the low 32, so a negative code such as -2147467259
	// prints as 80004005.
	m_description = fmt::format("{}HRESULT {:08X}: {}", prefix, static_cast<uint32_t>(hr), kNoSystemMessage);
}

void ErrorInfo::SetString(ErrorInfo* error, std::string_view text)
{
	if (error)
		error->AssignString(text);
}

void ErrorInfo::SetErrno(ErrorInfo* error, int err)
{
	if (error)
		error->AssignErrno({}, err);
}

void ErrorInfo::SetErrno(ErrorInfo* error, std::string_view prefix, int err)
{
	if (error)
		error->AssignErrno(prefix, err);
}

void ErrorInfo::SetWin32(ErrorInfo* error, std::string_view prefix, unsigned long code)
{
	if (error)
		error->AssignWin32(prefix, code);
}

void ErrorInfo::SetHResult(ErrorInfo* error, std::string_view prefix, long hr)
{
	if (error)
		error->AssignHResult(prefix, hr);
}

void ErrorInfo::AddPrefix(ErrorInfo* error, std::string_view text)
{
	// The kind stays as it was: prefixing a cleared record gives it text, but IsValid() remains
	// false.
	if (error)
		error->m_description.insert(0, text);
}

ErrorInfo ErrorInfo::FromWin32(unsigned long code)
{
	ErrorInfo e;
	e.AssignWin32({}, code);
	return e;
}

ErrorInfo ErrorInfo::FromHResult(long hr)
{
	ErrorInfo e;
	e.AssignHResult({}, hr);
	return e;
}
