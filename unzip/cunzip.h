#pragma once

#include "unzip/munzip.h"

class ExtractionRecord;

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>

// One entry found by a listing.
struct ZipEntry
{
    QString fileName;
    QString folder;  // native separators; empty at the top level
    qint32 size = 0; // the compressed size the library reports
    qint32 factor = 0;
    QString method;
    QDateTime date;
    quint32 crc = 0;
    bool encrypted = false;
    bool selected = false;
};

// The program's object over the unzip library: options, the entry list of the last listing,
// listing (Directory) and extraction (Unzip), and four events through which the library's
// questions and messages reach a listener. Indexed properties count from 1 and throw
// std::out_of_range for an index outside the list.
class cUnzip
{
public:
    // The events: one listener each, called synchronously inside Directory or Unzip. A
    // listener answers through the reference parameters.
    std::function<void(const QString &sMsg, bool &bCancel)> Cancel;
    std::function<void(const QString &sFIle, qint32 &eResponse)> OverwritePrompt;
    std::function<void(QString &sPassword, bool &bCancel)> PasswordRequest;
    std::function<void(qint32 lCount, const QString &sMsg)> Progress;

    bool ExtractOnlyNewer() const { return m_options.numbers.extractOnlyNewer != 0; }
    void setExtractOnlyNewer(bool bState) { m_options.numbers.extractOnlyNewer = bState ? 1 : 0; }
    bool SpaceToUnderScore() const { return m_options.numbers.spaceToUnderscore != 0; }
    void setSpaceToUnderScore(bool bState) { m_options.numbers.spaceToUnderscore = bState ? 1 : 0; }
    bool PromptToOverwrite() const { return m_options.numbers.promptToOverwrite != 0; }
    void setPromptToOverwrite(bool bState) { m_options.numbers.promptToOverwrite = bState ? 1 : 0; }
    qint32 MessageLevel() const { return m_options.numbers.quietLevel; }
    void setMessageLevel(qint32 eLevel) { m_options.numbers.quietLevel = eLevel; }
    bool TestZip() const { return m_options.numbers.testOnly != 0; }
    void setTestZip(bool bState) { m_options.numbers.testOnly = bState ? 1 : 0; }
    bool UseFolderNames() const { return m_options.numbers.useFolderNames != 0; }
    void setUseFolderNames(bool bState) { m_options.numbers.useFolderNames = bState ? 1 : 0; }
    bool OverwriteExisting() const { return m_options.numbers.overwrite != 0; }
    void setOverwriteExisting(bool bState) { m_options.numbers.overwrite = bState ? 1 : 0; }
    bool ConvertCRToCRLF() const { return m_options.numbers.convertLineEnds != 0; }
    void setConvertCRToCRLF(bool bState) { m_options.numbers.convertLineEnds = bState ? 1 : 0; }
    bool CaseSensitiveFileNames() const { return m_options.numbers.caseSensitive != 0; }
    void setCaseSensitiveFileNames(bool bState)
    {
        m_options.numbers.caseSensitive = bState ? 1 : 0;
    }

    qint32 FileCount() const { return m_count; }
    QString Filename(qint32 lIndex) const { return entryAt(lIndex).fileName; }
    QString FileDirectory(qint32 lIndex) const { return entryAt(lIndex).folder; }
    qint32 FileSize(qint32 lIndex) const { return entryAt(lIndex).size; }
    // Size times factor over 100; throws std::overflow_error when the product passes 32 bits.
    qint32 FilePackedSize(qint32 lIndex) const;
    qint32 FileCompressionRatio(qint32 lIndex) const { return entryAt(lIndex).factor; }
    QDateTime FileDate(qint32 lIndex) const { return entryAt(lIndex).date; }
    quint32 FileCRC(qint32 lIndex) const { return entryAt(lIndex).crc; }
    QString FileCompressionMethod(qint32 lIndex) const { return entryAt(lIndex).method; }
    bool FileEncrypted(qint32 lIndex) const { return entryAt(lIndex).encrypted; }
    bool FileSelected(qint32 lIndex) const { return entryAt(lIndex).selected; }
    void setFileSelected(qint32 lIndex, bool bState);

    // Lists the archive, appending to the entry list. 0, -1 (no library) or the library's
    // own status.
    qint32 Directory();
    // Extracts the selected entries (every entry when none or all are selected). True when
    // the library reported success.
    bool Unzip();

    void setUnzipFolder(const QString &sFolder) { m_unzipFolder = sFolder; }
    QString UnzipFolder() const { return m_unzipFolder; }
    QString ZipFile() const { return m_zipFile; }
    // Throws std::runtime_error when the library cannot be loaded. dDate is left alone.
    void GetVersion(qint32 &lMajor, qint32 &lMinor, qint32 &lRevision, QDateTime &dDate,
                    QString &sExtraInfo);
    // Also forgets the entry list.
    void setZipFile(const QString &sFIle);

    // The status of the last Directory or Unzip: the library's, or -1 when it was not
    // called or could not be.
    qint32 LastStatus() const { return m_lastStatus; }
    const UnzipOptions &Options() const { return m_options; }

    // Where Unzip records each file it writes (null: nowhere). Not owned; the caller clears
    // it before the record goes away. A library without that report records nothing.
    void setExtractionRecord(ExtractionRecord *record) { m_extracted = record; }
    ExtractionRecord *Extracted() const { return m_extracted; }
    // Which entries Unzip writes, checks or leaves alone (null: writes all). Not owned; the
    // caller clears it after the call.
    void setEntryChoices(const UnzipEntryChoices *choices) { m_choices = choices; }
    const UnzipEntryChoices *EntryChoices() const { return m_choices; }

private:
    friend int32_t LibraryPrintHandler(const char *, uint32_t);
    friend int32_t LibraryReplaceHandler(const char *);
    friend int32_t LibraryPasswordHandler(char *, int32_t, const char *, const char *);
    friend void LibraryEntryHandler(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                    int32_t, char, const char *, const char *, uint32_t, char);
    friend int32_t LibraryServiceHandler(const char *, uint32_t);

    void AddDirectoryEntry(const QString &fileName, const QString &folder, const QDateTime &date,
                           qint32 size, quint32 crc, bool encrypted, qint32 factor,
                           const QString &method);
    void RaiseOverwritePrompt(const QString &name, qint32 &reply);
    void RaiseProgress(const QString &text);
    void RaiseCancel(const QString &name, bool &cancel);
    void RaisePasswordRequest(QString &password, bool &cancel);

    static QString EntryPathForLibrary(const QString &folder, const QString &fileName);
    const ZipEntry &entryAt(qint32 lIndex) const;

    QString m_zipFile;
    QString m_unzipFolder;
    QList<ZipEntry> m_entries;
    qint32 m_count = 0;
    UnzipOptions m_options;
    qint32 m_lastStatus = -1;
    ExtractionRecord *m_extracted = nullptr;
    const UnzipEntryChoices *m_choices = nullptr;
};
