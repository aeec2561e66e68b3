#pragma once
// The error record that the file, path and library helpers fill when an
// operation fails. The helpers take it by a pointer that may be null.

#include <string>
#include <string_view>

class ErrorInfo
{
public:
	enum class Kind : int
	{
		None = 0,
		Errno = 1,
		String = 3,
		Win32 = 4,
		HResult = 5,
	};

	ErrorInfo() = default;

	Kind GetKind() const { return m_kind; }
	bool IsValid() const { return m_kind != Kind::None; }
	const std::string& GetDescription() const { return m_description; }
	void Clear();

	void AssignString(std::string_view text);
	void AssignErrno(std::string_view prefix, int err);
	void AssignWin32(std::string_view prefix, unsigned long code);
	void AssignHResult(std::string_view prefix, long hr);

	static void SetString(ErrorInfo* error, std::string_view text);
	static void SetErrno(ErrorInfo* error, int err);
	static void SetErrno(ErrorInfo* error, std::string_view prefix, int err);
	static void SetWin32(ErrorInfo* error, std::string_view prefix, unsigned long code);
	static void SetHResult(ErrorInfo* error, std::string_view prefix, long hr);
	static void AddPrefix(ErrorInfo* error, std::string_view text);

	static ErrorInfo FromWin32(unsigned long code);
	static ErrorInfo FromHResult(long hr);

private:
	Kind m_kind = Kind::None;
	std::string m_description;
};
