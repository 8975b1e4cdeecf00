// A thread running one object's Run().
#pragma once

#include <thread>

class CWorkerThread {
  public:
    CWorkerThread() = default;
    virtual ~CWorkerThread();
    CWorkerThread(const CWorkerThread&) = delete;
    CWorkerThread& operator=(const CWorkerThread&) = delete;

    // The thread's body; its result is the thread's exit code.
    virtual int Run() = 0;

    // Starts the thread; priority < 0 lowers it (best effort). False when no
    // thread could be made.
    bool Start(int priority);
    // Waits for the thread to end. A derived class must make Run() return
    // first and join before any of its members go.
    void Join();
    bool IsRunning() const { return m_thread.joinable(); }
    int ExitCode() const { return m_nExitCode; }

  private:
    std::thread m_thread;
    int m_nExitCode = 0;
};
