// The window's text stays readable under any desktop theme: pictures of the real widgets,
// taken under a light and a dark palette, with and without the shipped skin, show their text
// clearly apart from its ground.
#include "app/form1.h"
#include "appcore/appfolder.h"
#include "scripteddialogs.h"
#include "tempdir.h"

#include <QApplication>
#include <QFile>
#include <QHash>
#include <QHeaderView>
#include <QImage>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <gtest/gtest.h>

#include <ostream>

namespace {
// What a dark desktop theme hands the application: light text on dark grounds.
QPalette DarkPalette()
{
    QPalette p;
    const QColor ground(0x2d, 0x2d, 0x2d), base(0x1e, 0x1e, 0x1e), text(0xee, 0xee, 0xee);
    p.setColor(QPalette::Window, ground);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, ground);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x35, 0x35, 0x35));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, QColor(0x35, 0x84, 0xe4));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, ground);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(0x90, 0x90, 0x90));
    return p;
}

// The most common colour of `area` is its ground; the text is what differs most from it.
// Returns that difference in grey levels (0 to 255).
int TextContrast(const QImage &image, const QRect &area)
{
    const QRect inside = area.intersected(image.rect());
    QHash<QRgb, int> counts;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb ground = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most)
            most = it.value(), ground = it.key();
    int contrast = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        contrast = qMax(contrast, qAbs(qGray(it.key()) - qGray(ground)));
    return contrast;
}

QImage Picture(QWidget *widget)
{
    return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

struct ThemeCase
{
    const char *name;
    bool dark;
    bool skin;
};
std::ostream &operator<<(std::ostream &os, const ThemeCase &c)
{
    return os << c.name;
}

class ThemeTest : public ::testing::TestWithParam<ThemeCase>
{
protected:
    void SetUp() override
    {
        m_saved = QApplication::palette();
        QApplication::setPalette(GetParam().dark ? DarkPalette()
                                                 : QApplication::style()->standardPalette());
        if (GetParam().skin) {
            const QString skin = app.path() + "/x/o.cjs";
            app.mkdir("x");
            ASSERT_TRUE(QFile::copy(BuiltApplicationFolder() + "/x/o.cjs", skin));
        }
    }
    void TearDown() override { QApplication::setPalette(m_saved); }

    TempTree app;
    AppFolderOverride useApp{app.path()};

private:
    QPalette m_saved;
};

// Clear apart: dark text on a light ground, or light text on a dark one. White on white
// gives 0; the faint grey of a disabled text on its ground stays far below.
constexpr int Readable = 110;

TEST_P(ThemeTest, TheListItsHeaderTheOutputFolderAndTheFrameAreReadable)
{
    ScriptedDialogs dialogs;
    Form1 form(dialogs);
    form.Form_Load();
    ASSERT_EQ(form.styleSheet().isEmpty(), !GetParam().skin);
    form.ListView1->addItemText(QStringLiteral("/home/user/Archives/Monthly Report.zip"));
    form.ListView1->clearSelection();
    form.Text1->setText(QStringLiteral("/home/user/Joined/"));
    form.show();
    QCoreApplication::processEvents();

    struct Area
    {
        const char *what;
        QWidget *widget;
        QRect rect;
    };
    QTreeWidgetItem *item = form.ListView1->topLevelItem(0);
    ASSERT_NE(item, nullptr);
    QHeaderView *header = form.ListView1->header();
    QStyleOptionGroupBox frame;
    frame.initFrom(form.Frame1);
    frame.text = form.Frame1->title();
    frame.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
    frame.textAlignment = form.Frame1->alignment();
    frame.lineWidth = 1;
    const QRect title = form.Frame1->style()->subControlRect(QStyle::CC_GroupBox, &frame,
                                                             QStyle::SC_GroupBoxLabel, form.Frame1);
    const Area areas[] = {
        {"list row", form.ListView1->viewport(),
         form.ListView1->visualItemRect(item).adjusted(0, 1, 0, -1)},
        {"list header", header,
         QRect(header->sectionViewportPosition(0), 0, header->sectionSize(0), header->height())
             .adjusted(3, 3, -3, -3)},
        {"output folder", form.Text1, form.Text1->rect().adjusted(3, 3, -3, -3)},
        {"frame title", form.Frame1, title},
        {"progress bar", form.ProgressBar1, form.ProgressBar1->rect().adjusted(3, 3, -3, -3)},
        {"button", form.PushButton2, form.PushButton2->rect().adjusted(4, 4, -4, -4)},
    };
    for (const Area &area : areas) {
        SCOPED_TRACE(area.what);
        ASSERT_FALSE(area.rect.isEmpty());
        const QImage picture = Picture(area.widget);
        EXPECT_GE(TextContrast(picture, area.rect), Readable);
    }
}

INSTANTIATE_TEST_SUITE_P(Themes, ThemeTest,
                         ::testing::Values(ThemeCase{"light", false, false},
                                           ThemeCase{"light_skinned", false, true},
                                           ThemeCase{"dark", true, false},
                                           ThemeCase{"dark_skinned", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The picture test can fail: the same measure finds no text where it is painted in the colour
// of its ground.
TEST(TextContrast, FindsNoTextInTheColourOfItsGround)
{
    QImage image(60, 20, QImage::Format_RGB32);
    image.fill(Qt::white);
    EXPECT_EQ(TextContrast(image, image.rect()), 0);
    image.setPixel(10, 10, qRgb(0xee, 0xee, 0xee));
    EXPECT_LT(TextContrast(image, image.rect()), Readable);
    image.setPixel(11, 10, qRgb(0x1d, 0x2a, 0x3a));
    EXPECT_GE(TextContrast(image, image.rect()), Readable);
}
} // namespace
