/*
 * Constant location names, one for each guarded handler of the main window, each built from a
 * common prefix, the class name and the handler name; each handler passes its own to its Guard.
 */
#pragma once

#include <QString>

// The window's handlers, as the "Application Error" box names them.
namespace Location {
inline const QString FormLoad = QStringLiteral("Quorvex2021/08/31.Form1.Form_Load");
inline const QString AddFiles = QStringLiteral("Quorvex2021/08/31.Form1.PushButton1_Click");
inline const QString ScanFolder = QStringLiteral("Quorvex2021/08/31.Form1.PushButton4_Click");
inline const QString ClearList = QStringLiteral("Quorvex2021/08/31.Form1.PushButton8_Click");
inline const QString LoadSamples = QStringLiteral("Quorvex2021/08/31.Form1.PushButton9_Click");
inline const QString BrowseOutput = QStringLiteral("Quorvex2021/08/31.Form1.PushButton3_Click");
} // namespace Location
