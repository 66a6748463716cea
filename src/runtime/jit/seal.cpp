/*
 * Appends a keyed tag to object bytes and hands them back only when that tag recomputes to the
 * same value for the same context. Sealing and opening both go through one tag function, so the
 * two sides agree on the order in which the fields are hashed. The key comes from a per-user file,
 * which is created on first use and loaded once into a shared seal. Without a usable key, both
 * directions return nothing.
 */
#include "runtime/jit/seal.hpp"

#include <fcntl.h>
#include <llvm/ADT/ArrayRef.h>
#include <llvm/ADT/StringRef.h>
#include <llvm/Support/SHA256.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vek::jit::detail {
namespace {

using Key = std::array<std::uint8_t, 32>;

constexpr std::array<char, 8> magic{'v', 'e', 'k', '-', 's', 'e', 'a', 'l'};
constexpr std::size_t tag_size = 32;
constexpr std::size_t trailer_size = tag_size + magic.size();
// The length is given because the text ends in a NUL that is part of the domain: 19 characters and
// the NUL make 20. Built from the pointer alone, the view would stop before it.
constexpr std::string_view domain{"vek sealed object 2\0", 20};

// ---------------------------------------------------------------------------
// HMAC-SHA-256 (RFC 2104) over a message given in pieces.

class Hmac {
public:
    explicit Hmac(Key const& key) {
        // The 32-byte key is padded with zeros to SHA-256's 64-byte block. The inner pad must be
        // hashed before any message byte, so the constructor does it.
        std::array<std::uint8_t, 64> pad{};
        std::memcpy(pad.data(), key.data(), key.size());
        for (std::size_t i = 0; i < pad.size(); ++i) {
            inner_pad_[i] = pad[i] ^ 0x36;
            outer_pad_[i] = pad[i] ^ 0x5c;
        }
        inner_.update(inner_pad_);
    }
    void update(std::span<std::byte const> bytes) {
        inner_.update(llvm::ArrayRef(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()));
    }
    void update(std::string_view text) { inner_.update(llvm::StringRef(text.data(), text.size())); }
    void update(std::uint64_t v) {
        std::array<std::uint8_t, 8> le;
        // Least significant byte first on any host, so 258 is hashed as 2, 1 and six zeros.
        for (unsigned i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
        inner_.update(le);
    }
    Key final() {
        Key inner = inner_.final();
        llvm::SHA256 outer;
        outer.update(outer_pad_);
        outer.update(inner);
        return outer.final();
    }

private:
    std::array<std::uint8_t, 64> inner_pad_{}, outer_pad_{};
    llvm::SHA256 inner_;
};

/// Compares in time independent of where the first difference is.
bool same_tag(std::uint8_t const* a, std::uint8_t const* b) {
    unsigned diff = 0;
    // Differences are gathered over all 32 bytes with no early exit. Both pointers must have that
    // many bytes readable.
    for (std::size_t i = 0; i < tag_size; ++i) diff |= static_cast<unsigned>(a[i] ^ b[i]);
    return diff == 0;
}

// ---------------------------------------------------------------------------
// The user's key

std::optional<std::filesystem::path> cache_home() {
    // An empty or relative value falls through to the next source, since a relative path would
    // depend on the working directory.
    if (char const* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/')
        return std::filesystem::path(xdg);
    if (char const* home = std::getenv("HOME"); home && home[0] == '/')
        return std::filesystem::path(home) / ".cache";
    if (passwd const* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
        return std::filesystem::path(pw->pw_dir) / ".cache";
    return std::nullopt;
}

/// A directory that only this user can change: otherwise someone else could
/// put a key of their own in place of ours.
bool private_directory(std::filesystem::path const& dir) {
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link is refused even when it leads to a
    // directory.
    if (lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The distinction decides how load_user_key creates a key: a missing file is only added, an unfit
// one is replaced.
enum class Read { ok, missing, unfit };

/// Reads the key only from a regular 32-byte file of ours that no one else can read.
Read read_key(std::filesystem::path const& path, Key& key) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Read::missing : Read::unfit;
    struct stat st;
    // The checks use the open descriptor, not the path, so they describe the same file the bytes
    // are then read from.
    bool fit = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid() &&
               (st.st_mode & (S_IRWXG | S_IRWXO)) == 0 && st.st_size == static_cast<off_t>(key.size());
    std::size_t got = 0;
    while (fit && got < key.size()) {
        ssize_t n = read(fd, key.data() + got, key.size() - got);
        if (n <= 0)
            fit = false;
        else
            got += static_cast<std::size_t>(n);
    }
    close(fd);
    return fit ? Read::ok : Read::unfit;
}

bool fill_random(Key& key) {
    std::size_t got = 0;
    while (got < key.size()) {
        ssize_t n = getrandom(key.data() + got, key.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // getrandom may return fewer bytes than asked, so the loop continues behind those already
        // filled.
        got += static_cast<std::size_t>(n);
    }
    return true;
}

/// Writes a fresh key next to `path` and puts it in place: with `replace`
/// over an unfit file, otherwise only if no other process was first.
bool create_key(std::filesystem::path const& path, bool replace) {
    Key key;
    if (!fill_random(key)) return false;
    std::filesystem::path temporary = path;
    temporary += ".new." + std::to_string(getpid());
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The key is complete and flushed before it gets its final name, so a reader of that name does
    // not meet a half-written file.
    bool written = write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && fsync(fd) == 0;
    close(fd);
    bool placed = false;
    if (written) {
        if (replace)
            placed = rename(temporary.c_str(), path.c_str()) == 0;
        else
            placed = link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST;
    }
    // After link this drops the second name; after rename the name is already gone and the failure
    // is ignored.
    unlink(temporary.c_str());
    return placed;
}

std::optional<Key> load_user_key() {
    std::optional<std::filesystem::path> path = user_key_path();
    if (!path) return std::nullopt;
    std::filesystem::path dir = path->parent_path();
    // The results are ignored because the directories usually exist; the check below judges what
    // is there.
    mkdir(dir.parent_path().c_str(), 0700);
    mkdir(dir.c_str(), 0700);
    if (!private_directory(dir)) return std::nullopt;
    Key key;
    // A created key is not returned directly but read back from the file, so processes racing on
    // first use settle on the one that was placed. The read after the loop covers a key created in
    // the second round.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Read r = read_key(*path, key);
        if (r == Read::ok) return key;
        if (!create_key(*path, r == Read::unfit)) return std::nullopt;
    }
    return read_key(*path, key) == Read::ok ? std::optional<Key>(key) : std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_key_path() {
    std::optional<std::filesystem::path> home = cache_home();
    if (!home) return std::nullopt;
    return *home / "vek" / "kernel.key";
}

ObjectSeal const& ObjectSeal::user() {
    // Initialised once, even with several threads calling. A failed load is kept too, so a key
    // that appears later is not noticed by this process.
    static ObjectSeal const seal(load_user_key());
    return seal;
}

// Requires a key; both callers check for it first.
std::array<std::uint8_t, 32> ObjectSeal::tag(std::span<std::byte const> object,
                                             SealContext const& context) const {
    Hmac mac(*key_);
    mac.update(domain);
    // Lengths precede the variable-sized fields so that their borders count: host "ab" with symbol
    // "c" hashes differently from "a" with "bc". The counts and the digest have fixed sizes and
    // need none.
    mac.update(std::uint64_t{context.host.size()});
    mac.update(context.host);
    mac.update(std::uint64_t{context.symbol.size()});
    mac.update(context.symbol);
    for (std::uint64_t count :
         {context.shape.inputs, context.shape.block0, context.shape.block1, context.shape.block2})
        mac.update(count);
    mac.update(std::as_bytes(std::span(context.computation)));
    mac.update(std::uint64_t{object.size()});
    mac.update(object);
    return mac.final();
}

std::optional<std::vector<std::byte>> ObjectSeal::seal(std::span<std::byte const> object,
                                                       SealContext const& context) const {
    if (!key_) return std::nullopt;
    Key t = tag(object, context);
    std::vector<std::byte> sealed(object.begin(), object.end());
    sealed.reserve(object.size() + trailer_size);
    // The tag comes first, then the magic, at the offsets open expects: a 100-byte object has its
    // tag at 100, the magic at 132 and a total of 140 bytes.
    for (auto byte : t) sealed.push_back(std::byte{byte});
    for (char c : magic) sealed.push_back(static_cast<std::byte>(c));
    return sealed;
}

std::optional<std::span<std::byte const>> ObjectSeal::open(std::span<std::byte const> sealed,
                                                           SealContext const& context) const {
    // The size check must precede the subtraction below, which would wrap around for input shorter
    // than 40 bytes.
    if (!key_ || sealed.size() < trailer_size) return std::nullopt;
    std::size_t object_size = sealed.size() - trailer_size;
    if (std::memcmp(sealed.data() + object_size + tag_size, magic.data(), magic.size()) != 0)
        return std::nullopt;
    std::span<std::byte const> object = sealed.first(object_size);
    Key expected = tag(object, context);
    if (!same_tag(expected.data(), reinterpret_cast<std::uint8_t const*>(sealed.data() + object_size)))
        return std::nullopt;
    // The result is a view into the caller's buffer, without the trailer, and is valid only as
    // long as that buffer.
    return object;
}

}  // namespace vek::jit::detail
