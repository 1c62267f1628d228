// The server's certificate files, pin and fingerprint, checked against the openssl tool.
#include "server/http/tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <array>
#include <boost/asio/ssl/context.hpp>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace ambervane::http {
namespace {

namespace fs = std::filesystem;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

X509Ptr ParseCert(const fs::path& p) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(p.c_str(), "r"), &std::fclose);
  if (!f) return nullptr;
  return X509Ptr(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
}

// Output of a shell pipeline of the openssl tool; the paths are the test's own temp files.
std::string Shell(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(command.c_str(), "r"), &::pclose);
  std::string out;
  std::array<char, 512> buf;
  while (p && std::fgets(buf.data(), buf.size(), p.get()) != nullptr) out += buf.data();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tls_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    data_ = dir_ / "var" / "data";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Cert() const { return data_ / "tls-cert.pem"; }
  fs::path Key() const { return data_ / "tls-key.pem"; }

  TlsSetup MustLoad(const std::string& cert = "", const std::string& key = "") {
    auto setup = loadTLS(cert, key, data_.string());
    EXPECT_TRUE(setup.has_value()) << setup.error().message();
    return setup.value_or(TlsSetup{});
  }

  fs::path dir_;
  fs::path data_;
};

TEST_F(TlsTest, FreshDataDirectoryGetsKeyAndCertificateWithTheirModes) {
  mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  TlsSetup setup = MustLoad();

  EXPECT_EQ(Mode(Key()), 0600u);
  EXPECT_EQ(Mode(Cert()), 0644u);
  EXPECT_EQ(Mode(data_), 0755u & ~umask_now);
  EXPECT_EQ(Mode(dir_ / "var"), 0755u & ~umask_now);
  EXPECT_TRUE(ReadFile(Key()).starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(ReadFile(Cert()).starts_with("-----BEGIN CERTIFICATE-----\n"));

  ASSERT_TRUE(setup.context);
  SSL_CTX* ctx = setup.context->native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1);
}

TEST_F(TlsTest, PinAndFingerprintAgreeWithOpenssl) {
  TlsSetup setup = MustLoad();
  std::string pin = Shell("openssl x509 -in " + Quote(Cert()) +
                          " -pubkey -noout | openssl pkey -pubin -outform der | "
                          "openssl dgst -sha256 -binary | openssl base64 -A");
  ASSERT_EQ(pin.size(), 44u) << pin;
  EXPECT_EQ(setup.pin, "sha256//" + pin);
  EXPECT_EQ(setup.pin.size(), 52u);

  std::string line = Shell("openssl x509 -in " + Quote(Cert()) + " -noout -fingerprint -sha256");
  ASSERT_NE(line.find('='), std::string::npos) << line;
  EXPECT_EQ(setup.fingerprint, line.substr(line.find('=') + 1));
  EXPECT_EQ(setup.fingerprint.size(), 95u);
}

TEST_F(TlsTest, SecondStartReusesTheFiles) {
  TlsSetup first = MustLoad();
  std::string cert = ReadFile(Cert()), key = ReadFile(Key());
  TlsSetup second = MustLoad();
  EXPECT_EQ(second.pin, first.pin);
  EXPECT_EQ(second.fingerprint, first.fingerprint);
  EXPECT_EQ(ReadFile(Cert()), cert);
  EXPECT_EQ(ReadFile(Key()), key);
}

TEST_F(TlsTest, DeletingOnlyTheCertificateMakesANewKey) {
  TlsSetup first = MustLoad();
  ASSERT_TRUE(fs::remove(Cert()));
  ::chmod(Key().c_str(), 0644);  // a leftover key file must not keep a looser mode
  TlsSetup second = MustLoad();
  EXPECT_NE(second.pin, first.pin);
  EXPECT_NE(second.fingerprint, first.fingerprint);
  EXPECT_EQ(Mode(Key()), 0600u);
}

TEST_F(TlsTest, ConfiguredCertificateHasNoPin) {
  TlsSetup own = MustLoad();
  fs::path other = dir_ / "elsewhere";
  auto setup = loadTLS(Cert().string(), Key().string(), other.string());
  ASSERT_TRUE(setup.has_value()) << setup.error().message();
  EXPECT_EQ(setup->pin, "");
  EXPECT_EQ(setup->fingerprint, own.fingerprint);
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(TlsTest, PinCoversThePublicKeyOnly) {
  TlsSetup own = MustLoad();
  fs::path again = dir_ / "again.pem";
  Shell("openssl req -new -x509 -key " + Quote(Key()) + " -subj /CN=other -days 2 -out " +
        Quote(again) + " 2>/dev/null");
  X509Ptr cert = ParseCert(again);
  ASSERT_TRUE(cert);
  EXPECT_EQ(PublicKeyPin(cert.get()), own.pin);
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  ASSERT_GT(n, 0);
  EXPECT_NE(certFingerprint(std::string_view(reinterpret_cast<char*>(der), n)), own.fingerprint);
  OPENSSL_free(der);
}

TEST_F(TlsTest, LoadAndCreateFailures) {
  MustLoad();                           // a good pair in data_
  fs::path blocked = dir_ / "blocked";  // the key cannot be written: its name is taken
  fs::create_directories(blocked / "tls-key.pem");
  fs::path lone = dir_ / "lone";
  fs::create_directories(lone);
  fs::copy_file(Cert(), lone / "tls-cert.pem");
  fs::path mismatched = dir_ / "mismatched-key.pem";
  Shell("openssl ecparam -name prime256v1 -genkey -noout -out " + Quote(mismatched));

  const struct {
    std::string cert, key, data_dir, prefix;
  } cases[] = {
      {(dir_ / "none.pem").string(), Key().string(), "",
       "load the HTTPS certificate " + (dir_ / "none.pem").string() + ": "},
      {Cert().string(), "", "", "load the HTTPS certificate " + Cert().string() + ": "},
      {Cert().string(), mismatched.string(), "",
       "load the HTTPS certificate " + Cert().string() + ": "},
      // An existing certificate without its key is not replaced.
      {"", "", lone.string(),
       "load the HTTPS certificate " + (lone / "tls-cert.pem").string() + ": "},
      {"", "", blocked.string(), "create the HTTPS certificate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " | " + c.key + " | " + c.data_dir);
    auto setup = loadTLS(c.cert, c.key, c.data_dir);
    ASSERT_FALSE(setup.has_value());
    EXPECT_TRUE(setup.error().message().starts_with(c.prefix)) << setup.error().message();
    EXPECT_GT(setup.error().message().size(), c.prefix.size()) << "the cause is missing";
  }
  EXPECT_FALSE(fs::exists(lone / "tls-key.pem"));
  EXPECT_FALSE(fs::exists(blocked / "tls-cert.pem")) << "the certificate is written after the key";
}

bool HasName(GENERAL_NAMES* names, int type, std::string_view value) {
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    int t = 0;
    auto* v = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(n, &t));
    if (t == type && std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                                      ASN1_STRING_length(v)) == value) {
      return true;
    }
  }
  return false;
}

std::string NameEntry(X509_NAME* name, int nid) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf);
  return buf;
}

TEST_F(TlsTest, SelfSignedCertificateProperties) {
  fs::path cert_path = dir_ / "c.pem";
  time_t now = std::time(nullptr);
  auto made = makeSelfSigned(cert_path.string(), (dir_ / "k.pem").string());
  ASSERT_TRUE(made.has_value()) << made.error().message();
  X509Ptr cert = ParseCert(cert_path);
  ASSERT_TRUE(cert);

  EXPECT_EQ(NameEntry(X509_get_subject_name(cert.get()), NID_commonName), "Ambervane server");
  EXPECT_EQ(NameEntry(X509_get_subject_name(cert.get()), NID_organizationName), "Ambervane");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);

  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  ASSERT_NE(key, nullptr);
  char group[64] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert.get(), key), 1);

  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  EXPECT_LE(BN_num_bits(bn), 120);
  BN_free(bn);

  uint32_t flags = X509_get_extension_flags(cert.get());
  EXPECT_TRUE(flags & EXFLAG_BCONS) << "basic constraints missing";
  EXPECT_FALSE(flags & EXFLAG_CA);
  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));

  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  EXPECT_TRUE(HasName(names, GEN_DNS, "localhost"));
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    EXPECT_TRUE(HasName(names, GEN_DNS, host)) << host;
  }
  EXPECT_TRUE(HasName(names, GEN_IPADD, std::string("\x7f\x00\x00\x01", 4))) << "127.0.0.1";
  GENERAL_NAMES_free(names);

  // Valid from an hour before creation for ten calendar years.
  int days = 0, secs = 0;
  ASSERT_EQ(
      ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())),
      1);
  EXPECT_TRUE(days == 3652 || days == 3653) << days;  // two or three leap days
  EXPECT_EQ(secs, 3600);
  ASN1_TIME* created = ASN1_TIME_set(nullptr, now);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), created), 1);
  ASN1_TIME_free(created);
  EXPECT_EQ(days, 0);
  EXPECT_NEAR(secs, 3600, 120);
}

TEST_F(TlsTest, CertInfo) {
  fs::path db = data_ / "ambervane.db";
  auto plain = CertInfo(true, "", "", db.string());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, "");
  EXPECT_FALSE(fs::exists(data_));

  auto fp = CertInfo(false, "", "", db.string());
  ASSERT_TRUE(fp.has_value()) << fp.error().message();
  EXPECT_EQ(*fp, MustLoad().fingerprint);
  EXPECT_TRUE(fs::exists(Cert()));

  auto missing = CertInfo(false, (dir_ / "no.pem").string(), "k.pem", db.string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("load the HTTPS certificate "));
}

TEST(TlsDataDirTest, DirectoryOfTheDatabaseFile) {
  const std::pair<std::string, std::string> cases[] = {
      {"data/ambervane.db", "data"},
      {"ambervane.db", "."},
      {"/var/lib/ambervane/ambervane.db", "/var/lib/ambervane"},
      {"/ambervane.db", "/"},
  };
  for (const auto& [db, dir] : cases) EXPECT_EQ(dataDirOf(db), dir) << db;
}

}  // namespace
}  // namespace ambervane::http
