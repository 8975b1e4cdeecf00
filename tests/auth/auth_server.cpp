/*
 * Starts the scripted authorization server as a forked child and learns its port from a file the
 * script writes into a temporary folder. Destruction stops and reaps the child. The free helpers
 * do one plain libcurl GET and step the main loop until a test condition holds.
 */
#include "auth/auth_server.h"

#include <curl/curl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/event_loop.h"

namespace {

size_t Append(char* data, size_t size, size_t count, void* user) {
    // Returning fewer bytes than size * count would make libcurl stop the transfer with an error.
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

}  // namespace

TestFolder::TestFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mavo-auth-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place; on failure m_path stays empty and the destructor
    // removes nothing.
    if (::mkdtemp(pattern.data()) != nullptr)
        m_path = pattern;
}

TestFolder::~TestFolder() {
    if (!m_path.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
}

AuthServer::AuthServer(std::vector<std::string> options) {
    const std::string script = std::string(MAVO_SOURCE_DIR) + "/tests/e2e/peers/authserver.py";
    const std::string portFile = m_folder.File("port");
    std::vector<std::string> words = {"/usr/bin/python3", script, "--port-file", portFile};
    words.insert(words.end(), options.begin(), options.end());
    m_pid = ::fork();
    // The child's argv points into its own copy of `words`; execv returns only on failure, and
    // _exit(127) skips the destructors and exit handlers inherited from the parent.
    if (m_pid == 0) {
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // A failed fork leaves m_port 0, so Running() is false and the destructor sends no signal.
    if (m_pid < 0)
        return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 20 ms for up to 10 s; a missing or empty file reads as no number. On timeout
    // m_port stays 0 while the child may still run.
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(portFile);
        int port = 0;
        if (in >> port && port > 0) {
            m_port = port;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

AuthServer::~AuthServer() {
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // After SIGTERM, waitpid with WNOHANG is polled for 5 s; then SIGKILL and a blocking waitpid
    // reap the child.
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string AuthServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::string AuthServer::Get(const std::string& pathAndQuery) const {
    return PlainGet(Url(pathAndQuery)).body;
}

int AuthServer::Count(const std::string& key) const {
    // Parsing without exceptions: a failed GET or a bad body gives a discarded value, so Count
    // returns -1; a key missing from "requests" gives 0.
    auto json = nlohmann::json::parse(Get("/admin/stats"), nullptr, false);
    if (!json.is_object() || !json.contains("requests"))
        return -1;
    return json["requests"].value(key, 0);
}

void AuthServer::Fault(const std::string& path, const std::string& mode, int count) const {
    Get("/admin/fault?path=" + path + "&mode=" + mode + "&count=" + std::to_string(count));
}

PlainReply PlainGet(const std::string& url) {
    PlainReply reply;
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        return reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    // Status and Location are read only after a completed transfer, else status stays 0. Redirects
    // are not followed; REDIRECT_URL tells where one would lead.
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        char* location = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        if (location != nullptr)
            reply.location = location;
    }
    curl_easy_cleanup(curl);
    return reply;
}

bool RunLoopUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is checked before each step, so one that already holds returns true without
    // running the loop.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        mavo::platform::MainLoop().RunOnce(20);
    }
    return true;
}
