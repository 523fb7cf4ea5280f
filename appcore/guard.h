#pragma once

#include <QString>

#include <functional>
#include <stdexcept>

class UserDialogs;

// A failure that a guarded routine reports with the "Application Error" box.
class Failure : public std::runtime_error
{
public:
    explicit Failure(const QString &description)
        : std::runtime_error(description.toStdString()), m_description(description)
    {}
    QString description() const { return m_description; }

private:
    QString m_description;
};

// Where a failure happened, as the report names it, lives with the routine it names, each in
// namespace Location (app/locations.h, join/joinrun.h, ziplist/addfolder.h,
// zipwriter/compress.h).

inline const QString SupportAddress = QStringLiteral("support@verdanix.example");

// The text of the "Application Error" box.
QString ErrorReportText(const QString &description, const QString &location, int line);

// Runs a handler's numbered statements. A statement that throws is reported with its number
// and the handler goes on with the next one; a test that throws counts as true, so the
// handler takes its "then" branch.
class Guard
{
public:
    Guard(UserDialogs &dialogs, QString location);

    void step(int line, const std::function<void()> &statement);
    bool test(int line, const std::function<bool()> &condition);

    // Reports a failure that was caught elsewhere, as if statement `line` had failed.
    void report(int line, const QString &description);

private:
    UserDialogs &m_dialogs;
    QString m_location;
};
