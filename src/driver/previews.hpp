// The previews that --quicklook and --thumbnail ask for, made from the
// products' bytes as the run writes them and handed to the quicklook tool
// once the run has succeeded: no product is read again.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/plan.hpp"
#include "io/buffer.hpp"
#include "preview/preview.hpp"
#include "raster/geometry.hpp"

namespace cirsharp {

namespace io {
class ProductWriter;
class SignalGuard;
}  // namespace io

// How wide the quicklooks of --quicklook are at most.
inline constexpr int kQuicklookWidth = 2000;

// One run of the quicklook tool: the PNGs of the products `shown` (in
// position order), at most `max_width` pixels across, into `folder`.
struct PreviewOrder {
    std::string folder;
    int max_width = kQuicklookWidth;
    std::array<bool, kProducts.size()> shown{};
    std::string failed;  // the message when the tool fails
};

// The orders of --quicklook (all five into its folder) and --thumbnail (the
// sharpened product into the folder of its path as given).
std::vector<PreviewOrder> preview_orders(const RunPlan& plan);

class RunPreviews {
  public:
    explicit RunPreviews(std::vector<PreviewOrder> orders);
    RunPreviews(const RunPreviews&) = delete;
    RunPreviews& operator=(const RunPreviews&) = delete;

    bool wanted() const { return !orders_.empty(); }
    // Takes over a work buffer of `bytes` that the run has done with: the
    // previews made after this keep their arrays in it where they fit,
    // instead of in fresh memory.
    template <class T>
    void lend(io::Buffer<T> buffer, std::size_t bytes) {
        if (!buffer) return;
        memory_.lend({reinterpret_cast<std::byte*>(buffer.get()), bytes});
        lent_.push_back(io::Buffer<std::byte>(reinterpret_cast<std::byte*>(buffer.release())));
    }
    // Makes the previews of product `index` (0 to 4, in position order) from
    // what `writer` is handed; none when the product goes to a device or a
    // pipe (`regular` false), which has nothing to show. With `later`, what
    // the writer is handed is memory that stays as it is until the caller
    // calls add_later(index): the previews are made from it then, once the
    // memory lent by then may hold them.
    void watch(std::size_t index, bool regular, io::ProductWriter& writer, bool later = false);
    // The previews of product `index` from what its writer was handed.
    void add_later(std::size_t index);
    // Lends `memory`, work memory the run has not touched yet, until
    // take_back(memory): the previews made meanwhile may keep their arrays
    // there, and must be finished by then.
    void lend_for_now(std::span<std::byte> memory) { memory_.lend(memory); }
    void take_back(std::span<std::byte> memory) { memory_.take_back(memory); }
    // Once every byte of product `index` is handed over: its previews
    // finished now, each copied into memory of its own.
    void finish_now(std::size_t index);
    // Once every product is written: order `order`'s previews, with their
    // products.
    std::vector<std::pair<Product, Preview>> previews(std::size_t order);
    // Once every product is written: each order's previews to `tool`.
    void hand_over(const std::string& tool, io::SignalGuard& guard);

  private:
    using Builders = std::array<std::unique_ptr<PreviewBuilder>, kProducts.size()>;
    std::vector<PreviewOrder> orders_;
    // The buffers lent and their memory, which outlive every preview.
    std::vector<io::Buffer<std::byte>> lent_;
    PreviewMemory memory_;
    std::vector<Builders> builders_;  // one set per order
    // Previews finished before the end, in each order.
    std::vector<std::array<std::optional<Preview>, kProducts.size()>> finished_;
    // Of each product watched for later, the pieces handed to its writer.
    std::array<std::vector<std::vector<std::span<const std::byte>>>, kProducts.size()> later_;
};

}  // namespace cirsharp
