// Message kinds and texts: the fixed table of alert and good-news kinds with their default
// wording, and the rendering of one alert event into a Notification.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "server/alert/notifier.h"
#include "server/store/settings.h"

namespace ambervane::alert {

// One row of the kinds table. Templates are a title line, a line feed and a body, with the
// placeholders {host}, {repo}, {where} and {detail}.
struct MessageKind {
  std::string_view Key;
  std::string_view Name;
  std::string_view When;
  std::string_view Severity;
  std::string_view Problem;
  std::string_view Fixed;  // empty for positive kinds
  bool Positive = false;   // good news: sent only when the operator switches it on
  std::string_view SampleRepo;
  std::string_view SampleDetail;
  std::string_view SampleFixedDetail;
};

// The 19 kinds in the order of the notifications page.
std::span<const MessageKind> MessageKinds();

// The row of `key`, or the "metadata" row when no row has that key.
const MessageKind& kindByKey(std::string_view key);

// One left-to-right pass over the template; inserted text is not searched again, and other
// text in braces stays as it is.
std::string Fill(std::string_view tmpl, std::string_view host, std::string_view repo,
                 std::string_view detail);

// The message of one alert event, in the operator's own wording where the settings hold it.
Notification Render(const std::map<std::string, store::MessageText>& custom,
                    std::string_view host, std::string_view repo, std::string_view kind,
                    std::string_view severity, std::string_view detail, bool recovered);

}  // namespace ambervane::alert
