#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// Processes: ids, the command's supervisor and worker, and the arguments as bytes.

qint64 CurrentProcessId();

// True while a process with this id runs (one of another user included); a process that has
// ended but was not yet reaped by its parent counts as gone.
bool ProcessIsAlive(qint64 pid);

// Sends a signal to a process; false when it cannot be sent. Windows has no signals: there
// only a termination is sent, whatever the number.
bool SendSignal(qint64 pid, int signal);

// How the worker of RunAsSupervisedWorker ended.
struct WorkerEnd
{
    qint64 pid = 0;
    // SIGINT, SIGTERM or SIGHUP when one of them reached the supervisor, which then killed
    // the worker; 0 when the worker ended by itself.
    int stopSignal = 0;
    // The worker's exit status, or 128 + the number of the signal that ended it.
    int exitStatus = 0;
    // What the worker handed over with TellSupervisor, in order.
    QList<QByteArray> messages;
    // The supervisor itself was killed: the worker learnt it and stopped, and this is a
    // process of its own that cleans up after it.
    bool supervisorGone = false;
};

// Splits the program in two, before anything else is set up. The worker (the child) gets
// std::nullopt and goes on with the program: stop signals are ignored in it, and it dies with
// its supervisor. The supervisor waits for it; on SIGINT, SIGTERM or SIGHUP it kills the
// worker at once, whatever the worker was doing, and returns so that the supervisor can
// clean up after it. On Windows the worker is the program started anew, and the console's
// events stand for the signals: Ctrl-C and Ctrl-Break for SIGINT, a closed console for
// SIGHUP, a logoff or shutdown for SIGTERM. Where the worker cannot be started, std::nullopt:
// the program simply goes on in this one process.
// Should the supervisor die without a word (SIGKILL), the worker stops at once and the
// program is started anew to clean up after it: there this returns the worker's end, with
// supervisorGone set, for the same clean-up a supervisor does. On Windows the worker is
// ended with its supervisor, and the next run removes what it left.
std::optional<WorkerEnd> RunAsSupervisedWorker(int argc, char **argv);

// In a worker: hands the supervisor a message (no NUL byte in it); elsewhere does nothing.
void TellSupervisor(const QByteArray &message);

// The stop signals, as RunAsSupervisedWorker reports them.
int InterruptSignal(); // SIGINT
int TerminateSignal(); // SIGTERM
int HangUpSignal();    // SIGHUP
int KillSignal();      // SIGKILL

// The program's arguments (without the program) as the bytes they were given in; on Windows
// the wide command line in UTF-8.
QList<QByteArray> CommandLineBytes(int argc, char **argv);

// A path by which this process reaches the file or folder at `path` (bytes that need not be
// valid UTF-8) for the rest of its life; empty when there is nothing there. Nothing is read:
// access rights are checked when the returned path is opened.
QString PathByOpenHandle(const QByteArray &path);
