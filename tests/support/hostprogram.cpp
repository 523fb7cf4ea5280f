/*
 * Runs outside programs and maps paths for them, both natively and in the Windows build under
 * Wine. RunProcess sends any program that IsHostProgram accepts to RunUnderWine. That function
 * writes a shell script which redirects the program's input, output and errors to files, starts
 * the script with CreateProcessW, and polls until the status file appears. Wine's kernel32
 * exports, found through wineExport, convert between DOS and Unix paths. On other systems only the
 * QProcess path and identity HostPath are compiled.
 */
#include "hostprogram.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#ifdef _WIN32
#include <windows.h>

#include <chrono>

namespace {

// Five minutes, the limit that RunUnderWine's timeout message reports.
constexpr int WaitMilliseconds = 300000;

// Wine's own exports of kernel32, absent on Windows itself.
using ToUnix = char *(CDECL *)(LPCWSTR);
using ToDos = WCHAR *(CDECL *)(LPCSTR);

// Returns null when kernel32 lacks the export, which is how callers tell that they are not under
// Wine.
template <typename Function> Function wineExport(const char *name)
{
    return reinterpret_cast<Function>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
}

// Single quotes for sh, with each embedded quote closed, escaped and reopened: it's becomes
// 'it'\''s'.
QString quoted(const QString &word)
{
    QString text = word;
    text.replace('\'', QLatin1String("'\\''"));
    return '\'' + text + '\'';
}

// An unreadable file reads as empty.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The program runs from a shell script that keeps what Wine cannot hand back: its output,
// its errors and its exit status, each in a file; the status file appears last, whole.
} // namespace

void UseOwnProcessGroup(QProcess &process)
{
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments *arguments) {
        // Without a console window of its own Qt gives the child a new, windowless console:
        // the event could not reach it there.
        arguments->flags = (arguments->flags & ~DWORD(CREATE_NO_WINDOW)) | CREATE_NEW_PROCESS_GROUP;
    });
}

bool SendCtrlBreak(qint64 pid)
{
    return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, DWORD(pid));
}

ProcessRun RunUnderWine(const QString &program, const QStringList &arguments,
                        const QByteArray &input, const QString &workingFolder,
                        const QMap<QString, QString> &environment)
{
    ProcessRun result;
    // The temporary folder, and every file in it, is removed when this function returns.
    QTemporaryDir box;
    const auto inBox = [&](const char *name) { return box.filePath(QLatin1String(name)); };
    QFile in(inBox("in"));
    // The input goes through a file because no pipe reaches the Unix process; a short write counts
    // as failure.
    if (!in.open(QIODevice::WriteOnly) || in.write(input) != input.size()) {
        result.err = "cannot write the input of " + program.toUtf8();
        return result;
    }
    in.close();
    QString script;
    for (auto it = environment.begin(); it != environment.end(); ++it)
        script += "export " + it.key() + "=" + quoted(it.value()) + "\n";
    if (!workingFolder.isEmpty())
        script += "cd " + quoted(HostPath(workingFolder)) + " || exit 1\n";
    QStringList command{quoted(program)};
    for (const QString &argument : arguments)
        command << quoted(argument);
    const auto host = [&](const char *name) { return quoted(HostPath(inBox(name))); };
    // `mv` renames within one folder, so "status" appears with its full content and the poll below
    // never reads it half-written.
    script += command.join(' ') + " <" + host("in") + " >" + host("out") + " 2>" + host("err") +
              "\necho $? >" + host("status.part") + " && mv " + host("status.part") + " " +
              host("status") + "\n";
    QFile scriptFile(inBox("run.sh"));
    if (!scriptFile.open(QIODevice::WriteOnly) || scriptFile.write(script.toUtf8()) < 0) {
        result.err = "cannot write the script for " + program.toUtf8();
        return result;
    }
    scriptFile.close();

    // Wine's DOS name for /bin/sh is preferred; the Unix path is kept if the conversion is missing
    // or fails. The string it returns is freed from the process heap.
    QString shell = QStringLiteral("/bin/sh");
    if (const auto toDos = wineExport<ToDos>("wine_get_dos_file_name")) {
        if (WCHAR *dos = toDos("/bin/sh")) {
            shell = QString::fromWCharArray(dos);
            HeapFree(GetProcessHeap(), 0, dos);
        }
    }
    std::wstring line =
        ('"' + shell + "\" \"" + HostPath(inBox("run.sh")) + '"').toStdWString();
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started = {};
    // CREATE_NO_WINDOW keeps a console window from opening for the shell.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &started)) {
        result.err = "cannot start the shell for " + program.toUtf8() + ": error " +
                     QByteArray::number(quint64(GetLastError()));
        return result;
    }
    // Wine hands back no handle for a Unix process; close whatever came.
    if (started.hProcess)
        CloseHandle(started.hProcess);
    if (started.hThread)
        CloseHandle(started.hThread);

    // Polls every 10 ms; the file's appearance is the only sign that the program has ended.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMilliseconds);
    while (!QFile::exists(inBox("status"))) {
        if (std::chrono::steady_clock::now() > until) {
            result.err = program.toUtf8() + " did not end within five minutes";
            return result;
        }
        QThread::msleep(10);
    }
    result.out = readAll(inBox("out"));
    result.err = readAll(inBox("err"));
    bool number = false;
    // A status file that is empty or not a number gives -1, the same as a run that did not finish.
    result.exitCode = readAll(inBox("status")).trimmed().toInt(&number);
    if (!number)
        result.exitCode = -1;
    return result;
}
#endif

QString HostPath(const QString &path)
{
#ifdef _WIN32
    const auto toUnix = wineExport<ToUnix>("wine_get_unix_file_name");
    // Without Wine, or for an empty path, the path is returned unchanged.
    if (!toUnix || path.isEmpty())
        return path;
    // A relative path only gets its separators flipped ("sub\a.zip" becomes "sub/a.zip"), since it
    // resolves against a working folder that Wine already maps.
    if (QDir::isRelativePath(path))
        return QDir::fromNativeSeparators(path);
    const std::wstring native =
        QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()).toStdWString();
    char *unixPath = toUnix(native.c_str());
    if (!unixPath)
        return path;
    const QString result = QString::fromUtf8(unixPath);
    HeapFree(GetProcessHeap(), 0, unixPath);
    return result;
#else
    return path;
#endif
}

bool IsHostProgram(const QString &program)
{
#ifdef _WIN32
    // On Windows without Wine, nothing counts as a host program.
    if (!wineExport<ToUnix>("wine_get_unix_file_name"))
        return false;
    // "unzip" counts only when it does not end in .exe and no "unzip.exe" exists relative to the
    // working folder.
    return !program.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive) &&
           !QFileInfo::exists(program + ".exe");
#else
    Q_UNUSED(program);
    return true;
#endif
}

void RemoveHostTree(const QString &folder)
{
    // Qt removes what it can first; under Wine, anything left over goes to the build machine's rm.
    QDir(folder).removeRecursively();
#ifdef _WIN32
    if (QFileInfo::exists(folder) && IsHostProgram(QStringLiteral("rm")))
        RunProcess(QStringLiteral("rm"), {"-rf", HostPath(folder)});
#endif
}

ProcessRun RunProcess(const QString &program, const QStringList &arguments, const QByteArray &input,
                      const QString &workingFolder, const QMap<QString, QString> &environment)
{
#ifdef _WIN32
    if (IsHostProgram(program))
        return RunUnderWine(program, arguments, input, workingFolder, environment);
#endif
    QProcess process;
    if (!workingFolder.isEmpty())
        process.setWorkingDirectory(workingFolder);
    if (!environment.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (auto it = environment.begin(); it != environment.end(); ++it)
            env.insert(it.key(), it.value());
        process.setProcessEnvironment(env);
    }
    process.start(program, arguments);
    // Input is written before waiting, and closing the write channel gives the child end of input,
    // so a program that reads stdin does not wait for more.
    process.write(input);
    process.closeWriteChannel();
    ProcessRun result;
#ifdef _WIN32
    // Under Wine a join of more than 65,535 entries alone takes longer than five minutes.
    const int limitMs = 3600000;
#else
    const int limitMs = 300000;
#endif
    // The limit is in milliseconds: one hour under Wine, five minutes elsewhere.
    const bool finished = process.waitForFinished(limitMs);
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    // A timeout or a crash keeps exitCode at -1 and appends Qt's error text to err.
    if (!finished || process.exitStatus() != QProcess::NormalExit)
        result.err += process.errorString().toUtf8();
    else
        result.exitCode = process.exitCode();
    return result;
}
