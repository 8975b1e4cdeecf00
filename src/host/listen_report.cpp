/*
 * After each change of the listener set, makes one event line, the service manager's status text
 * and the server record for control clients, all from one walk over the open listeners. The status
 * is kept in g_strStatus, so ListenStatus can later hand it to the READY notification. Three
 * states are told apart: stopped, up with no open port, and up on one or more ports.
 */
#include "host/listen_report.h"

#include <unistd.h>

#include "control/control_channel.h"
#include "control/server_record.h"
#include "core/server_core.h"
#include "host/event_report.h"
#include "net/server_list.h"
#include "platform/service_notify.h"

namespace {

std::string g_strStatus = "Running";
// The record could not be written once: said once, not at every reload.
bool g_bRecordWarned = false;

// Every protocol number other than 0 and 1 shows as "relay".
std::string ProtocolWord(int32_t protocol) {
    switch (protocol) {
        case 0:
            return "smtp";
        case 1:
            return "pop3";
        default:
            return "relay";
    }
}

}  // namespace

void ReportListeners(const CListenerSet& listeners) {
    CServerRecord record;
    record.pid = getpid();
    if (CServerCore* core = FindServerCore())
        record.control = core->Channel().OwnEndpointPath();
    record.listening = listeners.HasListeners();

    std::string line;
    std::string ports;
    if (const CListenerSet::ListenerMap* open = listeners.Listeners()) {
        // Each open port goes into the record and into the event line, with its protocol and entry
        // name when the socket has an entry. The bare list of ports feeds the status text.
        for (const auto& [port, socket] : *open) {
            record.ports.push_back(port);
            line += line.empty() ? "listening on port " : ", port ";
            line += std::to_string(port);
            if (const CServerEntry* entry = socket->m_pEntry)
                line += " (" + ProtocolWord(entry->m_nProtocol) + ", " + entry->DisplayName() + ")";
            ports += (ports.empty() ? "" : ", ") + std::to_string(port);
        }
    }
    // Failures of the last opening count only while the listeners are up.
    std::vector<CListenFailure> failed;
    if (record.listening)
        failed = listeners.Failures();
    for (const CListenFailure& failure : failed)
        record.failures.emplace_back(failure.port, failure.reason);
    const std::string failures = ListenFailureText(failed);

    if (!record.listening) {
        line = "not listening (stopped; 'mavoctl start' opens the ports)";
        g_strStatus = "Stopped: not listening";
    } else if (record.ports.empty()) {
        const CServerList* servers = GetServerList();
        // With no failures and no configured server, the empty port list is put down to
        // configuration. Otherwise the failures text becomes the status, and that text may be
        // empty.
        const bool none = failures.empty() && (!servers || servers->GetCount() == 0);
        line = none ? "not listening: no servers are configured (add one with 'mavoctl server "
                      "add')"
                    : "not listening on any port";
        g_strStatus =
            "Not listening: " + (none ? std::string("no servers are configured") : failures);
    } else {
        g_strStatus = "Listening on " + std::string(record.ports.size() > 1 ? "ports " : "port ") +
                      ports + (failures.empty() ? "" : "; " + failures);
    }
    // Only the case of being up with no open port is a warning; being stopped is an ordinary
    // state.
    ReportEvent(record.ports.empty() && record.listening ? EventLevel::kWarning : EventLevel::kInfo,
                line);
    mavo::platform::NotifyServiceManager("STATUS=" + g_strStatus);
    // The record is still written on every report; only the warning is limited to the first
    // failure.
    if (!WriteServerRecord(record) && !g_bRecordWarned) {
        g_bRecordWarned = true;
        ReportEvent(EventLevel::kWarning, "cannot write " + ServerRecordPath() +
                                              ": mavoctl finds this server only in its own "
                                              "runtime folder");
    }
}

std::string ListenStatus() {
    return g_strStatus;
}
