/*
 * Runs RemoveLeftovers for a marked scratch folder on one background thread. start launches it
 * under the folder's lock file, wait polls the atomic done flag while calling `serve`, and finish
 * joins the thread. The destructor sets the stop flag first, so the thread quits between batches.
 */
#include "join/leftovers.h"

#include "join/scratch.h"

#include <QLockFile>

#include <chrono>

namespace {
std::function<void()> &batchHook()
{
    static std::function<void()> hook;
    return hook;
}
} // namespace

void LeftoverCleanUp::setBatchHook(std::function<void()> hook)
{
    batchHook() = std::move(hook);
}

LeftoverCleanUp::~LeftoverCleanUp()
{
    m_stop = true;
    finish();
}

void LeftoverCleanUp::start(const QString &scratchFolder)
{
    finish();
    if (!IsMarkedScratchFolder(scratchFolder))
        return;
    m_stop = false;
    m_done = false;
    // The hook is copied into the thread, so a later setBatchHook does not change a clean-up
    // already running.
    const std::function<void()> hook = batchHook();
    m_thread = std::thread([this, scratchFolder, hook] {
        // A run of another copy of the program may be filling the folder right now.
        QLockFile lock(scratchFolder + QStringLiteral(".lock"));
        lock.setStaleLockTime(0);
        // The removal runs when the lock is taken, or when locking failed for some reason other
        // than the lock being held. Only a lock held elsewhere makes it leave the folder
        // untouched.
        if (lock.tryLock(0) || lock.error() != QLockFile::LockFailedError)
            RemoveLeftovers(scratchFolder, m_stop, hook);
        lock.unlock();
        m_done = true;
    });
}

void LeftoverCleanUp::wait(const std::function<void()> &serve)
{
    while (!m_done) {
        if (serve)
            serve();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    finish();
}

void LeftoverCleanUp::finish()
{
    if (m_thread.joinable())
        m_thread.join();
    m_done = true;
}
