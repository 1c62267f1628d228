/*
 * Prepares the server's TLS context from a certificate and key named by the caller, or else from a
 * self-signed pair kept in the data directory and made when its certificate file is missing.
 * loadTLS picks the source, makeSelfSigned builds a pair in memory and writes it out, and loadPair
 * reads either kind back from disk, so both get the same protocol settings. Failures come back as
 * values: OpenSSL's error queue and errno are turned into error text close to the failing call.
 * CertInfo goes through the same loading to get the fingerprint, so it too can create the files.
 */
#include "server/http/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <vector>

#include "common/crypto.h"

namespace ambervane::http {
namespace {

namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;

// Makes a unique_ptr deleter from an OpenSSL free function. The function is a template argument,
// so the deleter itself stores nothing.
template <auto FreeFn>
struct OpenSslFree {
  template <class T>
  void operator()(T* p) const {
    FreeFn(p);
  }
};
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslFree<BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSslFree<X509_EXTENSION_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OpenSslFree<GENERAL_NAMES_free>>;

// Must stay a multiple of 8, because it is divided into whole bytes: 120 / 8 = 15, within the 20
// octets X.509 allows for a serial number.
constexpr int kSerialBits = 120;
constexpr int kValidYears = 10;
constexpr time_t kBackdateSeconds = 3600;  // tolerates clients whose clock runs a little behind

// "what: reason" from OpenSSL's error queue, which it also empties.
common::Error openSslError(const std::string& what) {
  std::string reason;
  // ERR_get_error removes the oldest entry first. That first entry becomes the reason; the later
  // ones are only drained, so that they cannot show up in the message of some later failure.
  while (unsigned long e = ERR_get_error()) {
    if (reason.empty()) {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      reason = buf;
    }
  }
  return common::Error(reason.empty() ? what : what + ": " + reason);
}

// Takes the errno value as an argument, so that a caller can save it before a cleanup call such as
// close overwrites it.
common::Error sysError(const std::string& what, const std::string& path, int err) {
  return common::Error(what + " " + path + ": " + std::strerror(err));
}

// ---- Inputs of the certificate from the host ----

std::string hostName() {
  // The buffer starts zeroed and its last byte is held back from gethostname, so the text stays
  // terminated even if a long name is cut off.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

bool isAscii(std::string_view s) {
  // The bytes are read as unsigned: where char is signed, 0xC3 would be negative and pass the
  // comparison. An empty string counts as ASCII, so the caller tests for emptiness itself.
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Raw 4- or 16-byte addresses of every interface, in the order the system lists them.
std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // A failure gives an empty list rather than an error; the certificate is then made with names
  // alone.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // An interface without an address has a null pointer here. Families other than IPv4 and IPv6,
    // such as link-layer entries, match neither branch below.
    if (ifa->ifa_addr == nullptr) continue;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      out.emplace_back(reinterpret_cast<const char*>(&a->sin_addr), 4);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      out.emplace_back(reinterpret_cast<const char*>(&a->sin6_addr), 16);
    }
  }
  ::freeifaddrs(list);
  return out;
}

// ---- Building the certificate ----

common::Status addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  // The certificate is passed as both issuer and subject, since it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores its own copy, so ext still frees the one made here. Position -1 appends.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return std::unexpected(openSslError(std::string("add extension ") + OBJ_nid2sn(nid)));
  }
  return {};
}

// Names are built as values rather than through OpenSSL's config syntax, so a host name is never
// parsed as configuration.
common::Status addSubjectAltNames(X509* cert, const std::string& host,
                                  const std::vector<std::string>& ips) {
  GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  // Appends one entry to names. Until the value is attached to the name, the two are freed
  // separately; both free functions accept null, so one failed allocation needs no case of its
  // own.
  auto add = [&](int type, int asn1_type, const std::string& bytes) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_STRING* value = ASN1_STRING_type_new(asn1_type);
    if (name == nullptr || value == nullptr ||
        ASN1_STRING_set(value, bytes.data(), static_cast<int>(bytes.size())) != 1) {
      GENERAL_NAME_free(name);
      ASN1_STRING_free(value);
      return false;
    }
    // From here the name owns the value, so freeing the name releases both. Once pushed, the name
    // belongs to the stack.
    GENERAL_NAME_set0_value(name, type, value);
    if (sk_GENERAL_NAME_push(names.get(), name) <= 0) {
      GENERAL_NAME_free(name);
      return false;
    }
    return true;
  };
  // The null test comes first and stops the chain, so add never sees a null stack.
  bool ok = names != nullptr && add(GEN_DNS, V_ASN1_IA5STRING, "localhost");
  // A DNS name must be ASCII; a host name that is not is left out like an unreadable one.
  if (ok && !host.empty() && isAscii(host)) ok = add(GEN_DNS, V_ASN1_IA5STRING, host);
  for (const auto& ip : ips) {
    if (ok) ok = add(GEN_IPADD, V_ASN1_OCTET_STRING, ip);
  }
  // The names are encoded into the certificate, so the stack is still freed on return. The default
  // mode refuses to add the extension a second time.
  if (!ok ||
      X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return std::unexpected(openSslError("add subject alternative names"));
  }
  return {};
}

common::Status setValidity(X509* cert, time_t now) {
  std::tm until{};
  ::gmtime_r(&now, &until);
  until.tm_year += kValidYears;  // calendar years; 29 February moves to 1 March
  // timegm reads the fields as UTC, as gmtime_r wrote them, so the host's time zone does not shift
  // the end date. The years count from now, not from the backdated start.
  time_t not_after = ::timegm(&until);
  if (ASN1_TIME_set(X509_getm_notBefore(cert), now - kBackdateSeconds) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert), not_after) == nullptr) {
    return std::unexpected(openSslError("set validity"));
  }
  return {};
}

common::Status setSerialAndNames(X509* cert) {
  // BN_bin2bn reads the bytes as an unsigned number, so the serial is never negative.
  std::string random = common::RandomBytes(kSerialBits / 8);
  BignumPtr serial(BN_bin2bn(reinterpret_cast<const unsigned char*>(random.data()),
                             static_cast<int>(random.size()), nullptr));
  // Points into the certificate, which keeps ownership: entries added through it change the
  // subject directly.
  X509_NAME* name = X509_get_subject_name(cert);
  auto entry = [&](const char* field, const char* value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value), -1, -1,
                                      0) == 1;
  };
  // The order matters: the issuer is copied from the subject, so both name entries must be in
  // place first. Equal names mark the certificate as self-issued.
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr ||
      X509_set_version(cert, X509_VERSION_3) != 1 || !entry("O", "Ambervane") ||
      !entry("CN", "Ambervane server") || X509_set_issuer_name(cert, name) != 1) {
    return std::unexpected(openSslError("fill certificate"));
  }
  return {};
}

common::Result<X509Ptr> selfSignedCertificate(EVP_PKEY* key, time_t now) {
  X509Ptr cert(X509_new());
  if (!cert) return std::unexpected(openSslError("new certificate"));
  if (auto s = setSerialAndNames(cert.get()); !s) return std::unexpected(s.error());
  if (auto s = setValidity(cert.get(), now); !s) return std::unexpected(s.error());
  if (X509_set_pubkey(cert.get(), key) != 1) return std::unexpected(openSslError("set key"));
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                            std::pair{NID_key_usage, "critical,digitalSignature"},
                            std::pair{NID_ext_key_usage, "serverAuth"}}) {
    if (auto s = addExtension(cert.get(), nid, value); !s) return std::unexpected(s.error());
  }
  if (auto s = addSubjectAltNames(cert.get(), hostName(), interfaceAddresses()); !s) {
    return std::unexpected(s.error());
  }
  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it. X509_sign returns the signature's size, hence the test for a positive result.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) {
    return std::unexpected(openSslError("sign certificate"));
  }
  return cert;
}

// ---- Files ----

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to the BIO's own memory, so the text is copied out to outlive it.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// Creates dir and its missing parents with mode 0755 (less the umask).
common::Status mkdirAll(const fs::path& dir) {
  fs::path partial;
  // Grows the path one part at a time: for /var/lib/app it tries /, /var, /var/lib and
  // /var/lib/app.
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) == 0) continue;
    int err = errno;
    // Existing directories (the root, parents we may not write to) are fine as they are.
    struct stat st {};
    // stat follows symbolic links, so a link to a directory is accepted too.
    if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST here means that something other than a directory has the name, which ENOTDIR tells
    // the reader more clearly.
    return std::unexpected(sysError("mkdir", partial.string(), err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

// Writes the file with exactly `mode`: a file left from an earlier certificate keeps its old mode
// on open, and the mode is set before any byte is written so a key is never readable by others.
common::Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(sysError("open", path, errno));
  auto fail = [&](const char* what) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(sysError(what, path, err));
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    // write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close. This does not go through fail, which
  // would close the descriptor again.
  if (::close(fd) != 0) return std::unexpected(sysError("close", path, errno));
  return {};
}

// ---- Loading ----

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

common::Result<TlsSetup> loadPair(const std::string& cert_path, const std::string& key_path) {
  auto fail = [&](const std::string& cause) {
    return common::Fail("load the HTTPS certificate " + cert_path + ": " + cause);
  };
  TlsSetup setup;
  // The context's constructor reports failure by throwing, while the two load calls use ec; both
  // end in the same message.
  try {
    setup.context = std::make_shared<ssl::context>(ssl::context::tls_server);
    boost::system::error_code ec;
    setup.context->use_certificate_chain_file(cert_path, ec);
    // Skipped after a certificate error, so ec keeps the first cause. With the certificate loaded
    // first, OpenSSL can reject a key that does not belong to it.
    if (!ec) setup.context->use_private_key_file(key_path, ssl::context::pem, ec);
    if (ec) return fail(ec.message());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  SSL_CTX* ctx = setup.context->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return std::unexpected(openSslError("set the lowest TLS version"));
  }
  // TLS 1.2 offers only forward-secret AEAD suites, as the usual "intermediate" server profiles
  // do; CBC suites with SHA-1 MACs are refused. TLS 1.3's own suites stay as OpenSSL has them.
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
    return std::unexpected(openSslError("set the TLS 1.2 cipher suites"));
  }
  // Idle keep-alive agents are the common case: give their read and write buffers back
  // between requests instead of holding some 34 KiB per connection.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // Borrowed from the context, so it is not freed here.
  X509* leaf = SSL_CTX_get0_certificate(ctx);
  unsigned char* der = nullptr;
  // With a null der, i2d_X509 allocates the output itself, so it must be released with
  // OPENSSL_free, after the fingerprint has been taken from it.
  int n = leaf == nullptr ? -1 : i2d_X509(leaf, &der);
  if (n <= 0) return std::unexpected(openSslError("parse the HTTPS certificate"));
  setup.fingerprint = certFingerprint(std::string_view(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  return setup;
}

}  // namespace

common::Result<TlsSetup> loadTLS(const std::string& cert_path, const std::string& key_path,
                                 const std::string& data_dir) {
  // One path alone is enough to choose the caller's pair: a certificate without a key fails in
  // loadPair rather than falling back to the self-signed one.
  if (!cert_path.empty() || !key_path.empty()) return loadPair(cert_path, key_path);

  std::string cert = (fs::path(data_dir) / kOwnCertFile).string();
  std::string key = (fs::path(data_dir) / kOwnKeyFile).string();
  struct stat st {};
  // Only a missing certificate file leads to a new pair, so an existing one keeps its fingerprint
  // across restarts. Other stat errors are left for loadPair to report.
  if (::stat(cert.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto made = makeSelfSigned(cert, key); !made) {
      return common::Wrap("create the HTTPS certificate", made.error());
    }
  }
  auto setup = loadPair(cert, key);
  // Set only for the server's own certificate; for a pair named by the caller the pin is left as
  // TlsSetup initialises it.
  if (setup) setup->pin = PublicKeyPin(SSL_CTX_get0_certificate(setup->context->native_handle()));
  return setup;
}

// Hashes the encoded public key rather than the whole certificate, so a certificate reissued for
// the same key, with new dates or names, keeps its pin. An encoding failure gives an empty string.
std::string PublicKeyPin(const x509_st* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (n <= 0) return "";
  common::Sha256Digest digest =
      common::Sha256(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  return "sha256//" + common::Base64Encode(std::string_view(
                          reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string certFingerprint(std::string_view der) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : common::Sha256(der)) {
    // The colon goes before every byte but the first: 0x3F then 0xA0 gives 3F:A0, and the 32 bytes
    // of a digest give 95 characters.
    if (!out.empty()) out.push_back(':');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

common::Status makeSelfSigned(const std::string& cert_path, const std::string& key_path) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return std::unexpected(openSslError("generate key"));
  auto cert = selfSignedCertificate(key.get(), std::time(nullptr));
  if (!cert) return std::unexpected(cert.error());

  // Both files are encoded in memory before the disk is touched, so an encoding failure leaves no
  // files behind.
  BioPtr key_pem(BIO_new(BIO_s_mem()));
  BioPtr cert_pem(BIO_new(BIO_s_mem()));
  // The "traditional" form of an EC key is SEC 1: "BEGIN EC PRIVATE KEY".
  if (!key_pem || !cert_pem ||
      PEM_write_bio_PrivateKey_traditional(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1 ||
      PEM_write_bio_X509(cert_pem.get(), cert->get()) != 1) {
    return std::unexpected(openSslError("encode certificate"));
  }

  // Both parents, in case the two files were asked for in different places.
  for (const auto& file : {cert_path, key_path}) {
    fs::path dir = fs::path(file).parent_path();
    // A bare file name has no parent part; it goes in the current directory, which needs no
    // creating.
    if (dir.empty()) continue;
    if (auto s = mkdirAll(dir); !s) return s;
  }
  // The key goes first because loadTLS looks only for the certificate: if writing the key fails,
  // the certificate is still missing and the next start makes a fresh pair.
  if (auto s = writeFile(key_path, bioText(key_pem.get()), 0600); !s) return s;
  return writeFile(cert_path, bioText(cert_pem.get()), 0644);
}

std::string dataDirOf(const std::string& db_path) {
  fs::path dir = fs::path(db_path).parent_path();
  // data/app.db gives data, and a bare app.db gives a dot, the current directory.
  return dir.empty() ? "." : dir.string();
}

common::Result<std::string> CertInfo(bool plain_http, const std::string& tls_cert,
                                     const std::string& tls_key, const std::string& db_path) {
  // Plain HTTP has no certificate, so the empty string here is a success, not an error.
  if (plain_http) return std::string();
  auto setup = loadTLS(tls_cert, tls_key, dataDirOf(db_path));
  if (!setup) return std::unexpected(setup.error());
  return setup->fingerprint;
}

}  // namespace ambervane::http
