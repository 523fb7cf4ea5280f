// An unzip library of the kind built before the extraction report existed: the two original
// entry points only. It writes one file, so a caller's record can be seen to stay empty.
#include "unzip/unzip32.h"

#include <cstdio>
#include <cstring>
#include <string>

#if defined(_WIN32)
#define OLDER_EXPORT __declspec(dllexport)
#else
#define OLDER_EXPORT __attribute__((visibility("default")))
#endif

extern "C" OLDER_EXPORT int32_t
Wiz_SingleEntryUnzip(int32_t, UnzipNameList *, int32_t, UnzipNameList *,
                     UnzipOptionsRecord *options, UnzipCallbacks *)
{
    if (!options || !options->extractFolder)
        return UnzipBadArguments;
    const std::string path = std::string(options->extractFolder) + "/older.txt";
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file)
        return UnzipWriteFailed;
    std::fputs("written by an older library\n", file);
    return std::fclose(file) == 0 ? UnzipOk : UnzipWriteFailed;
}

extern "C" OLDER_EXPORT void UzpVersion2(UnzipVersionRecord *version)
{
    if (version)
        version->ownVersion[0] = 0;
}
