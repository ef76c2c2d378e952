// How the C library's allocator treats the large buffers of packs, filters
// and coders. Fresh memory costs a page fault per 4 KiB on first touch, which
// on virtual machines makes a 4 MiB output buffer slower to obtain than to
// fill; buffers freed by one pack are therefore kept for the next, and the
// memory goes back to the system when an operation ends.
#pragma once

namespace oxa::platform {

// Buffers up to kReusedBufferBytes come from the allocator's heaps instead of
// their own mappings, and freed memory stays mapped until returnFreedMemory.
// Takes effect once per process; later calls do nothing.
inline constexpr unsigned long kReusedBufferBytes = 32ul << 20;
void keepFreedBuffersMapped() noexcept;

// Gives the freed memory of every heap back to the system.
void returnFreedMemory() noexcept;

}  // namespace oxa::platform
