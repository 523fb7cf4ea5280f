#include "ziplist/addfolder.h"

#include "appcore/appfolder.h"
#include "appcore/events.h"
#include "appcore/guard.h"
#include "appcore/userdialogs.h"
#include "platform/attributes.h"
#include "platform/folders.h"
#include "platform/narrow.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>
#include <functional>
#include <set>
#include <utility>


namespace {
// Error numbers of a failed subfolder enumeration that make the folder unlistable.
constexpr int PermissionDenied = 70;
constexpr int PathNotFound = 76;
constexpr int OtherFailure = 1;
constexpr int PathLimit = 260;

QString withoutFinalSeparator(const QString &folder)
{
    QString path = folder;
    while (path.size() > 1 && path.endsWith(Sep()) && !QDir(path).isRoot())
        path.chop(1);
    return path;
}

bool isRootFolder(const QString &folder)
{
    return QDir(folder).isRoot();
}

int folderAttributes(const QString &folder)
{
    return FileAttributes(isRootFolder(folder) ? folder : withoutFinalSeparator(folder));
}

// The directory search's pattern rule: "*" any run, "?" any one character, letter case
// ignored, and "*.*" matching every name (also one without a dot).
bool matchesPattern(const QString &name, const QString &pattern)
{
    if (pattern == QLatin1String("*.*") || pattern == QLatin1String("*"))
        return true;
    const QString n = name.toCaseFolded();
    const QString p = pattern.toCaseFolded();
    qsizetype ni = 0, pi = 0, starP = -1, starN = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == '?' || p[pi] == n[ni])) {
            ++ni;
            ++pi;
        } else if (pi < p.size() && p[pi] == '*') {
            starP = pi++;
            starN = ni;
        } else if (starP >= 0) {
            pi = starP + 1;
            ni = ++starN;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*')
        ++pi;
    return pi == p.size();
}

// The order the original platform lists a folder in: names compared character by character
// in upper case, so "001" < "002" < "010" < "100" and "a" sorts with "A".
bool comesFirst(const QString &a, const QString &b)
{
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t x = a[i].toUpper().unicode();
        const char16_t y = b[i].toUpper().unicode();
        if (x != y)
            return x < y;
    }
    if (a.size() != b.size())
        return a.size() < b.size();
    return a < b; // names that differ only in case (a case-sensitive file system)
}

void sortNames(QStringList &names)
{
    std::sort(names.begin(), names.end(), comesFirst);
}

// The enumeration's result as the error numbers the scan tells apart.
int forEachSubfolder(const QString &folder, const std::function<void(const QString &)> &onSubfolder)
{
    switch (ForEachSubfolderName(folder, onSubfolder)) {
    case ListingError::None:
        return 0;
    case ListingError::PermissionDenied:
        return PermissionDenied;
    case ListingError::PathNotFound:
        return PathNotFound;
    case ListingError::Other:
        break;
    }
    return OtherFailure;
}

// A link to a folder that already holds the link (or is the folder itself) would make the
// scan descend for ever; it is left out like a folder that cannot be searched.
bool linksToAnAncestor(const QString &folder, const QString &name)
{
    const QString subfolder = folder + name;
    const int attrs = FileAttributes(subfolder);
    if (attrs < 0 || !(attrs & AttrReparsePoint))
        return false;
    const QString target = QFileInfo(subfolder).canonicalFilePath();
    if (target.isEmpty())
        return true;
    QString ancestor = withoutFinalSeparator(folder);
    for (;;) {
        if (QFileInfo(ancestor).canonicalFilePath() == target)
            return true;
        if (isRootFolder(ancestor))
            return false;
        const qsizetype cut = ancestor.lastIndexOf(Sep());
        if (cut < 0)
            return false;
        const QString parent = ancestor.left(cut);
#ifdef _WIN32
        // "C:" alone is the current folder of drive C; the drive's root is "C:\".
        const QString next = parent.isEmpty() || parent.endsWith(':') ? parent + Sep() : parent;
#else
        // A colon is a character like any other here ("c:" in a Wine prefix is a plain name).
        const QString next = parent.isEmpty() ? QString(Sep()) : parent;
#endif
        if (next == ancestor)
            return false;
        ancestor = next;
    }
}

bool acceptableSubfolderName(const QString &name)
{
    return name.size() < PathLimit && !HasUnsafeNameCharacters(name) && !name.contains('?') &&
           name != QLatin1String(".") && name != QLatin1String("..");
}
} // namespace

QString WithFinalSeparator(const QString &sFolder)
{
    return sFolder.endsWith(Sep()) ? sFolder : sFolder + Sep();
}

namespace {
struct ScanState
{
    UserDialogs &dialogs;
    const std::function<void(const QString &)> &onFolder;
    // The real folders that each start folder's tree has reached, by the list entry it
    // started from: a folder reached a second time (through a link, or as the target of one
    // reached before) is not searched again, so a loop of links ends and no file is listed
    // twice.
    std::set<std::pair<qsizetype, FolderIdentity>> seen;
};

bool firstVisit(ScanState &state, qsizetype root, const QString &folder)
{
    FolderIdentity identity;
    // One that cannot be told apart cannot be a loop either: it cannot be searched.
    return !IdentifyFolder(folder, identity) || state.seen.insert({root, identity}).second;
}

// GetSubDirectories2016 with, beside each folder of the list, the start folder it came from.
void expandFolders(QStringList &folderList, QList<qsizetype> &roots, bool bRecursive,
                   ScanState &state)
{
    Guard g(state.dialogs, Location::GetSubDirectories);
    QStringList newFolders;
    QList<qsizetype> newRoots;
    // The list loses unlistable folders while it is walked, so the walk uses a copy.
    const QStringList folders = folderList;
    const QList<qsizetype> folderRoots = roots;
    for (qsizetype k = 0; k < folders.size(); ++k) {
        const QString &f = folders[k];
        const qsizetype root = folderRoots[k];
        if (g.test(108, [&] { return !FolderExists(f); }))
            continue;
        if (g.test(110, [&] { return f.size() >= PathLimit; }))
            continue;
        int attrs = 0;
        bool rootFolder = false;
        g.step(112, [&] {
            attrs = folderAttributes(f);
            rootFolder = isRootFolder(f);
            if (state.onFolder)
                state.onFolder(f);
        });
        g.step(114, [] { YieldToEventLoop(); });
        if (g.test(116, [&] {
                return !rootFolder && (attrs == HiddenSystemFolder || attrs == HiddenSystemFolderLink);
            }))
            continue;
        QStringList names;
        const int error = forEachSubfolder(f, [&](const QString &name) { names << name; });
        sortNames(names);
        for (const QString &name : std::as_const(names)) {
            g.step(120, [] { YieldToEventLoop(); });
            if (g.test(124, [&] {
                    return !acceptableSubfolderName(name) || linksToAnAncestor(f, name) ||
                           !firstVisit(state, root, f + name);
                }))
                continue;
            g.step(134, [&] {
                newFolders << f + name + Sep();
                newRoots << root;
            });
        }
        if (error == PermissionDenied || error == PathNotFound) {
            g.step(142, [&] {
                const qsizetype at = folderList.indexOf(f);
                if (at >= 0) {
                    folderList.removeAt(at);
                    roots.removeAt(at);
                }
            });
        }
    }
    if (bRecursive && !newFolders.isEmpty())
        g.step(150, [&] { expandFolders(newFolders, newRoots, true, state); });
    for (qsizetype k = 0; k < newFolders.size(); ++k) {
        const QString &sub = newFolders[k];
        if (!g.test(154, [&] { return FolderExists(sub); }))
            continue;
        g.step(156, [] { YieldToEventLoop(); });
        g.step(158, [&] {
            const int attrs = folderAttributes(sub);
            if (isRootFolder(sub) || (attrs != HiddenSystemFolder && attrs != HiddenSystemFolderLink)) {
                folderList << sub;
                roots << newRoots[k];
            }
        });
    }
}
} // namespace

void GetSubDirectories2016(QStringList &folderList, bool bRecursive, UserDialogs &dialogs,
                           const std::function<void(const QString &)> &onFolder)
{
    ScanState state{dialogs, onFolder, {}};
    QList<qsizetype> roots;
    for (qsizetype i = 0; i < folderList.size(); ++i) {
        roots << i;
        FolderIdentity identity;
        if (IdentifyFolder(folderList[i], identity))
            state.seen.insert({i, identity});
    }
    expandFolders(folderList, roots, bRecursive, state);
}

QStringList ListFilesInFolder(const QString &sFolder, const QString &sPattern)
{
    const QString folder = WithFinalSeparator(sFolder);
    QStringList names;
    names.reserve(100);
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        YieldToEventLoopNowAndThen();
        it.next();
        const QString name = it.fileName();
        if (matchesPattern(name, sPattern) && IsExistingFile(folder + name))
            names << name;
    }
    sortNames(names);
    return names;
}

bool IsExistingFile(const QString &sPath)
{
    return !sPath.isEmpty() && OpensAsRegularFile(sPath);
}

bool FolderExists(const QString &sPath)
{
    const int attrs = FileAttributes(sPath);
    return attrs != -1 && (attrs & AttrDirectory);
}

bool HasUnsafeNameCharacters(const QString &sName)
{
    // Names reach the system whole, as UTF-8 or UTF-16 (Windows' wide API): every character
    // has a code, so the test is on the code point, on every system.
    for (const char32_t code : sName.toUcs4())
        if (code < 32 || (code >= 127 && code <= 159) || code == 63)
            return true;
    return false;
}

QString BrowseForFolder(UserDialogs &dialogs, const QString &sPrompt, const QString &sInitialFolder)
{
    const QString chosen = dialogs.browseForFolder(sPrompt, sInitialFolder);
    if (chosen.isEmpty())
        return QString();
    const QString native = QDir::toNativeSeparators(chosen);
    if (isRootFolder(native))
        return WithFinalSeparator(native);
    return withoutFinalSeparator(native);
}
