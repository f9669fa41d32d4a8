/*
 * Tests the file layer that inputs are read and products written through. OutputFile writes into a
 * hidden '.part' temporary beside the target. Only a commit moves that temporary, and any sidecar
 * header, into place, so an abandoned file leaves the previous content untouched. Paths are
 * resolved through symbolic links first, and special files are written as they are. The tests also
 * cover InputFile's size checks and positioned reads, the ENVI header text for each product
 * layout, and direct writes that bypass the page cache.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>

#include "io/envi.hpp"
#include "io/file.hpp"
#include "io/paths.hpp"
#include "io/temp_files.hpp"
#include "raster/geometry.hpp"
#include "support.hpp"

namespace cirsharp {
namespace {

using test::cached_pages;
using test::read_file;
using test::TempDir;
namespace fs = std::filesystem;

using test::listing;

using test::text_of;

TEST(OutputFile, CommitsWholeOrLeavesThePreviousContent) {
    TempDir dir;
    test::write_file(dir / "p.raw", {1, 2, 3});
    io::TempFiles temps;
    {
        // Writes go to the hidden temporary, so the old three bytes are still what the product
        // path reads until a commit.
        io::OutputFile f = io::OutputFile::create(dir / "p.raw", temps);
        const std::byte data[] = {std::byte{9}, std::byte{9}};
        f.write(data);
        EXPECT_EQ(read_file(dir / "p.raw"), (std::vector<std::uint8_t>{1, 2, 3}));
        EXPECT_EQ(listing(dir.path()).size(), 2u);  // the product and its hidden temporary file
    }  // abandoned: the temporary file goes, the old product stays
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"p.raw"});
    EXPECT_EQ(read_file(dir / "p.raw"), (std::vector<std::uint8_t>{1, 2, 3}));

    // A second create over the same path after an abandoned one works, so the abandon left nothing
    // in the way.
    io::OutputFile f = io::OutputFile::create(dir / "p.raw", temps);
    const std::byte data[] = {std::byte{7}};
    f.write(data);
    f.commit(true);
    // The commit replaces the old file rather than appending to it: only the single new byte
    // remains.
    EXPECT_EQ(read_file(dir / "p.raw"), (std::vector<std::uint8_t>{7}));
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"p.raw"});
}

TEST(OutputFile, FollowsLinksAndKeepsModes) {
    TempDir dir;
    fs::create_directory(dir / "real");
    test::write_file(dir / "real/p.raw", {1});
    ::chmod((dir / "real/p.raw").c_str(), 0604);
    fs::create_symlink("real/p.raw", dir / "link.raw");
    fs::create_symlink("real/new.raw", dir / "dangling.raw");
    io::TempFiles temps;
    // Both a link to an existing file and a dangling link are written through: the links stay
    // links and their targets receive the bytes.
    for (const char* name : {"link.raw", "dangling.raw"}) {
        io::OutputFile f = io::OutputFile::create(dir / name, temps);
        const std::byte data[] = {std::byte{5}};
        f.write(data);
        f.commit(false);
    }
    EXPECT_TRUE(fs::is_symlink(dir / "link.raw"));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.raw"));
    EXPECT_EQ(read_file(dir / "real/p.raw"), (std::vector<std::uint8_t>{5}));
    EXPECT_EQ(read_file(dir / "real/new.raw"), (std::vector<std::uint8_t>{5}));
    struct stat st {};
    ::stat((dir / "real/p.raw").c_str(), &st);
    // The existing target keeps its 0604 mode after being replaced by the committed temporary.
    EXPECT_EQ(st.st_mode & 07777, 0604u);
}

// The one rule for where a write goes, and the one for temporary names.
TEST(Paths, WhereAWriteGoesAndWhatATemporaryIsCalled) {
    TempDir dir;
    EXPECT_EQ(io::write_target("/dev/null").kind, io::PathKind::kSpecial);
    EXPECT_EQ(io::write_target(dir.path().string()).kind, io::PathKind::kFolder);
    fs::create_directory(dir / "real");
    fs::create_symlink("real/new.raw", dir / "dangling.raw");
    const io::WriteTarget file = io::write_target(dir / "dangling.raw");
    EXPECT_EQ(file.kind, io::PathKind::kFile);
    EXPECT_EQ(file.target, dir / "real/new.raw");

    // The temporary name is a dot, the product name, the six-character suffix and '.part'.
    const std::string temp = io::temporary_name("p.raw", "aZ09bY");
    EXPECT_EQ(temp, ".p.raw.aZ09bY.part");
    EXPECT_TRUE(io::is_temporary_of(temp, "p.raw"));
    // A suffix holding '-' is not taken as a temporary of the product.
    EXPECT_FALSE(io::is_temporary_of(".p.raw.aZ09b-.part", "p.raw"));
    EXPECT_FALSE(io::is_temporary_of(temp, "q.raw"));
    // A 300-character name plus the dot and suffix would exceed NAME_MAX, so the name is cut, yet
    // it is still recognised as that product's temporary.
    const std::string long_name(300, 'n');
    const std::string cut = io::temporary_name(long_name, "abcdef");
    EXPECT_LE(cut.size(), std::size_t(NAME_MAX));
    EXPECT_TRUE(io::is_temporary_of(cut, long_name));
}

TEST(InputFile, RefusesFoldersShortFilesAndReadsPastTheEnd) {
    TempDir dir;
    EXPECT_THROW(io::InputFile::open(dir.path().string()), io::FileError);
    test::write_file(dir / "in.raw", {1, 2, 3, 4});
    io::InputFile f = io::InputFile::open(dir / "in.raw");
    // The file holds 4 bytes, so requiring 4 passes and requiring 5 throws.
    EXPECT_NO_THROW(f.require_size(4, "input"));
    EXPECT_THROW(f.require_size(5, "input"), io::FileError);
    std::byte two[2];
    // Offset 2 gives bytes 3 and 4; at offset 3 only one byte remains, and the short read throws
    // instead of filling part of the buffer.
    f.read_at(2, two);
    EXPECT_EQ(two[1], std::byte{4});
    EXPECT_THROW(f.read_at(3, two), io::FileError);
}

TEST(EnviHeader, DescribesEachProductLayout) {
    EXPECT_EQ(io::envi_header(layout_of(Product::kSharpened)),
              "ENVI\nsamples = 11500\nlines = 7500\nbands = 3\nheader offset = 0\n"
              "file type = ENVI Standard\ndata type = 1\ninterleave = bip\nbyte order = 0\n"
              "band names = {NIR, Red, Green}\ndefault bands = {1, 2, 3}\n");
    // PAN16 is one band of 16-bit samples (data type 12) in band-sequential order, with no default
    // bands line.
    EXPECT_EQ(io::envi_header(layout_of(Product::kPan16)),
              "ENVI\nsamples = 11500\nlines = 7500\nbands = 1\nheader offset = 0\n"
              "file type = ENVI Standard\ndata type = 12\ninterleave = bsq\nbyte order = 0\n"
              "band names = {PAN}\n");
    const std::string rgbir = io::envi_header(layout_of(Product::kRgbir16));
    EXPECT_NE(rgbir.find("samples = 3680\nlines = 2400\nbands = 4\n"), std::string::npos);
    EXPECT_NE(rgbir.find("data type = 12\n"), std::string::npos);
    EXPECT_NE(rgbir.find("band names = {Red, Green, Blue, NIR}\n"), std::string::npos);
    EXPECT_EQ(rgbir.find("default bands"), std::string::npos);
    EXPECT_NE(io::envi_header(layout_of(Product::kCir8)).find("default bands = {1, 2, 3}"),
              std::string::npos);
    // The layouts add up to the documented product sizes, once each here.
    const std::uint64_t sizes[] = {70'656'000, 26'496'000, 86'250'000, 258'750'000, 172'500'000};
    // The loop assumes kProducts lists the layouts in the order of `sizes`, e.g. RGBIR16 first:
    // 3680 x 2400 x 4 bands x 2 bytes = 70,656,000.
    for (std::size_t i = 0; i < kProducts.size(); ++i)
        EXPECT_EQ(layout_of(kProducts[i]).file_bytes(), sizes[i]);
}

TEST(Sidecar, AppearsExactlyWhenItsProductIsCommitted) {
    TempDir dir;
    io::TempFiles temps;
    {
        io::OutputFile f = io::OutputFile::create(dir / "p.raw", temps);
        f.set_sidecar(".hdr", "header\n");
        f.write(std::as_bytes(std::span("data", 4)));
        // Before the commit: two temporary files and nothing at a final path.
        const auto names = listing(dir.path());
        ASSERT_EQ(names.size(), 2u);
        for (const auto& n : names)
            EXPECT_TRUE(n.ends_with(".part")) << n;
        // The move carries both temporaries to `moved`, which commits them; the moved-from object
        // removes nothing when the scope ends.
        io::OutputFile moved = std::move(f);
        moved.commit(true);
    }
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"p.raw", "p.raw.hdr"}));
    EXPECT_EQ(text_of(dir / "p.raw.hdr"), "header\n");

    // Not committed: neither the product nor its header, and the old ones stay.
    {
        // A create with a sidecar but no commit discards both temporaries and keeps the committed
        // pair.
        io::OutputFile f = io::OutputFile::create(dir / "p.raw", temps);
        f.set_sidecar(".hdr", "other\n");
    }
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"p.raw", "p.raw.hdr"}));
    EXPECT_EQ(text_of(dir / "p.raw.hdr"), "header\n");
}

TEST(Sidecar, NoneForASpecialFileAndLinksAreFollowed) {
    io::TempFiles temps;
    {
        io::OutputFile f = io::OutputFile::create("/dev/null", temps);
        f.set_sidecar(".hdr", "header\n");
        f.commit(false);
    }
    // A special file gets no header beside it, even after a commit.
    EXPECT_FALSE(fs::exists("/dev/null.hdr"));

    // The header sits beside the path given; a header path that is a link
    // keeps being a link and its target gets the text.
    TempDir dir;
    fs::create_directory(dir.path() / "real");
    fs::create_symlink("real/p.raw", dir.path() / "p.raw");
    fs::create_symlink("real/h", dir.path() / "p.raw.hdr");
    {
        io::OutputFile f = io::OutputFile::create(dir / "p.raw", temps);
        f.set_sidecar(".hdr", "header\n");
        f.commit(false);
    }
    EXPECT_TRUE(fs::is_symlink(dir.path() / "p.raw.hdr"));
    EXPECT_EQ(text_of(dir / "real/h"), "header\n");
    // Only the two link targets appear in the real folder; no temporary is left behind.
    EXPECT_EQ(listing(dir.path() / "real"), (std::vector<std::string>{"h", "p.raw"}));
}

// Direct writes: pieces of every size and alignment (a small one first, so
// an aligned buffer goes through the staging buffer, then an aligned one
// into a fresh file, straight from the caller) end up exactly as written,
// ending mid-block, and leave at most the last partial block in the page
// cache. A special file is written as it is.
TEST(OutputFile, DirectWritesKeepEveryByteAndBypassThePageCache) {
    TempDir dir;
    io::TempFiles temps;
    // Nine MiB plus three 4096-byte blocks, 9,449,472 bytes: a whole number of blocks, as
    // aligned_alloc requires of the size.
    constexpr std::size_t kBig = (std::size_t(9) << 20) + 4096 * 3;
    std::unique_ptr<std::byte, void (*)(void*)> big(
        static_cast<std::byte*>(std::aligned_alloc(4096, kBig)), std::free);
    for (std::size_t i = 0; i < kBig; ++i)
        big.get()[i] = std::byte(i * 7 + i / 4099);
    std::vector<std::byte> odd(5000);
    for (std::size_t i = 0; i < odd.size(); ++i)
        odd[i] = std::byte(i % 251);
    // With small_first, the 10-byte piece puts the aligned buffer at offset 10, so it must go
    // through the staging buffer; otherwise it starts at offset 0 and is written straight from the
    // caller.
    for (const bool small_first : {true, false}) {
        const std::string path = dir / (small_first ? "a.raw" : "b.raw");
        std::vector<std::uint8_t> expected;
        auto add = [&](const std::byte* p, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i)
                expected.push_back(std::uint8_t(p[i]));
        };
        io::OutputFile f = io::OutputFile::create(path, temps, io::IoMode::kDirect);
        // A file system that refuses direct writes skips the test instead of failing it.
        if (!f.writes_directly()) GTEST_SKIP() << dir.path() << " takes no direct writes";
        if (small_first) {
            f.write(std::span(odd).first(10));
            add(odd.data(), 10);
        }
        f.write(std::span<const std::byte>(big.get(), kBig));
        add(big.get(), kBig);
        // A gather write with an unaligned pointer (big + 1) and 6002 bytes in all. The file then
        // ends 1916 bytes into its last block with small_first (9,455,484 bytes) and 1906 bytes in
        // without it.
        const std::vector<iovec> parts = {
            {odd.data(), 1000}, {big.get() + 1, 3}, {odd.data(), 4999}};
        f.write(parts);
        add(odd.data(), 1000);
        add(big.get() + 1, 3);
        add(odd.data(), 4999);
        f.commit(false);
        // At most the final partial block may remain cached; two pages allow for it.
        EXPECT_LE(cached_pages(path), 2u) << path;
        EXPECT_EQ(read_file(path), expected) << path;
    }
    // Direct mode on /dev/null falls back to ordinary writes, and writing and committing still
    // succeed.
    io::OutputFile null = io::OutputFile::create("/dev/null", temps, io::IoMode::kDirect);
    EXPECT_FALSE(null.writes_directly());
    null.write(std::span(odd));
    null.commit(false);
}

}  // namespace
}  // namespace cirsharp
