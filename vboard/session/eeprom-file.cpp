#include "vboard/session/eeprom-file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "vboard/session/leftovers.hpp"

namespace emu {

namespace {

[[noreturn]] void fail(const std::string& what) { throw EepromFileError(what); }

std::string why() { return std::strerror(errno); }

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads until `n` bytes or the end; -1 on an error.
ssize_t read_all(int fd, std::uint8_t* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += std::size_t(r);
    }
    return ssize_t(got);
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r == 0) errno = EIO;
            return false;
        }
        p += r;
        n -= std::size_t(r);
    }
    return true;
}

bool same_inode(int fd, const std::string& path) {
    struct stat held {
    }, named{};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// A flock (`op`: LOCK_EX or LOCK_SH) on what `path` names, checked after it is taken to be
// still what the name holds (a holder replaces the file and removes its lock file as it
// goes). The fd; -2 when `path` cannot be opened and `flags` would not create it.
int lock_named(const std::string& path, int flags, int op, const std::string& name) {
    for (int attempt = 0;; ++attempt) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
        if (fd < 0 && !(flags & O_CREAT)) return -2;
        if (fd < 0) fail("cannot lock " + name + " (" + path + "): " + why());
        if (::flock(fd, op | LOCK_NB) != 0) {
            const int e = errno;
            ::close(fd);
            if (e == EWOULDBLOCK) fail(name + " is in use by another board");
            errno = e;
            fail("cannot lock " + name + " (" + path + "): " + why());
        }
        if (same_inode(fd, path)) return fd;
        ::close(fd);
        if (!(flags & O_CREAT) && ::access(path.c_str(), F_OK) != 0) return -2;
        if (attempt == 10) fail("cannot lock " + name + ": its lock file keeps changing");
    }
}

// Whether a regular file at `path` is locked by someone else.
bool held_by_another(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool held = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// The name a save's temporary file gets: hidden, beside the file, six characters of
// mkostemp's at the end.
std::string temporary_of(const std::string& target) {
    return folder_of(target) + "/." + base_of(target) + ".XXXXXX";
}

// Temporary files of this file whose writer is gone: a writer holds its temporary locked
// from creation to rename, so one that can be locked has nobody.
void remove_orphans(const std::string& target) {
    for (const std::string& path :
         temporary_names(folder_of(target), "." + base_of(target) + ".")) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= off_t(256) &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && same_inode(fd, path)) {
            ::unlink(path.c_str());
        }
        ::close(fd);
    }
}

}  // namespace

std::string EepromFile::lock_of(const std::string& path) {
    struct stat st {};
    char real[PATH_MAX];
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::realpath(path.c_str(), real))
        return std::string(real) + ".lock";
    return path + ".lock";
}

EepromFile::EepromFile(const std::string& path, bool fresh, bool shared)
    : path_(path), target_(path), shared_(shared) {
    bytes_.fill(0xFF);
    if (path.empty()) fail("no EEPROM file named");
    const std::string name = "EEPROM file " + path;

    struct stat st {};
    bool exists = ::lstat(path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) fail("cannot use " + name + ": " + why());
    if (exists && S_ISLNK(st.st_mode)) {
        // The link stays; its target is what gets replaced.
        char real[PATH_MAX];
        if (!::realpath(path.c_str(), real)) fail("cannot follow " + name + ": " + why());
        target_ = real;
        if (::stat(target_.c_str(), &st) != 0) fail("cannot use " + name + ": " + why());
    }
    if (exists && S_ISDIR(st.st_mode)) fail(name + " is a directory, not a 256-byte file");
    if (exists && !S_ISREG(st.st_mode)) fail(name + " is not a regular file");
    mode_ = exists ? (st.st_mode & 07777) : 0;
    if (!exists) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode_ = 0666 & ~mask;
    }

    lock_path_ = lock_of(target_);
    // Readers share their lock; a board's refuses them and theirs refuses a board.
    const int lock_op = shared ? LOCK_SH : LOCK_EX;
    lock_fd_ = lock_named(lock_path_, O_RDWR | O_CREAT, lock_op, name);
    try {
        // The file's own lock: what guards it when the lock file is gone. A file that cannot
        // be opened at all is left to the checks below to say why.
        // Non-blocking: something put in its place since it was looked at (a FIFO) does
        // not hold the open up.
        data_fd_ = lock_named(target_, O_RDONLY | O_NONBLOCK, lock_op, name);
        if (data_fd_ == -2) data_fd_ = lock_named(target_, O_WRONLY | O_NONBLOCK, lock_op, name);
        if (data_fd_ < 0) data_fd_ = -1;
        remove_orphans(target_);
    } catch (...) {
        release();
        throw;
    }

    try {
        // Looked at again under the lock: another board may have replaced it meanwhile.
        exists = ::stat(target_.c_str(), &st) == 0;
        if (exists && !S_ISREG(st.st_mode)) fail(name + " is not a regular file");
        // A reader never saves: a file it cannot write serves it.
        if (!shared && exists && ::access(target_.c_str(), W_OK) != 0)
            fail(name + " cannot be written: " + why());
        if (!shared) {
            // The save at the end needs a new file beside it: found out now, before a boot.
            std::string probe = temporary_of(target_);
            const int pfd = ::mkostemp(probe.data(), O_CLOEXEC);
            if (pfd < 0)
                fail("cannot write EEPROM file " + path + " (a new file in " + folder_of(target_) +
                     "): " + why());
            ::close(pfd);
            ::unlink(probe.c_str());
        }
        if (!exists || fresh) return;
        const int fd = ::open(target_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) fail("cannot read " + name + ": " + why());
        std::array<std::uint8_t, kSize + 1> buf{};
        const ssize_t n = read_all(fd, buf.data(), buf.size());
        const int e = errno;
        ::close(fd);
        errno = e;
        if (n < 0) fail("cannot read " + name + ": " + why());
        if (std::size_t(n) != kSize) {
            fail(name + " holds " + (std::size_t(n) > kSize ? "more than 256" : std::to_string(n)) +
                 " bytes, not 256");
        }
        std::memcpy(bytes_.data(), buf.data(), kSize);
    } catch (...) {
        release();
        throw;
    }
}

EepromFile::~EepromFile() { release(); }

void EepromFile::release() {
    if (data_fd_ >= 0) ::close(data_fd_);
    data_fd_ = -1;
    if (lock_fd_ < 0) return;
    // Removed while still held, so a board that opens it next holds a file that exists;
    // only when it is still ours, not one put in its place; a reader leaves it to the last
    // of the readers.
    if (same_inode(lock_fd_, lock_path_) && (!shared_ || ::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0))
        ::unlink(lock_path_.c_str());
    ::close(lock_fd_);
    lock_fd_ = -1;
}

void EepromFile::save(const Bytes& bytes) {
    if (shared_) fail("EEPROM file " + path_ + " was opened only to be read");
    const std::string folder = folder_of(target_);
    std::string tmp = temporary_of(target_);
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        fail("cannot write EEPROM file " + path_ + " (temporary file in " + folder + "): " + why());
    auto give_up = [&](const std::string& step) {
        const std::string reason = why();
        ::close(fd);
        ::unlink(tmp.c_str());
        fail("cannot write EEPROM file " + path_ + " (" + step + "): " + reason);
    };
    // Locked from the start: it is the file, and held, the instant it is renamed.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) give_up("locking " + tmp);
    if (::fchmod(fd, mode_) != 0 || !write_all(fd, bytes.data(), bytes.size()) ||
        ::fsync(fd) != 0) {
        give_up("writing " + tmp);
    }
    // No file when it was opened, so the lock file alone kept it: put in place only if no
    // other board has put one there meanwhile (its lock file deleted under this one).
    const bool linked = data_fd_ < 0 && ::link(tmp.c_str(), target_.c_str()) == 0;
    if (linked) {
        ::unlink(tmp.c_str());
    } else {
        if (data_fd_ < 0 && held_by_another(target_)) {
            ::close(fd);
            ::unlink(tmp.c_str());
            fail("EEPROM file " + path_ + " is in use by another board");
        }
        if (::rename(tmp.c_str(), target_.c_str()) != 0) give_up("renaming " + tmp);
    }
    if (data_fd_ >= 0) ::close(data_fd_);
    data_fd_ = fd;
    // The rename itself is durable only once the folder is synced.
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) fail("cannot sync the folder of EEPROM file " + path_ + ": " + why());
    const bool synced = ::fsync(dfd) == 0 || errno == EINVAL;
    const int e = errno;
    ::close(dfd);
    errno = e;
    if (!synced) fail("cannot sync the folder of EEPROM file " + path_ + ": " + why());
    bytes_ = bytes;
}

}  // namespace emu
