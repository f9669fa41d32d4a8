/*
 * Test support for running the cirsharp programs and checking what they leave behind. It covers
 * temporary directories, whole-file reads and writes, and synthetic PAN and colour inputs laid out
 * through the raster geometry. Child processes are started with posix_spawn, and their stdout and
 * stderr are gathered through pipes. The sample inputs and a plain run's transcript are built once
 * per test process in function-local statics: they are taken from the test data directory when
 * suitable files are there, and otherwise generated into a temporary directory. BackgroundRun
 * keeps a child running with its output sent to files, so a test can signal it and later collect
 * its status.
 */
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "raster/geometry.hpp"

// Handed to posix_spawn so that each child gets the test process's environment.
extern char** environ;

namespace cirsharp::test {

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must sit in a writable
    // buffer, which is why the string's data() is passed.
    std::string templ = (fs::temp_directory_path() / "cirsharp-test.XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Owner permissions are added back on the directory itself before removal. Both calls report
    // into `ec`, so the destructor never throws.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    // The whole file, byte for byte, with no newline translation.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Checking the flushed stream catches a failed open as well as a failed write, since either
    // leaves the stream bad.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::string text_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Unlike read_file, an unreadable file yields an empty string rather than an exception.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each embedded quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& s) {
    std::string q = "'";
    for (const char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Little-endian: the sample 0x1234 becomes the bytes 0x34, 0x12.
std::vector<std::uint8_t> as_le_bytes(const std::vector<std::uint16_t>& samples) {
    std::vector<std::uint8_t> bytes(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        bytes[2 * i] = std::uint8_t(samples[i] & 0xff);
        bytes[2 * i + 1] = std::uint8_t(samples[i] >> 8);
    }
    return bytes;
}

std::uint16_t sample_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    // `<<` binds tighter than `|`, so only the second byte is shifted. at() throws if offset + 1
    // lies past the end.
    return std::uint16_t(bytes.at(offset) | bytes.at(offset + 1) << 8);
}

void write_pan_file(const std::string& path, const std::function<std::uint16_t(int, int)>& value,
                    std::uint8_t header_byte) {
    const PanGeometry& g = kPanGeometry;
    // Each mosaic cell is placed at its tiled position by tile_index. Any tile sample that no cell
    // maps to keeps the vector's initial zero.
    std::vector<std::uint16_t> samples(g.tile_samples());
    for (std::size_t row = 0; row < g.mosaic_height(); ++row)
        for (std::size_t column = 0; column < g.mosaic_width(); ++column)
            samples[tile_index(g, row, column)] = value(int(row), int(column));
    // The header is made of `header_byte` repeated, and the little-endian body follows it.
    std::vector<std::uint8_t> bytes(kPanHeaderBytes, header_byte);
    const auto body = as_le_bytes(samples);
    bytes.insert(bytes.end(), body.begin(), body.end());
    write_file(path, bytes);
}

void write_colour_file(const std::string& path,
                       const std::function<std::uint16_t(int, int, int)>& value,
                       std::uint8_t header_byte, std::size_t trailing_bytes) {
    const ColourGeometry& g = kColourGeometry;
    std::vector<std::uint16_t> samples;
    samples.reserve(g.pixels() * kBands);
    // Samples are band-interleaved by line: each row holds band 0 across every column, then band
    // 1, and so on.
    for (int row = 0; row < g.height; ++row)
        for (int band = 0; band < kBands; ++band)
            for (int column = 0; column < g.width; ++column)
                samples.push_back(value(band, row, column));
    std::vector<std::uint8_t> bytes(kColourHeaderBytes, header_byte);
    const auto body = as_le_bytes(samples);
    bytes.insert(bytes.end(), body.begin(), body.end());
    // Bytes past the geometry's body, all 0xee, for tests of over-long inputs.
    bytes.insert(bytes.end(), trailing_bytes, 0xee);
    write_file(path, bytes);
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args) {
    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout and stderr go to the pipes' write ends. The read ends are closed in the
    // child, so only the parent holds them.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
    // The parent closed its own write ends just above, so each read end reaches end of file once
    // the child and its descendants close theirs.
    return collect_child(pid, out_pipe[0], err_pipe[0]);
}

int wait_child(pid_t pid) {
    int status = 0;
    // waitpid is retried when interrupted by a signal. Any other failure gives -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // Exit code, or 128 plus the signal number for a killed child, as shells report it: SIGKILL
    // (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ProcessResult collect_child(pid_t pid, int out_fd, int err_fd) {
    ProcessResult result;
    // Both pipes are read as data arrives. Reading one to its end first could stall a child that
    // has filled the other pipe.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        // A failed poll, such as one interrupted by a signal, is simply retried.
        if (::poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR count as readable so that the following read returns 0 or an
            // error and the pipe gets closed. Closed entries have fd -1, which poll ignores.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, std::size_t(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    // The child is reaped only after both pipes have closed.
    result.status = wait_child(pid);
    return result;
}

std::vector<std::string> seven_paths(const TempDir& dir) {
    // The two input paths come first, then one product path per name in kProductNames.
    std::vector<std::string> paths = {dir / "colour.raw", dir / "pantiles.raw"};
    for (const auto& name : kProductNames)
        paths.push_back(dir / name);
    return paths;
}

namespace {

const std::string kData = CIRSHARP_TEST_DATA;

// A `size` of 0 accepts any size.
bool is_file(const std::string& path, std::uintmax_t size = 0) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && (size == 0 || fs::file_size(path, ec) == size);
}

struct Sample {
    TempDir dir;
    std::string colour = kData + "/colour.raw";
    std::string pan = kData + "/pantiles.raw";
    Sample() {
        // The data directory's inputs are used only if both exist with exactly the geometry's file
        // sizes. Otherwise the generator writes them with seed 1 into this Sample's temporary
        // directory, which lives as long as the static.
        if (is_file(colour, kColourGeometry.file_bytes()) &&
            is_file(pan, kPanGeometry.file_bytes()))
            return;
        colour = dir / "colour.raw";
        pan = dir / "pantiles.raw";
        const auto r = run_process(CIRSHARP_SAMPLE_BIN, {"--seed", "1", colour, pan});
        if (r.status != 0) throw std::runtime_error("cirsharp-sample failed: " + r.err);
    }
};
const Sample& sample() {
    // Built on the first call only. Every later test shares the same inputs.
    static const Sample s;
    return s;
}

struct PlainRun {
    TempDir dir;
    SampleRun run;
    PlainRun() {
        const std::string fixture = kData + "/plain";
        // When the fixture transcript exists, its products and transcript are used as they are.
        // Otherwise cirsharp is run on the sample inputs, writing its products into `dir`, and its
        // stdout becomes the transcript.
        if (is_file(fixture + "/transcript.txt")) {
            run.paths = {sample().colour, sample().pan};
            for (const auto& name : kProductNames)
                run.paths.push_back(fixture + "/" + name);
            const auto bytes = read_file(fixture + "/transcript.txt");
            run.transcript.assign(bytes.begin(), bytes.end());
            return;
        }
        run.paths = sample_paths(dir);
        const auto r = run_process(CIRSHARP_BIN, run.paths);
        if (r.status != 0) throw std::runtime_error("the plain run failed: " + r.err);
        run.transcript = r.out;
    }
};

}  // namespace

const std::string& sample_colour() {
    return sample().colour;
}
const std::string& sample_pan() {
    return sample().pan;
}

const SampleRun& sample_run() {
    static const PlainRun plain;
    return plain.run;
}

std::vector<std::string> with_options(std::vector<std::string> options,
                                      const std::vector<std::string>& paths) {
    options.insert(options.end(), paths.begin(), paths.end());
    return options;
}

std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::pair<std::uint16_t, std::uint16_t> random_limits(std::mt19937_64& rng, std::uint16_t start) {
    const std::uint16_t special[] = {0, 1, 2, 3, start, std::uint16_t(start + 1), 0xfffe, 0xffff};
    auto pick = [&]() -> std::uint16_t {
        // About one pick in three comes from the edge values, and the rest are uniform over 16
        // bits.
        return rng() % 3 == 0 ? special[rng() % 8] : std::uint16_t(rng());
    };
    const std::uint16_t maximum = pick();
    // The minimum is capped at `start`. The pair is returned as (maximum, minimum), in that order.
    const std::uint16_t minimum = std::min(pick(), start);
    return {maximum, minimum};
}

std::string moved_transcript(std::string transcript, const std::string& from,
                             const std::string& to) {
    // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
    // again: from "a" to "aa" turns "ab" into "aab".
    for (std::size_t at = 0; (at = transcript.find(from, at)) != std::string::npos; at += to.size())
        transcript.replace(at, from.size(), to);
    return transcript;
}

BackgroundRun::BackgroundRun(const std::string& program, const std::vector<std::string>& args,
                             const std::string& out_path, const std::string& err_path,
                             bool ignore_sighup) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens both files itself, creating or truncating them with mode 0644.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // An ignored signal stays ignored in the child.
    struct sigaction previous {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // The parent's SIGHUP disposition is changed only around the spawn and restored right after
    // it.
    if (ignore_sighup) ::sigaction(SIGHUP, &ignore, &previous);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    if (ignore_sighup) ::sigaction(SIGHUP, &previous, nullptr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
}

BackgroundRun::~BackgroundRun() {
    // A child that was never waited for is killed and reaped, so no test leaves one behind.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void BackgroundRun::signal(int sig) const {
    ::kill(pid_, sig);
}

int BackgroundRun::wait() {
    const int status = wait_child(pid_);
    // Marks the child as reaped, so the destructor sends no kill to a pid that may since have been
    // reused.
    pid_ = -1;
    return status;
}

std::size_t cached_pages(const std::string& path) {
    const std::size_t size = fs::file_size(path);
    const int fd = ::open(path.c_str(), O_RDONLY);
    // A failed open gives fd -1, which makes the mapping fail. Mapping an empty file fails too.
    // Both cases return SIZE_MAX. Closing fd after mmap leaves the mapping in place.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return SIZE_MAX;
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    // One entry per page, with the count rounded up. mincore sets the low bit of an entry when
    // that page is resident.
    std::vector<unsigned char> resident((size + page - 1) / page);
    ::mincore(map, size, resident.data());
    ::munmap(map, size);
    return std::size_t(
        std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }));
}

bool same_content(const std::string& a, const std::string& b) {
    std::error_code ea, eb;
    const auto size_a = fs::file_size(a, ea);
    const auto size_b = fs::file_size(b, eb);
    // Differing sizes, or a file that cannot be sized, count as different before anything is read.
    if (ea || eb || size_a != size_b) return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (fa && fb) {
        fa.read(ba.data(), std::streamsize(ba.size()));
        fb.read(bb.data(), std::streamsize(bb.size()));
        // The files are compared in 1 MiB chunks. Both reads must return the same count with equal
        // bytes.
        if (fa.gcount() != fb.gcount() ||
            !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin()))
            return false;
    }
    // Equal only when both streams reach end of file together, not when a read fails for some
    // other reason.
    return fa.eof() && fb.eof();
}

std::vector<std::string> hidden_temporaries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // Names starting with '.' and ending in ".part", returned in directory order, unsorted.
        if (name.starts_with('.') && name.ends_with(".part")) names.push_back(name);
    }
    return names;
}

void write_old_product(const std::string& path, std::uint8_t fill, std::size_t size) {
    write_file(path, std::vector<std::uint8_t>(size, fill));
}

std::vector<std::string> sample_paths(const TempDir& dir) {
    auto paths = seven_paths(dir);
    // Products go into `dir`, while the inputs are the shared sample files rather than copies.
    paths[0] = sample_colour();
    paths[1] = sample_pan();
    return paths;
}

}  // namespace cirsharp::test
