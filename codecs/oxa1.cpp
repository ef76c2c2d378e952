// "OXA-1" block encoder and decoder: the model of oxa1_model.h driven by the
// binary arithmetic coder, progress every 4096 bytes.
#include "codecs/oxa1.h"

#include <algorithm>
#include <stdexcept>

#include "codecs/arithmetic_coder.h"
#include "codecs/oxa1_model.h"

namespace oxa::advanced {

Oxa1Model::Oxa1Model()
    : probabilities_(new std::uint16_t[256 + kOrder1Entries + 2 * kHashedEntries]),
      match_(new std::uint32_t[kMatchEntries]) {
    order0_ = probabilities_.get();
    order1_ = order0_ + 256;
    order2_ = order1_ + kOrder1Entries;
    order4_ = order2_ + kHashedEntries;
    order1Row_ = order1_;
    std::fill_n(probabilities_.get(), 256 + kOrder1Entries + 2 * kHashedEntries, kInitialProbability);
    std::fill_n(match_.get(), kMatchEntries, 0u);
    for (Mixer& m : mixers_) std::fill_n(m.error, kInputs, kInitialError);
    for (std::uint32_t set = 0; set < kSets; ++set) setWeights(mixers_[set], set >= 8);
}

namespace {

[[noreturn]] void throwTooLarge() { throw std::runtime_error("OXA-Block ist zu gross."); }

}  // namespace

std::vector<std::uint8_t> encodeOxa1(std::span<const std::uint8_t> input, const Oxa1Progress& progress) {
    if (input.size() > kOxa1MaxBlockBytes) throwTooLarge();
    const std::uint8_t* data = input.data();
    const std::uint64_t size = input.size();
    Oxa1Model model;
    ArithmeticEncoder encoder;
    encoder.reserve(size + 16);
    for (std::uint64_t start = 0; start < size; start += kOxa1ProgressInterval) {
        if (progress) progress(start, encoder.size() + kArithmeticFlushBytes);
        const std::uint64_t end = std::min(size, start + kOxa1ProgressInterval);
        for (std::uint64_t i = start; i < end; ++i) {
            model.beginByte(data, i);
            const std::uint32_t byte = data[i];
            for (int b = 7; b >= 0; --b) {
                const std::uint32_t bit = (byte >> b) & 1;
                encoder.encodeBit(bit, model.predict());
                model.update(bit);
            }
        }
    }
    return encoder.finish();
}

std::vector<std::uint8_t> decodeOxa1(std::span<const std::uint8_t> coded, std::uint64_t decodedSize,
                                     const Oxa1Progress& progress) {
    if (decodedSize > kOxa1MaxBlockBytes) throwTooLarge();
    ArithmeticDecoder decoder(coded);
    std::vector<std::uint8_t> output(decodedSize);
    std::uint8_t* data = output.data();
    Oxa1Model model;
    for (std::uint64_t start = 0; start < decodedSize; start += kOxa1ProgressInterval) {
        if (progress) progress(start, coded.size());
        const std::uint64_t end = std::min(decodedSize, start + kOxa1ProgressInterval);
        for (std::uint64_t i = start; i < end; ++i) {
            model.beginByte(data, i);
            for (int b = 0; b < 8; ++b) model.update(decoder.decodeBit(model.predict()));
            data[i] = static_cast<std::uint8_t>(model.history());
        }
    }
    decoder.finish();
    return output;
}

}  // namespace oxa::advanced
