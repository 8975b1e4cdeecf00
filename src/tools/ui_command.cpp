// mavoctl ui: the page in the web browser. One window thread (this process's
// event loop) talks to the server through the control channel and runs the
// settings commands; the HTTP threads only hand the page's requests to it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "platform/atomic_file.h"
#include "platform/control_transport.h"
#include "platform/event_loop.h"
#include "platform/signals.h"
#include "tools/commands.h"
#include "tools/control_client.h"
#include "tools/settings_session.h"
#include "ui/ui_api.h"
#include "ui/ui_http.h"
#include "ui/ui_state.h"

extern char** environ;

namespace {

// The browser is handed a file in the private runtime folder that moves on
// to the address, never the address itself: a command line is visible to
// every user of the machine, and the address holds the secret.
class CBrowserLaunch {
  public:
    ~CBrowserLaunch() {
        // xdg-open may stay as long as the browser it started: not waited for.
        Reap();
        if (!m_strFile.empty())
            ::unlink(m_strFile.c_str());
    }

    // False when there is no desktop or no xdg-open; the address is printed anyway.
    bool Open(const std::string& address) {
        const char* display = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if ((!display || !*display) && (!wayland || !*wayland))
            return false;
        const std::string dir = mavo::platform::ControlRuntimeDir();
        if (!mavo::platform::EnsureRuntimeDir(dir))
            return false;
        m_strFile = dir + "/ui-" + std::to_string(::getpid()) + ".html";
        const std::string page =
            "<!DOCTYPE html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" "
            "content=\"0; url=" +
            address + "\"><title>Mavo</title><a href=\"" + address + "\">Open Mavo</a>\n";
        if (!mavo::platform::ReplaceFile(m_strFile, page, 0600))
            return false;
        const std::string url = "file://" + m_strFile;
        char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const bool started =
            posix_spawnp(&m_nPid, "xdg-open", &actions, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        if (!started)
            m_nPid = -1;
        return started;
    }

    // Collects xdg-open once it has ended.
    void Reap() {
        if (m_nPid > 0 && ::waitpid(m_nPid, nullptr, WNOHANG) != 0)
            m_nPid = -1;
    }

  private:
    std::string m_strFile;
    pid_t m_nPid = -1;
};

// Calls `tick` once a second on the loop.
class CTicker {
  public:
    CTicker(mavo::platform::EventLoop& loop, std::function<void()> tick)
        : m_loop(loop), m_tick(std::move(tick)) {}
    ~CTicker() {
        if (m_nFd >= 0) {
            m_loop.Unwatch(m_nFd);
            ::close(m_nFd);
        }
    }
    CTicker(const CTicker&) = delete;
    CTicker& operator=(const CTicker&) = delete;

    bool Start() {
        m_nFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        itimerspec every{};
        every.it_value.tv_sec = 1;
        every.it_interval.tv_sec = 1;
        return m_nFd >= 0 && ::timerfd_settime(m_nFd, 0, &every, nullptr) == 0 &&
               m_loop.Watch(m_nFd, EPOLLIN, [this](uint32_t) {
                   uint64_t expirations = 0;
                   if (::read(m_nFd, &expirations, sizeof expirations) > 0)
                       m_tick();
               });
    }

  private:
    mavo::platform::EventLoop& m_loop;
    std::function<void()> m_tick;
    int m_nFd = -1;
};

}  // namespace

int RunUiCommand(CArgs& args) {
    args.Allow({"port", "no-browser", "idle-timeout"});
    args.ExpectEnd();
    const int port = args.Value("port") ? ParseNumber(*args.Value("port"), 0, 65535, "--port") : 0;
    const int idleSeconds = args.Value("idle-timeout") ? ParseNumber(*args.Value("idle-timeout"), 1,
                                                                     86400, "--idle-timeout")
                                                       : 600;

    mavo::platform::EventLoop& loop = mavo::platform::MainLoop();
    CUiState state;
    CControlClient client;
    if (!client.OwnWindow())
        throw CCommandError("cannot make a control window: " + client.WindowError());
    CUiApi api(state, client);
    client.SetRecordHandler(
        [&api](uint32_t code, std::string_view bytes) { return api.OnRecord(code, bytes); });
    // Settings changes made from the page ask for the reload through this client.
    ShareControlClient(&client);
    struct CUnshare {
        ~CUnshare() { ShareControlClient(nullptr); }
    } unshare;

    CUiHttp http(state, api);
    std::string error;
    if (!http.Bind(port, &error))
        throw CCommandError(error);
    api.Refresh();
    http.Start();

    std::cout << "Mavo's page: " << http.LoginAddress() << "\n"
              << "The address holds a secret of this run: keep it to yourself. Ctrl-C ends "
                 "mavoctl ui, and so does a closed page after "
              << (idleSeconds % 60 == 0 ? std::to_string(idleSeconds / 60) + " minutes"
                                        : std::to_string(idleSeconds) + " seconds")
              << "." << std::endl;
    CBrowserLaunch browser;
    if (!args.Flag("no-browser") && !browser.Open(http.LoginAddress()))
        std::cout << "(no desktop to open it in: open the address in your browser)" << std::endl;

    bool idle = false;
    CTicker ticker(loop, [&] {
        browser.Reap();
        api.Refresh();
        if (CUiState::Clock::now() - state.LastTouch() > std::chrono::seconds(idleSeconds)) {
            idle = true;
            loop.Stop();
        }
    });
    if (!ticker.Start())
        throw CCommandError("cannot set the timer of mavoctl ui");
    mavo::platform::SignalWatch signals;
    signals.Start(loop, [&loop](int) { loop.Stop(); });
    loop.Run();
    http.Stop();
    std::cout << (idle ? "The page was closed: mavoctl ui ends." : "mavoctl ui ends.") << std::endl;
    return 0;
}
