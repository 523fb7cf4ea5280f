#pragma once

#include <QString>

class UserDialogs;
class ZipList;

// The sample archives beside the program: recorded at first start, offered by a button.

// The key of the sample record's cipher.
inline const QString SampleKey = QStringLiteral("kestrune");

// The sample folder, application folder + "/Samples" (no final separator).
QString SampleFolder();

// Records the files of the sample folder, scrambled, under "Snapshot".
void TakeSampleSnapshot();

// Appends the recorded samples that exist and are not listed yet, then offers to open the
// sample folder. Throws Failure when the record cannot be read.
void LoadSampleFiles(ZipList &list, UserDialogs &dialogs);

// True when some row's text equals sText exactly (every row is read).
bool ListContainsText(const ZipList &list, const QString &sText);

// A character-code cipher on the bytes of the narrow text: each byte plus (or minus) the
// key's byte, wrapping by 255. The scrambled text holds one character per byte (codes 1 to
// 255). Texts of more than 32,767 bytes fail with an overflow.
QString ScrambleText(const QString &sText, const QString &sKey);
QString UnscrambleText(const QString &sText, const QString &sKey);
