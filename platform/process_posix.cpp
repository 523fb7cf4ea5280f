#include "platform/process.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {
int &supervisorChannel()
{
    static int fd = -1;
    return fd;
}
} // namespace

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

namespace {
// The argument that starts the program as the clean-up after an orphaned worker.
const char AfterWorker[] = "--clean-up-after-orphaned-worker";
// The signal the system sends the worker when its supervisor dies.
const int SupervisorGone = SIGUSR1;

std::mutex &toldMutex()
{
    static std::mutex mutex;
    return mutex;
}

// What the worker told the supervisor, for the clean-up should the supervisor be gone.
QList<QByteArray> &told()
{
    static QList<QByteArray> messages;
    return messages;
}

// In the worker, on a thread of its own, with the signal blocked in every thread: waits for
// the supervisor's death, then hands the clean-up to a new process that waits for this one
// to end (so nothing is written any more) and ends this one at once.
void watchSupervisor(pid_t supervisor)
{
    sigset_t gone;
    sigemptyset(&gone);
    sigaddset(&gone, SupervisorGone);
    for (;;) {
        siginfo_t info;
        if (::sigwaitinfo(&gone, &info) != SupervisorGone || ::getppid() == supervisor)
            continue; // sent by someone else: the supervisor still runs
        break;
    }
    // Everything the new process needs is made before the split: after it, in a copy of a
    // process with other threads, only the simplest calls are safe.
    std::vector<QByteArray> texts = {QByteArray("tolmarin-join"), QByteArray(AfterWorker),
                                     QByteArray::number(qint64(::getpid()))};
    {
        const std::lock_guard<std::mutex> lock(toldMutex());
        for (const QByteArray &message : told())
            texts.push_back(message);
    }
    std::vector<char *> arguments;
    for (QByteArray &text : texts)
        arguments.push_back(text.data());
    arguments.push_back(nullptr);
    int ended[2];
    if (::pipe2(ended, O_CLOEXEC) == 0 && ::fork() == 0) {
        ::close(ended[1]);
        char byte;
        // The end of the file comes once every thread of the worker has gone.
        while (::read(ended[0], &byte, 1) != 0 && errno == EINTR) {
        }
        ::execv("/proc/self/exe", arguments.data());
        ::_exit(127);
    }
    ::_exit(128 + SIGKILL);
}

// The clean-up process started by watchSupervisor: the worker's end as its arguments tell it.
std::optional<WorkerEnd> endOfOrphanedWorker(int argc, char **argv)
{
    if (argc < 3 || std::strcmp(argv[1], AfterWorker) != 0)
        return std::nullopt;
    WorkerEnd end;
    end.pid = std::strtoll(argv[2], nullptr, 10);
    end.exitStatus = 128 + SIGKILL;
    end.supervisorGone = true;
    for (int i = 3; i < argc; ++i)
        end.messages << QByteArray(argv[i]);
    return end;
}
} // namespace

std::optional<WorkerEnd> RunAsSupervisedWorker(int argc, char **argv)
{
    if (std::optional<WorkerEnd> orphaned = endOfOrphanedWorker(argc, argv))
        return orphaned;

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
        // Blocked before any other thread exists, so only the watcher ever takes it.
        sigset_t gone;
        sigemptyset(&gone);
        sigaddset(&gone, SupervisorGone);
        sigaddset(&before, SupervisorGone);
        ::sigprocmask(SIG_BLOCK, &gone, nullptr);
        ::prctl(PR_SET_PDEATHSIG, SupervisorGone);
        if (::getppid() != supervisor)
            ::_exit(128 + SIGKILL); // the supervisor died before the request took hold
        std::thread(watchSupervisor, supervisor).detach();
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
    {
        const std::lock_guard<std::mutex> lock(toldMutex());
        told() << message;
    }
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
