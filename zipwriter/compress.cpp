#include "zipwriter/compress.h"

#include "platform/appfolder.h"
#include "platform/events.h"
#include "platform/guard.h"
#include "zipwriter/shell.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace {

// Our CopyHere has finished when it returns, so counts that disagree after it and after one
// more look will not agree by waiting longer.
constexpr int MaxPauses = 1;
constexpr int PauseMilliseconds = 5000;

[[noreturn]] void fail(const char *what, const QString &path, int error)
{
    throw Failure(QStringLiteral("Cannot %1 \"%2\": %3")
                      .arg(QLatin1String(what), path, QString::fromLocal8Bit(strerror(error))));
}

struct CopyError
{
    int code;
    bool reading;
};

// Copies in the kernel where it can, else through a buffer. False when the kernel cannot
// copy between these files at all.
bool copyInKernel(int in, int out, std::int64_t size)
{
    std::int64_t done = 0;
    while (done < size) {
        const ssize_t n = copy_file_range(in, nullptr, out, nullptr, size_t(size - done), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && done == 0 &&
            (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
            return false;
        if (n < 0)
            throw CopyError{errno, false};
        if (n == 0)
            break; // the file became shorter; what is there is copied
        done += n;
    }
    return true;
}

void copyThroughBuffer(int in, int out)
{
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw CopyError{errno, true};
        if (n == 0)
            return;
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = write(out, buffer.data() + written, size_t(n - written));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                throw CopyError{errno, false};
            written += w;
        }
    }
}

// Copies through a temporary file beside `to` that is renamed over it, so `to` is either
// the old file or the whole new one. The copy is not forced to disk: like the packing tools
// it is compared with, it leaves that to the system.
void CopyFileReplacing(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    // A link at the destination keeps pointing at the new archive, as it did at the old one.
    const QFileInfo destination(to);
    const QString resolved = destination.isSymLink() ? destination.canonicalFilePath() : QString();
    const QByteArray target = QFile::encodeName(resolved.isEmpty() ? to : resolved);
    const int in = open(source.constData(), O_RDONLY | O_CLOEXEC);
    struct stat inStat = {};
    if (in < 0 || fstat(in, &inStat) != 0) {
        const int error = errno;
        if (in >= 0)
            close(in);
        fail("read", from, error);
    }
    QByteArray temporary;
    int out = -1;
    for (int attempt = 0; out < 0 && attempt < 100; ++attempt) {
        temporary =
            target + ".part" + QByteArray::number(getpid()) + '-' + QByteArray::number(attempt);
        out = open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (out < 0 && errno != EEXIST)
            break;
    }
    if (out < 0) {
        const int error = errno;
        close(in);
        fail("write", to, error);
    }
    struct stat earlier = {};
    if (stat(target.constData(), &earlier) == 0 && S_ISREG(earlier.st_mode))
        fchmod(out, earlier.st_mode & 07777); // a replaced file keeps its permissions

    int error = 0;
    bool readError = false;
    try {
        if (!copyInKernel(in, out, inStat.st_size))
            copyThroughBuffer(in, out);
    } catch (const CopyError &failure) {
        error = failure.code;
        readError = failure.reading;
    }
    close(in);
    if (close(out) != 0 && error == 0)
        error = errno;
    if (error == 0 && rename(temporary.constData(), target.constData()) != 0)
        error = errno;
    if (error != 0) {
        unlink(temporary.constData());
        fail(readError ? "read" : "write", readError ? from : to, error);
    }
}

} // namespace

bool CompressedFolder(const QString &sFolder, const QString &sDestination, UserDialogs &dialogs,
                      const ExtractionRecord *extracted)
{
    Guard guard(dialogs, Location::CompressedFolder);
    const QString templateArchive = ApplicationFolder() + Sep() + "blank.zip";
    const QString scratchArchive = sFolder + ".zip";
    const QString notWritten = QStringLiteral("\r\n\"%1\" was not written.").arg(sDestination);

    // A statement that fails is reported once. Every later statement depends on it, and
    // going on would only wait for counts that can never agree, so the routine returns.
    const auto ran = [&](int line, const std::function<void()> &statement) {
        bool done = false;
        guard.step(line, [&] {
            try {
                statement();
            } catch (const Failure &failure) {
                throw Failure(failure.description() + notWritten);
            }
            done = true;
        });
        return done;
    };

    const Shell shell;
    std::optional<Folder> source;
    std::optional<Folder> archive;
    FolderItems items;
    if (!ran(100, [&] { source = shell.NameSpace(sFolder); }) ||
        !ran(102, [&] { CopyFileReplacing(templateArchive, scratchArchive); }) ||
        !ran(104, [&] { archive = shell.NameSpace(scratchArchive); }) ||
        !ran(106, [&] { items = source->Items(); }) ||
        !ran(108, [&] { archive->CopyHere(items, extracted); }))
        return false;

    for (int pauses = 0;; ++pauses) {
        int inFolder = 0;
        int inArchive = 0;
        if (!ran(110, [&] {
                inFolder = source->Items().Count();
                inArchive = archive->Items().Count();
            }))
            return false;
        if (inFolder == inArchive)
            break;
        if (pauses == MaxPauses) {
            guard.report(110, QStringLiteral("The archive \"%1\" holds %2 top-level items where "
                                             "the folder \"%3\" holds %4; they will not agree.")
                                      .arg(scratchArchive)
                                      .arg(inArchive)
                                      .arg(sFolder)
                                      .arg(inFolder) +
                                  notWritten);
            return false;
        }
        ran(112, [] { WaitProcessingEvents(PauseMilliseconds); });
        if (!ran(114, [&] { source = shell.NameSpace(sFolder); }) ||
            !ran(116, [&] { archive = shell.NameSpace(scratchArchive); }))
            return false;
        ran(118, YieldToEventLoop);
        ran(120, YieldToEventLoop);
    }

    return ran(122, [&] { CopyFileReplacing(scratchArchive, sDestination); });
}
