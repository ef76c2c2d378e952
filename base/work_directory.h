// Work directories: a uniquely named private folder (".oxa-work-" + steady
// clock nanoseconds in hex + "-" + a random 32-bit number in hex) that holds
// the work files and intermediate archives of one operation and is removed
// with everything in it when its owner goes out of scope, on success, failure
// or cancellation alike.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace oxa {

inline constexpr char kWorkDirectoryPrefix[] = ".oxa-work-";
// Names tried before giving up with
// "Arbeitsverzeichnis konnte nicht angelegt werden.".
inline constexpr unsigned kWorkDirectoryAttempts = 100;

class WorkDirectory {
  public:
    WorkDirectory() = default;
    WorkDirectory(WorkDirectory&& other) noexcept;
    WorkDirectory& operator=(WorkDirectory&& other) noexcept;
    WorkDirectory(const WorkDirectory&) = delete;
    WorkDirectory& operator=(const WorkDirectory&) = delete;
    // Removes the folder with all its contents when owned. Never throws.
    ~WorkDirectory();

    // The folder's absolute path; the work files are named inside it.
    const std::filesystem::path& path() const noexcept { return path_; }
    // Set once this object created the folder; only an owned folder is removed.
    bool owned() const noexcept { return owned_; }

  private:
    friend WorkDirectory createWorkDirectoryNamed(const std::filesystem::path&,
                                                  const std::function<std::string()>&);
    void removeNow() noexcept;

    std::filesystem::path path_;
    bool owned_ = false;
};

// Creates a new, empty, uniquely named folder (mode 0700) directly inside
// parent, which must exist. A name already taken is skipped; after
// kWorkDirectoryAttempts taken names: "Arbeitsverzeichnis konnte nicht
// angelegt werden."; any other failure is fileSystemError naming parent
// (never the work folder's own name).
WorkDirectory createWorkDirectory(const std::filesystem::path& parent);

// The same with the names drawn from nextName (tests use it to force
// collisions); createWorkDirectory draws workDirectoryName(clock, random).
WorkDirectory createWorkDirectoryNamed(const std::filesystem::path& parent,
                                       const std::function<std::string()>& nextName);

// ".oxa-work-" + lower-case hex of nanoseconds + "-" + lower-case hex of
// random, both without leading zeros.
std::string workDirectoryName(uint64_t nanoseconds, uint32_t random);

}  // namespace oxa
