#include "platform/process.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#ifdef Q_OS_WIN
#include <windows.h>

#include <shellapi.h>
#else
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#ifndef Q_OS_WIN
namespace {
int &supervisorChannel()
{
    static int fd = -1;
    return fd;
}
} // namespace
#endif

#ifdef Q_OS_WIN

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

std::optional<WorkerEnd> RunAsSupervisedWorker()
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

#else

qint64 CurrentProcessId()
{
    return qint64(::getpid());
}

bool ProcessIsAlive(qint64 pid)
{
    if (pid <= 0)
        return false;
    if (::kill(pid_t(pid), 0) != 0 && errno != EPERM)
        return false;
    // Where nothing reaps orphans (a container's first process may not), an ended process
    // stays as a zombie for good.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const qsizetype afterName = line.lastIndexOf(')');
    return afterName < 0 || line.mid(afterName + 2, 1) != "Z";
}

bool SendSignal(qint64 pid, int signal)
{
    return pid > 0 && ::kill(pid_t(pid), signal) == 0;
}

namespace {
void drain(int fd, QByteArray &received)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            received.append(buffer, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return;
    }
}

int statusOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}
} // namespace

std::optional<WorkerEnd> RunAsSupervisedWorker()
{
    // Blocked from before the split, so that no stop signal is lost between the two; the
    // supervisor takes them with sigtimedwait, the worker ignores them.
    sigset_t watched, before;
    sigemptyset(&watched);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&watched, s);
    struct sigaction childDefault = {};
    childDefault.sa_handler = SIG_DFL;
    sigemptyset(&childDefault.sa_mask);
    ::sigaction(SIGCHLD, &childDefault, nullptr); // an inherited SIG_IGN would reap it unseen
    ::sigprocmask(SIG_BLOCK, &watched, &before);

    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        return std::nullopt;
    }
    const pid_t supervisor = ::getpid();
    const pid_t worker = ::fork();
    if (worker < 0) {
        ::close(channel[0]);
        ::close(channel[1]);
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        return std::nullopt;
    }
    if (worker == 0) {
        ::close(channel[0]);
        supervisorChannel() = channel[1];
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != supervisor)
            ::_exit(128 + SIGKILL); // the supervisor died before the request took hold
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        for (const int s : {SIGINT, SIGTERM, SIGHUP})
            ::sigaction(s, &ignore, nullptr);
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        return std::nullopt;
    }

    ::close(channel[1]);
    ::fcntl(channel[0], F_SETFL, ::fcntl(channel[0], F_GETFL) | O_NONBLOCK);
    WorkerEnd end;
    end.pid = worker;
    QByteArray received;
    int status = 0;
    for (;;) {
        // A bounded wait, so that an exit whose SIGCHLD went astray is still seen.
        const timespec pause = {0, 200 * 1000 * 1000};
        siginfo_t info;
        const int s = ::sigtimedwait(&watched, &info, &pause);
        drain(channel[0], received);
        if (s == SIGINT || s == SIGTERM || s == SIGHUP) {
            end.stopSignal = s;
            ::kill(worker, SIGKILL);
            while (::waitpid(worker, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        const pid_t done = ::waitpid(worker, &status, WNOHANG);
        if (done == worker || (done < 0 && errno != EINTR))
            break;
    }
    drain(channel[0], received);
    ::close(channel[0]);
    end.exitStatus = statusOf(status);
    for (const QByteArray &message : received.split('\0'))
        if (!message.isEmpty())
            end.messages << message;
    // The stop signals stay blocked: the clean-up that follows must not be cut short.
    return end;
}

void TellSupervisor(const QByteArray &message)
{
    const int fd = supervisorChannel();
    if (fd < 0)
        return;
    const QByteArray record = message + '\0';
    for (qsizetype done = 0; done < record.size();) {
        const ssize_t n = ::write(fd, record.constData() + done, size_t(record.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += n;
    }
}

int InterruptSignal()
{
    return SIGINT;
}
int TerminateSignal()
{
    return SIGTERM;
}
int HangUpSignal()
{
    return SIGHUP;
}
int KillSignal()
{
    return SIGKILL;
}

QList<QByteArray> CommandLineBytes(int argc, char **argv)
{
    QList<QByteArray> arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QByteArray(argv[i]);
    return arguments;
}

QString PathByOpenHandle(const QByteArray &path)
{
    // O_PATH opens without reading, so neither a pipe nor a missing permission stops it here;
    // a later open of /proc/self/fd/N checks the rights as an open of the name would.
    const int fd = ::open(path.constData(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return QString();
    return QStringLiteral("/proc/self/fd/%1").arg(fd);
}

#endif
