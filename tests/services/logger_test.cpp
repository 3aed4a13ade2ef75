/*
 * Checks the logger's text formatting on its own, then its two outputs: standard error when no
 * writer runs, and a file in the started folder when one does. The writer is shared by the
 * process, so the tests call Start and Stop around what they check.
 */
#include "services/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_folder.h"

namespace tarvel::services::log {
namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Logger, LevelNames) {
    const char* expected[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "ALARM", "FATAL"};
    for (int i = 0; i < 7; ++i) EXPECT_STREQ(LevelName(i), expected[i]);
    EXPECT_STREQ(LevelName(7), "");
}

TEST(Logger, CodeMessageFormat) {
    EXPECT_EQ(FormatCodeMessage(-1, "1.0.0.5"), "1.0.0.5  code:-1");
    EXPECT_EQ(FormatCodeMessage(7, ""), "  code:7");
    // The suffix "  code:1" is 8 bytes, so this message reaches 10240 and comes back empty, while
    // one byte less is returned whole.
    const std::string big(10240 - 8, 'x');  // exactly 10240 bytes with "  code:1"
    EXPECT_EQ(FormatCodeMessage(1, big), "");
    const std::string fits(10239 - 8, 'y');
    EXPECT_EQ(FormatCodeMessage(1, fits).size(), 10239u);
}

TEST(Logger, WithoutWriterLinesGoToStandardError) {
    // Stopped before the capture begins, so the line cannot go to a writer's file instead.
    Stop();
    ::testing::internal::CaptureStderr();
    WriteCode(-1, "1.0.0.5", "main_dlg.cpp", 42);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "1.0.0.5  code:-1 CMainDlg::WriteLog main_dlg.cpp:42\n");
}

TEST(Logger, WriterThreadWritesEveryLineAndFlushes) {
    const tarvel::testing::CTempFolder dir;
    Start(dir.WithoutSlash());
    const std::string big(5000, 'k');
    for (int i = 0; i < 100; ++i) TARVEL_LOG(kInfo, "line " + std::to_string(i));
    WriteCode(3, big, __FILE__, __LINE__);
    // The file is read while the writer still runs, so the lines must be there because of Flush
    // and not because of Stop.
    Flush();
    const std::string text = ReadFile(CurrentFile());
    EXPECT_NE(text.find("INFO [soui] line 0 "), std::string::npos);
    EXPECT_NE(text.find("INFO [soui] line 99 "), std::string::npos);
    EXPECT_NE(text.find("ERROR [soui] " + big + "  code:3  (CMainDlg::WriteLog"), std::string::npos);
    Stop();
    EXPECT_FALSE(Running());
}

}  // namespace
}  // namespace tarvel::services::log
