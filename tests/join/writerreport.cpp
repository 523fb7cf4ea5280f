/*
 * Packs a temporary folder holding one file, and optionally a link whose target does not exist,
 * into an archive, and returns the PackReport the writer filled.
 */
#include "writerreport.h"

#include "scripteddialogs.h"
#include "tempdir.h"
#include "zipwriter/compress.h"

#include <QFile>

namespace {
PackReport packOnce(bool withPipe)
{
    TempTree tree;
    tree.write("folder/file.txt", "x");
    if (withPipe)
        QFile::link(tree.file("nowhere"), tree.file("folder/dangling"));
    ScriptedDialogs dialogs;
    PackReport report;
    CompressedFolder(tree.file("folder"), tree.file("out.zip"), dialogs, nullptr, &report);
    return report;
}
} // namespace

bool WriterCountsFiles()
{
    // A function-local static, so the packing runs at most once per process however often the
    // check is asked.
    static const bool counts = packOnce(false).filesWritten == 1;
    return counts;
}

bool WriterListsLeftOut()
{
    static const bool lists = !packOnce(true).leftOut.isEmpty();
    return lists;
}
