#pragma once
// Certificates made at run time for loopback TLS servers in tests: a fresh
// certificate authority and a server certificate signed by it. A test trusts
// the authority by pointing SSL_CERT_FILE at a file holding its PEM text.

#include <string>
#include <string_view>
#include <vector>

namespace tolvane::testing {

struct TestPki {
  std::string caCertPem;      // the authority's certificate
  std::string serverCertPem;  // signed by the authority
  std::string serverKeyPem;   // the server certificate's private key
};

// A new authority and a server certificate for the given names, valid from
// an hour ago for a day. Names that are IP addresses become IP entries of the
// subject alternative name, others DNS entries; the first is also the common
// name. A failure is reported to GoogleTest and gives empty texts.
TestPki makeTestPki(const std::vector<std::string>& names = {"127.0.0.1", "localhost"});

// A file in the temporary directory holding the given text; removed when the
// object goes.
class TempFile {
 public:
  explicit TempFile(std::string_view contents, std::string_view suffix = ".pem");
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Points SSL_CERT_FILE at a PEM file holding the given certificates for the
// object's lifetime, then restores the previous value. Only one at a time,
// and not while another thread reads the environment.
class ScopedTrustedCerts {
 public:
  explicit ScopedTrustedCerts(std::string_view pem);
  ~ScopedTrustedCerts();
  ScopedTrustedCerts(const ScopedTrustedCerts&) = delete;
  ScopedTrustedCerts& operator=(const ScopedTrustedCerts&) = delete;

 private:
  TempFile file;
  bool hadPrevious = false;
  std::string previous;
};

}  // namespace tolvane::testing
