// A private registry, profile, runtime folder and event log for a server under
// test, so no test touches the real user's files.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace server_test {

// Owns one private temporary folder and points the server's environment variables at files inside
// it. The constructor sets them up and the destructor removes them, so each test gets a fresh
// folder.
class ServerSetup {
  public:
    ServerSetup() {
        // mkdtemp replaces the trailing XXXXXX in place, which is why the writable buffer of the
        // string is passed.
        std::string pattern = (std::filesystem::temp_directory_path() / "mavo-srv-XXXXXX").string();
        // On failure m_dir stays empty: File then yields bare relative names, and the destructor
        // removes nothing.
        if (mkdtemp(pattern.data()) != nullptr)
            m_dir = pattern;
        // Overwrite is 1, so values inherited from the test runner are replaced; the files need
        // not exist yet.
        setenv("MAVO_REGISTRY", File("registry.ini").c_str(), 1);
        setenv("MAVO_RUNTIME_DIR", File("rt").c_str(), 1);
        setenv("MAVO_EVENT_LOG", File("events.log").c_str(), 1);
        setenv("HOME", m_dir.c_str(), 1);
        // Cleared so the server under test sees none of these from the test runner's own
        // environment.
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("NOTIFY_SOCKET");
        unsetenv("INVOCATION_ID");
    }
    ~ServerSetup() {
        // Only the three variables set above are unset here; HOME is not restored.
        for (const char* name : {"MAVO_REGISTRY", "MAVO_RUNTIME_DIR", "MAVO_EVENT_LOG"})
            unsetenv(name);
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir);
    }
    // Not copyable, so two objects never remove the same folder.
    ServerSetup(const ServerSetup&) = delete;
    ServerSetup& operator=(const ServerSetup&) = delete;

    std::string File(const std::string& name) const { return (m_dir / name).string(); }
    std::string Endpoint() const { return File("rt/RozeDizCntlWnd"); }

    void WriteRegistry(const std::string& version = "1") const {
        ASSERT_TRUE(mavo::platform::SaveValue("", "StoreVersion", version));
        ASSERT_TRUE(mavo::platform::SaveValue("", "ProfilePath", File("profile.ini")));
    }
    // [Common] and [default] sections; server items in "Server%d" order.
    void WriteProfile(const std::vector<std::string>& common,
                      const std::vector<std::string>& servers,
                      const std::vector<std::string>& schema = {}) const {
        // The profile is built in this order: [Common] lines, then [default] with ServersCount,
        // then ServerN entries, then schema lines. For example, servers {"a","b"} give
        // ServersCount=2, Server0=a and Server1=b.
        std::ostringstream text;
        text << "[Common]\n";
        for (const std::string& line : common)
            text << line << "\n";
        text << "[default]\nServersCount=" << servers.size() << "\n";
        for (size_t i = 0; i < servers.size(); ++i)
            text << "Server" << i << "=" << servers[i] << "\n";
        for (const std::string& line : schema)
            text << line << "\n";
        // Truncates, so each call replaces the whole profile.
        std::ofstream(File("profile.ini"), std::ios::binary | std::ios::trunc) << text.str();
    }
    // A missing file reads as an empty string.
    std::string Read(const std::string& name) const {
        std::ifstream in(File(name), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

  private:
    std::filesystem::path m_dir;
};

// A loopback port nobody listens on right now (the kernel's choice).
inline int FreePort() {
    // Binding to port 0 lets the kernel pick a port, which is released at close. Another process
    // may take it before the caller binds, and a failed bind returns -1.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// One stored server: local port, server port, protocol, host, name.
inline std::string ServerItem(int localPort, int serverPort, int protocol,
                              const std::string& name = "") {
    // The fields are joined by a separator byte and the host is always 127.0.0.1. For example,
    // ServerItem(1100, 110, 1) ends with the separator and an empty name.
    return std::to_string(localPort) + "\x87" + std::to_string(serverPort) + "\x87" +
           std::to_string(protocol) + "\x87" + "127.0.0.1" + "\x87" + name;
}

// Whether something listens on the port (on any address). Probed by binding,
// so the server under test sees no connection.
inline bool Listening(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // SO_REUSEADDR lets the probe bind past leftover closed connections, so only a live holder of
    // the port makes bind fail.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool taken =
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

// The five integers of a status record.
inline std::vector<int32_t> StatusFields(const std::string& record) {
    // Reads each 4-byte group little-endian, so the bytes 01 00 00 00 give 1 and FF FF FF FF gives
    // -1. A 20-byte record yields five fields, and 1 to 3 trailing bytes are ignored.
    std::vector<int32_t> fields;
    for (size_t at = 0; at + 4 <= record.size(); at += 4) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= uint32_t(uint8_t(record[at + i])) << (8 * i);
        fields.push_back(int32_t(v));
    }
    return fields;
}

}  // namespace server_test
