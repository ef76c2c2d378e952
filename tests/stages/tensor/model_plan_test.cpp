// Planning of byte-built GGUF and safetensors files: one table of files with
// the plan they give or the rule that refuses them, the errors that leave
// planning, the bounded reads of a hostile header, and the FIFO refusal.
#include "stages/tensor/model_plan.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/bounded_call.h"
#include "support/error_message.h"
#include "support/test_files.h"
#include "tests/stages/tensor/model_file_builder.h"

namespace oxa::llm {
namespace {

using test::ByteWriter;
using test::ModelBytes;

// The head of a GGUF v3 file without metadata.
ByteWriter ggufHead(std::uint64_t tensors, std::uint64_t metadata = 0, std::uint32_t version = 3) {
    // The head is 24 bytes: 4 for the magic, 4 for the version and 8 for each count. A tensorless
    // v2 file therefore plans with a data start of 24.
    ByteWriter w;
    w.text("GGUF");   // magic
    w.u32(version);   // version
    w.u64(tensors);   // tensor count
    w.u64(metadata);  // metadata count
    return w;
}

// One tensor descriptor: name, dimensions, GGML type, offset.
ByteWriter& descriptor(ByteWriter& w, const std::string& name, std::vector<std::uint64_t> dims,
                       std::uint32_t type, std::uint64_t offset) {
    w.ggufString(name);                              // name
    w.u32(static_cast<std::uint32_t>(dims.size()));  // dimension count
    for (std::uint64_t d : dims) w.u64(d);           // dimensions
    w.u32(type);                                     // GGML type
    // The offset is relative to the aligned start of the data area, not to the start of the file.
    w.u64(offset);                                   // relative offset
    return w;
}

// A safetensors file with the given header text and data bytes.
ModelBytes safetensors(const std::string& json, std::size_t dataBytes) {
    ByteWriter w;
    // Unlike the builder's safetensorsFile, the length is exactly json.size(), with no padding.
    // Rows can therefore give odd or broken headers, and the data starts at 8 + json.size().
    w.u64(json.size());  // header length
    w.text(json);        // header
    w.zeros(dataBytes);  // tensor data
    return w.bytes;
}

struct Expected {
    // offset is an absolute file offset. layout is the numeric layout id the plan reports, and
    // typeName is the type string, "GGML_" plus the type number for GGUF.
    std::uint64_t offset, length;
    std::uint32_t layout;
    std::string name, typeName;
};

struct PlanCase {
    // The defaults after the message let a refused row give only its first five fields.
    PlanCase(std::string l, std::string f, ModelBytes b, bool fp8, std::string m, std::string fmt = "",
             std::uint64_t start = 0, std::uint32_t t = 0, std::vector<Expected> e = {})
        : label(std::move(l)),
          fileName(std::move(f)),
          bytes(std::move(b)),
          allowFp8(fp8),
          message(std::move(m)),
          format(std::move(fmt)),
          dataStart(start),
          typed(t),
          tensors(std::move(e)) {}
    std::string label;
    std::string fileName;
    ModelBytes bytes;
    bool allowFp8 = false;
    std::string message;          // the parser's refusal; "" when it plans the file
    std::string format;           // with the following only when message is ""
    std::uint64_t dataStart = 0;  // 0: not checked
    // The expected typedTensorCount. It can differ from the number of entries in tensors, because
    // an empty typed tensor is counted but not listed.
    std::uint32_t typed = 0;
    std::vector<Expected> tensors;
};

// Each row holds a file built byte by byte and either the plan it must give or the message of the
// rule that refuses it. The table test writes each row to disk and plans it.
std::vector<PlanCase> planCases() {
    std::vector<PlanCase> cases;
    const auto add = [&](PlanCase c) { cases.push_back(std::move(c)); };

    // -- GGUF -------------------------------------------------------------------------
    {
        // One F32 tensor of 8 elements at offset 0, the data right after the
        // descriptors, aligned to 32.
        ByteWriter w = ggufHead(1);
        // Type 0 with 8 elements is F32, which is 32 bytes of data.
        descriptor(w, "w", {8}, 0, 0);
        // The plan's data start is this unaligned end of the descriptors, while the tensor offsets
        // below are the aligned positions.
        const std::uint64_t end = w.bytes.size();
        w.alignTo(32).zeros(32);
        // For example, an end of 57 (24 head bytes, 9 for the name, 4 for the dimension count, 8
        // for the dimension, 4 for the type and 8 for the offset) rounds up to 64.
        const std::uint64_t start = (end + 31) / 32 * 32;
        // The .bin name still plans as GGUF, because the magic bytes decide the format here.
        add({"gguf one f32 tensor, named .bin",
             "model.bin",
             w.bytes,
             false,
             "",
             "GGUF",
             end,
             1,
             {{start, 32, 1, "w", "GGML_0"}}});
    }
    {
        const ModelBytes head = ggufHead(0).bytes;
        // 15 bytes is below the minimum file size, so planning returns an empty Plan without
        // parsing, and the direct-parse check is skipped.
        add({"15 bytes starting with GGUF", "x.gguf", ModelBytes(head.begin(), head.begin() + 15), false,
             "<not parsed>"});
    }
    add({"gguf version 1", "x.gguf", ggufHead(0, 0, 1).zeros(8).bytes, false,
         "Nur Little-Endian-GGUF v2/v3 unterstuetzt"});
    // The version field is read little-endian, so a big-endian 3 arrives as 0x03000000 and is
    // refused like any other version.
    add({"gguf big-endian version 3", "x.gguf", ggufHead(0, 0, 0x03000000).zeros(8).bytes, false,
         "Nur Little-Endian-GGUF v2/v3 unterstuetzt"});
    {
        ByteWriter w = ggufHead(0, 0, 2);
        // The 24-byte head padded to 32 is accepted with a data start of 24 and no tensors.
        add({"gguf v2 without tensors", "x.gguf", w.alignTo(32).bytes, false, "", "GGUF", 24, 0, {}});
        // Without padding, the aligned data start of 32 lies past the 24-byte file.
        add({"gguf without tensors, data start beyond the file", "x.gguf", ggufHead(0).bytes, false,
             "GGUF-Datenbeginn ausserhalb Datei"});
    }
    // 262145 is 2^18 + 1. It is refused for the tensor count and the metadata count alike.
    add({"gguf tensor count above the limit", "x.gguf", ggufHead(262145).zeros(8).bytes, false,
         "GGUF-Tensor-/Metadatenlimit"});
    add({"gguf metadata count above the limit", "x.gguf", ggufHead(0, 262145).zeros(8).bytes, false,
         "GGUF-Tensor-/Metadatenlimit"});
    {
        ByteWriter w = ggufHead(0, 1);
        w.u64(1048577).zeros(16);  // key length above 1 MiB
        add({"gguf key longer than 1 MiB", "x.gguf", w.bytes, false, "GGUF-Zeichenfolge zu gross"});
    }
    {
        ByteWriter w = ggufHead(0, 1);
        // A declared length longer than the bytes left gives the same message as an oversized one,
        // so the length is checked before the key is read.
        w.u64(100).text("abc");  // key length beyond the header
        add({"gguf key beyond the file", "x.gguf", w.bytes, false, "GGUF-Zeichenfolge zu gross"});
    }
    {
        ByteWriter w = ggufHead(0, 2);
        w.ggufString("k").u32(0).u8(1);  // k: u8 1
        // The second "k" is refused even though its value differs, so keys must be unique.
        w.ggufString("k").u32(0).u8(2);  // k again
        add({"gguf duplicate key", "x.gguf", w.bytes, false, "Doppelter GGUF-Metadatenschluessel"});
    }
    {
        ByteWriter w = ggufHead(0, 1);
        // The other rows store the alignment as type 4, a u32, and are accepted. Type 10, a u64,
        // is refused here.
        w.ggufString("general.alignment").u32(10).u64(64);  // alignment as u64
        add({"gguf alignment stored as u64", "x.gguf", w.bytes, false, "GGUF-Alignmenttyp"});
    }
    // 0, 3 and 2097152 (2 MiB) are each refused with the alignment-bound message.
    for (std::uint32_t bad : {0u, 3u, 2097152u}) {
        ByteWriter w = ggufHead(0, 1);
        w.ggufString("general.alignment").u32(4).u32(bad);
        w.zeros(8);
        add({"gguf alignment " + std::to_string(bad), "x.gguf", w.bytes, false, "GGUF-Alignmentgrenze"});
    }
    {
        // Alignment 64 moves the data start to the next multiple of 64.
        ByteWriter w = ggufHead(2, 1);
        w.ggufString("general.alignment").u32(4).u32(64);  // alignment 64
        // Type 8 with 32 elements is one Q8_0 block of 34 bytes, so the next tensor can only start
        // at the next multiple of 64.
        descriptor(w, "a", {32}, 8, 0);                    // Q8_0, one block of 34 bytes
        descriptor(w, "b", {4}, 1, 64);                    // F16, 8 bytes at 64
        const std::uint64_t end = w.bytes.size();
        // 72 data bytes: "a" fills 34 of the first 64, and "b" takes 8 more starting at 64.
        w.alignTo(64).zeros(72);
        const std::uint64_t start = (end + 63) / 64 * 64;
        add({"gguf alignment 64",
             "x.gguf",
             w.bytes,
             false,
             "",
             "GGUF",
             end,
             2,
             {{start, 34, 16, "a", "GGML_8"}, {start + 64, 8, 2, "b", "GGML_1"}}});
    }
    {
        ByteWriter w = ggufHead(1, 1);
        w.ggufString("general.alignment").u32(4).u32(64);
        descriptor(w, "a", {8}, 0, 32);  // 32 is no multiple of 64
        w.alignTo(64).zeros(64);
        add({"gguf offset off the alignment 64", "x.gguf", w.bytes, false,
             "GGUF-Tensoroffset nicht ausgerichtet"});
    }
    {
        ByteWriter w = ggufHead(0, 1);
        w.ggufString("k").u32(13).zeros(8);  // value type 13
        add({"gguf value type 13", "x.gguf", w.bytes, false, "GGUF-Metadatentyp unbekannt/verschachtelt"});
    }
    {
        ByteWriter w = ggufHead(0, 1);
        // The element type 9 means an array of arrays, which the array check refuses.
        w.ggufString("k").u32(9).u32(9).u64(1).zeros(8);  // array of arrays
        add({"gguf array of arrays", "x.gguf", w.bytes, false, "GGUF-Arraygrenze"});
    }
    {
        ByteWriter w = ggufHead(0, 1);
        // 2^24 + 1 elements is refused by the element-count bound, before any size is worked out.
        w.ggufString("k").u32(9).u32(0).u64(16777217).zeros(8);  // 2^24 + 1 elements
        add({"gguf array above 2^24 elements", "x.gguf", w.bytes, false, "GGUF-Arraygrenze"});
    }
    {
        ByteWriter w = ggufHead(0, 1);
        // 2^24 elements passes the count bound, but 16777216 doubles of 8 bytes each is 128 MiB,
        // which the skip may not jump past.
        w.ggufString("k").u32(9).u32(12).u64(16777216).zeros(8);  // 2^24 doubles: 128 MiB
        add({"gguf array beyond the header limit", "x.gguf", w.bytes, false,
             "Modellheader-Sprung ausserhalb Limit"});
    }
    {
        ByteWriter w = ggufHead(1, 3);
        w.ggufString("s").u32(8).ggufString("text");                            // string
        w.ggufString("a").u32(9).u32(5).u64(3).u32(1).u32(2).u32(3);            // i32 array
        // The empty string "" shows that zero-length string elements are skipped without error.
        w.ggufString("t").u32(9).u32(8).u64(2).ggufString("x").ggufString("");  // string array
        // Two by two F32 elements is 16 bytes. The skipped metadata does not appear in the plan.
        descriptor(w, "w", {2, 2}, 0, 0);
        const std::uint64_t end = w.bytes.size();
        w.alignTo(32).zeros(16);
        add({"gguf metadata skipped",
             "x.gguf",
             w.bytes,
             false,
             "",
             "GGUF",
             end,
             1,
             {{(end + 31) / 32 * 32, 16, 1, "w", "GGML_0"}}});
    }
    {
        ByteWriter w = ggufHead(1);
        descriptor(w, "", {8}, 0, 0);
        w.zeros(64);
        add({"gguf empty tensor name", "x.gguf", w.bytes, false, "GGUF-Tensorname leer/doppelt"});
    }
    {
        ByteWriter w = ggufHead(2);
        descriptor(w, "w", {8}, 0, 0);
        descriptor(w, "w", {8}, 0, 32);
        w.zeros(128);
        add({"gguf duplicate tensor name", "x.gguf", w.bytes, false, "GGUF-Tensorname leer/doppelt"});
    }
    // Zero dimensions and five dimensions are both refused; the label reads "gguf 0 dimensions" or
    // "gguf 5 dimensions".
    for (std::vector<std::uint64_t> dims : {std::vector<std::uint64_t>{}, {1, 1, 1, 1, 1}}) {
        ByteWriter w = ggufHead(1);
        descriptor(w, "w", dims, 0, 0);
        w.zeros(64);
        add({"gguf " + std::to_string(dims.size()) + " dimensions", "x.gguf", w.bytes, false,
             "GGUF-Dimensionszahl"});
    }
    // A single dimension of 0 or of 2^63 is refused on its own, before any product is formed.
    for (std::uint64_t dim : {std::uint64_t{0}, std::uint64_t{1} << 63}) {
        ByteWriter w = ggufHead(1);
        descriptor(w, "w", {dim}, 0, 0);
        w.zeros(64);
        add({"gguf dimension " + std::to_string(dim), "x.gguf", w.bytes, false, "GGUF-Dimension"});
    }
    {
        ByteWriter w = ggufHead(1);
        // 2^32 times 2^32 is 2^64, which does not fit in 64 bits.
        descriptor(w, "w", {std::uint64_t{1} << 32, std::uint64_t{1} << 32}, 0, 0);
        w.zeros(64);
        add({"gguf dimension product overflow", "x.gguf", w.bytes, false,
             "Tensor-Dimensionsprodukt laeuft ueber"});
    }
    {
        ByteWriter w = ggufHead(1);
        descriptor(w, "w", {std::uint64_t{1} << 62}, 0, 0);  // 2^62 F32 elements: 2^64 bytes
        w.zeros(64);
        add({"gguf byte length overflow", "x.gguf", w.bytes, false, "Tensor-Dimensionsprodukt laeuft ueber"});
    }
    {
        ByteWriter w = ggufHead(1);
        // Type 12 is Q4_K, with 256 elements per block. A first dimension of 200 is no whole
        // number of blocks; the 200 * 144 data bytes are present, so only the block rule can
        // refuse it.
        descriptor(w, "w", {200, 256}, 12, 0);  // Q4_K with 200 in the first dimension
        w.alignTo(32).zeros(200 * 144);
        add({"gguf partial Q4_K block", "x.gguf", w.bytes, false, "GGUF-Quantblock unvollstaendig"});
    }
    {
        ByteWriter w = ggufHead(1);
        // One block of 256 elements is 144 bytes, reported with layout 23.
        descriptor(w, "w", {256}, 12, 0);  // one Q4_K block
        const std::uint64_t end = w.bytes.size();
        w.alignTo(32).zeros(144);
        add({"gguf one Q4_K block",
             "x.gguf",
             w.bytes,
             false,
             "",
             "GGUF",
             end,
             1,
             {{(end + 31) / 32 * 32, 144, 23, "w", "GGML_12"}}});
    }
    {
        // An untyped tensor (GGML type 9) between two typed ones takes the
        // bytes up to the next offset, padding included; the last untyped one
        // runs to the file end.
        ByteWriter w = ggufHead(3);
        // Because "u" starts at 32, the padding after these 12 bytes is not part of "a".
        descriptor(w, "a", {3}, 0, 0);    // F32, 12 bytes, padded to 32
        descriptor(w, "u", {5}, 9, 32);   // untyped
        descriptor(w, "z", {2}, 31, 96);  // untyped type 31 at the end
        const std::uint64_t end = w.bytes.size();
        // The data area is 136 bytes: "u" gets 96 - 32 = 64, and "z" gets the 40 bytes from 96 to
        // the end of the file. Untyped tensors report layout 0 and do not count as typed.
        w.alignTo(32).zeros(96 + 40);
        const std::uint64_t s = (end + 31) / 32 * 32;
        add({"gguf untyped tensors",
             "x.gguf",
             w.bytes,
             false,
             "",
             "GGUF",
             end,
             1,
             {{s, 12, 1, "a", "GGML_0"}, {s + 32, 64, 0, "u", "GGML_9"}, {s + 96, 40, 0, "z", "GGML_31"}}});
    }
    {
        ByteWriter w = ggufHead(2);
        descriptor(w, "a", {8}, 0, 0);
        // Two typed tensors cannot share an offset, since the first one's 32 bytes would cover the
        // second.
        descriptor(w, "b", {8}, 0, 0);  // the same offset
        w.alignTo(32).zeros(64);
        add({"gguf two typed tensors at one offset", "x.gguf", w.bytes, false, "GGUF-Tensoren ueberlappen"});
    }
    {
        // Equal offsets keep descriptor order: the untyped tensor first gets
        // length 0, the typed one after it its own length.
        ByteWriter w = ggufHead(2);
        // Listed first, the untyped tensor ends where "a" begins, so its length is 0.
        descriptor(w, "u", {8}, 9, 0);
        descriptor(w, "a", {8}, 0, 0);
        const std::uint64_t end = w.bytes.size();
        w.alignTo(32).zeros(32);
        const std::uint64_t s = (end + 31) / 32 * 32;
        add({"gguf untyped then typed at one offset",
             "x.gguf",
             w.bytes,
             false,
             "",
             "GGUF",
             end,
             1,
             {{s, 0, 0, "u", "GGML_9"}, {s, 32, 1, "a", "GGML_0"}}});
        ByteWriter v = ggufHead(2);
        descriptor(v, "a", {8}, 0, 0);
        // In this order the untyped tensor comes second, and the typed tensor's 32 bytes run into
        // it, so the pair is refused.
        descriptor(v, "u", {8}, 9, 0);
        v.alignTo(32).zeros(32);
        add({"gguf typed then untyped at one offset", "x.gguf", v.bytes, false, "GGUF-Tensoren ueberlappen"});
    }
    {
        ByteWriter w = ggufHead(1);
        // The data area is only 32 bytes, so offset 64 lies outside it.
        descriptor(w, "a", {8}, 0, 64);  // beyond the 32 data bytes
        w.alignTo(32).zeros(32);
        add({"gguf offset beyond the data area", "x.gguf", w.bytes, false,
             "GGUF-Tensoroffset ausserhalb Datei"});
    }
    {
        ByteWriter w = ggufHead(1);
        // The end of the file acts as the next boundary, so running past it gives the overlap
        // message, not a separate one.
        descriptor(w, "a", {16}, 0, 0);  // 64 bytes, 32 present
        w.alignTo(32).zeros(32);
        add({"gguf tensor past the file end", "x.gguf", w.bytes, false, "GGUF-Tensoren ueberlappen"});
    }
    {
        ByteWriter w = ggufHead(1);
        descriptor(w, "a", {8}, 0, 0);  // the descriptors end at 57, the data would start at 64
        add({"gguf aligned data start beyond the file", "x.gguf", w.bytes, false,
             "GGUF-Datenbeginn ausserhalb Datei"});
    }
    {
        ByteWriter w = ggufHead(1);
        // A name with nothing after it but 2 zero bytes fails on the next fixed-size read as a
        // truncated header.
        w.ggufString("w");  // the descriptor is cut after its name
        w.zeros(2);
        add({"gguf descriptor cut off", "x.gguf", w.bytes, false,
             "Modellheader zu gross oder abgeschnitten"});
    }

    // -- extension and magic -------------------------------------------------------------
    add({"no magic, upper-case .GGUF: tried as safetensors", "x.GGUF", ModelBytes(40, 0xFF), false,
         "Safetensors-Headerlaenge"});
    // Without the GGUF magic, a .bin file is not tried as safetensors, so the plan stays empty and
    // no message is checked.
    add({"no magic, .bin: not tried", "x.bin", safetensors("{}", 0), false, "<not parsed>"});

    // -- safetensors ----------------------------------------------------------------------
    {
        // Four entries, written out of offset order. "n" is typed but empty; "c" has the dtype
        // C64, which is not in the known list, so it stays untyped with its 6 bytes. Four spaces
        // trail the closing brace.
        const std::string json =
            R"({"__metadata__":{"format":"pt"},"b":{"dtype":"F16","shape":[2,2],"data_offsets":[16,24]},)"
            R"("a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]},"n":{"dtype":"U8","shape":[0,3],"data_offsets":[24,24]},)"
            R"("c":{"dtype":"C64","shape":[1],"data_offsets":[24,30]}}    )";
        // The data starts after the 8-byte length field and the whole header text, trailing spaces
        // included.
        const std::uint64_t d = 8 + json.size();
        // The plan lists a, b and c in offset order. The typed count of 3 is a, b and the empty
        // "n", which is counted but not listed.
        add({"safetensors sorted by offset, trailing spaces, empty typed tensor, unknown dtype",
             "m.safetensors",
             safetensors(json, 30),
             false,
             "",
             "Safetensors",
             d,
             3,
             {{d, 16, 1, "a", "F32"}, {d + 16, 8, 2, "b", "F16"}, {d + 24, 6, 0, "c", "C64"}}});
    }
    // The header must begin with '{' itself; leading whitespace is not skipped here.
    add({"safetensors header starting with a space", "m.safetensors",
         safetensors(R"( {"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})", 1), false,
         "Safetensors-JSON-Kennung"});
    {
        const std::string json = R"({"a":{"dtype":"F64","shape":[],"data_offsets":[0,8]}})";
        // An empty shape means one element, so F64 needs exactly 8 bytes (layout 4).
        add({"safetensors shape [] is one element",
             "m.safetensors",
             safetensors(json, 8),
             false,
             "",
             "Safetensors",
             8 + json.size(),
             1,
             {{8 + json.size(), 8, 4, "a", "F64"}}});
        add({"safetensors shape [] of two elements", "m.safetensors",
             safetensors(R"({"a":{"dtype":"F64","shape":[],"data_offsets":[0,16]}})", 16), false,
             "Safetensors-Tensorlaenge stimmt nicht"});
    }
    // Any 0 in the shape gives 0 elements, so the 16 bytes do not match.
    add({"safetensors shape with 0 but data", "m.safetensors",
         safetensors(R"({"a":{"dtype":"I32","shape":[4,0],"data_offsets":[0,16]}})", 16), false,
         "Safetensors-Tensorlaenge stimmt nicht"});
    add({"safetensors gap between tensors", "m.safetensors",
         safetensors(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},)"
                     R"("b":{"dtype":"U8","shape":[1],"data_offsets":[2,3]}})",
                     3),
         false, "Safetensors-Ueberlappung oder Datenluecke"});
    add({"safetensors overlap", "m.safetensors",
         safetensors(R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[0,2]},)"
                     R"("b":{"dtype":"U8","shape":[2],"data_offsets":[1,3]}})",
                     3),
         false, "Safetensors-Ueberlappung oder Datenluecke"});
    add({"safetensors gap after the last tensor", "m.safetensors",
         safetensors(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})", 2), false,
         "Safetensors-Puffer unvollstaendig indiziert"});
    // The only tensor is empty, so the 4 data bytes belong to none of them.
    add({"safetensors without a non-empty tensor, data behind the header", "m.safetensors",
         safetensors(R"({"__metadata__":{},"e":{"dtype":"F32","shape":[0],"data_offsets":[0,0]}})", 4), false,
         "Safetensors-Puffer unvollstaendig indiziert"});
    {
        const std::string json = R"({"e":{"dtype":"F32","shape":[0],"data_offsets":[0,0]}})";
        // One empty tensor is accepted, with no data at all: nothing is listed, but it is counted
        // as typed.
        add({"safetensors of one empty typed tensor and no data",
             "m.safetensors",
             safetensors(json, 0),
             false,
             "",
             "Safetensors",
             8 + json.size(),
             1,
             {}});
    }
    {
        // With FP8 allowed, F8_E4M3 is typed as layout 9.
        const std::string json = R"({"q":{"dtype":"F8_E4M3","shape":[4],"data_offsets":[0,4]}})";
        add({"safetensors F8 with extended methods",
             "m.safetensors",
             safetensors(json, 4),
             true,
             "",
             "Safetensors",
             8 + json.size(),
             1,
             {{8 + json.size(), 4, 9, "q", "F8_E4M3"}}});
        // With FP8 not allowed, the same tensor is still listed with its 4 bytes, but as untyped
        // layout 0, and the typed count is 0.
        add({"safetensors F8 without extended methods",
             "m.safetensors",
             safetensors(json, 4),
             false,
             "",
             "Safetensors",
             8 + json.size(),
             0,
             {{8 + json.size(), 4, 0, "q", "F8_E4M3"}}});
    }
    // The JSON reader's own message passes through unchanged, because the number stops before the
    // '.'.
    add({"safetensors number with a fraction", "m.safetensors",
         safetensors(R"({"a":{"dtype":"U8","shape":[1.0],"data_offsets":[0,1]}})", 1), false,
         "JSON-Arraytrenner"});
    add({"safetensors header length 1", "m.safetensors", safetensors("{", 16), false,
         "Safetensors-Headerlaenge"});
    // The header length of 100 exceeds the 30-byte file.
    add({"safetensors header length beyond the file", "m.safetensors",
         ByteWriter().u64(100).text("{}").zeros(20).bytes, false, "Safetensors-Headerlaenge"});
    // The root array is padded with spaces to 8 bytes, so only the root type can fail.
    add({"safetensors root is an array", "m.safetensors", safetensors("[]      ", 0), false,
         "Safetensors-JSON-Kennung"});
    {
        // Each value is 0, not a descriptor object, so this row also shows that the member count
        // is checked before any descriptor.
        std::string json = "{\"k0\":0";
        for (int i = 1; i < 262146; ++i) json += ",\"k" + std::to_string(i) + "\":0";
        add({"safetensors root of 262,146 members", "m.safetensors", safetensors(json + "}", 0), false,
             "Safetensors-Tensorlimit"});
    }
    add({"safetensors metadata not an object", "m.safetensors", safetensors(R"({"__metadata__":"x"})", 0),
         false, "Safetensors-Metadatenobjekt"});
    add({"safetensors metadata value not a string", "m.safetensors",
         safetensors(R"({"__metadata__":{"v":1}})", 0), false,
         "Safetensors-Metadatenwert ist keine Zeichenfolge"});
    add({"safetensors descriptor without data_offsets", "m.safetensors",
         safetensors(R"({"a":{"dtype":"U8","shape":[1]}})", 1), false, "Safetensors-Pflichtfeld fehlt"});
    // A value that is not an object gives the same missing-field message as an object without
    // data_offsets.
    add({"safetensors descriptor not an object", "m.safetensors", safetensors(R"({"a":[1]})", 1), false,
         "Safetensors-Pflichtfeld fehlt"});
    // A descriptor must have exactly dtype, shape and data_offsets; any fourth member is refused.
    add({"safetensors descriptor with a fourth member", "m.safetensors",
         safetensors(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1],"x":"y"}})", 1), false,
         "Safetensors-Tensordeskriptor"});
    add({"safetensors dtype not a string", "m.safetensors",
         safetensors(R"({"a":{"dtype":8,"shape":[1],"data_offsets":[0,1]}})", 1), false,
         "Safetensors-Tensordeskriptor"});
    add({"safetensors three offsets", "m.safetensors",
         safetensors(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1,1]}})", 1), false,
         "Safetensors-Tensordeskriptor"});
    add({"safetensors 33 shape entries", "m.safetensors",
         safetensors(
             R"({"a":{"dtype":"U8","shape":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1],)"
             R"("data_offsets":[0,1]}})",
             1),
         false, "Safetensors-Tensordeskriptor"});
    add({"safetensors end before begin", "m.safetensors",
         safetensors(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[1,0]}})", 1), false,
         "Safetensors-Datenoffset"});
    add({"safetensors end beyond the file", "m.safetensors",
         safetensors(R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[0,2]}})", 1), false,
         "Safetensors-Datenoffset"});
    // Numbers are kept as text, so the sign of "-0" is seen and refused.
    add({"safetensors negative offset", "m.safetensors",
         safetensors(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[-0,1]}})", 1), false,
         "Tensorwert ist keine vorzeichenlose Ganzzahl"});
    add({"safetensors string offset", "m.safetensors",
         safetensors(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":["0",1]}})", 1), false,
         "Tensorwert ist keine vorzeichenlose Ganzzahl"});
    // 18446744073709551616 is 2^64, one above the largest u64.
    add({"safetensors offset of 2^64", "m.safetensors",
         safetensors(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,18446744073709551616]}})", 1), false,
         "Tensor-Ganzzahlueberlauf"});
    add({"safetensors shape product overflow", "m.safetensors",
         safetensors(R"({"a":{"dtype":"U8","shape":[4294967296,4294967296],"data_offsets":[0,1]}})", 1),
         false, "Tensor-Dimensionsprodukt laeuft ueber"});
    // 2305843009213693952 is 2^61; times the 8 bytes of F64 that is 2^64, which overflows the byte
    // length.
    add({"safetensors element bytes overflow", "m.safetensors",
         safetensors(R"({"a":{"dtype":"F64","shape":[2305843009213693952],"data_offsets":[0,1]}})", 1), false,
         "Tensor-Dimensionsprodukt laeuft ueber"});
    // The trailing 0 makes the product 0, even after two factors whose product would overflow. So
    // "a" is an empty typed tensor, and only "b" is listed. Both are counted as typed.
    add({"safetensors 0 in the shape after a huge product",
         "m.safetensors",
         safetensors(R"({"a":{"dtype":"U8","shape":[4294967296,4294967296,0],"data_offsets":[0,0]},)"
                     R"("b":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})",
                     1),
         false,
         "",
         "Safetensors",
         0,
         2,
         {{0, 1, 8, "b", "U8"}}});
    return cases;
}

// Picks the parser by the magic alone, ignoring the extension. planModelFile gives an empty Plan
// for a refused file, so this is how the table reads the refusal message.
Plan parseDirectly(const PlanCase& c) {
    std::istringstream in(std::string(c.bytes.begin(), c.bytes.end()));
    if (c.bytes.size() >= 4 && std::string(c.bytes.begin(), c.bytes.begin() + 4) == "GGUF") {
        return parseGguf(in, c.bytes.size(), {});
    }
    return parseSafetensors(in, c.bytes.size(), {}, c.allowFp8);
}

TEST(TensorPlanning, TableOfModelFiles) {
    test::TempFolder folder("tensor-plan");
    for (PlanCase& c : planCases()) {
        SCOPED_TRACE(c.label);
        const auto path = folder / c.fileName;
        test::writeFile(path, c.bytes);
        const Plan plan = planModelFile(path, c.bytes.size(), {}, c.allowFp8);
        // A refused row must give an empty Plan from planModelFile. The message is then checked
        // through the direct parse.
        if (!c.message.empty()) {
            EXPECT_EQ(plan, Plan{});
            if (c.message != "<not parsed>") {
                EXPECT_GE(c.bytes.size(), kMinModelFileBytes);  // else planning never parses it
                EXPECT_EQ(test::messageOf<Unsupported>([&] { parseDirectly(c); }), c.message);
            }
            continue;
        }
        if (c.dataStart == 0) c.dataStart = plan.dataStart;  // rows that do not fix it
        EXPECT_EQ(plan.formatName, c.format);
        EXPECT_EQ(plan.fileSize, c.bytes.size());
        EXPECT_EQ(plan.dataStart, c.dataStart);
        EXPECT_EQ(plan.typedTensorCount, c.typed);
        ASSERT_EQ(plan.tensors.size(), c.tensors.size());
        for (std::size_t i = 0; i < c.tensors.size(); ++i) {
            SCOPED_TRACE(i);
            const Expected& e = c.tensors[i];
            // An expected offset of 0 in a safetensors row is taken as plan.dataStart, for rows
            // that leave the data start unchecked.
            const std::uint64_t offset =
                e.offset == 0 && c.format == "Safetensors" ? plan.dataStart : e.offset;
            EXPECT_EQ(plan.tensors[i].offset, offset);
            EXPECT_EQ(plan.tensors[i].length, e.length);
            EXPECT_EQ(plan.tensors[i].layout, e.layout);
            EXPECT_EQ(plan.tensors[i].name, e.name);
            EXPECT_EQ(plan.tensors[i].typeName, e.typeName);
        }
    }
}

// Both files are read with a size of 15, so the size passed in decides, whatever the file holds.
// Only the call with the real size plans "b".
TEST(TensorPlanning, SmallFilesAreNeverPlanned) {
    test::TempFolder folder("tensor-plan");
    // "GGUF" and eleven more bytes: 15 bytes.
    const ModelBytes bytes = ggufHead(0).alignTo(32).bytes;
    test::writeFile(folder / "a.gguf", ModelBytes(bytes.begin(), bytes.begin() + 15));
    EXPECT_EQ(planModelFile(folder / "a.gguf", 15, {}, true), Plan{});
    // The size passed in decides, not the file.
    test::writeFile(folder / "b.gguf", bytes);
    EXPECT_EQ(planModelFile(folder / "b.gguf", 15, {}, true), Plan{});
    EXPECT_EQ(planModelFile(folder / "b.gguf", bytes.size(), {}, true).formatName, "GGUF");
}

// A missing file, a directory and a symlink to a valid GGUF file all fail with the same message,
// thrown out of planning rather than giving an empty Plan.
TEST(TensorPlanning, UnreadableSourcesLeavePlanning) {
    test::TempFolder folder("tensor-plan");
    EXPECT_EQ(test::messageOf([&] { planModelFile(folder / "missing.gguf", 100, {}, false); }),
              "LLM-Quelldatei nicht lesbar");
    std::filesystem::create_directory(folder / "dir.gguf");
    EXPECT_EQ(test::messageOf([&] { planModelFile(folder / "dir.gguf", 100, {}, false); }),
              "LLM-Quelldatei nicht lesbar");
    test::writeFile(folder / "target.gguf", ggufHead(0).bytes);
    std::filesystem::create_symlink(folder / "target.gguf", folder / "link.gguf");
    EXPECT_EQ(test::messageOf([&] { planModelFile(folder / "link.gguf", 24, {}, false); }),
              "LLM-Quelldatei nicht lesbar");
}

// Planning must fail at once with the unreadable-source message instead of blocking on the FIFO.
// The second callback releases the FIFO so a stuck call could still end.
TEST(TensorPlanning, FifoInTheFilesPlaceIsRefusedAtOnce) {
    test::TempFolder folder("tensor-plan");
    const auto fifo = folder / "model.gguf";
    test::makeFifo(fifo);
    const test::BoundedOutcome outcome = test::runBounded([&] { planModelFile(fifo, 1000, {}, false); },
                                                          [&] { test::releaseFifoReader(fifo); });
    EXPECT_TRUE(outcome.finishedInTime);
    EXPECT_EQ(outcome.message, "LLM-Quelldatei nicht lesbar");
}

// The file is 37 bytes (24 head bytes, the 8-byte length and 5 key bytes), but the claimed size of
// 4096 lets the key length pass. The short read then gives the header read failure, not a parser
// refusal.
TEST(TensorPlanning, FileShorterThanItsSizeFailsTheHeaderRead) {
    test::TempFolder folder("tensor-plan");
    // A metadata key of 10 bytes in a file that ends after 5 of them, planned
    // with a size that claims more bytes than there are.
    ByteWriter w = ggufHead(0, 1);
    w.u64(10).text("abcde");
    test::writeFile(folder / "a.bin", w.bytes);
    EXPECT_EQ(test::messageOf([&] { planModelFile(folder / "a.bin", 4096, {}, false); }),
              "LLM-Header nicht lesbar");
}

// A file with one tensor already ticks more than five times. A Cancelled thrown by the tick leaves
// planning as a cancelled operation.
TEST(TensorPlanning, TickRunsAndItsExceptionPasses) {
    test::TempFolder folder("tensor-plan");
    ByteWriter w = ggufHead(1);
    descriptor(w, "w", {8}, 0, 0);
    w.alignTo(32).zeros(32);
    test::writeFile(folder / "a.gguf", w.bytes);
    int ticks = 0;
    const Plan plan = planModelFile(
        folder / "a.gguf", w.bytes.size(), [&] { ++ticks; }, false);
    EXPECT_EQ(plan.typedTensorCount, 1u);
    EXPECT_GT(ticks, 5);
    EXPECT_EQ(test::operationMessageOf([&] {
                  planModelFile(
                      folder / "a.gguf", w.bytes.size(), [] { throw Cancelled(); }, false);
              }),
              "Cancelled: " + std::string(Cancelled().what()));
}

// A stream that counts the bytes read through it and the furthest position.
class CountingBuffer : public std::stringbuf {
  public:
    using std::stringbuf::stringbuf;
    // The largest read position seen. Only bulk reads through xsgetn update it, so a seek on its
    // own does not count.
    std::uint64_t furthest = 0;

  protected:
    std::streamsize xsgetn(char* s, std::streamsize n) override {
        const std::streamsize got = std::stringbuf::xsgetn(s, n);
        furthest = std::max<std::uint64_t>(furthest, static_cast<std::uint64_t>(gptr() - eback()));
        return got;
    }
};

TEST(TensorPlanning, NoTensorByteIsRead) {
    // A GGUF file of 1 MiB of data behind its header: the parser stops at the
    // end of the descriptors.
    ByteWriter w = ggufHead(1, 1);
    // 4096 u8 elements of metadata that the parser skips. The descriptor's 262144 F32 elements are
    // the 1 MiB of data that follows.
    w.ggufString("blob").u32(9).u32(0).u64(4096).zeros(4096);  // a skipped array
    descriptor(w, "w", {262144}, 0, 0);
    const std::uint64_t end = w.bytes.size();
    w.alignTo(32).zeros(1048576);
    CountingBuffer buffer(std::string(w.bytes.begin(), w.bytes.end()));
    std::istream in(&buffer);
    const Plan plan = parseGguf(in, w.bytes.size(), {});
    EXPECT_EQ(plan.dataStart, end);
    // No read may go past the end of the descriptors, so none of the tensor data is touched.
    EXPECT_LE(buffer.furthest, end);
}

}  // namespace
}  // namespace oxa::llm
