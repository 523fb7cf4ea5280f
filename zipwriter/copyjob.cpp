/*
 * Runs WriteArchive on a thread of its own, feeding m_progress as it writes, and turns any Failure
 * or std::exception into a stored text. fraction and finished can be polled meanwhile, and wait
 * joins the thread and returns that text.
 */
#include "zipwriter/copyjob.h"

#include "appcore/guard.h"
#include "zipwriter/archivemembers.h"

CopyJob::CopyJob(QString archivePath, FolderItems items, const ExtractionRecord *extracted,
                 PackReport *report)
    : m_path(std::move(archivePath))
{
    // m_thread is declared last, so every member the thread uses exists before it starts.
    m_thread = std::thread([this, items = std::move(items), extracted, report]() mutable {
        QString failure;
        try {
            WriteArchive(m_path, std::move(items), extracted, report, &m_progress);
        } catch (const Failure &f) {
            failure = f.description();
        } catch (const std::exception &e) {
            failure = QStringLiteral("Cannot write \"%1\": %2")
                          .arg(m_path, QString::fromLocal8Bit(e.what()));
        }
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_failure = failure;
        }
        // Set only after m_failure is stored, so a caller that sees finished() and then calls
        // wait() gets the failure.
        m_finished = true;
    });
}

CopyJob::~CopyJob()
{
    if (m_thread.joinable())
        m_thread.join();
}

double CopyJob::fraction() const
{
    const std::uint64_t total = m_progress.total.load();
    // Checked before the division: an archive with no bytes (total 0) still reports 1 once done.
    if (m_finished.load())
        return 1.0;
    return total == 0 ? 0.0 : double(m_progress.done.load()) / double(total);
}

QString CopyJob::wait()
{
    if (m_thread.joinable())
        m_thread.join();
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_failure;
}
