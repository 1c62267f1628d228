// The e-mail message as bytes: subject encoding, date, base64 lines, multipart layout, and
// header values that try to break out of their line.
#include "server/alert/mail_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ambervane::alert {
namespace {

// Decodes the Q-encoded words of a subject back to bytes (what a mail reader does).
std::string decodeWords(const std::string& subject, size_t* longest) {
  std::string out;
  size_t pos = 0;
  *longest = 0;
  while (pos < subject.size()) {
    size_t start = subject.find("=?utf-8?q?", pos);
    size_t end = subject.find("?=", start + 10);
    if (start == std::string::npos || end == std::string::npos) break;
    *longest = std::max(*longest, end + 2 - start);
    for (size_t i = start + 10; i < end; ++i) {
      if (subject[i] == '_') {
        out += ' ';
      } else if (subject[i] == '=') {
        out += static_cast<char>(std::stoi(subject.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += subject[i];
      }
    }
    pos = end + 2;
  }
  return out;
}

TEST(MailMessage, SubjectIsQEncodedInWordsOfAtMost75) {
  const std::vector<std::string> cases = {
      "\U0001F7E0 Ambervane: Restore test FAILED on db-01/pg-wal",
      "\u2705 Ambervane: " + std::string(200, 'x'),
      "\U0001F534 Ambervane: " + std::string(40, 'a') + "\u00dc\u00dc\u00dc\u00dc\u00dc?=_ end",
      "line\r\nBcc: evil@example.com",
  };
  for (const auto& text : cases) {
    const std::string enc = encodeSubject(text);
    size_t longest = 0;
    EXPECT_EQ(decodeWords(enc, &longest), text) << enc;
    EXPECT_LE(longest, 75u) << enc;
    EXPECT_EQ(enc.find_first_of("\r\n"), std::string::npos) << enc;
  }
  EXPECT_EQ(encodeSubject("\U0001F7E0 Ambervane: Restore test FAILED on db-01/pg-wal"),
            "=?utf-8?q?=F0=9F=9F=A0_Ambervane:_Restore_test_FAILED_on_db-01/pg-wal?=");
}

TEST(MailMessage, DateUsesTheNumericZoneOfTheTime) {
  EXPECT_EQ(rfc1123z(common::Time::FromUnix(1136239445, 0, -7 * 3600)),
            "Mon, 02 Jan 2006 15:04:05 -0700");
  EXPECT_EQ(rfc1123z(common::Time::FromUnix(1700000000, 0, 5 * 3600 + 1800)),
            "Wed, 15 Nov 2023 03:43:20 +0530");
}

TEST(MailMessage, AnAttachmentOf100BytesGivesTwoBase64Lines) {
  const std::string lines = base64Lines(std::string(100, 'r'));
  const size_t first = lines.find("\r\n");
  EXPECT_EQ(first, 76u);
  EXPECT_EQ(lines.size() - first - 2, 60u + 2u);
  EXPECT_TRUE(lines.ends_with("\r\n"));
}

TEST(MailMessage, MultipartLayoutByteForByte) {
  Notification n{.Title = "Verification report",
                 .Body = "2 hosts\nall fine",
                 .Severity = "ok",
                 .Attach = Attachment{.Name = "report.html",
                                      .Type = "text/html; charset=utf-8",
                                      .Data = "<p>ok</p>"}};
  const std::string got =
      BuildMessage({.From = "av@example.com", .To = {"a@example.com", "b@example.com"}}, n,
                   common::Time::FromUnix(1136239445, 0, -7 * 3600), "mg-0123456789abcdef01234567");
  const std::string want =
      "From: av@example.com\r\n"
      "To: a@example.com, b@example.com\r\n"
      "Subject: =?utf-8?q?=E2=9C=85_Ambervane:_Verification_report?=\r\n"
      "Date: Mon, 02 Jan 2006 15:04:05 -0700\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"mg-0123456789abcdef01234567\"\r\n"
      "\r\n"
      "--mg-0123456789abcdef01234567\r\n"
      "Content-Type: text/plain; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: 8bit\r\n"
      "\r\n"
      "2 hosts\r\nall fine\r\n"
      "--mg-0123456789abcdef01234567\r\n"
      "Content-Type: text/html; charset=utf-8; name=\"report.html\"\r\n"
      "Content-Disposition: attachment; filename=\"report.html\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "PHA+b2s8L3A+\r\n"
      "--mg-0123456789abcdef01234567--\r\n";
  EXPECT_EQ(got, want);
  EXPECT_TRUE(NewBoundary().starts_with("mg-"));
  EXPECT_EQ(NewBoundary().size(), 27u);
}

// The header block of a message: the lines before the first empty one.
std::vector<std::string> headerNames(const std::string& m) {
  std::vector<std::string> names;
  size_t pos = 0;
  for (;;) {
    size_t end = m.find("\r\n", pos);
    if (end == std::string::npos || end == pos) return names;
    names.push_back(m.substr(pos, m.find(':', pos) - pos));
    pos = end + 2;
  }
}

TEST(MailMessage, LineBreaksInValuesNeverAddAHeader) {
  Notification n{.Title = "Restore test FAILED on db-01\r\nBcc: evil@example.com",
                 .Body = "detail \xff\xfe bytes",
                 .Severity = "fail"};
  const std::string m = BuildMessage({.From = "av@example.com\r\nX-Evil: 1", .To = {"a@b.c\nCc: x@y.z"}},
                                     n, common::Time::FromUnix(0), "");
  EXPECT_EQ(headerNames(m), (std::vector<std::string>{"From", "To", "Subject", "Date",
                                                      "MIME-Version", "Content-Type",
                                                      "Content-Transfer-Encoding"}));
  // Bytes that are not UTF-8 become U+FFFD, so the part's charset stays true.
  EXPECT_NE(m.find("detail \uFFFD\uFFFD bytes\r\n"), std::string::npos);
}

TEST(MailMessage, EveryLineBreakOfTheBodyIsCRLFOnTheWire) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb", "a\r\nb"},
      {"a\r\nb", "a\r\nb"},
      {"a\rb", "a\r\nb"},
      {"a\r\rb", "a\r\n\r\nb"},
      {"a\n\rb", "a\r\n\r\nb"},
      {"a\r", "a\r\n"},
  };
  for (const auto& [body, want] : cases) {
    Notification n{.Title = "t", .Body = body, .Severity = "ok"};
    const std::string m = BuildMessage({.From = "av@example.com", .To = {"a@example.com"}}, n,
                                       common::Time::FromUnix(0), "");
    EXPECT_TRUE(m.ends_with("\r\n\r\n" + want + "\r\n")) << m;
  }
}

TEST(MailMessage, AQueuedMessageCarriesItsIdAsMessageID) {
  Notification n{.Title = "t", .Body = "b", .Severity = "ok", .ID = "0123abcd"};
  const MailHeader header{.From = "Ambervane <av@mail.example.com>", .To = {"a@example.com"}};
  const std::string m = BuildMessage(header, n, common::Time::FromUnix(0), "");
  EXPECT_EQ(headerNames(m), (std::vector<std::string>{"From", "To", "Subject", "Date",
                                                      "Message-ID", "MIME-Version",
                                                      "Content-Type",
                                                      "Content-Transfer-Encoding"}));
  EXPECT_NE(m.find("\r\nMessage-ID: <0123abcd@mail.example.com>\r\n"), std::string::npos) << m;
  EXPECT_EQ(messageID("x y\r\n", "no-domain"), "<xy@ambervane.invalid>");
}

TEST(MailMessage, ValidUTF8KeepsGoodTextAndReplacesBadBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain ascii", "plain ascii"},
      {"\u00fcml\u00e4ut \U0001F534", "\u00fcml\u00e4ut \U0001F534"},
      {"cut \xe2\x9c", "cut \uFFFD\uFFFD"},
      {"overlong \xc0\xaf", "overlong \uFFFD\uFFFD"},
      {"surrogate \xed\xa0\x80", "surrogate \uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(validUTF8(in), want) << in;
}

}  // namespace
}  // namespace ambervane::alert
