#include "png_writer.hpp"

#include <zlib.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace cirsharp {

namespace {

// Filtered bytes coded with one Huffman code: large enough that a block's
// code (about 250 bytes) and its table of pairs cost little, small enough
// that the code follows the picture as it changes down the image.
constexpr std::size_t kBlockBytes = std::size_t(256) << 10;
// A block's code is made from the frequencies of every fourth byte, with
// every byte value given a code: the statistics of 64 K bytes, at a quarter
// of the counting.
constexpr std::size_t kTallyStep = 4;
// Blocks of at least this many bytes are coded from a table of the codes of
// every two bytes (64 K entries, worked out for each block); a smaller one,
// as a thumbnail's, a code at a time.
constexpr std::size_t kPairedBytes = std::size_t(128) << 10;

// Literals 0 to 255 and the end of a block; two distance codes, never used,
// as a decoder may want a complete code for them too.
constexpr int kLiterals = 257;
constexpr int kEndOfBlock = 256;
constexpr int kDistances = 2;
// Deflate allows 15 bits; at 13 the codes of two bytes fit one 32-bit entry
// of the table of pairs beside their length, and two pairs a 64-bit buffer
// after the 7 bits that may be left over from the last whole byte.
constexpr int kMaxCodeBits = 13;
constexpr int kPairLengthShift = 26;
constexpr int kMaxLengthCodeBits = 7;
// The order in which a block's header gives the lengths of the code of code
// lengths.
constexpr std::array<int, 19> kLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                              11, 4,  12, 3, 13, 2, 14, 1, 15};

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// The Up filter of a row: in vector registers, as nothing it writes can be
// what it reads.
void up_filter(const std::uint8_t* __restrict row, const std::uint8_t* __restrict above,
               std::size_t n, std::uint8_t* __restrict out) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = std::uint8_t(row[i] - above[i]);
}

// The zlib stream's Adler-32 of `n` more bytes, as zlib's adler32 gives it:
// in runs short enough that the weighted sum of a run fits 32 bits, which
// the compiler works out in vector registers.
std::uint32_t adler32_of(std::uint32_t adler, const std::uint8_t* __restrict data, std::size_t n) {
    constexpr std::uint32_t kModulus = 65521;
    constexpr std::size_t kRun = 5552;
    std::uint64_t a = adler & 0xffff, b = adler >> 16;
    while (n > 0) {
        const std::size_t k = std::min(n, kRun);
        // b gains a once for each byte, and each byte once for every byte
        // from it to the end of the run.
        std::uint32_t sum = 0, weighted = 0;
        for (std::size_t i = 0; i < k; ++i) {
            sum += data[i];
            weighted += std::uint32_t(k - i) * data[i];
        }
        b = (b + k * a + weighted) % kModulus;
        a = (a + sum) % kModulus;
        data += k;
        n -= k;
    }
    return std::uint32_t(b << 16 | a);
}

#if defined(__x86_64__) || defined(__i386__)
// The same sum 32 bytes at a time: each lane adds its bytes (vpsadbw), and
// their weights 32 down to 1 within the piece (vpmaddubsw, vpmaddwd); every
// piece adds 32 times the sum of the pieces before it in the run.
CIRSHARP_TARGET_AVX2 std::uint32_t adler32_avx2(std::uint32_t adler,
                                                const std::uint8_t* __restrict data,
                                                std::size_t n) {
    constexpr std::uint32_t kModulus = 65521;
    // The longest run of whole pieces whose weighted sum fits 32 bits.
    constexpr std::size_t kRun = 5536;
    const __m256i weights =
        _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                         13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    std::uint64_t a = adler & 0xffff, b = adler >> 16;
    while (n >= 32) {
        const std::size_t k = std::min(n, kRun) & ~std::size_t(31);
        __m256i sums = zero, before = zero, weighted = zero;
        for (std::size_t i = 0; i < k; i += 32) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
            before = _mm256_add_epi32(before, sums);
            sums = _mm256_add_epi32(sums, _mm256_sad_epu8(v, zero));
            weighted = _mm256_add_epi32(weighted,
                                        _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
        }
        weighted = _mm256_add_epi32(weighted, _mm256_slli_epi32(before, 5));
        alignas(32) std::uint32_t s[8], w[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(s), sums);
        _mm256_store_si256(reinterpret_cast<__m256i*>(w), weighted);
        std::uint64_t sum = 0, weight = 0;
        for (int l = 0; l < 8; ++l) {
            sum += s[l];
            weight += w[l];
        }
        b = (b + k * a + weight) % kModulus;
        a = (a + sum) % kModulus;
        data += k;
        n -= k;
    }
    return adler32_of(std::uint32_t(b << 16 | a), data, n);
}

// The CRC-32 of `n` bytes (a multiple of 16, at least 64) from `crc`, kept
// inverted as zlib does inside: the bytes folded 64 at a time by carry-less
// multiplication, then to 128, 64 and 32 bits (Gopal et al., "Fast CRC
// computation for generic polynomials using PCLMULQDQ", Intel, 2009, with
// the constants of its bit-reflected CRC-32).
CIRSHARP_TARGET_AVX2 inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), next),
                         _mm_clmulepi64_si128(x, k, 0x00));
}
CIRSHARP_TARGET_AVX2 std::uint32_t crc32_folded(const std::uint8_t* data, std::size_t n,
                                                std::uint32_t crc) {
#define CIRSHARP_AT(k) _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + (k)))
    __m128i x1 = _mm_xor_si128(CIRSHARP_AT(0), _mm_cvtsi32_si128(int(crc)));
    __m128i x2 = CIRSHARP_AT(16), x3 = CIRSHARP_AT(32), x4 = CIRSHARP_AT(48);
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    std::size_t i = 64;
    for (; i + 64 <= n; i += 64) {
        x1 = fold(x1, k1k2, CIRSHARP_AT(i));
        x2 = fold(x2, k1k2, CIRSHARP_AT(i + 16));
        x3 = fold(x3, k1k2, CIRSHARP_AT(i + 32));
        x4 = fold(x4, k1k2, CIRSHARP_AT(i + 48));
    }
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    for (; i + 16 <= n; i += 16)
        x1 = fold(x1, k3k4, CIRSHARP_AT(i));
    // 128 bits to 64, then to 32 by Barrett reduction.
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00),
                       _mm_srli_si128(x1, 4));
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    __m128i x2b = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
    x2b = _mm_clmulepi64_si128(_mm_and_si128(x2b, low32), poly, 0x00);
    return std::uint32_t(_mm_extract_epi32(_mm_xor_si128(x1, x2b), 1));
#undef CIRSHARP_AT
}
#endif

// The CRC-32 of `n` bytes, as zlib's crc32 gives it.
std::uint32_t crc_of(Simd simd, const std::uint8_t* data, std::size_t n) {
#if defined(__x86_64__) || defined(__i386__)
    if (simd == Simd::avx2 && n >= 64) {
        const std::size_t whole = n & ~std::size_t(15);
        const std::uint32_t crc = ~crc32_folded(data, whole, ~std::uint32_t(0));
        return std::uint32_t(crc32(crc, data + whole, uInt(n - whole)));
    }
#endif
    return std::uint32_t(crc32(0, data, uInt(n)));
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

// The two bytes at `p`, lowest first.
std::size_t le16(const std::uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint16_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    } else {
        return std::size_t(p[0]) | std::size_t(p[1]) << 8;
    }
}

// The 8 bytes of `v`, lowest first.
void put_le64(std::uint8_t* p, std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, sizeof v);
    } else {
        for (int i = 0; i < 8; ++i)
            p[i] = std::uint8_t(v >> (8 * i));
    }
}

// The code lengths, at most `limit` bits, of a Huffman code for symbols of
// frequencies `freq` (0 for those that do not occur): a complete prefix
// code of at least two symbols, as decoders require.
void huffman_lengths(const std::uint32_t* freq, int n, int limit, std::uint8_t* lengths) {
    std::vector<std::pair<std::uint32_t, int>> leaves;  // frequency, symbol
    for (int s = 0; s < n; ++s)
        if (freq[s]) leaves.emplace_back(freq[s], s);
    for (int s = 0; leaves.size() < 2; ++s)
        if (!freq[s]) leaves.emplace_back(0, s);
    std::sort(leaves.begin(), leaves.end());
    // Two queues: the leaves by frequency, and the inner nodes in the order
    // they are made, which is also by weight.
    const std::size_t m = leaves.size();
    std::vector<std::uint64_t> weight(2 * m - 1);
    std::vector<std::size_t> parent(2 * m - 1);
    for (std::size_t i = 0; i < m; ++i)
        weight[i] = leaves[i].first;
    std::size_t leaf = 0, inner = m;
    const auto smallest = [&](std::size_t made) {
        if (leaf < m && (inner >= made || weight[leaf] <= weight[inner])) return leaf++;
        return inner++;
    };
    for (std::size_t k = m; k < 2 * m - 1; ++k) {
        const std::size_t a = smallest(k), b = smallest(k);
        weight[k] = weight[a] + weight[b];
        parent[a] = parent[b] = k;
    }
    std::vector<int> depth(2 * m - 1, 0);
    std::array<int, 64> count{};
    for (std::size_t k = 2 * m - 1; k-- > 0;) {
        if (k != 2 * m - 2) depth[k] = depth[parent[k]] + 1;
        if (k < m) ++count[std::size_t(std::min(depth[k], limit))];
    }
    // Codes longer than the limit were cut to it; lengthen the longest
    // shorter codes until the code is complete again.
    std::uint64_t kraft = 0;
    for (int len = 1; len <= limit; ++len)
        kraft += std::uint64_t(count[std::size_t(len)]) << (limit - len);
    while (kraft > (std::uint64_t(1) << limit)) {
        --count[std::size_t(limit)];
        for (int len = limit - 1; len > 0; --len)
            if (count[std::size_t(len)]) {
                --count[std::size_t(len)];
                count[std::size_t(len) + 1] += 2;
                break;
            }
        --kraft;
    }
    // The rarest symbols get the longest codes.
    std::fill(lengths, lengths + n, std::uint8_t(0));
    std::size_t next = 0;
    for (int len = limit; len > 0; --len)
        for (int i = 0; i < count[std::size_t(len)]; ++i)
            lengths[leaves[next++].second] = std::uint8_t(len);
}

// The canonical codes of `lengths`, bit-reversed as deflate sends them
// lowest bit first: each entry is the code, and its length above bit 16.
void canonical_codes(const std::uint8_t* lengths, int n, std::uint32_t* codes) {
    std::array<std::uint32_t, 17> count{}, next{};
    for (int s = 0; s < n; ++s)
        ++count[lengths[s]];
    count[0] = 0;
    std::uint32_t code = 0;
    for (int len = 1; len <= 15; ++len) {
        code = (code + count[std::size_t(len) - 1]) << 1;
        next[std::size_t(len)] = code;
    }
    for (int s = 0; s < n; ++s) {
        const int len = lengths[s];
        std::uint32_t c = len ? next[std::size_t(len)]++ : 0, reversed = 0;
        for (int i = 0; i < len; ++i, c >>= 1)
            reversed = reversed << 1 | (c & 1);
        codes[s] = reversed | std::uint32_t(len) << 16;
    }
}

// Coded bits on their way into the PNG's bytes: `count` (fewer than 8 after
// a flush) not yet written, lowest first, and where the next whole byte goes.
struct BitWriter {
    std::uint64_t bits;
    std::size_t count;
    std::uint8_t* p;

    [[gnu::always_inline]] void put(std::uint32_t value, std::size_t len) {
        bits |= std::uint64_t(value) << count;
        count += len;
    }
    // Whole bytes out; fewer than 8 bits stay.
    [[gnu::always_inline]] void flush() {
        put_le64(p, bits);
        p += count >> 3;
        bits >>= count & ~7;
        count &= 7;
    }
};

// The codes of every two bytes as one entry, at the value of the pair read
// lowest byte first (one 16-bit load): the first byte's code, then the
// second's, their lengths added above bit 26. A row of the table shares its
// second byte, so its entries are worked out side by side in vector
// registers.
[[gnu::always_inline]] inline void pair_table(const std::uint32_t* __restrict codes,
                                              std::uint32_t* __restrict pairs) {
    std::uint32_t code_bits[256], code_lengths[256];
    for (std::size_t b = 0; b < 256; ++b) {
        code_bits[b] = codes[b] & 0xffff;
        code_lengths[b] = codes[b] >> 16;
    }
    for (std::size_t second = 0; second < 256; ++second) {
        const std::uint32_t tail = code_bits[second];
        const std::uint32_t tail_length = code_lengths[second];
        std::uint32_t* __restrict row = pairs + second * 256;
        for (std::size_t first = 0; first < 256; ++first)
            row[first] = code_bits[first] | tail << code_lengths[first] |
                         (code_lengths[first] + tail_length) << kPairLengthShift;
    }
}

// Codes the first bytes of `data` (a multiple of 4 of its `n`) two to a
// lookup in `pairs`; returns how many.
[[gnu::always_inline]] inline std::size_t code_pairs(const std::uint8_t* __restrict data,
                                                     std::size_t n,
                                                     const std::uint32_t* __restrict pairs,
                                                     BitWriter& out) {
    BitWriter w = out;
    const auto pair_at = [&](std::size_t at) {
        const std::uint32_t entry = pairs[le16(data + at)];
        w.put(entry & ((1u << kPairLengthShift) - 1), entry >> kPairLengthShift);
    };
    // Two pairs of codes of at most 13 bits after at most 7 left: 59 bits.
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        pair_at(i);
        pair_at(i + 2);
        w.flush();
    }
    out = w;
    return i;
}

// The same a code at a time, from `codes` (the code, its length above bit 16).
[[gnu::always_inline]] inline std::size_t code_bytes(const std::uint8_t* __restrict data,
                                                     std::size_t n,
                                                     const std::uint32_t* __restrict codes,
                                                     BitWriter& out) {
    BitWriter w = out;
    const auto code = [&](std::uint32_t entry) { w.put(entry & 0xffff, entry >> 16); };
    // Four codes of at most 13 bits after at most 7 left: 59 bits.
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        code(codes[data[i]]);
        code(codes[data[i + 1]]);
        code(codes[data[i + 2]]);
        code(codes[data[i + 3]]);
        w.flush();
    }
    out = w;
    return i;
}

// Each for the baseline and for AVX2 with BMI2 (shifts by a register in one
// instruction, a variable shift in each vector lane).
void pair_table_baseline(const std::uint32_t* codes, std::uint32_t* pairs) {
    pair_table(codes, pairs);
}
CIRSHARP_TARGET_AVX2 void pair_table_avx2(const std::uint32_t* codes, std::uint32_t* pairs) {
    pair_table(codes, pairs);
}
std::size_t code_pairs_baseline(const std::uint8_t* data, std::size_t n, const std::uint32_t* pairs,
                                BitWriter& out) {
    return code_pairs(data, n, pairs, out);
}
CIRSHARP_TARGET_AVX2 std::size_t code_pairs_avx2(const std::uint8_t* data, std::size_t n,
                                                 const std::uint32_t* pairs, BitWriter& out) {
    return code_pairs(data, n, pairs, out);
}
std::size_t code_bytes_baseline(const std::uint8_t* data, std::size_t n, const std::uint32_t* codes,
                                BitWriter& out) {
    return code_bytes(data, n, codes, out);
}
CIRSHARP_TARGET_AVX2 std::size_t code_bytes_avx2(const std::uint8_t* data, std::size_t n,
                                                 const std::uint32_t* codes, BitWriter& out) {
    return code_bytes(data, n, codes, out);
}

}  // namespace

PngWriter::PngWriter(int width, int height, int channels, Sink sink, Simd simd)
    : simd_(simd),
      width_(width),
      height_(height),
      channels_(channels),
      sink_(std::move(sink)),
      row_bytes_(std::size_t(width) * std::size_t(channels)),
      adler_(1) {
    if (width < 1 || height < 1 || (channels != 1 && channels != 3))
        throw std::invalid_argument("a PNG of at least one grey or RGB pixel");
    previous_.assign(row_bytes_, 0);
    // Left unset, as every byte is written before it is read: a small
    // picture touches no more fresh memory than it needs.
    const std::size_t all = std::size_t(height) * (row_bytes_ + 1);
    block_bytes_ = std::max(std::min(kBlockBytes, all), row_bytes_ + 1);
    filtered_.reset(new std::uint8_t[block_bytes_]);
    // The worst block: every byte a 15-bit code, the header's 259 lengths at
    // 7 bits, the chunk's framing, the stream's ends and room for a store of
    // 8 bytes past the last.
    out_.reset(new std::byte[sizeof kSignature + 25 + block_bytes_ * 2 + 512]);
    std::uint8_t* p = reinterpret_cast<std::uint8_t*>(out_.get());
    std::memcpy(p, kSignature, sizeof kSignature);
    std::uint8_t* ihdr = p + sizeof kSignature;
    put_be32(ihdr, 13);
    std::memcpy(ihdr + 4, "IHDR", 4);
    put_be32(ihdr + 8, std::uint32_t(width));
    put_be32(ihdr + 12, std::uint32_t(height));
    ihdr[16] = 8;                        // bits a sample
    ihdr[17] = channels == 1 ? 0 : 2;    // grey, or RGB
    ihdr[18] = ihdr[19] = ihdr[20] = 0;  // deflate, adaptive filters, no interlace
    put_be32(ihdr + 21, crc_of(simd_, ihdr + 4, 17));
    used_ = sizeof kSignature + 25;
}

void PngWriter::rows(const std::uint8_t* pixels, int count) {
    if (count < 0 || rows_done_ + count > height_)
        throw std::logic_error("more rows than the PNG has");
    const std::size_t n = row_bytes_;
    const std::uint8_t* above = previous_.data();
    for (int y = 0; y < count; ++y, pixels += n) {
        if (filled_ + 1 + n > block_bytes_) encode_block(false);
        std::uint8_t* const f = filtered_.get() + filled_;
        *f = 2;  // Up: each byte less the byte above it
        up_filter(pixels, above, n, f + 1);
        filled_ += 1 + n;
        above = pixels;
    }
    if (count > 0) std::memcpy(previous_.data(), above, n);
    rows_done_ += count;
}

void PngWriter::end() {
    if (rows_done_ != height_) throw std::logic_error("the PNG is missing rows");
    encode_block(true);
    std::uint8_t* p = reinterpret_cast<std::uint8_t*>(out_.get());
    put_be32(p, 0);
    std::memcpy(p + 4, "IEND", 4);
    put_be32(p + 8, crc_of(simd_, p + 4, 4));
    sink_(std::span<const std::byte>(out_.get(), 12));
}

void PngWriter::encode_block(bool last) {
    const std::uint8_t* data = filtered_.get();
    const std::size_t n = filled_;
#if defined(__x86_64__) || defined(__i386__)
    adler_ = simd_ == Simd::avx2 ? adler32_avx2(adler_, data, n) : adler32_of(adler_, data, n);
#else
    adler_ = adler32_of(adler_, data, n);
#endif

    // The frequencies of every fourth byte, in four tables so that runs of
    // one byte do not wait on one counter; each byte value at least once, so
    // that those the sample missed have a code too.
    std::array<std::array<std::uint32_t, 256>, 4> tally{};
    constexpr std::size_t kStride = 4 * kTallyStep;
    std::size_t i = 0;
    for (; i + kStride <= n; i += kStride) {
        ++tally[0][data[i]];
        ++tally[1][data[i + kTallyStep]];
        ++tally[2][data[i + 2 * kTallyStep]];
        ++tally[3][data[i + 3 * kTallyStep]];
    }
    for (; i < n; i += kTallyStep)
        ++tally[0][data[i]];
    std::array<std::uint32_t, kLiterals + kDistances> freq{};
    for (int s = 0; s < 256; ++s)
        freq[std::size_t(s)] = 1 + tally[0][std::size_t(s)] + tally[1][std::size_t(s)] +
                               tally[2][std::size_t(s)] + tally[3][std::size_t(s)];
    freq[kEndOfBlock] = 1;

    std::array<std::uint8_t, kLiterals + kDistances> lengths{};
    huffman_lengths(freq.data(), kLiterals, kMaxCodeBits, lengths.data());
    lengths[kLiterals] = lengths[kLiterals + 1] = 1;
    std::array<std::uint32_t, kLiterals> codes{};
    canonical_codes(lengths.data(), kLiterals, codes.data());
    // The code of the code lengths, which are sent one by one.
    std::array<std::uint32_t, 19> length_freq{};
    for (const std::uint8_t len : lengths)
        ++length_freq[len];
    std::array<std::uint8_t, 19> length_lengths{};
    huffman_lengths(length_freq.data(), 19, kMaxLengthCodeBits, length_lengths.data());
    std::array<std::uint32_t, 19> length_codes{};
    canonical_codes(length_lengths.data(), 19, length_codes.data());

    // An IDAT chunk: its length and type, then the coded bits; the first
    // carries the zlib stream's header.
    std::uint8_t* const base = reinterpret_cast<std::uint8_t*>(out_.get());
    const std::size_t chunk = used_;
    std::memcpy(base + chunk + 4, "IDAT", 4);
    std::uint8_t* p = base + chunk + 8;
    if (!started_) {
        *p++ = 0x78;  // deflate, 32 KiB window
        *p++ = 0x01;  // no dictionary, fastest level; a multiple of 31
        started_ = true;
    }
    std::uint64_t bits = bits_;
    int count = bit_count_;
    const auto put = [&](std::uint32_t value, int len) {
        bits |= std::uint64_t(value) << count;
        count += len;
    };
    const auto code = [&](std::uint32_t entry) { put(entry & 0xffff, int(entry >> 16)); };
    // Whole bytes out; fewer than 8 bits stay.
    const auto flush = [&] {
        put_le64(p, bits);
        p += count >> 3;
        bits >>= count & ~7;
        count &= 7;
    };
    put(last ? 1 : 0, 1);
    put(2, 2);  // dynamic Huffman codes
    put(kLiterals - 257, 5);
    put(kDistances - 1, 5);
    put(19 - 4, 4);
    flush();
    for (const int s : kLengthOrder) {
        put(length_lengths[std::size_t(s)], 3);
        flush();
    }
    for (const std::uint8_t len : lengths) {
        code(length_codes[len]);
        flush();
    }
    i = 0;
    BitWriter out{bits, std::size_t(count), p};
    const bool avx2 = simd_ == Simd::avx2;
    if (n >= kPairedBytes) {
        if (!pairs_) pairs_.reset(new std::uint32_t[256 * 256]);
        (avx2 ? pair_table_avx2 : pair_table_baseline)(codes.data(), pairs_.get());
        i = (avx2 ? code_pairs_avx2 : code_pairs_baseline)(data, n, pairs_.get(), out);
    } else {
        i = (avx2 ? code_bytes_avx2 : code_bytes_baseline)(data, n, codes.data(), out);
    }
    bits = out.bits;
    count = int(out.count);
    p = out.p;
    for (; i < n; ++i) {
        code(codes[data[i]]);
        flush();
    }
    code(codes[kEndOfBlock]);
    flush();
    if (last) {
        if (count > 0) *p++ = std::uint8_t(bits);  // the last byte, padded
        bits = 0;
        count = 0;
        put_be32(p, adler_);
        p += 4;
    }
    bits_ = bits;
    bit_count_ = count;
    const std::size_t length = std::size_t(p - (base + chunk + 8));
    put_be32(base + chunk, std::uint32_t(length));
    put_be32(p, crc_of(simd_, base + chunk + 4, length + 4));
    sink_(std::span<const std::byte>(out_.get(), std::size_t(p + 4 - base)));
    used_ = 0;
    filled_ = 0;
}

}  // namespace cirsharp
