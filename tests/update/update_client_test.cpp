// Runs of the update client that need no service: decisions made before anything is downloaded,
// and a download that cannot connect (a closed loopback port).
#include "update/update_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/sockets.h"
#include "update_fixtures.h"
#include "update_recorder.h"

namespace tarvel::update {
namespace {

using testing::CTempFolder;
using testing::CUpdateRecorder;
using testing::Md5Of;
using testing::WriteFile;

// Builds a manifest in which every entry is marked zip="1". The values are inserted without XML
// escaping, so callers must not pass "&", "<" or quotes in them.
std::string ManifestXml(const std::string& url, const std::vector<std::pair<std::string, std::string>>& files,
                        const std::string& texts = "<text version_name=\"V1.0.0.6\"/>") {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update>\n<url>" + url + "</url>\n";
    for (const auto& [md5, path] : files) xml += "<file md5=\"" + md5 + "\" path=\"" + path + "\" zip=\"1\"/>\n";
    return xml + texts + "\n</update>\n";
}

// Gives each test a program folder with two installed files and a recorder for what the client
// reports. The recorder is shared by all Run calls of a test, so its events add up.
class UpdateClientTest : public ::testing::Test {
protected:
    // curl's global setup is done once, before any test of the suite can start a transfer.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    void SetUp() override {
        WriteFile(dir_.Path() + "tarvel", "program 1.0.0.5", 0755);
        WriteFile(dir_.Path() + "res/notes.txt", "notes 1");
    }
    // A fresh client is made for each call, and its constructor cleans up the folder before the
    // manifest is looked at. Files a test puts there must therefore survive that cleanup.
    std::vector<std::string> Run(const std::string& manifest) {
        CUpdateClient client(dir_.Path());
        client.SetCallbacks(recorder_.Callbacks());
        client.Run(manifest);
        return recorder_.Events();
    }
    CTempFolder dir_;
    CUpdateRecorder recorder_;
};

TEST_F(UpdateClientTest, EverythingInstalledMeansNothingToUpdate) {
    const auto before = testing::Snapshot(dir_.Path());
    // Digests in upper case still match; the URL is never used.
    std::string upper = Md5Of("notes 1");
    // toupper is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto events =
        Run(ManifestXml("https://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/update/",
                        {{Md5Of("program 1.0.0.5"), "tarvel.zip"}, {upper, "res\\notes.txt.zip"}},
                        "<text version_name=\"V1.0.0.6\"/><text version_name=\"one\"/>"));
    // The manifest has two texts, so the field after the last bar is empty. Result 1 comes without
    // a "show" event.
    EXPECT_EQ(events, (std::vector<std::string>{"texts:V1.0.0.6|one|", "result:1"}));
    EXPECT_EQ(testing::Snapshot(dir_.Path()), before);  // not even a temporary folder
}

TEST_F(UpdateClientTest, AnAsideCopyDoesNotCountAsInstalled) {
    // There is no "autoTemp" here, so the constructor's cleanup leaves this copy in place. Its
    // digest is the one the manifest asks for; if it counted as installed, the run would end with
    // result 1 and no download.
    WriteFile(dir_.Path() + "tarvel_tmp", "program 1.0.0.6");
    const int port = testing::FreeLoopbackPort();
    Run(ManifestXml("https://127.0.0.1:" + std::to_string(port) + "/update/",
                    {{Md5Of("program 1.0.0.6"), "tarvel.zip"}}));
    // A missing file makes the client ask for the window before the download has succeeded.
    EXPECT_EQ(recorder_.Values("show"), std::vector<std::string>{"1"});
    EXPECT_TRUE(recorder_.Values("result").empty());
    // Both passes failed to connect: the status line holds both texts, HTTPS first.
    const std::string expected = "InternetOpenUrl  error：7   tarvel.zipInternetOpenUrl  error：7   tarvel.zip";
    // 7 is curl's code for a failed connection. The text of the second pass is appended directly
    // to that of the first.
    EXPECT_EQ(recorder_.LastStatus(), expected);
    EXPECT_TRUE(recorder_.Progress().empty());
    // The installed program must be untouched when its replacement could not be fetched.
    EXPECT_EQ(testing::ReadFile(dir_.Path() + "tarvel"), "program 1.0.0.5");
}

TEST_F(UpdateClientTest, BadManifestsEndWithAStatusAndNoResult) {
    struct Case {
        std::string manifest;
        std::string status;
    };
    const std::string md5 = Md5Of("x");
    // The first two cases fail in parsing, the others in the path check. "res\\.zip" leaves no
    // file name once its last four characters are dropped, and "zip" is shorter than four
    // characters. The status quotes the path as the manifest gave it.
    const Case cases[] = {
        {"<html>Not found</html>", "Failed to parse data"},
        {"<update><url>", "Failed to parse data"},
        {ManifestXml("https://h/", {{md5, "..\\..\\evil.zip"}}), "Refused unsafe file path: ..\\..\\evil.zip"},
        {ManifestXml("https://h/", {{md5, "/usr/bin/evil.zip"}}), "Refused unsafe file path: /usr/bin/evil.zip"},
        {ManifestXml("https://h/", {{md5, "res\\.zip"}}), "Refused unsafe file path: res\\.zip"},
        {ManifestXml("https://h/", {{md5, "zip"}}), "Refused unsafe file path: zip"},
    };
    for (const Case& c : cases) {
        // Each case needs its own recorder, since the fixture's would still hold the events of the
        // case before.
        CUpdateRecorder recorder;
        CUpdateClient client(dir_.Path());
        client.SetCallbacks(recorder.Callbacks());
        // Taken after the client is constructed, so that the comparison covers Run alone and not
        // the cleanup.
        const auto before = testing::Snapshot(dir_.Path());
        client.Run(c.manifest);
        EXPECT_EQ(recorder.LastStatus(), c.status) << c.manifest;
        EXPECT_TRUE(recorder.Values("result").empty());
        EXPECT_TRUE(recorder.Values("show").empty());
        EXPECT_EQ(testing::Snapshot(dir_.Path()), before);
    }
}

TEST_F(UpdateClientTest, ALinkInPlaceOfTheTemporaryFolderIsNotUsed) {
    CTempFolder elsewhere;
    // The client has to exist before the link is made: its constructor would remove the link, and
    // Run would then find nothing in its way.
    CUpdateClient client(dir_.Path());
    client.SetCallbacks(recorder_.Callbacks());
    ASSERT_EQ(::symlink(elsewhere.Path().c_str(), (dir_.Path() + "autoTemp").c_str()), 0);
    client.Run(ManifestXml("https://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/update/",
                           {{Md5Of("program 1.0.0.6"), "tarvel.zip"}}));
    EXPECT_EQ(recorder_.LastStatus(), "create dir fail:" + std::to_string(ENOTDIR));
    // The run must not have written through the link into the other folder.
    EXPECT_TRUE(testing::Snapshot(elsewhere.Path()).empty());
}

TEST_F(UpdateClientTest, UnreadableProgramFolderFails) {
    // The folder does not exist, so the local files cannot be listed.
    CUpdateClient client(dir_.Path() + "gone/");
    client.SetCallbacks(recorder_.Callbacks());
    client.Run(ManifestXml("https://h/", {{Md5Of("x"), "a.zip"}}));
    // The texts are reported before the local files are read, so the version arrives even though
    // the run then fails. Neither "show" nor "result" follows.
    EXPECT_EQ(recorder_.Events(), (std::vector<std::string>{"texts:V1.0.0.6||", "status:Failed to get local file"}));
}

}  // namespace
}  // namespace tarvel::update
