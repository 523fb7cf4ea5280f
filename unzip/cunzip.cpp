/*
 * Keeps one archive's options and entry list and hands them to the unzip library. Directory lists
 * with listOnly set and appends what it finds, so setZipFile must come first to start a fresh
 * list. Unzip turns the entries' selected flags into the names it passes for extraction. Both
 * calls store the library's status in m_lastStatus. The Raise methods forward the library's
 * questions to whichever listener is set and do nothing when none is.
 */
#include "unzip/cunzip.h"

#include "platform/narrow.h"

#include <cstring>
#include <limits>
#include <stdexcept>

const ZipEntry &cUnzip::entryAt(qint32 lIndex) const
{
    // Index 1 maps to m_entries[0]; the bound is m_count, which AddDirectoryEntry keeps equal to
    // the list's length.
    if (lIndex < 1 || lIndex > m_count)
        throw std::out_of_range("Subscript out of range");
    return m_entries.at(lIndex - 1);
}

qint32 cUnzip::FilePackedSize(qint32 lIndex) const
{
    const ZipEntry &entry = entryAt(lIndex);
    // Multiplied in 64 bits: size 50,000,000 with factor 60 gives 3,000,000,000, which passes
    // qint32 and throws even though the result over 100 would fit.
    const qint64 product = qint64(entry.size) * entry.factor;
    if (product > std::numeric_limits<qint32>::max() ||
        product < std::numeric_limits<qint32>::min())
        throw std::overflow_error("Overflow");
    return qint32(product / 100);
}

void cUnzip::setFileSelected(qint32 lIndex, bool bState)
{
    // Called only for its range check, so a bad index throws before the list is touched.
    entryAt(lIndex);
    m_entries[lIndex - 1].selected = bState;
}

void cUnzip::setZipFile(const QString &sFIle)
{
    m_zipFile = sFIle;
    m_count = 0;
    m_entries.clear();
}

qint32 cUnzip::Directory()
{
    m_options.ZipFile = m_zipFile;
    m_options.UnzipFolder = QString();
    m_options.numbers.listOnly = 1;
    qint32 includeCount = 0;
    qint32 excludeCount = 0;
    m_lastStatus = CallUnzipLibrary(*this, m_options, includeCount, QStringList(), excludeCount,
                                    QStringList());
    return m_lastStatus;
}

bool cUnzip::Unzip()
{
    // Set first so that an early return or an exception leaves LastStatus at -1.
    m_lastStatus = -1;
    try {
        if (m_zipFile.isEmpty())
            return false;
        QStringList names;
        for (qint32 i = 1; i <= m_count; ++i) {
            const ZipEntry &entry = m_entries.at(i - 1);
            if (entry.selected)
                names << EntryPathForLibrary(entry.folder, entry.fileName);
        }
        // An empty include list means every entry: with 5 entries all selected, 5 names become 0,
        // just as when none are selected.
        if (names.size() == m_count)
            names.clear();
        m_options.ZipFile = m_zipFile;
        m_options.numbers.listOnly = 0;
        m_options.UnzipFolder = m_unzipFolder;
        qint32 includeCount = qint32(names.size());
        qint32 excludeCount = 0;
        m_lastStatus =
            CallUnzipLibrary(*this, m_options, includeCount, names, excludeCount, QStringList());
        return m_lastStatus == 0;
    } catch (...) {
        return false;
    }
}

void cUnzip::GetVersion(qint32 &lMajor, qint32 &lMinor, qint32 &lRevision, QDateTime &,
                        QString &sExtraInfo)
{
    UnzipVersionRecord record{};
    record.length = qint32(sizeof record);
    // The text fields start as spaces; the extra info is cut at its first NUL, or taken whole when
    // there is none.
    memset(record.extraInfo, ' ', sizeof record.extraInfo);
    memset(record.text2, ' ', sizeof record.text2);
    memset(record.text3, ' ', sizeof record.text3);
    if (!CallUnzipVersion(record))
        throw std::runtime_error("The unzip library cannot be loaded");
    const QByteArray text(record.extraInfo, sizeof record.extraInfo);
    const qsizetype nul = text.indexOf('\0');
    sExtraInfo = FromNarrow(nul >= 0 ? text.left(nul) : text);
    lMajor = record.ownVersion[0];
    lMinor = record.ownVersion[1];
    lRevision = record.ownVersion[2];
}

void cUnzip::AddDirectoryEntry(const QString &fileName, const QString &folder,
                               const QDateTime &date, qint32 size, quint32 crc, bool encrypted,
                               qint32 factor, const QString &method)
{
    // A name that is empty or a lone NUL character adds no entry and leaves m_count unchanged.
    if (fileName.isEmpty() || fileName == QString(QChar(0)))
        return;
    ZipEntry entry;
    entry.fileName = fileName;
    entry.folder = folder;
    entry.size = size;
    entry.factor = factor;
    entry.method = method;
    entry.date = date;
    entry.crc = crc;
    entry.encrypted = encrypted;
    entry.selected = true;
    m_entries.append(entry);
    ++m_count;
}

void cUnzip::RaiseOverwritePrompt(const QString &name, qint32 &reply)
{
    if (OverwritePrompt)
        OverwritePrompt(name, reply);
}

void cUnzip::RaiseProgress(const QString &text)
{
    if (Progress)
        Progress(1, text);
}

void cUnzip::RaiseCancel(const QString &name, bool &cancel)
{
    if (Cancel)
        Cancel(name, cancel);
}

void cUnzip::RaisePasswordRequest(QString &password, bool &cancel)
{
    if (PasswordRequest)
        PasswordRequest(password, cancel);
}

QString cUnzip::EntryPathForLibrary(const QString &folder, const QString &fileName)
{
    // A lone NUL folder also counts as the top level; otherwise "docs\a" and "b.txt" give
    // "docs/a/b.txt".
    if (folder.isEmpty() || folder == QString(QChar(0)))
        return fileName;
    QString path = folder + QLatin1Char('/') + fileName;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return path;
}
