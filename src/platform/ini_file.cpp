#include "platform/ini_file.h"

#include <time.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/ini_document.h"

namespace mavo::platform {
namespace {

// A file changed again within the same timestamp tick can keep its stamp, so a
// copy is reused only when the file was last changed well before it was read.
constexpr int64_t kSettledNs = 200'000'000;

int64_t NowNs() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

bool IsSettled(const FileStamp& stamp) {
    const int64_t limit = NowNs() - kSettledNs;
    return stamp.mtimeNs < limit && stamp.ctimeNs < limit;
}

struct CachedFile {
    FileStamp stamp;
    bool settled = false;
    std::shared_ptr<const IniDocument> doc;
};

class ProfileCache {
  public:
    // The parsed file, or null when it is missing or cannot be read.
    std::shared_ptr<const IniDocument> Get(const std::string& path) {
        std::lock_guard<std::mutex> guard(m_lock);
        std::optional<FileStamp> now = StatFile(path);
        if (!now) {
            m_files.erase(path);
            return nullptr;
        }
        auto it = m_files.find(path);
        if (it != m_files.end() && it->second.settled && it->second.stamp == *now) {
            return it->second.doc;
        }
        std::string text;
        FileStamp stamp;
        if (ReadWholeFile(path, text, &stamp) != ReadStatus::kOk) {
            m_files.erase(path);
            return nullptr;
        }
        auto doc = std::make_shared<const IniDocument>(IniDocument::Parse(text));
        Remember(path, stamp, doc);
        return doc;
    }

    void Remember(const std::string& path, const FileStamp& stamp,
                  std::shared_ptr<const IniDocument> doc) {
        // Bounded: a process touches a handful of files.
        if (m_files.size() > 16 && m_files.find(path) == m_files.end())
            m_files.clear();
        m_files[path] = CachedFile{stamp, IsSettled(stamp), std::move(doc)};
    }

    void Store(const std::string& path, std::shared_ptr<const IniDocument> doc) {
        std::lock_guard<std::mutex> guard(m_lock);
        std::optional<FileStamp> stamp = StatFile(path);
        if (stamp) {
            Remember(path, *stamp, std::move(doc));
        } else {
            m_files.erase(path);
        }
    }

    void Clear() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_files.clear();
    }

  private:
    std::mutex m_lock;
    std::map<std::string, CachedFile> m_files;
};

// Never destroyed: settings are still written while other singletons are torn
// down at process exit.
ProfileCache& Cache() {
    static ProfileCache& cache = *new ProfileCache;
    return cache;
}

// Writers of this process queue on one mutex; the thread that holds it keeps the
// file locks it took, by path, until its outermost hold ends.
struct HeldLock {
    std::unique_ptr<FileLock> lock;
    int depth = 0;
};

std::recursive_mutex& WriteMutex() {
    static std::recursive_mutex& mutex = *new std::recursive_mutex;
    return mutex;
}

std::map<std::string, HeldLock>& HeldLocks() {
    static std::map<std::string, HeldLock>& held = *new std::map<std::string, HeldLock>;
    return held;
}

// Takes the process mutex and the file lock; false (nothing held) on failure.
bool AcquireWriteLock(const std::string& path) {
    WriteMutex().lock();
    HeldLock& held = HeldLocks()[path];
    if (held.depth == 0) {
        held.lock = std::make_unique<FileLock>(path);
        if (!held.lock->Locked()) {
            HeldLocks().erase(path);
            WriteMutex().unlock();
            return false;
        }
    }
    ++held.depth;
    return true;
}

void ReleaseWriteLock(const std::string& path) {
    auto it = HeldLocks().find(path);
    if (it != HeldLocks().end() && --it->second.depth == 0)
        HeldLocks().erase(it);
    WriteMutex().unlock();
}

// Read-modify-write under the file's lock. `change` edits the document and
// returns false to abandon the write.
template <typename Change>
bool Rewrite(const std::string& path, const ProfileWriteOptions& options, Change change) {
    if (path.empty())
        return false;
    if (options.createFolders && !MakeParentFolders(path))
        return false;
    ProfileUpdateLock lock(path);
    if (!lock.Locked())
        return false;
    std::string text;
    // A file that exists but cannot be read is left alone rather than replaced.
    if (ReadWholeFile(path, text) == ReadStatus::kError)
        return false;
    IniDocument doc = IniDocument::Parse(text);
    if (!change(doc))
        return false;
    std::string updated = doc.Serialize();
    if (updated != text && !ReplaceFile(path, updated))
        return false;
    Cache().Store(path, std::make_shared<const IniDocument>(std::move(doc)));
    return true;
}

}  // namespace

std::optional<std::string> FindProfileValue(const std::string& path, std::string_view section,
                                            std::string_view key) {
    if (path.empty())
        return std::nullopt;
    std::shared_ptr<const IniDocument> doc = Cache().Get(path);
    if (!doc)
        return std::nullopt;
    return doc->Find(section, key);
}

std::string ReadProfileString(const std::string& path, std::string_view section,
                              std::string_view key, std::string_view def) {
    std::optional<std::string> value = FindProfileValue(path, section, key);
    if (!value)
        return std::string(def.substr(0, kProfileValueMax));
    if (value->size() > kProfileValueMax)
        value->resize(kProfileValueMax);
    return std::move(*value);
}

std::vector<std::optional<std::string>> ReadProfileValues(const std::string& path,
                                                          std::string_view section,
                                                          const std::vector<std::string>& keys) {
    std::vector<std::optional<std::string>> values(keys.size());
    std::shared_ptr<const IniDocument> doc = path.empty() ? nullptr : Cache().Get(path);
    if (!doc)
        return values;
    for (size_t i = 0; i < keys.size(); ++i) {
        values[i] = doc->Find(section, keys[i]);
        if (values[i] && values[i]->size() > kProfileValueMax) {
            values[i]->resize(kProfileValueMax);
        }
    }
    return values;
}

bool WriteProfileString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value, ProfileWriteOptions options) {
    return Rewrite(path, options, [&](IniDocument& doc) { return doc.Set(section, key, value); });
}

bool WriteProfileStrings(const std::string& path, std::string_view section,
                         const ProfileEntries& entries, ProfileWriteOptions options) {
    if (entries.empty())
        return !path.empty();
    return Rewrite(path, options, [&](IniDocument& doc) {
        for (const auto& [key, value] : entries) {
            if (!doc.Set(section, key, value))
                return false;
        }
        return true;
    });
}

bool DeleteProfileKey(const std::string& path, std::string_view section, std::string_view key) {
    return Rewrite(path, {}, [&](IniDocument& doc) {
        doc.Remove(section, key);
        return true;
    });
}

ProfileUpdateLock::ProfileUpdateLock(std::string path) : m_strPath(std::move(path)) {
    m_bLocked = !m_strPath.empty() && AcquireWriteLock(m_strPath);
}

ProfileUpdateLock::~ProfileUpdateLock() {
    if (m_bLocked)
        ReleaseWriteLock(m_strPath);
}

void ClearProfileCache() {
    Cache().Clear();
}

}  // namespace mavo::platform
