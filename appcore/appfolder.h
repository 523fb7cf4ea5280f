#pragma once

#include <QString>

// The folder of the program file, without a trailing separator. Files that ship with the
// program are read from here.
QString ApplicationFolder();

// Points ApplicationFolder() somewhere else (tests lay out their own application folder);
// an empty text restores the real one.
void setApplicationFolder(const QString &folder);

// The folder that holds the scratch folder and the scratch archive: the application folder
// when it is writable, otherwise the per-user data folder (an installed program).
QString ScratchBaseFolder();
QString ScratchFolder();  // ScratchBaseFolder() + "/temp"
QString ScratchArchive(); // ScratchBaseFolder() + "/temp.zip"

// The native separator as a one-character text ("/" here, "\" on Windows).
QString Sep();
