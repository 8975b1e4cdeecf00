/*
 * Carries control messages between a server process and its control clients over local endpoints
 * in the runtime folder, in the manner of window messages. Each channel binds its own endpoint, a
 * fixed one for the server and a numbered one per client channel, and watches it in an event loop;
 * accepted connections become Client entries whose decoded frames HandleFrame runs through
 * WindowProc before writing a reply frame. Messages to itself go through the loop as posted
 * closures, then a retrieval rule, then WindowProc, which hands codes to the callback. Messages to
 * peers open a fresh connection per exchange; the server fans out to the listed client endpoints
 * and routes status records and questions to the process that asked.
 */
#include "control/control_channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/event_loop.h"

using mavo::platform::Deadline;
using mavo::platform::UniqueFd;

namespace {

std::mutex g_currentLock;
// Set by every constructor and cleared only by the destructor of the channel it points at.
CControlChannel* g_pCurrent = nullptr;

constexpr size_t kReadChunk = 4096;
// Frames handled per readiness report, so one busy client cannot starve the rest.
constexpr int kFramesPerEvent = 32;
// A reply is small; a peer that does not take it within this time is dropped.
constexpr int kReplyWriteMs = 200;

// Only application messages travel between processes: system messages such as
// WM_COPYDATA carry pointers that mean nothing in another address space.
bool AcceptedFromPeer(uint32_t message) {
    // Strict at both ends: kWmUser itself is refused as well.
    return message > kWmUser && message < 0x8000;
}

Deadline After(int ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

// Client windows of one process are numbered, so that each has a name of its own.
std::atomic<unsigned> g_nClientWindows{0};

int64_t WallClockNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Nanoseconds on the wall clock, the scale ClientEndpoints compares the folder stamp against.
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

struct CControlChannel::Client {
    UniqueFd fd;
    pid_t pid = 0;
    ControlFrameDecoder decoder;
    // An order counter taken from m_nActivity, not a time: a larger value means more recently
    // active.
    uint64_t lastActivity = 0;
    // Set while one of this client's frames is being handled, so the client is neither served
    // again nor dropped inside that handling.
    bool busy = false;
};

CControlChannel::CControlChannel(bool serverSide, ControlCallback callback,
                                 mavo::platform::EventLoop& loop)
    : m_bServerSide(serverSide),
      m_strOwnEndpoint(serverSide
                           ? std::string(kServerWindowClass)
                           : mavo::platform::EndpointName(kClientWindowClass, ++g_nClientWindows)),
      m_callback(std::move(callback)),
      m_loop(loop),
      m_self(std::make_shared<CControlChannel*>(this)) {
    std::lock_guard<std::mutex> guard(g_currentLock);
    g_pCurrent = this;
}

CControlChannel::CControlChannel(bool serverSide, ControlCallback callback)
    : CControlChannel(serverSide, std::move(callback), mavo::platform::MainLoop()) {}

CControlChannel::~CControlChannel() {
    {
        std::lock_guard<std::mutex> guard(g_currentLock);
        if (g_pCurrent == this)
            g_pCurrent = nullptr;
    }
    m_self.reset();
    // Every descriptor leaves the loop before the clients that own it are destroyed.
    for (auto& [fd, client] : m_clients)
        m_loop.Unwatch(fd);
    m_clients.clear();
    if (m_endpoint.Fd() >= 0)
        m_loop.Unwatch(m_endpoint.Fd());
    m_endpoint.Close();
    m_bCreated = false;
}

std::string_view CControlChannel::OwnClassName() const {
    return m_bServerSide ? kServerWindowClass : kClientWindowClass;
}

std::string_view CControlChannel::PeerClassName() const {
    return m_bServerSide ? kClientWindowClass : kServerWindowClass;
}

bool CControlChannel::Create() {
    if (m_bCreated)
        return true;
    if (m_endpoint.Bind(m_strOwnEndpoint) != mavo::platform::ControlEndpoint::BindResult::kBound)
        return false;
    // If the loop cannot watch the endpoint it is closed again, so a later Create starts afresh.
    if (!m_loop.Watch(m_endpoint.Fd(), EPOLLIN, [this](uint32_t) { AcceptClients(); })) {
        m_endpoint.Close();
        return false;
    }
    m_bCreated = true;
    return true;
}

void CControlChannel::SetRetrievalRule(MessageRetrievalRule rule) {
    m_rule = std::move(rule);
}

// ---- the own window -------------------------------------------------------

LResult CControlChannel::WindowProc(const ControlMessage& message) {
    switch (message.message) {
        case kWmDestroy:
        case kWmWinIniChange:
        case kWmDisplayChange:
            return 0;
        case kWmCopyData: {
            const auto* record = reinterpret_cast<const CopyDataRecord*>(message.lParam);
            if (!record)
                return 0;
            // Only the three record codes below reach the callback; any other record answers 0.
            if (record->dwData != CC_STATUS && record->dwData != CC_ERROR_TEXT &&
                record->dwData != CC_QUESTION)
                return 0;
            if (!m_callback)
                return 0;
            return m_callback(static_cast<uint32_t>(record->dwData),
                              static_cast<int32_t>(record->cbData), record->lpData);
        }
        default:
            break;
    }
    // User codes run from kWmUser + 1 to kWmUser + CC_SET_STATE; anything outside answers 0
    // without reaching the callback.
    if (message.message <= kWmUser || message.message > kWmUser + CC_SET_STATE)
        return 0;
    uint32_t code = message.message - kWmUser;
    ControlPair pair{static_cast<intptr_t>(message.wParam), message.lParam};
    switch (code) {
        case CC_QUIT:
            // The destroy message is queued, not handled here, so the answer -2 still goes back
            // first; without a retrieval rule its delivery stops the loop.
            PostMessageToSelf({kWmDestroy, 0, 0});
            return -2;
        case CC_GET_OPTION:
        case CC_GET_STATE:
            return -2;
        case CC_ERROR_TEXT:
            break;
        case CC_SET_OPTION:
            if (m_callback)
                m_callback(code, 2, &pair);
            break;
        case CC_TIMEOUT:
            if (m_callback)
                m_callback(code, 1, &pair);
            break;
        case CC_SET_STATE:
            if (m_callback)
                m_callback(code, static_cast<int32_t>(message.wParam), nullptr);
            break;
        default:
            if (m_callback)
                m_callback(code, 0, nullptr);
            break;
    }
    return 0;  // the default processing's answer
}

bool CControlChannel::PostMessageToSelf(const ControlMessage& message) {
    // Nothing can be posted before Create has succeeded.
    if (!m_bCreated)
        return false;
    std::weak_ptr<CControlChannel*> self = m_self;
    return m_loop.Post([self, message] {
        if (auto alive = self.lock())
            (*alive)->DeliverPosted(message);
    });
}

void CControlChannel::DeliverPosted(const ControlMessage& message) {
    MessageRetrieval retrieval;
    if (m_rule) {
        retrieval = m_rule(message);
    } else {
        retrieval.endLoop = message.message == kWmDestroy;
    }
    // A reference to the loop, which the channel refers to but does not own, so Stop can still be
    // reached if handling the message destroyed this channel.
    mavo::platform::EventLoop& loop = m_loop;
    if (retrieval.dispatch)
        WindowProc(message);
    if (retrieval.endLoop)
        loop.Stop();
}

LResult CControlChannel::SendToSelf(uint32_t code, uintptr_t wParam, intptr_t lParam) {
    // Synchronous delivery only from the loop's own thread; from any other thread the answer is 0
    // and nothing is delivered.
    if (!m_bCreated || !m_loop.InLoopThread())
        return 0;
    return WindowProc({kWmUser + code, wParam, lParam});
}

LResult CControlChannel::PostToSelf(uint32_t code, uintptr_t wParam, intptr_t lParam) {
    return PostMessageToSelf({kWmUser + code, wParam, lParam}) ? 1 : 0;
}

// ---- the peer window --------------------------------------------------------

bool CControlChannel::IsPeerPresent() {
    if (!m_bServerSide)
        return mavo::platform::ConnectEndpoint(PeerClassName()).Valid();
    for (const std::string& endpoint : ClientEndpoints()) {
        if (mavo::platform::ConnectEndpoint(endpoint).Valid())
            return true;
    }
    return false;
}

bool CControlChannel::HasClientWindow() {
    return m_bServerSide && !ClientEndpoints().empty();
}

const std::vector<std::string>& CControlChannel::ClientEndpoints() {
    // A status goes out after nearly every change: one stat of the folder
    // while nothing in it changed, not a listing each time.
    int64_t stamp = mavo::platform::RuntimeDirStamp();
    // A listing is trusted only once the folder stamp is over a second old; at a stamp of 5.0 s a
    // call at 5.3 s lists again, while one at 6.2 s marks the list settled and reuses it until the
    // stamp changes.
    if (stamp != m_nEndpointsStamp || !m_bEndpointsSettled) {
        m_clientEndpoints = mavo::platform::ListEndpoints(kClientWindowClass);
        m_nEndpointsStamp = stamp;
        m_bEndpointsSettled = WallClockNs() - stamp > 1000000000;
    }
    return m_clientEndpoints;
}

std::vector<std::string> CControlChannel::RecordTargets(uint32_t code) {
    std::vector<std::string> all = ClientEndpoints();
    std::vector<std::string> own;
    // m_asker is set only while HandleFrame runs a client's frame, so outside that every record
    // goes to all clients.
    if (m_asker && m_asker->pid > 0 && (code == CC_QUESTION || m_asker->statusRequest)) {
        for (const std::string& endpoint : all) {
            pid_t maker = mavo::platform::EndpointMaker(endpoint);
            // For an endpoint whose name carries no process id, the owner of its socket path is
            // looked up instead.
            if (maker == 0)  // the plain name says nothing about its process
                maker = mavo::platform::EndpointOwnerPid(mavo::platform::EndpointPath(endpoint));
            if (maker == m_asker->pid)
                own.push_back(endpoint);
        }
    }
    // A question goes to one client, an asker's status record only to the asker's endpoints; every
    // other record goes to all clients.
    if (code == CC_QUESTION) {
        // One answer is wanted: from the asker, else from the first client.
        if (!own.empty())
            return {own.front()};
        if (!all.empty())
            return {all.front()};
        return {};
    }
    if (code == CC_STATUS && !own.empty())
        return own;
    return all;
}

LResult CControlChannel::ExchangeWithClients(const std::vector<std::string>& endpoints,
                                             const ControlFrame& frame, bool wantReply,
                                             int timeoutMs) {
    std::optional<LResult> first;
    bool removed = false;
    for (const std::string& endpoint : endpoints) {
        LResult result = Exchange(endpoint, frame, wantReply, timeoutMs);
        if (result == -1) {
            // An endpoint that cannot be reached is removed as dead, and the stamp is reset below
            // so the next listing rereads the folder.
            removed = mavo::platform::RemoveDeadEndpoint(endpoint) || removed;
            continue;
        }
        if (!first)
            first = result;
    }
    if (removed)
        m_nEndpointsStamp = -1;
    // The first answer of a reachable client counts; -1 when none could be reached, including for
    // an empty list.
    return first.value_or(-1);
}

LResult CControlChannel::SendRecord(uint32_t code, uint32_t size, const void* data) {
    ControlFrame frame;
    frame.kind = FrameKind::kRecord;
    frame.message = kWmCopyData;
    frame.lParam = code;
    if (size > 0 && data)
        frame.record.assign(static_cast<const char*>(data), size);
    int timeout = code == CC_QUESTION ? kQuestionTimeoutMs : kReplyTimeoutMs;
    LResult result = m_bServerSide ? ExchangeWithClients(RecordTargets(code), frame, true, timeout)
                                   : Exchange(PeerClassName(), frame, true, timeout);
    // No peer and a silent peer both read as 0 to the caller.
    return result == -1 ? 0 : result;
}

LResult CControlChannel::SendToPeer(uint32_t code, uintptr_t wParam, intptr_t lParam) {
    ControlFrame frame;
    frame.kind = FrameKind::kSend;
    frame.message = kWmUser + code;
    frame.wParam = static_cast<int64_t>(wParam);
    frame.lParam = lParam;
    if (m_bServerSide)
        return ExchangeWithClients(ClientEndpoints(), frame, true, kReplyTimeoutMs);
    return Exchange(PeerClassName(), frame, true, kReplyTimeoutMs);
}

LResult CControlChannel::PostToPeer(uint32_t code, uintptr_t wParam, intptr_t lParam) {
    ControlFrame frame;
    frame.kind = FrameKind::kPost;
    frame.message = kWmUser + code;
    frame.wParam = static_cast<int64_t>(wParam);
    frame.lParam = lParam;
    if (m_bServerSide)
        return ExchangeWithClients(ClientEndpoints(), frame, false, kReplyTimeoutMs);
    // No reply is awaited, so each reachable peer answers 1 once the frame is written.
    return Exchange(PeerClassName(), frame, false, kReplyTimeoutMs);
}

// -1: no peer. Otherwise the peer's answer; a peer that fails or stays silent
// past the time-out answers 0.
LResult CControlChannel::Exchange(std::string_view endpoint, const ControlFrame& frame,
                                  bool wantReply, int timeoutMs) {
    // A control client may wait for a busy server to take its connection; the
    // server never waits for a client, so that no mail waits on a window.
    const int busyWaitMs = m_bServerSide ? 0 : std::min(timeoutMs, kReplyTimeoutMs);
    // The server passes 0 here, so it never waits for a busy client to take the connection.
    UniqueFd fd = mavo::platform::ConnectEndpoint(endpoint, busyWaitMs);
    if (!fd.Valid())
        return -1;
    std::optional<std::string> bytes = EncodeFrame(frame);
    if (!bytes)
        return 0;
    // The reply deadline runs from before the write, so time spent writing shortens the wait for
    // the answer.
    Deadline deadline = After(timeoutMs);
    if (!mavo::platform::WriteAllUntil(fd.Get(), *bytes,
                                       After(std::min(timeoutMs, kReplyTimeoutMs))))
        return 0;
    if (!wantReply)
        return 1;
    ControlFrameDecoder decoder;
    char buffer[256];
    for (;;) {
        ControlFrame reply;
        switch (decoder.Next(reply)) {
            case ControlFrameDecoder::Result::kFrame:
                // A frame of any other kind in reply counts as 0.
                return reply.kind == FrameKind::kReply ? static_cast<LResult>(reply.lParam) : 0;
            case ControlFrameDecoder::Result::kMalformed:
                return 0;
            case ControlFrameDecoder::Result::kNeedMore:
                break;
        }
        int left = mavo::platform::MillisecondsLeft(deadline);
        if (left == 0)
            return 0;
        // Waits for the reply for at most the time left, serving the client's own connections
        // meanwhile, so a server that calls back into this client while it is still handling the
        // request does not deadlock.
        ServeWhileWaiting(left, fd.Get());
        ssize_t n = recv(fd.Get(), buffer, sizeof buffer, 0);
        if (n == 0)
            return 0;
        if (n < 0) {
            // Nothing to read yet or an interrupted read: go back, check the deadline and wait
            // again.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return 0;
        }
        decoder.Feed(std::string_view(buffer, static_cast<size_t>(n)));
    }
}

void CControlChannel::ServeWhileWaiting(int timeoutMs, int replyFd) {
    std::vector<pollfd> fds;
    fds.push_back({replyFd, POLLIN, 0});
    // Only the client side answers while it waits: the server never re-enters
    // its command handling, and the client's own answers never wait on the server.
    bool serveOwn = !m_bServerSide && m_bCreated;
    if (serveOwn) {
        fds.push_back({m_endpoint.Fd(), POLLIN, 0});
        for (auto& [fd, client] : m_clients) {
            // Busy clients are left out, so a client whose frame is being handled is not served
            // again from inside it.
            if (!client->busy)
                fds.push_back({fd, POLLIN, 0});
        }
    }
    if (poll(fds.data(), fds.size(), timeoutMs) <= 0 || !serveOwn)
        return;
    // Index 0 is the reply descriptor, which Exchange reads itself.
    for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0)
            continue;
        if (fds[i].fd == m_endpoint.Fd()) {
            AcceptClients();
        } else {
            OnClientEvent(fds[i].fd, static_cast<uint32_t>(fds[i].revents));
        }
    }
}

// ---- serving the own endpoint ------------------------------------------------

void CControlChannel::AcceptClients() {
    // At most kMaxClients connections are taken per readiness report; the loop ends early once no
    // connection is waiting.
    for (int accepted = 0; accepted < static_cast<int>(kMaxClients); ++accepted) {
        UniqueFd fd = m_endpoint.Accept();
        if (!fd.Valid())
            return;
        if (m_clients.size() >= kMaxClients) {
            // Make room by dropping the connection that has been quiet longest.
            auto oldest = m_clients.end();
            for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
                if (it->second->busy)
                    continue;
                if (oldest == m_clients.end() ||
                    it->second->lastActivity < oldest->second->lastActivity)
                    oldest = it;
            }
            if (oldest == m_clients.end())
                continue;  // all busy: refuse this one
            DropClient(oldest->first);
        }
        int raw = fd.Get();
        auto client = std::make_unique<Client>();
        client->fd = std::move(fd);
        client->pid = mavo::platform::PeerPid(raw);
        client->lastActivity = ++m_nActivity;
        if (!m_loop.Watch(raw, EPOLLIN | EPOLLRDHUP,
                          [this, raw](uint32_t events) { OnClientEvent(raw, events); }))
            continue;
        m_clients.emplace(raw, std::move(client));
    }
}

void CControlChannel::DropClient(int fd) {
    auto it = m_clients.find(fd);
    // A busy client is never dropped; its handling finishes first.
    if (it == m_clients.end() || it->second->busy)
        return;
    m_loop.Unwatch(fd);
    m_clients.erase(it);
}

void CControlChannel::OnClientEvent(int fd, uint32_t /*events*/) {
    auto it = m_clients.find(fd);
    if (it == m_clients.end() || it->second->busy)
        return;
    Client& client = *it->second;
    client.lastActivity = ++m_nActivity;
    if (!ServeClient(client))
        DropClient(fd);
}

bool CControlChannel::ServeClient(Client& client) {
    int frames = 0;
    char buffer[kReadChunk];
    for (;;) {
        ControlFrame frame;
        ControlFrameDecoder::Result result = client.decoder.Next(frame);
        // Once a stream is malformed it cannot be resynchronised, so the client is dropped.
        if (result == ControlFrameDecoder::Result::kMalformed)
            return false;
        if (result == ControlFrameDecoder::Result::kFrame) {
            // Frames already buffered in the decoder are handled before the socket is read again.
            if (!HandleFrame(client, frame))
                return false;
            if (++frames >= kFramesPerEvent)
                return true;  // the rest at the next report
            continue;
        }
        ssize_t n = recv(client.fd.Get(), buffer, sizeof buffer, 0);
        if (n > 0) {
            client.decoder.Feed(std::string_view(buffer, static_cast<size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        return false;  // closed (a partial frame is dropped with it) or failed
    }
}

bool CControlChannel::HandleFrame(Client& client, const ControlFrame& frame) {
    // A client never sends a reply frame, so one ends the connection.
    if (frame.kind == FrameKind::kReply)
        return false;
    if (frame.kind == FrameKind::kPost) {
        // A post is queued for the loop and gets no reply; a refused message is dropped silently.
        if (AcceptedFromPeer(frame.message))
            PostMessageToSelf({frame.message, static_cast<uintptr_t>(frame.wParam),
                               static_cast<intptr_t>(frame.lParam)});
        return true;
    }
    LResult result = 0;
    client.busy = true;
    // Records this frame leads to are routed by who sent it.
    std::optional<Asker> outer = std::exchange(
        m_asker,
        Asker{client.pid,
              (frame.kind == FrameKind::kRecord && frame.lParam == CC_STATUS) ||
                  (frame.kind == FrameKind::kSend && frame.message == kWmUser + CC_STATUS)});
    if (frame.kind == FrameKind::kRecord) {
        CopyDataRecord record{static_cast<uintptr_t>(frame.lParam),
                              static_cast<uint32_t>(frame.record.size()), frame.record.data()};
        // The record points into `frame`, which outlives this synchronous call.
        result = WindowProc({kWmCopyData, 0, reinterpret_cast<intptr_t>(&record)});
    } else if (AcceptedFromPeer(frame.message)) {
        result = WindowProc({frame.message, static_cast<uintptr_t>(frame.wParam),
                             static_cast<intptr_t>(frame.lParam)});
    }
    m_asker = outer;
    client.busy = false;
    ControlFrame reply;
    reply.kind = FrameKind::kReply;
    // The reply echoes the message and carries the result in lParam, which the sender's Exchange
    // returns.
    reply.message = frame.message;
    reply.lParam = result;
    std::optional<std::string> bytes = EncodeFrame(reply);
    // A client that does not take its reply within 200 ms is dropped by the caller.
    return bytes && mavo::platform::WriteAllUntil(client.fd.Get(), *bytes, After(kReplyWriteMs));
}

// ---- the process's channel ----------------------------------------------------

CControlChannel* CurrentControlChannel() {
    std::lock_guard<std::mutex> guard(g_currentLock);
    // Null once the channel constructed last is destroyed, even while an earlier channel still
    // exists.
    return g_pCurrent;
}

bool PostToCurrentChannel(uint32_t code, uintptr_t wParam, intptr_t lParam) {
    // Held while posting, so the channel cannot go away in between.
    std::lock_guard<std::mutex> guard(g_currentLock);
    return g_pCurrent && g_pCurrent->PostToSelf(code, wParam, lParam) != 0;
}
