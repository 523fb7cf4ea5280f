// Starts the real window on an X display (Xvfb) and saves pictures of it: just after
// start-up, in the middle of a join run, and with the closing notice up.
#include "app/form1.h"
#include "app/qtuserdialogs.h"
#include "appcore/appfolder.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <cstdio>

namespace {
QString outputFolder;
bool allSaved = true;

void save(QWidget *window, const QString &name)
{
    QCoreApplication::processEvents();
    // The screen's picture of the window's area, so a box over it is taken too.
    const QRect area = window->frameGeometry();
    const QPixmap shot = window->screen()->grabWindow(0, area.x(), area.y(), area.width(),
                                                      area.height());
    const QString file = outputFolder + "/" + name;
    const bool ok = !shot.isNull() && shot.save(file);
    fprintf(stderr, "%s %s\n", ok ? "saved" : "FAILED", qPrintable(file));
    allSaved = allSaved && ok;
}

// Archives to join, in a neutral folder so that no machine path shows in the pictures.
QStringList demoArchives()
{
    const QString folder = QDir::tempPath() + "/Archives";
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    QStringList archives;
    QDirIterator it(ApplicationFolder() + "/Samples", {"*.zip"}, QDir::Files);
    QStringList samples;
    while (it.hasNext())
        samples << it.next();
    samples.sort();
    // Enough rows that the run is caught half way.
    for (int round = 1; round <= 3; ++round)
        for (const QString &sample : samples) {
            const QString copy = folder + QStringLiteral("/%1-%2").arg(round).arg(
                                              QFileInfo(sample).fileName());
            QFile::copy(sample, copy);
            archives << copy;
        }
    return archives;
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

    const QString joinedFolder = QDir::tempPath() + "/Joined/";
    QDir().mkpath(joinedFolder);
    QTimer::singleShot(500, [&] {
        save(&form, "window.png");
        const QStringList archives = demoArchives();
        for (const QString &a : archives)
            form.ListView1->addItemText(a);
        form.Text1->setText(joinedFolder);

        const QString halfWay =
            QStringLiteral("Processing: ") + QFileInfo(archives[archives.size() / 2]).fileName();
        QObject::connect(form.ProgressBar1, &SuiteProgressBar::positionChanged,
                         [&, halfWay, taken = false](double, const QString &text) mutable {
                             if (text == halfWay && !taken)
                                 save(&form, "window-joining.png");
                             taken = taken || text == halfWay;
                         });
        // The closing notice is modal: picture it, then close it as a person would.
        auto *poll = new QTimer(&form);
        QObject::connect(poll, &QTimer::timeout, [&, poll] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                poll->stop();
                QTimer::singleShot(300, [&, box] {
                    save(&form, "window-done.png");
                    box->accept();
                });
            }
        });
        poll->start(100);
        form.PushButton2->click();
        QApplication::exit(allSaved ? 0 : 1);
    });
    return app.exec();
}
