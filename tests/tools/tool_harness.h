// Runs build/mavoctl and build/rozediz as child processes inside a private
// temporary folder: registry, profile, runtime folder and HOME all live there,
// so no test touches the real user's files. Every wait is bounded and every
// child is killed and reaped with the fixture.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct ToolResult {
    int status = -1;  // exit status, or -1 when killed
    std::string out;
    std::string err;
};

// A child whose output is collected until it ends.
class ChildProcess {
  public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Start(const std::vector<std::string>& argv, const std::string& input = "");
    // Reads output until the child ends or the time is up (then it is killed).
    ToolResult Wait(std::chrono::milliseconds limit);
    // Reads what the child has written so far, for at most `limit`, until `out`
    // holds `text`; true when it does.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
    const std::string& Out() const { return m_result.out; }
    bool Running() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    void Signal(int signal) const;

  private:
    bool Pump(int timeoutMs);
    void Kill();

    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    ToolResult m_result;
};

class ToolTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // mavoctl with these words; fails the test when it outlives 20 s.
    ToolResult Ctl(const std::vector<std::string>& words, const std::string& input = "");
    // mavoctl init with a profile in the folder; asserts it worked.
    void Init();
    // Starts rozediz (console mode unless `service`) and waits until it
    // answers a status request.
    void StartServer(bool service = false);
    // Quits the server and waits for it to end (killed after 10 s).
    void StopServer();

    std::string Path(const std::string& name) const { return (m_dir / name).string(); }
    std::string ProfileText() const;
    // The raw line "key=value" of `section` in the profile, or none.
    std::optional<std::string> ProfileLine(const std::string& section,
                                           const std::string& key) const;

    std::filesystem::path m_dir;
    std::string m_profile;
    ChildProcess m_server;
};

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
// A loopback port that was free a moment ago (bound to port 0, then released).
int FreePort();
// Whether something accepts TCP connections on 127.0.0.1:port.
bool Accepts(int port);
// Polls `condition` every 50 ms until it holds or `limit` passes.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}
