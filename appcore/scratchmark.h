#pragma once

#include <QString>

// The mark of a scratch folder that Tolmarin made: a folder of this name inside it. A folder
// is made whole in one step, and an entry unpacked into the scratch folder cannot replace
// it. The writer never packs it.
inline const QString ScratchMarkName = QStringLiteral(".tolmarin-scratch");
