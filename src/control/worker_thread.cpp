#include "control/worker_thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>

CWorkerThread::~CWorkerThread() {
    // A derived class joins first; this only guards against a thread left running.
    Join();
}

bool CWorkerThread::Start(int priority) {
    if (m_thread.joinable())
        return false;
    try {
        m_thread = std::thread([this, priority] {
            if (priority < 0) {
                // Below normal: one step nicer than the rest of the process (best effort).
                pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
                int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
                setpriority(PRIO_PROCESS, static_cast<id_t>(tid), current - priority);
            }
            m_nExitCode = Run();
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void CWorkerThread::Join() {
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}
