#include "platform/process.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <windows.h>

#include <shellapi.h>

namespace {
int &supervisorChannel()
{
    static int fd = -1;
    return fd;
}
} // namespace

qint64 CurrentProcessId()
{
    return qint64(GetCurrentProcessId());
}

bool ProcessIsAlive(qint64 pid)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!process)
        return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

bool SendSignal(qint64 pid, int)
{
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid));
    if (!process)
        return false;
    const bool sent = TerminateProcess(process, 1);
    CloseHandle(process);
    return sent;
}

std::optional<WorkerEnd> RunAsSupervisedWorker(int, char **)
{
    return std::nullopt;
}
void TellSupervisor(const QByteArray &) {}
int InterruptSignal()
{
    return 2;
}
int TerminateSignal()
{
    return 15;
}
int HangUpSignal()
{
    return 1;
}
int KillSignal()
{
    return 9;
}

QList<QByteArray> CommandLineBytes(int, char **)
{
    QList<QByteArray> arguments;
    int count = 0;
    LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; wide && i < count; ++i)
        arguments << QString::fromWCharArray(wide[i]).toUtf8();
    LocalFree(wide);
    return arguments;
}

// Wide arguments name every file exactly; there is nothing to reach by a handle.
QString PathByOpenHandle(const QByteArray &path)
{
    return QString::fromUtf8(path);
}
