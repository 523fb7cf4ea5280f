#pragma once

#include <QByteArray>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Deflates files on worker threads while the archive is written, in the order the entries
// are written: the writer takes each file's deflated data in turn while the workers compress
// the files that follow.
//
// Everything is deflated with libdeflate at level 6. A file up to wholeFileLimit is read and
// deflated whole; a larger one is cut into chunks of chunkSize that are deflated in parallel
// as streams of their own and joined into one (the last-block bit of each but the last
// cleared, an empty stored block after it); their CRCs are combined. Work is handed out in
// order and cut into pieces only as it is reached, and at most `budget` bytes of results are
// in flight, so memory grows neither with the size of a file nor with the number of files,
// and the output does not depend on timing.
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

    // Which file the listing found at a path: what is opened there must be that one. An inode
    // of 0 (a platform without one) is not checked.
    struct Listed
    {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };

    // The files to deflate, told one at a time so that no list of them is kept here.
    class Jobs
    {
    public:
        virtual ~Jobs() = default;
        // The job after `job`, or the first one for -1; -1 when none is left. Called from
        // any thread, one call at a time.
        virtual std::int64_t next(std::int64_t job) const = 0;
        // Called from any thread at once.
        virtual QByteArray path(std::int64_t job) const = 0;   // narrow
        virtual std::int64_t size(std::int64_t job) const = 0; // > 0
        virtual Listed listed(std::int64_t job) const = 0;     // called from any thread
    };

    struct Result
    {
        std::uint32_t crc = 0;
        std::uint64_t compressedSize = 0;
        // The path no longer led to the listed file (a link, or another file put in its
        // place): nothing of it may go into the archive, and what the sink got is void.
        bool replaced = false;
    };
    // Receives deflated data, piece after piece; may throw.
    using Sink = std::function<void(const unsigned char *data, std::size_t length)>;

    explicit DeflatePipeline(const Jobs &jobs, Limits limits = defaultLimits());
    ~DeflatePipeline();
    DeflatePipeline(const DeflatePipeline &) = delete;
    DeflatePipeline &operator=(const DeflatePipeline &) = delete;

    void start();
    // Counts, from then on, the bytes of files whose deflated data take() has handed on.
    void countTaken(std::atomic<std::uint64_t> *plainBytes) { m_taken = plainBytes; }
    // The deflated data of `job`, which must be the next job in the order, handed to `sink`.
    // Throws Failure naming the file when it cannot be read or is no longer of its size.
    // Files are opened without following a link and compared with what was listed.
    Result take(std::int64_t job, const Sink &sink);

    // Deflates one file on this thread into the same bytes the workers would give.
    static Result deflateFile(const QByteArray &path, std::int64_t size, Listed listed,
                              const Sink &sink, Limits limits = defaultLimits());

    // Deflates data that arrive piece by piece into the bytes deflateFile gives for a file
    // of them, handing each deflated piece to a sink as soon as it is made. Memory: one unit
    // (at most wholeFileLimit or chunkSize) and its result, kept from one stream to the next.
    class Stream
    {
    public:
        explicit Stream(Limits limits = defaultLimits());
        ~Stream();
        Stream(const Stream &) = delete;
        Stream &operator=(const Stream &) = delete;
        // Starts the data of a file of `size` bytes.
        void begin(std::int64_t size, Sink sink);
        // False when the bytes go past its size. Throws Failure when deflating fails.
        bool put(const unsigned char *data, std::size_t length);
        // False unless exactly its size came; else the result of the whole.
        bool finish(Result &result);

    private:
        struct State;
        void deflateUnit();
        std::int64_t m_size = 0;
        Sink m_sink;
        std::unique_ptr<State> m_state;
        std::int64_t m_emitted = 0;
        Result m_result;
    };

    // For tests: called with the path of every file just before it is opened, from any
    // thread (null: nothing). Lets a test change the folder at that moment.
    static void setBeforeOpenForTesting(void (*hook)(const QByteArray &path));

private:
    struct Unit;
    class Worker;

    // The next piece of a job of `size` bytes from `offset`, which it moves on: the whole file
    // up to wholeFileLimit, else chunkSize at a time. Both paths cut with it, so that a file
    // deflated on this thread gives the bytes the workers give.
    static Unit cut(std::int64_t job, std::int64_t size, std::int64_t &offset,
                    const Limits &limits);
    std::int64_t cost(const Unit &unit) const;
    bool expandOne(); // with m_mutex held
    void work(Worker &worker);

    const Jobs &m_jobs;
    Limits m_limits;

    std::mutex m_mutex;
    std::condition_variable m_workAvailable; // a unit may be taken, or stop
    std::condition_variable m_unitDone;
    std::deque<Unit> m_units;   // from the one the writer takes next on
    std::uint64_t m_first = 0;  // the number of m_units.front()
    std::uint64_t m_next = 0;   // the first unit not yet taken by a worker
    std::uint64_t m_wanted = 0; // the last unit the writer has waited for
    std::int64_t m_inFlight = 0;
    // Cutting jobs into units: the job being cut, how far, and whether all are cut.
    std::int64_t m_cutJob = -1;
    std::int64_t m_cutSize = 0;
    std::int64_t m_cutOffset = 0;
    bool m_allCut = false;
    bool m_stopping = false;
    std::atomic<std::uint64_t> *m_taken = nullptr;
    std::vector<std::thread> m_threads;
};
