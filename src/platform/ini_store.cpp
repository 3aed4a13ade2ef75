/*
 * Reads and changes single keys of an INI file while leaving the rest of its text as it is. Every
 * change goes through CIniStore::Update, which checks the input, takes a lock, reads the file,
 * applies IniUpdate once per change and hands the result to ReplaceFile. IniUpdate works on text
 * alone and relies on Locate for the offsets to cut at.
 */
#include "platform/ini_store.h"

#include "platform/file_write.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/ini_section.h"
#include "common/text.h"

namespace tarvel::platform {
namespace {

using common::IniLine;

// Where a key and its section lie in the text, for an update.
struct Found {
    bool section = false;
    size_t sectionEnd = 0;   // offset after the last non-blank line of the section
    bool key = false;
    size_t keyBegin = 0;
    size_t keyEnd = 0;
};

// Names match without regard to case. Sections that repeat a name are searched as one, and the
// first matching key wins; lines before the first header belong to no section.
Found Locate(std::string_view text, std::string_view section, std::string_view key) {
    Found f;
    bool inSection = false;
    for (const IniLine& line : common::ScanIni(text)) {
        if (line.kind == IniLine::Kind::kSection) {
            if (f.section && inSection && f.key) return f;
            inSection = common::IEquals(line.name, section);
            if (inSection && !f.section) {
                f.section = true;
                f.sectionEnd = line.end;
            }
            continue;
        }
        if (!inSection) continue;
        // Blank lines do not move the end, so a new key lands above the gap before the next
        // section: adding y=2 to "[a]", "x=1", "", "[b]" puts it right after "x=1".
        if (line.kind != IniLine::Kind::kBlank) f.sectionEnd = line.end;
        if (!f.key && line.kind == IniLine::Kind::kKey && common::IEquals(line.name, key)) {
            f.key = true;
            f.keyBegin = line.begin;
            f.keyEnd = line.end;
        }
    }
    return f;
}

// On failure out may hold part of the file and errno tells why; callers must drop the text.
bool ReadWholeFd(int fd, std::string* out) {
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out->append(buf, static_cast<size_t>(n));
    }
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

vocabulary::Result Failure(const std::string& what, int err) {
    return vocabulary::Result::Failed(what + ": " + std::strerror(err));
}

// Holds flock on a file for one scope.
class CFileLock {
public:
    CFileLock(const std::string& path, unsigned mode) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
        if (fd_ < 0) return;
        // Waits without a time limit until the current holder lets go; a signal only restarts the
        // wait.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~CFileLock() {
        if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
    }
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace

std::optional<std::string> IniLookup(std::string_view text, std::string_view section, std::string_view key) {
    return common::IniValue(text, section, key);
}

namespace {

// Ends the text's last line before a new one is added. A last line that ends in a lone CR only
// needs its LF: another CR would stay part of that line.
void EndLine(std::string& out, const std::string& eol) {
    if (out.empty() || out.back() == '\n') return;
    out.append(out.back() == '\r' ? "\n" : eol);
}

}  // namespace

// A null value removes the key. In "[a]\nx=1\n" the line of x spans offsets 4 to 8, so setting it
// to 2 keeps the first four bytes and writes "x=2\n" in place of the rest. The line takes the
// caller's spelling of the key, and only the first match is touched.
std::string IniUpdate(std::string_view text, std::string_view section, std::string_view key,
                      const std::string_view* value) {
    // One CRLF anywhere makes the added lines end in CRLF; existing lines are not converted.
    const std::string eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    const Found f = Locate(text, section, key);
    std::string out;
    if (f.key) {
        out.append(text.substr(0, f.keyBegin));
        if (value) out.append(key).append("=").append(*value).append(eol);
        out.append(text.substr(f.keyEnd));
        return out;
    }
    // Removing a key that is not there returns the same text, which lets Update skip the write.
    if (!value) return std::string(text);
    if (f.section) {
        out.append(text.substr(0, f.sectionEnd));
        EndLine(out, eol);
        out.append(key).append("=").append(*value).append(eol);
        out.append(text.substr(f.sectionEnd));
        return out;
    }
    // No such section yet: it goes at the end of the text, so an empty text becomes "[s]\nk=v\n".
    out.assign(text);
    EndLine(out, eol);
    out.append("[").append(section).append("]").append(eol);
    out.append(key).append("=").append(*value).append(eol);
    return out;
}

// Takes no lock: ReplaceFile swaps in a finished file by rename, so an open sees either the old
// content or the new, not a mixture. A file that cannot be read looks the same as a missing key.
std::optional<std::string> CIniStore::Read(std::string_view section, std::string_view key) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    const bool ok = ReadWholeFd(fd, &text);
    ::close(fd);
    if (!ok) return std::nullopt;
    return IniLookup(text, section, key);
}

vocabulary::Result CIniStore::Write(std::string_view section, std::string_view key, std::string_view value) {
    return Update({IniChange{std::string(section), std::string(key), std::string(value)}});
}

// The whole list shares one lock and one replacement, so either all changes reach the file or none
// does.
vocabulary::Result CIniStore::WriteAll(const std::vector<IniChange>& changes) { return Update(changes); }

vocabulary::Result CIniStore::Remove(std::string_view section, std::string_view key) {
    return Update({IniChange{std::string(section), std::string(key), std::nullopt}});
}

vocabulary::Result CIniStore::Update(const std::vector<IniChange>& changes) {
    for (const IniChange& c : changes) {
        // Checked before anything is touched, and one bad entry rejects the whole list. A line
        // break would add lines of its own, a "]" would end the section name early and a "=" would
        // cut the key short.
        if (c.section.empty() || c.key.empty() || HasLineBreak(c.section) || HasLineBreak(c.key) ||
            c.section.find(']') != std::string::npos || c.key.find('=') != std::string::npos ||
            (c.value && HasLineBreak(*c.value))) {
            return vocabulary::Result::Failed("section, key or value not storable in an INI file");
        }
    }
    // The lock sits on a file of its own because the rename gives path_ a new inode; a lock on the
    // old one would not stop a writer that opens the new one. It is held from the read to the
    // replacement, so no other writer's change is lost in between.
    CFileLock lock(path_ + ".lock", mode_);
    if (!lock.Held()) {
        return Failure("cannot lock " + path_, errno);
    }

    std::string text;
    bool exists = false;
    struct stat st {};
    const int in = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (in >= 0) {
        exists = true;
        const bool ok = ::fstat(in, &st) == 0 && ReadWholeFd(in, &text);
        const int err = errno;
        ::close(in);
        if (!ok) {
            return Failure("cannot read " + path_, err);
        }
    } else if (errno != ENOENT) {
        // Never replace a file that exists but cannot be read: its other keys would be lost.
        return Failure("cannot read " + path_, errno);
    }

    std::string updated = text;
    bool anyValue = false;
    // Each change works on the result of the one before, so the last change to a key wins. An
    // empty value still counts as a value and writes "key="; only an absent one removes.
    for (const IniChange& c : changes) {
        const std::string_view value = c.value ? std::string_view(*c.value) : std::string_view();
        updated = IniUpdate(updated, c.section, c.key, c.value ? &value : nullptr);
        anyValue = anyValue || c.value.has_value();
    }
    // With forceMode_, a file whose text is right but whose permissions differ is still rewritten,
    // for example one at 0644 when mode_ is 0600.
    const bool modeRight = !forceMode_ || (st.st_mode & 07777) == mode_;
    if (exists && updated == text && modeRight) return vocabulary::Result::Ok();
    // Removing keys from a missing file does not create it.
    if (!exists && !anyValue) return vocabulary::Result::Ok();

    if (forceMode_) return ReplaceFile(path_, updated, mode_, true);
    // The replacement is a new file, so the old permission bits are carried over exactly; only a
    // file made for the first time gets mode_ less the umask.
    if (exists) return ReplaceFile(path_, updated, st.st_mode & 07777, true);
    return ReplaceFile(path_, updated, mode_, false);
}

}  // namespace tarvel::platform
