/*
 * Formats a failure's description, place and line into report text and passes it to
 * applicationError.
 */
#include "platform/userdialogs.h"

#include "platform/guard.h"

UserDialogs::~UserDialogs() = default;

void UserDialogs::reportFailure(const QString &description, const QString &location, int line)
{
    applicationError(ErrorReportText(description, location, line));
}
