// Turns code addresses of a process into module + offset and, where the module's symbol table
// knows it, a function name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "elf_symbols.h"
#include "module_map.h"

namespace tarvel::crashreport {

struct ResolvedFrame {
    std::uint64_t address = 0;
    bool inCode = false;             // the address lies in an executable mapping
    std::string modulePath;          // empty when no file maps the address
    std::string moduleName;          // file name of modulePath
    std::uint64_t moduleOffset = 0;  // the module's own address for it (valid with moduleName)
    std::string function;            // empty when unknown
    std::uint64_t functionOffset = 0;
};

class CSymbolizer {
public:
    // Reads the map of process pid once; symbol tables are read as modules are met.
    explicit CSymbolizer(pid_t pid);
    CSymbolizer(pid_t pid, std::vector<MappedRegion> regions);

    // returnAddress: the address follows a call, so the call itself (address - 1) is looked up.
    ResolvedFrame Resolve(std::uint64_t address, bool returnAddress) const;

    // Frame 0 is the faulting instruction, the rest are return addresses. The list ends before
    // the first return address outside executable code (a frame-pointer walk that went astray).
    std::vector<ResolvedFrame> ResolveStack(const std::vector<std::uint64_t>& addresses) const;

private:
    const CElfSymbols* SymbolsFor(const MappedRegion& region) const;

    pid_t pid_;
    std::vector<MappedRegion> regions_;
    mutable std::map<std::string, std::unique_ptr<CElfSymbols>> cache_;
};

// "module+0xOFFSET function+0xN", "module+0xOFFSET", or "??".
std::string DescribeFrame(const ResolvedFrame& frame);

}  // namespace tarvel::crashreport
