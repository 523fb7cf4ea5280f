#pragma once

#include <QByteArray>

#include <zip.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Deflates files on worker threads while libzip writes the archive. libzip writes one entry
// after another when the archive is closed; each file to be deflated becomes a source that
// reports its data as already deflated, so libzip writes it as it is, while the workers
// compress the entries that follow.
//
// Everything is deflated with libdeflate at level 6. A file up to wholeFileLimit is read and
// deflated whole; a larger one is cut into chunks of chunkSize that are deflated in parallel
// as streams of their own and joined into one (the last-block bit of each but the last
// cleared, an empty stored block after it); their CRCs are combined. Work is handed out in
// entry order and at most `budget` bytes of results are in flight, so memory does not grow
// with the size of a file, and the output does not depend on timing.
class DeflatePipeline
{
public:
    struct Limits
    {
        std::int64_t wholeFileLimit;
        std::int64_t chunkSize;
        std::int64_t budget;
        int workers;
    };
    static Limits defaultLimits();

    explicit DeflatePipeline(Limits limits = defaultLimits());
    ~DeflatePipeline();
    DeflatePipeline(const DeflatePipeline &) = delete;
    DeflatePipeline &operator=(const DeflatePipeline &) = delete;

    // Queues a file of `size` bytes (size > 0) to be read in the order queued; returns the
    // job number for source().
    int add(const QByteArray &encodedPath, std::int64_t size);
    // Starts the workers; call once, after the last add().
    void start();

    // A source for libzip that yields the job's deflated data. It keeps the pipeline alive.
    // `attributes` are reported as the entry's file attributes.
    static zip_source_t *source(const std::shared_ptr<DeflatePipeline> &pipeline, zip_t *archive,
                                int job, const zip_file_attributes_t &attributes);

private:
    struct Unit;
    struct Job;
    class Reader;
    class Worker;

    std::int64_t cost(const Unit &unit) const;
    void work(Worker &worker);
    void release(Unit &unit); // with m_mutex held
    void abandon(int job);

    Limits m_limits;
    std::vector<Job> m_jobs;
    std::vector<Unit> m_units;

    std::mutex m_mutex;
    std::condition_variable m_workAvailable; // a unit may be taken, or stop
    std::condition_variable m_unitDone;
    std::size_t m_next = 0;   // the first unit not yet taken
    std::size_t m_wanted = 0; // the last unit the writer has waited for
    std::int64_t m_inFlight = 0;
    bool m_stopping = false;
    bool m_started = false;
    std::vector<std::thread> m_threads;
};
