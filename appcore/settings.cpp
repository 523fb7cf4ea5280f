#include "appcore/settings.h"

#include "appcore/guard.h"

#include <QCoreApplication>
#include <QSettings>

QString GetSetting(const QString &key, const QString &defaultValue)
{
    QSettings store(QStringLiteral("Verdanix"), QStringLiteral("Tolmarin"));
    const QVariant value = store.value(key);
    return value.isValid() ? value.toString() : defaultValue;
}

bool SettingExists(const QString &key)
{
    QSettings store(QStringLiteral("Verdanix"), QStringLiteral("Tolmarin"));
    return store.contains(key);
}

void SaveSetting(const QString &key, const QString &value)
{
    QSettings store(QStringLiteral("Verdanix"), QStringLiteral("Tolmarin"));
    store.setValue(key, value);
    store.sync();
    if (store.status() != QSettings::NoError)
        throw Failure(
            QCoreApplication::translate("Settings", "Could not store the setting \"%1\"").arg(key));
}
