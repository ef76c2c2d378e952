// The records the method search shares with the packet-frame coder and the
// pack writers: the settings of one search, the budget of full tests of one
// pack, the per-pack statistics and the result of searching one block.
#pragma once

#include <cstdint>
#include <vector>

#include "codecs/filtered_block.h"
#include "codecs/tick.h"

namespace oxa::advanced {

class OnlineSelector;

struct SearchOptions {
    bool intensive = false;
    bool allowSplit = false;
    bool tryContext2 = false;
    bool internalPatterns = false;
    bool factors = false;
    bool contextSegmentAns = false;
    bool lzSubstreams = false;
    bool useSelector = false;
    bool speed = false;
    bool quick = false;
    bool incompressible = false;
    std::uint32_t workers = 1;
    // The trials of a round go to the current pool's queue even when the
    // search runs on one of its workers, and the searching thread runs the
    // round's first trial itself. Only for a caller that keeps a worker free
    // of waiting searches (the parallel pack writer); the bytes do not depend
    // on it, as trials are judged in candidate order either way.
    bool queueTrials = false;
    bool memoryAdaptive = false;
    bool ansParallel32 = false;
    // The filter-1 coding of the whole pack made beforehand; used only when
    // dictionaryInput is the address of the searched pack's first byte.
    const FilteredBlock* dictionaryCoding = nullptr;
    const std::uint8_t* dictionaryInput = nullptr;
    OnlineSelector* selector = nullptr;
    Tick tick;
    // Told at the search's fixed points how many bytes of the searched block
    // count as analysed: a figure that never falls and reaches the block's
    // length when the search ends. Only for showing progress; called on the
    // searching thread; may be empty. It changes nothing in the search.
    std::function<void(std::uint64_t analysed)> analysedBytes;
};

// Full tests that may still run; shared by every leaf search of one pack.
struct SearchBudget {
    std::int32_t fullTests = 0;
};

// 34 counters, in this order; the frame coder and the pack statistics rely on it.
struct SearchStatistics {
    std::uint64_t filterUses[21] = {};
    std::uint64_t codecUses[9] = {};
    std::uint64_t subBlocks = 0;
    std::uint64_t context2SubBlocks = 0;
    std::uint64_t lzMatchedBytes = 0;
    std::uint64_t splitPacks = 0;
};

inline void addSearchStatistics(SearchStatistics& target, const SearchStatistics& source) {
    for (unsigned i = 0; i < 21; ++i) target.filterUses[i] += source.filterUses[i];
    for (unsigned i = 0; i < 9; ++i) target.codecUses[i] += source.codecUses[i];
    target.subBlocks += source.subBlocks;
    target.context2SubBlocks += source.context2SubBlocks;
    target.lzMatchedBytes += source.lzMatchedBytes;
    target.splitPacks += source.splitPacks;
}

struct Leaf {
    // Sub-block records back to back: each a 15-byte head and its stored bytes.
    std::vector<std::uint8_t> records;
    // The OXA-1 coding of the unfiltered block, when a full test made one.
    std::vector<std::uint8_t> wholeBlockOxa1;
    SearchStatistics statistics;
};

}  // namespace oxa::advanced
