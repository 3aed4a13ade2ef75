// The update client against the simulated service over real HTTPS (its CA verifies the server),
// with real ZIP packages and a real temporary program folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "api/transport.h"
#include "port_mux.h"
#include "services/encodings.h"
#include "update_site_fixture.h"
#include "update/download.h"
#include "update/move_record.h"
#include "update/update_client.h"
#include "update/update_presenter.h"
#include "update/update_fixtures.h"
#include "update/update_recorder.h"

namespace tarvel::update {
namespace {

namespace fs = std::filesystem;
using testing::CTempFolder;
using testing::CUpdateRecorder;
using testing::Exists;
using testing::MakeZip;
using testing::Md5Of;
using testing::ReadFile;
using testing::WriteFile;

// Bytes that deflate cannot shrink, so an archive is as large as its content.
std::string Noise(size_t size, uint32_t seed = 7) {
    // The same size and seed give the same bytes on each run, so archive sizes and the progress
    // values worked out from them can be repeated.
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        // Unsigned arithmetic wraps at 2^32, which serves as the modulus of this generator; a
        // signed type would make the overflow undefined.
        seed = seed * 1664525u + 1013904223u;
        // The top eight bits are taken because the low ones of such a generator repeat quickly:
        // with an odd factor and an odd addend the lowest bit just alternates, a pattern deflate
        // could shrink.
        c = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// The program folder without the temporary folder: what a failed run must leave as it was.
std::vector<std::string> Installed(const std::string& folder) {
    auto entries = testing::Snapshot(folder);
    // Matching the start of an entry drops the folder itself and what lies inside it. The rest
    // keeps its order, so two results can be compared directly.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const std::string& e) { return e.rfind("autoTemp", 0) == 0; }),
                  entries.end());
    return entries;
}

class UpdateSimTest : public testing::CUpdateSiteFixture {
protected:
    void SetUp() override {
        CUpdateSiteFixture::SetUp();
        // The site folder outlives each test, so packages left by an earlier one would still be
        // served. Its entries are removed rather than the folder itself, because the simulator was
        // started with that path.
        for (const auto& entry : fs::directory_iterator(site_)) fs::remove_all(entry.path());
        program_ = dir_.Path();
        WriteFile(program_ + "tarvel", "program 1.0.0.5", 0755);
        WriteFile(program_ + "res/notes.txt", "notes of 1.0.0.5");
        // These bytes must stay equal to the ones PublishTwoFiles digests for config.dat;
        // otherwise the client would want a third file, for which no package is published.
        WriteFile(program_ + "config.dat", "[LOGIN]\r\nH=0\r\n");
    }

    // Publishes the two packages of version 1.0.0.6 and a manifest that also lists config.dat
    // as it is installed; returns the manifest as fetched over HTTPS by the API transport.
    std::string PublishTwoFiles(const std::string& base, const std::string& notes = "notes of 1.0.0.6") {
        MakeZip(site_ + "tarvel.zip", {{"tarvel", "program 1.0.0.6", true}});
        // Only the package takes the notes argument. The manifest below lists the digest of the
        // default text, so any other text yields a package that downloads well and then fails its
        // check.
        MakeZip(site_ + "res/notes.txt.zip", {{"res/notes.txt", notes}});
        return PublishManifest(base, {{Md5Of("program 1.0.0.6"), "tarvel.zip"},
                                      {Md5Of("notes of 1.0.0.6"), "res\\notes.txt.zip"},
                                      {Md5Of("[LOGIN]\r\nH=0\r\n"), "config.dat.zip"}});
    }
    // Writes the manifest with one file element per pair of digest and package path, in the given
    // order, which is also the order of download. The digest is that of the unpacked file, not of
    // the ZIP.
    std::string PublishManifest(const std::string& base, const std::vector<std::pair<std::string, std::string>>& files) {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<update>\r\n<url>" + base + "</url>\r\n";
        for (const auto& [md5, path] : files) xml += "<file md5=\"" + md5 + "\" path=\"" + path + "\" zip=\"1\"/>\r\n";
        xml += "<text version_name=\"V1.0.0.6\"/><text version_name=\"\\u4fee\\u590d\"/>"
               "<text version_name=\"Faster start\"/>\r\n</update>\r\n";
        WriteFile(site_ + "manifest.xml", xml);
        const api::TransportResult fetched = api::PostForm(ApiUrl("/update/manifest.xml"), std::string());
        // ASSERT_TRUE cannot be used here, since it returns without a value and this function
        // returns a string. After a failed fetch the test therefore goes on with whatever text
        // came back.
        EXPECT_TRUE(fetched.ok) << fetched.text;
        return fetched.text;
    }
    // Runs one update to its end on the calling thread, so the events are complete on return. The
    // callbacks are set first because the texts and the show event come at the very start.
    // Temporary files and old copies remain afterwards; they go when the next client is
    // constructed.
    void Run(const std::string& manifest) {
        CUpdateClient client(program_);
        client.SetCallbacks(recorder_.Callbacks());
        client.Run(manifest);
    }
    std::string ApiBase() const { return "https://" + Sim().Api() + "/update/"; }

    CTempFolder dir_;
    std::string program_;
    CUpdateRecorder recorder_;
};

TEST_F(UpdateSimTest, InstallsTwoFilesOverHttps) {
    Run(PublishTwoFiles(ApiBase()));
    // Counts run to 2 although the manifest lists three files, because config.dat already has the
    // right digest. Downloads share the first 80 percent (40 for each of two files), extraction
    // leads to 90 (85, then 90), and installing takes the rest (95, then 100).
    EXPECT_EQ(recorder_.Events(), (std::vector<std::string>{
                                      "texts:V1.0.0.6|修复|Faster start",
                                      "show:1",
                                      "status:State: Querying 1/2",
                                      "status:State: Updating  1/2",
                                      "progress:40",
                                      "status:State: Querying 2/2",
                                      "status:State: Updating  2/2",
                                      "progress:80",
                                      "status:Extracting 1/2",
                                      "progress:85",
                                      "status:Extracting 2/2",
                                      "progress:90",
                                      "progress:95",
                                      "status:Verifying file...",
                                      "progress:100",
                                      "status:Verifying file...",
                                      "result:0",
                                  }));
    EXPECT_EQ(ReadFile(program_ + "tarvel"), "program 1.0.0.6");
    EXPECT_EQ(ReadFile(program_ + "tarvel_tmp"), "program 1.0.0.5");
    EXPECT_EQ(ReadFile(program_ + "res/notes.txt"), "notes of 1.0.0.6");
    EXPECT_EQ(ReadFile(program_ + "res/notes.txt_tmp"), "notes of 1.0.0.5");
    EXPECT_FALSE(Exists(program_ + "config.dat_tmp"));  // up to date: neither fetched nor moved
    struct stat st {};
    ASSERT_EQ(::stat((program_ + "tarvel").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries. The new program must be
    // executable, or the restart into it would fail.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The record names the installed files: paths lose the ".zip" of their packages but keep the
    // manifest's backslashes. config.dat is absent because it was not installed in this run.
    EXPECT_EQ(ReadFile(program_ + "move.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<update>\r\n"
              "\t<file md5=\"" + Md5Of("program 1.0.0.6") + "\" zip=\"1\" path=\"tarvel\" />\r\n"
              "\t<file md5=\"" + Md5Of("notes of 1.0.0.6") + "\" zip=\"1\" path=\"res\\notes.txt\" />\r\n"
              "</update>\r\n");
    // The packages came over HTTPS, each once, with the agent and no cache.
    const auto tarvelRequests = Requests("/update/tarvel.zip");
    // Stops the test here if the list is empty, since the next lines index its first element.
    ASSERT_EQ(tarvelRequests.size(), 1u);
    EXPECT_EQ(Header(tarvelRequests[0], "User-Agent"), "AppName");
    EXPECT_EQ(Header(tarvelRequests[0], "Cache-Control"), "no-cache");
    EXPECT_EQ(Requests("/update/res/notes.txt.zip").size(), 1u);
    EXPECT_TRUE(Requests("/update/config.dat.zip").empty());

    // The next start removes the temporary folder and the old copies.
    CUpdateClient nextStart(program_);
    // Constructing the client is enough for the clean-up; Run is not called on it.
    EXPECT_FALSE(Exists(program_ + "autoTemp"));
    EXPECT_FALSE(Exists(program_ + "tarvel_tmp"));
    EXPECT_FALSE(Exists(program_ + "res/notes.txt_tmp"));
    EXPECT_EQ(ReadFile(program_ + "tarvel"), "program 1.0.0.6");
}

TEST_F(UpdateSimTest, ANewFileInANewFolderIsInstalled) {
    MakeZip(site_ + "plugins/extra.so.zip", {{"plugins/extra.so", "extra"}});
    // The program folder has no "plugins" folder at this point, so installing has to create it.
    Run(PublishManifest(ApiBase(), {{Md5Of("extra"), "plugins\\extra.so.zip"}}));
    EXPECT_EQ(recorder_.Values("result"), std::vector<std::string>{"0"});
    EXPECT_EQ(ReadFile(program_ + "plugins/extra.so"), "extra");
    // No earlier file existed, so there was nothing to move aside.
    EXPECT_FALSE(Exists(program_ + "plugins/extra.so_tmp"));
}

TEST_F(UpdateSimTest, LargePackageReportsEachMebibyteMonotonically) {
    // Three full MiB and 4321 bytes that do not compress give an archive slightly above 3 MiB,
    // hence three full reads and a short one.
    const std::string big = Noise(3 * 1024 * 1024 + 4321);
    MakeZip(site_ + "big.bin.zip", {{"big.bin", big}});
    const auto archiveSize = fs::file_size(site_ + "big.bin.zip");
    Run(PublishManifest(ApiBase(), {{Md5Of(big), "big.bin.zip"}}));
    ASSERT_EQ(recorder_.Values("result"), std::vector<std::string>{"0"});
    EXPECT_EQ(ReadFile(program_ + "big.bin"), big);
    // One report per full read of 1 MiB, and one for the short last read.
    const size_t reads = archiveSize / kReadSize + 1;
    const std::vector<std::string> events = recorder_.Events();
    const auto updating = std::count(events.begin(), events.end(), std::string("status:State: Updating  1/1"));
    EXPECT_EQ(static_cast<size_t>(updating), reads);
    const std::vector<int> progress = recorder_.Progress();
    ASSERT_GE(progress.size(), reads);
    for (size_t i = 0; i < reads; ++i) {
        // The last read is short, so counting it as a full MiB would pass the archive size; min
        // holds the share at 1. For this archive the four values are 26, 53, 79 and 80.
        const double expected = std::min(1.0, double((i + 1) * kReadSize) / double(archiveSize)) * 80.0;
        // The cast cuts the fraction off instead of rounding: 79.8 is expected as 79.
        EXPECT_EQ(progress[i], static_cast<int>(expected)) << i;
    }
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 100);
}

// What the downloader hands its sink, for files of the edge sizes.
class CEventSink : public IDownLoad {
public:
    // Notes the event number and, for a chunk, its size, as in "102:100"; the bytes themselves are
    // ignored. The content length is taken at each event, so the last entry shows what the list
    // held when the file ended.
    void OnDownload(const char*, size_t size, DownloadList& list, int event) override {
        events.push_back(std::to_string(event) + (event == kFileChunk ? ":" + std::to_string(size) : ""));
        lengths.push_back(list.files[list.index].contentLength);
    }
    std::vector<std::string> events;
    std::vector<int64_t> lengths;
};

TEST_F(UpdateSimTest, ReadsOfExactSizesEndWithAnEmptyRead) {
    struct Case {
        size_t size;
        std::vector<std::string> events;
    };
    // A read below 1 MiB marks the end of the file. When the size is an exact multiple, the last
    // full read cannot show that, so one more read returns 0 bytes: 1048576 gives 102:1048576 and
    // 102:0, while 1048577 ends with 102:1. An empty file still gets one chunk event, of size 0.
    const Case cases[] = {
        {0, {"101", "102:0", "103"}},
        {100, {"101", "102:100", "103"}},
        {kReadSize, {"101", "102:1048576", "102:0", "103"}},
        {kReadSize + 1, {"101", "102:1048576", "102:1", "103"}},
        {2 * kReadSize, {"101", "102:1048576", "102:1048576", "102:0", "103"}},
    };
    for (const Case& c : cases) {
        WriteFile(site_ + "file.bin", std::string(c.size, 'q'));
        DownloadList list;
        list.baseUrl = ApiBase();
        list.files.push_back({"file.bin"});
        // A fresh sink for each size keeps the events of the previous case out of the comparison.
        CEventSink sink;
        const std::atomic<bool> cancel{false};
        EXPECT_TRUE(DownloadFiles(list, sink, &cancel)) << list.error;
        EXPECT_EQ(sink.events, c.events) << c.size;
        EXPECT_EQ(sink.lengths.back(), static_cast<int64_t>(c.size));
        EXPECT_EQ(list.error, "");
    }
}

TEST_F(UpdateSimTest, HttpsNotFoundStartsAPlainHttpPassFromTheFirstFile) {
    // The manifest holds a single base address, and the second pass uses the same port with plain
    // HTTP. The mux accepts both kinds on one port and counts them separately.
    testing::CPortMux mux(Sim().Port("api"), Sim().Port("origin"));
    ASSERT_NE(mux.Port(), 0);
    const std::string manifest = PublishTwoFiles("https://127.0.0.1:" + std::to_string(mux.Port()) + "/update/");
    Json::Value notFound;
    notFound["path"] = "/update/res/notes.txt.zip";
    notFound["status"] = 404;
    Next(notFound);
    Run(manifest);
    EXPECT_EQ(recorder_.Values("result"), std::vector<std::string>{"0"});
    // The file answered with 404 adds no "Querying 2/2" in the first pass. The second pass starts
    // again at file 1, though that one had already arrived.
    EXPECT_EQ(recorder_.Values("status"),
              (std::vector<std::string>{"State: Querying 1/2", "State: Updating  1/2",  // HTTPS, then 404
                                        "State: Querying 1/2", "State: Updating  1/2",  // plain HTTP again
                                        "State: Querying 2/2", "State: Updating  2/2", "Extracting 1/2",
                                        "Extracting 2/2", "Verifying file...", "Verifying file..."}));
    // Two files were asked for in each pass, and each request took its own connection.
    EXPECT_EQ(mux.TlsConnections(), 2);
    EXPECT_EQ(mux.PlainConnections(), 2);
    const auto https = Requests("/update/res/notes.txt.zip");
    // The plain request for the same file went to the other server and is not in this list.
    ASSERT_EQ(https.size(), 1u);
    EXPECT_EQ(https[0]["status"].asInt(), 404);
    EXPECT_EQ(ReadFile(program_ + "res/notes.txt"), "notes of 1.0.0.6");
    EXPECT_EQ(ReadFile(program_ + "tarvel"), "program 1.0.0.6");
}

TEST_F(UpdateSimTest, BothPassesFailingShowsBothTextsAndChangesNothing) {
    testing::CPortMux mux(Sim().Port("api"), Sim().Port("origin"));
    const std::string manifest = PublishTwoFiles("https://127.0.0.1:" + std::to_string(mux.Port()) + "/update/");
    // Removed only after publishing, so the manifest still lists the file and its digest.
    fs::remove(site_ + "res/notes.txt.zip");  // gone from both servers
    const auto before = Installed(program_);
    Run(manifest);
    // The texts of the two passes are joined without a separator, so the same message appears
    // twice in a row.
    EXPECT_EQ(recorder_.LastStatus(), "states ：404   res\\notes.txt.zipstates ：404   res\\notes.txt.zip");
    EXPECT_TRUE(recorder_.Values("result").empty());
    EXPECT_EQ(Installed(program_), before);
    EXPECT_FALSE(Exists(program_ + "move.xml"));
}

TEST_F(UpdateSimTest, DigestMismatchStopsBeforeTheProgramFolderChanges) {
    const auto before = Installed(program_);
    // The program's own package is intact, yet it must not be installed either: the digests of all
    // files are checked before the first one is moved.
    Run(PublishTwoFiles(ApiBase(), "notes tampered on the way"));
    EXPECT_EQ(recorder_.LastStatus(), "res\\notes.txt Md5 file verification error");
    EXPECT_TRUE(recorder_.Values("result").empty());
    EXPECT_EQ(Installed(program_), before);
    EXPECT_FALSE(Exists(program_ + "move.xml"));
    // What was downloaded waits in the temporary folder until the next start.
    EXPECT_TRUE(Exists(program_ + "autoTemp/tarvel.zip"));
    CUpdateClient nextStart(program_);
    EXPECT_FALSE(Exists(program_ + "autoTemp"));
    EXPECT_EQ(Installed(program_), before);
}

TEST_F(UpdateSimTest, PackageItemLeavingTheFolderIsRefused) {
    // The path ends in a slash, so the first parent_path only strips that and the second reaches
    // the enclosing folder: "/tmp/a/" becomes "/tmp/a", then "/tmp".
    const auto outside = fs::path(program_).parent_path().parent_path() / "x";
    // The bad item comes second, after a valid one, so the test can tell whether names are checked
    // before anything is unpacked.
    MakeZip(site_ + "tarvel.zip", {{"tarvel", "program 1.0.0.6", true}, {"../x", "escaped"}});
    const auto before = Installed(program_);
    Run(PublishManifest(ApiBase(), {{Md5Of("program 1.0.0.6"), "tarvel.zip"}}));
    EXPECT_EQ(recorder_.LastStatus(), "Refused unsafe zip item: ../x");
    EXPECT_TRUE(recorder_.Values("result").empty());
    EXPECT_EQ(Installed(program_), before);
    // "../x" leads here when resolved from the temporary folder, and to the outside path when
    // resolved from the program folder; both are checked.
    EXPECT_FALSE(Exists(program_ + "x"));
    EXPECT_FALSE(Exists(outside.string()));
    EXPECT_FALSE(Exists(program_ + "autoTemp/tarvel"));  // nothing of the archive was written
}

TEST_F(UpdateSimTest, ServerCertificateIsVerified) {
    // Publishing fetches the manifest over HTTPS itself, so it has to happen while the CA is still
    // set.
    const std::string manifest = PublishTwoFiles(ApiBase());
    ::unsetenv("TARVEL_CA_FILE");  // the simulator's CA is not among the system's
    Run(manifest);
    // The environment belongs to the whole process, so the simulator's settings are put back
    // before the checks and before other tests run.
    UseSim();
    // Only the start is compared, because the text of the second pass follows directly after it.
    EXPECT_EQ(recorder_.LastStatus().rfind("InternetOpenUrl  error：60   tarvel.zip", 0), 0u) << recorder_.LastStatus();
    // The connection was given up during the handshake, so no request for the package reached the
    // server.
    EXPECT_TRUE(Requests("/update/tarvel.zip").empty());
    EXPECT_EQ(ReadFile(program_ + "tarvel"), "program 1.0.0.5");
}

TEST_F(UpdateSimTest, PresenterRunsTheUpdateAndHandsTheResultToTheOwner) {
    const std::string manifest = PublishTwoFiles(ApiBase());
    CUpdatePresenter presenter(program_);
    std::vector<int> sent;
    int owner = -1;
    // A stand-in window that handles each message at once on the sending thread.
    struct CView : IUpdateView {
        std::vector<std::string> lines;
        void SetVersionTexts(const std::wstring& v, const std::wstring&, const std::wstring&) override {
            lines.push_back("version " + services::WideToUtf8(v));
        }
        void SetStatusText(const std::wstring& t) override { lines.push_back(services::WideToUtf8(t)); }
        void ShowWindow() override { lines.push_back("shown"); }
        void SetProgress(int p) override { lines.push_back(std::to_string(p) + "%"); }
    } view;
    // Both callbacks must be in place before StartUpdate. The message callback fills the two lists
    // without a lock, so the test reads them only after WaitUntilFinished has returned.
    presenter.SetSendMessage([&](int m) {
        sent.push_back(m);
        presenter.HandleMessage(m, view);
    });
    presenter.SetOwnerCallback([&](int v) { owner = v; });
    ASSERT_TRUE(presenter.StartUpdate(manifest));
    ASSERT_TRUE(presenter.WaitUntilFinished(std::chrono::seconds(60)));
    EXPECT_EQ(owner, kOwnerInstalled);
    EXPECT_EQ(view.lines.front(), "version V1.0.0.6");
    EXPECT_EQ(view.lines[1], "shown");
    // Progress reaches 100 before the last status text, and the result message adds no line to the
    // view.
    EXPECT_EQ(view.lines.back(), "Verifying file...");
    EXPECT_EQ(sent.back(), vocabulary::Number(vocabulary::WindowMessage::kUpdateResult));
    EXPECT_EQ(presenter.Progress(), 100);
    EXPECT_EQ(ReadFile(program_ + "tarvel"), "program 1.0.0.6");
}

}  // namespace
}  // namespace tarvel::update
