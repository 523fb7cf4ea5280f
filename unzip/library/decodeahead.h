#pragma once

#include "archivemap.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Small entries of one archive decoded on a thread of their own, in the order the caller
// queues them, while the caller writes the files of the entries before them. The thread
// only decodes and checks: every decision, message and file stays with the caller, who takes
// the results back in order, so nothing said or written depends on the thread's timing.
//
// Memory is bounded: an entry is queued only when its declared size (both ways) is at most
// EntryBound and the decoded bytes queued or held stay within Budget. A larger entry is
// decoded by the caller as before.
class DecodeAhead
{
public:
    static constexpr uint64_t EntryBound = 1 << 20;
    static constexpr uint64_t Budget = 4 << 20;
    static constexpr size_t MaxEntries = 1024; // the results' own bookkeeping stays small
    // Archive bytes an entry takes on average, below which no entry is handed over.
    static constexpr uint64_t MinAverageEntry = 1024;

    // What one entry decoded to: the pieces as the reader handed them on, in order, then how
    // it ended. A failed read may have handed on pieces before it failed, as it does when the
    // caller reads it itself.
    struct Result
    {
        uint64_t index = 0;
        std::vector<char> data;
        std::vector<size_t> pieceEnds; // where each piece ends in `data`
        bool ok = false;
        int status = 0; // an UnzipStatus when !ok
        std::string reason;
        bool sound = false; // as PlainEntryReader::lastWasSound
    };

    // Reads through its own handle on `file`'s open file. Nothing runs until an entry is
    // queued; usable() is false where no second handle can be had (then queue nothing).
    explicit DecodeAhead(const ArchiveFile &file);
    DecodeAhead(const DecodeAhead &) = delete;
    DecodeAhead &operator=(const DecodeAhead &) = delete;
    // Stops after the entry under way; what was decoded is dropped.
    ~DecodeAhead();

    bool usable() const { return m_usable; }
    // Whether an entry of this kind may be handed over at all (method, encryption, size).
    static bool suits(const CentralEntry &entry);
    // Whether it fits into the budget now. The first entry always fits when it suits.
    bool fits(const CentralEntry &entry) const;
    // Whether the queue has run down to half its budget: worth filling again. Filled in
    // batches, the thread wakes once a batch rather than once an entry.
    bool wantsMore() const;
    // Queues an entry that suits and fits; indexes must rise from call to call.
    void queue(uint64_t index, const CentralEntry &entry);
    // The result of entry `index` when it is decoded already; results of entries queued
    // before it are dropped. Null when it was never queued, is not decoded yet (it is then
    // dropped), or was queued with other facts than `entry` holds (the directory changed
    // under us): then the caller reads it itself.
    std::unique_ptr<Result> take(uint64_t index, const CentralEntry &entry);
    // Waits until every entry queued so far is decoded (for tests: take() never waits).
    void finishQueued();

private:
    struct Job
    {
        uint64_t index;
        CentralEntry entry;
    };
    // What decoding an entry depends on: a result is handed over only for the same.
    struct Facts
    {
        uint64_t index;
        uint64_t dataOffset, compressedSize, uncompressedSize;
        uint32_t crc;
        uint16_t method, flags;
        int problemStatus;
        bool operator==(const Facts &o) const;
    };
    static Facts factsOf(uint64_t index, const CentralEntry &entry);
    void run();
    // Drops every entry before `index`, also the one under way once it is done. Under the lock.
    void dropBefore(uint64_t index);

    ArchiveFile m_file; // the same open file, with a read-ahead window of its own
    bool m_usable = false;
    std::thread m_thread;

    // The caller's own: what it queued and has not taken, and their declared sizes.
    std::deque<Facts> m_queued;
    uint64_t m_bytes = 0;

    // Shared with the thread.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Job> m_jobs;                     // not started yet
    std::deque<std::unique_ptr<Result>> m_done; // decoded, in queue order
    bool m_busy = false;                        // the thread decodes an entry
    uint64_t m_dropBelow = 0;                   // results of entries before it are not kept
    bool m_closing = false;
};
