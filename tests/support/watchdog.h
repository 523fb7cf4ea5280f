#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

// Ends the test program with a message when the work it guards runs past a bound: work that
// loops for ever would otherwise hang the suite instead of failing. Keep the bound generous;
// it catches a loop, not slowness.
class Watchdog
{
public:
    Watchdog(std::chrono::seconds bound, std::string what)
        : m_thread([this, bound, what = std::move(what)] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_ended.wait_for(lock, bound, [this] { return m_done; })) {
                  std::fprintf(stderr, "%s did not end within %lld s\n", what.c_str(),
                               static_cast<long long>(bound.count()));
                  std::fflush(stderr);
                  std::_Exit(1);
              }
          })
    {}
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_ended.notify_all();
        m_thread.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_ended;
    bool m_done = false;
    std::thread m_thread; // last: it starts once the rest is ready
};
