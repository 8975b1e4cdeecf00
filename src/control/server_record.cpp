/*
 * Keeps a line-based text file beside the registry that names a server process, its control
 * endpoint, whether it listens, its ports and the ports that failed. FormatServerRecord writes one
 * "word value" line per field, and ParseServerRecord reads the lines back in any order and skips
 * unknown ones. The write, read and remove helpers all take the path from ServerRecordPath and do
 * nothing when it is empty. Readers accept a record only while its process exists, and a process
 * deletes the file only when it names its own pid.
 */
#include "control/server_record.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/atomic_file.h"
#include "platform/registry.h"
#include "util/text.h"

namespace {

constexpr std::string_view kRecordName = "rozediz.run";

bool ProcessAlive(pid_t pid) {
    // Signal 0 only probes. EPERM means the process exists but cannot be signalled, so it still
    // counts as alive. Pids of 0 or less would address process groups.
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

// The text after "word " on a line that starts so.
std::optional<std::string_view> After(std::string_view line, std::string_view word) {
    // "pid 42" yields "42", while "pid" and "pidx 1" yield nothing. "pid " yields an empty value.
    if (line.size() <= word.size() || line.substr(0, word.size()) != word ||
        line[word.size()] != ' ')
        return std::nullopt;
    return line.substr(word.size() + 1);
}

}  // namespace

std::string ServerRecordPath() {
    std::string registry = mavo::platform::RegistryPath();
    if (registry.empty())
        return {};
    return (std::filesystem::path(registry).parent_path() / kRecordName).string();
}

std::string FormatServerRecord(const CServerRecord& record) {
    std::string text = "pid " + std::to_string(record.pid) + "\n";
    text += "control " + record.control + "\n";
    text += std::string("listening ") + (record.listening ? "yes" : "no") + "\n";
    for (int32_t port : record.ports)
        text += "port " + std::to_string(port) + "\n";
    for (const auto& [port, reason] : record.failures)
        text += "failed " + std::to_string(port) + " " + reason + "\n";
    return text;
}

std::optional<CServerRecord> ParseServerRecord(std::string_view text) {
    CServerRecord record;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // On a last line without a newline, end is npos, so the whole remainder is taken and
        // removed, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (auto pid = After(line, "pid")) {
            record.pid = static_cast<pid_t>(TextToInt(*pid));
        } else if (auto control = After(line, "control")) {
            record.control = std::string(*control);
        } else if (auto listening = After(line, "listening")) {
            record.listening = *listening == "yes";
        } else if (auto port = After(line, "port")) {
            record.ports.push_back(TextToInt(*port));
        } else if (auto failed = After(line, "failed")) {
            // Only the first space splits the value: "110 address in use" gives port 110 and
            // reason "address in use". Without a space, the reason is empty.
            size_t space = failed->find(' ');
            std::string_view reason =
                space == std::string_view::npos ? std::string_view() : failed->substr(space + 1);
            record.failures.emplace_back(TextToInt(failed->substr(0, space)), std::string(reason));
        }
    }
    // A repeated pid, control or listening line keeps its last value, while port and failed lines
    // accumulate.
    if (record.pid <= 0 || record.control.empty())
        return std::nullopt;
    return record;
}

bool WriteServerRecord(const CServerRecord& record) {
    std::string path = ServerRecordPath();
    return !path.empty() && mavo::platform::ReplaceFile(path, FormatServerRecord(record), 0600);
}

std::optional<CServerRecord> ReadLiveServerRecord() {
    std::string path = ServerRecordPath();
    std::string text;
    if (path.empty() ||
        mavo::platform::ReadWholeFile(path, text) != mavo::platform::ReadStatus::kOk)
        return std::nullopt;
    std::optional<CServerRecord> record = ParseServerRecord(text);
    // A record left by a process that has exited reads as none, but its file stays in place.
    if (!record || !ProcessAlive(record->pid))
        return std::nullopt;
    return record;
}

void RemoveOwnServerRecord() {
    std::string path = ServerRecordPath();
    std::string text;
    if (path.empty() ||
        mavo::platform::ReadWholeFile(path, text) != mavo::platform::ReadStatus::kOk)
        return;
    std::optional<CServerRecord> record = ParseServerRecord(text);
    // The pid check stops this process from deleting a record that another server wrote later.
    if (record && record->pid == getpid())
        unlink(path.c_str());
}
