// The server's HTTPS certificate: loading or self-making it, its public-key pin and fingerprint.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

// Declared here so users of the pin function need not pull in OpenSSL or Asio's SSL headers.
struct x509_st;
namespace boost::asio::ssl {
class context;
}

namespace ambervane::http {

// The loaded TLS state, owned by the Server for its lifetime.
struct TlsSetup {
  // Server context with the one certificate chain and its key; TLS 1.2 is the lowest version.
  std::shared_ptr<boost::asio::ssl::context> context;
  // "sha256//" + base64 of the SHA-256 of the leaf's SubjectPublicKeyInfo (52 characters). Only
  // set when the server uses its own certificate; empty with an operator-configured one, which
  // agents verify the ordinary way.
  std::string pin;
  // SHA-256 of the whole DER certificate as upper-case hex pairs joined by ':' (95 characters).
  std::string fingerprint;
};

// File names of the server's own certificate, beside the database file.
inline constexpr std::string_view kOwnCertFile = "tls-cert.pem";
inline constexpr std::string_view kOwnKeyFile = "tls-key.pem";

// With cert_path or key_path set, loads those two files. Otherwise uses the server's own pair in
// data_dir, making it first when the certificate file is missing (an existing certificate is
// used as it is, even without its key — loading then fails). Errors: "create the HTTPS
// certificate: " + cause, "load the HTTPS certificate <path>: " + cause.
common::Result<TlsSetup> loadTLS(const std::string& cert_path, const std::string& key_path,
                                 const std::string& data_dir);

// The pin of a parsed certificate. It covers the public key only, so a new certificate around
// the same key keeps the pin.
std::string PublicKeyPin(const x509_st* cert);

// The fingerprint of a DER-encoded certificate.
std::string certFingerprint(std::string_view der);

// Makes a new P-256 key and a self-signed certificate for it, valid from an hour ago for ten
// calendar years, naming "localhost", the host name and every interface address. Writes the key
// (SEC 1 PEM, mode 0600) before the certificate (mode 0644), creating missing directories (0755).
common::Status makeSelfSigned(const std::string& cert_path, const std::string& key_path);

// The directory that holds the database file: where the server's own certificate lives.
std::string dataDirOf(const std::string& db_path);

// For the cert-info command: the fingerprint of the certificate the server would serve (making
// its own one if needed), or empty text with plain HTTP.
common::Result<std::string> CertInfo(bool plain_http, const std::string& tls_cert,
                                     const std::string& tls_key, const std::string& db_path);

}  // namespace ambervane::http
