/*
 * Decodes small archive entries ahead of the caller on one worker thread. A job queue and a result
 * queue are shared with the thread under one mutex and one condition variable. The caller also
 * keeps its own list of queued entry facts and their declared byte total, touched only by the
 * caller and so kept outside the lock. queue() feeds both lists and starts the thread on first
 * use. The thread decodes jobs in order into in-memory Results, and take() hands them back in
 * rising index order without ever blocking on the thread.
 */
#include "decodeahead.h"

#include "decodedentry.h"
#include "plainentry.h"
#include "unzip/unzip32.h"

#include <algorithm>

DecodeAhead::DecodeAhead(const ArchiveFile &file)
{
    // The thread reads through a handle and read-ahead window of its own, apart from the caller's;
    // when no such handle can be had, m_usable stays false.
    m_usable = m_file.openSame(file);
}

DecodeAhead::~DecodeAhead()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the lock so the thread cannot miss it between testing its wait predicate and
        // sleeping; an entry already being decoded finishes first.
        m_closing = true;
    }
    m_changed.notify_all();
    // The thread exists only once queue() has started it.
    if (m_thread.joinable())
        m_thread.join();
}

bool DecodeAhead::suits(const CentralEntry &entry)
{
    return entry.problemStatus == 0 && !entry.encrypted() &&
           (PlainEntryReader::handles(entry.method) || DecodedEntryReader::handles(entry.method)) &&
           entry.uncompressedSize <= EntryBound && entry.compressedSize <= EntryBound;
}

bool DecodeAhead::fits(const CentralEntry &entry) const
{
    // An empty queue takes any suitable entry, so one entry near Budget still goes through.
    // Otherwise both the count and the declared sum must stay in bounds: with 3.5 MiB queued, a 1
    // MiB entry makes 4.5 MiB and does not fit.
    return m_queued.empty() ||
           (m_queued.size() < MaxEntries && m_bytes + entry.uncompressedSize <= Budget);
}

bool DecodeAhead::wantsMore() const
{
    // With MaxEntries 1024 and Budget 4 MiB, up to 512 entries and 2 MiB still want more.
    return m_queued.size() <= MaxEntries / 2 && m_bytes <= Budget / 2;
}

void DecodeAhead::queue(uint64_t index, const CentralEntry &entry)
{
    m_queued.push_back(factsOf(index, entry));
    // Declared sizes, released again in take() as entries are taken or skipped.
    m_bytes += entry.uncompressedSize;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back({index, entry});
    }
    m_changed.notify_all();
    // The thread is started lazily, so an object that never queues never has a thread.
    if (!m_thread.joinable())
        m_thread = std::thread([this] { run(); });
}

DecodeAhead::Facts DecodeAhead::factsOf(uint64_t index, const CentralEntry &entry)
{
    return {index,     entry.dataOffset, entry.compressedSize, entry.uncompressedSize,
            entry.crc, entry.method,     entry.flags,          entry.problemStatus};
}

bool DecodeAhead::Facts::operator==(const Facts &o) const
{
    return index == o.index && dataOffset == o.dataOffset && compressedSize == o.compressedSize &&
           uncompressedSize == o.uncompressedSize && crc == o.crc && method == o.method &&
           flags == o.flags && problemStatus == o.problemStatus;
}

void DecodeAhead::dropBefore(uint64_t index)
{
    // The floor only rises; the thread checks it when it finishes an entry, so a result for an
    // index the caller has passed while it was decoding is thrown away.
    m_dropBelow = std::max(m_dropBelow, index);
    while (!m_jobs.empty() && m_jobs.front().index < index)
        m_jobs.pop_front();
    while (!m_done.empty() && m_done.front()->index < index)
        m_done.pop_front();
}

std::unique_ptr<DecodeAhead::Result> DecodeAhead::take(uint64_t index, const CentralEntry &entry)
{
    // Entries the caller skipped give their bytes back to the budget.
    while (!m_queued.empty() && m_queued.front().index < index) {
        m_bytes -= m_queued.front().uncompressedSize;
        m_queued.pop_front();
    }
    if (m_queued.empty() || m_queued.front().index != index)
        return nullptr;
    // Differing facts mean the job was decoded from another directory record than the caller now
    // holds.
    const bool same = m_queued.front() == factsOf(index, entry);
    m_bytes -= m_queued.front().uncompressedSize;
    m_queued.pop_front();

    // Never waits: what is not decoded yet the caller decodes itself, the same way, while
    // the thread drops its copy. A thread kept from the core on a busy machine then costs
    // nothing but its share of the work.
    std::lock_guard<std::mutex> lock(m_mutex);
    dropBefore(index);
    if (!same || m_done.empty() || m_done.front()->index != index) {
        // Raising the floor past this index also discards its pending job or in-flight result,
        // since the caller now decodes it itself.
        dropBefore(index + 1);
        return nullptr;
    }
    std::unique_ptr<Result> result = std::move(m_done.front());
    m_done.pop_front();
    return result;
}

void DecodeAhead::finishQueued()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Both conditions are needed: an empty job list alone does not mean the thread's current entry
    // is finished.
    m_changed.wait(lock, [&] { return m_jobs.empty() && !m_busy; });
}

void DecodeAhead::run()
{
    PlainEntryReader plain;
    DecodedEntryReader decoded;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [&] { return m_closing || !m_jobs.empty(); });
        if (m_closing)
            return;
        const Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // Set before unlocking so finishQueued() cannot see empty jobs and an idle thread while
        // this entry is still being decoded.
        m_busy = true;
        lock.unlock();

        auto result = std::make_unique<Result>();
        result->index = job.index;
        const CentralEntry &entry = job.entry;
        // Bounded by EntryBound, which suits() enforced before queueing.
        result->data.reserve(size_t(entry.uncompressedSize));
        // Records where each piece ends so the caller can hand the same pieces on as a direct read
        // would; it always returns true, so the reader is never stopped.
        const auto keep = [&result](const char *data, size_t length) {
            result->data.insert(result->data.end(), data, data + length);
            result->pieceEnds.push_back(result->data.size());
            return true;
        };
        int status = UnzipOk;
        if (PlainEntryReader::handles(entry.method)) {
            result->ok = plain.read(m_file, entry, keep, status, result->reason);
            // Soundness is reported only by the plain reader, and only for a successful read.
            result->sound = result->ok && plain.lastWasSound();
        } else {
            result->ok = decoded.read(m_file, entry, keep, status, result->reason);
        }
        result->status = status;

        lock.lock();
        m_busy = false;
        if (job.index >= m_dropBelow) // else the caller has gone past it
            m_done.push_back(std::move(result));
        // Wakes finishQueued(), which waits on the same condition.
        m_changed.notify_all();
    }
}
