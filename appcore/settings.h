#pragma once

#include <QString>

// The per-user settings store: application "Verdanix", section "Tolmarin". Values are text.
// A missing key reads as the given default; a key stored as empty text reads as empty.
QString GetSetting(const QString &key, const QString &defaultValue = QString());

// True when the key exists in the store (an empty value counts).
bool SettingExists(const QString &key);

// Creates or replaces the key. Throws Failure when the store refuses the write.
void SaveSetting(const QString &key, const QString &value);
