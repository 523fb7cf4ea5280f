/*
 * Wraps each supported zip compression method in an EntryDecoder subclass whose run() step decodes
 * from a caller's input span into a caller's output span, reporting bytes used and produced.
 * EntryDecoder::decode() is the public step. It zeroes those counts and stays failed or ended once
 * either happens. It treats a step that neither fills the output nor consumes all input as stuck,
 * and an unfilled output on the last input as truncation. fail() latches the first status and
 * reason. MakeEntryDecoder picks the subclass by method number, CanDecode lists the same six
 * methods, and CompressionMethodName names methods for messages.
 */
#include "decoders.h"

#include "deflate64.h"
#include "plainentry.h"
#include "unzip/unzip32.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {
const uint16_t Deflated = 8;
const uint16_t Deflate64 = 9;
const uint16_t Bzip2 = 12;
const uint16_t Lzma = 14;
const uint16_t Zstd = 93;
const uint16_t Xz = 95;
const uint16_t LzmaEndMarkerFlag = 1 << 1;

// zlib and bzip2 count in 32-bit unsigned integers.
const size_t LargestPiece = size_t(1) << 30;

// Caps a span at 1 GiB so it fits the libraries' unsigned counts; the zlib and bzip2 loops call
// again for the rest.
unsigned Clamped(size_t n)
{
    return unsigned(std::min(n, LargestPiece));
}

std::string MiB(uint64_t bytes)
{
    // Rounds down: 1.5 MiB reads "1 MiB".
    return std::to_string(bytes >> 20) + " MiB";
}

class Deflate64Decoder : public EntryDecoder
{
protected:
    Step run(const unsigned char *input, size_t length, bool last, unsigned char *output,
             size_t room, size_t &used, size_t &produced) override
    {
        // The three inflater results map one to one onto decoder steps.
        switch (m_inflater.inflate(input, length, last, output, room, used, produced)) {
        case Deflate64Inflater::Result::Ended:
            return Step::Ended;
        case Deflate64Inflater::Result::Failed:
            return damaged(m_inflater.error());
        case Deflate64Inflater::Result::More:
            break;
        }
        return Step::More;
    }

private:
    Deflate64Inflater m_inflater{true};
};

// Raw deflate through zlib.
class DeflateDecoder : public EntryDecoder
{
public:
    ~DeflateDecoder() override
    {
        // inflateEnd only after inflateInit2 succeeded, since m_started is set only then.
        if (m_started)
            inflateEnd(&m_stream);
    }

protected:
    Step run(const unsigned char *input, size_t length, bool, unsigned char *output, size_t room,
             size_t &used, size_t &produced) override
    {
        if (!m_started) {
            // Negative window bits select raw deflate with no zlib header or trailer, as zip
            // stores it.
            if (inflateInit2(&m_stream, -MAX_WBITS) != Z_OK)
                return fail(UnzipInternalError, "cannot start decompression");
            m_started = true;
        }
        // used and produced accumulate across rounds, so clamped spans are worked off piece by
        // piece.
        while (produced < room) {
            const unsigned in = Clamped(length - used);
            const unsigned out = Clamped(room - produced);
            m_stream.next_in = const_cast<Bytef *>(input + used);
            m_stream.avail_in = in;
            m_stream.next_out = output + produced;
            m_stream.avail_out = out;
            const int result = inflate(&m_stream, Z_NO_FLUSH);
            used += in - m_stream.avail_in;
            produced += out - m_stream.avail_out;
            if (result == Z_STREAM_END)
                return Step::Ended;
            if (result == Z_MEM_ERROR)
                return fail(UnzipInternalError, "out of memory");
            // zlib could make no progress; decode() then judges whether that means stuck or
            // truncated.
            if (result == Z_BUF_ERROR)
                break; // no progress possible
            if (result != Z_OK)
                return damaged(m_stream.msg ? m_stream.msg : "invalid deflate data");
            // Nothing moved either way, so another round would only spin.
            if (in == m_stream.avail_in && out == m_stream.avail_out)
                break;
        }
        return Step::More;
    }

private:
    z_stream m_stream{};
    bool m_started = false;
};

class Bzip2Decoder : public EntryDecoder
{
public:
    ~Bzip2Decoder() override
    {
        if (m_started)
            BZ2_bzDecompressEnd(&m_stream);
    }

protected:
    Step run(const unsigned char *input, size_t length, bool, unsigned char *output, size_t room,
             size_t &used, size_t &produced) override
    {
        if (!m_started) {
            // Not the small mode: it halves the memory but runs at half the speed.
            if (BZ2_bzDecompressInit(&m_stream, 0, 0) != BZ_OK)
                return fail(UnzipInternalError, "cannot start decompression");
            m_started = true;
        }
        // The same clamped round structure as the deflate loop.
        while (produced < room) {
            const unsigned in = Clamped(length - used);
            const unsigned out = Clamped(room - produced);
            m_stream.next_in = const_cast<char *>(reinterpret_cast<const char *>(input + used));
            m_stream.avail_in = in;
            m_stream.next_out = reinterpret_cast<char *>(output + produced);
            m_stream.avail_out = out;
            const int result = BZ2_bzDecompress(&m_stream);
            used += in - m_stream.avail_in;
            produced += out - m_stream.avail_out;
            switch (result) {
            case BZ_STREAM_END:
                return Step::Ended;
            case BZ_OK:
                break;
            case BZ_MEM_ERROR:
                return fail(UnzipInternalError, "out of memory");
            case BZ_DATA_ERROR_MAGIC:
                return damaged("not a bzip2 stream");
            default:
                return damaged("invalid bzip2 data");
            }
            // Nothing moved either way, so another round would only spin.
            if (in == m_stream.avail_in && out == m_stream.avail_out)
                break;
        }
        return Step::More;
    }

private:
    bz_stream m_stream{};
    bool m_started = false;
};

// Runs an lzma_stream set up by a subclass.
class LzmaStreamDecoder : public EntryDecoder
{
public:
    ~LzmaStreamDecoder() override { lzma_end(&m_stream); }

protected:
    Step code(const unsigned char *input, size_t length, bool last, unsigned char *output,
              size_t room, size_t &used, size_t &produced, const char *format)
    {
        // Finishing tells the stream that a truncated end is an error, not a pause.
        const lzma_action action = last ? LZMA_FINISH : LZMA_RUN;
        // liblzma counts in size_t, so no clamping is needed here.
        while (produced < room) {
            m_stream.next_in = input + used;
            m_stream.avail_in = length - used;
            m_stream.next_out = output + produced;
            m_stream.avail_out = room - produced;
            const lzma_ret result = lzma_code(&m_stream, action);
            const size_t in = length - used - m_stream.avail_in;
            const size_t out = room - produced - m_stream.avail_out;
            used += in;
            produced += out;
            // Counts output over every call, so LzmaDecoder can tell whether the declared size has
            // been reached.
            m_total += out;
            switch (result) {
            case LZMA_STREAM_END:
                return Step::Ended;
            case LZMA_OK:
                break;
            case LZMA_MEMLIMIT_ERROR:
                return tooMuchMemory(DecoderMemoryLimit);
            case LZMA_MEM_ERROR:
                return fail(UnzipInternalError, "out of memory");
            case LZMA_FORMAT_ERROR:
                return damaged(std::string("not an ") + format + " stream");
            case LZMA_OPTIONS_ERROR:
                return damaged(std::string("unsupported ") + format + " options");
            // Reported as the compressed data ending early.
            case LZMA_BUF_ERROR:
                return damaged("compressed data ends early");
            default:
                return invalidData(format);
            }
            if (in == 0 && out == 0)
                break;
        }
        return Step::More;
    }

    // Virtual so LzmaDecoder can report overrunning its declared size instead.
    virtual Step invalidData(const char *format)
    {
        return damaged(std::string("invalid ") + format + " data");
    }

    lzma_stream m_stream = LZMA_STREAM_INIT;
    uint64_t m_total = 0;
};

class XzDecoder : public LzmaStreamDecoder
{
protected:
    Step run(const unsigned char *input, size_t length, bool last, unsigned char *output,
             size_t room, size_t &used, size_t &produced) override
    {
        if (!m_started) {
            // LZMA_CONCATENATED accepts several xz streams back to back, within the decoder memory
            // limit.
            const lzma_ret result =
                lzma_stream_decoder(&m_stream, DecoderMemoryLimit, LZMA_CONCATENATED);
            if (result != LZMA_OK)
                return fail(UnzipInternalError, "cannot start decompression");
            m_started = true;
        }
        return code(input, length, last, output, room, used, produced, "xz");
    }

private:
    bool m_started = false;
};

// The zip form of LZMA: 2 bytes of encoder version, 2 of properties size (5), the 5
// property bytes, then the raw stream, with or without an end marker.
class LzmaDecoder : public LzmaStreamDecoder
{
public:
    LzmaDecoder(bool endMarker, uint64_t uncompressedSize)
        : m_endMarker(endMarker), m_uncompressedSize(uncompressedSize)
    {}

protected:
    Step run(const unsigned char *input, size_t length, bool last, unsigned char *output,
             size_t room, size_t &used, size_t &produced) override
    {
        // The 9-byte header may arrive split across calls: with 4 bytes now, 4 are kept and
        // counted as used, and the next call supplies the other 5.
        if (m_have < HeaderSize) {
            const size_t n = std::min(HeaderSize - m_have, length);
            std::copy(input, input + n, m_header + m_have);
            m_have += n;
            used = n;
            if (m_have < HeaderSize)
                return Step::More;
            const Step started = start();
            if (started != Step::More)
                return started;
        }
        if (m_endMarker) {
            // code() counts used from its own zero, so the header bytes already taken are added
            // separately.
            size_t moreUsed = 0;
            const Step step =
                code(input + used, length - used, last, output, room, moreUsed, produced, "LZMA");
            used += moreUsed;
            return step;
        }
        return runHoldingBack(input, length, last, output, room, used, produced);
    }

    // liblzma (5.4) misreads an end marker right at the declared size when the input stops
    // within the marker's last bytes and goes on in a later call: it fails where one call
    // with the same bytes ends. So without the end-marker flag the last bytes received are
    // held back until more follow, and the input's end always reaches liblzma in one call.
    Step runHoldingBack(const unsigned char *input, size_t length, bool last, unsigned char *output,
                        size_t room, size_t &used, size_t &produced)
    {
        size_t taken = 0;
        if (!m_held.empty()) {
            // Fewer than HoldBack new bytes: they join the held tail, which stays back until it
            // exceeds HoldBack or the input is last.
            if (length - used < HoldBack) {
                m_held.append(reinterpret_cast<const char *>(input + used), length - used);
                used = length;
                if (!last && m_held.size() <= HoldBack)
                    return Step::More;
                // Feeds all but the last HoldBack bytes, or everything on the last call; with 42
                // held and not last, 10 are fed and 32 stay.
                const size_t feed = last ? m_held.size() : m_held.size() - HoldBack;
                const Step step = code(reinterpret_cast<const unsigned char *>(m_held.data()), feed,
                                       last, output, room, taken, produced, "LZMA");
                // Only bytes liblzma consumed leave the tail; the rest wait for the next call.
                m_held.erase(0, taken);
                return step;
            }
            // At least HoldBack bytes follow: what is held may go on its own.
            const Step step = code(reinterpret_cast<const unsigned char *>(m_held.data()),
                                   m_held.size(), false, output, room, taken, produced, "LZMA");
            m_held.erase(0, taken);
            // If output filled before the tail drained, the new input stays unused this call and
            // comes back next time.
            if (step != Step::More || !m_held.empty())
                return step;
        }
        const unsigned char *in = input + used;
        const size_t n = length - used;
        // On the last input nothing is held back, so the input's end reaches liblzma in this one
        // call.
        if (last) {
            taken = 0;
            const Step step = code(in, n, true, output, room, taken, produced, "LZMA");
            used += taken;
            return step;
        }
        // A short, non-last input is held whole and reported as used.
        if (n <= HoldBack) {
            m_held.assign(reinterpret_cast<const char *>(in), n);
            used = length;
            return Step::More;
        }
        taken = 0;
        // With 100 bytes not last, 68 are fed and the final 32 are kept.
        const Step step = code(in, n - HoldBack, false, output, room, taken, produced, "LZMA");
        used += taken;
        // The tail is kept only when all fed bytes were consumed; otherwise the caller presents
        // the unconsumed input again.
        if (step == Step::More && taken == n - HoldBack) {
            m_held.assign(reinterpret_cast<const char *>(in + taken), HoldBack);
            used = length;
        }
        return step;
    }

    // Reaching the declared size with the stream not at its end: it goes on past it.
    Step invalidData(const char *format) override
    {
        // Without a marker liblzma stops at the declared size, so data going on past it is
        // reported as a size mismatch rather than as damage.
        if (!m_endMarker && m_total == m_uncompressedSize)
            return fail(UnzipSizeMismatch, PastDeclaredSize(m_uncompressedSize));
        return LzmaStreamDecoder::invalidData(format);
    }

private:
    static const size_t HeaderSize = 9;
    static const size_t HoldBack = 32; // far more than the bytes that close a stream

    Step start()
    {
        // The properties size is a little-endian 16-bit value at header bytes 2 and 3.
        const unsigned propertiesSize = m_header[2] | (m_header[3] << 8);
        if (propertiesSize != 5)
            return damaged("LZMA properties of " + std::to_string(propertiesSize) +
                           " bytes, not 5");
        // lzma_properties_decode allocates the options for filters[0], freed below on every path
        // after it succeeds.
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
        if (lzma_properties_decode(&filters[0], nullptr, m_header + 4, 5) != LZMA_OK)
            return damaged("invalid LZMA properties");
        auto *options = static_cast<lzma_options_lzma *>(filters[0].options);
        // With the marker the data says where it ends, so a lying size shows. Without it
        // the size does, and a marker right there is still taken.
        options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        lzma_set_ext_size(*options, m_endMarker ? UINT64_MAX : m_uncompressedSize);
        Step step = Step::More;
        // Refuses before allocating when the dictionary would exceed the decoder memory limit.
        if (lzma_raw_decoder_memusage(filters) > DecoderMemoryLimit) {
            step = tooMuchMemory(DecoderMemoryLimit);
        } else {
            const lzma_ret result = lzma_raw_decoder(&m_stream, filters);
            if (result == LZMA_MEM_ERROR)
                step = fail(UnzipInternalError, "out of memory");
            else if (result != LZMA_OK)
                step = damaged("invalid LZMA properties");
        }
        std::free(options);
        return step;
    }

    const bool m_endMarker;
    const uint64_t m_uncompressedSize;
    unsigned char m_header[HeaderSize] = {};
    size_t m_have = 0;
    std::string m_held; // the last bytes received, not yet given to liblzma
};

class ZstdDecoder : public EntryDecoder
{
public:
    ~ZstdDecoder() override { ZSTD_freeDCtx(m_context); }

protected:
    Step run(const unsigned char *input, size_t length, bool last, unsigned char *output,
             size_t room, size_t &used, size_t &produced) override
    {
        if (!m_context) {
            // Caps the window so a frame cannot demand more memory than ZstdWindowLogMax allows.
            m_context = ZSTD_createDCtx();
            if (!m_context || ZSTD_isError(ZSTD_DCtx_setParameter(m_context, ZSTD_d_windowLogMax,
                                                                  ZstdWindowLogMax)))
                return fail(UnzipInternalError, "cannot start decompression");
        }
        for (;;) {
            // Frames follow one another; the stream may end after any of them.
            if (m_betweenFrames && used == length)
                return last ? Step::Ended : Step::More;
            if (produced == room)
                return Step::More;
            if (m_frameStart) {
                // The magic number first, however the input is cut: frames of the formats
                // before version 1.0 decode differently when they come in pieces.
                const size_t n = std::min(length - used, 4 - m_magic.size());
                m_magic.append(reinterpret_cast<const char *>(input + used), n);
                used += n;
                if (m_magic.size() < 4 && !last)
                    return Step::More;
                uint32_t magic = 0;
                // The held bytes form a little-endian 32-bit value.
                for (size_t i = m_magic.size(); i-- > 0;)
                    magic = magic << 8 | uint8_t(m_magic[i]);
                if (m_magic.size() == 4 && magic >= 0xFD2FB51Eu && magic <= 0xFD2FB527u)
                    return fail(UnzipUnsupportedMethod,
                                "compression method not supported (a zstd frame of a format "
                                "from before version 1.0)");
                // The magic bytes go to zstd first and must be consumed in full; after that the
                // frame continues from the caller's input.
                ZSTD_inBuffer held{m_magic.data(), m_magic.size(), 0};
                ZSTD_outBuffer none{output + produced, room - produced, 0};
                const size_t result = ZSTD_decompressStream(m_context, &none, &held);
                produced += none.pos;
                if (ZSTD_isError(result) || held.pos != held.size)
                    return damaged(ZSTD_isError(result) ? "not a zstd frame" : "invalid zstd data");
                m_frameStart = false;
                m_betweenFrames = false;
                m_magic.clear();
                continue;
            }
            ZSTD_inBuffer in{input + used, length - used, 0};
            ZSTD_outBuffer out{output + produced, room - produced, 0};
            const size_t result = ZSTD_decompressStream(m_context, &out, &in);
            used += in.pos;
            produced += out.pos;
            if (ZSTD_isError(result)) {
                switch (ZSTD_getErrorCode(result)) {
                case ZSTD_error_frameParameter_windowTooLarge:
                    return tooMuchMemory(uint64_t(1) << ZstdWindowLogMax);
                case ZSTD_error_memory_allocation:
                    return fail(UnzipInternalError, "out of memory");
                case ZSTD_error_prefix_unknown:
                    return damaged("not a zstd frame");
                case ZSTD_error_checksum_wrong:
                    return damaged("zstd checksum mismatch");
                default:
                    return damaged("invalid zstd data");
                }
            }
            // Input taken means the stream is inside a frame, not between frames.
            if (in.pos)
                m_betweenFrames = false;
            // A zero result means zstd has finished and flushed a frame, so the next bytes may
            // start another frame or end the entry.
            if (result == 0) {
                m_betweenFrames = true;
                m_frameStart = true;
            }
            // No input taken and no output produced: more input is needed.
            if (in.pos == 0 && out.pos == 0)
                return Step::More;
        }
    }

private:
    ZSTD_DCtx *m_context = nullptr;
    bool m_betweenFrames = false;
    bool m_frameStart = true; // the next bytes begin a frame
    std::string m_magic;      // its first bytes, held until there are four
};
} // namespace

EntryDecoder::~EntryDecoder() = default;

EntryDecoder::Step EntryDecoder::decode(const unsigned char *input, size_t length, bool last,
                                        unsigned char *output, size_t room, size_t &used,
                                        size_t &produced)
{
    used = 0;
    produced = 0;
    // A failed decoder stays failed; every later call returns at once.
    if (m_status)
        return Step::Failed;
    if (m_ended)
        return Step::Ended;
    const Step step = run(input, length, last, output, room, used, produced);
    if (step == Step::Failed) {
        // A run that failed without a reason gets a generic one.
        if (!m_status)
            fail(UnzipInternalError, "decompression failed");
        return step;
    }
    if (step == Step::Ended) {
        m_ended = true;
        return step;
    }
    if (produced < room) {
        // Output space left and input left over means the decoder is stuck.
        if (used < length)
            return fail(UnzipInternalError, "decompression makes no progress");
        // All input consumed, output not full and no input to come means truncated data.
        if (last)
            return damaged("compressed data ends early");
    }
    return Step::More;
}

EntryDecoder::Step EntryDecoder::fail(int status, const std::string &reason)
{
    // The first failure wins; later ones do not overwrite its status or reason.
    if (!m_status) {
        m_status = status;
        m_reason = reason;
    }
    return Step::Failed;
}

EntryDecoder::Step EntryDecoder::damaged(const std::string &what)
{
    return fail(UnzipDataDamaged, "damaged data (" + what + ")");
}

EntryDecoder::Step EntryDecoder::tooMuchMemory(uint64_t limit)
{
    return fail(UnzipUnsupportedMethod, "needs more memory than allowed (" + MiB(limit) + ")");
}

std::string CompressionMethodName(uint16_t method)
{
    switch (method) {
    case 0:
        return "Stored";
    case 1:
        return "Shrink";
    case 2:
    case 3:
    case 4:
    case 5:
        // Methods 2 to 5 are named Reduce 1 to Reduce 4.
        return "Reduce " + std::to_string(method - 1);
    case 6:
        return "Implode";
    case 7:
        return "Tokenize";
    case Deflated:
        return "Deflated";
    case Deflate64:
        return "Deflate64";
    case 10:
        return "PKWARE DCL Implode";
    case Bzip2:
        return "BZip2";
    case Lzma:
        return "LZMA";
    case 16:
        return "IBM CMPSC";
    case 18:
        return "IBM TERSE";
    case 19:
        return "IBM LZ77";
    case 20:
        return "old Zstd";
    case Zstd:
        return "Zstd";
    case 94:
        return "MP3";
    case Xz:
        return "XZ";
    case 96:
        return "JPEG";
    case 97:
        return "WavPack";
    case 98:
        return "PPMd";
    case 99:
        return "AES";
    default:
        return "Method " + std::to_string(method);
    }
}

std::string UnsupportedMethodReason(uint16_t method)
{
    return "compression method not supported (" + CompressionMethodName(method) + ")";
}

// Lists the same six methods MakeEntryDecoder builds decoders for.
bool CanDecode(uint16_t method)
{
    switch (method) {
    case Deflated:
    case Deflate64:
    case Bzip2:
    case Lzma:
    case Zstd:
    case Xz:
        return true;
    default:
        return false;
    }
}

std::unique_ptr<EntryDecoder> MakeEntryDecoder(uint16_t method, uint16_t flags,
                                               uint64_t uncompressedSize)
{
    switch (method) {
    case Deflated:
        return std::make_unique<DeflateDecoder>();
    case Deflate64:
        return std::make_unique<Deflate64Decoder>();
    case Bzip2:
        return std::make_unique<Bzip2Decoder>();
    case Lzma:
        // The LZMA decoder needs the end-marker flag and the declared size to know where the raw
        // stream stops.
        return std::make_unique<LzmaDecoder>((flags & LzmaEndMarkerFlag) != 0, uncompressedSize);
    case Zstd:
        return std::make_unique<ZstdDecoder>();
    case Xz:
        return std::make_unique<XzDecoder>();
    default:
        return nullptr;
    }
}
