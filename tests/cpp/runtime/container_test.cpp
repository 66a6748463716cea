/*
 * Exercises the container format, first in memory with pack and unpack, then on disk with write,
 * read and load. The memory tests fix the byte layout and the checksums and feed damaged copies of
 * a good container to unpack; the same kinds of damage later go through load, which has to give
 * the same errors. The disk tests work in scratch directories and check that a target is replaced
 * whole, which paths are refused, which permissions result and which leftover temporaries a write
 * clears away. The umask belongs to the whole process, so tests that set it restore it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/container.hpp"
#include "runtime/temporary_file.hpp"

namespace vek::rt::detail {
namespace {

namespace fs = std::filesystem;

// The length comes from the view, so zero bytes inside it are kept; a plain literal converted to a
// view stops at its first zero.
std::vector<std::byte> bytes_of(std::string_view text) {
    auto const* p = reinterpret_cast<std::byte const*>(text.data());
    return {p, p + text.size()};
}

// tag and payload_crc are left alone: pack takes the tag as an argument, and the tests expect the
// unpacked header to hold the checksum of the payload. The values set here differ from one
// another, so swapped fields would show.
FileHeader sample_header() {
    FileHeader h;
    h.version = 3;
    h.schema = 0xA1B2C3D4u;
    h.scalar_size = 8;
    h.scalar_kind = 1;
    h.model_nodes = 77;
    h.model_digest = 0x0123456789ABCDEFull;
    return h;
}

// A scratch directory removed with everything in it at the end of a test.
class ScratchDir {
public:
    ScratchDir() {
        std::string name = (fs::temp_directory_path() / "vek-container-XXXXXX").string();
        path_ = ::mkdtemp(name.data());
    }
    ~ScratchDir() {
        std::error_code ignored;
        // Owner permissions are put back first, as the directory could not be emptied without
        // them. Errors go to a code because a destructor must not throw.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    fs::path const& path() const { return path_; }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (auto const& e : fs::directory_iterator(path_)) names.push_back(e.path().filename().string());
        return names;
    }

private:
    fs::path path_;
};

TEST(Crc32c, StandardCheckValue) {
    // The CRC-32C (Castagnoli) check value of "123456789", not the one of the zlib CRC-32.
    EXPECT_EQ(crc32c(bytes_of("123456789")), 0xE3069283u);
    EXPECT_EQ(crc32c({}), 0u);
}

TEST(Container, PackThenUnpackGivesTheHeaderAndAViewOfThePayload) {
    // The length 16 is given because the literal contains a zero byte, at which the view would
    // otherwise end after 14 characters.
    for (std::string_view text : {std::string_view(""), std::string_view("payload bytes \x00\xff", 16)}) {
        std::vector<std::byte> payload = bytes_of(text);
        std::vector<std::byte> file = Container::pack("vekgraph", sample_header(), payload);
        ASSERT_EQ(file.size(), Container::header_size + payload.size());

        auto unpacked = Container::unpack(file, "vekgraph");
        ASSERT_TRUE(unpacked) << errc_name(unpacked.code());
        FileHeader const& h = unpacked->header;
        EXPECT_EQ(h.tag, "vekgraph");
        EXPECT_EQ(h.version, 3u);
        EXPECT_EQ(h.schema, 0xA1B2C3D4u);
        EXPECT_EQ(h.scalar_size, 8);
        EXPECT_EQ(h.scalar_kind, 1);
        EXPECT_EQ(h.model_nodes, 77u);
        EXPECT_EQ(h.model_digest, 0x0123456789ABCDEFull);
        EXPECT_EQ(h.payload_crc, crc32c(payload));
        EXPECT_EQ(unpacked->payload.data(), file.data() + Container::header_size) << "a view, not a copy";
        EXPECT_TRUE(std::equal(unpacked->payload.begin(), unpacked->payload.end(), payload.begin(), payload.end()));
    }
}

TEST(Container, FramingIsLittleEndianAtFixedOffsets) {
    std::vector<std::byte> file = Container::pack("vekgraph", sample_header(), bytes_of("ab"));
    // Assembles the value from the highest byte down, so the expectation is the same on a host of
    // either byte order.
    auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | std::to_integer<std::uint32_t>(file[at + i]);
        return v;
    };
    EXPECT_EQ(std::memcmp(file.data(), "\x89VEK\r\n\x1a\n", 8), 0);
    EXPECT_EQ(u32(12), 3u);
    EXPECT_EQ(std::memcmp(file.data() + 16, "vekgraph\0\0\0\0\0\0\0\0", 16), 0);
    EXPECT_EQ(u32(32), 0xA1B2C3D4u);
    EXPECT_EQ(u32(48), 2u);  // payload size, low half
    EXPECT_EQ(u32(56), 77u);
    EXPECT_EQ(u32(64), crc32c(std::span(file).first(64)));
}

struct Damaged {
    char const* what;
    std::vector<std::byte> bytes;
    errc code;
};

// A sound container and one damaged copy of it for each check of the frame.
std::vector<Damaged> damaged_containers(std::vector<std::byte> const& good) {
    auto with = [&](auto change) {
        std::vector<std::byte> b = good;
        change(b);
        return b;
    };
    // Rewrites a header field and recomputes the header checksum, so only the field differs.
    auto field = [&](std::size_t at, std::byte value) {
        return with([&](std::vector<std::byte>& b) {
            b[at] = value;
            std::uint32_t crc = crc32c(std::span(b).first(64));
            for (int i = 0; i < 4; ++i) b[64 + i] = std::byte(crc >> (8 * i));
        });
    };
    // Bytes that do not start with the full magic, or whose header checksum holds but whose
    // layout, tag or reserved bytes are foreign, are bad_archive; a recognised container that is
    // cut, extended or altered is archive_corrupt. Both callers pass a payload of 10 bytes, so
    // size 11 asks for one more than there is, while 0x40 in the top size byte asks for more than
    // 2^62. Byte 24 follows the eight letters of the tag, so setting it makes the tag longer.
    return {
        {"empty", {}, errc::bad_archive},
        {"part of the magic", std::vector<std::byte>(good.begin(), good.begin() + 5), errc::bad_archive},
        {"text file", bytes_of("x*y + sin(z)\n"), errc::bad_archive},
        {"magic then nothing", std::vector<std::byte>(good.begin(), good.begin() + 8), errc::archive_corrupt},
        {"half a header", std::vector<std::byte>(good.begin(), good.begin() + 40), errc::archive_corrupt},
        {"payload cut short", std::vector<std::byte>(good.begin(), good.end() - 1), errc::archive_corrupt},
        {"byte appended", with([](auto& b) { b.push_back(std::byte{0}); }), errc::archive_corrupt},
        {"payload byte changed", with([](auto& b) { b.back() ^= std::byte{1}; }), errc::archive_corrupt},
        {"digest changed", with([](auto& b) { b[44] ^= std::byte{1}; }), errc::archive_corrupt},
        {"other frame layout", field(8, std::byte{2}), errc::bad_archive},
        {"reserved bytes set", field(38, std::byte{1}), errc::bad_archive},
        {"other tag", field(16, std::byte{'w'}), errc::bad_archive},
        {"longer tag", field(24, std::byte{'x'}), errc::bad_archive},
        {"payload size too large", field(48, std::byte{11}), errc::archive_corrupt},
        {"payload size far beyond the file", field(55, std::byte{0x40}), errc::archive_corrupt},
    };
}

TEST(Container, RefusesForeignDamagedAndMisframedBytes) {
    std::vector<std::byte> const good = Container::pack("vekgraph", sample_header(), bytes_of("0123456789"));
    for (auto const& c : damaged_containers(good)) {
        auto unpacked = Container::unpack(c.bytes, "vekgraph");
        ASSERT_FALSE(unpacked) << c.what;
        EXPECT_EQ(errc_name(unpacked.code()), errc_name(c.code)) << c.what;
    }
    EXPECT_EQ(Container::unpack(good, "vekgrap").code(), errc::bad_archive) << "a tag is compared whole";
}

TEST(Container, EveryFlippedBitAndEveryTruncationIsRefused) {
    std::vector<std::byte> const good = Container::pack("vekgraph", sample_header(), bytes_of("some payload"));
    for (std::size_t at = 0; at < good.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            std::vector<std::byte> b = good;
            b[at] ^= std::byte(1 << bit);
            auto unpacked = Container::unpack(b, "vekgraph");
            ASSERT_FALSE(unpacked) << "bit " << bit << " of byte " << at;
            // Either code may come back: a flip in the magic makes the bytes foreign, while one
            // under a checksum makes them corrupt.
            EXPECT_TRUE(unpacked.code() == errc::bad_archive || unpacked.code() == errc::archive_corrupt);
        }
    }
    for (std::size_t length = 0; length < good.size(); ++length)
        ASSERT_FALSE(Container::unpack(std::span(good).first(length), "vekgraph")) << length;
}

TEST(ContainerFiles, WriteThenReadAndReplaceWhole) {
    ScratchDir dir;
    fs::path const target = dir.path() / "graph.vek";
    std::vector<std::byte> const first = bytes_of(std::string(5000, 'a'));
    std::vector<std::byte> const second = bytes_of("short");

    auto written = Container::write(target, first);
    ASSERT_TRUE(written);
    EXPECT_EQ(written.value(), first.size());
    EXPECT_EQ(Container::read(target).value(), first);

    ASSERT_TRUE(Container::write(target, second));
    EXPECT_EQ(Container::read(target).value(), second) << "the old, longer content is gone whole";
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"graph.vek"}) << "no temporary file is left behind";

    // An empty file is a valid result, so read has to return success with no bytes, not an error.
    ASSERT_TRUE(Container::write(target, {}));
    EXPECT_TRUE(Container::read(target).value().empty());
}

TEST(ContainerFiles, NewFileHasTheUsualModeUnderTheUmask) {
    ScratchDir dir;
    // The expected mode is 0666 & ~027 = 0640. The old umask is restored before the assertions,
    // since a failing ASSERT leaves the test at once.
    mode_t const old = ::umask(027);
    auto written = Container::write(dir.path() / "f", bytes_of("x"));
    ::umask(old);
    ASSERT_TRUE(written);
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() / "f").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(ContainerFiles, LoadAnswersAsUnpackDoesForTheSameBytes) {
    ScratchDir dir;
    fs::path const file = dir.path() / "c";
    std::vector<std::byte> const good = Container::pack("vekgraph", sample_header(), bytes_of("0123456789"));
    ASSERT_TRUE(Container::write(file, good));
    auto loaded = Container::load(file, "vekgraph");
    ASSERT_TRUE(loaded) << errc_name(loaded.code());
    EXPECT_EQ(loaded->header.tag, "vekgraph");
    EXPECT_EQ(loaded->header.model_digest, sample_header().model_digest);
    EXPECT_EQ(loaded->header.payload_crc, crc32c(bytes_of("0123456789")));
    EXPECT_EQ(loaded->payload, bytes_of("0123456789"));

    for (auto const& c : damaged_containers(good)) {
        ASSERT_TRUE(Container::write(file, c.bytes));
        auto got = Container::load(file, "vekgraph");
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(errc_name(got.code()), errc_name(c.code)) << c.what;
    }
}

TEST(ContainerFiles, UnreadableAndUnwritablePathsAreArchiveIo) {
    ScratchDir dir;
    fs::path const file = dir.path() / "plain";
    std::ofstream(file) << "text";
    fs::path const fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::path const link = dir.path() / "link";
    // The target is relative, so it is resolved from the directory of the link and not from the
    // working directory.
    fs::create_symlink("fifo", link);

    // No process has the FIFO open for writing, so a plain blocking open for reading would wait
    // for ever; read and load have to answer without waiting. The missing file, the directory and
    // the empty path get the same error code.
    for (fs::path const& p : {dir.path() / "missing", dir.path(), fifo, link, fs::path()}) {
        auto read = Container::read(p);
        ASSERT_FALSE(read) << p;
        EXPECT_EQ(read.code(), errc::archive_io) << p;
        EXPECT_EQ(Container::load(p, "vekgraph").code(), errc::archive_io) << p;
    }
    // Nothing but a regular file, or a link to one, is ever replaced: a
    // rename over a FIFO or a device would take it out of the file system.
    for (fs::path const& p :
         {dir.path() / "no-such-dir" / "f", file / "below-a-file", dir.path(), fifo, link, fs::path()}) {
        auto written = Container::write(p, bytes_of("x"));
        ASSERT_FALSE(written) << p;
        EXPECT_EQ(written.code(), errc::archive_io) << p;
    }
    fs::create_directory(dir.path() / "taken");
    EXPECT_EQ(Container::write(dir.path() / "taken", bytes_of("x")).code(), errc::archive_io);
    std::vector<std::string> names = dir.entries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fifo", "link", "plain", "taken"})) << "no temporary is left";
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
}

TEST(ContainerFiles, AReplacedFileKeepsItsPermissionsUnlessToldNotTo) {
    ScratchDir dir;
    fs::path const target = dir.path() / "f";
    struct Case {
        unsigned before;
        Permissions permissions;
        unsigned after;
    };
    // With umask 022 a new file would get 0644, so 0600, 0640 and 0751 show that the mode comes
    // from the file being replaced. Only the last case asks for a fixed mode.
    Case const cases[] = {
        {0600, {}, 0600},
        {0640, {}, 0640},
        {0751, {}, 0751},
        {04755, {}, 0755},                                        // set-id bits are not carried over
        {0644, {.create = 0600, .keep_existing = false}, 0600},  // what the object cache asks for
    };
    mode_t const old = ::umask(022);
    for (auto const& c : cases) {
        std::ofstream(target) << "old";
        // chmod sets the exact mode, untouched by the umask. The checks in this loop are EXPECT,
        // not ASSERT, so that a failure still reaches the line that restores the umask.
        EXPECT_EQ(::chmod(target.c_str(), c.before), 0);
        EXPECT_TRUE(Container::write(target, bytes_of("new"), c.permissions));
        struct stat info {};
        EXPECT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.after) << std::oct << c.before;
    }
    ::umask(old);
}

// The name of the temporary a writer leaves when it is killed mid-write: a
// child process creates one as a write does and dies at once, without
// unwinding; the kernel drops its lock.
std::string temporary_of_a_killed_writer(fs::path const& target) {
    int ends[2];
    if (::pipe(ends) != 0) return {};
    pid_t const child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        auto temporary = TemporaryFile::create(target, 0666);
        std::string const name = temporary ? temporary->path().filename().string() : "";
        // The name goes through the pipe before the kill, and SIGKILL runs no destructors, so the
        // temporary stays on disk.
        static_cast<void>(::write(ends[1], name.data(), name.size()));
        ::kill(::getpid(), SIGKILL);
    }
    ::close(ends[1]);
    std::string name;
    char buffer[256];
    // read returns 0 once no process has the write end open; the parent has closed its own copy,
    // so this happens when the child dies. waitpid below then makes sure the child is gone before
    // the name is used.
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
        name.append(buffer, static_cast<std::size_t>(n));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return name;
}

TEST(ContainerFiles, WritingRemovesOnlyTheTemporariesNoWriterHolds) {
    ScratchDir dir;
    fs::path const target = dir.path() / "graph.vek";
    std::string const killed = temporary_of_a_killed_writer(target);
    ASSERT_TRUE(is_temporary_name(killed)) << killed;
    ASSERT_TRUE(fs::exists(dir.path() / killed));
    // A writer at work in this very process: the lock belongs to its open
    // file, so another open of the same file cannot take it.
    auto live = TemporaryFile::create(target, 0666);
    ASSERT_TRUE(live);

    // These count as left over whatever target they name: the one for other.vek is cleared by a
    // write to graph.vek.
    std::vector<std::string> const stale{".other.vek.99999999-0-1a.tmp", ".graph.vek.1-2-ffffffff.tmp"};
    // Each name breaks one part of the form: dot, target, dot, number, dash, number, dash, up to
    // eight hex digits, .tmp. In turn: no numbers, text after .tmp, no leading dot, letters that
    // are not hex, nine digits, a number missing, an empty target name, and a target name of 65
    // characters.
    std::vector<std::string> const not_temporaries{
        ".graph.vek.tmp",          ".graph.vek.12-0-1a.tmp~",       "graph.vek.12-0-1a.tmp",
        ".graph.vek.12-0-xyz.tmp", ".graph.vek.12-0-123456789.tmp", ".graph.vek.12-1a.tmp",
        "..12-0-1a.tmp",           "." + std::string(65, 'a') + ".1-0-1a.tmp"};
    for (auto const& name : stale) std::ofstream(dir.path() / name) << "part";
    for (auto const& name : not_temporaries) std::ofstream(dir.path() / name) << "part";
    // Named like temporaries, but not regular files: never opened, never removed.
    ASSERT_EQ(::mkfifo((dir.path() / ".fifo.1-0-a.tmp").c_str(), 0600), 0);
    fs::create_symlink("graph.vek", dir.path() / ".link.1-0-a.tmp");

    // The write both creates graph.vek and clears the directory: the killed writer's file and the
    // two stale names have to go, while the live writer's temporary stays.
    ASSERT_TRUE(Container::write(target, bytes_of("x")));
    std::vector<std::string> expected = not_temporaries;
    expected.insert(expected.end(),
                    {"graph.vek", live->path().filename().string(), ".fifo.1-0-a.tmp", ".link.1-0-a.tmp"});
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> names = dir.entries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
    for (auto const& name : stale) EXPECT_TRUE(is_temporary_name(name)) << name;
    EXPECT_TRUE(live->rename_over(target)) << "the live writer finishes";
}

TEST(ContainerFiles, ConcurrentWritersAndReadersOnlySeeCompleteFiles) {
    ScratchDir dir;
    fs::path const target = dir.path() / "shared.vek";
    // Different letters and lengths let a mixture or a cut-off copy of either content be told from
    // both.
    std::vector<std::byte> const a = bytes_of(std::string(200000, 'a'));
    std::vector<std::byte> const b = bytes_of(std::string(100000, 'b'));
    // The target exists before the reader starts, so a failed read counts as torn and cannot mean
    // a file not yet written.
    ASSERT_TRUE(Container::write(target, a));

    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, failed{0};
    auto writer = [&](std::vector<std::byte> const& content) {
        // The two writers make 80 replacements in one directory, and each write may also clear
        // temporaries there, so a failure could show one writer removing the file another still
        // needs.
        for (int i = 0; i < 40; ++i)
            if (!Container::write(target, content)) ++failed;
    };
    std::thread reader([&] {
        while (!done) {
            auto read = Container::read(target);
            if (!read || (read.value() != a && read.value() != b)) ++torn;
        }
    });
    // std::thread copies its arguments; cref passes the vectors by reference instead, and they
    // outlive the joins below.
    std::thread wa(writer, std::cref(a)), wb(writer, std::cref(b));
    wa.join();
    wb.join();
    done = true;
    reader.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(torn, 0);
    auto last = Container::read(target);
    EXPECT_TRUE(last.value() == a || last.value() == b);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"shared.vek"});
}

}  // namespace
}  // namespace vek::rt::detail
