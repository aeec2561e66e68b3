/*
 * Owns one dlopen handle and closes it on destruction, on reopening and when another library is
 * moved in. Symbol pointers do not keep the library loaded, so they must not outlive the object
 * that holds the handle.
 */
#include "common/SharedLibrary.h"

#include "common/ErrorInfo.h"
#include "common/SmallString.h"

#include <dlfcn.h>
#include <utility>

#include <fmt/format.h>

// The source is left without a handle, so its destructor does not close the library.
SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
	: m_handle(std::exchange(other.m_handle, nullptr))
{
}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept
{
	if (this != &other)
	{
		Close();
		m_handle = std::exchange(other.m_handle, nullptr);
	}
	return *this;
}

SharedLibrary::~SharedLibrary()
{
	Close();
}

std::string SharedLibrary::GetVersionedFilename(std::string_view name, int major, int minor)
{
	// Without a major version the minor is ignored as well: ("foo", -1, 2) gives libfoo.so.
	if (major < 0)
		return fmt::format("lib{}.so", name);
	if (minor < 0)
		return fmt::format("lib{}.so.{}", name, major);
	return fmt::format("lib{}.so.{}.{}", name, major, minor);
}

bool SharedLibrary::Open(std::string_view name, ErrorInfo* error)
{
	// The old library goes first, even if the new one then fails to load.
	Close();
	const std::string path(name);
	// A name with an embedded NUL would load something else than asked for.
	if (path.find('\0') == std::string::npos)
		m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (m_handle)
		return true;
	SmallStackString<64> prefix;
	prefix.format("Loading {} failed: ", name);
	// A name refused for its NUL never reached dlopen, so dlerror may return null here.
	const char* reason = dlerror();
	ErrorInfo::SetString(error, fmt::format("{}{}", prefix.view(), reason ? reason : "invalid library name"));
	return false;
}

void SharedLibrary::Close()
{
	if (m_handle)
	{
		dlclose(m_handle);
		m_handle = nullptr;
	}
}

void* SharedLibrary::GetSymbol(const char* name) const
{
	if (!m_handle)
		return nullptr;
	return dlsym(m_handle, name);
}
