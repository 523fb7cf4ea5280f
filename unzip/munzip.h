#pragma once

// The binding to the unzip library: the program's options record, the one routine that
// calls the library, the five callbacks through which it talks back, and two path routines.

#include "unzip/unzip32.h"

#include <QLibrary>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <vector>

class cUnzip;

// Which entries of one archive an extraction writes, checks or leaves alone
// (UnzipEntryChoice, one byte per entry index), valid for the directory `digest` names.
struct UnzipEntryChoices
{
    std::vector<std::uint8_t> choices;
    quint64 digest = 0;
    // A changed archive is extracted whole (true) or not at all (false).
    bool wholeOnChange = true;
};

// The options record as the program keeps it: the numbers exactly as the library reads them
// (the two pointers there stay null), and the two texts as strings.
struct UnzipOptions
{
    UnzipOptionsRecord numbers{};
    QString ZipFile;
    QString UnzipFolder;
};

// The library's file name in the application folder.
QString UnzipLibraryFileName();
// An entry point of the library, loaded on first use; null when it has none of that name.
QFunctionPointer ResolveUnzipEntryPoint(const char *name);

// Makes one library call on behalf of `target`: names are read from the lists' start, the
// counts are passed unchanged. Returns the library's status, or -1 when the library or its
// entry point cannot be loaded, when a list holds more than 1023 names, or on any other
// failure at the call. Never throws.
qint32 CallUnzipLibrary(cUnzip &target, UnzipOptions &options, qint32 &includeCount,
                        const QStringList &includeNames, qint32 &excludeCount,
                        const QStringList &excludeNames);

// Calls the library's version entry point; false when it cannot be loaded.
bool CallUnzipVersion(UnzipVersionRecord &record);

// Reads the archive's directory once through the library (UzpPlanArchive): every entry's
// index, the file name it is written under without folders (empty: none) and whether it
// reaches its data. The library's status, or -1 when it lacks the entry point. Never throws.
qint32 CallUnzipPlan(const QString &archive,
                     const std::function<void(qint64 index, const char *fileName,
                                              bool reachesData)> &entry,
                     quint64 &digest);

// The callbacks reach their object here (see munzip.cpp for why this is module state).
cUnzip *CallbackTarget();
bool PasswordRefused();
// What every library call starts with: the target is set, the refusal forgotten.
void BeginLibraryCall(cUnzip &target);

extern "C" {
int32_t LibraryPrintHandler(const char *text, uint32_t length);
int32_t LibraryReplaceHandler(const char *fileName);
int32_t LibraryPasswordHandler(char *buffer, int32_t size, const char *prompt,
                               const char *entryName);
void LibraryEntryHandler(int32_t uncompressedSize, int32_t compressedSize, int32_t factor,
                         int32_t month, int32_t day, int32_t year, int32_t hour, int32_t minute,
                         char unused, const char *path, const char *method, uint32_t crc,
                         char encryptionMarker);
int32_t LibraryServiceHandler(const char *entryName, uint32_t count);
// Records a written file in the ExtractionRecord that `userData` points to (or forgets the
// path, when the file is not an entry's data).
void LibraryExtractionHandler(const UnzipExtractedFile *file, void *userData);
}

// Turns every "/" into the native separator and returns the 1-based position just after
// the last one, or 1 when there was none.
qint32 ForwardToBackSlashes(QString &text);

// Splits an entry path at its last "/" into folder (native separators) and name; a path
// without one keeps an empty folder and stays the name. Cuts the path at a NUL first.
void SplitEntryPath(QString &path, QString &folder);
