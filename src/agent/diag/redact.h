// Masking of secrets in texts that leave the host: repository locations and job commands.
#pragma once

#include <string>
#include <string_view>

namespace ambervane::diag {

// `text` with the user information of every URL in it ("scheme://user:password@host")
// masked: the password becomes "***" ("user:***@host"), and a user name standing alone,
// which is often an access token, too ("***@host").
std::string redactURLs(std::string_view text);

// `text` with the user information of every URL removed ("scheme://host").
std::string withoutUserInfo(std::string_view text);

// A command with its secrets replaced by "***", for reporting a cron command that names no
// script: the values of credential assignments (RESTIC_PASSWORD=…, AWS_SECRET…=…), of
// options named like secrets (--password …, --token=…; not those naming a file, such as
// --password-file) and the user information of URLs.
std::string redactCommand(std::string_view command);

// Whether a variable or option name names a secret: a storage back end's credential
// (AWS_…, B2_…) or a name holding PASS, SECRET, TOKEN, KEY, CREDENTIAL or AUTH.
bool isSecretName(std::string_view name);

}  // namespace ambervane::diag
