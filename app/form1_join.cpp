/*
 * Starts a join run from the window. PushButton2_Click refuses to start while IsJoining is set and
 * waits for the background scratch clean-up. It then hands RunJoin an adapter that exposes the
 * list, the output folder, the pointer and the progress bar.
 */
#include "app/form1.h"

#include "appcore/appfolder.h"
#include "appcore/guard.h"
#include "join/joinrun.h"

namespace {
// The window as the join run sees it.
class WindowJoinHost : public JoinHost
{
public:
    explicit WindowJoinHost(Form1 &form) : m_form(form) {}

    int itemCount() const override { return m_form.ListView1->itemCount(); }
    QString itemText(int row) const override
    {
        // Rows are one-based: a row below 1 or above the item count throws Failure instead of
        // yielding an empty text.
        if (row < 1 || row > itemCount())
            throw Failure(Form1::tr("Subscript out of range"));
        return m_form.ListView1->itemText(row);
    }
    QString outputFolder() const override { return m_form.Text1->text(); }
    void setPointer(int code) override { m_form.setMousePointer(code); }
    void setProgressPosition(double position) override
    {
        m_form.ProgressBar1->setPosition(position);
    }
    void setProgressText(const QString &text) override { m_form.ProgressBar1->setText(text); }

private:
    Form1 &m_form;
};
} // namespace

void Form1::PushButton2_Click()
{
    Guard g(m_dialogs, Location::StartJoining);
    if (g.test(100, [&] { return IsJoining; }))
        return;
    g.step(102, [&] { IsJoining = true; });
    g.step(103, [&] { WaitForLeftoverCleanUp(); });
    WindowJoinHost host(*this);
    RunJoin(host, m_dialogs, {ScratchFolder(), ScratchArchive(), true});
    g.step(168, [&] { IsJoining = false; });
}
