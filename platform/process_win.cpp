#include "platform/process.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <string>
#include <vector>

namespace {
// Set in the worker's environment: the handle of the pipe to its supervisor.
const wchar_t WorkerVariable[] = L"TOLMARIN_JOIN_SUPERVISOR_CHANNEL";

HANDLE &supervisorChannel()
{
    static HANDLE channel = nullptr;
    return channel;
}

// The console's events as the POSIX signals they stand for: Ctrl-C and Ctrl-Break interrupt,
// a closed console hangs up, a logoff or shutdown terminates.
int signalOfEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        return 2;
    case CTRL_CLOSE_EVENT:
        return 1;
    default:
        return 15;
    }
}

std::atomic<int> stopSignal{0};
HANDLE stopEvent = nullptr;

BOOL WINAPI superviseEvent(DWORD event)
{
    int none = 0;
    stopSignal.compare_exchange_strong(none, signalOfEvent(event));
    SetEvent(stopEvent);
    // The system ends the process once this returns from these: it waits here instead until
    // the main thread has cleaned up and ended the process itself.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        Sleep(INFINITE);
    return TRUE;
}

// The worker leaves the console's events to its supervisor, which ends it.
BOOL WINAPI ignoreEvent(DWORD)
{
    return TRUE;
}

void drain(HANDLE pipe, QByteArray &received)
{
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0)
            return;
        char buffer[4096];
        DWORD n = 0;
        if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr) ||
            n == 0)
            return;
        received.append(buffer, qsizetype(n));
    }
}

// An inheritable copy of a standard handle for the worker; null when there is none.
HANDLE inheritableCopy(DWORD which)
{
    const HANDLE handle = GetStdHandle(which);
    HANDLE copy = nullptr;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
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
    wchar_t value[32];
    const DWORD length = GetEnvironmentVariableW(WorkerVariable, value, 32);
    if (length > 0 && length < 32) {
        // The worker; the programs it starts are no workers.
        SetEnvironmentVariableW(WorkerVariable, nullptr);
        supervisorChannel() = HANDLE(uintptr_t(std::wcstoull(value, nullptr, 10)));
        SetConsoleCtrlHandler(ignoreEvent, TRUE);
        return std::nullopt;
    }

    // Before the worker exists, so that no event is lost between the two.
    stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stopEvent || !SetConsoleCtrlHandler(superviseEvent, TRUE))
        return std::nullopt;
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
        SetConsoleCtrlHandler(superviseEvent, FALSE);
        return std::nullopt;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    std::vector<wchar_t> program(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, program.data(), DWORD(program.size()));
        if (n < program.size())
            break;
        program.resize(program.size() * 2);
    }
    std::wstring commandLine = GetCommandLineW();
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inheritableCopy(STD_INPUT_HANDLE);
    startup.hStdOutput = inheritableCopy(STD_OUTPUT_HANDLE);
    startup.hStdError = inheritableCopy(STD_ERROR_HANDLE);
    SetEnvironmentVariableW(WorkerVariable,
                            std::to_wstring(uintptr_t(writeEnd)).c_str());
    // Without a console of its own the supervisor gives the worker none either, rather than
    // a new window.
    const DWORD flags = CREATE_SUSPENDED | (GetConsoleCP() == 0 ? DETACHED_PROCESS : 0);
    PROCESS_INFORMATION worker = {};
    const bool started = CreateProcessW(program.data(), commandLine.data(), nullptr, nullptr,
                                        TRUE, flags, nullptr, nullptr, &startup, &worker);
    SetEnvironmentVariableW(WorkerVariable, nullptr);
    for (HANDLE copy : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
        if (copy)
            CloseHandle(copy);
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        SetConsoleCtrlHandler(superviseEvent, FALSE);
        return std::nullopt;
    }
    // The worker dies with its supervisor, as the job's last handle closes.
    if (HANDLE job = CreateJobObjectW(nullptr, nullptr)) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                     sizeof limits) ||
            !AssignProcessToJobObject(job, worker.hProcess))
            CloseHandle(job);
        // Otherwise kept open for the rest of this process's life.
    }
    ResumeThread(worker.hThread);
    CloseHandle(worker.hThread);

    WorkerEnd end;
    end.pid = qint64(worker.dwProcessId);
    QByteArray received;
    const HANDLE waited[2] = {worker.hProcess, stopEvent};
    for (;;) {
        // A bounded wait, so that the worker's messages are read as they come.
        const DWORD woken = WaitForMultipleObjects(2, waited, FALSE, 200);
        drain(readEnd, received);
        if (woken == WAIT_OBJECT_0 + 1) {
            end.stopSignal = stopSignal;
            TerminateProcess(worker.hProcess, 128 + 9);
            WaitForSingleObject(worker.hProcess, INFINITE);
            break;
        }
        if (woken == WAIT_OBJECT_0 || woken == WAIT_FAILED) {
            WaitForSingleObject(worker.hProcess, INFINITE);
            break;
        }
    }
    drain(readEnd, received);
    CloseHandle(readEnd);
    DWORD code = 1;
    GetExitCodeProcess(worker.hProcess, &code);
    CloseHandle(worker.hProcess);
    end.exitStatus = int(code);
    for (const QByteArray &message : received.split('\0'))
        if (!message.isEmpty())
            end.messages << message;
    // The console's events stay with superviseEvent: the clean-up that follows must not be
    // cut short.
    return end;
}

void TellSupervisor(const QByteArray &message)
{
    const HANDLE channel = supervisorChannel();
    if (!channel)
        return;
    const QByteArray record = message + '\0';
    for (qsizetype done = 0; done < record.size();) {
        DWORD n = 0;
        if (!WriteFile(channel, record.constData() + done, DWORD(record.size() - done), &n,
                       nullptr) ||
            n == 0)
            return;
        done += qsizetype(n);
    }
}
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
