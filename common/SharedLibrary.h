#pragma once
// A shared library loaded by name, with its exported symbols.

#include <string>
#include <string_view>

class ErrorInfo;

class SharedLibrary
{
public:
	SharedLibrary() = default;
	SharedLibrary(const SharedLibrary&) = delete;
	SharedLibrary& operator=(const SharedLibrary&) = delete;
	SharedLibrary(SharedLibrary&& other) noexcept;
	SharedLibrary& operator=(SharedLibrary&& other) noexcept;
	~SharedLibrary();

	// The platform's file name for a library: lib<name>.so, lib<name>.so.<major>
	// or lib<name>.so.<major>.<minor>; a negative version is left out.
	static std::string GetVersionedFilename(std::string_view name, int major = -1, int minor = -1);

	// Loads through the system's search path (a name with a "/" is a path).
	bool Open(std::string_view name, ErrorInfo* error);
	void Close();
	bool IsOpen() const { return m_handle != nullptr; }

	void* GetSymbol(const char* name) const;
	template <typename T>
	bool GetSymbol(const char* name, T* ptr) const
	{
		*ptr = reinterpret_cast<T>(GetSymbol(name));
		return *ptr != nullptr;
	}

private:
	void* m_handle = nullptr;
};
