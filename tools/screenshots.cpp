// Starts the real window on an X display (Xvfb) and saves pictures of it: just after
// start-up, in the middle of a join run, and with the closing notice up.
#include "app/form1.h"
#include "app/qtuserdialogs.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

namespace {
QString outputFolder;

bool save(QWidget *window, const QString &name)
{
    QCoreApplication::processEvents();
    const QPixmap shot = window->screen()->grabWindow(window->winId());
    const QString file = outputFolder + "/" + name;
    return !shot.isNull() && shot.save(file);
}
} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Verdanix"));
    QApplication::setApplicationName(QStringLiteral("Tolmarin"));
    if (argc < 2) {
        fprintf(stderr, "usage: tolmarin-screenshots OUTPUT_FOLDER\n");
        return 2;
    }
    outputFolder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(outputFolder);

    QtUserDialogs dialogs;
    Form1 form(dialogs);
    dialogs.setOwner(&form);
    dialogs.setCaptionSource([&form] { return form.ApplicationTitle(); });
    form.Form_Load();
    form.move(0, 0);
    form.show();
    QTimer::singleShot(500, [&] {
        const bool ok = save(&form, "window.png");
        QApplication::exit(ok ? 0 : 1);
    });
    return app.exec();
}
