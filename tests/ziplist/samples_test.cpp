// The sample files: the record's cipher, the record taken at first start, and the button.
#include "app/form1.h"
#include "app/locations.h"
#include "appcore/appfolder.h"
#include "appcore/guard.h"
#include "appcore/settings.h"
#include "archives.h"
#include "scripteddialogs.h"
#include "tempdir.h"
#include "ziplist/samples.h"

#include <QDir>
#include <QFile>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>

namespace {
// The exact text the sample button asks with each click; tests compare it against the recorded
// question dialogs.
const QString Question =
    "Would you like this software to open the folder where these sample files are stored (so "
    "that you can view them before working with them)?";

// Builds a string from code units so that expected scrambled output can be written as sums.
QString codes(std::initializer_list<int> list)
{
    QString s;
    for (int c : list)
        s += QChar(c);
    return s;
}
} // namespace

// Each text must scramble to characters from 1 to 255, unscramble back to itself, and survive a
// trip through the settings store.
TEST(SampleCipher, TableOfTexts)
{
    QString ascii;
    for (int c = 1; c < 128; ++c)
        ascii += QChar(c);
    struct Case
    {
        const char *what;
        QString text;
        QString scrambled; // checked when not null
    } cases[] = {
        {"empty", "", ""},
        {"one letter: a + k", "a", codes({97 + 107})},
        // U+00DB is C3 9B in the narrow text; 0x9B + 'e' = 256 is stored as 1.
        {"a sum of 256", QString(QChar(0xDB)), codes({0xC3 + 107 - 255, 1})},
        {"three letters", "abc", codes({97 + 107, 98 + 101, 99 + 115})},
        {"every ASCII code", ascii, QString()},
        {"non-ASCII path", QString::fromUtf8("/srv/Prüfung/東京/ünïcode ✓.zip"), QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString scrambled = ScrambleText(c.text, SampleKey);
        // QString() is null but "" is not, so the empty case still checks an empty result, while
        // the two cases given QString() check only the round trip.
        if (!c.scrambled.isNull()) {
            EXPECT_EQ(scrambled, c.scrambled);
        }
        // No scrambled character may be zero or above 255; in the wrap case 0xC3 + 107 = 302 is
        // over 255, so 302 - 255 = 47 is expected.
        for (const QChar ch : scrambled)
            EXPECT_TRUE(ch.unicode() >= 1 && ch.unicode() <= 255) << ch.unicode();
        EXPECT_EQ(UnscrambleText(scrambled, SampleKey), c.text);
        // Through the settings store and back.
        SaveSetting("Snapshot", scrambled);
        EXPECT_EQ(UnscrambleText(GetSetting("Snapshot"), SampleKey), c.text);
    }
    // A plain TEST has no fixture teardown, so the Snapshot written in the loop is cleared here by
    // hand.
    ClearTestSettings();
}

TEST(SampleCipher, TheKeyStartsAgainAfterItsLastCharacter)
{
    // Twenty characters are more than the key holds, so the expectation shows the key's first
    // eight characters used again from index 8 on.
    const QString scrambled = ScrambleText(QString(20, 'a'), SampleKey);
    ASSERT_EQ(scrambled.size(), 20);
    const QString key = SampleKey;
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(scrambled[i].unicode(), 'a' + key[i % 8].unicode());
    }
}

TEST(SampleCipher, TextsOverThe16BitLengthFail)
{
    const QString longest(32767, 'a');
    EXPECT_EQ(UnscrambleText(ScrambleText(longest, SampleKey), SampleKey), longest);
    const QString tooLong(32768, 'a');
    // The input is plain letters, not scrambled text, so the unscramble failure comes from the
    // length alone.
    EXPECT_THROW(ScrambleText(tooLong, SampleKey), Failure);
    EXPECT_THROW(UnscrambleText(tooLong, SampleKey), Failure);
}

namespace {
// Unlike FillTest, SetUp makes no window: each call of start() builds a new one and loads it,
// modelling one program start, while the settings store and the temporary application folder carry
// over between starts within a test.
class SamplesTest : public ::testing::Test
{
protected:
    void SetUp() override { ClearTestSettings(); }
    void TearDown() override { ClearTestSettings(); }

    // One start of the program.
    std::unique_ptr<Form1> start()
    {
        // Every start shares the same dialogs object, so dialogs.shown collects what all starts
        // showed.
        auto form = std::make_unique<Form1>(dialogs);
        form->Form_Load();
        return form;
    }
    QString record() const { return UnscrambleText(GetSetting("Snapshot"), SampleKey); }
    QString samples() const { return Native(app.path() + "/Samples"); }
    // The sample files in the order the folder lists them: by name, letter case ignored.
    QStringList listed() const
    {
        QStringList out;
        // Hidden and system files are listed too, matching the record, and the name order ignores
        // letter case as the scan does.
        for (const QString &name : QDir(samples()).entryList(
                 QDir::Files | QDir::Hidden | QDir::System, QDir::Name | QDir::IgnoreCase))
            out << samples() + Native("/") + name;
        return out;
    }

    TempTree app;
    AppFolderOverride useApp{app.path()};
    ScriptedDialogs dialogs;
};
} // namespace

TEST_F(SamplesTest, FirstStartRecordsEveryFileOfTheFolder)
{
    for (const char *name : {"a.zip", "b.zip", "notes.txt", ".hidden.zip"})
        app.write(QString("Samples/") + name, "PK");
    app.write("Samples/sub/inner.zip", "PK");
    ASSERT_FALSE(SettingExists("Snapshot"));
    start();
    const QStringList files = listed();
    // Five files were written but the one in a subfolder is not a file of the folder, so four
    // remain, including notes.txt and the hidden one.
    ASSERT_EQ(files.size(), 4);
    EXPECT_EQ(record(), files.join('|'));
    // The stored value must be exactly the scrambled join, not just any text that decodes to it.
    EXPECT_EQ(GetSetting("Snapshot"), ScrambleText(files.join('|'), SampleKey));

    // A later start keeps the record, also when the folder has changed.
    app.write("Samples/later.zip", "PK");
    // The record is taken only once, so later.zip stays out of it and neither start shows a
    // dialog.
    start();
    EXPECT_EQ(record(), files.join('|'));
    EXPECT_TRUE(dialogs.shown.isEmpty());
}

// The record holds four.zip, one.zip, three.zip and two.zip in name order. After three.zip is
// deleted and two rows added, the click skips two.zip as listed and three.zip as missing, but
// still appends one.zip because the uppercased row does not match it, giving two.zip, ONE.ZIP,
// four.zip, one.zip.
TEST_F(SamplesTest, ClickAppendsExistingUnlistedSamplesAndAsksEveryTime)
{
    for (const char *name : {"one.zip", "two.zip", "three.zip", "four.zip"})
        app.write(QString("Samples/") + name, "PK");
    auto form = start();
    const QString stored = GetSetting("Snapshot");
    const QStringList files = listed();
    ASSERT_EQ(record(), files.join('|'));

    QFile::remove(samples() + "/three.zip");
    ZipListView *list = form->ListView1;
    list->addItemText(samples() + Native("/two.zip"));
    list->addItemText((samples() + Native("/one.zip")).toUpper()); // differs only in letter case
    form->PushButton9->click();
    QStringList expected{samples() + Native("/two.zip"), (samples() + Native("/one.zip")).toUpper()};
    for (const QString &f : files)
        if (!f.endsWith(Native("/three.zip")) && !f.endsWith(Native("/two.zip")))
            expected << f;
    EXPECT_EQ(list->allTexts(), expected);
    EXPECT_EQ(dialogs.texts("question"), QStringList{Question});
    EXPECT_TRUE(dialogs.texts("folder").isEmpty()) << "No opens nothing";

    // Again: nothing new, the same question; Yes opens the sample folder.
    dialogs.questionAnswers << true;
    // With Yes scripted the second click appends nothing new, since every existing sample is
    // listed, and opens the folder given with a final separator.
    form->PushButton9->click();
    EXPECT_EQ(list->allTexts(), expected);
    EXPECT_EQ(dialogs.texts("question"), QStringList({Question, Question}));
    EXPECT_EQ(dialogs.texts("folder"), QStringList{samples() + Native("/")});
    EXPECT_EQ(GetSetting("Snapshot"), stored) << "loading writes no setting";
    EXPECT_TRUE(dialogs.texts("error").isEmpty());
}

// The scan lists sample1, Sample2, Sample3 with letter case ignored; the button then adds nothing,
// and after the list is cleared it restores the same order, so the record follows the scan's
// order.
TEST_F(SamplesTest, SamplesComeInNameOrderAndAreNotAddedTwice)
{
    for (const char *name : {"Sample3.zip", "sample1.zip", "Sample2.zip"})
        app.write(QString("Samples/") + name, "PK");
    auto form = start();
    ZipListView *list = form->ListView1;
    // The same files found first by a scan of their folder.
    dialogs.inputAnswers << "zip";
    dialogs.browseAnswers << samples();
    form->PushButton4->click();
    const QStringList expected = {samples() + Native("/sample1.zip"),
                                  samples() + Native("/Sample2.zip"),
                                  samples() + Native("/Sample3.zip")};
    EXPECT_EQ(list->allTexts(), expected);
    form->PushButton9->click();
    EXPECT_EQ(list->allTexts(), expected) << "the samples were listed already";

    list->clear();
    form->PushButton9->click();
    EXPECT_EQ(list->allTexts(), expected);
}

TEST_F(SamplesTest, AnEmptySampleFolderIsRecordedAgainAtTheNextStart)
{
    // Both a missing folder and one holding only a subfolder record no file.
    for (bool folderExists : {false, true}) {
        SCOPED_TRACE(folderExists);
        ClearTestSettings();
        QDir(samples()).removeRecursively();
        if (folderExists)
            app.mkdir("Samples/only-a-subfolder");
        auto form = start();
        EXPECT_TRUE(SettingExists("Snapshot"));
        // The default "missing" tells an empty stored record apart from an absent one.
        EXPECT_EQ(GetSetting("Snapshot", "missing"), "");
        form->PushButton9->click();
        EXPECT_EQ(form->ListView1->itemCount(), 0);
        EXPECT_EQ(dialogs.texts("question").size(), 1) << "asked also when nothing was added";
        dialogs.shown.clear();

        app.write("Samples/new.zip", "PK");
        start();
        // An empty record is taken again at the next start, so the new file is now recorded.
        EXPECT_EQ(record(), samples() + Native("/new.zip"));
    }
}

// Without Form_Load no record exists; the click appends nothing although a.zip is there, and
// creates no record.
TEST_F(SamplesTest, AMissingRecordAddsNothingAndAsks)
{
    auto form = std::make_unique<Form1>(dialogs); // never started: no record
    app.write("Samples/a.zip", "PK");
    form->PushButton9->click();
    EXPECT_EQ(form->ListView1->itemCount(), 0);
    EXPECT_EQ(dialogs.texts("question").size(), 1);
    EXPECT_FALSE(SettingExists("Snapshot"));
}

TEST_F(SamplesTest, ARecordThatCannotBeReadIsReportedAndTheQuestionSkipped)
{
    auto form = std::make_unique<Form1>(dialogs);
    // 40000 characters exceed the length the cipher accepts, so unscrambling the record fails, the
    // failure is reported, and the question is not asked.
    SaveSetting("Snapshot", QString(40000, 'x'));
    form->PushButton9->click();
    EXPECT_EQ(dialogs.texts("error"),
              QStringList{ErrorReportText("Overflow", Location::LoadSamples, 100)});
    EXPECT_TRUE(dialogs.texts("question").isEmpty());
}

// A folder name outside ASCII must be recorded and appended unchanged.
TEST_F(SamplesTest, NonAsciiApplicationFolderRoundTrips)
{
    TempTree outer;
    const QString folder = outer.mkdir(QString::fromUtf8("Prüfung 東京"));
    AppFolderOverride use(folder);
    const QString sample = outer.write(QString::fromUtf8("Prüfung 東京/Samples/ä ✓.zip"), "PK");
    auto form = start();
    EXPECT_EQ(record(), Native(sample));
    form->PushButton9->click();
    EXPECT_EQ(form->ListView1->allTexts(), QStringList{Native(sample)});
}

// The archives that ship beside the program: sound, and sharing names so that a join shows
// the later archive winning.
TEST(ShippedSamples, ArchivesAreSoundAndShareNames)
{
    // The folder built beside the program, not the temporary override, so the shipped archives are
    // the ones checked.
    const QString folder = BuiltApplicationFolder() + "/Samples";
    const QStringList names = QDir(folder).entryList({"*.zip"}, QDir::Files, QDir::Name);
    ASSERT_GE(names.size(), 2);
    QMap<QString, int> seen; // file name without folder -> archives holding it
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        const UnzipTest test = TestWithUnzip(folder + "/" + name);
        ASSERT_TRUE(test.finished) << test.output.toStdString();
        EXPECT_EQ(test.exitCode, 0) << test.output.toStdString();
        // unzip -Z1 prints one entry name per line; names ending in "/" are folders and are not
        // counted.
        const ProcessRun list = RunProcess("unzip", {"-Z1", HostPath(folder + "/" + name)});
        ASSERT_EQ(list.exitCode, 0) << list.err.toStdString();
        for (const QString &entry : QString::fromUtf8(list.out).split('\n', Qt::SkipEmptyParts))
            if (!entry.endsWith('/'))
                seen[entry.section('/', -1)] += 1;
    }
    // readme.txt must appear in every archive; guide.txt in at least two, inside folders.
    EXPECT_EQ(seen.value("readme.txt"), names.size());
    EXPECT_GE(seen.value("guide.txt"), 2) << "a shared name inside folders of the archives";

    ClearTestSettings();
    ScriptedDialogs dialogs;
    Form1 form(dialogs);
    form.Form_Load();
    // With settings cleared, Form_Load records the shipped folder and the click appends every
    // archive.
    form.PushButton9->click();
    const QStringList rows = form.ListView1->allTexts();
    QStringList expected; // in name order, as the folder lists them
    for (const QString &name : names)
        expected << QDir::toNativeSeparators(folder + "/" + name);
    EXPECT_EQ(rows, expected);
    ClearTestSettings();
}

namespace {
using SamplesDeathTest = SamplesTest;

TEST_F(SamplesDeathTest, ClosingTheWindowWhileSamplesAreLoadedEndsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char *name : {"one.zip", "two.zip"})
        app.write(QString("Samples/") + name, "PK");
    // The timer fires once loading yields to the event loop; closing must end the process with
    // code 0, so exit code 3 is reached only if loading went on behind the closed window.
    EXPECT_EXIT(
        {
            auto form = start();
            form->show();
            QTimer::singleShot(0, form.get(), [&] { form->close(); });
            form->PushButton9->click();
            fprintf(stderr, "loading finished: %d rows\n", form->ListView1->itemCount());
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}
} // namespace
