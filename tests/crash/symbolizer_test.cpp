/*
 * Tests the way from a raw address to a function name: parsing memory-map text into regions,
 * reading symbols from ELF files, and combining both for a live process. The symbolizer tests run
 * on this test process itself, so they take real addresses of a local function, a libc function
 * and a heap object. The parser and the ELF loader are also fed malformed input, which must be
 * dropped or refused.
 */
#include "symbolizer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>

#include "elf_symbols.h"
#include "module_map.h"
#include "platform/paths.h"
#include "support/temp_folder.h"

namespace tarvel::crashreport {
namespace {

// Serves as a known address to look up and is never called. Its machine code must be longer than 4
// bytes, because a test resolves marker + 4 and expects to be still inside it.
__attribute__((noinline)) int MarkerFunction(int x) {
    asm volatile("");
    return x * 3 + 1;
}

std::uint64_t AddressOf(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

TEST(ModuleMap, ParsesMapLines) {
    // Seven lines give five regions: the line without an address range and the one whose end lies
    // below its start are both dropped.
    const auto regions = ParseMaps(
        "55d0c0a00000-55d0c0a01000 r--p 00000000 08:01 1234   /usr/bin/tarvel\n"
        "55d0c0a01000-55d0c0a05000 r-xp 00001000 08:01 1234   /usr/bin/tarvel\n"
        "7f0000000000-7f0000001000 rw-p 00000000 00:00 0 \n"
        "7f0000001000-7f0000002000 r-xp 00002000 08:01 99 /opt/x/lib one.so (deleted)\n"
        "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0                          [stack]\n"
        "not a map line\n"
        "7f0000003000-7f0000002000 r-xp 00000000 00:00 0\n");
    ASSERT_EQ(regions.size(), 5u);
    EXPECT_EQ(regions[1].start, 0x55d0c0a01000u);
    EXPECT_EQ(regions[1].end, 0x55d0c0a05000u);
    EXPECT_EQ(regions[1].offset, 0x1000u);
    EXPECT_TRUE(regions[1].executable);
    EXPECT_FALSE(regions[0].executable);
    EXPECT_EQ(regions[1].path, "/usr/bin/tarvel");
    EXPECT_EQ(regions[2].path, "");
    // The path keeps its inner space, while the " (deleted)" suffix is taken off and becomes the
    // flag.
    EXPECT_EQ(regions[3].path, "/opt/x/lib one.so");
    EXPECT_TRUE(regions[3].deleted);
    EXPECT_EQ(regions[4].path, "[stack]");

    // Regions are half-open: the start and end - 1 are found, but the end itself, 0x55d0c0a05000,
    // belongs to no region here.
    EXPECT_EQ(FindRegion(regions, 0x55d0c0a01000), &regions[1]);
    EXPECT_EQ(FindRegion(regions, 0x55d0c0a04fff), &regions[1]);
    EXPECT_EQ(FindRegion(regions, 0x55d0c0a05000), nullptr);
}

TEST(Symbolizer, NamesAFunctionOfThisProgram) {
    const CSymbolizer symbolizer(getpid());
    const std::uint64_t marker = AddressOf(reinterpret_cast<const void*>(&MarkerFunction));
    const std::string self = std::filesystem::path(platform::ExecutablePath()).filename();

    // The second argument tells whether the address is a return address; false looks up exactly
    // the address given.
    const ResolvedFrame exact = symbolizer.Resolve(marker + 4, false);
    EXPECT_TRUE(exact.inCode);
    EXPECT_EQ(exact.moduleName, self);
    EXPECT_EQ(exact.function, "tarvel::crashreport::(anonymous namespace)::MarkerFunction(int)");
    EXPECT_EQ(exact.functionOffset, 4u);

    // A return address right after a call at the function's end still names the function.
    CElfSymbols elf;
    ASSERT_TRUE(elf.Load(platform::ExecutablePath()));
    // Taking the 4 off again gives the function's own start within the module, which is what the
    // symbol table is searched by.
    const CElfSymbols::Symbol* symbol = elf.Lookup(exact.moduleOffset - 4);
    ASSERT_NE(symbol, nullptr);
    // marker + size is the first byte past the function. As a return address it still belongs to
    // MarkerFunction, and the reported offset stays the full size; as an exact address, checked
    // below, it does not.
    const ResolvedFrame returned = symbolizer.Resolve(marker + symbol->size, true);
    EXPECT_EQ(returned.function, exact.function);
    EXPECT_EQ(returned.functionOffset, symbol->size);
    EXPECT_NE(symbolizer.Resolve(marker + symbol->size, false).function, exact.function);
}

TEST(Symbolizer, UsesTheDynamicTableOfAStrippedLibrary) {
    const CSymbolizer symbolizer(getpid());
    const ResolvedFrame frame =
        symbolizer.Resolve(AddressOf(reinterpret_cast<const void*>(&::getppid)), false);
    EXPECT_TRUE(frame.moduleName.starts_with("libc.so")) << frame.moduleName;
    // Looks for a part of the name, since libc may give the same address to an alias such as
    // __getppid.
    EXPECT_NE(frame.function.find("getppid"), std::string::npos) << frame.function;
    EXPECT_EQ(frame.functionOffset, 0u);
}

TEST(Symbolizer, StackEndsAtTheFirstReturnAddressOutsideCode) {
    const CSymbolizer symbolizer(getpid());
    const std::uint64_t marker = AddressOf(reinterpret_cast<const void*>(&MarkerFunction));
    const auto heap = std::make_unique<int>(7);
    // Address 0 is kept because it comes first, and marker + 1 lies in code. The heap address ends
    // the stack, so marker + 2 is dropped although it is valid code, leaving two frames. The + 1
    // matters: a return address counts as part of the code before it, so marker itself would fall
    // outside the function.
    const auto frames = symbolizer.ResolveStack({0, marker + 1, AddressOf(heap.get()), marker + 2});
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(DescribeFrame(frames[0]), "??");  // a jump to address 0 is still shown
    EXPECT_NE(frames[1].function.find("MarkerFunction"), std::string::npos);
}

TEST(ElfSymbols, RefusesFilesThatAreNotElf) {
    const tarvel::testing::CTempFolder temp;
    const std::filesystem::path folder = temp.WithoutSlash();
    struct Case {
        const char* name;
        std::string content;
    };
    // The magic is written as two literals because E is a hex digit and would otherwise be read
    // into the \x7f escape. The elf32 content is 7 + 60 = 67 bytes, more than a 64-byte ELF64
    // header, so its length alone is no ground for refusal.
    const Case cases[] = {
        {"text", "just some text, long enough to hold an ELF header and more of it......."},
        {"short",
         "\x7f"
         "ELF"},
        {"empty", ""},
        // The magic, then a 32-bit class.
        {"elf32", std::string("\x7f"
                              "ELF\x01\x01\x01",
                              7) +
                      std::string(60, '\0')},
    };
    for (const Case& c : cases) {
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before Load opens the file.
        std::ofstream(folder / c.name) << c.content;
        CElfSymbols elf;
        std::string error;
        EXPECT_FALSE(elf.Load(folder / c.name, &error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
    CElfSymbols elf;
    // The error argument can be left out; a missing file still just returns false.
    EXPECT_FALSE(elf.Load((folder / "missing").string()));
}

}  // namespace
}  // namespace tarvel::crashreport
