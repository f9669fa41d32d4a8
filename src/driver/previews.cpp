/*
 * Turns --quicklook and --thumbnail into preview orders, and gives each order one PreviewBuilder
 * for each product it shows. watch() creates the builders and either feeds them each write's
 * pieces as they are handed over or records the pieces for add_later(). finish_now() ends a
 * product's builders early, previews() collects an order's results, and hand_over() runs the
 * quicklook tool once per order.
 */
#include "driver/previews.hpp"

#include "driver/quicklook_launch.hpp"
#include "io/paths.hpp"
#include "io/product_writer.hpp"

namespace cirsharp {

std::vector<PreviewOrder> preview_orders(const RunPlan& plan) {
    std::vector<PreviewOrder> orders;
    if (plan.quicklook) {
        PreviewOrder& o = orders.emplace_back();
        o.folder = *plan.quicklook;
        // Every product goes into the quicklooks.
        o.shown.fill(true);
        o.failed = "the quicklooks were not made";
    }
    if (plan.thumbnail) {
        PreviewOrder& o = orders.emplace_back();
        // paths[5] is the sharpened product's path, so the thumbnail goes into the folder beside
        // it.
        o.folder = io::split_path(plan.paths[5]).folder;
        o.max_width = *plan.thumbnail;
        o.shown[std::size_t(Product::kSharpened)] = true;
        o.failed = "the thumbnail was not made";
    }
    return orders;
}

RunPreviews::RunPreviews(std::vector<PreviewOrder> orders)
    : orders_(std::move(orders)), builders_(orders_.size()), finished_(orders_.size()) {}

void RunPreviews::watch(std::size_t index, bool regular, io::ProductWriter& writer, bool later) {
    if (!regular) return;
    std::vector<PreviewBuilder*> builders;
    for (std::size_t o = 0; o < orders_.size(); ++o) {
        if (!orders_[o].shown[index]) continue;
        auto& b = builders_[o][index];
        b = std::make_unique<PreviewBuilder>(layout_of(kProducts[index]), orders_[o].max_width,
                                             best_simd(), &memory_);
        builders.push_back(b.get());
    }
    // With no order showing this product, no observer is set.
    if (builders.empty()) return;
    if (later) {
        // Only the spans are kept, so the bytes they point to must stay unchanged until
        // add_later(index).
        writer.observe([this, index](io::ProductWriter::Pieces pieces) {
            later_[index].emplace_back(pieces.begin(), pieces.end());
        });
        return;
    }
    writer.observe([builders](io::ProductWriter::Pieces pieces) {
        for (PreviewBuilder* b : builders)
            b->add(pieces);
    });
}

void RunPreviews::add_later(std::size_t index) {
    for (const auto& pieces : later_[index])
        for (auto& order : builders_)
            if (order[index]) order[index]->add(pieces);
    // Cleared so that a second call adds nothing twice.
    later_[index].clear();
}

void RunPreviews::finish_now(std::size_t index) {
    for (std::size_t o = 0; o < orders_.size(); ++o) {
        auto& b = builders_[o][index];
        if (!b) continue;
        Preview made = b->finish();
        // The pixels are copied so that the preview outlives the memory the builder kept its
        // arrays in, which may be lent and taken back.
        Preview& kept =
            finished_[o][index].emplace(Preview{made.width, made.height, made.channels, {}});
        kept.pixels.assign(made.pixels.begin(), made.pixels.end());
        b.reset();
    }
}

std::vector<std::pair<Product, Preview>> RunPreviews::previews(std::size_t order) {
    std::vector<std::pair<Product, Preview>> made;
    for (std::size_t i = 0; i < kProducts.size(); ++i) {
        // A preview finished early is moved out; otherwise a builder still open is finished here.
        if (auto& p = finished_[order][i]) {
            made.emplace_back(kProducts[i], std::move(*p));
            p.reset();
        } else if (auto& b = builders_[order][i]) {
            made.emplace_back(kProducts[i], b->finish());
        }
    }
    return made;
}

void RunPreviews::hand_over(const std::string& tool, io::SignalGuard& guard) {
    for (std::size_t o = 0; o < orders_.size(); ++o)
        run_quicklook_tool(tool, orders_[o].folder, orders_[o].max_width, previews(o),
                           orders_[o].failed, guard);
}

}  // namespace cirsharp
