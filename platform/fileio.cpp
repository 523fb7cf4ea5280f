#include "platform/fileio.h"

// The parts of fileio that are the same on every system; the rest is in fileio_posix.cpp and
// fileio_win.cpp.

QString SystemErrorText(int error)
{
#ifdef _WIN32
    if (error >= WindowsErrorBase)
        return SystemError::fromWindows(static_cast<unsigned long>(error - WindowsErrorBase))
            .text();
#endif
    return SystemError::fromErrno(error).text();
}

NewFile::~NewFile()
{
    discard();
}
