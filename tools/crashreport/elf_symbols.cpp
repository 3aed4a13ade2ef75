/*
 * Reads an ELF file from disk and answers which function covers an address. Load fills two tables,
 * the loadable segments and the function symbols, and sorts the symbols as Lookup requires. A file
 * offset taken from a memory map first goes through AddressOfFileOffset, and the resulting module
 * address is what Lookup expects. Headers and tables are read through CFileReader, which rejects
 * ranges outside the file.
 */
#include "elf_symbols.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tarvel::crashreport {
namespace {

// Symbol tables larger than this are not read (no real module comes close).
constexpr std::uint64_t kMaxTableSize = 512ull << 20;

// Owns the descriptor and closes it once, which is why copying is disabled. If the size cannot be
// determined it stays 0, and each read of one or more bytes then fails.
class CFileReader {
public:
    explicit CFileReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat st {};
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
    }
    ~CFileReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    CFileReader(const CFileReader&) = delete;
    CFileReader& operator=(const CFileReader&) = delete;

    bool Ok() const { return fd_ >= 0; }

    bool Read(std::uint64_t offset, void* out, std::uint64_t size) const {
        // Compares by subtraction because offset + size could wrap around with values from a
        // damaged header. In a 100-byte file, offset 90 and size 20 fail, as 20 exceeds the 10
        // bytes left.
        if (offset > size_ || size > size_ - offset) return false;
        auto* p = static_cast<char*>(out);
        // pread may deliver less than asked, so the loop goes on from where it stopped. A result
        // of 0 means the file ended early and counts as failure.
        while (size > 0) {
            const ssize_t got = ::pread(fd_, p, size, static_cast<off_t>(offset));
            if (got <= 0) return false;
            p += got;
            offset += static_cast<std::uint64_t>(got);
            size -= static_cast<std::uint64_t>(got);
        }
        return true;
    }

    bool ReadBytes(std::uint64_t offset, std::uint64_t size, std::vector<char>& out) const {
        // The size comes from the file itself, so it is limited before memory is reserved for it.
        if (size > kMaxTableSize) return false;
        out.resize(size);
        return Read(offset, out.data(), size);
    }

private:
    int fd_;
    std::uint64_t size_ = 0;
};

// Returns false so that callers can store the reason and leave in one statement; error may be
// null.
bool Fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}

}  // namespace

// Falls back to the name as given when it lacks the "_Z" prefix of mangled C++ names or cannot be
// decoded.
std::string Demangle(const std::string& name) {
    if (!name.starts_with("_Z")) return name;
    int status = 0;
    char* readable = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && readable ? readable : name;
    // __cxa_demangle allocates the result with malloc, so it is released with free, which also
    // accepts null.
    std::free(readable);
    return out;
}

bool CElfSymbols::Load(const std::string& path, std::string* error) {
    // Clearing first keeps names of a previously loaded module out of later lookups, even when
    // this load fails.
    segments_.clear();
    symbols_.clear();
    CFileReader file(path);
    if (!file.Ok()) return Fail(error, "cannot open " + path + ": " + std::strerror(errno));
    Elf64_Ehdr header{};
    if (!file.Read(0, &header, sizeof(header)) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        return Fail(error, path + " is not an ELF file");
    }
    // The entry sizes must match because the header tables are read straight into arrays of these
    // structs. A file without section headers may have any section entry size.
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_phentsize != sizeof(Elf64_Phdr) ||
        (header.e_shnum != 0 && header.e_shentsize != sizeof(Elf64_Shdr))) {
        return Fail(error, path + " is not a 64-bit little-endian ELF file");
    }

    std::vector<Elf64_Phdr> programHeaders(header.e_phnum);
    if (!file.Read(header.e_phoff, programHeaders.data(), programHeaders.size() * sizeof(Elf64_Phdr))) {
        return Fail(error, path + ": program headers cannot be read");
    }
    for (const Elf64_Phdr& ph : programHeaders) {
        if (ph.p_type == PT_LOAD) segments_.push_back({ph.p_offset, ph.p_filesz, ph.p_vaddr});
    }

    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!file.Read(header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) {
        return Fail(error, path + ": section headers cannot be read");
    }
    // The full table when the file has one; the dynamic table has only exported names.
    for (const Elf64_Word wanted : {SHT_SYMTAB, SHT_DYNSYM}) {
        for (const Elf64_Shdr& table : sections) {
            // sh_link is the index of the table's string section, so it is checked before it is
            // used below.
            if (table.sh_type != wanted || table.sh_entsize != sizeof(Elf64_Sym) ||
                table.sh_link >= sections.size()) {
                continue;
            }
            const Elf64_Shdr& strings = sections[table.sh_link];
            std::vector<char> symbolBytes, names;
            if (!file.ReadBytes(table.sh_offset, table.sh_size, symbolBytes) ||
                !file.ReadBytes(strings.sh_offset, strings.sh_size, names)) {
                continue;
            }
            const std::size_t count = symbolBytes.size() / sizeof(Elf64_Sym);
            for (std::size_t i = 0; i < count; ++i) {
                Elf64_Sym sym;
                std::memcpy(&sym, symbolBytes.data() + i * sizeof(Elf64_Sym), sizeof(sym));
                const int type = ELF64_ST_TYPE(sym.st_info);
                // Keeps functions defined in this module. Undefined entries are imports whose code
                // lives elsewhere.
                if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF ||
                    sym.st_value == 0 || sym.st_name >= names.size()) {
                    continue;
                }
                const char* name = names.data() + sym.st_name;
                // The length is bounded by the end of the string table, in case the last name has
                // no terminator.
                const std::size_t length = strnlen(name, names.size() - sym.st_name);
                symbols_.push_back({sym.st_value, sym.st_size, Demangle(std::string(name, length))});
            }
        }
        // The dynamic table is tried only if the full one gave no functions, so the two are not
        // mixed.
        if (!symbols_.empty()) break;
    }
    // At equal addresses the larger symbol comes first. Lookup walks backwards and so meets the
    // smallest first: with sizes 64 and 16 at 0x1000, address 0x1008 finds the 16-byte one and
    // 0x1020 the 64-byte one.
    std::sort(symbols_.begin(), symbols_.end(), [](const Symbol& a, const Symbol& b) {
        return a.address != b.address ? a.address < b.address : a.size > b.size;
    });
    // A file without function symbols still loads; Lookup then returns null for each address.
    return true;
}

// With a segment at file offset 0x1000, file size 0x500 and address 0x401000, offset 0x1234 gives
// 0x401234, while 0x1500 is just past the end.
std::optional<std::uint64_t> CElfSymbols::AddressOfFileOffset(std::uint64_t fileOffset) const {
    for (const Segment& s : segments_) {
        if (fileOffset >= s.offset && fileOffset - s.offset < s.fileSize) {
            return s.address + (fileOffset - s.offset);
        }
    }
    return std::nullopt;
}

// The result points into symbols_, so it is valid only until the next Load.
const CElfSymbols::Symbol* CElfSymbols::Lookup(std::uint64_t address) const {
    // Finds the first symbol above address; the one before it is the nearest candidate.
    auto it = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                               [](std::uint64_t a, const Symbol& s) { return a < s.address; });
    if (it == symbols_.begin()) return nullptr;
    // Walk down over aliases and nested symbols to one that covers the address.
    const std::uint64_t nearest = std::prev(it)->address;
    const Symbol* unsized = nullptr;
    for (auto s = it; s != symbols_.begin();) {
        --s;
        if (s->size > 0 && address - s->address < s->size) return &*s;
        // An unsized symbol is merely remembered, since a sized one further down may cover the
        // address. Only those at the nearest address qualify.
        if (s->size == 0 && s->address == nearest && !unsized) unsized = &*s;
        // Limits the walk to about 1 MiB below the nearest symbol, so an address in a gap does not
        // scan the whole table.
        if (nearest - s->address > (1u << 20)) break;
    }
    return unsized;
}

}  // namespace tarvel::crashreport
