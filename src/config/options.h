// Options kept in memory, and the traffic counters with the lock that
// serialises their updates. Counters are re-read from the profile before each
// update and written after it, so the profile is their authority. The server's
// own increments are gathered and written at most once a second (see
// AddStatistics): a rewrite per message would cost more than the message.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace mavo::platform {
class OneShotTimer;
class ProfileUpdateLock;
}  // namespace mavo::platform

struct CStatistics {
    int64_t m_nMessagesIn = 0;
    int64_t m_nMessagesOut = 0;
    int64_t m_nBytesIn = 0;
    int64_t m_nBytesOut = 0;
    int64_t m_nCutData = 0;
    int64_t m_nFilteredData = 0;
    int64_t m_nConnectionsCount = 0;
    // Messages passed on unfiltered because they were too large to filter.
    int64_t m_nUnfilteredMessages = 0;
};

class COptions {
  public:
    // "AutoStart" when nothing stored says otherwise: off, so nothing is started
    // at login that the user has not asked for.
    static constexpr bool kDefaultAutoStart = false;

    COptions();
    ~COptions();
    COptions(const COptions&) = delete;
    COptions& operator=(const COptions&) = delete;

    // Every option from the store; a missing key leaves the member unchanged.
    bool Load();
    // Every option to the store; false when any write failed.
    bool Save();

    // Enters the (re-entrant) lock; with `reload` the counters are read back
    // from the profile first.
    void LockStatistics(bool reload);
    // Writes the counters in one rewrite and leaves the lock. False when the
    // write failed, or when the calling thread does not hold the lock (nothing
    // is written then).
    bool UnlockStatistics();

    // Adds to the counters (main thread). Written at once when the last write
    // is a second old, otherwise by a timer within the second; each write
    // re-reads the profile first, so what another program stored there (a
    // reset, say) is what the increments are added to.
    void AddStatistics(const CStatistics& delta);
    // Writes the increments still pending; true when there were none.
    bool FlushStatistics();
    static constexpr std::chrono::milliseconds kStatisticsInterval{1000};

    int32_t m_nListOptions = 6321;
    int32_t m_nStopMode = 2;
    int32_t m_nStartMode = 2;
    bool m_bAlwaysOnTop = false;
    bool m_bAutoSelect = false;
    bool m_bLocalConnOnly = true;
    // Clients on this machine that run as another user than the server are
    // served too ("AllowOtherUsers"); off, they are refused, since they would
    // use this user's mailboxes and stored passwords.
    bool m_bAllowOtherUsers = false;
    bool m_bAutoStart = kDefaultAutoStart;
    bool m_bUseService = false;
    bool m_bPOPCycleChange = false;
    int32_t m_nDefaultPort[2] = {25, 110};
    int32_t m_nConnectTimeout = 60;
    int32_t m_nMessageTimeout = 60;
    int32_t m_nDefaultServer[2] = {0, 0};
    // Run state at start-up: 0 stopped, 1 listening, 2 without filtering;
    // 3 (quitting) is stored as 0.
    int32_t m_nEnabled = 1;
    CStatistics m_stats;

  private:
    CStatistics m_pending;
    bool m_bPending = false;
    std::chrono::steady_clock::time_point m_lastWrite{};
    std::unique_ptr<mavo::platform::OneShotTimer> m_flushTimer;

    void ReadStatistics();
    bool WriteStatistics();

    std::recursive_mutex m_lock;
    std::atomic<std::thread::id> m_owner{};
    int m_nLockDepth = 0;
    // The profile's write lock, one hold per LockStatistics, so that no other
    // process writes the counters between their reading and their writing.
    std::vector<std::unique_ptr<mavo::platform::ProfileUpdateLock>> m_holds;
};

COptions& GetOptions();
void DestroyOptions();
bool LoadOptions();
bool SaveOptions();
void LockStatistics(bool reload);
bool UnlockStatistics();
