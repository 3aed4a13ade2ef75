// The saved forwards of one file as the file holds them: the list text J itself, with where each
// record's enciphered element (its object as J writes it, values hex-XOR encoded) lies in it and
// the record's listen address and port. Adding records prepends their elements and removing drops
// them, so a change enciphers only the records that changed; the rest is one pass that copies the
// kept elements into the new J. Json() is byte for byte WriteForwardRecords(the records, newest
// first), and the text is shared with whoever publishes it rather than copied: with thousands of
// saved records it is the largest thing a bound port costs. The list holds one record per listen
// address and port, the newest: a record added for one already held replaces it (records without
// a port are all kept), as MergeForwards merges.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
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

// A list text J as it is handed around: never changed once made, so readers share it.
using ListText = std::shared_ptr<const std::string>;

class CSavedList {
public:
    CSavedList();
    // The list becomes records (newest first), the newest of each listen address and port.
    void Assign(const std::vector<ForwardRecord>& records);
    // The same with each record's element as ReadWrittenList took it from the file's text.
    void Assign(const std::vector<ForwardRecord>& records, std::vector<std::string> elements);
    // newest (newest first) go before every record already held; held records of the same listen
    // address and port go.
    void Prepend(const std::vector<ForwardRecord>& newest);
    // Drops every record whose "listenPort" is listenPort; returns how many went.
    size_t RemovePort(const std::string& listenPort);
    void Clear();
    size_t Size() const { return oldestFirst_.size(); }

    // J of the records, newest first. A change makes a new text; one handed out stays as it was.
    ListText Json() const { return json_; }
    // One line listenAddr + ":" + listenPort + "\r\n" per record, newest first.
    std::string BoundPorts() const;

private:
    struct Saved {
        size_t at = 0, size = 0;  // the element's place in json_
        std::string listenAddr, listenPort;
    };
    // A record's element before it has a place in a text.
    struct Fresh {
        std::string element;
        std::string listenAddr, listenPort;
    };
    static Fresh Make(const ForwardRecord& record);
    // The new J: fresh (newest first) before the held records that keep says stay, each listen
    // address and port once (the newest).
    void Rebuild(std::vector<Fresh> fresh, const std::function<bool(const Saved&)>& keep);

    std::vector<Saved> oldestFirst_;  // in the order of json_ reversed: the newest is the last
    ListText json_;
};

}  // namespace tarvel::forwarding
