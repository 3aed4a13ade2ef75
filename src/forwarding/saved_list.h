// The saved forwards of one file as the file holds them: each record's enciphered element (its
// object as the list text J writes it, values hex-XOR encoded), with the record's listen address
// and port. Adding records prepends their elements and removing drops them, so a write enciphers
// only the records that changed; the rest is one pass that joins the kept elements into J.
// Json() is byte for byte WriteForwardRecords(the records, newest first). The list holds one record
// per listen address and port, the newest: a record added for one already held replaces it
// (records without a port are all kept), as MergeForwards merges.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "forwarding/saved_forwards.h"

namespace tarvel::forwarding {

// One record's element of J: the text WriteForwardRecords writes for it inside the "data" array,
// from the line break before its "{" to its "}".
std::string ForwardElement(const ForwardRecord& record);

// Reads J when it is laid out exactly as WriteForwardRecords lays it out (a file this client
// wrote): its records, as ParseForwardRecords reads them, and each record's element as the text
// holds it, in one pass without the JSON library. False for any other text, which the JSON
// library then reads (records and elements are left empty).
bool ReadWrittenList(std::string_view json, std::vector<ForwardRecord>& records, std::vector<std::string>& elements);

class CSavedList {
public:
    // The list becomes records (newest first), the newest of each listen address and port.
    void Assign(const std::vector<ForwardRecord>& records);
    // The same with each record's element as ReadWrittenList took it from the file's text.
    void Assign(const std::vector<ForwardRecord>& records, std::vector<std::string> elements);
    // newest (newest first) go before every record already held; held records of the same listen
    // address and port go.
    void Prepend(const std::vector<ForwardRecord>& newest);
    // Drops every record whose "listenPort" is listenPort; returns how many went.
    size_t RemovePort(const std::string& listenPort);
    void Clear() { oldestFirst_.clear(); }
    size_t Size() const { return oldestFirst_.size(); }

    // J of the records, newest first.
    std::string Json() const;
    // One line listenAddr + ":" + listenPort + "\r\n" per record, newest first.
    std::string BoundPorts() const;

private:
    struct Saved {
        std::string element;
        std::string listenAddr, listenPort;
    };
    static Saved Make(const ForwardRecord& record);
    // Drops every record older than another of its listen address and port.
    void KeepNewestOfEachListen();

    std::vector<Saved> oldestFirst_;  // so that adding the newest is a push at the end
};

}  // namespace tarvel::forwarding
