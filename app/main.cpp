/*
 * Pins the local time zone and creates the application with its organization, application and
 * desktop-file names. It then links the dialogs to the window as parent and caption source.
 * Form_Load runs, and only then is the window centred on the available screen area and shown.
 */
#include "app/form1.h"
#include "app/qtuserdialogs.h"
#include "platform/timezone.h"

#include <QApplication>
#include <QScreen>

int main(int argc, char **argv)
{
    PinLocalTimeZone();
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Verdanix"));
    QApplication::setApplicationName(QStringLiteral("Tolmarin"));
    QApplication::setDesktopFileName(QStringLiteral("com.verdanix.Tolmarin"));

    QtUserDialogs dialogs;
    Form1 form(dialogs);
    dialogs.setOwner(&form);
    dialogs.setCaptionSource([&form] { return form.ApplicationTitle(); });
    form.Form_Load();
    const QRect screen = form.screen()->availableGeometry();
    form.move(screen.center() - form.rect().center());
    form.show();
    return app.exec();
}
