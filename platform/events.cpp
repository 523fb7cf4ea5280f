/*
 * Lets long work keep handling Qt events, or simply wait when no application object exists.
 */
#include "platform/events.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

void YieldToEventLoop()
{
    if (QCoreApplication::instance())
        QCoreApplication::processEvents();
}

void WaitProcessingEvents(int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    while (!deadline.hasExpired()) {
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents,
                                            int(qMin<qint64>(deadline.remainingTime(), 50)));
        // The sleep of at most 10 ms keeps the loop from spinning while no events are pending.
        QThread::msleep(qMin<qint64>(deadline.remainingTime(), 10));
    }
}
