#pragma once

// The outside readers (python3, unzip, 7z, bsdtar, java, zip) are programs of the build
// machine. On Linux they run as they are; the Windows build's tests run under Wine, where
// such a program starts as a Unix process that knows only Unix paths and gives Wine no
// handle to wait on or read its exit status from.

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

// A finished program's exit code and output; exitCode -1 when it could not run to its end.
// A program of the build machine (IsHostProgram) runs as RunUnderWine says under Wine:
// paths among its arguments go through HostPath.
struct ProcessRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};
ProcessRun RunProcess(const QString &program, const QStringList &arguments,
                      const QByteArray &input = QByteArray(),
                      const QString &workingFolder = QString(),
                      const QMap<QString, QString> &environment = {});

// The path as the build machine's programs see it: under Wine, "Z:\work\a.zip" or a
// folder of another drive becomes the Unix path Wine maps it to; elsewhere the path itself.
QString HostPath(const QString &path);

// Whether `program` is one of the build machine's programs rather than one of ours: under
// Wine, anything but a Windows executable; elsewhere always, since every program is one.
bool IsHostProgram(const QString &program);

// Removes a folder that a build machine's program wrote into. Under Wine such a program may
// make names Windows cannot show (control characters), which only the build machine removes.
void RemoveHostTree(const QString &folder);

#ifdef _WIN32
// Makes `process` start in a process group of its own on this program's console, so that a
// console event sent to that group (SendCtrlBreak) reaches it and not this program.
void UseOwnProcessGroup(QProcess &process);
// Sends the console's Ctrl-Break event to the process group of `pid`, one that
// UseOwnProcessGroup started; false when it cannot be sent.
bool SendCtrlBreak(qint64 pid);

// Runs a build machine's program under Wine to its end (at most five minutes), through a
// shell that keeps its output and exit status in files. Arguments go as they are: paths
// among them must have gone through HostPath. `environment` adds variables.
ProcessRun RunUnderWine(const QString &program, const QStringList &arguments,
                        const QByteArray &input, const QString &workingFolder,
                        const QMap<QString, QString> &environment);
#endif
