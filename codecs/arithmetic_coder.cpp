// Out-of-line parts of the binary arithmetic coder: the flush, the decoder's
// start and end checks and the (cold) failure paths.
#include "codecs/arithmetic_coder.h"

#include <stdexcept>
#include <utility>

namespace oxa::advanced {

namespace detail {
void throwArithmeticDamaged() { throw std::runtime_error("Beschaedigtes OXA-Intervall."); }
void throwArithmeticTruncated() { throw std::runtime_error("OXA-Datenstrom ist abgeschnitten."); }
}  // namespace detail

std::vector<std::uint8_t> ArithmeticEncoder::finish() {
    for (std::size_t i = 0; i < kArithmeticFlushBytes; ++i) {
        output_.push_back(static_cast<std::uint8_t>(low_ >> 24));
        low_ <<= 8;
    }
    std::vector<std::uint8_t> result = std::move(output_);
    output_ = {};
    return result;
}

ArithmeticDecoder::ArithmeticDecoder(std::span<const std::uint8_t> input) : input_(input) {
    if (input_.size() < 4) throw std::runtime_error("Ungueltiger OXA-Datenstrom.");
    code_ = (std::uint32_t{input_[0]} << 24) | (std::uint32_t{input_[1]} << 16) |
            (std::uint32_t{input_[2]} << 8) | std::uint32_t{input_[3]};
    position_ = 4;
}

void ArithmeticDecoder::finish() const {
    if (position_ != input_.size() || code_ != low_)
        throw std::runtime_error("OXA-Abschluss stimmt nicht ueberein.");
}

}  // namespace oxa::advanced
