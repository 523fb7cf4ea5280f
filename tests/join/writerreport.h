#pragma once

// The writer's report of what went into the archive (PackReport) comes with its rewrite.
// Checks that need it are made only once the writer fills it, and are skipped until then.

// True when the writer counts the files it put into the archive.
bool WriterCountsFiles();
// True when the writer leaves out what is neither a file nor a folder, and lists it.
bool WriterListsLeftOut();
