/*
 * Maps an address to its memory region, converts it to a file offset and then to the ELF file's
 * own address, and looks that up in the symbol table. A stack goes through Resolve frame by frame,
 * and DescribeFrame turns one result into text. Symbol tables load on first use into a cache that
 * the const methods fill and share.
 */
#include "symbolizer.h"

#include <cinttypes>
#include <cstdio>

namespace tarvel::crashreport {

CSymbolizer::CSymbolizer(pid_t pid) : CSymbolizer(pid, ReadProcessMaps(pid)) {}

CSymbolizer::CSymbolizer(pid_t pid, std::vector<MappedRegion> regions)
    : pid_(pid), regions_(std::move(regions)) {}

const CElfSymbols* CSymbolizer::SymbolsFor(const MappedRegion& region) const {
    // A new path gets a null entry first, and a failed load leaves it null, so that file is not
    // tried again; callers must accept a null result. Regions with the same path share one table.
    auto [it, inserted] = cache_.try_emplace(region.path);
    if (inserted) {
        // The mapped file itself, even when its path was replaced since (an update); the path
        // is the fallback where this process may not open mapped files directly.
        char mapped[96];
        std::snprintf(mapped, sizeof(mapped), "/proc/%d/map_files/%" PRIx64 "-%" PRIx64, pid_, region.start,
                      region.end);
        auto symbols = std::make_unique<CElfSymbols>();
        if (symbols->Load(mapped) || (!region.deleted && symbols->Load(region.path))) {
            it->second = std::move(symbols);
        }
    }
    return it->second.get();
}

ResolvedFrame CSymbolizer::Resolve(std::uint64_t address, bool returnAddress) const {
    ResolvedFrame frame;
    frame.address = address;
    // A call can be a function's last instruction, so its return address may already belong to the
    // next function; one byte back is still inside the call.
    const std::uint64_t lookup = returnAddress && address > 0 ? address - 1 : address;
    const MappedRegion* region = FindRegion(regions_, lookup);
    if (!region) return frame;
    frame.inCode = region->executable;
    if (region->path.empty() || region->path.front() != '/') return frame;
    frame.modulePath = region->path;
    frame.moduleName = region->path.substr(region->path.rfind('/') + 1);
    const CElfSymbols* symbols = SymbolsFor(*region);
    // With a region at 0x5000 and offset 0x1000, address 0x5234 gives 0x5234 - 0x5000 + 0x1000 =
    // 0x1234.
    const std::uint64_t fileOffset = address - region->start + region->offset;
    const std::uint64_t lookupOffset = lookup - region->start + region->offset;
    const auto moduleAddress = symbols ? symbols->AddressOfFileOffset(fileOffset) : std::nullopt;
    const auto lookupAddress = symbols ? symbols->AddressOfFileOffset(lookupOffset) : std::nullopt;
    frame.moduleOffset = moduleAddress ? *moduleAddress : fileOffset;
    if (lookupAddress && moduleAddress) {
        if (const CElfSymbols::Symbol* symbol = symbols->Lookup(*lookupAddress)) {
            frame.function = symbol->name;
            // The symbol is found through the call, but the offset counts from the unadjusted
            // address.
            frame.functionOffset = *moduleAddress - symbol->address;
        }
    }
    return frame;
}

std::vector<ResolvedFrame> CSymbolizer::ResolveStack(const std::vector<std::uint64_t>& addresses) const {
    std::vector<ResolvedFrame> frames;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        ResolvedFrame frame = Resolve(addresses[i], i > 0);
        if (i > 0 && !frame.inCode) break;
        frames.push_back(std::move(frame));
    }
    return frames;
}

std::string DescribeFrame(const ResolvedFrame& frame) {
    if (frame.moduleName.empty()) return "??";
    char offset[32];
    std::snprintf(offset, sizeof(offset), "+0x%" PRIx64, frame.moduleOffset);
    std::string text = frame.moduleName + offset;
    if (!frame.function.empty()) {
        std::snprintf(offset, sizeof(offset), "+0x%" PRIx64, frame.functionOffset);
        text += " " + frame.function + offset;
    }
    return text;
}

}  // namespace tarvel::crashreport
