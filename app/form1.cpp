/*
 * Builds the fixed-size main window from twip geometry, sets up its pointer rule and runs the
 * start-up sequence. createControls, called from the constructor, creates the widgets in focus
 * order and connects each button, the text box and the list's drop signal to its handler slot.
 * Form_Load must run after that, because its steps give the list its column, set the output folder
 * (which the connected text handler then saves) and start the scratch clean-up. The pointer code
 * in m_mousePointer is shared: the event filter, the list, WaitForLeftoverCleanUp and the handlers
 * set it, and closeEvent reads it to decide whether to end the program at once.
 */
#include "app/form1.h"

#include "app/apptitle.h"
#include "app/desktop.h"
#include "app/locations.h"
#include "appcore/appfolder.h"
#include "appcore/events.h"
#include "appcore/guard.h"
#include "appcore/settings.h"
#include "platform/fileroutines.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QIcon>
#include <QPalette>
#include <QScreen>
#include <QStringDecoder>

#include <cstdlib>

namespace {
// 15 twips make one pixel.
int px(int twips) { return (twips + 7) / 15; }
// px adds 7 before dividing by 15, so a remainder of 8 or more rounds up: (120, 120, 7800, 2535)
// becomes (8, 8, 520, 169), and 8 twips give 1 pixel while 7 give 0.
QRect twipRect(int left, int top, int width, int height)
{
    return QRect(px(left), px(top), px(width), px(height));
}

// A background always comes with its text colour: under a dark desktop theme the palette's
// own text colour is light.
void setWhiteBackground(QWidget *widget)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::WindowText, Qt::black);
    widget->setPalette(palette);
    // Auto-fill makes a child widget such as the frame paint its own white window colour instead
    // of letting the parent show through.
    widget->setAutoFillBackground(true);
}

// The hot spot of a .cur file sits where an icon keeps its planes and bit count.
QPoint cursorHotSpot(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return QPoint(0, 0);
    // 14 bytes cover the 6-byte header and the first image entry up to its two hot-spot words at
    // offsets 10 and 12.
    const QByteArray head = f.read(14);
    // A file that cannot be opened, a short file, or one whose type byte at offset 2 is not 2 all
    // give a hot spot of (0, 0).
    if (head.size() < 14 || head[2] != 2)
        return QPoint(0, 0);
    // Words are little-endian: the bytes 5 and 1 at offset 10 read as 5 + 1 * 256 = 261.
    auto word = [&](int at) { return int(uchar(head[at])) | (int(uchar(head[at + 1])) << 8); };
    return QPoint(word(10), word(12));
}

// Adds each size from 16 to 256 whose PNG exists in the icons folder under the program folder;
// sizes with no file are left out, and with no files the icon is empty.
QIcon ProgramIcon()
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        const QString file =
            ApplicationFolder() + Sep() + QStringLiteral("icons/tolmarin-%1.png").arg(size);
        if (QFileInfo::exists(file))
            icon.addFile(file, QSize(size, size));
    }
    return icon;
}
} // namespace

Form1::Form1(UserDialogs &dialogs, QWidget *parent) : QWidget(parent), m_dialogs(dialogs)
{
    createControls();
}

Form1::~Form1() = default;

void Form1::createControls()
{
    // A title bar with system menu, minimize and close buttons but no maximize button, in keeping
    // with the fixed size set next.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    // 8040 by 5700 twips come to 536 by 380 pixels, which the user cannot resize.
    setFixedSize(px(8040), px(5700));
    QFont windowFont(QStringLiteral("Arial"));
    windowFont.setPointSizeF(9);
    windowFont.setBold(true);
    setFont(windowFont);
    setWhiteBackground(this);
    QFont buttonFont(QStringLiteral("Arial"));
    buttonFont.setPointSizeF(11.25);
    buttonFont.setBold(true);

    // Makes one named, bold 11.25-point button whose caption also becomes its accessible name; a
    // caller may replace that name, as is done for PushButton3.
    auto button = [&](const char *name, const QString &caption, QRect rect, QWidget *parent) {
        auto *b = new QPushButton(caption, parent);
        b->setObjectName(QLatin1String(name));
        b->setFont(buttonFont);
        b->setAccessibleName(caption);
        b->setGeometry(rect);
        return b;
    };

    // Created in tab order, which is also the order of the focus chain.
    ListView1 = new ZipListView(*this, this);
    ListView1->setObjectName("ListView1");
    ListView1->setGeometry(twipRect(120, 120, 7800, 2535));
    ListView1->setAccessibleName(tr("Zip files to join"));
    ListView1->setToolTip(tr("Drag and drop files here. Double-click item to remove it. Move | "
                             "line to right and out of window to reveal full names."));

    ProgressBar1 = new SuiteProgressBar(this);
    ProgressBar1->setObjectName("ProgressBar1");
    ProgressBar1->setGeometry(twipRect(120, 5170, 7800, 405));
    ProgressBar1->setAccessibleName(tr("Progress"));
    ProgressBar1->setText(tr("Progress Bar"));

    Frame1 = new QGroupBox(tr("Save Results To This Folder"), this);
    Frame1->setObjectName("Frame1");
    Frame1->setGeometry(twipRect(120, 3720, 7800, 810));
    Frame1->setAccessibleName(Frame1->title());
    setWhiteBackground(Frame1);

    Text1 = new QLineEdit(Frame1);
    Text1->setObjectName("Text1");
    Text1->setGeometry(twipRect(240, 300, 6630, 345));
    Text1->setAccessibleName(tr("Output folder"));

    PushButton3 = button("PushButton3", QStringLiteral("..."), twipRect(6960, 300, 600, 345), Frame1);
    PushButton3->setAccessibleName(tr("Choose the output folder"));
    PushButton1 = button("PushButton1", tr("Add Zip File(s)"), twipRect(120, 2760, 3840, 405), this);
    PushButton4 = button("PushButton4", tr("Add All Zip Files In Folder"),
                         twipRect(4080, 2760, 3840, 405), this);
    PushButton2 = button("PushButton2", tr("Start Joining"), twipRect(120, 4650, 7800, 405), this);
    PushButton8 = button("PushButton8", tr("Clear List"), twipRect(120, 3270, 3840, 405), this);
    PushButton9 = button("PushButton9", tr("Load Sample/Example Files"),
                         twipRect(4080, 3270, 3840, 405), this);

    QWidget *chain[] = {ListView1, Text1, PushButton3, PushButton1,
                        PushButton4, PushButton2, PushButton8, PushButton9};
    // setTabOrder is applied pair by pair, so Tab leads from ListView1 to Text1, then to
    // PushButton3, and on through the array to PushButton9; the frame and the progress bar are not
    // in the chain.
    for (size_t i = 1; i < std::size(chain); ++i)
        setTabOrder(chain[i - 1], chain[i]);

    // The pointer rule watches the bare window, the frame, the text box and the buttons.
    for (QWidget *w : std::initializer_list<QWidget *>{this, Frame1, Text1, PushButton1, PushButton2,
                                                       PushButton3, PushButton4, PushButton8,
                                                       PushButton9}) {
        // Mouse tracking delivers moves with no button pressed, which the pointer rule needs.
        w->setMouseTracking(true);
        // ListView1 and ProgressBar1 are not watched; the list resets the pointer in its own move
        // handler.
        w->installEventFilter(this);
    }
    // A move over a control belongs to that control alone, as it would on its own window.
    for (QWidget *w : std::initializer_list<QWidget *>{ListView1, ProgressBar1, Frame1, Text1,
                                                       PushButton1, PushButton2, PushButton3,
                                                       PushButton4, PushButton8, PushButton9})
        w->setAttribute(Qt::WA_NoMousePropagation);

    connect(PushButton1, &QPushButton::clicked, this, &Form1::PushButton1_Click);
    connect(PushButton2, &QPushButton::clicked, this, &Form1::PushButton2_Click);
    connect(PushButton3, &QPushButton::clicked, this, &Form1::PushButton3_Click);
    connect(PushButton4, &QPushButton::clicked, this, &Form1::PushButton4_Click);
    connect(PushButton8, &QPushButton::clicked, this, &Form1::PushButton8_Click);
    connect(PushButton9, &QPushButton::clicked, this, &Form1::PushButton9_Click);
    // Every edit of Text1 reaches Text1_Change and is saved at once, including the setText calls
    // made in Form_Load and PushButton3_Click.
    connect(Text1, &QLineEdit::textChanged, this, &Form1::Text1_Change);
    connect(ListView1, &ZipListView::filesDropped, this, &Form1::ListView1_OLEDragDrop);
}

void Form1::closeEvent(QCloseEvent *event)
{
    // Closing the window ends the program at once, also in the middle of long work that is
    // yielding to the event loop: nothing of that work may run on behind a closed window.
    // Every setting was stored when it changed, so nothing is lost.
    if (IsJoining || m_mousePointer == PointerHourglass || isDoingLongWork())
        std::_Exit(0);
    // std::_Exit above runs no destructors or exit handlers; otherwise the base handler accepts
    // the close.
    QWidget::closeEvent(event);
}

void Form1::setMousePointer(int code)
{
    // The code is stored before the cursor changes, so MousePointer and closeEvent report it even
    // for a code this switch does not handle.
    m_mousePointer = code;
    switch (code) {
    case PointerHourglass:
        setCursor(Qt::WaitCursor);
        break;
    case PointerCustom:
        // Without a loaded HAND-M.CUR, the custom pointer is Qt's pointing hand.
        setCursor(m_customPointer ? *m_customPointer : QCursor(Qt::PointingHandCursor));
        break;
    default:
        // Any other code clears the window's own cursor, so the default arrow shows.
        unsetCursor();
        break;
    }
}

bool Form1::eventFilter(QObject *watched, QEvent *event)
{
    // While the hourglass is shown, moves do not change it.
    if (event->type() == QEvent::MouseMove && m_mousePointer != PointerHourglass) {
        const bool overButton = qobject_cast<QPushButton *>(watched) != nullptr;
        // Over a button the custom hand appears; over the bare window, the frame or the text box
        // the default pointer comes back.
        setMousePointer(overButton ? PointerCustom : PointerDefault);
    }
    return QWidget::eventFilter(watched, event);
}

void Form1::Form_Load()
{
    Guard g(m_dialogs, Location::FormLoad);
    g.step(100, [&] { ApplySkin(); });
    g.step(104, [&] {
        setWindowTitle(ProductTitle);
        setWindowIcon(ProgramIcon());
        // This short title is the caption QtUserDialogs uses for its boxes, through the caption
        // source that main.cpp sets.
        m_applicationTitle = SetApplicationTitle(ProductTitle);
    });
    // The custom pointer is optional: without HAND-M.CUR in the program folder step 108 is
    // skipped, and buttons show the pointing hand.
    const QString pointerFile = ApplicationFolder() + Sep() + "HAND-M.CUR";
    if (g.test(106, [&] { return PathExists(pointerFile); })) {
        g.step(108, [&] {
            const QPixmap image(pointerFile);
            // A file that exists but does not load as an image throws Failure naming its path, and
            // m_customPointer stays empty.
            if (image.isNull())
                throw Failure(tr("Invalid picture: %1").arg(pointerFile));
            // cursorHotSpot reads the hot spot from the file's header; a header that is not a
            // cursor's gives the top-left corner (0, 0).
            m_customPointer = QCursor(image, cursorHotSpot(pointerFile).x(),
                                      cursorHotSpot(pointerFile).y());
        });
    }
    // Records the sample snapshot only when none has been stored yet.
    g.step(110, [&] { SampleStartupStep(); });
    g.step(128, [&] {
        ListView1->setColumnCount(1);
        ListView1->setHeaderLabels({tr("Zip File(s)")});
    });
    g.step(130, [&] {
        if (ListView1->columnCount() < 1)
            throw Failure(tr("Invalid column index"));
        // 7000 twips come to 467 pixels, narrower than the 520-pixel list.
        ListView1->setColumnWidth(0, px(7000));
    });
    g.step(132, [&] {
        const QString key = QStringLiteral("Text1");
        // A saved folder wins over the desktop. setText fires textChanged, so on a first start
        // Text1_Change stores the desktop path under the same key.
        Text1->setText(SettingExists(key) ? GetSetting(key) : DesktopFolderPath());
    });
    // A window closed in the middle of a run leaves what it unpacked, which can be hundreds
    // of megabytes: it goes now, in the background, rather than at the next run.
    g.step(134, [&] { m_leftovers.start(ScratchFolder()); });
}

void Form1::WaitForLeftoverCleanUp()
{
    if (!m_leftovers.running())
        return;
    // The pointer code and the bar text are kept so they can be put back after the wait, whatever
    // they were.
    const int pointer = m_mousePointer;
    const QString text = ProgressBar1->text();
    // The hourglass also makes closeEvent end the program at once if the window is closed during
    // the wait.
    setMousePointer(PointerHourglass);
    ProgressBar1->setText(tr("Removing what the last run left..."));
    // The wait keeps yielding to the event loop, so the window repaints and can be closed while
    // the clean-up finishes.
    m_leftovers.wait([] { YieldToEventLoop(); });
    ProgressBar1->setText(text);
    setMousePointer(pointer);
}

void Form1::ApplySkin()
{
    // The skin is the file o.cjs in the x folder under the program folder; when it is absent, not
    // a plain file, or hidden, the window keeps its white look.
    const QString skinFile = ApplicationFolder() + Sep() + "x" + Sep() + "o.cjs";
    const QFileInfo info(skinFile);
    if (!info.isFile() || info.isHidden())
        return;
    // A skin switches the window and the frame from white to the desktop's button colours, setting
    // face and text together.
    const QColor buttonFace = QApplication::palette().color(QPalette::Button);
    const QColor buttonText = QApplication::palette().color(QPalette::ButtonText);
    for (QWidget *w : std::initializer_list<QWidget *>{this, Frame1}) {
        QPalette palette = w->palette();
        palette.setColor(QPalette::Window, buttonFace);
        palette.setColor(QPalette::WindowText, buttonText);
        w->setPalette(palette);
    }
    // The skin's look: a style sheet, when the file holds one.
    QFile file(skinFile);
    // An unreadable skin throws Failure after the colours above have already been set.
    if (!file.open(QIODevice::ReadOnly))
        throw Failure(tr("Cannot read the skin file %1").arg(skinFile));
    const QByteArray bytes = file.readAll();
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString sheet = decoder.decode(bytes);
    // Only content that is valid UTF-8, not blank and free of NUL bytes becomes a style sheet;
    // anything else, such as binary data, leaves only the colour change.
    if (!decoder.hasError() && !sheet.trimmed().isEmpty() && !bytes.contains('\0'))
        setStyleSheet(sheet);
}

void Form1::PushButton8_Click()
{
    Guard g(m_dialogs, Location::ClearList);
    g.step(100, [&] {
        if (MousePointer() != 11)
            ListView1->clear();
    });
}
