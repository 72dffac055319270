// The user's EEPROM file, treated as a database treats its file: checked before anything
// runs, locked for the whole run, and replaced only whole.
//
// - A file that exists must be a regular file of exactly 256 bytes that can be read;
//   anything else is refused, never taken as a blank device. A missing file is a fresh
//   device (all 0xFF). `fresh` starts from a fresh device whatever the file holds, but
//   still refuses anything that is not a regular file.
// - The lock is an flock on NAME.lock beside the file and one on the file itself, each
//   checked after it is taken to be on what the name holds. A save's new copy is locked
//   before it is renamed into place, so the file is never without its holder's lock: a
//   lock file deleted or replaced under a running board lets nobody in (with no file yet,
//   the first save puts it in place only where no other holder has). Both locks go with
//   their process, so what a killed board left holds nobody up. A second holder is refused
//   at once rather than waited for.
// - A save writes a temporary file in the same folder, syncs it, renames it over the old
//   one and syncs the folder: after a crash at any instant the file holds the old bytes
//   or the new ones. Temporary files of a holder that died are removed by the next one.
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
    int data_fd_ = -1;  // the file as it is now, locked; -1 while there is none
    bool shared_ = false;
    unsigned mode_ = 0644;  // the old file's permissions, kept by the new one
    Bytes bytes_{};
};

}  // namespace emu
