#include "agent/diag/redact.h"

#include <array>
#include <cctype>
#include <functional>

#include "agent/diag/patterns.h"

namespace ambervane::diag {
namespace {

constexpr std::string_view kMask = "***";

// Copies `text`, handing the user information of each URL ("user:password" before the host)
// to `replace` for what takes its place, "@" included.
std::string rewriteUserInfo(std::string_view text,
                            const std::function<std::string(std::string_view)>& replace) {
  std::string out;
  size_t done = 0;
  for (size_t scheme = text.find("://"); scheme != std::string_view::npos;
       scheme = text.find("://", scheme + 3)) {
    const size_t start = scheme + 3;
    size_t end = start;
    while (end < text.size() && std::string_view("/?#\"' \t\r\n").find(text[end]) ==
                                    std::string_view::npos) {
      ++end;
    }
    // A password may hold "@": the host follows the last one.
    const size_t at = text.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) continue;
    out.append(text.substr(done, start - done));
    out += replace(text.substr(start, at));
    done = start + at + 1;
  }
  out.append(text.substr(done));
  return out;
}

// An option whose value is a secret. Options naming a file ("--password-file") hold a path,
// which the operator needs to see.
bool isSecretOption(std::string_view option) {
  return isSecretName(option) && !option.ends_with("-file") && !option.ends_with("_file");
}

// Replaces the values that `pattern` finds (the first of the value groups that matched)
// when `secret` says their name (group 1) is one.
std::string maskValues(std::string_view text, const RE2& pattern,
                       bool (*secret)(std::string_view)) {
  std::string out;
  size_t done = 0;
  for (const auto& m : findAll(pattern, text)) {
    if (!secret(m[1])) continue;
    std::string_view value = m[2];
    for (size_t g = 3; value.data() == nullptr && g < m.size(); ++g) value = m[g];
    // An empty value after "=" matches nowhere in particular: it starts after the "=".
    size_t value_at = value.data() != nullptr
                          ? static_cast<size_t>(value.data() - text.data())
                          : static_cast<size_t>(m[1].data() - text.data()) + m[1].size() + 1;
    out.append(text.substr(done, value_at - done));
    out += kMask;
    done = value_at + value.size();
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace

std::string redactURLs(std::string_view text) {
  return rewriteUserInfo(text, [](std::string_view userinfo) {
    const size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) return std::string(kMask) + "@";
    return std::string(userinfo.substr(0, colon + 1)) + std::string(kMask) + "@";
  });
}

std::string withoutUserInfo(std::string_view text) {
  return rewriteUserInfo(text, [](std::string_view) { return std::string(); });
}

std::string redactCommand(std::string_view command) {
  const std::string urls = redactURLs(command);
  const std::string assignments = maskValues(urls, credentialAssignPattern(), isSecretName);
  return maskValues(assignments, optionValuePattern(), isSecretOption);
}

bool isSecretName(std::string_view name) {
  while (name.starts_with('-')) name.remove_prefix(1);
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  constexpr std::array<std::string_view, 7> kCredentialPrefixes = {
      "AWS_", "B2_", "AZURE_", "GOOGLE_", "RCLONE_", "OS_", "ST_"};
  constexpr std::array<std::string_view, 6> kSecretWords = {"PASS", "SECRET",     "TOKEN",
                                                            "KEY",  "CREDENTIAL", "AUTH"};
  for (std::string_view p : kCredentialPrefixes) {
    if (upper.starts_with(p)) return true;
  }
  for (std::string_view w : kSecretWords) {
    if (upper.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace ambervane::diag
