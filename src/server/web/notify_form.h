// The notifications form: how a posted form becomes notification settings. Invalid choices are
// replaced by defaults rather than refused; only a body that is not a JSON object is refused.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "server/store/settings.h"

namespace ambervane::web {

inline constexpr size_t kNotifyFormLimit = 65536;
inline constexpr size_t kMessageTextLimit = 2000;  // characters

// A posted form: the settings and, for a test message, the channel asked for.
struct NotifyForm {
  store::NotifySettings Settings;
  std::string Channel;
  // Why the form cannot be used as it is: a stored secret was left blank while its destination
  // changed. Empty when it can.
  std::string SecretNeeded;
};

// Decodes and cleans a posted form. An empty password or bot token keeps the stored one, but
// only for the stored destination: the password while the SMTP server and port stay, the token
// while the Bot API address stays. Otherwise the secret is left empty and SecretNeeded says
// what to type again, so a stored secret never goes to a server someone else named.
common::Result<NotifyForm> readNotifyForm(std::string_view body,
                                          const store::NotifySettings& stored);

// CR LF as LF, surrounding white space trimmed, at most kMessageTextLimit characters.
std::string capText(std::string_view text);
// Keeps the texts of known kinds that differ from the built-in ones.
std::map<std::string, store::MessageText> cleanMessages(
    const std::map<std::string, store::MessageText>& posted);

}  // namespace ambervane::web
