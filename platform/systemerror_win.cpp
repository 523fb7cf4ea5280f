#include "platform/systemerror.h"

#include <windows.h>

#include <cstring>

QString SystemError::text() const
{
    if (m_domain != Domain::Windows)
        return QString::fromLocal8Bit(std::strerror(int(m_code)));
    wchar_t *message = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, DWORD(m_code), 0, reinterpret_cast<wchar_t *>(&message), 0, nullptr);
    QString text = length && message ? QString::fromWCharArray(message, int(length)).trimmed()
                                     : QStringLiteral("Windows error %1").arg(m_code);
    if (message)
        LocalFree(message);
    // The table ends its sentences with a full stop; the program's own texts add their own.
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}
