// The scripted authorization server (tests/e2e/peers/authserver.py) as a
// child of the test, on a loopback port the kernel chose; it is stopped and
// reaped with the object. Also a temporary folder for token files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class TestFolder {
  public:
    TestFolder();
    ~TestFolder();
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;
    std::string File(const std::string& name) const { return (m_path / name).string(); }

  private:
    std::filesystem::path m_path;
};

class AuthServer {
  public:
    // Extra command-line words, e.g. {"--token-lifetime", "2"}.
    explicit AuthServer(std::vector<std::string> options = {});
    ~AuthServer();
    AuthServer(const AuthServer&) = delete;
    AuthServer& operator=(const AuthServer&) = delete;

    bool Running() const { return m_port > 0; }
    int Port() const { return m_port; }
    std::string Url(const std::string& path) const;
    // A GET of a control endpoint (path with query); the body, empty on failure.
    std::string Get(const std::string& pathAndQuery) const;
    // How many requests `key` ("POST /token refresh_token") got so far.
    int Count(const std::string& key) const;
    void Fault(const std::string& path, const std::string& mode, int count = 1) const;

  private:
    TestFolder m_folder;
    pid_t m_pid = -1;
    int m_port = 0;
};

// A GET that does not follow redirects: the status, the Location header and
// the body.
struct PlainReply {
    long status = 0;
    std::string location;
    std::string body;
};
PlainReply PlainGet(const std::string& url);

// Polls `condition` while running the main loop, until it holds or `limit` passes.
bool RunLoopUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);
