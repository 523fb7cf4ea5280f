/*
 * Lets a test that depends on permission bits still work when the test process runs as root. The
 * current gtest case is run again in a copy of the test binary, through setpriv, as user and group
 * 65534. The child's merged output is handed back together with a pass verdict.
 */
#include "unprivileged.h"

#include "platform/testing/osfixtures.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

bool RunsUnprivileged()
{
    return !RunsAsSuperuser();
}

// `output` must not be null. It stays untouched when the temporary folder or the copy fails, and
// is filled in every other case, even when the child fails.
bool RerunCurrentTestUnprivileged(QString *output)
{
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString name = QString::fromLatin1(test->test_suite_name()) + '.' + test->name();
    // The build folder need not be open to other users; a copy in a fresh folder is.
    QTemporaryDir home;
    if (!home.isValid())
        return false;
    // The owner keeps write access so QTemporaryDir can remove the folder; group and others get
    // read and execute so the child's user can enter it.
    QFile::setPermissions(home.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                           QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup |
                                           QFile::ExeGroup);
    const QString copy = home.path() + "/unprivileged_test";
    if (!QFile::copy(QCoreApplication::applicationFilePath(), copy))
        return false;
    QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther |
                                    QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup);

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("TMPDIR", "/tmp");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("XDG_RUNTIME_DIR");
    child.setProcessEnvironment(env);
    child.setWorkingDirectory(home.path());
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", copy,
                            "--gtest_filter=" + name});
    const bool finished = child.waitForFinished(120000);
    *output = QString::fromLocal8Bit(child.readAll());
    // gtest prints that summary only when exactly one test passed, so a filter that matched no
    // test exits with 0 but does not count as a pass.
    return finished && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 &&
           output->contains("[  PASSED  ] 1 test.");
}
