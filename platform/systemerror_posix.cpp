#include "platform/systemerror.h"

#include <cstring>

QString SystemError::text() const
{
    if (m_domain == Domain::Windows) // never made here; said plainly all the same
        return QStringLiteral("Windows error %1").arg(m_code);
    return QString::fromLocal8Bit(std::strerror(int(m_code)));
}
