// The simulator's TLS material: a CA and a server certificate for "localhost" and 127.0.0.1,
// made with EC P-256 keys when the folder holds none, taken as they are otherwise.
#pragma once

#include <string>

namespace tarvel::sim {

struct CertFiles {
    std::string ca;          // dir/ca.pem
    std::string cert;        // dir/server.pem
    std::string key;         // dir/server.key
    bool made = false;       // true when this run wrote them
};

// Takes ca.pem, server.pem and server.key from dir when all three exist; otherwise makes all
// three (the folder is created when missing; the key files are 0600).
bool EnsureCertificates(const std::string& dir, CertFiles* files, std::string* error);

}  // namespace tarvel::sim
