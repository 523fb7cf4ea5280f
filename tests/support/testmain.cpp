// The main of every test binary: widgets run offscreen, and the settings store lives in a
// private temporary folder so that no test touches the user's own settings.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

#ifdef _WIN32
#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <iterator>
#include <vector>

namespace {
// A library loaded from a test's own copy of the shipped files stays loaded to the end of the
// process, and Windows deletes no loaded library: released here, before the run's folder goes.
void releaseLibrariesUnder(const QString &folder)
{
    const QString prefix = QDir::toNativeSeparators(folder) + QLatin1Char('\\');
    std::vector<HMODULE> modules(1024);
    DWORD needed = 0;
    if (!K32EnumProcessModules(GetCurrentProcess(), modules.data(),
                               DWORD(modules.size() * sizeof(HMODULE)), &needed))
        return;
    modules.resize(std::min<size_t>(modules.size(), needed / sizeof(HMODULE)));
    for (HMODULE module : modules) {
        wchar_t name[32768];
        const DWORD length = GetModuleFileNameW(module, name, DWORD(std::size(name)));
        if (length == 0 || length >= std::size(name) ||
            !QString::fromWCharArray(name, int(length)).startsWith(prefix, Qt::CaseInsensitive))
            continue;
        for (int i = 0; i < 64 && FreeLibrary(module); ++i) {
        }
    }
}
} // namespace
#endif

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Every temporary folder of the run lies in one that goes when the run ends: also those
    // of a death test's child process, which ends without removing its own.
    QTemporaryDir runFolder;
    if (runFolder.isValid()) {
        // Passable like the system's own temporary folder, for the tests that run a program
        // as another user on a folder of theirs; still unlisted.
        QFile::setPermissions(runFolder.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                    QFile::ExeOwner | QFile::ExeGroup |
                                                    QFile::ExeOther);
        qputenv("TMPDIR", QFile::encodeName(runFolder.path()));
#ifdef _WIN32
        qputenv("TMP", QDir::toNativeSeparators(runFolder.path()).toLocal8Bit());
        qputenv("TEMP", QDir::toNativeSeparators(runFolder.path()).toLocal8Bit());
#endif
    }
    QTemporaryDir settingsHome;
    // Before QApplication, so nothing can read the real store first.
    qputenv("XDG_CONFIG_HOME", settingsHome.path().toLocal8Bit());
    qputenv("XDG_DATA_HOME", (settingsHome.path() + "/data").toLocal8Bit());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsHome.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsHome.path());
#ifdef _WIN32
    // The native store is the registry, which no test may write: an INI file here instead.
    QSettings::setDefaultFormat(QSettings::IniFormat);
#endif
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
#ifdef _WIN32
    if (runFolder.isValid())
        releaseLibrariesUnder(runFolder.path());
#endif
    return result;
}
