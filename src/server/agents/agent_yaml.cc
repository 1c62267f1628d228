/*
 * Builds an agent's YAML configuration as plain text, line by line. Each caller-supplied value
 * passes through one escaping helper before it is placed between double quotes. The optional pin
 * line and the choice between a repository block and a comment depend on which arguments are
 * empty.
 */
#include "server/agents/agent_yaml.h"

#include <fmt/format.h>

namespace ambervane::agents {
namespace {

// A YAML double-quoted scalar's content: ordinary values (URLs, hex tokens, host names, paths)
// come out unchanged.
std::string quoted(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the `< 0x20` test
    // below; as unsigned it is copied unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      // YAML's \x escape takes exactly two hex digits, hence the zero padding: byte 0x07 becomes
      // \x07.
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string agentConfigYAML(std::string_view server_url, std::string_view pin,
                            std::string_view host, std::string_view token, std::string_view repo,
                            std::string_view password_file) {
  std::string out = fmt::format("server_url: \"{}\"\n", quoted(server_url));
  if (!pin.empty()) {
    out += fmt::format(
        "server_pin: \"{}\" # the server's own HTTPS certificate, trusted by its public key\n",
        quoted(pin));
  }
  out += fmt::format("token: \"{}\"\nhost_name: \"{}\"\nreport_interval: \"1h\"\n", quoted(token),
                     quoted(host));
  // password_file is used only together with a repository; with an empty repo it is ignored.
  if (repo.empty()) {
    out += "# Repositories are found automatically from the host's backup jobs.\n";
  } else {
    out += fmt::format(
        "repos:\n  - name: \"main-backup\"\n    repo: \"{}\"\n    password_file: \"{}\"\n"
        "    restore_test_path: \"\"\n",
        quoted(repo), quoted(password_file));
  }
  return out;
}

}  // namespace ambervane::agents
