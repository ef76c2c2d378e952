/*
 * Recodes each scan of a baseline JPEG into an arithmetic-coded payload plus a side stream, by a
 * slow and direct route that the tests hold the fast coder against. referenceJpegScans walks the
 * markers, collecting frame components, Huffman tables and the restart interval, and hands each
 * SOS to codeScan at the first byte after the segment. codeScan reads the entropy data bit by bit
 * through BitSource and follows each Huffman code through the Table's prefix nodes. Every bit is
 * coded by Coder under probabilities from ReferenceModels, which are updated after each bit. At
 * each restart interval and at the end, the padding bits and marker bytes go to the side stream.
 * The models are fresh per scan unless the caller passes shared ones, which then carry their state
 * across scans and calls.
 */
#include "media/jpeg/jpeg_reference_model.h"

#include <map>
#include <stdexcept>
#include <string>
#include <utility>

namespace oxa::format::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every refusal raised by the model itself is a std::runtime_error whose text starts with
// "reference: ".
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("reference: " + what); }

// Its own coder: the split as a division, one step at a time.
struct Coder {
    // The live interval is [low, high] in 32 bits, and it starts out covering the whole range.
    std::uint64_t low = 0;
    std::uint64_t high = 0xFFFFFFFFull;
    Bytes out;

    // p is the chance of a 1 in 65536ths, held to 1..65535. A 1 takes the part above split and a 0
    // the part up to split. Example from the start state with p = 32768: split = 0xFFFFFFFF *
    // 32768 / 65536 = 0x7FFFFFFF, so a 0 leaves high = 0x7FFFFFFF and no byte is written yet.
    void code(int bit, std::uint64_t p) {
        if (p < 1) p = 1;
        if (p > 65535) p = 65535;
        const std::uint64_t split = low + ((high - low) * (65536 - p)) / 65536;
        if (bit == 1)
            low = split + 1;
        else
            high = split;
        // Once low and high share their top byte, that byte can no longer change. It is written
        // out and both shift left by 8, with high taking 255 in the vacated bits. The modulo drops
        // the shifted-out byte so both stay in 32 bits.
        while ((low >> 24) == (high >> 24)) {
            out.push_back(static_cast<std::uint8_t>(low >> 24));
            low = (low * 256) % 4294967296ull;
            high = (high * 256 + 255) % 4294967296ull;
        }
    }
    // Appends the four bytes of low, most significant first, to a copy of the output. The coder's
    // own state is left as it is.
    Bytes finish() {
        Bytes result = out;
        for (int shift = 24; shift >= 0; shift -= 8) result.push_back(static_cast<std::uint8_t>(low >> shift));
        return result;
    }
};

// Keeps model probabilities in 1..65535, the same range that code() accepts.
std::uint32_t clampP(std::int64_t p) { return static_cast<std::uint32_t>(p < 1 ? 1 : p > 65535 ? 65535 : p); }

// Moves p toward 65535 on a 1 and toward 0 on a 0, by 1/32, 1/64 or 1/128 of the way for rate 5, 6
// or anything else (callers pass 7). The added 30, 62 or 126 and the rounding up on a 0 keep each
// step at least 1 until p reaches 65535 or the clamp at 1. Example, rate 5 from 32768: a 1 gives
// 32768 + 32798/32 = 33792, and a 0 gives 32768 - 32799/32 = 31744.
std::uint32_t update(std::uint32_t p, int bit, int rate) {
    const std::int64_t q = p;
    if (rate == 5) return clampP(bit ? q + (65566 - q) / 32 : q - (q + 31) / 32);
    if (rate == 6) return clampP(bit ? q + (65598 - q) / 64 : q - (q + 63) / 64);
    return clampP(bit ? q + (65662 - q) / 128 : q - (q + 127) / 128);
}

// Code table: (length, code) -> symbol; node numbers of every prefix in the
// order the codes are laid out (symbols in list order, prefixes shortest first).
struct Table {
    bool present = false;
    // Holds complete codes only, keyed by (bit length, code value).
    std::map<std::pair<int, std::uint32_t>, int> symbols;
    std::map<std::pair<int, std::uint32_t>, int> nodes;  // prefix -> node, root (0, 0) = 0
};

// Assigns canonical codes: within a length each symbol takes the next code value, and moving to
// the next length doubles it. Every prefix of every code, the code itself included, gets a node
// number in first-seen order. Example, counts {1, 2}: "0", "10" and "11", with nodes (1,0) = 1,
// (1,1) = 2, (2,2) = 3 and (2,3) = 4.
Table buildTable(const std::uint8_t* counts, const std::uint8_t* values) {
    Table table;
    table.present = true;
    table.nodes[{0, 0}] = 0;
    int next = 1;
    std::uint32_t code = 0;
    int index = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < counts[length - 1]; ++i) {
            table.symbols[{length, code}] = values[index++];
            for (int prefix = 1; prefix <= length; ++prefix) {
                const std::pair<int, std::uint32_t> key{prefix, code >> (length - prefix)};
                if (table.nodes.find(key) == table.nodes.end()) table.nodes[key] = next++;
            }
            ++code;
        }
        code <<= 1;
    }
    return table;
}

// id is the component identifier as written in SOF0, and h and v are its sampling factors.
struct Component {
    int id;
    int h;
    int v;
};

// Reads entropy-coded bits most significant first, starting at pos. A 0xFF byte must be followed
// by a stuffed 0x00, which is skipped; anything else is a marker and is refused. left counts the
// unread bits of current, so once a byte is used up the next bit() loads a new one.
struct BitSource {
    const Bytes& data;
    std::size_t pos;
    int current = 0;
    int left = 0;

    int bit() {
        if (left == 0) {
            if (pos >= data.size()) fail("data ends");
            current = data[pos++];
            if (current == 0xFF) {
                if (pos >= data.size() || data[pos] != 0) fail("marker in data");
                ++pos;
            }
            left = 8;
        }
        --left;
        return (current >> left) & 1;
    }
};

// Recodes the scan that starts at byte start of jpeg and updates m in place. Each scan entry holds
// a component's index in frame and its DC and AC table slots (0..3 and 4..7).
ReferenceScan codeScan(const Bytes& jpeg, std::size_t start, const std::vector<Component>& frame,
                       const std::vector<std::pair<int, std::pair<int, int>>>& scan, const Table* tables,
                       int width, int height, int restart, ReferenceModels& m) {
    // The largest sampling factors set the MCU size of an interleaved scan.
    int hmax = 1;
    int vmax = 1;
    for (const Component& c : frame) {
        hmax = std::max(hmax, c.h);
        vmax = std::max(vmax, c.v);
    }
    long across, down;
    // A one-component scan codes that component's blocks one by one on its own grid, while an
    // interleaved scan codes MCUs of 8*hmax by 8*vmax pixels. Example with width 2000 and hmax 2:
    // a lone component with h = 2 has (4000 + 15) / 16 = 250 blocks across, a lone h = 1 component
    // has 125, and interleaved MCUs number 125 across.
    if (scan.size() == 1) {
        const Component& c = frame[static_cast<std::size_t>(scan[0].first)];
        across = (static_cast<long>(width) * c.h + 8L * hmax - 1) / (8L * hmax);
        down = (static_cast<long>(height) * c.v + 8L * vmax - 1) / (8L * vmax);
    } else {
        across = (width + 8L * hmax - 1) / (8L * hmax);
        down = (height + 8L * vmax - 1) / (8L * vmax);
    }
    const long mcus = across * down;
    ReferenceScan result;
    Coder coder;
    BitSource bits{jpeg, start};
    // Counts the restart markers passed; the next one must be 0xD0 + restartIndex % 8.
    int restartIndex = 0;

    // Walks one Huffman code bit by bit from the root. Before each bit it looks up the node of the
    // prefix read so far, so that node picks the contexts the bit is coded with.
    auto symbol = [&](const Table& table, int slot, int component, int k) {
        int length = 0;
        std::uint32_t code = 0;
        for (;;) {
            const int node = table.nodes.at({length, code});
            const int b = bits.bit();
            // The position model has one context per component, coefficient index k (0 for DC) and
            // node, with 512 nodes each. The table model has one context per table slot and node.
            std::uint32_t& p1 = m.position[static_cast<std::size_t>(((component * 64 + k) * 512) + node)];
            std::uint32_t& p2 = m.table[static_cast<std::size_t>(slot * 512 + node)];
            // The two models are mixed 3:1 toward the position model. Afterwards the position
            // model adapts at rate 5 and the table model at the slower rate 7.
            coder.code(b, (3 * std::uint64_t{p1} + p2) / 4);
            p1 = update(p1, b, 5);
            p2 = update(p2, b, 7);
            code = code * 2 + static_cast<std::uint32_t>(b);
            ++length;
            // After each bit, a complete code returns its symbol. A prefix that is neither a code
            // nor a node lies outside the table.
            const auto found = table.symbols.find({length, code});
            if (found != table.symbols.end()) {
                ++result.symbols;
                return found->second;
            }
            if (table.nodes.find({length, code}) == table.nodes.end()) fail("code not defined");
        }
    };
    // Codes the n extra bits of a coefficient. The first bit has its own context, and each later
    // bit is coded as whether it equals the first, with a context per position. Contexts are
    // grouped by component (2304 each), k/4 (144 each) and n (12 each). Example: bits 1 0 1 code
    // as first = 1, then same-flags 0 and 1.
    auto extra = [&](int n, int component, int k) {
        if (n == 0) return;
        const int base = component * 2304 + (k / 4) * 144 + n * 12;
        const int s = bits.bit();
        std::uint32_t& first = m.extra[static_cast<std::size_t>(base)];
        coder.code(s, first);
        first = update(first, s, 7);
        for (int i = 1; i < n; ++i) {
            const int b = bits.bit();
            const int same = b == s ? 1 : 0;
            std::uint32_t& p = m.extra[static_cast<std::size_t>(base + i)];
            coder.code(same, p);
            p = update(p, same, 6);
        }
    };

    // In a one-component scan each pass is one block; otherwise it is one MCU with h*v blocks per
    // component, in scan order.
    for (long mcu = 0; mcu < mcus; ++mcu) {
        for (const auto& entry : scan) {
            const int c = entry.first;
            const int dcSlot = entry.second.first;
            const int acSlot = entry.second.second;
            const Component& comp = frame[static_cast<std::size_t>(c)];
            const int blocks = scan.size() == 1 ? 1 : comp.h * comp.v;
            for (int b = 0; b < blocks; ++b) {
                const int dc = symbol(tables[dcSlot], dcSlot, c, 0);
                // Baseline DC categories stop at 11.
                if (dc > 11) fail("dc");
                extra(dc, c, 0);
                // k runs over coefficients 1..63. A symbol's high nibble is the zero run and its
                // low nibble the bit count. 0x00 ends the block, 0xF0 skips sixteen zeros, and any
                // other zero-size symbol is refused. A ZRL that lands k exactly on 64 ends the
                // block without an end-of-block code.
                for (int k = 1; k < 64;) {
                    const int s = symbol(tables[acSlot], acSlot, c, k);
                    const int run = s / 16;
                    const int size = s % 16;
                    if (size != 0) {
                        if (size > 10 || k + run > 63) fail("ac");
                        k += run;
                        extra(size, c, k);
                        k += 1;
                    } else if (s == 0) {
                        break;
                    } else if (s == 0xF0) {
                        k += 16;
                        if (k > 64) fail("zrl");
                    } else {
                        fail("run");
                    }
                }
            }
        }
        // An entry closes after each full restart interval and after the last MCU.
        const bool last = mcu + 1 == mcus;
        if (!last && !(restart != 0 && (mcu + 1) % restart == 0)) continue;
        // The unread bits of the current byte are the padding. They are stored with their count,
        // so any padding comes back as it was. Reading them leaves left at 0, so the next bit
        // starts on a fresh byte.
        const int padding = bits.left;
        int value = 0;
        for (int i = 0; i < padding; ++i) value = value * 2 + bits.bit();
        result.side.push_back(static_cast<std::uint8_t>(padding));
        result.side.push_back(static_cast<std::uint8_t>(value));
        if (last) {
            result.side.push_back(0);
        } else {
            // Between intervals the next byte must be 0xFF; further 0xFF fill bytes are skipped,
            // and the code after them must be the next RST in the cycle. The length runs from the
            // first 0xFF through the code byte. It is stored as one byte below 128, or else as the
            // low seven bits with 0x80 set followed by length / 128. Example: 1024 bytes of 0xFF
            // then 0xD0 give 1025, stored as 0x81 0x08, followed by the 1025 raw bytes.
            std::size_t at = bits.pos;
            if (at >= jpeg.size() || jpeg[at] != 0xFF) fail("restart missing");
            while (at < jpeg.size() && jpeg[at] == 0xFF) ++at;
            if (at >= jpeg.size() || jpeg[at] != 0xD0 + restartIndex % 8) fail("restart order");
            const std::size_t length = at + 1 - bits.pos;
            if (length < 128) {
                result.side.push_back(static_cast<std::uint8_t>(length));
            } else {
                result.side.push_back(static_cast<std::uint8_t>(0x80 | (length % 128)));
                result.side.push_back(static_cast<std::uint8_t>(length / 128));
            }
            result.side.insert(result.side.end(), jpeg.begin() + static_cast<long>(bits.pos),
                               jpeg.begin() + static_cast<long>(at + 1));
            // Bit reading resumes right after the marker code.
            bits.pos = at + 1;
            ++restartIndex;
        }
        ++result.entries;
    }
    result.payload = coder.finish();
    // consumed ends after the last byte holding scan bits, with stuffed zeros and restart markers
    // included, so the marker walk resumes at the next marker.
    result.consumed = bits.pos - start;
    return result;
}

}  // namespace

// Scans are recoded where they stand, so a DRI or DHT placed between scans applies only to later
// scans.
std::vector<ReferenceScan> referenceJpegScans(const Bytes& jpeg, ReferenceModels* shared) {
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) fail("no SOI");
    std::vector<ReferenceScan> scans;
    std::vector<Component> frame;
    Table tables[8];
    int width = 0;
    int height = 0;
    int restart = 0;
    std::size_t pos = 2;
    for (;;) {
        // Every marker starts with 0xFF, and any further 0xFF fill bytes before the code are
        // skipped.
        if (pos >= jpeg.size() || jpeg[pos] != 0xFF) fail("marker");
        while (pos < jpeg.size() && jpeg[pos] == 0xFF) ++pos;
        if (pos >= jpeg.size()) fail("fill");
        const int code = jpeg[pos++];
        if (code == 0xD9) return scans;
        // TEM has no length field.
        if (code == 0x01) continue;
        if (pos + 2 > jpeg.size()) fail("length");
        // The big-endian length counts its own two bytes, so 2 is an empty body.
        const std::size_t length = jpeg[pos] * 256u + jpeg[pos + 1];
        if (length < 2 || pos + length > jpeg.size()) fail("segment");
        const std::uint8_t* body = jpeg.data() + pos + 2;
        const std::size_t bodyBytes = length - 2;
        pos += length;
        // body[0], the precision, is not read. Next come height, width and the component count,
        // then three bytes per component: id, sampling nibbles and quantisation table.
        if (code == 0xC0) {
            height = body[1] * 256 + body[2];
            width = body[3] * 256 + body[4];
            for (int i = 0; i < body[5]; ++i)
                frame.push_back(Component{body[6 + 3 * i], body[7 + 3 * i] >> 4, body[7 + 3 * i] & 15});
        } else if (code == 0xC4) {
            // One DHT may hold several tables, each with a class/id byte, 16 counts and then the
            // values; the slot is class * 4 + id.
            std::size_t at = 0;
            while (at < bodyBytes) {
                const int slot = (body[at] >> 4) * 4 + (body[at] & 15);
                int total = 0;
                for (int i = 1; i <= 16; ++i) total += body[at + i];
                tables[slot] = buildTable(body + at + 1, body + at + 17);
                at += 17 + static_cast<std::size_t>(total);
            }
        } else if (code == 0xDD) {
            restart = body[0] * 256 + body[1];
        } else if (code == 0xDA) {
            // Each component is found in the frame by its id. The DC slot is the high nibble of
            // its table byte and the AC slot is 4 plus the low nibble. The spectral and
            // approximation bytes are not read.
            std::vector<std::pair<int, std::pair<int, int>>> scan;
            for (int i = 0; i < body[0]; ++i) {
                int index = 0;
                while (frame[static_cast<std::size_t>(index)].id != body[1 + 2 * i]) ++index;
                scan.push_back({index, {body[2 + 2 * i] >> 4, 4 + (body[2 + 2 * i] & 15)}});
            }
            // Every SOS gets new models unless shared ones were passed.
            ReferenceModels fresh;
            ReferenceScan result =
                codeScan(jpeg, pos, frame, scan, tables, width, height, restart, shared ? *shared : fresh);
            pos += result.consumed;
            scans.push_back(std::move(result));
        } else if ((code >= 0xC1 && code <= 0xCF) || code == 0xDC) {
            fail("process");
        }
    }
}

}  // namespace oxa::format::test
