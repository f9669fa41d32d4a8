// Reduction of a pixel-interleaved raster to a small 8-bit preview: each
// preview pixel is the mean of a factor x factor block (fewer at the right and
// bottom edges). The raster is taken as a stream of bytes in file order, in
// pieces of any size, so the converter can feed it the bytes it writes and
// the quicklook tool the bytes it reads; both get the same pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "compute/cpu.hpp"
#include "io/buffer.hpp"
#include "raster/geometry.hpp"

namespace cirsharp {

struct RasterShape {
    int width;
    int height;
    int bands;
    int bytes_per_sample;  // 1, or 2 for uint16 LE
    std::size_t row_samples() const { return std::size_t(width) * std::size_t(bands); }
    std::size_t row_bytes() const { return row_samples() * std::size_t(bytes_per_sample); }
};

// Memory that previews may use instead of fresh memory, which is slow to
// come by: buffers the caller has done with, lent for as long as this and
// every preview made with it last. An array takes the first lent piece it
// fits in; what it gives back may be taken again.
class PreviewMemory {
  public:
    void lend(std::span<std::byte> memory);
    // Ends the loan of `memory` (lent whole before), which no preview may
    // hold any more.
    void take_back(std::span<std::byte> memory);
    // `bytes` of lent memory, aligned to 64; null if no piece has room.
    std::byte* take(std::size_t bytes);
    // Whether `p` (of `bytes`, from take()) was lent memory, which is then
    // free again.
    bool give_back(void* p, std::size_t bytes);
    // Lent bytes not taken.
    std::size_t free_bytes() const;

  private:
    std::vector<std::span<std::byte>> lent_;  // every piece lent
    std::vector<std::span<std::byte>> free_;  // the parts not taken
};

// Memory for the large arrays of a preview: lent memory where it is given
// and has room, else as for the work buffers, huge pages where the kernel
// allows, as a run's fresh memory costs it more in page faults than the sums
// cost.
template <class T>
struct LargeAllocator {
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    PreviewMemory* memory = nullptr;

    LargeAllocator() = default;
    explicit LargeAllocator(PreviewMemory* m) noexcept : memory(m) {}
    template <class U>
    LargeAllocator(const LargeAllocator<U>& other) noexcept : memory(other.memory) {}
    T* allocate(std::size_t n) {
        if (memory)
            if (std::byte* p = memory->take(n * sizeof(T))) return reinterpret_cast<T*>(p);
        if (void* p = io::allocate_bytes(n * sizeof(T))) return static_cast<T*>(p);
        throw std::bad_alloc();
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (!memory || !memory->give_back(p, n * sizeof(T))) std::free(p);
    }
    // Elements that grow with `resize` are left unset, as every one is
    // written before it is read: no pass over fresh memory only to clear it.
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    friend bool operator==(const LargeAllocator& a, const LargeAllocator<U>& b) {
        return a.memory == b.memory;
    }
};
template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

struct Preview {
    int width = 0;
    int height = 0;
    int channels = 0;                  // 1 grey, 3 RGB
    LargeVector<std::uint8_t> pixels;  // row-major, channels interleaved
};

// The smallest block edge that makes `width` at most `max_width` across.
int reduction_factor(int width, int max_width);

// The bands a product's preview shows: red, green and blue of RGBIR16, the
// three bands of a CIR product in file order (NIR, red, green as R, G, B),
// the one band of a PAN product.
std::vector<int> shown_bands(const ProductLayout& layout);

// Output channel c shows band channels[c]. Bytes are shown as they are, as the
// rounded block mean; 16-bit bands are stretched linearly from their smallest
// to their largest sample in the whole raster onto 0..255.
//
// The work is two passes that vectorise: each row is added to per-column sums
// (and, for 16-bit samples, per-column extremes), and only once a row of
// blocks is complete are the columns of each block summed.
class PreviewBuilder {
  public:
    // The per-column sums take the vector instructions of `simd`; the
    // preview's large arrays take `memory` where it has room, when given.
    PreviewBuilder(RasterShape shape, std::vector<int> channels, int factor,
                   Simd simd = best_simd(), PreviewMemory* memory = nullptr);
    // The preview of `layout` at most `max_width` pixels across.
    PreviewBuilder(const ProductLayout& layout, int max_width, Simd simd = best_simd(),
                   PreviewMemory* memory = nullptr);

    // The raster's next bytes in file order: whole samples, a row may be
    // split between calls. More bytes than the raster has are refused.
    void add(std::span<const std::byte> bytes);
    // The raster's next bytes as pieces in file order, as one write of a
    // product hands them over (the rows of PAN16 in the pieces of their
    // tiles): the same as adding each in turn, but rows cut into pieces of
    // the same lengths, each at one distance from the same piece of the row
    // before, go in several at a time.
    void add(std::span<const std::span<const std::byte>> pieces);
    // Whole rows taken so far.
    int rows_added() const { return next_row_; }
    // Needs every row added; once only.
    Preview finish();

    // The lanes in which the extremes of 16-bit samples are kept: a multiple
    // of 16 (a vector of them) and of the number of bands, so that a lane
    // always holds samples of one band.
    static constexpr int kMaxLanes = 48;

  private:
    // `samples` of the current row, or of each of `rows` (1, 2, 4, 6 or 8)
    // whole rows, `stride` bytes apart.
    void add_run(const std::byte* data, std::size_t stride, std::size_t samples, int rows);
    // How many of the next `whole` rows, none of them begun, go in at once.
    int rows_at_once(std::size_t whole) const;
    // `rows` rows are complete.
    void rows_done(int rows);
    void end_block_row();
    // The shown sums of the row of blocks just ended, channel c of block x
    // at sums[x * stride + c], into the preview: of 16-bit samples in
    // `sum_bytes_` bytes each; bytes as their rounded means over `rows` rows.
    template <class T>
    void store_block_row(std::size_t row_at, std::uint64_t rows, const T* sums, std::size_t stride);

    Simd simd_;
    RasterShape shape_;
    std::vector<int> channels_;
    int factor_;
    int out_width_;
    int out_height_;
    int next_row_ = 0;
    int in_block_ = 0;    // rows of the current row of blocks taken
    std::size_t at_ = 0;  // samples of the current row taken
    // Per-column sums of the current row of blocks: 16 bits where bytes
    // cannot overflow them, else 32.
    std::vector<std::uint16_t> column_sums16_;
    std::vector<std::uint32_t> column_sums32_;
    // Extremes of 16-bit samples over every row so far: lane l of `lanes_`
    // holds those of the samples at l, l + lanes_, ... of each row.
    int lanes_ = 16;
    std::uint16_t lane_min_[kMaxLanes];
    std::uint16_t lane_max_[kMaxLanes];
    // Finished blocks: bytes as shown; of 16-bit samples the block sums, in
    // the fewest of 2, 3, 4 or 8 bytes that hold them (2 while every sum so
    // far fits), until the extremes are known, which `finish` turns into the
    // pixels in the same memory. Its memory is taken when the first row of
    // blocks is done, as lent memory may have come by then.
    LargeVector<std::uint8_t> pixels_;
    std::size_t sum_bytes_ = 0;
    // Make room for the block sums of every row in `sum_bytes_`.
    void reserve_pixels();
    // Sums of `bytes` bytes each instead of `sum_bytes_`, those stored so
    // far rewritten.
    void widen_sums(std::size_t bytes);
    bool wide_sums_ = false;  // block sums need 64 bits
    bool finished_ = false;
    // Of the row of blocks just ended: every band's sums, the shown ones.
    std::vector<std::uint32_t> block_sums_;
    std::vector<std::uint64_t> shown_;
};

}  // namespace cirsharp
