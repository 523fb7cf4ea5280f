#include "zipwriter/deflatepipeline.h"

#include <libdeflate.h>
#include <zlib.h>

#include "appcore/guard.h"
#include "platform/fileio.h"
#include "platform/narrow.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::int64_t MiB = std::int64_t(1) << 20;
constexpr int Level = 6;

struct FreeDeleter
{
    void operator()(unsigned char *p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

} // namespace

struct DeflatePipeline::Unit
{
    enum class State { Waiting, Working, Done };
    enum class Error { None, Open, Read, Changed, Memory, Internal, Replaced };

    std::int64_t job = 0;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    bool whole = false; // the whole file in one piece
    bool last = false;

    State state = State::Waiting;
    std::int64_t reserved = 0; // bytes of the budget it holds
    Buffer data;
    std::size_t size = 0;
    std::uint32_t crc = 0;
    Error error = Error::None;
    int systemError = 0;
};

namespace {
std::atomic<void (*)(const QByteArray &)> &beforeOpen()
{
    static std::atomic<void (*)(const QByteArray &)> hook{nullptr};
    return hook;
}
} // namespace

// One worker's compressors and input buffer, kept from unit to unit.
class DeflatePipeline::Worker
{
public:
    explicit Worker(std::int64_t inputCapacity)
        : m_input(static_cast<unsigned char *>(std::malloc(size_t(inputCapacity))))
    {}
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;
    ~Worker()
    {
        if (m_libdeflate)
            libdeflate_free_compressor(m_libdeflate);
        if (m_inflateReady)
            inflateEnd(&m_inflate);
    }

    void process(const QByteArray &path, std::int64_t size, Listed listed, Unit &unit)
    {
        if (!m_input)
            return fail(unit, Unit::Error::Memory, 0);
        if (const auto hook = beforeOpen().load())
            hook(path);
        // Whoever may write into the folder could have put a link, or another file, in the
        // place of the one listed: never read through it.
        ReadOnlyFile file;
        if (const int error = file.openNoFollow(path))
            return fail(unit, error == ELOOP ? Unit::Error::Replaced : Unit::Error::Open, error);
        FileStatus st;
        if (!file.status(st))
            return fail(unit, Unit::Error::Read, errno);
        if (!st.regular ||
            (listed.inode != 0 && (st.inode != listed.inode || st.device != listed.device)))
            return fail(unit, Unit::Error::Replaced, 0);
        if (unit.whole)
            deflateWhole(file, size, unit);
        else
            deflateChunk(file, size, unit);
    }

private:
    void deflateWhole(const ReadOnlyFile &file, std::int64_t size, Unit &unit)
    {
        // One byte more than expected tells a file that grew.
        const std::int64_t got = file.readAt(m_input.get(), size + 1, 0);
        if (got < 0)
            return fail(unit, Unit::Error::Read, errno);
        if (got != size)
            return fail(unit, Unit::Error::Changed, 0);
        compressWhole(unit, got);
    }

public:
    unsigned char *input() { return m_input.get(); }

    // The whole of a file, `got` bytes in the input buffer.
    void compressWhole(Unit &unit, std::int64_t got)
    {
        if (!m_input)
            return fail(unit, Unit::Error::Memory, 0);
        if (!m_libdeflate && !(m_libdeflate = libdeflate_alloc_compressor(Level)))
            return fail(unit, Unit::Error::Memory, 0);
        const size_t bound = libdeflate_deflate_compress_bound(m_libdeflate, size_t(got));
        Buffer out(static_cast<unsigned char *>(std::malloc(bound)));
        if (!out)
            return fail(unit, Unit::Error::Memory, 0);
        unit.size =
            libdeflate_deflate_compress(m_libdeflate, m_input.get(), size_t(got), out.get(), bound);
        if (unit.size == 0)
            return fail(unit, Unit::Error::Internal, 0);
        unit.crc = std::uint32_t(libdeflate_crc32(0, m_input.get(), size_t(got)));
        unit.data = shrink(std::move(out), unit.size);
    }

private:
    // libdeflate makes only whole streams. A stream becomes the first part of a longer one
    // when the last-block bit of its final block is cleared and an empty stored block brings
    // it to a byte boundary, as a sync flush ends a part; the next part starts afresh, with
    // no references back.
    void deflateChunk(const ReadOnlyFile &file, std::int64_t fileSize, Unit &unit)
    {
        const std::int64_t got = file.readAt(m_input.get(), unit.length, unit.offset);
        if (got < 0)
            return fail(unit, Unit::Error::Read, errno);
        if (got != unit.length || (unit.last && file.currentSize() != fileSize))
            return fail(unit, Unit::Error::Changed, 0);
        compressChunk(unit);
    }

public:
    // A chunk of a file, unit.length bytes in the input buffer.
    void compressChunk(Unit &unit)
    {
        if (!m_input)
            return fail(unit, Unit::Error::Memory, 0);
        if (!m_libdeflate && !(m_libdeflate = libdeflate_alloc_compressor(Level)))
            return fail(unit, Unit::Error::Memory, 0);
        const size_t bound =
            libdeflate_deflate_compress_bound(m_libdeflate, size_t(unit.length)) + 8;
        Buffer out(static_cast<unsigned char *>(std::malloc(bound)));
        if (!out)
            return fail(unit, Unit::Error::Memory, 0);
        size_t size = libdeflate_deflate_compress(m_libdeflate, m_input.get(), size_t(unit.length),
                                                  out.get(), bound);
        if (size == 0 || (!unit.last && !(size = joinable(out.get(), size))))
            return fail(unit, Unit::Error::Internal, 0);
        unit.crc = std::uint32_t(libdeflate_crc32(0, m_input.get(), size_t(unit.length)));
        unit.size = size;
        unit.data = shrink(std::move(out), size);
    }

private:
    // Rewrites a whole deflate stream of `size` bytes as the part of a longer one; the new
    // size (at most size + 5), or 0. The blocks are found by inflating the stream: zlib stops
    // at each block boundary and tells the bit position there.
    size_t joinable(unsigned char *stream, size_t size)
    {
        if (!m_inflateReady) {
            if (inflateInit2(&m_inflate, -15) != Z_OK)
                return 0;
            m_inflateReady = true;
        } else if (inflateReset(&m_inflate) != Z_OK) {
            return 0;
        }
        if (!m_scratch)
            m_scratch.reset(static_cast<unsigned char *>(std::malloc(ScratchSize)));
        if (!m_scratch)
            return 0;
        m_inflate.next_in = stream;
        m_inflate.avail_in = uInt(size);
        std::uint64_t lastBlock = 0; // bit position of the header of the block being read
        std::uint64_t end = 0;       // bit position after the final block
        for (;;) {
            m_inflate.next_out = m_scratch.get();
            m_inflate.avail_out = ScratchSize;
            const int result = inflate(&m_inflate, Z_BLOCK);
            if (result == Z_STREAM_END)
                break;
            if (result != Z_OK)
                return 0;
            // At a block boundary: after the final block (64) or before the next one.
            if (m_inflate.data_type & 128) {
                const std::uint64_t at =
                    std::uint64_t(m_inflate.total_in) * 8 - (m_inflate.data_type & 7);
                (m_inflate.data_type & 64 ? end : lastBlock) = at;
            }
        }
        if (m_inflate.total_in != size || end + 8 <= size * 8 || end > size * 8 || lastBlock >= end)
            return 0;
        stream[lastBlock / 8] &= ~(1u << (lastBlock % 8));
        const unsigned bit = unsigned(end % 8);
        if (bit != 0)
            stream[size - 1] &= (1u << bit) - 1; // padding after the last code
        // An empty stored block: three header bits after the last code, padding, LEN, NLEN.
        if (bit == 0 || bit > 5)
            stream[size++] = 0;
        for (const unsigned char byte : {0x00, 0x00, 0xff, 0xff})
            stream[size++] = byte;
        return size;
    }

    static Buffer shrink(Buffer buffer, size_t size)
    {
        auto *smaller =
            static_cast<unsigned char *>(std::realloc(buffer.get(), std::max<size_t>(size, 1)));
        if (!smaller)
            return buffer;
        buffer.release();
        return Buffer(smaller);
    }

    static void fail(Unit &unit, Unit::Error error, int systemError)
    {
        unit.error = error;
        unit.systemError = systemError;
        unit.data.reset();
        unit.size = 0;
    }

    static constexpr uInt ScratchSize = 1 << 16;

    Buffer m_input;
    Buffer m_scratch; // where walked streams are inflated to, and forgotten
    libdeflate_compressor *m_libdeflate = nullptr;
    z_stream m_inflate{};
    bool m_inflateReady = false;
};

namespace {

[[noreturn]] void failJob(const QByteArray &path, const char *why, int systemError)
{
    QString reason = QString::fromLatin1(why);
    if (systemError)
        reason += QStringLiteral(": ") + SystemErrorText(systemError);
    throw Failure(
        QStringLiteral("Cannot add \"%1\" to an archive: %2").arg(FromNarrow(path), reason));
}

} // namespace

DeflatePipeline::Limits DeflatePipeline::defaultLimits()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return {4 * MiB, 4 * MiB, 32 * MiB, int(std::clamp(cores, 1u, 4u))};
}

DeflatePipeline::DeflatePipeline(const Jobs &jobs, Limits limits) : m_jobs(jobs), m_limits(limits)
{}

DeflatePipeline::~DeflatePipeline()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_workAvailable.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

void DeflatePipeline::start()
{
    const std::int64_t input = std::max(m_limits.wholeFileLimit + 1, m_limits.chunkSize);
    for (int i = 0; i < std::max(1, m_limits.workers); ++i)
        m_threads.emplace_back([this, input] {
            Worker worker(input);
            work(worker);
        });
}

bool DeflatePipeline::expandOne()
{
    if (m_allCut)
        return false;
    if (m_cutJob < 0 || m_cutOffset >= m_cutSize) {
        const std::int64_t job = m_jobs.next(m_cutJob);
        if (job < 0) {
            m_allCut = true;
            return false;
        }
        m_cutJob = job;
        m_cutSize = m_jobs.size(job);
        m_cutOffset = 0;
    }
    m_units.push_back(cut(m_cutJob, m_cutSize, m_cutOffset, m_limits));
    return true;
}

DeflatePipeline::Unit DeflatePipeline::cut(std::int64_t job, std::int64_t size,
                                           std::int64_t &offset, const Limits &limits)
{
    Unit unit;
    unit.job = job;
    unit.offset = offset;
    if (size <= limits.wholeFileLimit) {
        unit.whole = true;
        unit.length = size;
    } else {
        unit.length = std::min(limits.chunkSize, size - offset);
    }
    offset += std::max<std::int64_t>(unit.length, 1);
    unit.last = offset >= size;
    return unit;
}

std::int64_t DeflatePipeline::cost(const Unit &unit) const
{
    return unit.length + unit.length / 8 + 4096; // more than any deflated result
}

void DeflatePipeline::work(Worker &worker)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_stopping)
            return;
        if (m_next == m_first + m_units.size() && !expandOne()) {
            if (m_allCut)
                return; // every unit is taken
        }
        Unit &unit = m_units[size_t(m_next - m_first)];
        const std::int64_t need = cost(unit);
        // The unit the writer waits for is always taken, so the budget cannot stall it.
        if (m_inFlight > 0 && m_inFlight + need > m_limits.budget && m_next > m_wanted) {
            m_workAvailable.wait(lock);
            continue;
        }
        ++m_next;
        unit.state = Unit::State::Working;
        unit.reserved = need;
        m_inFlight += need;
        const std::int64_t job = unit.job;
        lock.unlock();
        try {
            worker.process(m_jobs.path(job), m_jobs.size(job), m_jobs.listed(job), unit);
        } catch (...) {
            unit.error = Unit::Error::Memory;
        }
        lock.lock();
        m_inFlight -= unit.reserved - std::int64_t(unit.size);
        unit.reserved = std::int64_t(unit.size);
        unit.state = Unit::State::Done;
        m_unitDone.notify_all();
        m_workAvailable.notify_all();
    }
}

namespace {

void throwFor(const QByteArray &path, int error, int systemError)
{
    switch (error) {
    case 0:
        return;
    case 1:
        failJob(path, "cannot open it", systemError);
    case 2:
        failJob(path, "cannot read it", systemError);
    case 3:
        failJob(path, "it changed while it was read", 0);
    case 4:
        failJob(path, "out of memory", 0);
    default:
        failJob(path, "deflate failed", 0);
    }
}

} // namespace

DeflatePipeline::Result DeflatePipeline::take(std::int64_t job, const Sink &sink)
{
    Result result;
    bool first = true;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_units.empty() && !expandOne())
            throw Failure(QStringLiteral("Cannot add \"%1\" to an archive: it was never "
                                         "queued.")
                              .arg(FromNarrow(m_jobs.path(job))));
        Unit &unit = m_units.front();
        if (unit.job != job)
            throw Failure(QStringLiteral("Cannot add \"%1\" to an archive: it is out of turn.")
                              .arg(FromNarrow(m_jobs.path(job))));
        if (unit.state != Unit::State::Done) {
            m_wanted = std::max(m_wanted, m_first);
            m_workAvailable.notify_all();
            m_unitDone.wait(lock, [&] { return unit.state == Unit::State::Done; });
        }
        // After a piece that was not the listed file, the rest of the job is passed over.
        if (unit.error == Unit::Error::Replaced)
            result.replaced = true;
        if (unit.error != Unit::Error::None && !result.replaced) {
            const int error = int(unit.error);
            const int systemError = unit.systemError;
            lock.unlock();
            throwFor(m_jobs.path(job), error, systemError);
        }
        // A unit that is done belongs to the writer alone.
        lock.unlock();
        if (!result.replaced)
            sink(unit.data.get(), unit.size);
        if (m_taken)
            *m_taken += std::uint64_t(unit.length);
        result.crc = first
                         ? unit.crc
                         : std::uint32_t(crc32_combine(result.crc, unit.crc, z_off_t(unit.length)));
        first = false;
        result.compressedSize += unit.size;
        const bool last = unit.last;
        lock.lock();
        m_inFlight -= unit.reserved;
        m_units.pop_front();
        ++m_first;
        m_workAvailable.notify_all();
        if (last)
            return result;
    }
}

void DeflatePipeline::setBeforeOpenForTesting(void (*hook)(const QByteArray &path))
{
    beforeOpen() = hook;
}

DeflatePipeline::Result DeflatePipeline::deflateFile(const QByteArray &path, std::int64_t size,
                                                     Listed listed, const Sink &sink, Limits limits)
{
    Worker worker(std::max(limits.wholeFileLimit + 1, limits.chunkSize));
    Result result;
    std::int64_t offset = 0;
    do {
        Unit unit = cut(0, size, offset, limits);
        worker.process(path, size, listed, unit);
        if (unit.error == Unit::Error::Replaced) {
            result.replaced = true;
            return result;
        }
        throwFor(path, int(unit.error), unit.systemError);
        sink(unit.data.get(), unit.size);
        result.crc = unit.offset == 0
                         ? unit.crc
                         : std::uint32_t(crc32_combine(result.crc, unit.crc, z_off_t(unit.length)));
        result.compressedSize += unit.size;
    } while (offset < size);
    return result;
}

// The units of a stream are cut as those of a file of its size, and each is deflated once
// its bytes have arrived: the same bytes as deflateFile gives, one unit's memory at a time.
struct DeflatePipeline::Stream::State
{
    explicit State(Limits l) : limits(l), worker(std::max(l.wholeFileLimit + 1, l.chunkSize)) {}
    Limits limits;
    Worker worker;
    Unit unit;
    std::int64_t offset = 0; // where the next unit starts
    std::int64_t filled = 0; // of the unit under way
};

DeflatePipeline::Stream::Stream(Limits limits) : m_state(std::make_unique<State>(limits)) {}

void DeflatePipeline::Stream::begin(std::int64_t size, Sink sink)
{
    m_size = size;
    m_sink = std::move(sink);
    m_emitted = 0;
    m_result = Result();
    m_state->offset = 0;
    m_state->filled = 0;
    m_state->unit = cut(0, m_size, m_state->offset, m_state->limits);
}

DeflatePipeline::Stream::~Stream() = default;

bool DeflatePipeline::Stream::put(const unsigned char *data, std::size_t length)
{
    State &s = *m_state;
    while (length > 0) {
        if (s.filled == s.unit.length) {
            if (s.unit.last)
                return false; // more than its size
            s.unit = cut(0, m_size, s.offset, s.limits);
            s.filled = 0;
        }
        const std::size_t take =
            std::size_t(std::min<std::int64_t>(std::int64_t(length), s.unit.length - s.filled));
        std::memcpy(s.worker.input() + s.filled, data, take);
        s.filled += std::int64_t(take);
        data += take;
        length -= take;
        if (s.filled == s.unit.length)
            deflateUnit();
    }
    return true;
}

void DeflatePipeline::Stream::deflateUnit()
{
    State &s = *m_state;
    if (s.unit.whole)
        s.worker.compressWhole(s.unit, s.filled);
    else
        s.worker.compressChunk(s.unit);
    if (s.unit.error != Unit::Error::None)
        throw Failure(QStringLiteral("Cannot deflate: out of memory or an internal error."));
    m_sink(s.unit.data.get(), s.unit.size);
    m_result.crc =
        s.unit.offset == 0
            ? s.unit.crc
            : std::uint32_t(crc32_combine(m_result.crc, s.unit.crc, z_off_t(s.unit.length)));
    m_result.compressedSize += s.unit.size;
    s.unit.data.reset();
    m_emitted += s.unit.length;
}

bool DeflatePipeline::Stream::finish(Result &result)
{
    State &s = *m_state;
    // An empty unit (a size of 0) has nothing to wait for.
    if (s.unit.length == 0 && m_emitted == 0 && m_size == 0)
        deflateUnit();
    if (m_emitted != m_size || !s.unit.last || s.filled != s.unit.length)
        return false;
    result = m_result;
    return true;
}
