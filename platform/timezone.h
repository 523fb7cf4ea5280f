#pragma once

#include <QtGlobal>

// Without TZ, glibc looks at /etc/localtime again on every local-time conversion, and
// libzip converts one for every entry of every archive it opens. Naming the same file once
// keeps the local time and drops those look-ups. Call before any thread starts.
inline void PinLocalTimeZone()
{
#ifdef Q_OS_LINUX
    if (!qEnvironmentVariableIsSet("TZ"))
        qputenv("TZ", ":/etc/localtime");
#endif
}
