// The small text helpers, the own-folder lookup and the record of swallowed exceptions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

#include "common/local_api_key.h"
#include "common/module_folder.h"
#include "common/swallowed.h"
#include "common/text.h"
#include "stderr_capture.h"

namespace tarvel::common {
namespace {

TEST(CommonText, TrimLowerAndCompare) {
    EXPECT_EQ(TrimBlanks(" \t a b \t "), "a b");
    EXPECT_EQ(TrimBlanks("\r a \n"), "\r a \n");  // only space and tab
    EXPECT_EQ(Trim("\r\n\v\f a b \t\r\n"), "a b");
    EXPECT_EQ(Trim("   "), "");
    EXPECT_EQ(TrimSet(" a \r", kBlanks, " \r"), "a");
    EXPECT_EQ(Lower("AbC-\xC3\x84z"), "abc-\xC3\x84z");  // bytes beyond ASCII stay
    EXPECT_TRUE(IEquals("Content-Length", "content-LENGTH"));
    EXPECT_FALSE(IEquals("abc", "abd"));
    EXPECT_FALSE(IEquals("abc", "ab"));
}

TEST(CommonText, PercentDecode) {
    const std::pair<std::string, std::string> cases[] = {
        {"New+York", "New York"}, {"13.158.%2A", "13.158.*"}, {"%e4%B8%AD", "\xE4\xB8\xAD"},
        {"%", "%"},               {"%4", "%4"},               {"%zz1", "%zz1"},
        {"a%41", "aA"},           {"%00x", std::string("\0x", 2)}, {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(PercentDecode(in), out) << in;
}

TEST(CommonFolder, FolderOfTheCallingProgramAndFileHead) {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    const std::string path(exe, size_t(n));
    // The loader names the program as it was started (maybe relative): the same folder either way.
    const std::string folder = ModuleFolder(reinterpret_cast<const void*>(&ModuleFolder));
    EXPECT_EQ(folder.back(), '/');
    EXPECT_TRUE(std::filesystem::equivalent(folder, path.substr(0, path.rfind('/') + 1))) << folder;

    char file[] = "/tmp/tarvel-common-XXXXXX";
    const int fd = ::mkstemp(file);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "0123456789", 10), 10);
    ::close(fd);
    EXPECT_EQ(ReadFileHead(file, 4), "0123");
    EXPECT_EQ(ReadFileHead(file), "0123456789");
    ::unlink(file);
    EXPECT_EQ(ReadFileHead(file), "");
}

TEST(CommonSwallowed, EachCaughtExceptionIsOneLineAndCounted) {
    const uint64_t before = SwallowedExceptions();
    const std::string err = testing::CaptureStderr([] {
        try {
            throw std::runtime_error("bad\nthing");
        } catch (...) {
            RecordSwallowedException("the test loop");
        }
        try {
            throw 7;
        } catch (...) {
            RecordSwallowedException("the test loop");
        }
    });
    EXPECT_EQ(err, "tarvel: exception in the test loop: bad thing\n"
                   "tarvel: exception in the test loop: unknown exception\n");
    EXPECT_EQ(SwallowedExceptions(), before + 2);
}

// The local API's request key: the values the client passes stand alone while none before them is
// missing; after a gap, and for the fields it does not pass, they carry their names, so requests
// that differ only in which field holds a value never share a key.
TEST(LocalApiKey, NamesTheFieldsWhereRequestsWouldCollide) {
    struct Case {
        LocalApiArgs args;
        const char* key;
    };
    const Case cases[] = {
        {{"1", "", "US", "", "", "", ""}, "1|US"},
        {{"1", "US", "", "", "", "", ""}, "1|zip=US"},
        {{"3", "", "US", "", "", "1.2.*", "txt"}, "3|US|1.2.*|txt"},
        {{"3", "", "US", "", "", "", "txt"}, "3|US|type=txt"},
        {{"1", "", "", "", "", "US", ""}, "1|ip=US"},
        {{"1", "", "txt", "", "", "", ""}, "1|txt"},
        {{"1", "", "", "", "", "", "txt"}, "1|type=txt"},
        {{"2", "", "US", "CA", "LA", "", ""}, "2|US|state=CA|city=LA"},
        {{"1", "", "U|S=", "", "", "", "%"}, "1|U%7CS%3D|type=%25"},
        {{"4", "", "", "", "", "", ""}, "4"},
    };
    std::set<std::string> keys;
    for (const Case& c : cases) {
        EXPECT_EQ(LocalApiKey(c.args), c.key);
        keys.insert(LocalApiKey(c.args));
    }
    EXPECT_EQ(keys.size(), std::size(cases));
}

}  // namespace
}  // namespace tarvel::common
