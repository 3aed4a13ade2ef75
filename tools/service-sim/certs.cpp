/*
 * Provides a test CA and a localhost server certificate as PEM files in one folder, made on first
 * use and reused later. EnsureCertificates sets the paths, takes the folder's lock and, unless the
 * three files are readable, has MakeCertificates create them together. There MakeCert first issues
 * the CA to itself and then the server certificate with the CA's key. A failed step ends in a
 * false result and a message in *error.
 */
#include "certs.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace tarvel::sim {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
    void operator()(X509* p) const { X509_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

std::string OpenSslError(const std::string& what) {
    // Takes the oldest error from OpenSSL's queue; when the queue is empty, the result is just the
    // text in what.
    const unsigned long code = ERR_get_error();
    char text[256] = {0};
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    return what + (code ? std::string(": ") + text : std::string());
}

bool FileExists(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// cert must already have its public key, and for the authority key id the issuer must already have
// its subject key id, since "hash" and "keyid:always" are worked out from them through ctx.
// X509_add_ext stores a copy, so ext is freed here either way.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

KeyPtr MakeKey() { return KeyPtr(EVP_EC_gen("P-256")); }

// A certificate for key, issued by issuer (itself when issuer is null), valid from yesterday
// for two years.
CertPtr MakeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                 bool isCa) {
    CertPtr cert(X509_new());
    if (!cert) return nullptr;
    // The field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial_bytes[16];
    if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return nullptr;
    // BN_bin2bn reads the first byte as the highest, so this keeps the serial below 2^127 and its
    // DER value within 16 bytes; a first byte of 0xFF becomes 0x7F.
    serial_bytes[0] &= 0x7F;
    BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
    ASN1_INTEGER* asn_serial = serial ? BN_to_ASN1_INTEGER(serial, nullptr) : nullptr;
    BN_free(serial);
    if (!asn_serial) return nullptr;
    X509_set_serialNumber(cert.get(), asn_serial);
    ASN1_INTEGER_free(asn_serial);
    // Starting a day back lets clients whose clock runs somewhat behind accept the certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 365 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);

    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Tarvel test service"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    // Must follow the subject entries above: for the CA, signer is the certificate itself, and its
    // finished subject is copied as the issuer.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

    bool ok = AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (isCa) {
        ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        ok = ok && AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok && AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        ok = ok && AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        ok = ok && AddExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    }
    if (!ok) return nullptr;
    // The signature covers the fields and extensions set above, so signing comes last.
    if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) return nullptr;
    return cert;
}

// Writes cert when one is given, and key otherwise.
bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key, std::string* error) {
    const mode_t old_mask = umask(077);  // key files readable by the owner only
    FILE* file = std::fopen(path.c_str(), "w");
    // The mask belongs to the whole process, so it is put back as soon as the file has been
    // opened.
    umask(old_mask);
    if (!file) {
        *error = "cannot write " + path;
        return false;
    }
    const bool ok = cert ? PEM_write_X509(file, cert) == 1
                         : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Buffered data may be written only on closing, so a full disk can show up here first.
    const bool closed = std::fclose(file) == 0;
    if (!ok || !closed) {
        *error = OpenSslError("cannot write " + path);
        return false;
    }
    return true;
}

// Holds an exclusive lock on dir/.lock while it lives, so that two simulators started at once
// on one folder do not mix their certificates.
class CDirLock {
public:
    // flock waits while another process holds the lock. O_CLOEXEC keeps the descriptor, and the
    // lock with it, from passing to a program started by exec.
    explicit CDirLock(const std::string& dir) : fd_(open((dir + "/.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~CDirLock() {
        if (fd_ >= 0) close(fd_);  // releases the lock
    }
    // A copy would close the same descriptor a second time and could drop the lock early.
    CDirLock(const CDirLock&) = delete;
    CDirLock& operator=(const CDirLock&) = delete;

private:
    int fd_;
};

// The CA's key is not written to any file and is gone after this function, so a lost server
// certificate cannot be reissued under the same CA; that is why the files are made anew together.
bool MakeCertificates(const CertFiles* files, std::string* error) {
    KeyPtr ca_key = MakeKey();
    KeyPtr server_key = MakeKey();
    if (!ca_key || !server_key) {
        *error = OpenSslError("cannot make a P-256 key");
        return false;
    }
    CertPtr ca = MakeCert(ca_key.get(), "Tarvel test CA", nullptr, nullptr, true);
    if (!ca) {
        *error = OpenSslError("cannot make the CA certificate");
        return false;
    }
    CertPtr server = MakeCert(server_key.get(), "localhost", ca.get(), ca_key.get(), false);
    if (!server) {
        *error = OpenSslError("cannot make the server certificate");
        return false;
    }
    // The server file holds the chain: server certificate, then the CA.
    if (!WritePem(files->ca, ca.get(), nullptr, error) ||
        !WritePem(files->key, nullptr, server_key.get(), error)) {
        return false;
    }
    FILE* chain = std::fopen(files->cert.c_str(), "w");
    if (!chain || PEM_write_X509(chain, server.get()) != 1 || PEM_write_X509(chain, ca.get()) != 1) {
        if (chain) std::fclose(chain);
        *error = OpenSslError("cannot write " + files->cert);
        return false;
    }
    if (std::fclose(chain) != 0) {
        *error = "cannot write " + files->cert;
        return false;
    }
    return true;
}

}  // namespace

bool EnsureCertificates(const std::string& dir, CertFiles* files, std::string* error) {
    files->ca = dir + "/ca.pem";
    files->cert = dir + "/server.pem";
    files->key = dir + "/server.key";
    files->made = false;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot create " + dir;
        return false;
    }
    CDirLock lock(dir);
    // Checked under the lock: a second simulator that had to wait finds the finished files and
    // returns with made still false.
    if (FileExists(files->ca) && FileExists(files->cert) && FileExists(files->key)) return true;
    if (!MakeCertificates(files, error)) return false;
    files->made = true;
    return true;
}

}  // namespace tarvel::sim
