#pragma once

#include "zipwriter/copyjob.h"
#include "zipwriter/folderitems.h"

#include <QString>

#include <memory>

class ExtractionRecord;
struct PackReport;

// A folder on disk or a zip archive seen as a folder. Made by Shell::NameSpace; every call
// reads the folder or archive anew.
class Folder
{
public:
    enum class Kind { Disk, Archive };

    Folder(QString path, Kind kind) : m_path(std::move(path)), m_kind(kind) {}

    QString path() const { return m_path; }
    Kind kind() const { return m_kind; }

    // The top-level items: every file and folder directly inside a folder, hidden ones
    // included, in name order, but a scratch folder's mark (what is neither file nor folder,
    // such as a link, is only named in leftOut());
    // for an archive the distinct first parts of its entry names. Throws Failure when the
    // folder or archive cannot be read.
    FolderItems Items() const;
    // How many items Items() gives. Throws Failure as it does.
    int ItemCount() const;

    // Adds the items (files and folders on disk) to this archive, each folder with all its
    // contents. Returns at once, as the shell does: the archive is written in the background
    // and replaced only when complete (the job returned tells the end and any failure; until
    // then Items() reads the archive as it was). Start no other copy into the same archive
    // before it has ended. Throws Failure when this is no archive.
    // Only an archive can be copied into; the entries it holds stay. Links are never
    // followed: links, pipes, sockets and devices are left out and named in the report.
    // Files that `extracted` records as unchanged extractions get their entries' compressed
    // data as it is.
    [[nodiscard]] std::unique_ptr<CopyJob> CopyHere(FolderItems items,
                                                    const ExtractionRecord *extracted = nullptr,
                                                    PackReport *report = nullptr) const;

private:
    QString m_path;
    Kind m_kind;
};

// Waits until what CopyHere started has been written. Throws Failure when that failed; the
// archive is then left as it was.
void WaitForCopy(CopyJob &job);
