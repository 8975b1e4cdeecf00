// Commands that drive a running server through the control channel.
#include <iostream>

#include "platform/event_loop.h"
#include "platform/signals.h"
#include "platform/timer.h"
#include "tools/commands.h"
#include "tools/control_client.h"
#include "tools/output.h"
#include "tools/prompt.h"
#include "tools/server_locator.h"

namespace {

// Field names follow the record's members one for one, the size field included.
std::string StatusJson(const CStatusRecord& status) {
    return CJsonObject()
        .Add("size", status.m_nSize)
        .Add("state", status.m_nState)
        .Add("default_smtp", status.m_nDefaultSmtp)
        .Add("default_pop3", status.m_nDefaultPop3)
        .Add("enabled", status.m_nEnabled)
        .Text();
}

void PrintStatus(const CStatusRecord& status, bool json) {
    if (json) {
        std::cout << StatusJson(status) << '\n';
        return;
    }
    // enabled is printed with StateName as well, as a state code of the same kind.
    std::cout << "state         " << status.m_nState << " (" << StateName(status.m_nState) << ")\n"
              << "default smtp  " << status.m_nDefaultSmtp << '\n'
              << "default pop3  " << status.m_nDefaultPop3 << '\n'
              << "enabled       " << status.m_nEnabled << " (" << StateName(status.m_nEnabled)
              << ")\n";
    // What the record beside the registry adds: the ports and the process.
    const CServerLocation& location = RelocateServer();
    // With no record beside the registry, only the four fields above are printed.
    if (!location.record)
        return;
    const CServerRecord& record = *location.record;
    std::string ports;
    for (int32_t port : record.ports)
        ports += (ports.empty() ? "" : ", ") + std::to_string(port);
    std::cout << "listening     "
              << (!record.listening ? "no (stopped)"
                  : ports.empty()   ? "on no port"
                                    : ports)
              << '\n';
    for (const auto& [port, reason] : record.failures)
        std::cout << "cannot listen " << port << ": " << reason << '\n';
    std::cout << "process       " << record.pid << " (control socket " << record.control << ")\n";
}

// No --answer means ask on the terminal; any word other than yes or no is a usage error, thrown
// before the server is contacted.
CControlClient::Answer ParseAnswer(const CArgs& args) {
    auto answer = args.Value("answer");
    if (!answer) {
        return CControlClient::Answer::kAsk;
    }
    if (*answer == "yes") {
        return CControlClient::Answer::kYes;
    }
    if (*answer == "no") {
        return CControlClient::Answer::kNo;
    }
    throw CUsageError("--answer takes yes or no, not '" + *answer + "'");
}

int NoServer() {
    std::cerr << "mavoctl: " << NoServerText() << '\n';
    return kExitNoServer;
}

}  // namespace

CControlRequest ParseControlRequest(std::string_view name, CArgs& args) {
    if (name == "start") {
        return {CC_START};
    }
    if (name == "stop") {
        return {CC_STOP};
    }
    if (name == "reload") {
        return {CC_RELOAD};
    }
    if (name == "quit") {
        return {CC_QUIT};
    }
    if (name == "state") {
        // The state word must be 0 to 3 and becomes wParam; anything out of range is a usage
        // error.
        return {CC_SET_STATE,
                static_cast<uintptr_t>(ParseNumber(args.Next("state (0-3)"), 0, 3, "the state"))};
    }
    if (name == "default") {
        std::string slot = args.Next("smtp or pop3");
        // smtp maps to wParam 0 and pop3 to 1, while 2 marks an unknown word, rejected next.
        // "enabled" below uses the same CC_SET_OPTION code with wParam 2, so wParam picks which
        // option lParam sets.
        uintptr_t index = slot == "smtp" ? 0 : slot == "pop3" ? 1 : 2;
        if (index == 2) {
            throw CUsageError("default takes smtp or pop3, not '" + slot + "'");
        }
        int32_t position = ParseNumber(args.Next("server index"), 0, INT32_MAX, "the index");
        return {CC_SET_OPTION, index, position};
    }
    if (name == "enabled") {
        // Option slot 2 takes the run state 0 to 2 in lParam.
        return {CC_SET_OPTION, 2, ParseNumber(args.Next("run state (0-2)"), 0, 2, "the state")};
    }
    if (name == "toggle") {
        std::string option = args.Next("pop-cycle or auto-select");
        if (option == "pop-cycle") {
            return {CC_TOGGLE_POP_CYCLE};
        }
        if (option == "auto-select") {
            return {CC_TOGGLE_AUTO_SELECT};
        }
        throw CUsageError("toggle takes pop-cycle or auto-select, not '" + option + "'");
    }
    if (name == "status") {
        return {CC_STATUS};
    }
    throw CUsageError("unknown control command '" + std::string(name) + "'");
}

// Commands that open the listeners fail when some port stayed closed.
bool OpensListeners(const CControlRequest& command) {
    // Start, reload, and setting state 1 or 2 (the two running states in StateName) open
    // listeners; stop, quit and states 0 or 3 do not.
    return command.code == CC_START || command.code == CC_RELOAD ||
           (command.code == CC_SET_STATE && (command.wParam == 1 || command.wParam == 2));
}

namespace {

// Ends the event loop on a signal or after a time.
class CLoopStopper {
  public:
    explicit CLoopStopper(mavo::platform::EventLoop& loop) : m_loop(loop), m_timer(loop) {
        // A signal reported by the watch stops the loop, so the event loop's Run returns instead
        // of the process being killed mid-output.
        m_signals.Start(loop, [this](int) { m_loop.Stop(); });
    }

    void StopAfter(int seconds) {
        // Seconds become milliseconds: --timeout 30 arms 30000.
        m_timer.Arm(seconds * 1000, [this] { m_loop.Stop(); });
    }

  private:
    mavo::platform::EventLoop& m_loop;
    mavo::platform::SignalWatch m_signals;
    mavo::platform::OneShotTimer m_timer;
};

}  // namespace

bool IsControlCommand(std::string_view command) {
    // Only names listed here reach ParseControlRequest through RunCommand, so the two lists have
    // to agree.
    for (std::string_view name :
         {"status", "start", "stop", "reload", "quit", "state", "default", "enabled", "toggle"}) {
        if (command == name) {
            return true;
        }
    }
    return false;
}

int RunControlCommand(std::string_view name, CArgs& args) {
    args.Allow({"json", "answer"});
    // All flags and words are taken, and ExpectEnd is checked, before the client is made, so usage
    // errors are thrown without touching the server.
    const bool json = args.Flag("json");
    CControlRequest command = ParseControlRequest(name, args);
    args.ExpectEnd();

    CControlClient client;
    client.SetAnswer(ParseAnswer(args));
    // Checked before the window is made, so with no server the command exits 3 without creating an
    // endpoint.
    if (!client.ServerRunning()) {
        return NoServer();
    }
    // Without a window the command still goes through; only its status
    // record cannot reach us.
    bool ownWindow = client.OwnWindow();
    if (command.code == CC_STATUS) {
        // Status is the one command whose whole result is the record, so without a window it fails
        // instead of going through.
        if (!ownWindow) {
            throw CCommandError("cannot make a control window: " + client.WindowError());
        }
        auto status = client.RequestStatus();
        if (!status) {
            throw CCommandError("the server sent no status record");
        }
        PrintStatus(*status, json);
        return 0;
    }
    // Send returns none only when the peer vanished, which is reported as no server (exit 3).
    if (!client.Send(command.code, command.wParam, command.lParam)) {
        return NoServer();
    }
    // Quit returns at once without asking for a status record.
    if (command.code == CC_QUIT) {
        if (!json) {
            std::cout << "asked the server to quit\n";
        }
        return 0;
    }
    // Not every command answers with a status record: ask for one.
    auto status = client.LastStatus();
    // A status the server pushed while the command ran is reused; otherwise one is asked for,
    // which needs the window.
    if (!status && ownWindow) {
        status = client.RequestStatus();
    }
    if (status) {
        PrintStatus(*status, json);
    } else if (!json) {
        // WindowError says why no record came, and is empty when the window exists.
        std::cout << "done; no status came back (" << client.WindowError() << ")\n";
    }
    if (OpensListeners(command)) {
        // Listen failures are read after the status is printed; any failure turns the command into
        // an error even though the server took it.
        if (std::string failures = ListenFailuresOfServer(); !failures.empty())
            throw CCommandError("the server " + failures);
    }
    return 0;
}

int RunWatchCommand(CArgs& args) {
    args.Allow({"json", "answer", "count", "timeout"});
    args.ExpectEnd();
    const bool json = args.Flag("json");
    // 0 means no limit, so the loop runs until a signal or the timeout.
    const int maxRecords =
        args.Value("count") ? ParseNumber(*args.Value("count"), 1, INT32_MAX, "--count") : 0;
    // --timeout is bounded to one day (86400 seconds); 0 means no timeout.
    const int seconds =
        args.Value("timeout") ? ParseNumber(*args.Value("timeout"), 1, 86400, "--timeout") : 0;

    mavo::platform::EventLoop& loop = mavo::platform::MainLoop();
    CControlClient client;
    client.SetAnswer(ParseAnswer(args));
    // Unlike the control commands, watch needs its own window, since every record it prints
    // arrives there.
    if (!client.OwnWindow()) {
        throw CCommandError("cannot make a control window: " + client.WindowError());
    }
    int records = 0;
    client.SetRecordHandler([&](uint32_t code, std::string_view bytes) -> int32_t {
        int32_t reply = 0;
        std::string text(bytes);
        if (code == CC_STATUS) {
            auto status = DecodeStatusRecord(bytes);
            if (!status) {
                // Each line ends with std::endl, which flushes, so a reader on a pipe sees every
                // record as it arrives.
                std::cout << (json ? CJsonObject().Add("bad_status", bytes).Text()
                                   : "bad status record of " + std::to_string(bytes.size()) +
                                         " bytes")
                          << std::endl;
            } else if (json) {
                std::cout << StatusJson(*status) << std::endl;
            } else {
                std::cout << "status: state " << status->m_nState << " ("
                          << StateName(status->m_nState) << "), default smtp "
                          << status->m_nDefaultSmtp << ", default pop3 " << status->m_nDefaultPop3
                          << ", enabled " << status->m_nEnabled << std::endl;
            }
        } else if (code == CC_ERROR_TEXT) {
            std::cout << (json ? CJsonObject().Add("error", text).Text()
                               : "error: " + Printable(text))
                      << std::endl;
        } else if (code == CC_QUESTION) {
            if (!json) {
                std::cout << "question: " << Printable(text) << std::endl;
            }
            // The reply to the question is the handler's return value: 1 for yes, 0 for no.
            bool yes = client.AnswerQuestion(text);
            reply = yes ? 1 : 0;
            std::cout << (json ? CJsonObject().Add("question", text).AddBool("answer", yes).Text()
                               : std::string("answered ") + (yes ? "yes" : "no"))
                      << std::endl;
        }
        // Each of the three record kinds counts toward --count: with --count 2, a status followed
        // by an error text ends the watch.
        if (maxRecords > 0 && ++records >= maxRecords) {
            loop.Stop();
        }
        return reply;
    });

    CLoopStopper stopper(loop);
    if (seconds > 0) {
        stopper.StopAfter(seconds);
    }
    // No server yet is not an error; the window is open, so the loop waits for a server to send
    // records.
    if (!client.ServerRunning()) {
        if (!json) {
            std::cout << "no server is running yet; waiting for one to report" << std::endl;
        }
    } else {
        // The reply may arrive during this call and already count toward --count.
        client.RequestStatus();
    }
    // With --count 1 and a status that arrived during RequestStatus, the limit is already met, and
    // the loop is skipped because its Stop was called before Run.
    if (maxRecords == 0 || records < maxRecords) {
        loop.Run();
    }
    return 0;
}
