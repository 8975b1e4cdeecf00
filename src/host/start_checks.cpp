#include "host/start_checks.h"

#include "control/control_channel.h"
#include "control/server_record.h"
#include "platform/control_transport.h"

namespace {

std::string AlreadyRunning(pid_t pid, const std::string& path) {
    return "already running (" + (pid > 0 ? "pid " + std::to_string(pid) + ", " : std::string()) +
           "control socket " + path + ")";
}

}  // namespace

std::string ControlChannelProblem(const CControlChannel& channel) {
    const std::string& path = channel.OwnEndpointPath();
    if (path.empty())
        return "cannot serve the control socket";  // bound, but the loop would not watch it
    if (channel.EndpointOwner() > 0 || channel.CreateError().empty())
        return AlreadyRunning(channel.EndpointOwner(), path);
    return "cannot make the control socket " + path + ": " + channel.CreateError();
}

std::string OtherServerProblem() {
    std::optional<CServerRecord> record = ReadLiveServerRecord();
    if (!record)
        return {};
    // Only a live endpoint owned by the recorded process counts: the pid may
    // have been reused since.
    if (mavo::platform::EndpointOwnerPid(record->control) != record->pid)
        return {};
    return AlreadyRunning(record->pid, record->control);
}
