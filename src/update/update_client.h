// The self-update of the program folder from a manifest the service published: decide which files
// are out of date, download their archives into the temporary folder, unpack and verify them,
// record the set in "move.xml", move the old files aside as "_tmp" and the new ones in.
//
// A run reports through five callbacks, all called on the thread that runs it. Construction
// removes what the previous update left behind, so construct one client per program start.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "update/download.h"
#include "update/manifest.h"
#include "update/move_record.h"

namespace tarvel::update {

// Results of a run that did not fail.
inline constexpr int kResultInstalled = 0;
inline constexpr int kResultNothingToUpdate = 1;

struct UpdateCallbacks {
    std::function<void(int percent)> ProgressCallback;  // 0-100
    std::function<void(const std::string& version, const std::string& text1, const std::string& text2)>
        VersionTextCallback;
    std::function<void(const std::string& text)> StatusCallback;
    std::function<void(int show)> ShowCallback;      // 1, once, before anything is downloaded
    std::function<void(int result)> ResultCallback;  // kResultInstalled or kResultNothingToUpdate
};

class CUpdateClient : public IDownLoad {
public:
    // Program folder ending in "/" (empty: the program's own folder). Cleans up after the last
    // update. The downloads measure their time-out on clock.
    explicit CUpdateClient(const std::string& programFolder = {},
                           common::IClock& clock = common::SystemClock());
    ~CUpdateClient() override;
    CUpdateClient(const CUpdateClient&) = delete;
    CUpdateClient& operator=(const CUpdateClient&) = delete;

    void SetCallbacks(UpdateCallbacks callbacks) { callbacks_ = std::move(callbacks); }

    // One run for the manifest text, which must have come over verified HTTPS (the archives it
    // names are checked against its digests). A failing step ends the run without a result, its
    // text already reported through StatusCallback (extraction and placement only log theirs).
    void Run(const std::string& manifestText);
    // From any thread: a running Run ends soon (a download within a second; extraction and
    // verification at their end; files are never left half placed) and a later Run does nothing.
    void Stop() {
        stopped_ = true;
        cancel_ = true;
    }

    void OnDownload(const char* data, size_t size, DownloadList& list, int event) override;

    const std::string& ProgramFolder() const { return programFolder_; }

private:
    bool SelectItems();
    bool Download();
    bool Extract();
    bool Verify();
    bool Place();
    void CloseFile();

    void Status(const std::string& text);
    void Progress(int percent);

    std::string programFolder_;
    common::IClock& clock_;
    std::string tempFolder_;
    Manifest manifest_;
    std::map<std::string, std::string> localFiles_;  // digest -> relative path
    std::vector<UpdateItem> items_;
    std::vector<std::string> archives_;  // relative paths of the downloaded archives, in order
    int file_ = -1;                      // the download being written
    std::atomic<bool> cancel_{false};
    std::atomic<bool> stopped_{false};  // Stop was called: nothing more is started
    std::string lastError_;
    UpdateCallbacks callbacks_;
};

}  // namespace tarvel::update
