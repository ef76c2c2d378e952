// Every field of an Options record in its order, as "name=value", so that
// two records compare field by field and a mismatch names the field. The
// window's tests and the shell driver's tests both compare against the
// record's defaults with it, which keeps the two front ends on one set of
// defaults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/records.h"

namespace oxa::test {

inline std::vector<std::string> optionFields(const Options& o) {
    const auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    const auto n = [](std::uint64_t v) { return std::to_string(v); };
    const auto p = [](const std::filesystem::path& v) { return v.native(); };
    return {
        "encrypt=" + b(o.encrypt),
        "confidential=" + b(o.confidential),
        "password=" + std::string(o.password ? "set" : "none"),
        "autoResources=" + b(o.autoResources),
        "useGpu=" + b(o.useGpu),
        "parallelAnsNeedsCuda=" + b(o.parallelAnsNeedsCuda),
        "parallel=" + b(o.parallel),
        "ansParallel32=" + b(o.ansParallel32),
        "resourcePlanText=" + o.resourcePlanText,
        "availableMemory=" + n(o.availableMemory),
        "usableMemory=" + n(o.usableMemory),
        "packSize=" + n(o.packSize),
        "mode=" + n(o.mode),
        "verify=" + b(o.verify),
        "protect=" + b(o.protect),
        "speed=" + b(o.speed),
        "skipArchives=" + b(o.skipArchives),
        "cacheBytes=" + n(o.cacheBytes),
        "enhanced=" + b(o.enhanced),
        "formatStage=" + b(o.formatStage),
        "textStage=" + b(o.textStage),
        "pcmStage=" + b(o.pcmStage),
        "rasterStage=" + b(o.rasterStage),
        "videoStage=" + b(o.videoStage),
        "tensorStage=" + b(o.tensorStage),
        "extendedTensorMethods=" + b(o.extendedTensorMethods),
        "targetedTensorSearch=" + b(o.targetedTensorSearch),
        "trialCompare=" + b(o.trialCompare),
        "intensive=" + b(o.intensive),
        "allowSplit=" + b(o.allowSplit),
        "tryContext2=" + b(o.tryContext2),
        "grouping=" + b(o.grouping),
        "internalPatterns=" + b(o.internalPatterns),
        "factors=" + b(o.factors),
        "contextSegmentAns=" + b(o.contextSegmentAns),
        "lzSubstreams=" + b(o.lzSubstreams),
        "learningSelector=" + b(o.learningSelector),
        "workers=" + n(o.workers),
        "keepWorkers=" + b(o.keepWorkers),
        "selectorPath=" + p(o.selectorPath),
        "indexBytes=" + n(o.indexBytes),
        "workFolder=" + p(o.workFolder),
        "maxTotalBytes=" + n(o.maxTotalBytes),
        "maxEntries=" + n(o.maxEntries),
        "maxUniqueChunks=" + n(o.maxUniqueChunks),
        "maxReferences=" + n(o.maxReferences),
        "maxMetadataBytes=" + n(o.maxMetadataBytes),
    };
}

}  // namespace oxa::test
