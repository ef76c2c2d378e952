// Out-of-line parts of the binary arithmetic coder: the flush, the decoder's
// start and end checks and the (cold) failure paths.
#include "codecs/arithmetic_coder.h"

#include <stdexcept>
#include <utility>

namespace oxa::advanced {

namespace detail {
void throwArithmeticDamaged() { throw std::runtime_error("Beschaedigtes OXA-Intervall."); }
void throwArithmeticTruncated() { throw std::runtime_error("OXA-Datenstrom ist abgeschnitten."); }
void throwArithmeticEndMismatch() { throw std::runtime_error("OXA-Abschluss stimmt nicht ueberein."); }

// Reads the first four bytes big-endian, so 12 34 56 78 give 0x12345678.
std::uint32_t readArithmeticCode(std::span<const std::uint8_t> input) {
    if (input.size() < 4) throw std::runtime_error("Ungueltiger OXA-Datenstrom.");
    return (std::uint32_t{input[0]} << 24) | (std::uint32_t{input[1]} << 16) | (std::uint32_t{input[2]} << 8) |
           std::uint32_t{input[3]};
}
}  // namespace detail

// Writes low itself, so the decoder's finish can require the code register to equal low after the
// last decision.
std::vector<std::uint8_t> ArithmeticEncoder::finish() {
    for (std::size_t i = 0; i < kArithmeticFlushBytes; ++i) {
        output_.push_back(static_cast<std::uint8_t>(low_ >> 24));
        low_ <<= 8;
    }
    std::vector<std::uint8_t> result = std::move(output_);
    // Resets the moved-from vector to a defined empty state.
    output_ = {};
    return result;
}

// position_ starts at 4 because the first four bytes are already loaded into code_.
ArithmeticDecoder::ArithmeticDecoder(std::span<const std::uint8_t> input)
    : input_(input), position_(4), code_(detail::readArithmeticCode(input)) {}

void ArithmeticDecoder::finish() const {
    if (position_ != input_.size() || code_ != low_) detail::throwArithmeticEndMismatch();
}

}  // namespace oxa::advanced
