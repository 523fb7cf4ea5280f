#include "zipwriter/deflatepipeline.h"

#include <libdeflate.h>
#include <zlib.h>

#include "platform/fileio.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::int64_t MiB = std::int64_t(1) << 20;
constexpr int Level = 6;
// Above this size a file's entry gets zip64 headers from the start: the deflated size is
// known only at the end and may pass the 32-bit limit where the plain size did not.
constexpr std::int64_t Zip64From = 0xF0000000;

struct FreeDeleter
{
    void operator()(unsigned char *p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

} // namespace

struct DeflatePipeline::Job
{
    QByteArray path;
    std::int64_t size = 0;
    std::size_t firstUnit = 0;
    std::size_t unitCount = 0;
};

struct DeflatePipeline::Unit
{
    enum class State { Waiting, Working, Done, Released };

    int job = 0;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    bool whole = false; // the whole file in one piece
    bool last = false;

    State state = State::Waiting;
    bool abandoned = false;    // its entry will not be read; drop the result
    std::int64_t reserved = 0; // bytes of the budget it holds
    Buffer data;
    std::size_t size = 0;
    std::uint32_t crc = 0;
    int zipError = ZIP_ER_OK;
    int systemError = 0;
};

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

    void process(const Job &job, Unit &unit)
    {
        if (!m_input) {
            unit.zipError = ZIP_ER_MEMORY;
            return;
        }
        ReadOnlyFile file;
        if (const int error = file.open(job.path)) {
            unit.zipError = ZIP_ER_OPEN;
            unit.systemError = error;
            return;
        }
        if (unit.whole)
            deflateWhole(file, job, unit);
        else
            deflateChunk(file, job, unit);
    }

private:
    void deflateWhole(const ReadOnlyFile &file, const Job &job, Unit &unit)
    {
        // One byte more than expected tells a file that grew.
        const std::int64_t got = file.readAt(m_input.get(), job.size + 1, 0);
        if (got < 0)
            return fail(unit, ZIP_ER_READ, errno);
        if (got != job.size)
            return fail(unit, ZIP_ER_CHANGED, 0);
        if (!m_libdeflate && !(m_libdeflate = libdeflate_alloc_compressor(Level)))
            return fail(unit, ZIP_ER_MEMORY, 0);
        const size_t bound = libdeflate_deflate_compress_bound(m_libdeflate, size_t(got));
        Buffer out(static_cast<unsigned char *>(std::malloc(bound)));
        if (!out)
            return fail(unit, ZIP_ER_MEMORY, 0);
        unit.size =
            libdeflate_deflate_compress(m_libdeflate, m_input.get(), size_t(got), out.get(), bound);
        if (unit.size == 0)
            return fail(unit, ZIP_ER_INTERNAL, 0);
        unit.crc = std::uint32_t(libdeflate_crc32(0, m_input.get(), size_t(got)));
        unit.data = shrink(std::move(out), unit.size);
    }

    // libdeflate makes only whole streams. A stream becomes the first part of a longer one
    // when the last-block bit of its final block is cleared and an empty stored block brings
    // it to a byte boundary, as a sync flush ends a part; the next part starts afresh, with
    // no references back.
    void deflateChunk(const ReadOnlyFile &file, const Job &job, Unit &unit)
    {
        const std::int64_t got = file.readAt(m_input.get(), unit.length, unit.offset);
        if (got < 0)
            return fail(unit, ZIP_ER_READ, errno);
        if (got != unit.length || (unit.last && file.currentSize() != job.size))
            return fail(unit, ZIP_ER_CHANGED, 0);
        if (!m_libdeflate && !(m_libdeflate = libdeflate_alloc_compressor(Level)))
            return fail(unit, ZIP_ER_MEMORY, 0);
        const size_t bound =
            libdeflate_deflate_compress_bound(m_libdeflate, size_t(unit.length)) + 8;
        Buffer out(static_cast<unsigned char *>(std::malloc(bound)));
        if (!out)
            return fail(unit, ZIP_ER_MEMORY, 0);
        size_t size = libdeflate_deflate_compress(m_libdeflate, m_input.get(), size_t(unit.length),
                                                  out.get(), bound);
        if (size == 0 || (!unit.last && !(size = joinable(out.get(), size))))
            return fail(unit, ZIP_ER_INTERNAL, 0);
        unit.crc = std::uint32_t(libdeflate_crc32(0, m_input.get(), size_t(unit.length)));
        unit.size = size;
        unit.data = shrink(std::move(out), size);
    }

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

    static void fail(Unit &unit, int zipError, int systemError)
    {
        unit.zipError = zipError;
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

// The state of one entry's source: where libzip has read up to, and the CRC and size of
// what it has read.
class DeflatePipeline::Reader
{
public:
    Reader(std::shared_ptr<DeflatePipeline> pipeline, int job,
           const zip_file_attributes_t &attributes)
        : m_pipeline(std::move(pipeline)), m_job(job), m_attributes(attributes),
          m_unit(m_pipeline->m_jobs[size_t(job)].firstUnit)
    {
        zip_error_init(&m_error);
    }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    ~Reader() { zip_error_fini(&m_error); }

    static zip_int64_t callback(void *state, void *data, zip_uint64_t length,
                                zip_source_cmd_t command)
    {
        auto *reader = static_cast<Reader *>(state);
        switch (command) {
        case ZIP_SOURCE_OPEN:
            if (reader->m_opened) // what was read is gone; it cannot be read again
                return reader->fail(ZIP_ER_INTERNAL);
            reader->m_opened = true;
            return 0;
        case ZIP_SOURCE_READ:
            return reader->read(static_cast<unsigned char *>(data), length);
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT:
            if (length < sizeof(zip_stat_t))
                return reader->fail(ZIP_ER_INVAL);
            reader->stat(static_cast<zip_stat_t *>(data));
            return sizeof(zip_stat_t);
        case ZIP_SOURCE_GET_FILE_ATTRIBUTES:
            if (length < sizeof(zip_file_attributes_t))
                return reader->fail(ZIP_ER_INVAL);
            std::memcpy(data, &reader->m_attributes, sizeof(zip_file_attributes_t));
            return sizeof(zip_file_attributes_t);
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&reader->m_error, data, length);
        case ZIP_SOURCE_FREE:
            if (!reader->m_finished)
                reader->m_pipeline->abandon(reader->m_job);
            delete reader;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(
                ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
        default:
            return reader->fail(ZIP_ER_OPNOTSUPP);
        }
    }

private:
    zip_int64_t fail(int zipError, int systemError = 0)
    {
        zip_error_set(&m_error, zipError, systemError);
        return -1;
    }

    void stat(zip_stat_t *st) const
    {
        const Job &job = m_pipeline->m_jobs[size_t(m_job)];
        zip_stat_init(st);
        st->valid = ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        st->comp_method = ZIP_CM_DEFLATE;
        st->encryption_method = ZIP_EM_NONE;
        if (job.size < Zip64From || m_finished) {
            st->valid |= ZIP_STAT_SIZE;
            st->size = zip_uint64_t(job.size);
        }
        if (m_finished) {
            st->valid |= ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE;
            st->crc = m_crc;
            st->comp_size = m_compressed;
        }
    }

    zip_int64_t read(unsigned char *into, zip_uint64_t length)
    {
        DeflatePipeline &p = *m_pipeline;
        if (!p.m_started) // nothing would ever deflate it
            return fail(ZIP_ER_INTERNAL);
        const Job &job = p.m_jobs[size_t(m_job)];
        const size_t end = job.firstUnit + job.unitCount;
        zip_uint64_t copied = 0;
        std::unique_lock<std::mutex> lock(p.m_mutex);
        while (copied < length && m_unit < end) {
            Unit &unit = p.m_units[m_unit];
            if (unit.state != Unit::State::Done) {
                p.m_wanted = std::max(p.m_wanted, m_unit);
                p.m_workAvailable.notify_all();
                p.m_unitDone.wait(lock, [&] { return unit.state == Unit::State::Done; });
            }
            if (unit.zipError != ZIP_ER_OK)
                return fail(unit.zipError, unit.systemError);
            if (!m_entered) {
                m_crc = m_unit == job.firstUnit
                            ? unit.crc
                            : std::uint32_t(crc32_combine(m_crc, unit.crc, z_off_t(unit.length)));
                m_entered = true;
            }
            const size_t n = size_t(std::min<zip_uint64_t>(length - copied, unit.size - m_offset));
            std::memcpy(into + copied, unit.data.get() + m_offset, n);
            copied += n;
            m_offset += n;
            m_compressed += n;
            if (m_offset == unit.size) {
                p.release(unit);
                ++m_unit;
                m_offset = 0;
                m_entered = false;
            }
        }
        m_finished = m_unit == end;
        return zip_int64_t(copied);
    }

    std::shared_ptr<DeflatePipeline> m_pipeline;
    int m_job;
    zip_file_attributes_t m_attributes;
    zip_error_t m_error;
    size_t m_unit;
    size_t m_offset = 0;
    bool m_entered = false;
    bool m_opened = false;
    bool m_finished = false;
    std::uint32_t m_crc = 0;
    zip_uint64_t m_compressed = 0;
};

DeflatePipeline::Limits DeflatePipeline::defaultLimits()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return {4 * MiB, 4 * MiB, 32 * MiB, int(std::clamp(cores, 1u, 4u))};
}

DeflatePipeline::DeflatePipeline(Limits limits) : m_limits(limits) {}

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

int DeflatePipeline::add(const QByteArray &encodedPath, std::int64_t size)
{
    Job job{encodedPath, size, m_units.size(), 0};
    const int number = int(m_jobs.size());
    if (size <= m_limits.wholeFileLimit) {
        Unit unit;
        unit.job = number;
        unit.length = size;
        unit.whole = true;
        unit.last = true;
        m_units.push_back(std::move(unit));
    } else {
        for (std::int64_t offset = 0; offset < size; offset += m_limits.chunkSize) {
            Unit unit;
            unit.job = number;
            unit.offset = offset;
            unit.length = std::min(m_limits.chunkSize, size - offset);
            unit.last = offset + unit.length == size;
            m_units.push_back(std::move(unit));
        }
    }
    job.unitCount = m_units.size() - job.firstUnit;
    m_jobs.push_back(job);
    return number;
}

void DeflatePipeline::start()
{
    m_started = true;
    if (m_units.empty())
        return;
    const std::int64_t input = std::max(m_limits.wholeFileLimit + 1, m_limits.chunkSize);
    const int workers =
        int(std::min<size_t>(size_t(std::max(1, m_limits.workers)), m_units.size()));
    for (int i = 0; i < workers; ++i)
        m_threads.emplace_back([this, input] {
            Worker worker(input);
            work(worker);
        });
}

zip_source_t *DeflatePipeline::source(const std::shared_ptr<DeflatePipeline> &pipeline,
                                      zip_t *archive, int job,
                                      const zip_file_attributes_t &attributes)
{
    auto *reader = new Reader(pipeline, job, attributes);
    zip_source_t *source = zip_source_function(archive, &Reader::callback, reader);
    if (!source)
        delete reader;
    return source;
}

std::int64_t DeflatePipeline::cost(const Unit &unit) const
{
    return unit.length + unit.length / 8 + 4096; // more than any deflated result
}

void DeflatePipeline::work(Worker &worker)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        while (m_next < m_units.size() && m_units[m_next].state == Unit::State::Released)
            ++m_next;
        if (m_stopping || m_next == m_units.size())
            return;
        Unit &unit = m_units[m_next];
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
        lock.unlock();
        try {
            worker.process(m_jobs[size_t(unit.job)], unit);
        } catch (...) {
            unit.zipError = ZIP_ER_MEMORY;
        }
        lock.lock();
        m_inFlight -= unit.reserved - std::int64_t(unit.size);
        unit.reserved = std::int64_t(unit.size);
        unit.state = Unit::State::Done;
        if (unit.abandoned)
            release(unit);
        m_unitDone.notify_all();
        m_workAvailable.notify_all();
    }
}

void DeflatePipeline::release(Unit &unit)
{
    unit.data.reset();
    m_inFlight -= unit.reserved;
    unit.reserved = 0;
    unit.state = Unit::State::Released;
    m_workAvailable.notify_all();
}

void DeflatePipeline::abandon(int job)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Job &j = m_jobs[size_t(job)];
    for (size_t u = j.firstUnit; u < j.firstUnit + j.unitCount; ++u) {
        Unit &unit = m_units[u];
        if (unit.state == Unit::State::Working)
            unit.abandoned = true;
        else if (unit.state != Unit::State::Released)
            release(unit);
    }
}
