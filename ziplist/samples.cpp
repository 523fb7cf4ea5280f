/*
 * Keeps a record of the sample archives in the settings and puts them back into the list.
 * TakeSampleSnapshot lists every file of the sample folder, joins their full paths with "|",
 * scrambles that text with SampleKey and saves it as "Snapshot". LoadSampleFiles reads the record
 * back, unscrambles it with the same key, splits it and appends each path that still exists and is
 * not listed yet. The scrambled text is kept as Latin-1, one character per byte, and is turned
 * back into bytes with toLatin1.
 */
#include "ziplist/samples.h"

#include <QCoreApplication>

#include "appcore/appfolder.h"
#include "appcore/events.h"
#include "appcore/guard.h"
#include "appcore/settings.h"
#include "appcore/userdialogs.h"
#include "platform/fileroutines.h"
#include "platform/narrow.h"
#include "ziplist/addfolder.h"
#include "ziplist/ziplist.h"

#include <QStringList>

namespace {
// The record's length was a 16-bit count.
constexpr qsizetype MaxCipherLength = 32767;

QByteArray cipherBytes(const QString &sKey)
{
    // An empty key fails here, before either loop uses key.size() as the modulus that cycles
    // through the key.
    const QByteArray key = ToNarrow(sKey);
    if (key.isEmpty())
        throw Failure(QCoreApplication::translate("Samples", "Invalid procedure call or argument"));
    return key;
}

void checkLength(qsizetype length)
{
    if (length > MaxCipherLength)
        throw Failure(QCoreApplication::translate("Samples", "Overflow"));
}
} // namespace

QString SampleFolder()
{
    return ApplicationFolder() + Sep() + QStringLiteral("Samples");
}

QString ScrambleText(const QString &sText, const QString &sKey)
{
    const QByteArray text = ToNarrow(sText);
    const QByteArray key = cipherBytes(sKey);
    checkLength(text.size());
    QByteArray out;
    out.reserve(text.size());
    qsizetype j = 0;
    // Each byte is shifted by the next key byte, and the key repeats. A sum above 255 wraps by 255
    // rather than 256, so each stored code stays between 1 and 255. For example, 200 with key byte
    // 100 gives 300, which is stored as 45.
    for (const char ch : text) {
        YieldToEventLoop();
        const int c = uchar(ch);
        const int e = uchar(key[j]);
        j = (j + 1) % key.size();
        int v = c + e;
        if (v > 255)
            v -= 255;
        out.append(char(v));
    }
    // One character per byte, so the stored text keeps every code from 1 to 255.
    return QString::fromLatin1(out);
}

QString UnscrambleText(const QString &sText, const QString &sKey)
{
    const QByteArray text = sText.toLatin1();
    const QByteArray key = cipherBytes(sKey);
    checkLength(text.size());
    QByteArray out;
    out.reserve(text.size());
    qsizetype j = 0;
    for (const char ch : text) {
        YieldToEventLoop();
        const int d = uchar(ch);
        const int e = uchar(key[j]);
        // This is the reverse shift: 45 with key byte 100 gives -55, and adding 255 brings it back
        // to 200, the byte scrambled above.
        int v = d - e;
        if (v < 1)
            v += 255;
        out.append(char(v));
        j = (j + 1) % key.size();
    }
    return FromNarrow(out);
}

void TakeSampleSnapshot()
{
    // The names come back bare, so each one is joined to the folder before it goes into the
    // record.
    const QStringList names = ListFilesInFolder(SampleFolder(), QStringLiteral("*.*"));
    QStringList paths;
    for (const QString &name : names)
        paths << SampleFolder() + Sep() + name;
    SaveSetting(QStringLiteral("Snapshot"), ScrambleText(paths.join('|'), SampleKey));
}

bool ListContainsText(const ZipList &list, const QString &sText)
{
    bool found = false;
    const int n = list.itemCount();
    for (int i = 1; i <= n; ++i)
        if (list.itemText(i) == sText)
            found = true;
    return found;
}

void LoadSampleFiles(ZipList &list, UserDialogs &dialogs)
{
    // A missing record reads as the text of the Boolean false, which names no file.
    const QString stored = GetSetting(QStringLiteral("Snapshot"), QStringLiteral("False"));
    const QString record = UnscrambleText(stored, SampleKey);
    // An empty record gives no parts, not one empty path.
    const QStringList parts = record.isEmpty() ? QStringList() : record.split('|');
    for (const QString &part : parts)
        if (PathExists(part) && !ListContainsText(list, part))
            list.addItemText(part);
    // This question is asked whatever was added, even when no recorded file still exists.
    if (dialogs.question(QCoreApplication::translate(
            "Samples",
            "Would you like this software to open the folder where these sample files are "
            "stored (so that you can view them before working with them)?")))
        dialogs.openFolder(SampleFolder() + Sep());
}
