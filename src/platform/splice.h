// Kernel pipes that carry relayed bytes from one socket to another with
// splice(2): the bytes never enter the process, and the pipe's size bounds
// what waits between the two sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace mavo::platform {

class RelayPipe {
  public:
    // A non-blocking pipe holding about `size` bytes, or null when none can be
    // had (out of descriptors, or the system caps pipe sizes below 64 KB, where
    // splicing would cost more calls than it saves).
    static std::unique_ptr<RelayPipe> Open(size_t size);
    ~RelayPipe();
    RelayPipe(const RelayPipe&) = delete;
    RelayPipe& operator=(const RelayPipe&) = delete;

    size_t Bytes() const { return m_nBytes; }
    size_t Room() const { return m_nBytes < m_nCapacity ? m_nCapacity - m_nBytes : 0; }
    size_t Capacity() const { return m_nCapacity; }

    // Moves what `socket` has, up to `limit` bytes, into the pipe: >0 moved,
    // 0 the peer closed, -1 error (*error in the socket numbering,
    // kSockWouldBlock when nothing waits).
    long FillFrom(int socket, size_t limit, int32_t* error);
    // Moves what the pipe holds into `socket`, as far as it takes it now;
    // the same results (0 only when the pipe was empty).
    long DrainTo(int socket, int32_t* error);
    // Appends everything the pipe holds to `out` (for a write that must come
    // after it); false when reading the pipe failed.
    bool TakeAll(std::string& out);

  private:
    RelayPipe(int readFd, int writeFd, size_t capacity);

    int m_nReadFd;
    int m_nWriteFd;
    size_t m_nCapacity;
    // Counted here rather than asked of the kernel: only this object moves
    // bytes through the pipe.
    size_t m_nBytes = 0;
};

}  // namespace mavo::platform
