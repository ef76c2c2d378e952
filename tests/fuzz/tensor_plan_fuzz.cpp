// Fuzz target: planModelFile on hostile model files. Byte 0 picks the file
// name (bits 0-1: ".gguf", ".safetensors" or ".bin"; bit 2: FP8 allowed), the
// rest is the file. The file is exactly as large as planned, so only an empty
// plan or a consistent one may come back: tensors sorted, inside the file,
// typed ones with their layout's whole blocks, and nothing else thrown.
#include <cstddef>
#include <cstdint>
#include <fstream>

#include "fuzz/fuzz_support.h"
#include "stages/tensor/model_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const oxa::fuzz::ScratchFolder folder("tensor-plan");
    if (size < 1) return 0;
    static const char* const kNames[] = {"m.gguf", "m.safetensors", "m.bin", "m.GGUF"};
    const auto path = folder / kNames[data[0] & 3];
    const bool allowFp8 = (data[0] & 4) != 0;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    const std::uint64_t fileSize = size - 1;
    const oxa::llm::Plan plan = oxa::llm::planModelFile(path, fileSize, {}, allowFp8);
    folder.clear();

    if (plan.formatName.empty()) {
        oxa::fuzz::require(plan == oxa::llm::Plan{}, "a plan without a name is not empty");
        return 0;
    }
    oxa::fuzz::require(plan.fileSize == fileSize, "plan for another size");
    oxa::fuzz::require(plan.dataStart <= fileSize, "data start beyond the file");
    std::uint64_t typed = 0;
    std::uint64_t previousOffset = 0;
    for (const oxa::llm::TensorInfo& tensor : plan.tensors) {
        oxa::fuzz::require(tensor.offset >= previousOffset, "tensors not sorted");
        oxa::fuzz::require(tensor.offset >= plan.dataStart, "tensor inside the header");
        oxa::fuzz::require(tensor.offset <= fileSize && tensor.length <= fileSize - tensor.offset,
                           "tensor beyond the file");
        previousOffset = tensor.offset;
        if (tensor.layout != 0) {
            ++typed;
            oxa::fuzz::require(oxa::llm::isKnownTensorLayout(tensor.layout), "unknown layout");
            oxa::fuzz::require(tensor.length != 0, "empty typed tensor");
            oxa::fuzz::require(tensor.length % oxa::llm::tensorLayout(tensor.layout).bytes == 0,
                               "typed tensor of partial elements");
            oxa::fuzz::require(allowFp8 || (tensor.layout != 9 && tensor.layout != 10),
                               "FP8 layout not allowed");
        }
    }
    if (plan.formatName == "GGUF") {
        oxa::fuzz::require(typed == plan.typedTensorCount, "typed count differs");
    } else {
        oxa::fuzz::require(plan.formatName == "Safetensors", "unknown format name");
        oxa::fuzz::require(typed <= plan.typedTensorCount, "typed count too small");
    }
    return 0;
}
