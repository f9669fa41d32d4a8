// cirsharp-quicklook: PNG previews of the converter's products, at most about
// 2000 pixels across. A tool of its own so that the converter needs nothing
// beyond the standard library; `cirsharp --quicklook DIR` runs it.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/buffer.hpp"
#include "io/file.hpp"
#include "io/signals.hpp"
#include "io/temp_files.hpp"
#include "png_writer.hpp"
#include "preview/pnm.hpp"
#include "preview/preview.hpp"
#include "raster/geometry.hpp"

namespace {

using namespace cirsharp;

// The exit statuses that the usage text promises: main returns 1 when run throws, out of memory
// included, and 2 when parse rejects the arguments.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The product options at the end are built from kProducts, so every product that parse accepts is
// listed with the PNG name that run gives it.
std::string usage_text() {
    std::string text =
        "usage: cirsharp-quicklook [--max-width N | --crop X,Y,W,H] --output DIR\n"
        "                          PRODUCT-OPTION...\n"
        "\n"
        "Writes PNG previews of cirsharp's raw products into DIR (created when\n"
        "missing), each named after its product and at most N pixels across\n"
        "(default 2000), by block means. PAN8 is grey, PAN16 grey stretched over its\n"
        "range, RGBIR16 true colour from red, green and blue, each stretched over\n"
        "its range, and the CIR products false colour (NIR, red, green as R, G, B).\n"
        "Each PNG is written to a temporary file, around the page cache where the\n"
        "file system allows, and renamed into place. The paths written are printed,\n"
        "one a line.\n"
        "\n"
        "--crop X,Y,W,H shows instead, at full resolution, the W x H pixels whose\n"
        "top-left corner is column X, row Y of the PAN image (11500 x 7500): the\n"
        "same ground in every product, the colour products (RGBIR16, CIR8)\n"
        "upsampled to PAN resolution by the sharpened product's nearest-neighbour\n"
        "rule; 16-bit products are stretched over the crop.\n"
        "\n"
        "A product option's FILE may be - : its preview, already reduced, is read\n"
        "from standard input as a binary PGM (grey) or PPM (RGB) image of bytes,\n"
        "one after another in the order of the options, and must have the size\n"
        "that --max-width gives the product (cirsharp --quicklook and --thumbnail\n"
        "hand over the previews they make this way). Not with --crop.\n"
        "\n"
        "Product options (one or more):\n";
    for (const Product p : kProducts) {
        const ProductLayout& l = layout_of(p);
        // The padding makes each name take 18 columns so that the arrows line up: a 5-character
        // name gets 13 spaces.
        text += "  --" + std::string(l.name) + " FILE" + std::string(18 - l.name.size(), ' ') +
                "-> DIR/" + std::string(l.name) + ".png\n";
    }
    text +=
        "\nExit status: 0 success; 1 a product that cannot be read or a PNG that\n"
        "cannot be written; 2 a usage error.\n";
    return text;
}

// A product option's FILE that stands for a preview on standard input.
const std::string kStandardInput = "-";

// Checked by parse_crop to lie wholly inside the PAN image, so make_crop can index rows and
// columns without further checks.
struct Crop {
    int x, y, width, height;  // in PAN pixels
};

// Products keep the order of the command line, which is also the order in which previews marked
// "-" are read from standard input; a product given twice is written twice.
struct Request {
    std::string output;
    int max_width = 2000;
    std::optional<Crop> crop;
    std::vector<std::pair<Product, std::string>> products;
    bool help = false;
};

// Each number must be followed by a comma, except the fourth, which must end the string:
// "10,20,300,400" gives x 10, y 20, width 300, height 400, while "10,20,300" or "10,20,300,400,"
// fails on the separator test.
Crop parse_crop(const std::string& value) {
    int v[4];
    const char* at = value.data();
    const char* end = value.data() + value.size();
    for (int i = 0; i < 4; ++i) {
        const auto [next, ec] = std::from_chars(at, end, v[i]);
        const bool separator_ok = i < 3 ? next != end && *next == ',' : next == end;
        if (ec != std::errc() || !separator_ok || v[i] < 0)
            throw std::invalid_argument("--crop takes X,Y,W,H, four whole numbers, not '" + value +
                                        "'");
        // Steps past the comma; after the fourth number the value of `at` is no longer read.
        at = next + 1;
    }
    const Crop c{v[0], v[1], v[2], v[3]};
    const PanGeometry& g = kPanGeometry;
    // A crop must have some area and must end inside the PAN image: with its 11500 columns, x
    // 11000 and width 600 ends at 11600 and is rejected.
    if (c.width < 1 || c.height < 1 || c.x + c.width > g.width || c.y + c.height > g.height)
        throw std::invalid_argument("--crop " + value + " does not lie inside the " +
                                    std::to_string(g.width) + " x " + std::to_string(g.height) +
                                    " PAN image");
    return c;
}

// Every option except -h and --help takes the next argument as its value whatever it looks like,
// so "--output --pan8" sets the folder to "--pan8"; a later --output, --max-width or --crop
// replaces an earlier one.
Request parse(const std::vector<std::string>& args) {
    Request r;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            r.help = true;
            continue;
        }
        // An option that needs a value cannot be the last argument.
        if (i + 1 == args.size()) throw std::invalid_argument("'" + a + "' needs a value");
        const std::string& value = args[++i];
        if (a == "--output" || a == "-o") {
            r.output = value;
        } else if (a == "--max-width") {
            const auto [end, ec] =
                std::from_chars(value.data(), value.data() + value.size(), r.max_width);
            if (ec != std::errc() || end != value.data() + value.size() || r.max_width < 1)
                throw std::invalid_argument("--max-width takes a positive number, not '" + value +
                                            "'");
        } else if (a == "--crop") {
            r.crop = parse_crop(value);
        } else {
            std::optional<Product> which;
            // A product option is its layout name after two dashes.
            for (const Product p : kProducts)
                if (a == "--" + std::string(layout_of(p).name)) which = p;
            if (!which) throw std::invalid_argument("unknown option '" + a + "'");
            r.products.emplace_back(*which, value);
        }
    }
    // With help asked for, the missing folder and products are not errors, so -h alone prints the
    // usage.
    if (!r.help && r.output.empty()) throw std::invalid_argument("--output DIR is needed");
    if (!r.help && r.products.empty()) throw std::invalid_argument("no product given");
    // Previews on standard input are already reduced, so they have no full-resolution pixels to
    // crop.
    if (r.crop)
        for (const auto& product : r.products)
            if (product.second == kStandardInput)
                throw std::invalid_argument(
                    "--crop reads products, not previews on standard input");
    return r;
}

// The size check runs only when the file's size is known; when it is not, the file is taken as it
// is.
io::InputFile open_product(const ProductLayout& layout, const std::string& path) {
    io::InputFile in = io::InputFile::open(path);
    // Every product has one size: a file of any other is some other file.
    if (in.size() && *in.size() != layout.file_bytes())
        throw io::FileError(path, "is " + std::to_string(*in.size()) + " bytes long, but a " +
                                      std::string(layout.name) + " product has " +
                                      std::to_string(layout.file_bytes()) + " bytes");
    return in;
}

// The crop at full PAN resolution: a product at colour resolution gives each
// PAN pixel the colour pixel that the sharpened product takes its hue from.
Preview make_crop(const ProductLayout& layout, const std::string& path, const Crop& crop) {
    io::InputFile in = open_product(layout, path);
    // A product narrower or wider than PAN is at colour resolution and needs its PAN rows and
    // columns mapped to colour ones.
    const bool colour = layout.width != kPanGeometry.width;
    // Maps a PAN row or column to the one read from the product: composite_index for a colour
    // product, itself for a PAN product.
    const auto source = [colour](int i) { return colour ? composite_index(i) : i; };
    const std::size_t pixel_bytes =
        std::size_t(layout.bands()) * std::size_t(layout.bytes_per_sample);
    const RasterShape shape{crop.width, crop.height, layout.bands(), layout.bytes_per_sample};
    // The builder sees only the crop's rows, so a 16-bit product is stretched over the crop alone,
    // as the usage text states.
    PreviewBuilder builder(shape, shown_bands(layout), 1);
    std::vector<std::byte> row(layout.row_bytes()), out(shape.row_bytes());
    // The last product row read; PAN rows that map to the same colour row reuse it, and -1 makes
    // the first row always load.
    int loaded = -1;
    for (int y = crop.y; y < crop.y + crop.height; ++y) {
        if (source(y) != loaded) {
            loaded = source(y);
            in.read_at(std::uint64_t(loaded) * layout.row_bytes(), row);
        }
        // Gathers the crop's columns from the full product row into one row of crop width, pixel
        // by pixel with all of its bands.
        for (int x = 0; x < crop.width; ++x)
            std::copy_n(row.data() + std::size_t(source(crop.x + x)) * pixel_bytes, pixel_bytes,
                        out.data() + std::size_t(x) * pixel_bytes);
        builder.add(out);
    }
    return builder.finish();
}

// The piece of a product read at a time.
constexpr std::size_t kPieceBytes = std::size_t(8) << 20;

// Reads the product front to back in large pieces, through `piece`.
Preview make_preview(const ProductLayout& layout, const std::string& path, int max_width,
                     std::span<std::byte> piece) {
    io::InputFile in = open_product(layout, path);
    PreviewBuilder builder(layout, max_width);
    // Reads whole pieces until the last, shorter one: a 20 MiB file with 8 MiB pieces gives 8, 8
    // and 4 MiB, handed to the builder in file order.
    for (std::uint64_t at = 0; at < layout.file_bytes();) {
        const std::size_t n =
            std::size_t(std::min<std::uint64_t>(piece.size(), layout.file_bytes() - at));
        in.read_at(at, piece.first(n));
        builder.add(piece.first(n));
        at += n;
    }
    return builder.finish();
}

// The size of the next preview on standard input, which must be the one
// that `layout` has at `max_width`; its pixels follow.
ImageSize preview_size(const ProductLayout& layout, int max_width) {
    const std::string name(layout.name);
    const ImageSize got = read_pnm_header(stdin, "standard input (" + name + ")");
    // The expected size is the product's size divided by the factor, rounded up: 11500 columns
    // with factor 6 give (11500 + 5) / 6 = 1917.
    const int factor = reduction_factor(layout.width, max_width);
    const ImageSize want{(layout.width + factor - 1) / factor,
                         (layout.height + factor - 1) / factor, int(shown_bands(layout).size())};
    const auto shown = [](const ImageSize& s) {
        return std::to_string(s.width) + " x " + std::to_string(s.height) +
               (s.channels == 1 ? " grey" : " RGB");
    };
    // A mismatch is reported before run creates the output file, so a wrong preview leaves no file
    // behind.
    if (got.width != want.width || got.height != want.height || got.channels != want.channels)
        throw std::runtime_error("standard input: the " + name + " preview is " + shown(got) +
                                 ", not " + shown(want) + " as --max-width " +
                                 std::to_string(max_width) + " makes it");
    return got;
}

// Where the PNG writer's bytes gather on their way into a file: memory
// aligned for direct writes, written a whole number of blocks at a time, so
// that the file goes to the disk straight from it, around the page cache,
// where the file system allows.
class PngBuffer {
  public:
    // The one buffer is reused for every product that run writes.
    PngBuffer()
        : memory_(static_cast<std::byte*>(std::aligned_alloc(io::kDirectAlignment, kBytes))) {
        // Turned into the "not enough memory" message by main.
        if (!memory_) throw std::bad_alloc();
    }
    // The PNG writer's sink into `file`, which must take the bytes until
    // end(): starts an empty buffer.
    PngWriter::Sink into(io::OutputFile& file) {
        // Sets the fill to zero for the new file.
        used_ = 0;
        // The sink holds this buffer and `file` by reference, so both must outlive the writer;
        // each time the buffer fills, the full 1 MiB is written, so only end() writes a partial
        // block: 2.5 MiB gives two full writes and leaves 0.5 MiB.
        return [this, &file](std::span<const std::byte> bytes) {
            while (!bytes.empty()) {
                const std::size_t n = std::min(bytes.size(), kBytes - used_);
                std::memcpy(memory_.get() + used_, bytes.data(), n);
                used_ += n;
                bytes = bytes.subspan(n);
                if (used_ == kBytes) flush(file, kBytes);
            }
        };
    }
    // The last bytes into `file`.
    void end(io::OutputFile& file) { flush(file, used_); }

  private:
    static constexpr std::size_t kBytes = std::size_t(1) << 20;
    // Both callers write everything held, so `used_` is back to zero afterwards.
    void flush(io::OutputFile& file, std::size_t bytes) {
        file.write({memory_.get(), bytes});
        used_ -= bytes;
    }
    io::Buffer<std::byte> memory_;
    std::size_t used_ = 0;
};

// The PNG of a finished preview.
void write_png(io::OutputFile& file, PngBuffer& buffer, const Preview& p) {
    // A finished Preview holds every row, so they go to the writer in one call.
    PngWriter png(p.width, p.height, p.channels, buffer.into(file));
    png.rows(p.pixels.data(), p.height);
    png.end();
    // The tail of the buffer is written only after png.end() has put the PNG's last bytes into it.
    buffer.end(file);
}

// The rows of a preview on standard input read at a time, about.
constexpr std::size_t kInputBytes = std::size_t(256) << 10;

// The PNG of the preview on standard input, a batch of rows at a time as it
// comes.
void write_png_of_input(io::OutputFile& file, PngBuffer& buffer, const ImageSize& size,
                        const std::string& name) {
    PngWriter png(size.width, size.height, size.channels, buffer.into(file));
    const std::size_t row_bytes = std::size_t(size.width) * std::size_t(size.channels);
    // The number of rows per read, kept between 1 and the image's height: an RGB row 1917 pixels
    // wide is 5751 bytes, so 262144 / 5751 gives 45 rows, and a row wider than 256 KiB gives 1.
    const int batch =
        int(std::clamp<std::size_t>(kInputBytes / row_bytes, 1, std::size_t(size.height)));
    // Left unset: every byte is read before it is used.
    const std::unique_ptr<std::uint8_t[]> rows(new std::uint8_t[std::size_t(batch) * row_bytes]);
    for (int y = 0; y < size.height; y += batch) {
        // The last batch may be shorter: 1250 rows in batches of 45 end with 35.
        const int n = std::min(batch, size.height - y);
        const std::size_t bytes = std::size_t(n) * row_bytes;
        // Standard input is read strictly in order, so a short preview fails here rather than
        // taking bytes from the next product's image.
        if (std::fread(rows.get(), 1, bytes, stdin) != bytes)
            throw std::runtime_error("standard input (" + name + "): the image ends early");
        png.rows(rows.get(), n);
    }
    png.end();
    buffer.end(file);
}

int run(const Request& r, io::TempFiles& temps) {
    std::error_code ec;
    // A folder that already exists is not an error.
    std::filesystem::create_directories(r.output, ec);
    if (ec) throw io::FileError(r.output, "cannot create the folder", ec.value());
    // Left unset: every byte is read before it is used.
    const std::unique_ptr<std::byte[]> piece(new std::byte[kPieceBytes]);
    PngBuffer buffer;
    for (const auto& [product, path] : r.products) {
        const ProductLayout& layout = layout_of(product);
        const std::string target = r.output + "/" + std::string(layout.name) + ".png";
        // The header is read and checked before the output file exists.
        if (path == kStandardInput) {
            const ImageSize size = preview_size(layout, r.max_width);
            io::OutputFile file = io::OutputFile::create(target, temps, io::IoMode::kDirect);
            write_png_of_input(file, buffer, size, std::string(layout.name));
            file.commit(false);
        } else {
            // The preview is complete before its output file is created, so a product that cannot
            // be read leaves no file for itself.
            const Preview p =
                r.crop ? make_crop(layout, path, *r.crop)
                       : make_preview(layout, path, r.max_width, {piece.get(), kPieceBytes});
            io::OutputFile file = io::OutputFile::create(target, temps, io::IoMode::kDirect);
            write_png(file, buffer, p);
            file.commit(false);
        }
        // A path is printed only after its file has been committed.
        std::cout << target << '\n';
    }
    std::cout.flush();
    // A failed write to standard output becomes exit status 1 through main.
    if (!std::cout) throw std::runtime_error("cannot write to standard output");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // When this fails, nothing is parsed or written and the status is 1.
    if (!io::open_missing_standard_descriptors()) return kExitFailure;
    Request request;
    try {
        // Only invalid_argument becomes a usage error here; the usage goes to standard error,
        // while --help prints it to standard output with status 0.
        request = parse(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::invalid_argument& e) {
        std::cerr << "cirsharp-quicklook: " << e.what() << "\n\n" << usage_text();
        return kExitUsage;
    }
    if (request.help) {
        std::cout << usage_text();
        return 0;
    }
    // Declared outside the try so that it still exists in the catch handlers, after the guard is
    // gone.
    io::TempFiles temps;
    try {
        const io::SignalGuard guard(temps);
        return run(request, temps);
    } catch (const std::bad_alloc&) {
        std::cerr << "cirsharp-quicklook: not enough memory\n";
    } catch (const std::exception& e) {
        std::cerr << "cirsharp-quicklook: " << e.what() << '\n';
    }
    return kExitFailure;
}
