#pragma once

#include <QString>

// The error numbers of the platform layer's int results are errno values; on Windows an
// error that has no errno of its own is WindowsErrorBase + its Windows code (GetLastError),
// which SystemErrorText renders from the system's table. Above every errno value.
constexpr int WindowsErrorBase = 1 << 16;

// An error of the operating system, with the table its number belongs to: an errno value,
// or a Windows error code (GetLastError), which the C library's table does not know.
class SystemError
{
public:
    enum class Domain { None, Errno, Windows };

    SystemError() = default;
    static SystemError fromErrno(int code) { return SystemError(Domain::Errno, long(code)); }
    static SystemError fromWindows(unsigned long code)
    {
        return SystemError(Domain::Windows, long(code));
    }

    explicit operator bool() const { return m_domain != Domain::None && m_code != 0; }
    Domain domain() const { return m_domain; }
    long code() const { return m_code; }
    // True for this errno value; a Windows code is never one.
    bool isErrno(int code) const { return m_domain == Domain::Errno && m_code == code; }
    // The system's own words for it: strerror for an errno value, the system's message table
    // (FormatMessageW) for a Windows code.
    QString text() const;

private:
    SystemError(Domain domain, long code) : m_domain(domain), m_code(code) {}

    Domain m_domain = Domain::None;
    long m_code = 0;
};
