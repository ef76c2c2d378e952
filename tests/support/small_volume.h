// Shared test helper: a small tmpfs mounted at a folder for the length of a
// scope (root only; mounted() says whether it worked, so a test can skip),
// to make writes fail the way a full volume does.
#pragma once

#include <sys/mount.h>

#include <filesystem>

namespace oxa::test {

class SmallVolume {
  public:
    // size as tmpfs takes it, e.g. "size=512k".
    SmallVolume(const std::filesystem::path& at, const char* size) : at_(at) {
        std::filesystem::create_directories(at);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, size) == 0;
    }
    ~SmallVolume() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;
    bool mounted() const { return mounted_; }

  private:
    std::filesystem::path at_;
    bool mounted_ = false;
};

}  // namespace oxa::test
