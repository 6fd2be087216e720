/*
 * Builds a throwaway certificate chain in memory with OpenSSL and provides the means to make a
 * client trust it. The authority is made and signed with its own key first, because the server
 * certificate takes its issuer name and key identifier from it. The results leave as PEM text,
 * which a temporary file can hold while SSL_CERT_FILE points at it. OpenSSL objects are held by
 * unique_ptr, so early returns release them.
 */
#include "support/test_tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace tolvane::testing {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

bool isIpAddress(const std::string& s) {
  // Sixteen bytes hold the larger of the two results, an IPv6 address.
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

KeyPtr newKey() { return KeyPtr(EVP_EC_gen("P-256")); }

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets value refer to the certificates: "hash" is computed from the subject's public
  // key, and "keyid:always" copies the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for subjectKey with the given common name, not yet signed.
CertPtr newCert(EVP_PKEY* subjectKey, const std::string& commonName) {
  // Shared by all calls in the process, so the first authority gets 1000 and its server
  // certificate 1001; the two have the same issuer and must differ in serial.
  static std::atomic<long> serial{1000};
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Tolvane tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                             0);
  return cert;
}

std::string toPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The text belongs to the BIO and must be copied before the BIO is freed on return.
  return std::string(data, static_cast<size_t>(n));
}

std::string toPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

TestPki makeTestPki(const std::vector<std::string>& names) {
  KeyPtr caKey = newKey();
  KeyPtr serverKey = newKey();
  if (!caKey || !serverKey || names.empty()) {
    ADD_FAILURE() << "cannot make test keys";
    return {};
  }

  CertPtr ca = newCert(caKey.get(), "Tolvane Test CA");
  // Issuer equal to subject makes this a self-issued root.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  bool ok = addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") &&
            addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
            addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
            X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0;

  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (isIpAddress(n) ? "IP:" : "DNS:") + n;
  }
  CertPtr server = newCert(serverKey.get(), names.front());
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  ok = ok && addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") &&
       addExtension(server.get(), ca.get(), NID_key_usage,
                    "critical,digitalSignature,keyEncipherment") &&
       addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
       addExtension(server.get(), ca.get(), NID_subject_alt_name, san) &&
       addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") &&
       X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0;
  if (!ok) {
    ADD_FAILURE() << "cannot make test certificates";
    return {};
  }
  return TestPki{toPem(ca.get()), toPem(server.get()), toPem(serverKey.get())};
}

TempFile::TempFile(std::string_view contents, std::string_view suffix) {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string pattern = (dir / "tolvane-test-XXXXXX").string() + std::string(suffix);
  // mkstemps replaces the X's in place and needs the suffix length to find them: 4 for ".pem".
  int fd = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) {
    ADD_FAILURE() << "cannot create a temporary file";
    return;
  }
  // Set only once the file exists, so the destructor removes nothing after a failed creation.
  path_ = pattern;
  size_t done = 0;
  while (done < contents.size()) {
    // A write may take only part of the text; the loop goes on from where it stopped.
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n <= 0) {
      ADD_FAILURE() << "cannot write " << path_;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

ScopedTrustedCerts::ScopedTrustedCerts(std::string_view pem) : file(pem) {
  if (const char* old = std::getenv("SSL_CERT_FILE")) {
    hadPrevious = true;
    // Copied now, because the setenv below may invalidate the pointer from getenv.
    previous = old;
  }
  ::setenv("SSL_CERT_FILE", file.path().c_str(), 1);
}

ScopedTrustedCerts::~ScopedTrustedCerts() {
  // An unset variable is told apart from an empty one. The file member is removed after this body,
  // when the variable no longer points at it.
  if (hadPrevious) {
    ::setenv("SSL_CERT_FILE", previous.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace tolvane::testing
