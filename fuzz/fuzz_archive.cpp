// Fuzz target: the bytes as an archive, extracted by the unzip library's core into a folder
// of its own. Besides what the sanitizers catch, it stops at the first file written outside
// that folder, any link, a part file left behind, or a file that fails its entry's CRC.
#include "unzip/library/extractor.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {
// root/a/b/c holds the archive and the destination; names that climb out of the
// destination land in root, where nothing else is.
struct Sandbox
{
    fs::path root, top, archive, destination;
};

const Sandbox &TheSandbox()
{
    static const Sandbox box = [] {
        Sandbox b;
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolmarin-fuzz-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data()))
            std::abort();
        b.root = name.data();
        b.top = b.root / "a" / "b" / "c";
        fs::create_directories(b.top);
        b.archive = b.top / "archive.zip";
        b.destination = b.top / "out";
        std::atexit([] { fs::remove_all(TheSandbox().root); });
        return b;
    }();
    return box;
}

[[noreturn]] void Finding(const std::string &what)
{
    std::fprintf(stderr, "FINDING: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

uint32_t FileCrc(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 16);
    uLong crc = crc32(0, nullptr, 0);
    while (in) {
        in.read(buffer.data(), std::streamsize(buffer.size()));
        crc = crc32(crc, reinterpret_cast<const Bytef *>(buffer.data()), uInt(in.gcount()));
    }
    return uint32_t(crc);
}

bool Inside(const fs::path &path, const fs::path &folder)
{
    const fs::path relative = path.lexically_normal().lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

// `written`: the files the extraction reported; an entry may be named like a part file.
void CheckTree(const Sandbox &box, const std::set<fs::path> &written)
{
    std::error_code ec;
    for (fs::recursive_directory_iterator it(box.root, ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::path &path = it->path();
        if (it->is_symlink())
            Finding("a link was made: " + path.string());
        if (path == box.archive || path == box.destination || Inside(box.top, path) ||
            path == box.top)
            continue;
        if (!Inside(path, box.destination))
            Finding("written outside the destination: " + path.string());
        if (path.filename().string().rfind(".unzip-part", 0) == 0 && !written.count(path))
            Finding("a part file was left: " + path.string());
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Sandbox &box = TheSandbox();
    {
        std::ofstream out(box.archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), std::streamsize(size));
    }
    ExtractionOptions options;
    options.archivePath = box.archive.string();
    options.destination = box.destination.string();
    options.overwrite = true;
    options.useFolderNames = (size & 1) != 0; // both ways a name can be turned into a path
    ExtractionEvents events;
    std::set<fs::path> files;
    events.written = [&](const WrittenEntry &written) {
        files.insert(fs::path(written.file));
        if (!Inside(fs::path(written.file), box.destination))
            Finding("reported outside the destination: " + written.file);
        // Encrypted entries of AES version 2 carry no CRC; none is decrypted here anyway.
        if (!written.converted && !written.encrypted && FileCrc(written.file) != written.crc)
            Finding("fails its CRC: " + written.file);
    };
    ExtractArchive(options, events);
    CheckTree(box, files);
    std::error_code ec;
    fs::remove_all(box.destination, ec);
    return 0;
}
