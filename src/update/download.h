// Downloading the files of an update over HTTP(S) with libcurl, one easy handle per file (the API
// transport's lock is not taken: a download must not hold up the service requests).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/clock.h"

namespace tarvel::update {

struct DownloadFile {
    std::string path;           // relative path on the server, as published (backslash-separated)
    bool done = false;
    int64_t contentLength = 0;  // from the server's answer
    int64_t received = 0;       // bytes handed over so far in this pass
};

struct DownloadList {
    std::string baseUrl;
    size_t index = 0;    // the file the current events are about
    std::string error;   // every failure text of the run, appended, never cleared
    std::vector<DownloadFile> files;
};

// Events of one file: it starts, a chunk arrived, it is complete, reading failed.
enum DownloadEvent { kFileStarted = 101, kFileChunk = 102, kFileComplete = 103, kFileReadError = 104 };

// Receives the events of the downloader, for the file list.files[list.index].
class IDownLoad {
public:
    virtual ~IDownLoad() = default;
    virtual void OnDownload(const char* data, size_t size, DownloadList& list, int event) = 0;
};

// Chunks are handed over in reads of this size (a shorter one ends the file), from one buffer per
// file, so memory does not grow with the file.
inline constexpr size_t kReadSize = 1048576;

// Downloads every file of the list in order to sink. A file that cannot be opened, whose status or
// length cannot be had, or whose status is not 200 stops the pass, and a second pass starts from
// the first file with "https://" replaced by "http://" (the archives are checked against the
// manifest's digests afterwards). A failing read ends only that file; a file of which no byte
// arrived for 60 s on clock has failed to read (curl's time-out code). True when a pass completed
// and *cancel is clear; the sink (or another thread) sets *cancel to give up: the pass then stops at
// once, within a second while no byte arrives.
bool DownloadFiles(DownloadList& list, IDownLoad& sink, const std::atomic<bool>* cancel,
                   common::IClock& clock = common::SystemClock());

// Base URL + relative path with "\" as "/" and bytes that a URL cannot hold percent-encoded.
std::string FileUrl(const std::string& baseUrl, const std::string& relativePath);

}  // namespace tarvel::update
