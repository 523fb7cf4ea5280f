/*
 * Default reportFailure: ErrorReportText's text from all three arguments goes to applicationError.
 */
#include "appcore/userdialogs.h"

#include "appcore/guard.h"

UserDialogs::~UserDialogs() = default;

void UserDialogs::reportFailure(const QString &description, const QString &location, int line)
{
    applicationError(ErrorReportText(description, location, line));
}
