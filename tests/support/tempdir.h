#pragma once

#include "qtprinters.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <filesystem>

// A temporary folder for one test, with helpers to lay out files in it.
class TempTree
{
public:
    TempTree();
    QString path() const { return m_dir.path(); }
    // The path of a relative name inside the tree ("a/b.txt").
    QString file(const QString &relative) const;
    // Writes a file, creating its folders; returns its full path. A file or folder named with
    // a leading dot is hidden, as on Unix: on Windows it also gets the hidden attribute.
    QString write(const QString &relative, const QByteArray &content = QByteArray());
    // Creates a folder (and its parents); returns its full path.
    QString mkdir(const QString &relative);

private:
    void hideDotNames(const QString &relative) const;
    QTemporaryDir m_dir;
};

// Points the application folder at `folder` for the life of the object.
class AppFolderOverride
{
public:
    explicit AppFolderOverride(const QString &folder);
    ~AppFolderOverride();
};

// The application folder of the test binaries (the build's bin folder with the shipped files).
QString BuiltApplicationFolder();

// Copies the files that ship beside the program (the build's application folder) into
// `folder`, so a test can run the window with an application folder of its own.
void CopyShippedFiles(const QString &folder);

// Clears the private settings store used by the tests.
void ClearTestSettings();

// The path with the system's own separators, as the program shows and stores paths:
// backslashes on Windows.
QString Native(const QString &path);

// Points a child program's temporary folder (QDir::tempPath) at `folder`: TMPDIR on Unix,
// TMP and TEMP on Windows.
void SetTemporaryFolder(QProcessEnvironment &environment, const QString &folder);

// Links and FIFOs are Unix files: on Windows QFile::link makes a shortcut file, MinGW's
// std::filesystem makes no symbolic link and a folder holds no FIFO. A test built on them
// is skipped there.
#ifdef _WIN32
#define SKIP_WITHOUT_LINKS_AND_FIFOS()                                                             \
    GTEST_SKIP() << "needs symbolic links or FIFOs, which the Windows build cannot make"
#else
#define SKIP_WITHOUT_LINKS_AND_FIFOS() static_cast<void>(0)
#endif

// A path for std::filesystem, whose calls stand in for the system's own in tests.
std::filesystem::path FsPath(const QString &path);
