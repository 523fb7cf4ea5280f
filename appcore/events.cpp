/*
 * Lets pending window events run during long work: at once, at most every YieldEveryMs
 * milliseconds, or throughout a timed wait. One timer, shared by all callers, marks the last
 * yield, so a direct YieldToEventLoop also puts off the next throttled one.
 */
#include "appcore/events.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>

namespace {
constexpr qint64 YieldEveryMs = 20;

QElapsedTimer &sinceLastYield()
{
    static QElapsedTimer timer;
    return timer;
}
} // namespace

void YieldToEventLoop()
{
    if (!QCoreApplication::instance())
        return;
    QCoreApplication::processEvents();
    sinceLastYield().start();
}

void YieldToEventLoopNowAndThen()
{
    const QElapsedTimer &timer = sinceLastYield();
    if (!timer.isValid() || timer.elapsed() >= YieldEveryMs)
        YieldToEventLoop();
}

void WaitProcessingEvents(int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    // Each round gives events at most 50 ms and sleeps at most 10 ms, so the wait ends close to
    // its deadline; without an application object it only sleeps.
    while (!deadline.hasExpired()) {
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents,
                                            int(qMin<qint64>(deadline.remainingTime(), 50)));
        QThread::msleep(qMin<qint64>(deadline.remainingTime(), 10));
    }
}
