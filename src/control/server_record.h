// What a running server tells its control clients beyond the control channel:
// a small file beside the registry ("rozediz.run") naming its process, its
// control endpoint and the ports it listens on or could not open. Control
// clients read it to find the server whatever runtime folder it chose, and to
// learn which ports a reload failed to open and why.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct CServerRecord {
    pid_t pid = 0;
    // Full path of the server's control endpoint.
    std::string control;
    // False while the server is stopped (run state 0).
    bool listening = false;
    std::vector<int32_t> ports;
    // Ports that could not be opened, with the reason.
    std::vector<std::pair<int32_t, std::string>> failures;
};

// Beside the registry file; empty when there is no registry path.
std::string ServerRecordPath();

std::string FormatServerRecord(const CServerRecord& record);
// None for text that names no process and no endpoint.
std::optional<CServerRecord> ParseServerRecord(std::string_view text);

// Replaces the record (atomically); false when it cannot be written.
bool WriteServerRecord(const CServerRecord& record);
// The record, if there is one and its process still runs.
std::optional<CServerRecord> ReadLiveServerRecord();
// Removes the record if it names this process.
void RemoveOwnServerRecord();
