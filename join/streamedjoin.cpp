/*
 * Packs the entries a streamed join left as only checked into the joined archive without unpacking
 * them. PackCheckedEntries walks the record's pending files once, groups them by the list place of
 * their archive into sources, and turns each file into an entry member. It then empties the record
 * and hands sources, members and an ArchiveDecoder to WriteEntryArchive. Whenever the writer needs
 * an entry's data, the decoder reads that archive again through the unzip stream, using the
 * directory the plan read for it.
 */
#include "join/streamedjoin.h"

#include "appcore/appfolder.h"
#include "appcore/extractionrecord.h"
#include "appcore/guard.h"
#include "appcore/scratchmark.h"
#include "join/joinplan.h"
#include "platform/narrow.h"
#include "unzip/unzipstream.h"
#include "zipwriter/entryarchive.h"

#include <QDir>
#include <QHash>

namespace {

// Holds references to the caller's vectors, so they must outlive it; in PackCheckedEntries all
// three are locals declared before it.
class ArchiveDecoder : public EntryDecoder
{
public:
    ArchiveDecoder(const std::vector<ExtractedFile> &sources, const std::vector<int> &places,
                   const std::vector<PlannedDirectory> &directories, QString namedUnder)
        : m_sources(sources), m_places(places), m_directories(directories),
          m_namedUnder(std::move(namedUnder))
    {}

    QString decode(int source, const std::vector<std::int64_t> &entryIndices,
                   const std::function<bool(std::int64_t, const char *, std::size_t)> &data,
                   const std::function<void(std::int64_t)> &done) override
    {
        // A source index maps to its list place. Place 0 never has a directory, because the
        // directories are indexed from 1, and neither does a place past the end.
        const int place = m_places[std::size_t(source)];
        if (place <= 0 || std::size_t(place) >= m_directories.size())
            return QStringLiteral("its directory was not read");
        const PlannedDirectory &directory = m_directories[std::size_t(place)];
        QStringList messages;
        // Text the unzip stream reports goes into messages. An empty return means success, so the
        // writer can tell a failure by a non-empty string.
        const qint32 status =
            CallUnzipStream(m_sources[std::size_t(source)].archive, m_namedUnder, directory.digest,
                            directory.entries, entryIndices, data, done, messages);
        if (status == UnzipOk)
            return QString();
        if (messages.isEmpty())
            return QStringLiteral("the unzip library cannot read it again (status %1)").arg(status);
        return messages.join(QStringLiteral("; "));
    }

private:
    const std::vector<ExtractedFile> &m_sources;
    const std::vector<int> &m_places;
    const std::vector<PlannedDirectory> &m_directories;
    QString m_namedUnder;
};

} // namespace

bool StreamedJoinFits(const QString &scratchFolder, const char *fileName)
{
    // Built once. The mark's own name would clash with the file the scratch folder keeps for
    // itself.
    static const QByteArray mark = ToNarrow(ScratchMarkName);
    return mark != fileName && !NameMayBeRefused(scratchFolder, fileName);
}

bool PackCheckedEntries(ExtractionRecord &extracted, const QString &namedUnder,
                        const std::vector<PlannedDirectory> &directories, const QString &outputFile,
                        UserDialogs &dialogs, PackReport *report,
                        const std::function<void(double)> &progress)
{
    Guard guard(dialogs, Location::CompressedFolder);
    const QString notWritten = QStringLiteral("\r\n\"%1\" was not written.").arg(outputFile);
    // Runs a statement under the guard and adds to any Failure's text that the output was not
    // written. It returns true only when the statement returned without throwing.
    const auto ran = [&](int line, const std::function<void()> &statement) {
        bool done = false;
        guard.step(line, [&] {
            try {
                statement();
            } catch (const Failure &failure) {
                throw Failure(failure.description() + notWritten);
            }
            done = true;
        });
        return done;
    };

    // The files the folder would hold: one member each, its archive a source.
    std::vector<ExtractedFile> sources;
    std::vector<int> places;
    QHash<int, int> sourceOfPlace;
    EntryMembers members;
    members.reserve(std::size_t(extracted.pendingCount()));
    QString failure;
    extracted.forEachPending([&](const ExtractedFile &file, int place) {
        if (!failure.isEmpty())
            return;
        // The first file from a place makes a new source: a copy of the file with its name
        // cleared, standing for the archive. For example, files from places 3, 3 and 5 give two
        // sources, places [3, 5], and member sources 0, 0, 1.
        auto found = sourceOfPlace.constFind(place);
        if (found == sourceOfPlace.constEnd()) {
            found = sourceOfPlace.insert(place, int(sources.size()));
            ExtractedFile source = file;
            source.file.clear();
            sources.push_back(std::move(source));
            places.push_back(place);
        }
        EntryMember m;
        m.source = *found;
        m.entryIndex = file.entryIndex;
        m.size = file.fileSize;
        m.modifiedNs = file.fileMTimeNs;
        m.mode = std::uint16_t(file.fileMode);
        m.crc = file.crc;
        m.dataOffset = file.dataOffset;
        m.compressedSize = file.compressedSize;
        m.method = std::int16_t(file.method);
        m.encrypted = file.encrypted;
        m.soundData = file.soundData;
        // lastIndexOf gives -1 when there is no slash, so +1 keeps the whole name; "sub/a.txt"
        // gives "a.txt".
        const QByteArray name =
            ToNarrow(file.file.mid(file.file.lastIndexOf(QLatin1Char('/')) + 1));
        // A failing add is kept as text and the later files are skipped. It is thrown again inside
        // ran, so the guard reports it with the rest.
        try {
            members.add(m, name.constData(), std::size_t(name.size()));
        } catch (const Failure &f) {
            failure = f.description();
        }
    });
    // The members hold all that the writing needs: a million entries are not held twice.
    extracted.clear();

    const QString templateArchive = ApplicationFolder() + Sep() + "blank.zip";
    ArchiveDecoder decoder(sources, places, directories, namedUnder);
    return ran(108, [&] {
        if (!failure.isEmpty())
            throw Failure(failure);
        WriteEntryArchive(templateArchive, outputFile, sources, std::move(members), decoder, report,
                          progress);
    });
}
