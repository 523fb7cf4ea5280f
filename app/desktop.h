#pragma once

#include <QString>

// The user's desktop folder followed by a separator. Where there is no desktop folder, the
// home folder stands in for it.
QString DesktopFolderPath();
