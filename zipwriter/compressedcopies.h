#pragma once

#include "appcore/extractionrecord.h"
#include "platform/fileio.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Entries of input archives whose compressed data goes into the archive being written as it
// is, in place of the files they were extracted to. A file qualifies while the record of its
// extraction holds: the file has the recorded size, modification time and inode, the archive
// is the very file that was unpacked (device and inode), with the recorded size,
// modification time and change time, and the entry is deflated, not encrypted, and its data
// one whole stream. The data is read where the record says it lies, without reading the
// archive's directory again.
//
// The path is only a way to the file: what is opened is compared with the record before a
// byte is used, and again around every copy. An archive replaced by another file of the same
// size and time, or rewritten in place with its time set back, has another inode or a later
// change time. One that cannot be opened, is not the recorded file, has changed, or gives less
// than the record promises is not copied from again: its files are deflated.
// A bounded number of archives stay open, the one used longest ago closed first.
class CompressedCopies
{
public:
    // At most maxOpen archives open at once, fewer where the process may open few files.
    explicit CompressedCopies(int maxOpen = 64);
    CompressedCopies(const CompressedCopies &) = delete;
    CompressedCopies &operator=(const CompressedCopies &) = delete;

    // Planning: the number of the archive to copy from when the record allows a copy of the
    // file as the walk saw it, else -1.
    int consider(const ExtractedFile &record, std::int64_t fileSize, std::int64_t fileMTimeNs,
                 std::uint64_t fileInode);

    // The number of the archive that holds the entry's stored data as recorded, whatever its
    // method, while that archive is still the file that was read; else -1.
    int source(const ExtractedFile &record);

    using Sink = std::function<void(const unsigned char *data, std::size_t length)>;
    // Hands `length` bytes at `offset` of the archive to `sink`. False when they cannot all be
    // read from the archive as recorded; what the sink got is then not the entry's data.
    bool copy(int archive, std::uint64_t offset, std::uint64_t length, const Sink &sink);

    int openCount() const { return m_openCount; }

private:
    struct Archive
    {
        QByteArray path;
        std::int64_t size = 0;
        std::int64_t mtimeNs = 0;
        std::int64_t ctimeNs = 0;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool usable = true;
        std::unique_ptr<ReadOnlyFile> file; // while open
        std::uint64_t lastUse = 0;
        // Read ahead while open: names sorted across archives alternate between them.
        std::vector<unsigned char> window;
        std::uint64_t windowStart = 0;
        std::uint64_t windowLength = 0;
    };

    static bool sameFile(const Archive &archive, const FileStatus &st);
    bool unchanged(const Archive &archive) const;
    bool open(Archive &archive);
    void drop(Archive &archive);

    int m_maxOpen;
    int m_openCount = 0;
    std::uint64_t m_clock = 0;
    std::vector<Archive> m_archives;
    QHash<QString, int> m_byPath;
    std::vector<unsigned char> m_buffer;

};
