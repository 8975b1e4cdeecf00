// The control link between the server and its control client: two "windows"
// (local endpoints), window-message-like commands and copy-data records. Every
// message reaches the callback on the window thread, the thread running the
// event loop given to the channel.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/control_frame.h"
#include "platform/control_transport.h"

namespace mavo::platform {
class EventLoop;
}

using LResult = intptr_t;

// Called as callback(code, value, data). `data` depends on the code: a
// `const ControlPair*` for commands 5 and 11, the record bytes for records
// (`value` is then their length), null otherwise.
using ControlCallback = std::function<int32_t(uint32_t code, int32_t value, const void* data)>;

// {wParam, lParam} of a command; wide enough to carry a connection pointer.
struct ControlPair {
    intptr_t wParam;
    intptr_t lParam;
};

// What a WM_COPYDATA message carries.
struct CopyDataRecord {
    uintptr_t dwData;
    uint32_t cbData;
    const void* lpData;
};

// One message as the window procedure sees it.
struct ControlMessage {
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
};

// Command codes (message number = kWmUser + code).
enum ControlCode : uint32_t {
    CC_STOP = 1,
    CC_START = 2,
    CC_QUIT = 3,
    CC_RELOAD = 4,
    CC_SET_OPTION = 5,
    CC_GET_OPTION = 6,
    CC_NOTHING = 7,
    CC_STATUS = 8,
    CC_GET_STATE = 9,
    CC_TOGGLE_POP_CYCLE = 10,
    CC_TIMEOUT = 11,
    CC_ERROR_TEXT = 12,
    CC_TOGGLE_AUTO_SELECT = 13,
    CC_SET_STATE = 14,
    CC_QUESTION = 15,
};

inline constexpr std::string_view kServerWindowClass = "RozeDizCntlWnd";
inline constexpr std::string_view kClientWindowClass = "MavoClntCntlWnd";

// How the running message loop treats a posted message when it takes it from
// the queue.
struct MessageRetrieval {
    bool dispatch = true;  // hand it to the window procedure
    bool endLoop = false;  // stop the event loop afterwards
};
using MessageRetrievalRule = std::function<MessageRetrieval(const ControlMessage&)>;

class CControlLink {
  public:
    virtual ~CControlLink() = default;
    // WM_COPYDATA to the peer, synchronous; the peer's reply, 0 without a peer.
    virtual LResult SendRecord(uint32_t code, uint32_t size, const void* data) = 0;
    // Window thread only: runs the window procedure at once.
    virtual LResult SendToSelf(uint32_t code, uintptr_t wParam, intptr_t lParam) = 0;
    // -1 without a peer, else the peer's reply.
    virtual LResult SendToPeer(uint32_t code, uintptr_t wParam, intptr_t lParam) = 0;
    // Any thread. Non-zero when queued.
    virtual LResult PostToSelf(uint32_t code, uintptr_t wParam, intptr_t lParam) = 0;
    // -1 without a peer, non-zero when delivered.
    virtual LResult PostToPeer(uint32_t code, uintptr_t wParam, intptr_t lParam) = 0;
    virtual bool IsPeerPresent() = 0;
    virtual bool Create() = 0;
};

// Several control clients may run at once (a watcher, the page of `mavoctl
// ui`, one-off commands): each owns a window of its own,
// "MavoClntCntlWnd.<pid>.<n>" (a window of the plain class name is served
// too). The server sends status records and error texts to every client
// window, with two exceptions: the status that answers a status request goes
// only to the window of the process that asked, and the stop question goes to
// the window of the process whose command raised it (the first client window
// when that process has none).
class CControlChannel : public CControlLink {
  public:
    // serverSide: owns "RozeDizCntlWnd" and talks to the client windows; the
    // control client passes false for the reverse. Becomes the process's
    // current channel.
    CControlChannel(bool serverSide, ControlCallback callback, mavo::platform::EventLoop& loop);
    CControlChannel(bool serverSide, ControlCallback callback);  // on MainLoop()
    ~CControlChannel() override;
    CControlChannel(const CControlChannel&) = delete;
    CControlChannel& operator=(const CControlChannel&) = delete;

    LResult SendRecord(uint32_t code, uint32_t size, const void* data) override;
    LResult SendToSelf(uint32_t code, uintptr_t wParam, intptr_t lParam) override;
    LResult SendToPeer(uint32_t code, uintptr_t wParam, intptr_t lParam) override;
    LResult PostToSelf(uint32_t code, uintptr_t wParam, intptr_t lParam) override;
    LResult PostToPeer(uint32_t code, uintptr_t wParam, intptr_t lParam) override;
    bool IsPeerPresent() override;
    // Binds the own endpoint and starts serving it on the loop. False when it
    // cannot be bound or another live process owns it.
    bool Create() override;
    // After Create() failed: the endpoint's path, the process that owns it (0
    // when none does) and otherwise what went wrong.
    const std::string& OwnEndpointPath() const { return m_endpoint.Path(); }
    pid_t EndpointOwner() const { return m_endpoint.OwnerPid(); }
    const std::string& CreateError() const { return m_endpoint.Error(); }

    // Posts any window message to the own window (WM_DESTROY and the like). Any thread.
    bool PostMessageToSelf(const ControlMessage& message);
    // The window procedure of the own window. Window thread.
    LResult WindowProc(const ControlMessage& message);

    // The rule of the message loop now running (console or service); without
    // one every posted message is dispatched and WM_DESTROY ends the loop.
    void SetRetrievalRule(MessageRetrievalRule rule);

    bool IsServerSide() const { return m_bServerSide; }
    std::string_view OwnClassName() const;
    std::string_view PeerClassName() const;
    // The own endpoint's name: the class name on the server side, a name of
    // this process's own on the client side.
    const std::string& OwnEndpointName() const { return m_strOwnEndpoint; }
    bool HasWindow() const { return m_bCreated; }
    // Server side: whether any client window is there to take a record (one
    // look at the runtime folder while nothing in it changed).
    bool HasClientWindow();

    // How long a synchronous send waits for the peer's answer. A stop question
    // waits for a person.
    static constexpr int kReplyTimeoutMs = 3000;
    static constexpr int kQuestionTimeoutMs = 5 * 60 * 1000;
    // Connections served at once; the one idle longest makes room for a new one.
    static constexpr size_t kMaxClients = 16;

  private:
    struct Client;

    // The process whose send or record is being handled, while it is.
    struct Asker {
        pid_t pid = 0;
        bool statusRequest = false;
    };

    LResult Exchange(std::string_view endpoint, const ControlFrame& frame, bool wantReply,
                     int timeoutMs);
    // Server side: sends to each endpoint in turn; -1 when none answered,
    // else the first answer.
    LResult ExchangeWithClients(const std::vector<std::string>& endpoints,
                                const ControlFrame& frame, bool wantReply, int timeoutMs);
    // Server side: the client windows now in the runtime folder.
    const std::vector<std::string>& ClientEndpoints();
    // Server side: where a record of this code goes (see the class comment).
    std::vector<std::string> RecordTargets(uint32_t code);
    void OnEndpointReadable();
    void AcceptClients();
    void OnClientEvent(int fd, uint32_t events);
    // Reads what is there and handles every complete frame; false when the
    // connection must be dropped.
    bool ServeClient(Client& client);
    bool HandleFrame(Client& client, const ControlFrame& frame);
    void DropClient(int fd);
    void DeliverPosted(const ControlMessage& message);
    // While this side waits for a reply, the peer may need an answer from us
    // first (a status record in reply to a command): serve our own endpoint.
    void ServeWhileWaiting(int timeoutMs, int replyFd);

    bool m_bServerSide;
    std::string m_strOwnEndpoint;
    ControlCallback m_callback;
    mavo::platform::EventLoop& m_loop;
    mavo::platform::ControlEndpoint m_endpoint;
    std::atomic<bool> m_bCreated{false};
    std::map<int, std::unique_ptr<Client>> m_clients;
    uint64_t m_nActivity = 0;
    MessageRetrievalRule m_rule;
    std::optional<Asker> m_asker;
    // The client windows as last read, with the folder's stamp then; a stamp
    // taken within a second of a change may hide a later one of the same tick.
    std::vector<std::string> m_clientEndpoints;
    int64_t m_nEndpointsStamp = -1;
    bool m_bEndpointsSettled = false;
    // Shared with tasks still queued on the loop, which must not reach a destroyed channel.
    std::shared_ptr<CControlChannel*> m_self;
};

// The process's current channel (the last one constructed and not yet destroyed).
CControlChannel* CurrentControlChannel();
// Any thread: posts a command to the current channel's own window; false when
// there is no channel.
bool PostToCurrentChannel(uint32_t code, uintptr_t wParam, intptr_t lParam);
