// Sockets whose session has ended while their last bytes are still on the
// way (an error line, a final reply, a client's QUIT): each lives on until
// its output is written, its connection ends, or its time is up.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "net/conn_socket.h"
#include "platform/timer.h"

class CLingerSet {
  public:
    CLingerSet() = default;
    CLingerSet(const CLingerSet&) = delete;
    CLingerSet& operator=(const CLingerSet&) = delete;

    // Takes `socket` as its owner; it is closed when its output is all out,
    // when it can no longer be written or its connect fails, or after
    // `milliseconds`, whichever comes first.
    void Add(std::unique_ptr<CConnSocket> socket, int milliseconds);
    size_t Count() const { return m_slots.size(); }

  private:
    // The owner of one lingering socket, so that every report (even that of
    // a connect, which names no socket) says which one it is about.
    class CSlot : public CConnSocketOwner {
      public:
        CSlot(CLingerSet& set, std::unique_ptr<CConnSocket> socket, int milliseconds);

        bool OnSocketClose(CConnSocket*, int32_t) override;
        bool OnSocketReceive(CConnSocket*, int32_t) override { return false; }
        bool OnServerConnect(int32_t error) override;
        void OnSocketDrained(CConnSocket*) override;
        void OnTlsReady(CConnSocket*, int32_t error, const std::string&) override;

      private:
        CLingerSet& m_set;
        std::unique_ptr<CConnSocket> m_pSocket;
        mavo::platform::OneShotTimer m_timer;
    };

    // Closes the slot's socket and forgets it; the slot is gone afterwards.
    void Drop(CSlot* slot);

    std::unordered_map<CSlot*, std::unique_ptr<CSlot>> m_slots;
};
