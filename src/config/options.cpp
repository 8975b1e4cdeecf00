/*
 * Holds the options in memory and loads and saves them in two sections: the current schema's and
 * the common one. The traffic counters follow one path. AddStatistics gathers increments in
 * m_pending. FlushStatistics takes the lock with a reload, adds the pending increments to the
 * freshly read m_stats, and UnlockStatistics writes them back. If that write fails, the increments
 * go back into m_pending. GetOptions creates the single instance lazily, and DestroyOptions
 * deletes it, which flushes any pending counts.
 */
#include "config/options.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/settings_store.h"
#include "config/traffic_history.h"
#include "platform/ini_file.h"
#include "platform/timer.h"
#include "util/text.h"

namespace {

// Created by the first GetOptions. After DestroyOptions, the next GetOptions builds a fresh
// instance with default values.
std::unique_ptr<COptions> g_options;

// The common flag passed to the store: kCommon selects the shared section, kSchema the current
// schema's section.
constexpr bool kCommon = true;
constexpr bool kSchema = false;

using Values = std::vector<std::pair<std::string, std::string>>;

std::string FlagText(bool flag) {
    return flag ? "1" : "0";
}

// The counters with their keys, in stored order.
std::vector<std::pair<const char*, int64_t*>> Counters(CStatistics& stats) {
    // The pointers aim into the given stats, so they are valid only while that object lives.
    // ReadStatistics and WriteStatistics both use this list, so their keys and order cannot drift
    // apart.
    return {{"MessagesIn", &stats.m_nMessagesIn},
            {"MessagesOut", &stats.m_nMessagesOut},
            {"BytesIn", &stats.m_nBytesIn},
            {"BytesOut", &stats.m_nBytesOut},
            {"CutData", &stats.m_nCutData},
            {"FilteredData", &stats.m_nFilteredData},
            {"ConnectionsCount", &stats.m_nConnectionsCount},
            {"UnfilteredMessages", &stats.m_nUnfilteredMessages}};
}

}  // namespace

COptions::COptions() = default;

COptions::~COptions() {
    // Shutdown and process exit: nothing counted may be left unwritten.
    FlushStatistics();
}

namespace {
void AddTo(CStatistics& to, const CStatistics& delta) {
    to.m_nMessagesIn += delta.m_nMessagesIn;
    to.m_nMessagesOut += delta.m_nMessagesOut;
    to.m_nBytesIn += delta.m_nBytesIn;
    to.m_nBytesOut += delta.m_nBytesOut;
    to.m_nCutData += delta.m_nCutData;
    to.m_nFilteredData += delta.m_nFilteredData;
    to.m_nConnectionsCount += delta.m_nConnectionsCount;
    to.m_nUnfilteredMessages += delta.m_nUnfilteredMessages;
}
}  // namespace

// m_lastWrite starts at the clock's epoch, so the first call always flushes at once. Later calls
// within the interval arm the timer only if it is not already armed, so further increments ride on
// the same timer. The extra millisecond makes the timer fire after the interval has fully passed.
// Example: a write 300 ms ago gives wait 700, so the timer is armed for 701 ms.
void COptions::AddStatistics(const CStatistics& delta) {
    AddTo(m_pending, delta);
    m_bPending = true;
    const auto since = std::chrono::steady_clock::now() - m_lastWrite;
    if (since >= kStatisticsInterval) {
        FlushStatistics();
        return;
    }
    if (!m_flushTimer)
        m_flushTimer = std::make_unique<mavo::platform::OneShotTimer>();
    if (m_flushTimer->Armed())
        return;
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(kStatisticsInterval - since);
    m_flushTimer->Arm(static_cast<int>(wait.count()) + 1, [this] { FlushStatistics(); });
}

// The timer is cancelled first, so a flush made by hand is not followed by a second, empty one.
bool COptions::FlushStatistics() {
    if (m_flushTimer)
        m_flushTimer->Cancel();
    if (!m_bPending)
        return true;
    // The reload replaces m_stats with the stored counters before the pending increments are
    // added. Values another program stored are therefore kept, and a failed write leaves no double
    // count in m_stats for the next flush.
    LockStatistics(true);
    AddTo(m_stats, m_pending);
    const CStatistics written = m_pending;
    m_pending = CStatistics{};
    m_bPending = false;
    // Set before the write is known to succeed, so a failed write also waits a full interval
    // before the next attempt.
    m_lastWrite = std::chrono::steady_clock::now();
    if (UnlockStatistics()) {
        RecordTrafficOfIncrements(written);
        return true;
    }
    // Not stored (no descriptor, full disk): keep the increments for the next
    // write instead of losing them with the re-read.
    AddTo(m_pending, written);
    m_bPending = true;
    return false;
}

bool COptions::Load() {
    // Each member's current value is the default, so a missing key keeps the constructor's value.
    m_nDefaultPort[0] = LoadInt("DefaultPort0", m_nDefaultPort[0], kSchema);
    m_nDefaultPort[1] = LoadInt("DefaultPort1", m_nDefaultPort[1], kSchema);
    m_nDefaultServer[0] = LoadInt("DefaultServer0", m_nDefaultServer[0], kSchema);
    m_nDefaultServer[1] = LoadInt("DefaultServer1", m_nDefaultServer[1], kSchema);
    m_nConnectTimeout = LoadInt("ConnectTimeout", m_nConnectTimeout, kSchema);
    m_nMessageTimeout = LoadInt("MessageTimeout", m_nMessageTimeout, kSchema);
    m_bPOPCycleChange = LoadBool("POPCycleChange", m_bPOPCycleChange, kSchema);
    m_bUseService = LoadBool("UseService", m_bUseService, kCommon);
    m_nEnabled = LoadInt("Enabled", m_nEnabled, kCommon);
    m_bAutoStart = LoadBool("AutoStart", m_bAutoStart, kCommon);
    m_bLocalConnOnly = LoadBool("LocalConnOnly", m_bLocalConnOnly, kCommon);
    m_bAllowOtherUsers = LoadBool("AllowOtherUsers", m_bAllowOtherUsers, kCommon);
    m_bAutoSelect = LoadBool("AutoSelect", m_bAutoSelect, kCommon);
    m_nStopMode = LoadInt("StopMode", m_nStopMode, kCommon);
    m_nStartMode = LoadInt("StartMode", m_nStartMode, kCommon);
    m_nListOptions = LoadInt("ListOptions", m_nListOptions, kCommon);
    m_bAlwaysOnTop = LoadBool("AlwaysOnTop", m_bAlwaysOnTop, kCommon);
    return true;
}

bool COptions::Save() {
    CSettingsStore* store = GetSettingsStore();
    if (store == nullptr)
        return false;
    // Same keys and order as Load; one rewrite per section.
    const Values schema = {
        {"DefaultPort0", IntToText(m_nDefaultPort[0])},
        {"DefaultPort1", IntToText(m_nDefaultPort[1])},
        {"DefaultServer0", IntToText(m_nDefaultServer[0])},
        {"DefaultServer1", IntToText(m_nDefaultServer[1])},
        {"ConnectTimeout", IntToText(m_nConnectTimeout)},
        {"MessageTimeout", IntToText(m_nMessageTimeout)},
        {"POPCycleChange", FlagText(m_bPOPCycleChange)},
    };
    // Quitting is not a state to start in.
    const Values common = {
        {"UseService", FlagText(m_bUseService)},
        {"Enabled", IntToText(m_nEnabled == 3 ? 0 : m_nEnabled)},
        {"AutoStart", FlagText(m_bAutoStart)},
        {"LocalConnOnly", FlagText(m_bLocalConnOnly)},
        {"AllowOtherUsers", FlagText(m_bAllowOtherUsers)},
        {"AutoSelect", FlagText(m_bAutoSelect)},
        {"StopMode", IntToText(m_nStopMode)},
        {"StartMode", IntToText(m_nStartMode)},
        {"ListOptions", IntToText(m_nListOptions)},
        {"AlwaysOnTop", FlagText(m_bAlwaysOnTop)},
    };
    // Both sections are written even if the first write fails; the result is true only if both
    // succeed.
    const bool schemaSaved = store->SaveMany(schema, kSchema);
    const bool commonSaved = store->SaveMany(common, kCommon);
    return schemaSaved && commonSaved;
}

void COptions::ReadStatistics() {
    CSettingsStore* store = GetSettingsStore();
    if (store == nullptr)
        return;
    auto counters = Counters(m_stats);
    std::vector<std::string> keys;
    for (const auto& [key, value] : counters)
        keys.emplace_back(key);
    std::vector<std::optional<std::string>> texts = store->LoadMany(keys, kCommon);
    // The loop stops at the shorter of the two lists, so a short answer from the store leaves the
    // remaining counters unchanged.
    for (size_t i = 0; i < counters.size() && i < texts.size(); ++i) {
        // An absent key keeps the counter; any stored text, even empty, is taken.
        if (texts[i])
            *counters[i].second = TextToInt64(*texts[i]);
    }
}

bool COptions::WriteStatistics() {
    CSettingsStore* store = GetSettingsStore();
    if (store == nullptr)
        return false;
    Values values;
    for (const auto& [key, value] : Counters(m_stats))
        values.emplace_back(key, Int64ToText(*value));
    return store->SaveMany(values, kCommon);
}

// The mutex is re-entrant, so one thread may nest calls. Each level records the owner, increases
// the depth and pushes one profile hold, which is null when there is no store.
void COptions::LockStatistics(bool reload) {
    m_lock.lock();
    m_owner = std::this_thread::get_id();
    ++m_nLockDepth;
    CSettingsStore* store = GetSettingsStore();
    m_holds.push_back(store != nullptr ? store->HoldForUpdate() : nullptr);
    if (reload)
        ReadStatistics();
}

// A thread that does not hold the lock gets false and releases nothing. Every level writes the
// counters, not only the outermost. This level's hold is dropped before the mutex is released, and
// the owner is cleared only when the depth reaches 0. m_owner is atomic because it is read before
// the mutex is taken.
bool COptions::UnlockStatistics() {
    if (m_owner.load() != std::this_thread::get_id() || m_nLockDepth == 0)
        return false;
    const bool written = WriteStatistics();
    m_holds.pop_back();
    if (--m_nLockDepth == 0)
        m_owner = std::thread::id();
    m_lock.unlock();
    return written;
}

COptions& GetOptions() {
    if (!g_options)
        g_options = std::make_unique<COptions>();
    return *g_options;
}

void DestroyOptions() {
    g_options.reset();
}

bool LoadOptions() {
    return GetOptions().Load();
}

bool SaveOptions() {
    return GetOptions().Save();
}

void LockStatistics(bool reload) {
    GetOptions().LockStatistics(reload);
}

bool UnlockStatistics() {
    return GetOptions().UnlockStatistics();
}
