// The trials of one leaf search on the whole block (filter output priced by
// the fast rANS-family coders, in groups on trial workers), the sampling of
// the context-mixing coders on the kept outputs, and the full tests that run
// while the budget lasts and give up as soon as they cannot win.
#include <algorithm>
#include <future>
#include <string>

#include "base/encoding.h"
#include "base/execution_context.h"
#include "base/pool.h"
#include "codecs/filters/block_sort.h"
#include "codecs/filters/filter_dispatch.h"
#include "codecs/filters/run_period_filters.h"
#include "codecs/kontext2.h"
#include "codecs/lz_dictionary.h"
#include "codecs/lz_substreams.h"
#include "codecs/oxa1.h"
#include "codecs/rans_context.h"
#include "codecs/rans_order0.h"
#include "codecs/rans_parallel32.h"
#include "codecs/rans_segmented.h"
#include "codecs/search/codec_ids.h"
#include "codecs/search/entropy_estimates.h"
#include "codecs/search/leaf_search.h"
#include "codecs/search/online_selector.h"
#include "codecs/search/packet_frame.h"

namespace oxa::advanced {

namespace {

// Both block-sort filters start from the same BWT/MTF output, which is computed once per leaf by
// blockSortOutput.
constexpr std::uint8_t kBlockSortFilter = static_cast<std::uint8_t>(FilterId::bwtMtf);
constexpr std::uint8_t kBlockSortRunsFilter = static_cast<std::uint8_t>(FilterId::bwtMtfRunLengths);

// The statistics of a leaf whose one record is (filter, codec).
SearchStatistics singleRecordStatistics(std::uint8_t filter, std::uint32_t codec, std::uint64_t matched) {
    // Matches a one-record leaf: one sub-block, one use each of its filter and codec.
    SearchStatistics s;
    s.subBlocks = 1;
    s.filterUses[filter] = 1;
    s.codecUses[codec] = 1;
    s.context2SubBlocks = codec == static_cast<std::uint32_t>(CodecId::kontext2) ? 1 : 0;
    s.lzMatchedBytes = matched;
    return s;
}

}  // namespace

const Bytes& LeafSearch::blockSortOutput() {
    // A mutex and a flag rather than std::call_once: a computation that
    // throws (a cancelled tick) leaves the flag clear, and the next trial
    // that needs the output computes it again.
    std::lock_guard<std::mutex> lock(blockSortMutex_);
    // The lock is held while the output is computed, so concurrent trials wait for a single
    // computation instead of each running their own.
    if (!blockSortReady_) {
        blockSort_ = encodeBwtMtf(data_, options_.tick);
        blockSortReady_ = true;
    }
    return blockSort_;
}

// Runs on trial workers. Every exception is caught into trial.error, and the early returns leave
// ok unset, so the trial is skipped later.
Trial LeafSearch::runTrial(const Choice& choice) {
    Trial trial;
    trial.filter = choice.filter;
    trial.parameter = choice.parameter;
    try {
        const Tick& tick = options_.tick;
        const std::uint64_t n = data_.size();
        // The prepared dictionary coding applies only when this leaf searches the whole pack,
        // which is known from its first byte's address.
        if (choice.filter == kLzFilterId && options_.dictionaryCoding != nullptr &&
            options_.dictionaryInput == data_.data()) {
            trial.filtered = options_.dictionaryCoding->bytes;
            trial.matchedBytes = options_.dictionaryCoding->matchedBytes;
        } else if (choice.filter == kBlockSortRunsFilter) {
            // For a block size that bwtIntermediateAccepted rejects, the trial ends here without
            // the block-sort output being computed.
            if (!bwtIntermediateAccepted(n)) return trial;
            trial.filtered = encodeRunLengths(blockSortOutput(), tick);
        } else if (choice.filter == kBlockSortFilter) {
            trial.filtered = blockSortOutput();
        } else {
            FilteredBlock filtered = applyFilter(choice.filter, choice.parameter, data_, reference_, tick);
            trial.filtered = std::move(filtered.bytes);
            trial.matchedBytes = filtered.matchedBytes;
        }
        // What the frame reader would refuse never becomes a record.
        if (trial.filtered.empty() || !filterOutputFitsReader(choice.filter, trial.filtered, n)) return trial;

        const Bytes& out = trial.filtered;
        const std::uint64_t length = out.size();
        // Each coding must beat the smallest size so far, starting from the filter output's own
        // length, so trial.codec stays 0 when none wins.
        std::uint64_t best = length;
        const bool gainFlag = minimumGain();
        // codingAccepted judges each size against the current best and the filter output length,
        // applying the minimum-gain rule when gainFlag is set.
        auto keepSmaller = [&](Bytes coding, CodecId codec) {
            if (coding.empty() || !codingAccepted(coding.size(), best, length, gainFlag)) return;
            best = coding.size();
            trial.coded = std::move(coding);
            trial.codec = static_cast<std::uint32_t>(codec);
        };
        // Coders are tried from cheapest to costliest; each later one only replaces the best if
        // codingAccepted approves its size.
        keepSmaller(encodeAnsO0(out, tick), CodecId::ansO0);
        if (options_.ansParallel32 && length >= kParallelAnsMinBytes)
            keepSmaller(encodeParallelAns(out, tick), CodecId::ansParallel32);
        if (options_.contextSegmentAns && length >= kSegmentAnsMinBytes) {
            keepSmaller(encodeSegmentAns(out, kSegmentAnsLargeLog2, tick), CodecId::ansSegments);
            if (options_.intensive)
                keepSmaller(encodeSegmentAns(out, kSegmentAnsSmallLog2, tick), CodecId::ansSegments);
        }
        if (options_.contextSegmentAns && length >= kContextAnsMinBytes) {
            // bits 4 and 8 map to ansContext16 and ansContext256, matching the reader's
            // kContextBitsAns16 and kContextBitsAns256.
            for (int bits : {4, 8}) {
                // In speed mode the coder gets a byte budget that already subtracts the required
                // saving. Example: best 1000 with g 50 gives 950; when g is at least best the
                // budget is 0.
                const std::uint64_t g = options_.speed ? minimumSaving(length) : 0;
                const std::uint64_t budget = g < best ? best - g : 0;
                keepSmaller(encodeContextAns(out, bits, tick, budget),
                            bits == 4 ? CodecId::ansContext16 : CodecId::ansContext256);
            }
        }
        // The reader refuses lzSubstreams unless the filter is the dictionary filter, and this
        // coder is only tried when matches exist.
        if (options_.lzSubstreams && choice.filter == kLzFilterId && trial.matchedBytes != 0)
            keepSmaller(encodeLzSubstreams(out, tick), CodecId::lzSubstreams);
        trial.ok = true;
    } catch (...) {
        trial.error = std::current_exception();
        trial.ok = false;
    }
    return trial;
}

void LeafSearch::runTrials(const std::vector<Choice>& choices) {
    // Choices are processed in rounds of w. Example: 10 choices with w = 4 run as 0–3, 4–7 and
    // 8–9.
    const std::uint32_t w = trialWorkerCount(options_, data_.size());
    // The trial threads take over the caller's GPU session, pool and parallel
    // flag, with the search's own ANS-Parallel32 and minimum-gain flags.
    ExecutionContext context = captureExecutionContext();
    context.ansParallel32Enabled = options_.ansParallel32;
    context.minimumGain = options_.speed;
    auto trialTask = [this, &context](const Choice& choice) {
        // Each task adopts the captured context for the time of its trial, whichever thread runs
        // it.
        const AdoptedContext adopted(context, Adopt::all);
        return runTrial(choice);
    };

    for (std::size_t start = 0; start < choices.size(); start += w) {
        const std::size_t end = std::min<std::size_t>(start + w, choices.size());
        report(kParallelCandidatesText + std::to_string(end - start));
        std::vector<Trial> results;
        results.reserve(end - start);
        if (w == 1) {
            // With one worker the trial runs on this thread and no future is made.
            results.push_back(trialTask(choices[start]));
        } else {
            std::vector<std::future<Trial>> futures;
            futures.reserve(end - start);
            const std::shared_ptr<parallel::Pool> pool = parallel::currentPool();
            const bool queued = options_.queueTrials && pool != nullptr;
            // Queued, the first trial of the round runs here while the others wait for workers.
            const std::size_t first = queued ? start + 1 : start;
            try {
                for (std::size_t i = first; i < end; ++i) {
                    const Choice* choice = &choices[i];
                    auto task = [&trialTask, choice] { return trialTask(*choice); };
                    // Queued trials go through the pool's queue; otherwise they go to the current
                    // pool, or to a new thread when no pool exists.
                    futures.push_back(queued ? pool->submitQueued(task)
                                      : pool ? pool->submit(task)
                                             : std::async(std::launch::async, task));
                }
                if (queued) results.push_back(trialTask(choices[start]));
            } catch (...) {
                // The started trials refer to this frame: let them end first.
                for (auto& future : futures) future.wait();
                throw;
            }
            for (auto& future : futures) results.push_back(future.get());
        }
        // The first error in candidate order is rethrown before any trial of the round is
        // processed.
        for (const Trial& trial : results)
            if (trial.error) std::rethrow_exception(trial.error);
        // Processing in candidate order makes the kept record independent of which worker finished
        // first.
        for (std::size_t i = start; i < end; ++i) processTrial(choices[i], results[i - start]);
        reportShare(kRankedShare + kTrialsShare * static_cast<double>(end) / static_cast<double>(choices.size()));
    }
}

// Keeps the leaf's best single record and, separately, the whole-block OXA-1 coding.
void LeafSearch::recordChoice(std::uint8_t filter, std::uint32_t parameter, std::uint64_t outputBytes,
                              const Bytes& coding, std::uint32_t codec, std::uint64_t matched) {
    // A coding the frame reader would refuse is never recorded.
    if (!subBlockFitsReader(frameVersionToWrite(options_.ansParallel32), data_.size(), filter, parameter,
                            codec, outputBytes, coding.size()))
        return;
    // The unfiltered OXA-1 coding is stored even when it does not become the best record.
    if (filter == 0 && codec == static_cast<std::uint32_t>(CodecId::oxa1)) leaf_.wholeBlockOxa1 = coding;
    // Only a shorter record is kept, so a longer one is never built (a copy of
    // up to 16 MiB).
    if (leaf_.records.empty() || kSubBlockHeadSize + coding.size() < leaf_.records.size()) {
        Bytes record;
        appendSubBlockRecord(record, data_.size(), filter, parameter, codec, outputBytes, coding);
        leaf_.records = std::move(record);
        leaf_.statistics = singleRecordStatistics(filter, codec, matched);
    }
}

void LeafSearch::processTrial(const Choice& choice, Trial& trial) {
    reportAnalysis();
    if (!trial.ok) return;
    // codec 0 means no coder beat the filter output, so the raw output's size is the trial's best.
    const std::uint64_t bestBytes = trial.codec != 0 ? trial.coded.size() : trial.filtered.size();
    const std::uint64_t bestRecordBytes = bestBytes + kSubBlockHeadSize;
    if (selectorActive())
        options_.selector->observe(trial.filter, choice.features, choice.baseEstimate,
                                   static_cast<double>(bestRecordBytes) / static_cast<double>(data_.size()));

    // The filter output is offered as a raw record (codec 0, stored equals o), and the winning
    // coding after it, if any.
    recordChoice(trial.filter, trial.parameter, trial.filtered.size(), trial.filtered, 0, trial.matchedBytes);
    if (trial.codec != 0)
        recordChoice(trial.filter, trial.parameter, trial.filtered.size(), trial.coded, trial.codec,
                     trial.matchedBytes);

    // An output identical to one already kept is not sampled or fully tested again.
    for (const Kept& k : kept_)
        if (k.filtered == trial.filtered) return;
    Kept k;
    k.filtered = std::move(trial.filtered);
    k.choice = choice;
    k.choice.filteredSample.clear();
    k.bestRecordBytes = bestRecordBytes;
    k.matchedBytes = trial.matchedBytes;
    kept_.push_back(std::move(k));
}

void LeafSearch::sampleCoders() {
    // quick mode, and speed with incompressible data, skip the context-mixing coders entirely.
    if (options_.quick || (options_.speed && options_.incompressible)) return;
    const double n = static_cast<double>(data_.size());
    const Oxa1Progress progress = [this](std::uint64_t, std::uint64_t) { reportAnalysis(); };
    for (std::size_t i = 0; i < kept_.size(); ++i) {
        const Kept& k = kept_[i];
        const Bytes sample = sampleForAnalysis(k.filtered);
        const double sampleBytes = static_cast<double>(sample.size());
        if (!options_.intensive) {
            // Outside intensive mode, short samples are skipped, and so are samples that look
            // incompressible while their best record is still a large share of the block.
            if (sample.size() < kMinCoderSampleBytes) continue;
            if (entropyBytes(sample) > kIncompressibleSampleEntropy * sampleBytes &&
                static_cast<double>(k.bestRecordBytes) > kIncompressibleRecordShare * n)
                continue;
        }
        // codec 1 is OXA-1; codec 2, kontext2, is added only when tryContext2 is set.
        for (std::uint32_t codec = 1; codec <= (options_.tryContext2 ? 2u : 1u); ++codec) {
            const Bytes coded = codec == 1 ? encodeOxa1(sample, progress) : encodeContext2(sample, progress);
            const double ratio = static_cast<double>(coded.size()) / sampleBytes;
            FullTest test;
            test.trialIndex = i;
            test.codec = codec;
            test.sampleRatio = ratio;
            const double outputBytes = static_cast<double>(k.filtered.size());
            double corrected = ratio;
            if (selectorActive()) {
                test.features =
                    blockFeatures(sample, k.filtered.size(), ratio, outputBytes / n, k.choice.parameter);
                corrected = options_.selector->predict(selectorCoderSlot(k.choice.filter, codec),
                                                       test.features, ratio);
            }
            // Prediction: output length times the sample ratio, corrected by the selector, plus
            // the 15-byte head. Example: 100000 bytes at 0.3 gives 30015.
            test.predictedBytes = outputBytes * corrected + static_cast<double>(kSubBlockHeadSize);
            const double recordBytes = static_cast<double>(leaf_.records.size());
            bool keep = options_.intensive;
            if (!keep) {
                keep = test.predictedBytes < kFullTestRecordShare * recordBytes;
                if (keep && options_.speed) {
                    // The required gain is the larger of a fixed byte count and a share of the
                    // block.
                    const double floor = static_cast<double>(std::max<std::uint64_t>(
                        kSpeedFullTestMinGainBytes, data_.size() / kSpeedFullTestGainDivisor));
                    keep = recordBytes > floor + test.predictedBytes;
                }
            }
            if (keep) planned_.push_back(test);
        }
    }
}

void LeafSearch::runFullTest(const FullTest& test, double firstShare, double lastShare) {
    const Kept& k = kept_[test.trialIndex];
    const std::uint8_t filter = k.choice.filter;
    report(kFullTestText + filterName(filter, k.choice.parameter) + "/" + codecName(test.codec));
    const auto start = std::chrono::steady_clock::now();
    const double allowedSeconds = fullTestSeconds(data_.size());
    // At least 1, so an empty output cannot divide by zero in the progress share.
    const double filteredBytes = static_cast<double>(std::max<std::size_t>(k.filtered.size(), 1));
    const Oxa1Progress progress = [&](std::uint64_t position, std::uint64_t out) {
        reportShare(firstShare + (lastShare - firstShare) * static_cast<double>(position) / filteredBytes);
        reportAnalysis();
        if (options_.speed) {
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            if (elapsed.count() > allowedSeconds) throw SearchTimedOut{};
        }
        // The check runs on every progress call, so a coding that can no longer beat the current
        // record stops mid-way.
        if (fullTestGivesUp(filter, test.codec, out, leaf_.records.size(), data_.size())) throw NoGain{};
    };
    Bytes coded;
    try {
        coded = test.codec == 1 ? encodeOxa1(k.filtered, progress) : encodeContext2(k.filtered, progress);
    } catch (const SearchTimedOut&) {
        return;
    } catch (const NoGain&) {
        return;
    }
    if (selectorActive())
        options_.selector->observe(
            selectorCoderSlot(filter, test.codec), test.features, test.sampleRatio,
            static_cast<double>(coded.size()) / static_cast<double>(k.filtered.size()));
    // Only a coding shorter than the filter output can pass the reader's rule that stored is less
    // than o.
    if (coded.size() < k.filtered.size())
        recordChoice(filter, k.choice.parameter, k.filtered.size(), coded, test.codec, k.matchedBytes);
}

void LeafSearch::runFullTests() {
    // Tests run in order of predicted size; stable_sort keeps planned order among equal
    // predictions.
    std::stable_sort(planned_.begin(), planned_.end(), [](const FullTest& a, const FullTest& b) {
        return a.predictedBytes < b.predictedBytes;
    });
    // Only the tests the budget still allows are run; they share the rest of
    // the leaf's progress equally.
    const std::size_t runnable =
        std::min<std::size_t>(planned_.size(), static_cast<std::size_t>(std::max(budget_.fullTests, 0)));
    std::size_t run = 0;
    for (const FullTest& test : planned_) {
        // The budget is shared with the pack's other leaves, so once it runs out the remaining
        // tests are skipped.
        if (budget_.fullTests <= 0) continue;
        --budget_.fullTests;
        // The progress left after sampling is split evenly among the runnable tests. Example: with
        // 4 runnable tests, each covers a quarter of it.
        const double step = (1.0 - kSampledShare) / static_cast<double>(runnable);
        runFullTest(test, kSampledShare + step * static_cast<double>(run),
                    kSampledShare + step * static_cast<double>(run + 1));
        ++run;
        reportShare(kSampledShare + step * static_cast<double>(run));
    }
}

}  // namespace oxa::advanced
