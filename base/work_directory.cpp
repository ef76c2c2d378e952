// Creation and removal of work directories.
#include "base/work_directory.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/archive_names.h"
#include "base/file_system_error.h"
#include "platform/files.h"

namespace oxa {
namespace {

// Formats without leading zeros, so 255 gives "ff". The 17-byte buffer holds the 16 hex digits of
// the largest 64-bit value plus the terminating null.
std::string lowerHex(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

// For example, nanoseconds 0x1a2b and random 255 give ".oxa-work-1a2b-ff".
std::string workDirectoryName(uint64_t nanoseconds, uint32_t random) {
    return kWorkDirectoryPrefix + lowerHex(nanoseconds) + "-" + lowerHex(random);
}

WorkDirectory::WorkDirectory(WorkDirectory&& other) noexcept
    : path_(std::move(other.path_)), owned_(std::exchange(other.owned_, false)) {
    // The moved-from object no longer owns the folder and its path is cleared, so its destructor
    // removes nothing.
    other.path_.clear();
}

WorkDirectory& WorkDirectory::operator=(WorkDirectory&& other) noexcept {
    if (this != &other) {
        // The folder this object already owns is removed first; otherwise it would be left on disk
        // once the other's path replaces it.
        removeNow();
        path_ = std::move(other.path_);
        owned_ = std::exchange(other.owned_, false);
        other.path_.clear();
    }
    return *this;
}

WorkDirectory::~WorkDirectory() { removeNow(); }

void WorkDirectory::removeNow() noexcept {
    if (owned_) {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
        // Only a folder that still holds entries is removed recursively
        // (rmdir may say so with either code); every other failure is
        // ignored. Links inside are removed, never followed.
        if (ec == std::errc::directory_not_empty || ec == std::errc::file_exists) {
            ec.clear();
            std::filesystem::remove_all(path_, ec);
        }
    }
    // Both fields are reset even when the folder was not owned, so path() is empty after removal
    // or destruction.
    owned_ = false;
    path_.clear();
}

WorkDirectory createWorkDirectoryNamed(const std::filesystem::path& parent,
                                       const std::function<std::string()>& nextName) {
    // Failures name the parent the caller chose, never the work folder's own name.
    std::error_code absoluteError;
    // The parent is made absolute here, so the stored path stays right even if the current
    // directory changes later.
    const std::filesystem::path base = std::filesystem::absolute(parent, absoluteError);
    if (absoluteError) throw fileSystemError(pathToUtf8(parent), absoluteError);
    for (unsigned attempt = 0; attempt < kWorkDirectoryAttempts; ++attempt) {
        std::filesystem::path candidate = base / nextName();
        std::error_code ec;
        platform::createPrivateDirectory(candidate, ec);
        // A name that already exists uses up one of the kWorkDirectoryAttempts tries, and nextName
        // is asked again.
        if (ec == std::errc::file_exists) continue;
        if (ec) throw fileSystemError(pathToUtf8(parent), ec);
        // Only this friend function sets path_ and owned_, so a WorkDirectory is owned only after
        // its own creation succeeded.
        WorkDirectory created;
        created.path_ = std::move(candidate);
        created.owned_ = true;
        return created;
    }
    throw std::runtime_error("Arbeitsverzeichnis konnte nicht angelegt werden.");
}

WorkDirectory createWorkDirectory(const std::filesystem::path& parent) {
    // One random_device serves every attempt of this call. Each name mixes the current clock
    // reading with a fresh random value, so a retry after a collision gets a new name.
    std::random_device random;
    return createWorkDirectoryNamed(parent, [&random] {
        // The steady clock's epoch is unspecified, so this count only helps make names differ and
        // is not a time of day.
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
        return workDirectoryName(static_cast<uint64_t>(nanoseconds), static_cast<uint32_t>(random()));
    });
}

}  // namespace oxa
