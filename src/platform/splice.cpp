/*
 * Wraps a non-blocking kernel pipe so that relayed bytes go from socket to pipe to socket by
 * splice(2). Open sizes the pipe and keeps the capacity the kernel actually granted. FillFrom
 * splices from a socket into the write end, and DrainTo splices from the read end into a socket.
 * Both adjust the m_nBytes count that Bytes and Room report. TakeAll copies whatever is still
 * pending into a string. Every call retries on EINTR and reports in the socket error numbering
 * through Outcome.
 */
#include "platform/splice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/signals.h"
#include "platform/socket.h"

namespace mavo::platform {

namespace {
// Open checks this floor against what F_GETPIPE_SZ returns, not against the size that was asked
// for.
constexpr size_t kLeastUseful = 64 * 1024;

// A non-negative count passes through with kSockOk; a negative one becomes -1 with errno mapped by
// MapErrno, so errno must still be the failed call's own when this runs.
long Outcome(ssize_t n, int32_t* error) {
    if (n >= 0) {
        *error = kSockOk;
        return static_cast<long>(n);
    }
    *error = MapErrno(errno);
    return -1;
}
}  // namespace

std::unique_ptr<RelayPipe> RelayPipe::Open(size_t size) {
    // splice() into a socket whose peer is gone raises SIGPIPE; there is no
    // per-call flag to stop it as send() has.
    IgnoreBrokenPipe();
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return nullptr;
    // F_SETPIPE_SZ takes an int, so a request of, say, 3 GB is clamped to INT_MAX rather than
    // wrapping negative in the cast.
    if (size > INT_MAX)
        size = INT_MAX;
    // The kernel rounds up to whole pages, or refuses past its limits; what
    // it gives is read back either way.
    fcntl(fds[0], F_SETPIPE_SZ, static_cast<int>(size));
    const int capacity = fcntl(fds[0], F_GETPIPE_SZ);
    // A failed F_GETPIPE_SZ gives -1, which also falls below the floor, so both ends are closed.
    if (capacity < static_cast<int>(kLeastUseful)) {
        close(fds[0]);
        close(fds[1]);
        return nullptr;
    }
    return std::unique_ptr<RelayPipe>(new RelayPipe(fds[0], fds[1], static_cast<size_t>(capacity)));
}

RelayPipe::RelayPipe(int readFd, int writeFd, size_t capacity)
    : m_nReadFd(readFd), m_nWriteFd(writeFd), m_nCapacity(capacity) {}

RelayPipe::~RelayPipe() {
    close(m_nReadFd);
    close(m_nWriteFd);
}

long RelayPipe::FillFrom(int socket, size_t limit, int32_t* error) {
    // splice with a zero length returns 0, which callers read as the peer closing; answering
    // would-block keeps 0 meaning end of stream.
    if (limit == 0) {
        *error = kSockWouldBlock;
        return -1;
    }
    ssize_t n;
    do {
        n = splice(socket, nullptr, m_nWriteFd, nullptr, limit, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    } while (n < 0 && errno == EINTR);
    // Only a positive move counts; 0 (peer closed) and -1 leave the tally as it was.
    if (n > 0)
        m_nBytes += static_cast<size_t>(n);
    return Outcome(n, error);
}

long RelayPipe::DrainTo(int socket, int32_t* error) {
    if (m_nBytes == 0) {
        *error = kSockOk;
        return 0;
    }
    ssize_t n;
    do {
        n = splice(m_nReadFd, nullptr, socket, nullptr, m_nBytes,
                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    } while (n < 0 && errno == EINTR);
    if (n > 0)
        m_nBytes -= static_cast<size_t>(n);
    return Outcome(n, error);
}

bool RelayPipe::TakeAll(std::string& out) {
    // A read may return less than was asked, so this loops. The string is grown first and then
    // trimmed to what arrived, so on failure `out` holds only bytes really read and m_nBytes still
    // counts what remains in the pipe.
    while (m_nBytes > 0) {
        const size_t at = out.size();
        out.resize(at + m_nBytes);
        ssize_t n = read(m_nReadFd, out.data() + at, m_nBytes);
        if (n < 0 && errno == EINTR) {
            out.resize(at);
            continue;
        }
        if (n <= 0) {
            out.resize(at);
            return false;
        }
        out.resize(at + static_cast<size_t>(n));
        m_nBytes -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace mavo::platform
