// The user's EEPROM file, treated as a database treats its file: checked before anything
// runs, locked for the whole run, and replaced only whole.
//
// - A file that exists must be a regular file of exactly 256 bytes that can be read;
//   anything else is refused, never taken as a blank device. A missing file is a fresh
//   device (all 0xFF). `fresh` starts from a fresh device whatever the file holds, but
//   still refuses anything that is not a regular file.
// - The lock is an flock on NAME.lock beside the file (the file itself is replaced by
//   rename, so a lock on it would stay with the old copy). A second holder is refused at
//   once rather than waited for.
// - A save writes a temporary file in the same folder, syncs it, renames it over the old
//   one and syncs the folder: after a crash at any instant the file holds the old bytes
//   or the new ones.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace emu {

struct EepromFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class EepromFile {
public:
    static constexpr std::size_t kSize = 256;
    using Bytes = std::array<std::uint8_t, kSize>;

    // Opens, checks and locks `path`; throws EepromFileError naming the file and why.
    // `shared`: only to read it (a sweep and its shards), under a lock that readers share
    // and a board's refuses; save then refuses.
    explicit EepromFile(const std::string& path, bool fresh = false, bool shared = false);
    ~EepromFile();
    EepromFile(const EepromFile&) = delete;
    EepromFile& operator=(const EepromFile&) = delete;

    const std::string& path() const { return path_; }
    // The lock beside the file a path names (what a symbolic link names).
    static std::string lock_of(const std::string& path);
    // What the file held when opened (all 0xFF when missing or fresh), then the last save.
    const Bytes& contents() const { return bytes_; }

    // Replaces the file with `bytes` atomically; throws EepromFileError on any failure,
    // leaving the old file as it was.
    void save(const Bytes& bytes);

private:
    void release();

    std::string path_;    // as the user named it
    std::string target_;  // the file renamed over: the symlink's target when it is one
    std::string lock_path_;
    int lock_fd_ = -1;
    bool shared_ = false;
    unsigned mode_ = 0644;  // the old file's permissions, kept by the new one
    Bytes bytes_{};
};

}  // namespace emu
