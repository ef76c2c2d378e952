// Test-side control of the key the entry name rules give a lowered name: a
// scoped replacement, and a key function under which every name collides.
#pragma once

#include <string_view>

#include "engine/entry_paths.h"

namespace oxa::test {

inline NameKey sameKeyForEveryName(std::string_view) { return NameKey{0x5eed, 0x5eed}; }

// Replaces the key function for the sets made in its lifetime.
class ScopedNameKey {
  public:
    explicit ScopedNameKey(detail::NameKeyFunction function)
        : previous_(detail::replaceNameKeyFunction(function)) {}
    ~ScopedNameKey() { detail::replaceNameKeyFunction(previous_); }
    ScopedNameKey(const ScopedNameKey&) = delete;
    ScopedNameKey& operator=(const ScopedNameKey&) = delete;

  private:
    detail::NameKeyFunction previous_;
};

}  // namespace oxa::test
