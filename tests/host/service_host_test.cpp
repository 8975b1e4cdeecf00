/*
 * Tests the service host's command-line parsing, its control-code handling and status reports, the
 * failure path of Run, the per-mode rules for retrieved messages, the console event loop and the
 * process-wide reporter. Tests that read environment variables set them, run the host, and unset
 * them at the end, with files placed under a RuntimeFolder. Each table-driven test runs its cases
 * in order and streams the case into the failure message so a mismatch names its input.
 */
#include "host/service_host.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "control/control_channel.h"
#include "control/runtime_folder.h"
#include "host/command_line.h"
#include "host/reporter.h"
#include "platform/event_loop.h"

// "-c" counts only as a whole argument: "--config=x" or a "-c" inside the
// program's path used to start a console run; anything unknown is an error.
TEST(ServiceHost, TheCommandLineTakesWholeArgumentsOnly) {
    using Action = CCommandLine::Action;
    // sessionLines defaults to true and error to empty, so only the "--no-session-log" and failing
    // cases set them. The path "/opt/build-core/rozediz" contains "-c" yet yields kService, so the
    // first entry never counts as a flag. The empty vector also yields kService. "-h --bogus"
    // yields kHelp even though "--bogus" is unknown.
    struct Case {
        std::vector<std::string> arguments;
        Action action;
        bool sessionLines = true;
        std::string error = {};
    };
    const Case cases[] = {
        {{"rozediz", "-c"}, Action::kConsole},
        {{"rozediz", "--console"}, Action::kConsole},
        {{"/opt/build-core/rozediz"}, Action::kService},
        {{"rozediz"}, Action::kService},
        {{}, Action::kService},
        {{"rozediz", "-c", "--no-session-log"}, Action::kConsole, false},
        {{"rozediz", "--no-session-log"}, Action::kService, false},
        {{"rozediz", "--help"}, Action::kHelp},
        {{"rozediz", "-h", "--bogus"}, Action::kHelp},
        {{"rozediz", "-c", "--version"}, Action::kVersion},
        {{"rozediz", "-config"}, Action::kError, true, "unknown argument '-config'"},
        {{"rozediz", "--config=x"}, Action::kError, true, "unknown argument '--config=x'"},
        {{"rozediz", "-C"}, Action::kError, true, "unknown argument '-C'"},
        {{"rozediz", "-c", "x"}, Action::kError, true, "unknown argument 'x'"},
    };
    for (const Case& c : cases) {
        std::string line;
        // Joins the arguments with trailing spaces only to label failures, e.g. "rozediz -c x ".
        for (const std::string& a : c.arguments)
            line += a + " ";
        CCommandLine parsed = ParseCommandLine(c.arguments);
        EXPECT_EQ(parsed.action, c.action) << line;
        EXPECT_EQ(parsed.sessionLines, c.sessionLines) << line;
        EXPECT_EQ(parsed.error, c.error) << line;
        // Must agree with the parsed action in every case, so error, help and version lines all
        // count as not console.
        EXPECT_EQ(IsConsoleCommandLine(c.arguments), c.action == Action::kConsole) << line;
    }
}

TEST(ServiceHost, ControlCodesAndTheirStateReports) {
    RuntimeFolder folder;
    std::string path = folder.File("notify");
    // NOTIFY_SOCKET points at this bound datagram socket so the test can read each report. Being
    // nonblocking, recv returns at once with -1 when nothing was sent, which the loop shows as
    // "(none)".
    int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // No terminator is copied; sun_path stays zero-terminated only because address was
    // zero-initialised and the path is shorter than the array.
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);

    struct Case {
        uint32_t control;
        uint32_t state, checkPoint;
        const char* notified;  // null: nothing reported
    };
    // All cases run on one host, so each expectation follows from the previous one. Interrogate
    // reports Running at checkpoint 8, the user code leaves that unchanged and sends nothing, stop
    // and shutdown give StopPending at 99, and the unknown code 77 reports Running at 8 again.
    const Case cases[] = {
        {kServiceControlInterrogate, kServiceRunning, 8, "READY=1\nSTATUS=Running"},
        {kServiceControlUser, kServiceRunning, 8, nullptr},  // changes nothing
        {kServiceControlStop, kServiceStopPending, 99, "STOPPING=1\nSTATUS=Stopping"},
        {kServiceControlShutdown, kServiceStopPending, 99, "STOPPING=1\nSTATUS=Stopping"},
        {77, kServiceRunning, 8, "READY=1\nSTATUS=Running"},
    };
    CServiceHost host;
    for (const Case& c : cases) {
        host.ServiceCtrlHandler(c.control);
        EXPECT_EQ(host.Status().currentState, c.state) << c.control;
        EXPECT_EQ(host.Status().checkPoint, c.checkPoint) << c.control;
        char buffer[128];
        ssize_t n = recv(notify, buffer, sizeof buffer, 0);
        EXPECT_EQ(n > 0 ? std::string(buffer, size_t(n)) : std::string("(none)"),
                  c.notified ? c.notified : "(none)")
            << c.control;
    }
    EXPECT_EQ(host.Status().serviceType, 16u);
    EXPECT_EQ(host.Status().controlsAccepted, 5u);
    unsetenv("NOTIFY_SOCKET");
    close(notify);
}

TEST(ServiceHost, NameIsCutAndAMissingManagerIsLogged) {
    RuntimeFolder folder;
    std::string log = folder.File("events.log");
    setenv("MAVO_EVENT_LOG", log.c_str(), 1);
    // With no notify socket and no invocation id, Run is expected to return false and write the
    // error line checked below into the redirected event log.
    unsetenv("NOTIFY_SOCKET");
    unsetenv("INVOCATION_ID");
    CServiceHost host;
    EXPECT_FALSE(host.Run(std::string(300, 'r')));
    // A 300-character name is kept as its first 255 characters.
    EXPECT_EQ(host.Name(), std::string(255, 'r'));
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "1\t1\t1\tError 1063.  StartServiceCtrlDispatcher failed");
    unsetenv("MAVO_EVENT_LOG");
}

TEST(ServiceHost, EachModeTreatsRetrievedMessagesItsWay) {
    struct Case {
        uint32_t message;
        bool consoleDispatch, consoleEnds, serviceDispatch, serviceEnds;
    };
    // A destroy message ends both loops but is dispatched only in console mode. Display change is
    // dispatched only in service mode, the service end message ends only the service loop, and
    // both control codes are dispatched in both modes without ending either.
    const Case cases[] = {
        {kWmDestroy, true, true, false, true},
        {kWmDisplayChange, false, false, true, false},
        {kServiceEndMessage, true, false, false, true},
        {kWmUser + CC_START, true, false, true, false},
        {kWmUser + CC_QUIT, true, false, true, false},
    };
    for (const Case& c : cases) {
        ControlMessage message{c.message, 0, 0};
        MessageRetrieval console = ConsoleRetrieval(message);
        MessageRetrieval service = ServiceRetrieval(message);
        EXPECT_EQ(console.dispatch, c.consoleDispatch) << c.message;
        EXPECT_EQ(console.endLoop, c.consoleEnds) << c.message;
        EXPECT_EQ(service.dispatch, c.serviceDispatch) << c.message;
        EXPECT_EQ(service.endLoop, c.serviceEnds) << c.message;
    }
}

TEST(ServiceHost, ConsoleLoopEndsAfterQuitAndNeverDispatchesDisplayChange) {
    RuntimeFolder folder;
    mavo::platform::EventLoop loop;
    std::vector<uint32_t> seen;
    CControlChannel channel(
        true,
        [&](uint32_t code, int32_t, const void*) {
            seen.push_back(code);
            return -2;
        },
        loop);
    ASSERT_TRUE(channel.Create());
    channel.SetRetrievalRule(ConsoleRetrieval);
    // The display change is posted first. With the console rule, the callback is expected to see
    // only CC_START, and the loop should end on CC_QUIT without passing it on.
    channel.PostMessageToSelf({kWmDisplayChange, 0, 0});
    channel.PostToSelf(CC_START, 0, 0);
    channel.PostToSelf(CC_QUIT, 0, 0);
    std::atomic<bool> ended{false};
    // Stops the loop after about 3 s (300 × 10 ms) if it is still running, so a hang fails the
    // timing check instead of blocking the test. Once the loop has ended, the call to Stop comes
    // after Run has returned.
    std::thread watchdog([&] {
        for (int i = 0; i < 300 && !ended; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        loop.Stop();
    });
    auto start = std::chrono::steady_clock::now();
    loop.Run();
    ended = true;
    watchdog.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(seen, std::vector<uint32_t>{CC_START});
}

TEST(Reporter, OneReporterPerProcessAndNoneMeansZero) {
    RuntimeFolder folder;
    std::string log = folder.File("events.log");
    setenv("MAVO_EVENT_LOG", log.c_str(), 1);
    // With no reporter yet, ReportText returns 0 and logs nothing, as the final file content
    // shows; the same holds after DestroyReporter.
    EXPECT_EQ(ReportText("before", kMbYesNo), 0);
    CreateReporter(true);
    // The reporter from the first call (true) stays in place, as the dynamic_cast below checks.
    CreateReporter(false);  // keeps the first
    EXPECT_NE(dynamic_cast<CEventLogReporter*>(GetReporter()), nullptr);
    // In service mode every report is an information entry and reads as "no".
    EXPECT_EQ(ReportText("Stop all active connections?", kMbYesNo), 0);
    DestroyReporter();
    EXPECT_EQ(ReportText("after", kMbOk), 0);
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only the report made while the reporter existed was written.
    EXPECT_EQ(all, "4\t0\t0\tStop all active connections?\n");
    unsetenv("MAVO_EVENT_LOG");
}
