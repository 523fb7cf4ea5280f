#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <thread>

// Removes, on a thread of its own, what a run that was cut short left in the scratch folder
// (see RemoveLeftovers), so that the next start of the program finds the folder emptied
// without anyone waiting for it. It holds the scratch folder's lock meanwhile, as a run does,
// and leaves alone a folder that another copy of the program is joining in.
class LeftoverCleanUp
{
public:
    LeftoverCleanUp() = default;
    LeftoverCleanUp(const LeftoverCleanUp &) = delete;
    LeftoverCleanUp &operator=(const LeftoverCleanUp &) = delete;
    // Asks the thread to stop after its current batch and waits for it; the rest is removed
    // by the next run or the next start.
    ~LeftoverCleanUp();

    // Starts the clean-up of `scratchFolder` when it carries the mark; does nothing else.
    void start(const QString &scratchFolder);
    bool running() const { return !m_done; }
    // Waits for the clean-up to end; `serve` runs every few milliseconds meanwhile.
    void wait(const std::function<void()> &serve);

    // For tests: runs on the clean-up's thread before each batch of files it removes.
    static void setBatchHook(std::function<void()> hook);

private:
    void finish();

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{true};
};
