#pragma once

#include "zipwriter/folderitems.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

class ExtractionRecord;
struct PackReport;

// How far the writing of an archive has come: bytes of the files written out of all of them.
struct WriteProgress
{
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> total{0};
};

// The work of one CopyHere, done on a thread of its own as the shell does it in the
// background: CopyHere hands it to its caller, who goes on at once and learns the end by
// looking at it.
class CopyJob
{
public:
    // Starts writing `items` into the archive at `archivePath`. `extracted` and `report` must
    // outlive the job.
    CopyJob(QString archivePath, FolderItems items, const ExtractionRecord *extracted,
            PackReport *report);
    ~CopyJob(); // waits for the end
    CopyJob(const CopyJob &) = delete;
    CopyJob &operator=(const CopyJob &) = delete;

    bool finished() const { return m_finished.load(); }
    // Bytes written out of all, from 0 to 1.
    double fraction() const;
    // Blocks until the end; the failure's text then, empty when the archive was written.
    QString wait();

private:
    QString m_path;
    WriteProgress m_progress;
    std::atomic<bool> m_finished{false};
    std::mutex m_mutex;
    QString m_failure;
    std::thread m_thread;
};
