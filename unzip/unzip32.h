#pragma once

/* The binary interface of the unzip library (libunzip32.so / Unzip32.dll): the records that
   cross into it, its two entry points, the callbacks it makes, its status codes and the
   replies it understands. Shared by the library and the program's binding, so both sides
   agree on every field. Plain C: the library is loaded at run time by name. Every text
   that crosses, paths and entry names alike, is UTF-8 and NUL-terminated, on Windows too:
   the library hands paths to the system's wide-character calls. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The options record. On a 32-bit target it is 68 bytes: fifteen 32-bit integers followed
   by two text pointers; on 64-bit targets the pointers are pointer-sized. Booleans are 1/0. */
typedef struct UnzipOptionsRecord
{
    int32_t extractOnlyNewer;  /*  0: replace only files older than the entry */
    int32_t spaceToUnderscore; /*  4: spaces in written names become underscores */
    int32_t promptToOverwrite; /*  8: without overwrite: ask the replace routine */
    int32_t quietLevel;        /* 12: 0 or 1 print one line per skipped entry; 2+ silent */
    int32_t reserved16;        /* 16: not used */
    int32_t testOnly;          /* 20: check every entry, write nothing */
    int32_t listOnly;          /* 24: report entries through the entry routine */
    int32_t reserved28;        /* 28: not used */
    int32_t reserved32;        /* 32: not used */
    int32_t useFolderNames;    /* 36: recreate the entries' folders */
    int32_t overwrite;         /* 40: replace existing files without asking */
    int32_t convertLineEnds;   /* 44: text entries get the platform's line ends */
    int32_t reserved48;        /* 48: not used */
    int32_t caseSensitive;     /* 52: include/exclude names match case-sensitively */
    int32_t reserved56;        /* 56: not used */
    const char *zipFile;       /* 60: the archive path, UTF-8, NUL-terminated */
    const char *extractFolder; /* 64: the destination folder (created when missing) */
} UnzipOptionsRecord;

/* 1024 slots of names. For n names: slots 0..n-1 hold them, slot n an empty text, the rest
   null. So at most 1023 names fit. Names are slash-separated entry paths. */
enum { UnzipNameListSlots = 1024, UnzipNameListMaxNames = UnzipNameListSlots - 1 };
typedef struct UnzipNameList
{
    const char *names[UnzipNameListSlots];
} UnzipNameList;

/* Texts handed to the print routine: one line, no line end. */
typedef int32_t (*UnzipPrintRoutine)(const char *text, uint32_t length);
typedef void (*UnzipSoundRoutine)(void);
/* The full path of a file that would be replaced; the reply is one of UnzipReplaceReply. */
typedef int32_t (*UnzipReplaceRoutine)(const char *fileName);
/* `buffer` holds `size` bytes, all NUL on entry. 0: a password was put there; 1: none. */
typedef int32_t (*UnzipPasswordRoutine)(char *buffer, int32_t size, const char *prompt,
                                        const char *entryName);
/* One listed entry. Sizes beyond 2^31-1 are reported as 2147483647. The factor is the space
   saved in percent (negative when the entry grew). The marker has bit 64 set ('E') when
   the entry is encrypted, else it is ' '. */
typedef void (*UnzipEntryRoutine)(int32_t uncompressedSize, int32_t compressedSize, int32_t factor,
                                  int32_t month, int32_t day, int32_t year, int32_t hour,
                                  int32_t minute, char unused, const char *path, const char *method,
                                  uint32_t crc, char encryptionMarker);
/* Before each entry: its name and a count covering the name and its NUL. 1 stops the run.
   Called again with the same name every few dozen milliseconds while an entry of 256 KiB or
   more is read and written (always on the calling thread); 1 there stops the run too, and
   the entry is not kept unless it was already complete. */
typedef int32_t (*UnzipServiceRoutine)(const char *entryName, uint32_t count);

typedef struct UnzipCallbacks
{
    UnzipPrintRoutine print;       /*  0 */
    UnzipSoundRoutine sound;       /*  4 */
    UnzipReplaceRoutine replace;   /*  8 */
    UnzipPasswordRoutine password; /* 12 */
    UnzipEntryRoutine entry;       /* 16 */
    UnzipServiceRoutine service;   /* 20 */
    int32_t totals[5];             /* 24: zero before the call; the library may write them */
} UnzipCallbacks;

typedef struct UnzipVersionRecord
{
    int32_t length;          /*  0: 64, set by the caller */
    int32_t flags;           /*  4 */
    char extraInfo[10];      /*  8: NUL-padded */
    char text2[20];          /* 18 */
    char text3[10];          /* 38 */
    uint8_t otherGroups[12]; /* 48 */
    uint8_t ownVersion[4];   /* 60: major, minor, revision, patch */
} UnzipVersionRecord;

/* Status of Wiz_SingleEntryUnzip. An archive-level problem (1 to 6) ends the call before
   anything is written; a stop (7) ends it before the next entry, or within a large one. A
   directory that breaks off (9) is reported first, as "<archive path>: <reason>" through the
   print routine, and the entries read before the break are extracted all the same. An
   entry-level problem (10 and up) skips that entry, which is reported through the print routine as
   "<entry name>: <reason>", and the call goes on with the next; the status is then that of
   the first skipped entry. An existing file is kept by choice (no overwrite, reply 100 or
   103, not newer) without any problem. */
enum UnzipStatus {
    UnzipOk = 0,
    UnzipBadArguments = 1,        /* null record, no archive path, too many names */
    UnzipArchiveUnreadable = 2,   /* the archive cannot be opened or read */
    UnzipNotAnArchive = 3,        /* no zip central directory */
    UnzipArchiveDamaged = 4,      /* the central directory is damaged or inconsistent */
    UnzipOverlappingEntries = 5,  /* two entries share bytes of the file: refused whole */
    UnzipDestinationUnusable = 6, /* the destination folder cannot be created */
    UnzipCancelled = 7,           /* the service routine asked to stop */
    UnzipNoMatch = 8,             /* a name of the include list matches no entry */
    UnzipEntriesLost = 9,         /* the central directory breaks off: entries are lost */
    UnzipUnsafeName = 10,         /* the entry's name comes out empty, "." or ".." */
    UnzipSymbolicLink = 11,       /* a symbolic-link entry: never created */
    UnzipUnsupportedMethod = 12,  /* compression or encryption method not supported */
    UnzipPasswordMissing = 13,    /* encrypted, and no password was given */
    UnzipWrongPassword = 14,      /* encrypted, and the password given was wrong */
    UnzipCrcMismatch = 15,        /* the data fails its CRC (or its AES authentication) */
    UnzipSizeMismatch = 16,       /* the data is longer or shorter than the declared size */
    UnzipDataDamaged = 17,        /* the compressed data cannot be read or decoded */
    UnzipNoSpace = 18,            /* the declared size does not fit the free space */
    UnzipWriteFailed = 19,        /* the file or its folder cannot be written */
    UnzipArchiveChanged = 20,     /* not the directory the entry choices were made for */
    UnzipInternalError = 99       /* an unexpected failure inside the library */
};

/* Replies of the replace routine. Anything else counts as UnzipReplaceNo. */
enum UnzipReplaceReply {
    UnzipReplaceNo = 100,  /* keep the existing file (the default reply) */
    UnzipReplaceYes = 101, /* replace this file */
    UnzipReplaceAll = 102, /* replace this and every further file without asking */
    UnzipReplaceNone = 103 /* keep this and every further file without asking */
};

typedef int32_t (*WizSingleEntryUnzipFunction)(int32_t includeCount, UnzipNameList *include,
                                               int32_t excludeCount, UnzipNameList *exclude,
                                               UnzipOptionsRecord *options,
                                               UnzipCallbacks *callbacks);
typedef void (*UzpVersion2Function)(UnzipVersionRecord *version);

/* An addition of this library, absent from older builds (a caller that cannot find it
   simply learns nothing): what produced each file an extraction wrote, so that a caller can
   later reuse the entry's compressed data while both the archive and the file are unchanged.
   Reported once per file, after it has been moved into place. Texts are UTF-8 paths,
   NUL-terminated, valid during the report only. Times are nanoseconds since the epoch. */
typedef struct UnzipExtractedFile
{
    int32_t length;           /* sizeof(UnzipExtractedFile), for later growth */
    int32_t method;           /* the entry's method as the directory stores it (99: AES) */
    const char *file;         /* the file written, destination folder included */
    const char *archive;      /* the archive path as the options record gave it */
    int64_t entryIndex;       /* the entry's index in the central directory, from 0 */
    int64_t archiveSize;      /* the archive's size and time as they were when opened */
    int64_t archiveMTimeNs;
    int64_t fileSize;         /* the file's size, time (as set by the library) and inode */
    int64_t fileMTimeNs;
    uint64_t fileInode;
    uint32_t crc;             /* the entry's CRC-32 as stored (0 for AES entries, version 2) */
    int32_t encrypted;        /* 1 when the entry's encrypted flag is set */
    int32_t converted;        /* 1: its bytes are not the entry's data (line ends converted),
                                 so it no longer holds anything the entry could stand for */
    /* Added later; present when `length` covers them. */
    int64_t dataOffset;       /* where the entry's stored (compressed) data starts */
    int64_t compressedSize;   /* how many bytes it has */
    int32_t soundData;        /* 1: those bytes are exactly one whole stream of the method,
                                 nothing after its end, so a copy of them stands for the file */
    int32_t reserved;
    /* Added later still; present when `length` covers them. Which file the archive was
       (device and inode) and its change time, taken when it was opened, before anything was
       read: together with its size and time they tell whether it is still that file,
       unchanged. 0 where the platform has none. */
    uint64_t archiveDevice;
    uint64_t archiveInode;
    int64_t archiveCTimeNs;
    /* Added with the entry choices; present when `length` covers it. 1: the entry was
       decoded and checked, not written (UnzipEntryCheck, UnzipEntryStream): `file` names
       where it would have gone, the file size and time are what writing it would have
       given (the inode is 0), and the data offset, size and soundness are told as for a
       written file. */
    int32_t checkedOnly;
    /* The permission bits the file was given, or would have been (the umask applied); 0
       where the platform has none. */
    uint32_t fileMode;
} UnzipExtractedFile;

/* The length of the record as the first builds knew it: no data offset, size or soundness. */
#define UNZIP_EXTRACTED_FILE_V1_LENGTH offsetof(UnzipExtractedFile, dataOffset)
/* The length before the archive's identity was added. */
#define UNZIP_EXTRACTED_FILE_V2_LENGTH offsetof(UnzipExtractedFile, archiveDevice)
/* The length before the check-only mark was added. */
#define UNZIP_EXTRACTED_FILE_V3_LENGTH offsetof(UnzipExtractedFile, checkedOnly)

typedef void (*UnzipExtractionObserver)(const UnzipExtractedFile *file, void *userData);
/* Sets the routine that receives the reports of every later call (null: none). Set it just
   before a call and clear it right after: it is the library's state, not the call's. */
typedef void (*UzpSetExtractionObserverFunction)(UnzipExtractionObserver observer,
                                                 void *userData);

/* Additions of this library, absent from older builds: learning an archive's directory once,
   as an extraction without folder names would treat it, and then extracting only chosen
   entries of it.

   UzpPlanArchive reports every entry in directory order: its index, the file name it would
   be written under (empty when it writes no file: a folder, a link, an unusable name, a
   damaged record) and whether nothing in the directory stops it before its data is read
   (1; 0 for those and for encrypted or unsupported entries). The digest names the
   directory read. Returns an UnzipStatus: 0, or an archive-level problem (nothing reported). */
typedef void (*UnzipPlannedEntryRoutine)(int64_t index, const char *fileName,
                                         int32_t reachesData, void *userData);
typedef int32_t (*UzpPlanArchiveFunction)(const char *archive, int32_t spaceToUnderscore,
                                          UnzipPlannedEntryRoutine routine, void *userData,
                                          uint64_t *digest);

/* What an extraction does with one entry. */
enum UnzipEntryChoice {
    UnzipEntryWrite = 0, /* as always */
    UnzipEntryCheck = 1, /* read, decode and check it, report it, write no file */
    UnzipEntrySkip = 2,  /* leave it alone, say nothing */
    UnzipEntryStream = 3 /* as UnzipEntryCheck, for a file written elsewhere: refused as a
                            written one where it does not fit the free space, its decoded
                            bytes handed to the stream routine (when one is set) */
};
/* Sets the choices of every later extraction call (null: none), one byte per entry index.
   They apply only to an archive whose directory has `digest` and `count` entries; for any
   other the call extracts every entry (wholeOnChange 1) or nothing, returning
   UnzipArchiveChanged (0). Library state like the observer: set just before a call, clear
   right after. The bytes are copied. */
typedef void (*UzpSetEntryChoicesFunction)(const uint8_t *choices, uint64_t count,
                                           uint64_t digest, int32_t wholeOnChange);

/* An addition of this library: the decoded bytes of every entry an extraction chooses
   UnzipEntryStream, in directory order, piece after piece as they are checked. The entry
   passed every check only when the observer then reports it (checkedOnly 1); a failed one
   is said through the print routine as always. A reply of 1 abandons that entry: it is then
   not reported. Library state like the observer: set just before a call, clear right after. */
typedef int32_t (*UnzipEntryDataRoutine)(int64_t index, const char *data, uint64_t length,
                                         void *userData);
typedef void (*UzpSetEntryStreamFunction)(UnzipEntryDataRoutine routine, void *userData);

#if UINTPTR_MAX == 0xFFFFFFFFu
#ifdef __cplusplus
static_assert(sizeof(UnzipOptionsRecord) == 68, "options record is 68 bytes");
static_assert(offsetof(UnzipOptionsRecord, zipFile) == 60, "archive path at 60");
static_assert(offsetof(UnzipOptionsRecord, extractFolder) == 64, "folder at 64");
static_assert(sizeof(UnzipNameList) == 4096, "name list is 4096 bytes");
static_assert(sizeof(UnzipCallbacks) == 44, "callbacks record is 44 bytes");
#endif
#endif

#ifdef __cplusplus
static_assert(offsetof(UnzipOptionsRecord, listOnly) == 24, "list flag at 24");
static_assert(offsetof(UnzipOptionsRecord, useFolderNames) == 36, "folder flag at 36");
static_assert(offsetof(UnzipOptionsRecord, overwrite) == 40, "overwrite flag at 40");
static_assert(offsetof(UnzipOptionsRecord, caseSensitive) == 52, "case flag at 52");
static_assert(sizeof(UnzipVersionRecord) == 64, "version record is 64 bytes");
static_assert(offsetof(UnzipVersionRecord, extraInfo) == 8, "version text at 8");
static_assert(offsetof(UnzipVersionRecord, ownVersion) == 60, "own version at 60");
#endif

#ifdef __cplusplus
}
#endif
