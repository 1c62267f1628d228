// The e-mail channel against a real SMTP server (aiosmtpd) on loopback: plain, STARTTLS and
// implicit TLS with a certificate of a test CA, authentication rules and refused recipients.
#include "server/alert/smtp.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>

#include "server/alert/smtp_reply.h"
#include "testutil/peer.h"

namespace ambervane::alert {
namespace {

using ::ambervane::testing::Peer;

// The body covers three things the message format must handle: bare line feeds, which arrive as
// CRLF, a line that begins with a dot, and non-ASCII letters. expectedMessage spells out the
// result by hand, so a change here needs the same change there.
const Notification kAlert{.Title = "Restore test FAILED on db-01/pg-wal",
                          .Body = "reading /srv/a.db failed\n.hidden starts with a dot\n\u00dcml\u00e4ut",
                          .Severity = "fail"};

// The message as it must arrive, with the Date line the server received.
std::string expectedMessage(const std::string& date) {
  // The subject is one Q-encoded word: F0 9F 9F A0 is the UTF-8 form of U+1F7E0, an orange circle,
  // and each underscore is a space. The ".hidden" line must come back with a single dot, and the
  // body gains a closing CRLF that kAlert doesn't have.
  return "From: av@example.com\r\n"
         "To: a@example.com, b@example.com, c@example.com\r\n"
         "Subject: =?utf-8?q?=F0=9F=9F=A0_Ambervane:_Restore_test_FAILED_on_db-01/pg-wal?=\r\n"
         "Date: " + date + "\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=UTF-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\n"
         "\r\n"
         "reading /srv/a.db failed\r\n"
         ".hidden starts with a dot\r\n"
         "\u00dcml\u00e4ut\r\n";
}

// Returns the header's date, or an empty string when the line is missing or has another shape. A
// one-digit day such as "Thu, 5 Mar 2026" yields "", because the pattern wants two digits.
std::string dateOf(const std::string& message) {
  static const std::regex kDate(
      "\r\nDate: ((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d{2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d{2}:\\d{2}:\\d{2} [+-]\\d{4})\r\n");
  std::smatch m;
  return std::regex_search(message, m, kDate) ? m[1].str() : "";
}

boost::json::object json(const std::string& text) { return boost::json::parse(text).as_object(); }
// Gives strings without quotes and other values as compact JSON, so a boolean compares as "true"
// and a list as ["a","b"]. A missing key read with [] on an object turns up as "null" instead of
// throwing.
std::string str(const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v); }

class SMTPTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made once for the suite, before its first test, and removed after the last. file()
    // dereferences this pointer, so it works between those two points and not in a static
    // initializer.
    ca_dir_ = new ::ambervane::testing::TempDir();
    ::ambervane::testing::MakeTestCA(ca_dir_->path().string());
  }
  static void TearDownTestSuite() { delete ca_dir_; }
  static std::string file(const char* name) { return (*ca_dir_) / name; }
  // The peer gets the leaf certificate and its key, not the CA. Whether the client accepts them is
  // decided in each test, by passing ca.pem as ExtraCAFile or leaving it out.
  static Peer tlsPeer(const char* mode) {
    return Peer({"smtp", "--tls", mode, "--cert", file("leaf.pem"), "--key", file("leaf.key")});
  }
  // The recipients mix comma and semicolon on purpose: a send through this config also checks that
  // splitList's result reaches the envelope and the To header in the same order.
  SMTPConfig config(unsigned short port, std::string host = "localhost") {
    return {.Host = std::move(host),
            .Port = port,
            .From = "av@example.com",
            .To = splitList("a@example.com, b@example.com;c@example.com")};
  }
  // GoogleTest builds a new fixture for each test, so the 60 seconds start afresh every time. A
  // send that hangs then ends as an error instead of blocking the run.
  const common::Cancel limit_ = common::Cancel().WithTimeout(std::chrono::seconds(60));
  static ::ambervane::testing::TempDir* ca_dir_;
};
::ambervane::testing::TempDir* SMTPTest::ca_dir_ = nullptr;

TEST_F(SMTPTest, PlainToLocalhostDeliversTheMessageByteForByte) {
  Peer peer({"smtp"});
  SMTPConfig cfg = config(peer.port());
  cfg.Username = "ops";
  cfg.Password = "s3cret";
  auto sent = SMTPNotifier(cfg).Send(limit_, kAlert);
  ASSERT_TRUE(sent) << sent.error().message();

  auto mails = peer.Messages();
  ASSERT_EQ(mails.size(), 1u);
  // The date is the one part that can't be known beforehand, so it is taken from the received mail
  // and put into the expected text. The check for an empty result comes first, to show the mail
  // itself when the header is malformed.
  const std::string date = dateOf(mails[0]);
  ASSERT_FALSE(date.empty()) << mails[0];
  EXPECT_EQ(mails[0], expectedMessage(date));
  auto env = json(peer.Records("msg")[0]);
  EXPECT_EQ(str(env["mail_from"]), "av@example.com");
  EXPECT_EQ(str(env["rcpt_tos"]), R"(["a@example.com","b@example.com","c@example.com"])");
  EXPECT_EQ(str(env["mail_options"]), R"(["BODY=8BITMIME","SMTPUTF8"])");
  EXPECT_EQ(str(env["tls"]), "false");
  // localhost may see the password in clear: it never leaves the machine.
  auto auth = peer.Records("auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(str(json(auth[0])["mechanism"]), "PLAIN");
  EXPECT_EQ(str(json(auth[0])["password"]), "s3cret");
}

TEST_F(SMTPTest, NoPasswordCrossesAPlainConnectionToAnotherHost) {
  Peer peer({"smtp"});
  // "127.1" reaches the same loopback server, but by a name that is not one of the local ones.
  SMTPConfig cfg = config(peer.port(), "127.1");
  cfg.Username = "ops";
  cfg.Password = "s3cret";
  auto sent = SMTPNotifier(cfg).Send(limit_, kAlert);
  // Must stop the test here: reading error() from a result that holds a value is undefined
  // behaviour.
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message().find("refusing to send the password"), std::string::npos)
      << sent.error().message();
  EXPECT_EQ(sent.error().message().find("s3cret"), std::string::npos);
  // The refusal comes before any AUTH command, and the alert isn't sent without a login instead.
  EXPECT_TRUE(peer.Records("auth").empty());
  EXPECT_TRUE(peer.Messages().empty());
}

TEST_F(SMTPTest, StartTLSUpgradesBeforeAuthenticating) {
  Peer peer = tlsPeer("starttls");
  SMTPConfig cfg = config(peer.port());
  cfg.Username = "ops";
  cfg.Password = "s3cret";
  auto sent = SMTPNotifier(cfg, {.ExtraCAFile = file("ca.pem")}).Send(limit_, kAlert);
  ASSERT_TRUE(sent) << sent.error().message();
  auto auth = peer.Records("auth");
  ASSERT_EQ(auth.size(), 1u);
  // The peer notes for each login whether the connection was encrypted at that moment; "true"
  // shows that STARTTLS came before the credentials.
  EXPECT_EQ(str(json(auth[0])["tls"]), "true");
  ASSERT_EQ(peer.Messages().size(), 1u);
  EXPECT_EQ(str(json(peer.Records("msg")[0])["tls"]), "true");
  EXPECT_EQ(peer.Messages()[0], expectedMessage(dateOf(peer.Messages()[0])));
}

TEST_F(SMTPTest, ACertificateOfAnUntrustedCAEndsTheSend) {
  Peer peer = tlsPeer("starttls");
  SMTPConfig cfg = config(peer.port());
  cfg.Username = "ops";
  cfg.Password = "s3cret";
  // The set-up matches the previous test except that ExtraCAFile is left out, so the missing trust
  // in the test CA is what makes the send fail. There must be no fallback to the unencrypted
  // connection either: the peer sees no login and no mail.
  auto sent = SMTPNotifier(cfg).Send(limit_, kAlert);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message().find("certificate verify failed"), std::string::npos)
      << sent.error().message();
  EXPECT_TRUE(peer.Records("auth").empty());
  EXPECT_TRUE(peer.Messages().empty());
}

TEST_F(SMTPTest, ImplicitTLSSpeaksTLSFromTheFirstByte) {
  Peer peer = tlsPeer("implicit");
  SMTPConfig cfg = config(peer.port(), "127.0.0.1");
  // The peer listens on a port of its own, so the notifier has to be told that this port expects a
  // TLS handshake at once, without STARTTLS.
  auto sent = SMTPNotifier(cfg, {.ExtraCAFile = file("ca.pem"), .ImplicitTLSPort = peer.port()})
                  .Send(limit_, kAlert);
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_EQ(peer.Messages().size(), 1u);
  EXPECT_EQ(str(json(peer.Records("msg")[0])["tls"]), "true");
}

TEST_F(SMTPTest, ARefusedRecipientEndsTheSendWithTheServersAnswer) {
  // The refused address is the second of three. The one before it is accepted, yet nobody gets the
  // mail, since a single refusal ends the whole send.
  Peer peer({"smtp", "--refuse", "b@example.com"});
  auto sent = SMTPNotifier(config(peer.port())).Send(limit_, kAlert);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(),
            "recipient b@example.com: 550 5.1.1 <b@example.com>: recipient refused");
  EXPECT_TRUE(peer.Messages().empty());
}

TEST_F(SMTPTest, AnAddressWithALineBreakIsRefusedBeforeConnecting) {
  SMTPConfig cfg = config(1);
  // Set directly because splitList would cut at the blanks and the line feed. Sent as it is, the
  // text after the CRLF would reach the server as a second RCPT command. The error must speak of
  // the address, not of a failed connection to port 1.
  cfg.To = {"a@example.com\r\nRCPT TO:<evil@example.com>"};
  auto sent = SMTPNotifier(cfg).Send(limit_, kAlert);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().message().starts_with("invalid recipient address")) << sent.error().message();
}

TEST(SMTPAddress, PortsAndIPv6Hosts) {
  // Port 0 means "not set" and becomes 25. An IPv6 host gets brackets, as its own colons would
  // otherwise run into the one before the port.
  EXPECT_EQ(smtpAddress("mail.example.com", 0), "mail.example.com:25");
  EXPECT_EQ(smtpAddress("mail.example.com", 587), "mail.example.com:587");
  EXPECT_EQ(smtpAddress("2001:db8::25", 0), "[2001:db8::25]:25");
  // Both conditions must hold: a local name and true as the second argument. Either one alone is
  // refused, as the last two checks show.
  EXPECT_TRUE(plainAuthAllowed("localhost", true));
  EXPECT_TRUE(plainAuthAllowed("::1", true));
  EXPECT_FALSE(plainAuthAllowed("localhost", false));  // a name that resolved elsewhere
  EXPECT_FALSE(plainAuthAllowed("mail.example.com", true));
}

TEST(SplitList, CutsAtSpacesCommasSemicolonsAndLineFeeds) {
  EXPECT_EQ(splitList("a@x.org, b@x.org;c@x.org"),
            (std::vector<std::string>{"a@x.org", "b@x.org", "c@x.org"}));
  // Runs of separators produce no empty entries, and the carriage return disappears along with the
  // line feed.
  EXPECT_EQ(splitList(" \n a@x.org\r\n,,;b@x.org "),
            (std::vector<std::string>{"a@x.org", "b@x.org"}));
  EXPECT_TRUE(splitList(" , ; ").empty());
}

// Replies as servers send them, and lines no server sends: the reply ends at its "NNN " line,
// and a broken line or a code that changes midway ends the conversation with a clear error.
TEST(SmtpReplyLines, ReadsRepliesAndRefusesBrokenLines) {
  struct Case {
    std::vector<std::string> lines;
    std::string text;   // the reply's Text() once complete
    std::string error;  // the error of the last line, when it has one
  };
  const Case cases[] = {
      {{"220 mail.example.org ESMTP"}, "220 mail.example.org ESMTP", ""},
      {{"250-mail.example.org", "250-STARTTLS", "250 8BITMIME"},
       "250 mail.example.org\nSTARTTLS\n8BITMIME", ""},
      {{"354"}, "354", ""},
      {{"550 bad \xff byte"}, "550 bad \uFFFD byte", ""},
      {{"250-first", "251 second"}, "", "malformed multi-line answer"},
      {{"hello"}, "", "malformed answer from the server: hello"},
      {{"25"}, "", "malformed answer from the server: 25"},
      {{"250_ok"}, "", "malformed answer from the server: 250_ok"},
      {{"020 zero"}, "", "malformed answer from the server: 020 zero"},
  };
  for (const Case& c : cases) {
    SmtpReply reply;
    std::expected<bool, std::string> last = false;
    // Later lines overwrite the outcome of earlier ones, so the checks below judge the last line
    // alone. For "250-first", "251 second" the error belongs to the second line, where the code
    // changes.
    for (const std::string& line : c.lines) last = addReplyLine(reply, line);
    if (c.error.empty()) {
      ASSERT_TRUE(last && *last) << c.lines.back();
      EXPECT_EQ(reply.Text(), c.text);
    } else {
      ASSERT_FALSE(last) << c.lines.back();
      EXPECT_EQ(last.error(), c.error);
    }
  }
  SmtpReply partial;
  // Equal to false means a result that holds false: the line was accepted and the reply isn't
  // complete yet. An error would not compare equal.
  EXPECT_EQ(addReplyLine(partial, "250-more to come"), false);

  SmtpReply ehlo;
  for (const char* line : {"250-mx", "250-starttls", "250-SIZE 1000", "250 AUTH PLAIN LOGIN"}) {
    ASSERT_TRUE(addReplyLine(ehlo, line));
  }
  // The first line, "250-mx", carries the server's name and isn't listed as an extension. Keywords
  // are put in upper case, and what follows the first blank is the value: "250-SIZE 1000" gives
  // SIZE with "1000".
  EXPECT_EQ(smtpExtensions(ehlo), (std::map<std::string, std::string>{
                                      {"AUTH", "PLAIN LOGIN"}, {"SIZE", "1000"}, {"STARTTLS", ""}}));
}

}  // namespace
}  // namespace ambervane::alert
