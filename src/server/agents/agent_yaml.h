// The text of an agent's agent.yaml as the server hands it out for a newly enrolled host.
#pragma once

#include <string>
#include <string_view>

namespace ambervane::agents {

// server_url, server_pin (only when `pin` is set), token, host_name and report_interval "1h",
// then either one configured repository or a comment that the agent finds them itself (when
// `repo` is empty). Values stand between double quotes; a backslash, a double quote or a
// control character in one is escaped, so no value can end its line or add keys.
std::string agentConfigYAML(std::string_view server_url, std::string_view pin,
                            std::string_view host, std::string_view token, std::string_view repo,
                            std::string_view password_file);

}  // namespace ambervane::agents
