// The gear-hash cut rule and its table of 256 pseudo-random constants
// (splitmix64 outputs from a fixed seed).
#include "engine/content_chunker.h"

#include <algorithm>

namespace oxa {

// Indexed by byte value in findCut, where each byte adds its entry to the doubled hash; the 256
// entries cover every uint8_t, so no index needs a range check.
const GearTable kGearTable = {
    0xa521bc9e06dd2b16ull, 0x5fc7487513017937ull, 0x9c576c98d193eb57ull, 0x5330ad90fb0fa403ull,
    0x234bd000a7f82361ull, 0x7f7c46d7a98b1a87ull, 0x7083ba572ea23489ull, 0xbc0c8af97eea83cdull,
    0x3216acea67779fd3ull, 0x0a8f273a37eec766ull, 0x319b8bdf48b48f67ull, 0xdc09c1db58d36afeull,
    0x7a7d2c95bb956720ull, 0x4e14596856b3c09aull, 0xf64d9a4ffde74a6dull, 0x6349a51c8785a7f0ull,
    0x9381cba8506bc483ull, 0xec9ec4edc76225d5ull, 0x6a10e63476aaedc3ull, 0x52405909fb70445full,
    0x28662a5b5851806eull, 0x972c0e16c85a36fbull, 0x914a5f8222d2952aull, 0xe256991e86ba5885ull,
    0x54159a593a095721ull, 0x6920ba5496fe2cc4ull, 0xee544566e0ca6417ull, 0x2c76ce3072ac7720ull,
    0x5905e9d36904112bull, 0xd1c1c71a9810f8e7ull, 0x07edd621738dbb4aull, 0x32d42f43a270b70full,
    0xa52081e4e8be42dfull, 0x2731eb0ac0217a6aull, 0x214454c103df33f4ull, 0xdf64b3ce371d3cbdull,
    0x86af8386616bfcf1ull, 0x5480b65f246bf74dull, 0x0c362aec913a9c1dull, 0x02acaf66fb1f02bfull,
    0xe310e3d991bc6c46ull, 0xf96e7824c4ac93d8ull, 0x1fe9b157e53961f8ull, 0x1063f8f5d5bb384aull,
    0x41dec4947980c0d0ull, 0x09023493dab2a29eull, 0x9e534abe6cea4e9aull, 0x9d5277a1fd46c8d3ull,
    0x35382a60b7710af0ull, 0x27c96d3c148bb657ull, 0x2be258302613c603ull, 0xd8ac97482c7311c2ull,
    0x3185ea3597a542c6ull, 0x9f125c137e55a58aull, 0x5dbb12027b881775ull, 0xae8f54ebb918e0ccull,
    0x3728476e85393f13ull, 0xdcd38be8a5080363ull, 0x43e34082a3174072ull, 0x0667e7c65261c771ull,
    0x3c354a0ddd73fb33ull, 0x9890676f80ba567aull, 0x7d321c3e61153a40ull, 0xe6f36321993c1ae2ull,
    0xc2bd8e29688002d4ull, 0x44c5d33f661455f9ull, 0x3b4b162a43fe4500ull, 0xe8b372ec4f49f10cull,
    0xde4ed151c3a74553ull, 0x423d16a08b8693ebull, 0x39ebdf06ccd467ceull, 0xf68ff4c12e578e2aull,
    0xe88a96ebe844d398ull, 0x1063bdfe7b36b234ull, 0xbff227ccdcade8acull, 0xf75e81f05ad4603aull,
    0xecb4f9ded7799453ull, 0xa00c0e3fb8446cc6ull, 0x474e23bd194b21aeull, 0x95367e9d06d2d386ull,
    0x26d7df683b705269ull, 0xca400abbf5ebcd94ull, 0xe77de9fe70a64a43ull, 0x9021d4ed554dea3full,
    0xb64d8a9a54ebc796ull, 0xa8efdcaa76d0f0baull, 0xdda37389df4bd988ull, 0x13ea0340d463415full,
    0x401d438b307a2ccfull, 0xc26807baf61ba3e8ull, 0x10f0eecbd2943672ull, 0x8e1350847d993a49ull,
    0x397bfe6ae621d930ull, 0x0eb9159c4c3d9e70ull, 0x13a7c11e2038a874ull, 0xbd4f722e12666456ull,
    0x1025cb70e26d1e5cull, 0xe5b2ae6d8decd732ull, 0xab3c88d53a442e5bull, 0x97ad83ec721c0856ull,
    0x8bf87ddb9a5b9d31ull, 0x65bfe7365e4185ffull, 0xda9382f959ba9cdeull, 0xee53e92333a3ee35ull,
    0x62e8472ff528b640ull, 0xbeb33b28176dff76ull, 0x75e0115adcbbcff2ull, 0xe846ac40a01390a5ull,
    0x4ce750fe75f52e8aull, 0x3d9ab7822a1e0d8dull, 0x0997bde597f63da6ull, 0xc9a4a6d08b4b77deull,
    0x14711aceef55e287ull, 0x0890841b360c0a5aull, 0xf72eedb2ac3f15a4ull, 0xf39762b3b916c24bull,
    0xae8fe5fde17605dbull, 0xf076823e992374a6ull, 0x471adf296fe42ebdull, 0xe797329fb7e3d499ull,
    0xd319a5d2c177277bull, 0x14e9ec24b1293d1full, 0xf8402f344571a0b0ull, 0x6bf9fc35c6476c02ull,
    0x1ba7de0cce53a1c8ull, 0xb0e56c7c6523cf9dull, 0x7830ba1c60d01202ull, 0x643cc5437ecbbac1ull,
    0x2462c1c6c0e43737ull, 0x133491953e0e2f95ull, 0x19cdae0c18f54393ull, 0x41c01512221d0343ull,
    0xa027b1ca4a98027aull, 0x587a6916c14d87d9ull, 0x94d0f1c650f1cce7ull, 0x5d54dc3ffea5ce7dull,
    0xf9ce09f8fa9c184aull, 0x43b41a794d217b1dull, 0x60b3dbc4339941deull, 0x17efa5931b6f4af2ull,
    0xa2863c9ac6234381ull, 0x913ab3c978ab4f68ull, 0xa509b5ba4ffacd1eull, 0x98c64dd62289582cull,
    0x8883cb449d413f82ull, 0xa05abc585f5a36cdull, 0xa65c31fb463d33caull, 0x028f5dbcc4918a91ull,
    0x9ca8ec7a19996e60ull, 0x83b99be56a9cf066ull, 0x383d5e7abc64358eull, 0xbe9734e963a10926ull,
    0x7922040a9e858aadull, 0x197750f6eb40c659ull, 0x0ef8db9f047ec238ull, 0x3ae04fc504f555fcull,
    0x464c72693f63e026ull, 0x699799ce86f559e7ull, 0x1e9c1c33a00c6b64ull, 0xc1ca2714a54310b7ull,
    0xe0a2032c868b9dd6ull, 0x7a60d4fdbf7b5f75ull, 0xf276cffe53faf53dull, 0x275163852efb7243ull,
    0x1f0fa09afa77892aull, 0x07e277e97aa43ad5ull, 0x8e9fbad1d39ffc27ull, 0x999ff5d98104c359ull,
    0x4ab62321340f5bb0ull, 0x7f95d2a98f7346d6ull, 0xf2fed0fef41e80ecull, 0x5e6ee8ddf5454434ull,
    0x7b6007216931d26bull, 0x7826ce4f982f4b97ull, 0xa1700c74841f0af6ull, 0xf79c061a2b2d7008ull,
    0x38e4babff98700f7ull, 0x55d265cdf58905c5ull, 0xa6f4d027edf36047ull, 0xe7c5c77e604c137eull,
    0x4b31a905b85f8c57ull, 0xbbc38dbd137f4e56ull, 0xf49665fca4789998ull, 0x2f8134b1c0bfeffaull,
    0xd9772c3419963490ull, 0xa3c9334a5710a104ull, 0x8dc7d4a1d2ec1092ull, 0xa3ada7418d3f49f1ull,
    0x7b6f6e4a8fe843f9ull, 0x51c5b38815ba04a6ull, 0x2c4b96799d8387fcull, 0x3f16c886b003cc7cull,
    0x280542f570c73b73ull, 0x442a0acecbd6a2eeull, 0x3d07f918ee4ef0a4ull, 0xf06fd40c155628a7ull,
    0x3d54ecae7e1c7ec0ull, 0xef9280792efab447ull, 0xb91f6f8fb45a00b4ull, 0xeb443233421cd5e8ull,
    0x98847c962572ce81ull, 0xdcc714177c32b4c3ull, 0x633232e7db8251e1ull, 0x0164871fc2f3e866ull,
    0xb7d93991c82dbbeeull, 0x72af2794e6611131ull, 0x4592e23353706db9ull, 0x7e12b27c2705be95ull,
    0x1afe0e6fe2245853ull, 0x2211df9baf0a0b17ull, 0x25ff90d6df0ff0c4ull, 0x8108d63297347e40ull,
    0x30470c50d735ac87ull, 0xbd99cc2f1aaa18fbull, 0x70e67718f76cc835ull, 0x1fb58bcfb0cf10eaull,
    0x478bade63680cf12ull, 0x1a96fbafa2ab61f3ull, 0x8332379757d41434ull, 0xead95b88bf89854cull,
    0xafa27f4c8d03e3cdull, 0x4b8274e94d58e077ull, 0xf190e72a99d719a2ull, 0xf2f89e6d6c491bc3ull,
    0x6d920db398a2356full, 0x0b697d30c1f4c452ull, 0x78de98f6d44c6917ull, 0x6c721fa95c3b73b0ull,
    0xa2a2815f15884960ull, 0x8c622f91b79b563full, 0x00fe85ea485b2886ull, 0x3f64ae79334d2e9aull,
    0xad8ae7413d1a686cull, 0x51f7f39594c08c23ull, 0xbdc229d8bcc384f7ull, 0xdd525e24af640ac0ull,
    0xdc524121e1c02201ull, 0x58e3d63744d11c42ull, 0xadc2aca0c8575f62ull, 0x11e6a3fd7f07efa9ull,
    0xf082917c9f6538b8ull, 0x140805c77d55f414ull, 0x108508ed1d10d94aull, 0xda299cf533120263ull,
    0x760ce5d043e349deull, 0xc3c1d2af66740e77ull, 0x1289f2b2a1b2204dull, 0x58c8b2919c66c250ull,
    0x750df3bb1e5e4eaeull, 0x5f33d114e0d47d85ull, 0x6f0c8435924f174dull, 0x0388b462984660f2ull,
    0x3212d4205499c647ull, 0x020c421269f21d61ull, 0xd7639e4686c4a687ull, 0x11b861f30714321eull,
};

namespace {

// The hash doubles per byte, so a byte's share has left all 64 bits after 64
// more bytes: the hash at a chunk length n >= kHashWindowBytes depends only
// on the bytes at lengths n - 63 .. n. No cut is possible below
// kMinChunkBytes, so the first kMinChunkBytes - kHashWindowBytes bytes of a
// chunk only need counting, not hashing, and the hash seen from
// kMinChunkBytes on is exactly the rule's.
constexpr std::uint32_t kHashWindowBytes = 64;
// With the lengths of chunking_rule.h this is 2048 - 64 = 1984. The first 1984 bytes of a chunk
// are only counted, and hashing starts at the byte that makes the length 1985, so the 64 bytes at
// lengths 1985..2048 form the hash at the first cut candidate.
constexpr std::uint32_t kHashStartBytes = kMinChunkBytes - kHashWindowBytes;
// Keeps kHashStartBytes from wrapping below zero in the unsigned subtraction above.
static_assert(kMinChunkBytes > kHashWindowBytes);

}  // namespace

// Works in three phases in one pass: counting up to kHashStartBytes, hashing without testing up to
// kMinChunkBytes - 1, then testing each new length against the mask for its range. Length and hash
// persist in the object, so a chunk may span many calls, and each phase resumes where the last
// call stopped. Example with a fresh chunker and a 3000-byte range whose hash first has 14 low
// zero bits at length 2500: 1984 bytes are skipped, 63 are hashed untested, and the call returns
// 2500.
std::size_t ContentChunker::findCut(const std::uint8_t* data, std::size_t size) noexcept {
    std::size_t at = 0;
    // Skip the bytes that cannot reach the hash at the first cut candidate.
    if (length < kHashStartBytes) {
        // Clamped to size, so a range shorter than the remaining skip is counted whole. Then at ==
        // size, no loop runs, and the call returns 0 with only length advanced: length 1000 and
        // size 500 leave length 1500. The hash stays 0 meanwhile.
        const std::size_t skip = std::min<std::size_t>(kHashStartBytes - length, size);
        length += static_cast<std::uint32_t>(skip);
        at = skip;
    }
    // Local copies; they are stored back only when the range ends without a cut, because a cut
    // resets both fields.
    std::uint64_t h = hash;
    std::uint32_t n = length;
    // Lengths below the minimum: hash only.
    while (at < size && n < kMinChunkBytes - 1) {
        // This loop stops at n = kMinChunkBytes - 1 = 2047, so the byte that makes the length 2048
        // is the first whose hash is tested.
        h = (h << 1) + kGearTable[data[at++]];
        ++n;
    }
    // The 14-bit mask applies to chunk lengths kMinChunkBytes .. kChunkMaskSwitchBytes - 1.
    while (at < size && n < kChunkMaskSwitchBytes - 1) {
        // Covers lengths 2048..8191 after the increment; a cut here needs 14 zero bits instead of
        // 12, which is four times less likely per byte.
        h = (h << 1) + kGearTable[data[at++]];
        ++n;
        // at already stands past the cut byte, so the count returned includes it.
        if ((h & kShortChunkCutMask) == 0) goto cut;
    }
    // The 12-bit mask up to kMaxChunkBytes - 1, and the forced cut at kMaxChunkBytes.
    while (at < size) {
        // Lengths from 8192 on use the 12-bit mask. The test n >= kMaxChunkBytes forces a cut at
        // 65536 bytes, and every cut resets length, so no chunk grows beyond that.
        h = (h << 1) + kGearTable[data[at++]];
        ++n;
        if ((h & kLongChunkCutMask) == 0 || n >= kMaxChunkBytes) goto cut;
    }
    // No cut in this range: all its bytes join the open chunk and the state carries over to the
    // next call. An empty range also ends here, returning 0 with the state unchanged.
    hash = h;
    length = n;
    return 0;
cut:
    // The bytes after the cut start a new chunk at length 0 when the caller feeds them again.
    hash = 0;
    length = 0;
    // Between 1 and size, since the loop that jumped here consumed at least one byte.
    return at;
}

}  // namespace oxa
