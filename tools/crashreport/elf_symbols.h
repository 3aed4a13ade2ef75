// Function names from an ELF file's own symbol tables (.symtab, else .dynsym), read from disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::crashreport {

class CElfSymbols {
public:
    // Reads the program headers and the function symbols of a 64-bit little-endian ELF file.
    // False (with a reason) when the file cannot be read or is not such a file.
    bool Load(const std::string& path, std::string* error = nullptr);

    // The module's own address (what addr2line and the symbol tables use) of the file byte at
    // fileOffset, when a loadable segment holds it.
    std::optional<std::uint64_t> AddressOfFileOffset(std::uint64_t fileOffset) const;

    struct Symbol {
        std::uint64_t address = 0;
        std::uint64_t size = 0;
        std::string name;  // demangled when it is a C++ name
    };
    // The function that holds address (a sized symbol that covers it, or the nearest unsized
    // one below it), or null.
    const Symbol* Lookup(std::uint64_t address) const;

    std::size_t SymbolCount() const { return symbols_.size(); }

private:
    struct Segment {
        std::uint64_t offset, fileSize, address;
    };
    std::vector<Segment> segments_;
    std::vector<Symbol> symbols_;  // sorted by address
};

// A C++ symbol name in readable form; other names unchanged.
std::string Demangle(const std::string& name);

}  // namespace tarvel::crashreport
