// A control window with its own window thread for tests: records every
// callback and answers with a chosen result.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/control_channel.h"
#include "platform/event_loop.h"

namespace control_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// hasPair and hasBytes tell which of the fields after them OnCall filled. When data is null, both
// stay false.
struct Call {
    uint32_t code;
    int32_t value;
    bool hasPair;
    intptr_t wParam, lParam;
    std::string bytes;
    bool hasBytes;
};

// One side of the channel with its own window thread; records every callback.
class Window {
  public:
    // The channel keeps a reference to m_loop, which must be built first. It is, because m_loop is
    // declared before m_channel.
    explicit Window(bool serverSide)
        : m_channel(
              serverSide,
              [this](uint32_t code, int32_t value, const void* data) {
                  return OnCall(code, value, data);
              },
              m_loop) {}
    ~Window() { Stop(); }

    // The loop thread starts only if the channel was created, so Stop and the destructor do
    // nothing after a failed Start.
    bool Start() {
        if (!m_channel.Create())
            return false;
        m_thread = std::thread([this] {
            m_loop.Run();
            // This is set only after Run returns, which WaitEnded uses to see the loop end,
            // whether Stop or the channel ended it.
            m_ended = true;
        });
        return true;
    }
    void Stop() {
        // A thread that was never started or was already joined is skipped, so the destructor can
        // follow an explicit Stop.
        if (!m_thread.joinable())
            return;
        m_loop.Stop();
        m_thread.join();
    }
    bool WaitEnded(std::chrono::milliseconds limit) {
        for (auto end = Clock::now() + limit; Clock::now() < end && !m_ended;)
            std::this_thread::sleep_for(5ms);
        return m_ended;
    }
    // When the time limit passes, the calls seen so far are returned, possibly fewer than count.
    std::vector<Call> WaitCalls(size_t count, std::chrono::milliseconds limit = 2s) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_for(lock, limit, [&] { return m_calls.size() >= count; });
        return m_calls;
    }
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_calls;
    }

    CControlChannel& Channel() { return m_channel; }
    // Runs on the window thread inside the callback.
    std::function<void(uint32_t code)> m_onCall;
    // This is atomic because the test thread sets it while the window thread reads it in OnCall.
    std::atomic<int32_t> m_nResult{77};
    std::thread::id m_callbackThread;

  private:
    int32_t OnCall(uint32_t code, int32_t value, const void* data) {
        Call call{code, value, false, 0, 0, {}, false};
        // For these three codes, data points to value bytes of text. For any other code, data is
        // read as a ControlPair.
        bool record = code == CC_STATUS || code == CC_ERROR_TEXT || code == CC_QUESTION;
        if (data && record) {
            call.hasBytes = true;
            call.bytes.assign(static_cast<const char*>(data), size_t(value));
        } else if (data) {
            const auto* pair = static_cast<const ControlPair*>(data);
            call.hasPair = true;
            call.wParam = pair->wParam;
            call.lParam = pair->lParam;
        }
        m_callbackThread = std::this_thread::get_id();
        // m_onCall runs before the call is recorded, so WaitCalls does not return until it has
        // finished.
        if (m_onCall)
            m_onCall(code);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_calls.push_back(call);
        }
        // Waiters are woken only after the lock is released.
        m_changed.notify_all();
        return m_nResult;
    }

    mavo::platform::EventLoop m_loop;
    CControlChannel m_channel;
    std::thread m_thread;
    std::atomic<bool> m_ended{false};
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Call> m_calls;
};

}  // namespace control_test
