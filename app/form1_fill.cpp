// The handlers that fill the list and choose the output folder.
#include "app/form1.h"

#include "app/locations.h"
#include "appcore/appfolder.h"
#include "appcore/events.h"
#include "appcore/guard.h"
#include "appcore/settings.h"
#include "appcore/userdialogs.h"
#include "platform/attributes.h"
#include "ziplist/addfolder.h"
#include "ziplist/normalize.h"
#include "ziplist/samples.h"

#include <QDir>
#include <QElapsedTimer>

#include <functional>

namespace {
QString folderPrompt() { return Form1::tr("Please select folder:"); }

// While a scan runs, the bar names the folder being read, so that a long scan shows that it
// works; a few times a second is enough to read. The bar's text comes back at the end.
class ScanShown
{
public:
    // The bar's text is taken at construction and restored by the destructor, so the "Searching:"
    // text goes away when the ScanShown goes out of scope.
    explicit ScanShown(SuiteProgressBar &bar) : m_bar(bar), m_before(bar.text()) {}
    ~ScanShown() { m_bar.setText(m_before); }
    ScanShown(const ScanShown &) = delete;
    ScanShown &operator=(const ScanShown &) = delete;

    void reading(const QString &folder)
    {
        // The first call always shows its folder, since the timer has not been started; later
        // calls show only when 150 ms have passed since the last one shown. Calls at 0, 100 and
        // 160 ms show at 0 and 160.
        if (m_shown.isValid() && m_shown.elapsed() < ShowEveryMs)
            return;
        m_shown.start();
        QString shown = QDir::toNativeSeparators(folder);
        // A final separator is cut except on a root: "C:\data\" shows as "C:\data", while "C:\"
        // stays as it is.
        if (shown.size() > 1 && shown.endsWith(Sep()) && !QDir(shown).isRoot())
            shown.chop(1);
        m_bar.setText(Form1::tr("Searching: ") + shown);
    }
    std::function<void(const QString &)> callback()
    {
        // The callback holds a pointer to this object, so it must not be called after the
        // ScanShown is gone.
        return [this](const QString &folder) { reading(folder); };
    }

private:
    static constexpr qint64 ShowEveryMs = 150;
    SuiteProgressBar &m_bar;
    QString m_before;
    QElapsedTimer m_shown;
};

// Appends the files of every folder of the list that match the pattern, skipping "~" names
// and hidden plain files. `run` runs one numbered statement.
template <typename Run>
void appendFilesOfFolders(ZipListView &list, const QStringList &folders, const QString &pattern,
                          ScanShown &shown, Run run)
{
    for (const QString &entry : folders) {
        shown.reading(entry);
        // Yields now and then so the window repaints and stays closable during a long scan.
        YieldToEventLoopNowAndThen();
        QString folder;
        // Each entry is expected to end in one separator, which is cut off to get the folder path.
        run(120, [&] { folder = entry.left(entry.size() - 1); });
        QStringList names;
        run(122, [&] { names = ListFilesInFolder(folder, pattern); });
        for (const QString &name : std::as_const(names)) {
            // Names that start with a tilde are skipped before any file check.
            if (name.startsWith('~'))
                continue;
            QString path;
            run(128, [&] { path = folder + Sep() + name; });
            run(132, [&] {
                // A name is added only when it is an existing file whose attributes are not
                // exactly HiddenPlainFile; the path goes through NormalizeBackslashes first.
                if (IsExistingFile(path) && FileAttributes(path) != HiddenPlainFile)
                    list.addItemText(NormalizeBackslashes(path));
            });
        }
    }
}
} // namespace

void Form1::Text1_Change()
{
    // A store that refuses the write loses only this keystroke's copy; the next change
    // writes the text again.
    try {
        SaveSetting(QStringLiteral("Text1"), Text1->text());
    } catch (const std::exception &) {
    }
}

void Form1::PushButton1_Click()
{
    Guard g(m_dialogs, Location::AddFiles);
    const QString title = tr("Add File(s) - Hold Ctrl to select multiple files");
#ifdef _WIN32
    const QString filter = tr("Zip Files (*.zip);;All Files (*.*)");
#else
    // "*.*" would hide names without a dot here; "*" is every file, as "*.*" is on Windows.
    const QString filter = tr("Zip Files (*.zip);;All Files (*)");
#endif
    QStringList chosen;
    // The dialog returns native paths, or an empty list on cancel, and an empty list ends the
    // handler.
    g.step(112, [&] { chosen = m_dialogs.openFileNames(title, filter); });
    if (g.test(114, [&] { return chosen.isEmpty(); }))
        return;
    // A single chosen file is added as the dialog returned it; when several are chosen, each goes
    // through NormalizeBackslashes first.
    if (chosen.size() == 1) {
        g.step(122, [&] { ListView1->addItemText(chosen.first()); });
        return;
    }
    for (const QString &file : std::as_const(chosen))
        g.step(140, [&] { ListView1->addItemText(NormalizeBackslashes(file)); });
}

void Form1::PushButton3_Click()
{
    Guard g(m_dialogs, Location::BrowseOutput);
    QString lastFolder;
    QString chosen;
    g.step(100, [&] {
        // The browser opens at the folder last chosen here, or with no start folder the first
        // time.
        lastFolder = GetSetting(QStringLiteral("LastFolderDot"), QString());
        chosen = BrowseForFolder(m_dialogs, folderPrompt(), lastFolder);
    });
    // On cancel nothing is saved and the output folder stays as it was.
    if (g.test(102, [&] { return chosen.isEmpty(); }))
        return;
    g.step(104, [&] {
        lastFolder = chosen;
        SaveSetting(QStringLiteral("LastFolderDot"), lastFolder);
    });
    // The output folder always ends in a separator, so "D:\out" becomes "D:\out\"; setting Text1
    // also saves it through Text1_Change.
    if (g.test(104, [&] { return !chosen.endsWith(Sep()); }))
        g.step(106, [&] { Text1->setText(chosen + Sep()); });
    else
        g.step(108, [&] { Text1->setText(chosen); });
}

void Form1::PushButton4_Click()
{
    // Counts as long work for the whole handler, so closing the window during the scan ends the
    // program at once.
    const LongWork work(*this);
    Guard g(m_dialogs, Location::ScanFolder);
    QString extension;
    g.step(100, [&] {
        // The prompt offers the last extension, or zip the first time; a cancelled or empty answer
        // is not saved and ends the handler at step 102.
        extension = m_dialogs.inputBox(
            tr("Enter file extension to load:\r\r(* for all files, txt for all txt "
               "files, doc for all doc files, etc.)"),
            GetSetting(QStringLiteral("Extension"), QStringLiteral("zip")));
        if (!extension.isEmpty())
            SaveSetting(QStringLiteral("Extension"), extension);
    });
    if (g.test(102, [&] { return extension.isEmpty(); }))
        return;
    QString folder;
    g.step(104, [&] {
        folder = BrowseForFolder(m_dialogs, folderPrompt(),
                                 GetSetting(QStringLiteral("LastFolder"), QString()));
    });
    if (g.test(106, [&] { return folder.isEmpty(); }))
        return;
    g.step(334, [&] { SaveSetting(QStringLiteral("LastFolder"), folder); });
    // The hourglass stays up for the whole scan, and while it shows, the pointer rule leaves it
    // alone.
    g.step(112, [&] { setMousePointer(PointerHourglass); });
    ScanShown shown(*ProgressBar1);
    QStringList folders;
    g.step(114, [&] { folders = QStringList{WithFinalSeparator(folder)}; });
    // The folder list starts with the chosen folder and goes to GetSubDirectories2016 together
    // with the bar's callback; every entry the list then holds is read below.
    g.step(116, [&] { GetSubDirectories2016(folders, true, m_dialogs, shown.callback()); });
    // The pattern is "*." plus the extension: "txt" gives "*.txt" and "*" gives "*.*".
    const QString pattern = QStringLiteral("*.") + extension;
    appendFilesOfFolders(*ListView1, folders, pattern, shown,
                         [&](int line, const auto &statement) { g.step(line, statement); });
    g.step(136, [&] { setMousePointer(PointerDefault); });
}

void Form1::PushButton9_Click()
{
    const LongWork work(*this);
    Guard g(m_dialogs, Location::LoadSamples);
    g.step(100, [&] { LoadSampleFiles(*ListView1, m_dialogs); });
}

void Form1::ListView1_OLEDragDrop(const QStringList &paths)
{
    // The whole drop counts as long work, including the search of every dropped folder.
    const LongWork work(*this);
    for (const QString &path : paths) {
        const int attrs = FileAttributes(path);
        // A path whose attributes cannot be read (-1), or that is not a folder, is added exactly
        // as it was dropped, with no existence check and no normalization.
        if (attrs == -1 || !(attrs & AttrDirectory)) {
            ListView1->addItemText(path);
            continue;
        }
        // Each dropped folder gets its own ScanShown, so the bar's text comes back after each
        // folder.
        ScanShown shown(*ProgressBar1);
        QStringList folders{WithFinalSeparator(path)};
        GetSubDirectories2016(folders, true, m_dialogs, shown.callback());
        // The drop reports nothing of its own; a failure ends only the statement it hit.
        appendFilesOfFolders(*ListView1, folders, QStringLiteral("*.*"), shown,
                             [](int, const auto &statement) {
                                 try {
                                     statement();
                                 } catch (const std::exception &) {
                                 }
                             });
    }
}

void Form1::SampleStartupStep()
{
    // The snapshot is taken only while the Snapshot setting is missing or empty.
    if (GetSetting(QStringLiteral("Snapshot"), QString()).isEmpty())
        TakeSampleSnapshot();
}
