#pragma once

#include "app/suitecontrols.h"
#include "app/ziplistview.h"
#include "appcore/pointercodes.h"
#include "join/leftovers.h"

#include <QCursor>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <optional>

class UserDialogs;

// The main window. One slot per event handler, named as the handler; each reads the
// widgets, calls its subsystem and shows the result.
class Form1 : public QWidget, public PointerOwner
{
    Q_OBJECT
public:
    explicit Form1(UserDialogs &dialogs, QWidget *parent = nullptr);
    ~Form1() override;

    // The start-up sequence; the window is shown after it returns.
    void Form_Load();

    // A MousePointerCode; the window is busy while it is the hourglass.
    int MousePointer() const override { return m_mousePointer; }
    void setMousePointer(int code) override;
    bool hasCustomPointerImage() const { return m_customPointer.has_value(); }

    QString ApplicationTitle() const { return m_applicationTitle; }
    UserDialogs &dialogs() { return m_dialogs; }

    ZipListView *ListView1 = nullptr;
    SuiteProgressBar *ProgressBar1 = nullptr;
    QGroupBox *Frame1 = nullptr;
    QLineEdit *Text1 = nullptr;
    QPushButton *PushButton3 = nullptr;
    QPushButton *PushButton1 = nullptr;
    QPushButton *PushButton4 = nullptr;
    QPushButton *PushButton2 = nullptr;
    QPushButton *PushButton8 = nullptr;
    QPushButton *PushButton9 = nullptr;

    // True while a join run is under way.
    bool IsJoining = false;
    // True while a handler does long work that yields to the event loop (a scan, a drop's
    // search, the samples): closing the window then ends the program at once.
    bool isDoingLongWork() const { return m_longWork > 0; }
    // True while what a run cut short left in the scratch folder is removed in the
    // background (started at load).
    bool isRemovingLeftovers() const { return m_leftovers.running(); }

public slots:
    void PushButton1_Click();
    void PushButton2_Click();
    void PushButton3_Click();
    void PushButton4_Click();
    void PushButton8_Click();
    void PushButton9_Click();
    void Text1_Change();
    void ListView1_OLEDragDrop(const QStringList &paths);

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void createControls();
    void ApplySkin();
    // Records the sample folder at first start (step 110 of the start-up).
    void SampleStartupStep();
    // Lets the background clean-up of the scratch folder end before a run uses it.
    void WaitForLeftoverCleanUp();

    // Counts long work under way for the life of the object.
    class LongWork
    {
    public:
        explicit LongWork(Form1 &form) : m_form(form) { ++m_form.m_longWork; }
        ~LongWork() { --m_form.m_longWork; }
        LongWork(const LongWork &) = delete;
        LongWork &operator=(const LongWork &) = delete;

    private:
        Form1 &m_form;
    };

    UserDialogs &m_dialogs;
    int m_longWork = 0;
    int m_mousePointer = PointerDefault;
    std::optional<QCursor> m_customPointer;
    QString m_applicationTitle;
    LeftoverCleanUp m_leftovers;
};
