/*
 * Finds the folder of the running server's control socket by asking each candidate folder whether
 * a process owns the endpoint there, and keeps the answer in g_location for the rest of the
 * process. Look tries the folder of the live record's control path first, then the candidate
 * folders that are not already listed. The first folder that answers becomes the control
 * transport's folder. LocateServer reuses the kept answer and RelocateServer replaces it.
 */
#include "tools/server_locator.h"

#include <filesystem>

#include "control/control_channel.h"
#include "platform/control_transport.h"

namespace {

std::optional<CServerLocation> g_location;

bool Answers(const std::string& dir) {
    // An owner pid of zero or less counts as no server, even when a socket file is there.
    return mavo::platform::EndpointOwnerPid(dir + "/" + std::string(kServerWindowClass)) > 0;
}

CServerLocation Look() {
    // The environment's own choice, not one made by an earlier look.
    mavo::platform::UseControlRuntimeDir("");
    CServerLocation location;
    std::optional<CServerRecord> record = ReadLiveServerRecord();
    std::vector<std::string> dirs;
    if (record)
        dirs.push_back(std::filesystem::path(record->control).parent_path().string());
    for (std::string& dir : mavo::platform::CandidateRuntimeDirs()) {
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end())
            dirs.push_back(std::move(dir));
    }
    for (const std::string& dir : dirs) {
        location.looked.push_back(dir);
        if (!Answers(dir))
            continue;
        location.found = true;
        location.dir = dir;
        // The record is kept only when its control path is exactly the socket found, so failures
        // read from it belong to the server that answered.
        if (record && record->control == dir + "/" + std::string(kServerWindowClass))
            location.record = record;
        mavo::platform::UseControlRuntimeDir(dir);
        break;
    }
    return location;
}

}  // namespace

const CServerLocation& LocateServer() {
    if (!g_location)
        g_location = Look();
    return *g_location;
}

const CServerLocation& RelocateServer() {
    g_location = Look();
    return *g_location;
}

std::string NoServerText() {
    const CServerLocation& location = LocateServer();
    std::string dirs;
    // Joins the folders with ", " and leaves no trailing separator, e.g. looked {A, B} gives "A,
    // B".
    for (const std::string& dir : location.looked)
        dirs += (dirs.empty() ? "" : ", ") + dir;
    return "no server is running (looked for its control socket " +
           std::string(kServerWindowClass) + " in " + dirs + ")";
}

std::string ListenFailuresOfServer() {
    // Looks again instead of using the kept answer, so the record is the one on disk now, not the
    // one from the first look.
    const CServerLocation& location = RelocateServer();
    if (!location.record)
        return {};
    std::string text;
    for (const auto& [port, reason] : location.record->failures) {
        text += text.empty() ? "cannot listen on port " : "; port ";
        text += std::to_string(port) + ": " + reason;
    }
    return text;
}
