#include "preview/preview.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace cirsharp {

namespace {

// Bytes whose sum over this many rows still fits 16 bits.
constexpr int kRowsIn16Bits = 65535 / 255;
// Samples whose sum over a block this wide (and high) still fits 32 bits:
// 16-bit ones, and bytes.
constexpr int kWordFactorIn32Bits = 256;
// 16-bit samples whose block sums are kept in 2 bytes while they fit, else
// in 3: those of the 2000-pixel previews (blocks of 2 and 6), less memory.
constexpr int kWordFactorIn24Bits = 16;
constexpr int kByteFactorIn32Bits = 4104;
// Room after the block sums of 16-bit samples, so that a sum of 3 bytes is
// read and written as 4.
constexpr std::size_t kSumSlack = 8;

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Vectors of 16 samples, and of 8 sums, as GCC builds them for each target:
// one AVX2 register, or two SSE2 ones.
using Words16 = std::uint16_t __attribute__((vector_size(32)));
using Words8 = std::uint16_t __attribute__((vector_size(16)));
using Sums8 = std::uint32_t __attribute__((vector_size(32)));

// Vectors are passed by reference, never by value: the baseline has no
// registers of 32 bytes to pass them in.
template <class V>
[[gnu::always_inline]] inline void load(V& v, const void* p) {
    std::memcpy(&v, p, sizeof v);
}
template <class V>
[[gnu::always_inline]] inline void store(void* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

std::uint16_t le16(const std::byte* p) {
    if constexpr (kLittleEndian) {
        std::uint16_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    } else {
        return std::uint16_t(std::to_integer<unsigned>(p[0]) | std::to_integer<unsigned>(p[1])
                                                                   << 8);
    }
}

// The first row of a row of blocks starts the per-column sums, the others
// add to them: no pass clears them. `Rows` rows, `stride` bytes apart, at
// once: each column's sum is loaded and stored once for all of them.
template <int Rows, class Sum>
[[gnu::always_inline]] inline void add_bytes(const std::uint8_t* __restrict in, std::size_t stride,
                                             Sum* __restrict sums, std::size_t n, bool first) {
    for (std::size_t i = 0; i < n; ++i) {
        Sum sum = first ? Sum(0) : sums[i];
        for (int r = 0; r < Rows; ++r)
            sum = Sum(sum + in[std::size_t(r) * stride + i]);
        sums[i] = sum;
    }
}

// 16-bit samples: the per-column sums as for bytes, and the extremes in
// `Lanes` lanes, sample i of the run in lane (phase + i) % Lanes. The whole
// vectors of lanes in the middle of a run go through `Whole` (one loop for
// each vector width), whose extremes stay in registers across the run;
// the samples before and after them one at a time.
template <int Rows, int Lanes, bool First, auto Whole>
[[gnu::always_inline]] inline void add_words(const std::byte* __restrict in, std::size_t stride,
                                             std::uint32_t* __restrict sums, std::size_t n,
                                             std::size_t phase, std::uint16_t* __restrict lane_min,
                                             std::uint16_t* __restrict lane_max) {
    const auto one = [&](std::size_t i, std::size_t lane) {
        std::uint32_t sum = First ? 0 : sums[i];
        std::uint16_t small = lane_min[lane], large = lane_max[lane];
        for (int r = 0; r < Rows; ++r) {
            const std::uint16_t v = le16(in + std::size_t(r) * stride + 2 * i);
            sum += v;
            small = v < small ? v : small;
            large = v > large ? v : large;
        }
        sums[i] = sum;
        lane_min[lane] = small;
        lane_max[lane] = large;
    };
    std::size_t i = 0;
    for (const std::size_t head = std::min(n, (Lanes - phase) % Lanes); i < head; ++i)
        one(i, phase + i);
    if constexpr (kLittleEndian) i = Whole(in, stride, sums, i, n, lane_min, lane_max);
    for (; i < n; ++i)
        one(i, (phase + i) % Lanes);
}

// From sample `i`, the first of lane 0, every whole vector of lanes; returns
// where they end. In vectors as GCC builds them for the target.
template <int Rows, int Lanes, bool First>
[[gnu::always_inline]] inline std::size_t whole_words(const std::byte* __restrict in,
                                                      std::size_t stride,
                                                      std::uint32_t* __restrict sums, std::size_t i,
                                                      std::size_t n,
                                                      std::uint16_t* __restrict lane_min,
                                                      std::uint16_t* __restrict lane_max) {
    constexpr int kVectors = Lanes / 16;
    Words16 small[kVectors], large[kVectors];
    for (int k = 0; k < kVectors; ++k) {
        load(small[k], lane_min + 16 * k);
        load(large[k], lane_max + 16 * k);
    }
    for (; i + Lanes <= n; i += Lanes)
        for (int k = 0; k < kVectors; ++k) {
            const std::size_t at = i + std::size_t(16 * k);
            Sums8 low{}, high{};
            if (!First) {
                load(low, sums + at);
                load(high, sums + at + 8);
            }
            for (int r = 0; r < Rows; ++r) {
                const std::byte* p = in + std::size_t(r) * stride + 2 * at;
                Words16 v;
                Words8 v_low, v_high;
                load(v, p);
                load(v_low, p);
                load(v_high, p + 16);
                small[k] = v < small[k] ? v : small[k];
                large[k] = v > large[k] ? v : large[k];
                low += __builtin_convertvector(v_low, Sums8);
                high += __builtin_convertvector(v_high, Sums8);
            }
            store(sums + at, low);
            store(sums + at + 8, high);
        }
    for (int k = 0; k < kVectors; ++k) {
        store(lane_min + 16 * k, small[k]);
        store(lane_max + 16 * k, large[k]);
    }
    return i;
}
template <int Rows, int Lanes, bool First>
std::size_t whole_words_baseline(const std::byte* in, std::size_t stride, std::uint32_t* sums,
                                 std::size_t i, std::size_t n, std::uint16_t* lane_min,
                                 std::uint16_t* lane_max) {
    return whole_words<Rows, Lanes, First>(in, stride, sums, i, n, lane_min, lane_max);
}

#if defined(__x86_64__) || defined(__i386__)
// The same in AVX2 instructions: each 8 samples widened to 32 bits as they
// are loaded (the compiler's own widening takes three shuffles).
template <int Rows, int Lanes, bool First>
CIRSHARP_TARGET_AVX2 std::size_t whole_words_avx2(const std::byte* in, std::size_t stride,
                                                  std::uint32_t* sums, std::size_t i, std::size_t n,
                                                  std::uint16_t* lane_min,
                                                  std::uint16_t* lane_max) {
    constexpr int kVectors = Lanes / 16;
    const auto at_bytes = [](const void* p) { return static_cast<const __m128i*>(p); };
    __m256i small[kVectors], large[kVectors];
    for (int k = 0; k < kVectors; ++k) {
        small[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lane_min + 16 * k));
        large[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lane_max + 16 * k));
    }
    for (; i + Lanes <= n; i += Lanes)
        for (int k = 0; k < kVectors; ++k) {
            const std::size_t at = i + std::size_t(16 * k);
            auto* to = reinterpret_cast<__m256i*>(sums + at);
            __m256i low = First ? _mm256_setzero_si256() : _mm256_loadu_si256(to);
            __m256i high = First ? _mm256_setzero_si256() : _mm256_loadu_si256(to + 1);
            for (int r = 0; r < Rows; ++r) {
                const std::byte* p = in + std::size_t(r) * stride + 2 * at;
                const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
                small[k] = _mm256_min_epu16(small[k], v);
                large[k] = _mm256_max_epu16(large[k], v);
                low = _mm256_add_epi32(low, _mm256_cvtepu16_epi32(_mm_loadu_si128(at_bytes(p))));
                high = _mm256_add_epi32(high,
                                        _mm256_cvtepu16_epi32(_mm_loadu_si128(at_bytes(p + 16))));
            }
            _mm256_storeu_si256(to, low);
            _mm256_storeu_si256(to + 1, high);
        }
    for (int k = 0; k < kVectors; ++k) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lane_min + 16 * k), small[k]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lane_max + 16 * k), large[k]);
    }
    return i;
}
#endif

// The same loops compiled for each vector width.
template <int Rows, class Sum>
void add_bytes_baseline(const std::uint8_t* __restrict in, std::size_t stride, Sum* __restrict sums,
                        std::size_t n, bool first) {
    add_bytes<Rows>(in, stride, sums, n, first);
}
template <int Rows, class Sum>
CIRSHARP_TARGET_AVX2 void add_bytes_avx2(const std::uint8_t* __restrict in, std::size_t stride,
                                         Sum* __restrict sums, std::size_t n, bool first) {
    add_bytes<Rows>(in, stride, sums, n, first);
}
template <int Rows, int Lanes>
void add_words_baseline(const std::byte* in, std::size_t stride, std::uint32_t* sums, std::size_t n,
                        bool first, std::size_t phase, std::uint16_t* lane_min,
                        std::uint16_t* lane_max) {
    if (first)
        add_words<Rows, Lanes, true, whole_words_baseline<Rows, Lanes, true>>(
            in, stride, sums, n, phase, lane_min, lane_max);
    else
        add_words<Rows, Lanes, false, whole_words_baseline<Rows, Lanes, false>>(
            in, stride, sums, n, phase, lane_min, lane_max);
}
#if defined(__x86_64__) || defined(__i386__)
template <int Rows, int Lanes>
CIRSHARP_TARGET_AVX2 void add_words_avx2(const std::byte* in, std::size_t stride,
                                         std::uint32_t* sums, std::size_t n, bool first,
                                         std::size_t phase, std::uint16_t* lane_min,
                                         std::uint16_t* lane_max) {
    if (first)
        add_words<Rows, Lanes, true, whole_words_avx2<Rows, Lanes, true>>(
            in, stride, sums, n, phase, lane_min, lane_max);
    else
        add_words<Rows, Lanes, false, whole_words_avx2<Rows, Lanes, false>>(
            in, stride, sums, n, phase, lane_min, lane_max);
}
#else
template <int Rows, int Lanes>
void add_words_avx2(const std::byte* in, std::size_t stride, std::uint32_t* sums, std::size_t n,
                    bool first, std::size_t phase, std::uint16_t* lane_min,
                    std::uint16_t* lane_max) {
    add_words_baseline<Rows, Lanes>(in, stride, sums, n, first, phase, lane_min, lane_max);
}
#endif

// The rounded mean of a sum of `count` bytes, (sum + count / 2) / count:
// estimated by a multiplication and put right by at most one step, as a
// division per block would cost more than the sums.
class RoundedMean {
  public:
    explicit RoundedMean(std::uint64_t count) : count_(count), inverse_(1.0 / double(count)) {}
    std::uint8_t operator()(std::uint64_t sum) const {
        const std::uint64_t n = sum + count_ / 2;
        auto q = std::uint64_t(double(n) * inverse_);
        if (q * count_ > n)
            --q;
        else if ((q + 1) * count_ <= n)
            ++q;
        return std::uint8_t(q);
    }

  private:
    std::uint64_t count_;
    double inverse_;
};

// The same mean as a multiplication and a shift, exact for every sum of
// `count` bytes: with n = sum + count / 2 at most `top` and m the smallest
// multiple of count at least 2^s, n * m / 2^s / count stays below the next
// whole number as long as top * (count - 1) < 2^s. Where that m needs more
// than 32 bits (blocks of millions of pixels), `usable` is false.
struct ExactMean {
    std::uint32_t half = 0;
    std::uint64_t multiplier = 0;
    unsigned shift = 0;
    bool usable = false;
    bool narrow = false;  // n * m fits 32 bits

    explicit ExactMean(std::uint64_t count) {
        const std::uint64_t top = 255 * count + count / 2;
        shift = unsigned(std::bit_width(top * (count - 1)));
        multiplier = ((std::uint64_t(1) << shift) + count - 1) / count;
        half = std::uint32_t(count / 2);
        usable =
            shift < 64 && multiplier < (std::uint64_t(1) << 32) && top < (std::uint64_t(1) << 32);
        narrow = usable && top * multiplier < (std::uint64_t(1) << 32);
    }
};

// The rounded means of `n` block sums of bytes into `out`: in 32 bits where
// n * m stays below 2^32 (blocks of up to 181 pixels: eight to a vector),
// else in 64.
template <class Product>
[[gnu::always_inline]] inline void byte_means(const std::uint32_t* __restrict sums, std::size_t n,
                                              std::uint32_t half, std::uint64_t multiplier,
                                              unsigned shift, std::uint8_t* __restrict out) {
    const auto m = Product(multiplier);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = std::uint8_t((Product(sums[i] + half) * m) >> shift);
}
void byte_means_baseline(const std::uint32_t* sums, std::size_t n, std::uint32_t half,
                         std::uint64_t multiplier, unsigned shift, bool narrow, std::uint8_t* out) {
    if (narrow)
        byte_means<std::uint32_t>(sums, n, half, multiplier, shift, out);
    else
        byte_means<std::uint64_t>(sums, n, half, multiplier, shift, out);
}
CIRSHARP_TARGET_AVX2 void byte_means_avx2(const std::uint32_t* sums, std::size_t n,
                                          std::uint32_t half, std::uint64_t multiplier,
                                          unsigned shift, bool narrow, std::uint8_t* out) {
    if (narrow)
        byte_means<std::uint32_t>(sums, n, half, multiplier, shift, out);
    else
        byte_means<std::uint64_t>(sums, n, half, multiplier, shift, out);
}

}  // namespace

int reduction_factor(int width, int max_width) {
    if (width < 1 || max_width < 1) throw std::invalid_argument("widths must be positive");
    return (width + max_width - 1) / max_width;
}

std::vector<int> shown_bands(const ProductLayout& layout) {
    return layout.bands() >= 3 ? std::vector<int>{0, 1, 2} : std::vector<int>{0};
}

namespace {

// Lent memory is handed out in multiples of this, from addresses aligned to
// it, so that every free piece stays aligned and nothing is lost to it.
constexpr std::size_t kLentAlignment = 64;

std::size_t whole_lines(std::size_t bytes) {
    return (bytes + kLentAlignment - 1) / kLentAlignment * kLentAlignment;
}

}  // namespace

void PreviewMemory::lend(std::span<std::byte> memory) {
    const auto at = reinterpret_cast<std::uintptr_t>(memory.data());
    const std::size_t skip = std::size_t((kLentAlignment - at % kLentAlignment) % kLentAlignment);
    if (skip >= memory.size()) return;
    memory = memory.subspan(skip);
    memory = memory.first(memory.size() / kLentAlignment * kLentAlignment);
    lent_.push_back(memory);
    free_.push_back(memory);
}

void PreviewMemory::take_back(std::span<std::byte> memory) {
    const auto inside = [&](std::span<std::byte> piece) {
        return piece.data() >= memory.data() &&
               piece.data() + piece.size() <= memory.data() + memory.size();
    };
    std::size_t lent = 0, free = 0;
    for (const auto& piece : lent_)
        lent += inside(piece) ? piece.size() : 0;
    for (const auto& piece : free_)
        free += inside(piece) ? piece.size() : 0;
    if (free != lent) throw std::logic_error("lent memory taken back while a preview holds it");
    std::erase_if(lent_, inside);
    std::erase_if(free_, inside);
}

std::byte* PreviewMemory::take(std::size_t bytes) {
    bytes = whole_lines(bytes);
    for (auto& piece : free_) {
        if (bytes > piece.size()) continue;
        std::byte* p = piece.data();
        piece = piece.subspan(bytes);
        return p;
    }
    return nullptr;
}

bool PreviewMemory::give_back(void* p, std::size_t bytes) {
    const auto* b = static_cast<std::byte*>(p);
    for (const auto& piece : lent_)
        if (b >= piece.data() && b < piece.data() + piece.size()) {
            free_.emplace_back(static_cast<std::byte*>(p), whole_lines(bytes));
            return true;
        }
    return false;
}

std::size_t PreviewMemory::free_bytes() const {
    std::size_t n = 0;
    for (const auto& piece : free_)
        n += piece.size();
    return n;
}

PreviewBuilder::PreviewBuilder(RasterShape shape, std::vector<int> channels, int factor, Simd simd,
                               PreviewMemory* memory)
    : simd_(simd),
      shape_(shape),
      channels_(std::move(channels)),
      factor_(factor),
      out_width_((shape.width + factor - 1) / factor),
      out_height_((shape.height + factor - 1) / factor),
      pixels_(LargeAllocator<std::uint8_t>(memory)) {
    if (shape_.bands != 1 && shape_.bands != 3 && shape_.bands != 4)
        throw std::logic_error("a preview of 1, 3 or 4 bands");
    if (shape_.bytes_per_sample == 1) {
        wide_sums_ = factor_ > kByteFactorIn32Bits;
        if (factor_ <= kRowsIn16Bits)
            column_sums16_.assign(shape_.row_samples(), 0);
        else
            column_sums32_.assign(shape_.row_samples(), 0);
    } else {
        column_sums32_.assign(shape_.row_samples(), 0);
        lanes_ = shape_.bands == 3 ? 48 : 16;
        std::fill_n(lane_min_, kMaxLanes, std::numeric_limits<std::uint16_t>::max());
        std::fill_n(lane_max_, kMaxLanes, std::uint16_t(0));
        wide_sums_ = factor_ > kWordFactorIn32Bits;
        sum_bytes_ = factor_ <= kWordFactorIn24Bits ? 2 : wide_sums_ ? 8 : 4;
    }
}

PreviewBuilder::PreviewBuilder(const ProductLayout& layout, int max_width, Simd simd,
                               PreviewMemory* memory)
    : PreviewBuilder({layout.width, layout.height, layout.bands(), layout.bytes_per_sample},
                     shown_bands(layout), reduction_factor(layout.width, max_width), simd, memory) {
}

void PreviewBuilder::reserve_pixels() {
    const std::size_t blocks =
        std::size_t(out_width_) * std::size_t(out_height_) * channels_.size();
    pixels_.reserve(shape_.bytes_per_sample == 1 ? blocks : blocks * sum_bytes_ + kSumSlack);
}

int PreviewBuilder::rows_at_once(std::size_t whole) const {
    const std::size_t wanted =
        std::min({whole, std::size_t(factor_ - in_block_), std::size_t(shape_.height - next_row_)});
    for (const int k : {8, 6, 4, 2})
        if (std::size_t(k) <= wanted) return k;
    return 1;
}

void PreviewBuilder::rows_done(int rows) {
    at_ = 0;
    next_row_ += rows;
    in_block_ += rows;
    if (in_block_ == factor_ || next_row_ == shape_.height) {
        end_block_row();
        in_block_ = 0;
    }
}

void PreviewBuilder::add(std::span<const std::byte> bytes) {
    // Samples of 1 or 2 bytes: no division for a piece (PAN16 may come a
    // tile's width at a time).
    const std::size_t sample_bytes = std::size_t(shape_.bytes_per_sample);
    const bool words = sample_bytes == 2;
    if (words && bytes.size() % 2) throw std::logic_error("a preview takes whole samples");
    const std::size_t row_samples = shape_.row_samples();
    const std::size_t stride = shape_.row_bytes();
    const std::byte* data = bytes.data();
    std::size_t left = words ? bytes.size() / 2 : bytes.size();
    while (left > 0) {
        if (next_row_ >= shape_.height) throw std::logic_error("more rows than the raster has");
        // Whole rows of one row of blocks go in several at a time.
        const int rows = at_ == 0 ? rows_at_once(left / row_samples) : 1;
        const std::size_t n = rows > 1 ? row_samples : std::min(left, row_samples - at_);
        add_run(data, stride, n, rows);
        const std::size_t taken = n * std::size_t(rows);
        data += taken * sample_bytes;
        left -= taken;
        at_ += n;
        if (at_ < row_samples) break;
        rows_done(rows);
    }
}

void PreviewBuilder::add(std::span<const std::span<const std::byte>> pieces) {
    const std::size_t row_bytes = shape_.row_bytes();
    const std::size_t sample_bytes = std::size_t(shape_.bytes_per_sample);
    std::size_t k = 0;
    while (k < pieces.size()) {
        // At the start of a row: the pieces that make it up, if they end
        // with it...
        std::size_t cut = 0, bytes = 0;
        bool whole_samples = true;
        if (at_ == 0 && next_row_ < shape_.height)
            for (; k + cut < pieces.size() && bytes < row_bytes; ++cut) {
                bytes += pieces[k + cut].size();
                whole_samples = whole_samples && pieces[k + cut].size() % sample_bytes == 0;
            }
        if (bytes != row_bytes || !whole_samples) {
            add(pieces[k++]);
            continue;
        }
        // ... and how many rows after it are cut alike, each piece at the
        // same distance from its like in the row before.
        const auto cut_alike = [&](std::size_t row) {
            const std::size_t first = k + row * cut;
            if (first + cut > pieces.size()) return false;
            for (std::size_t j = 0; j < cut; ++j) {
                const auto& p = pieces[first + j];
                const auto& above = pieces[first + j - cut];
                const auto& top = pieces[k + j];
                const auto step = pieces[k + cut + j].data() - top.data();
                if (p.size() != top.size() || step <= 0 || p.data() - above.data() != step)
                    return false;
            }
            return true;
        };
        std::size_t alike = 1;
        while (alike < 8 && cut_alike(alike))
            ++alike;
        const int rows = rows_at_once(alike);
        if (rows == 1) {
            for (std::size_t j = 0; j < cut; ++j)
                add(pieces[k + j]);
            k += cut;
            continue;
        }
        for (std::size_t j = 0; j < cut; ++j) {
            const auto& top = pieces[k + j];
            const std::size_t stride = std::size_t(pieces[k + cut + j].data() - top.data());
            const std::size_t n = top.size() / sample_bytes;
            add_run(top.data(), stride, n, rows);
            at_ += n;
        }
        k += cut * std::size_t(rows);
        rows_done(rows);
    }
}

namespace {

// The kernels for `Rows` rows at a time.
template <int Rows>
struct RowKernels {
    using Words = void (*)(const std::byte*, std::size_t, std::uint32_t*, std::size_t, bool,
                           std::size_t, std::uint16_t*, std::uint16_t*);
    template <class Sum>
    using Bytes = void (*)(const std::uint8_t*, std::size_t, Sum*, std::size_t, bool);
    static Words words(bool avx2, int lanes) {
        if (lanes == 48) return avx2 ? add_words_avx2<Rows, 48> : add_words_baseline<Rows, 48>;
        return avx2 ? add_words_avx2<Rows, 16> : add_words_baseline<Rows, 16>;
    }
    template <class Sum>
    static Bytes<Sum> bytes(bool avx2) {
        return avx2 ? add_bytes_avx2<Rows, Sum> : add_bytes_baseline<Rows, Sum>;
    }
};

// The kernel of `Kernels<Rows>` for rows 1, 2, 4, 6 or 8.
template <template <int> class Kernels, class Pick>
auto for_rows(int rows, Pick pick) {
    switch (rows) {
        case 8:
            return pick(Kernels<8>{});
        case 6:
            return pick(Kernels<6>{});
        case 4:
            return pick(Kernels<4>{});
        case 2:
            return pick(Kernels<2>{});
        default:
            return pick(Kernels<1>{});
    }
}

}  // namespace

void PreviewBuilder::add_run(const std::byte* data, std::size_t stride, std::size_t samples,
                             int rows) {
    const bool first = in_block_ == 0;
    const bool avx2 = simd_ == Simd::avx2;
    if (shape_.bytes_per_sample == 2) {
        const auto add = for_rows<RowKernels>(rows, [&](auto k) { return k.words(avx2, lanes_); });
        add(data, stride, column_sums32_.data() + at_, samples, first, at_ % std::size_t(lanes_),
            lane_min_, lane_max_);
        return;
    }
    const auto* in = reinterpret_cast<const std::uint8_t*>(data);
    if (!column_sums16_.empty()) {
        const auto add = for_rows<RowKernels>(
            rows, [&](auto k) { return k.template bytes<std::uint16_t>(avx2); });
        add(in, stride, column_sums16_.data() + at_, samples, first);
    } else {
        const auto add = for_rows<RowKernels>(
            rows, [&](auto k) { return k.template bytes<std::uint32_t>(avx2); });
        add(in, stride, column_sums32_.data() + at_, samples, first);
    }
}

namespace {

// The sums of the whole blocks of a row of blocks, `Factor` columns wide,
// over the per-column sums of its rows: every band of each block in turn.
// With the bands and the width constants the compiler unrolls the block and
// vectorises across blocks.
template <int Bands, int Factor, class Sum>
[[gnu::always_inline]] inline void sum_whole_blocks(const Sum* __restrict column_sums,
                                                    std::size_t blocks,
                                                    std::uint32_t* __restrict out) {
    for (std::size_t w = 0; w < blocks; ++w) {
        const Sum* column = column_sums + w * std::size_t(Factor * Bands);
        for (int b = 0; b < Bands; ++b) {
            std::uint32_t sum = 0;
            for (int k = 0; k < Factor; ++k)
                sum += column[k * Bands + b];
            out[w * Bands + std::size_t(b)] = sum;
        }
    }
}

// Any width: the same sums, a block at a time.
template <int Bands, class Sum>
void sum_blocks_any(const Sum* column_sums, int first, int end, int factor, std::uint32_t* out) {
    for (; first < end; first += factor, out += Bands) {
        std::uint32_t block[Bands] = {};
        const Sum* column = column_sums + std::size_t(first) * Bands;
        for (int i = first; i < std::min(end, first + factor); ++i, column += Bands)
            for (int b = 0; b < Bands; ++b)
                block[b] += column[b];
        for (int b = 0; b < Bands; ++b)
            out[b] = block[b];
    }
}

// The widths that previews of 2000 pixels take (blocks of 2 of the colour
// products, 6 of those at PAN resolution), for each vector width.
template <class Sum>
using WholeBlocks = void (*)(const Sum*, std::size_t, std::uint32_t*);
#define CIRSHARP_WHOLE_BLOCKS(BANDS, FACTOR)                                               \
    template <class Sum>                                                                   \
    void whole_##BANDS##_##FACTOR(const Sum* c, std::size_t n, std::uint32_t* out) {       \
        sum_whole_blocks<BANDS, FACTOR>(c, n, out);                                        \
    }                                                                                      \
    template <class Sum>                                                                   \
    CIRSHARP_TARGET_AVX2 void whole_##BANDS##_##FACTOR##_avx2(const Sum* c, std::size_t n, \
                                                              std::uint32_t* out) {        \
        sum_whole_blocks<BANDS, FACTOR>(c, n, out);                                        \
    }
CIRSHARP_WHOLE_BLOCKS(1, 2)
CIRSHARP_WHOLE_BLOCKS(3, 2)
CIRSHARP_WHOLE_BLOCKS(4, 2)
CIRSHARP_WHOLE_BLOCKS(1, 6)
CIRSHARP_WHOLE_BLOCKS(3, 6)
CIRSHARP_WHOLE_BLOCKS(4, 6)
#undef CIRSHARP_WHOLE_BLOCKS

template <class Sum>
WholeBlocks<Sum> whole_blocks(int bands, int factor, Simd simd) {
    const bool avx2 = simd == Simd::avx2;
    if (factor == 2) {
        if (bands == 1) return avx2 ? whole_1_2_avx2<Sum> : whole_1_2<Sum>;
        if (bands == 3) return avx2 ? whole_3_2_avx2<Sum> : whole_3_2<Sum>;
        if (bands == 4) return avx2 ? whole_4_2_avx2<Sum> : whole_4_2<Sum>;
    } else if (factor == 6) {
        if (bands == 1) return avx2 ? whole_1_6_avx2<Sum> : whole_1_6<Sum>;
        if (bands == 3) return avx2 ? whole_3_6_avx2<Sum> : whole_3_6<Sum>;
        if (bands == 4) return avx2 ? whole_4_6_avx2<Sum> : whole_4_6<Sum>;
    }
    return nullptr;
}

// Every band of each block of a row of blocks, into `out`.
template <class Sum>
void sum_blocks(const std::vector<Sum>& column_sums, const RasterShape& shape, int factor,
                Simd simd, std::uint32_t* out) {
    const int bands = shape.bands;
    int first = 0;
    if (const WholeBlocks<Sum> whole = whole_blocks<Sum>(bands, factor, simd)) {
        const std::size_t blocks = std::size_t(shape.width / factor);
        whole(column_sums.data(), blocks, out);
        first = int(blocks) * factor;
        out += blocks * std::size_t(bands);
    }
    switch (bands) {
        case 1:
            return sum_blocks_any<1>(column_sums.data(), first, shape.width, factor, out);
        case 3:
            return sum_blocks_any<3>(column_sums.data(), first, shape.width, factor, out);
        case 4:
            return sum_blocks_any<4>(column_sums.data(), first, shape.width, factor, out);
        default:
            throw std::logic_error("a preview of 1, 3 or 4 bands");
    }
}

// Blocks of 16-bit samples wider than 256 columns: the sums in 64 bits, a
// block at a time.
template <int Bands>
void sum_wide_blocks(const std::uint32_t* column_sums, int width, int factor, std::uint64_t* out) {
    for (int first = 0; first < width; first += factor, out += Bands) {
        std::uint64_t block[Bands] = {};
        const std::uint32_t* column = column_sums + std::size_t(first) * Bands;
        for (int i = first; i < std::min(width, first + factor); ++i, column += Bands)
            for (int b = 0; b < Bands; ++b)
                block[b] += column[b];
        for (int b = 0; b < Bands; ++b)
            out[b] = block[b];
    }
}

// A row of a 16-bit preview from the block sums of its channels, which
// share one pixel count: the mean stretched from the band's smallest sample
// `low` over its range `span` (infinite for a flat band, which is black),
// each step one rounded operation as in the definition.
[[gnu::always_inline]] inline void stretch_row(const double* __restrict sums, double count,
                                               const double* __restrict low,
                                               const double* __restrict span, std::size_t n,
                                               std::uint8_t* __restrict out) {
    for (std::size_t i = 0; i < n; ++i) {
        const double x = (sums[i] / count - low[i]) * 255.0 / span[i];
        // round_half_up of a value in 0..255
        const int whole = int(x);
        out[i] = std::uint8_t(whole + (x - double(whole) >= 0.5 ? 1 : 0));
    }
}
void stretch_row_baseline(const double* sums, double count, const double* low, const double* span,
                          std::size_t n, std::uint8_t* out) {
    stretch_row(sums, count, low, span, n, out);
}
CIRSHARP_TARGET_AVX2 void stretch_row_avx2(const double* sums, double count, const double* low,
                                           const double* span, std::size_t n, std::uint8_t* out) {
    stretch_row(sums, count, low, span, n, out);
}

// A block sum kept in `bytes` bytes, lowest first; one of 3 bytes is read
// as 4 (the block sums have room after them).
[[gnu::always_inline]] inline std::uint64_t read_sum(const std::uint8_t* from, std::size_t bytes) {
    if (bytes == 2) {
        if constexpr (kLittleEndian) {
            std::uint16_t v;
            std::memcpy(&v, from, sizeof v);
            return v;
        }
        return std::uint32_t(from[0]) | std::uint32_t(from[1]) << 8;
    }
    if (bytes == 3) {
        if constexpr (kLittleEndian) {
            std::uint32_t v;
            std::memcpy(&v, from, sizeof v);
            return v & 0xffffff;
        }
        return std::uint32_t(from[0]) | std::uint32_t(from[1]) << 8 | std::uint32_t(from[2]) << 16;
    }
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < bytes; ++k)
        v |= std::uint64_t(from[k]) << (8 * k);
    return v;
}

// The pixels of every sum that a whole block of one channel can have,
// worked out as a row of them would be: where the channels' ranges are
// narrow beside the number of pixels (12-bit samples, say), a lookup costs
// less than the arithmetic of each pixel, and gives the same bytes.
class StretchTables {
  public:
    using Stretch = void (*)(const double*, double, const double*, const double*, std::size_t,
                             std::uint8_t*);
    // `low` and `span` are those of a row of blocks, channel c at every
    // value i with i % channels == c; `pixels` is how many the preview has.
    StretchTables(Stretch stretch, std::uint64_t count, const std::vector<std::uint32_t>& minimum,
                  const std::vector<std::uint32_t>& maximum, const std::vector<double>& low,
                  const std::vector<double>& span, std::size_t pixels) {
        const std::size_t nc = minimum.size();
        std::uint64_t entries = 0;
        for (std::size_t c = 0; c < nc; ++c) {
            if (maximum[c] < minimum[c]) return;
            entries += count * (maximum[c] - minimum[c]) + 1;
        }
        if (entries > pixels / 4) return;
        constexpr std::size_t kPiece = 4096;
        std::vector<double> sums(kPiece), lows(kPiece), spans(kPiece);
        tables_.resize(nc);
        first_.resize(nc);
        for (std::size_t c = 0; c < nc; ++c) {
            first_[c] = count * minimum[c];
            tables_[c].resize(count * (maximum[c] - minimum[c]) + 1);
            std::fill(lows.begin(), lows.end(), low[c]);
            std::fill(spans.begin(), spans.end(), span[c]);
            for (std::size_t at = 0; at < tables_[c].size(); at += kPiece) {
                const std::size_t n = std::min(kPiece, tables_[c].size() - at);
                for (std::size_t k = 0; k < n; ++k)
                    sums[k] = double(first_[c] + at + k);
                stretch(sums.data(), double(count), lows.data(), spans.data(), n,
                        tables_[c].data() + at);
            }
        }
        ready_ = true;
    }
    bool ready() const { return ready_; }
    // The pixels of the first `n` sums (whole pixels of every channel) of
    // `sum_bytes` bytes each at `from`, lowest byte first, into `out`,
    // which may be `from` itself.
    void row(const std::uint8_t* from, std::size_t sum_bytes, std::size_t n,
             std::uint8_t* out) const {
        if (sum_bytes == 2 && tables_.size() == 3) return row_of<3, 2>(from, n, out);
        if (sum_bytes == 2 && tables_.size() == 1) return row_of<1, 2>(from, n, out);
        if (sum_bytes == 3 && tables_.size() == 3) return row_of<3, 3>(from, n, out);
        if (sum_bytes == 3 && tables_.size() == 1) return row_of<1, 3>(from, n, out);
        for (std::size_t i = 0; i < n; i += tables_.size())
            for (std::size_t c = 0; c < tables_.size(); ++c, from += sum_bytes)
                out[i + c] = tables_[c][read_sum(from, sum_bytes) - first_[c]];
    }

  private:
    // Each channel's table and smallest sum held apart from the members, as
    // the pixels written may alias anything.
    template <int Channels, std::size_t SumBytes>
    void row_of(const std::uint8_t* from, std::size_t n, std::uint8_t* out) const {
        const std::uint8_t* table[Channels];
        std::uint64_t first[Channels];
        for (int c = 0; c < Channels; ++c) {
            table[c] = tables_[std::size_t(c)].data();
            first[c] = first_[std::size_t(c)];
        }
        for (std::size_t i = 0; i < n; i += Channels, from += Channels * SumBytes) {
            std::uint8_t pixel[Channels];
            for (int c = 0; c < Channels; ++c)
                pixel[c] =
                    table[c][read_sum(from + std::size_t(c) * SumBytes, SumBytes) - first[c]];
            for (int c = 0; c < Channels; ++c)
                out[i + std::size_t(c)] = pixel[c];
        }
    }

    bool ready_ = false;
    std::vector<std::vector<std::uint8_t>> tables_;  // one per channel
    std::vector<std::uint64_t> first_;               // the smallest sum of each
};

}  // namespace

void PreviewBuilder::widen_sums(std::size_t bytes) {
    const std::size_t stored = pixels_.empty() ? 0 : (pixels_.size() - kSumSlack) / sum_bytes_;
    LargeVector<std::uint8_t> wider(pixels_.get_allocator());
    wider.reserve(std::size_t(out_width_) * std::size_t(out_height_) * channels_.size() * bytes +
                  kSumSlack);
    wider.resize(stored * bytes + kSumSlack);
    for (std::size_t i = 0; i < stored; ++i) {
        const std::uint64_t v = read_sum(pixels_.data() + i * sum_bytes_, sum_bytes_);
        for (std::size_t k = 0; k < bytes; ++k)
            wider[i * bytes + k] = std::uint8_t(v >> (8 * k));
    }
    sum_bytes_ = bytes;
    pixels_ = std::move(wider);
}

namespace {

// The sums of `blocks` blocks, channel c of block x at sums[x * stride + c]
// (`Channels` of them, or `channels` when 0), into `to` in `Bytes` bytes
// each, lowest first (a sum of 3 bytes written as 4, the fourth overwritten
// by the next); returns the largest.
template <std::size_t Bytes, int Channels, class T>
std::uint64_t put_sums(const T* __restrict sums, std::size_t stride, std::size_t blocks,
                       std::size_t channels, std::uint8_t* __restrict to) {
    const std::size_t nc = Channels ? std::size_t(Channels) : channels;
    std::uint64_t largest = 0;
    for (std::size_t x = 0; x < blocks; ++x)
        for (std::size_t c = 0; c < nc; ++c, to += Bytes) {
            const std::uint64_t v = sums[x * stride + c];
            largest = v > largest ? v : largest;
            if constexpr (kLittleEndian && Bytes <= 4) {
                const auto word = std::uint32_t(v);
                std::memcpy(to, &word, Bytes == 2 ? 2 : 4);
            } else {
                for (std::size_t k = 0; k < Bytes; ++k)
                    to[k] = std::uint8_t(v >> (8 * k));
            }
        }
    return largest;
}

template <std::size_t Bytes, class T>
std::uint64_t put_sums(const T* sums, std::size_t stride, std::size_t blocks, std::size_t channels,
                       std::uint8_t* to) {
    if (channels == 3) return put_sums<Bytes, 3>(sums, stride, blocks, channels, to);
    if (channels == 1) return put_sums<Bytes, 1>(sums, stride, blocks, channels, to);
    return put_sums<Bytes, 0>(sums, stride, blocks, channels, to);
}

}  // namespace

template <class T>
void PreviewBuilder::store_block_row(std::size_t row_at, std::uint64_t rows, const T* sums,
                                     std::size_t stride) {
    const std::size_t nc = channels_.size();
    const std::size_t blocks = std::size_t(out_width_);
    const std::size_t values = blocks * nc;
    if (shape_.bytes_per_sample == 2) {
        // The sums in `sum_bytes_` bytes each; the memory of each row is
        // first touched while the row is hot. Sums stored in 2 bytes are
        // checked as they go: a row with a larger one widens every sum.
        const auto put = [&] {
            pixels_.resize((row_at + values) * sum_bytes_ + kSumSlack);
            std::uint8_t* to = pixels_.data() + row_at * sum_bytes_;
            switch (sum_bytes_) {
                case 2:
                    return put_sums<2>(sums, stride, blocks, nc, to);
                case 3:
                    return put_sums<3>(sums, stride, blocks, nc, to);
                case 4:
                    return put_sums<4>(sums, stride, blocks, nc, to);
                default:
                    return put_sums<8>(sums, stride, blocks, nc, to);
            }
        };
        if (put() > 0xffff && sum_bytes_ == 2) {
            pixels_.resize(row_at * 2 + kSumSlack);
            widen_sums(3);
            put();
        }
        return;
    }
    pixels_.resize(row_at + values);
    std::uint8_t* __restrict pixels = pixels_.data() + row_at;
    const RoundedMean mean(rows * std::uint64_t(factor_));
    // The last block of a row may be narrower.
    const int last = shape_.width - (out_width_ - 1) * factor_;
    const RoundedMean narrow(rows * std::uint64_t(last));
    for (std::size_t x = 0, i = 0; x < blocks; ++x)
        for (std::size_t c = 0; c < nc; ++c, ++i)
            pixels[i] = (x + 1 < blocks ? mean : narrow)(sums[x * stride + c]);
}

void PreviewBuilder::end_block_row() {
    const int block_row = (next_row_ - 1) / factor_;
    const std::uint64_t rows = std::uint64_t(next_row_ - block_row * factor_);
    const std::size_t nc = channels_.size();
    const std::size_t bands = std::size_t(shape_.bands);
    const std::size_t values = std::size_t(out_width_) * nc;
    const std::size_t row_at = std::size_t(block_row) * values;
    bool in_order = true;
    for (std::size_t c = 0; c < nc; ++c)
        in_order = in_order && channels_[c] == int(c);
    if (pixels_.capacity() == 0) reserve_pixels();
    // The shown sums gathered from every band's, in the order of the
    // channels.
    const auto gather = [&](const auto* sums) {
        shown_.resize(values);
        for (std::size_t x = 0, i = 0; x < std::size_t(out_width_); ++x)
            for (std::size_t c = 0; c < nc; ++c, ++i)
                shown_[i] = sums[x * bands + std::size_t(channels_[c])];
        store_block_row(row_at, rows, shown_.data(), nc);
    };
    if (wide_sums_) {
        std::vector<std::uint64_t> sums(std::size_t(out_width_) * bands);
        switch (shape_.bands) {
            case 1:
                sum_wide_blocks<1>(column_sums32_.data(), shape_.width, factor_, sums.data());
                break;
            case 3:
                sum_wide_blocks<3>(column_sums32_.data(), shape_.width, factor_, sums.data());
                break;
            default:
                sum_wide_blocks<4>(column_sums32_.data(), shape_.width, factor_, sums.data());
                break;
        }
        gather(sums.data());
        return;
    }
    block_sums_.resize(std::size_t(out_width_) * bands);
    if (!column_sums16_.empty())
        sum_blocks(column_sums16_, shape_, factor_, simd_, block_sums_.data());
    else
        sum_blocks(column_sums32_, shape_, factor_, simd_, block_sums_.data());
    const std::uint32_t* sums = block_sums_.data();
    if (in_order && nc == bands && shape_.bytes_per_sample == 1) {
        // Every band shown in order (each product of bytes): the means of
        // the whole blocks by a multiplication each, in vector registers.
        const ExactMean mean(rows * std::uint64_t(factor_));
        if (mean.usable) {
            pixels_.resize(row_at + values);
            std::uint8_t* pixels = pixels_.data() + row_at;
            (simd_ == Simd::avx2 ? byte_means_avx2 : byte_means_baseline)(
                sums, values - nc, mean.half, mean.multiplier, mean.shift, mean.narrow, pixels);
            const int last = shape_.width - (out_width_ - 1) * factor_;
            const RoundedMean narrow(rows * std::uint64_t(last));
            for (std::size_t i = values - nc; i < values; ++i)
                pixels[i] = narrow(sums[i]);
            return;
        }
    }
    // The first bands shown in order (every product): straight from the sums.
    if (in_order)
        store_block_row(row_at, rows, sums, bands);
    else
        gather(sums);
}

Preview PreviewBuilder::finish() {
    if (next_row_ != shape_.height) throw std::logic_error("the preview is missing rows");
    if (finished_) throw std::logic_error("the preview is finished already");
    finished_ = true;
    const std::size_t nc = channels_.size();
    const std::size_t values = std::size_t(out_width_) * nc;
    if (shape_.bytes_per_sample == 1)
        return Preview{out_width_, out_height_, int(nc), std::move(pixels_)};
    // Each channel's extremes over the whole raster, from the lanes that
    // hold its band; the pattern of the channels along a row of blocks.
    const std::size_t bands = std::size_t(shape_.bands);
    std::vector<double> low(values), span(values);
    std::vector<std::uint32_t> smallest(nc), largest(nc);
    for (std::size_t c = 0; c < nc; ++c) {
        const std::size_t band = std::size_t(channels_[c]);
        std::uint32_t minimum = std::numeric_limits<std::uint16_t>::max(), maximum = 0;
        for (std::size_t l = band; l < std::size_t(lanes_); l += bands) {
            minimum = std::min<std::uint32_t>(minimum, lane_min_[l]);
            maximum = std::max<std::uint32_t>(maximum, lane_max_[l]);
        }
        smallest[c] = minimum;
        largest[c] = maximum;
        const bool flat = maximum <= minimum;
        for (std::size_t i = c; i < values; i += nc) {
            low[i] = flat ? 0.0 : double(minimum);
            span[i] = flat ? std::numeric_limits<double>::infinity() : double(maximum - minimum);
        }
    }
    // The pixels replace the sums in their own memory, a row at a time: a
    // row's pixels lie before the sums of the rows after it.
    const auto stretch = simd_ == Simd::avx2 ? stretch_row_avx2 : stretch_row_baseline;
    std::vector<double> sums(values);
    const int last = shape_.width - (out_width_ - 1) * factor_;
    const StretchTables tables(stretch, std::uint64_t(factor_) * std::uint64_t(factor_), smallest,
                               largest, low, span, values * std::size_t(out_height_));
    for (int y = 0; y < out_height_; ++y) {
        const std::uint8_t* from = pixels_.data() + std::size_t(y) * values * sum_bytes_;
        const int rows = std::min(factor_, shape_.height - y * factor_);
        std::uint8_t* out = pixels_.data() + std::size_t(y) * values;
        if (rows == factor_ && tables.ready()) {
            // The whole blocks looked up; the narrower last one worked out.
            for (std::size_t c = 0; c < nc; ++c)
                sums[c] = double(read_sum(from + (values - nc + c) * sum_bytes_, sum_bytes_));
            tables.row(from, sum_bytes_, values - nc, out);
            stretch(sums.data(), double(rows) * double(last), low.data() + values - nc,
                    span.data() + values - nc, nc, out + values - nc);
            continue;
        }
        for (std::size_t i = 0; i < values; ++i, from += sum_bytes_)
            sums[i] = double(read_sum(from, sum_bytes_));
        stretch(sums.data(), double(rows) * double(factor_), low.data(), span.data(), values - nc,
                out);
        stretch(sums.data() + values - nc, double(rows) * double(last), low.data(), span.data(), nc,
                out + values - nc);
    }
    pixels_.resize(values * std::size_t(out_height_));
    return Preview{out_width_, out_height_, int(nc), std::move(pixels_)};
}

}  // namespace cirsharp
