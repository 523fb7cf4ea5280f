#include "appcore/settings.h"

#include "appcore/guard.h"

#include <QCoreApplication>
#include <QSettings>

// The store has the default format: the registry on Windows, a file elsewhere. Tests switch
// it to a file of their own, since the registry has no private place.
QString GetSetting(const QString &key, const QString &defaultValue)
{
    QSettings store(QSettings::defaultFormat(), QSettings::UserScope, QStringLiteral("Verdanix"),
                    QStringLiteral("Tolmarin"));
    const QVariant value = store.value(key);
    return value.isValid() ? value.toString() : defaultValue;
}

bool SettingExists(const QString &key)
{
    QSettings store(QSettings::defaultFormat(), QSettings::UserScope, QStringLiteral("Verdanix"),
                    QStringLiteral("Tolmarin"));
    return store.contains(key);
}

void SaveSetting(const QString &key, const QString &value)
{
    QSettings store(QSettings::defaultFormat(), QSettings::UserScope, QStringLiteral("Verdanix"),
                    QStringLiteral("Tolmarin"));
    store.setValue(key, value);
    store.sync();
    if (store.status() != QSettings::NoError)
        throw Failure(
            QCoreApplication::translate("Settings", "Could not store the setting \"%1\"").arg(key));
}
