/*
 * Runs a batch of messages through one send function and sorts each result into sent, worth
 * another try, refused, interrupted or untried. The default Deliver wraps the status of Send with
 * outcomeOf and lets deliverEach collect one outcome per message, in batch order. statusOf turns
 * an outcome back into a status. The functions share no state.
 */
#include "server/alert/notifier.h"

namespace ambervane::alert {

std::string_view icon(std::string_view severity) {
  if (severity == "ok") return "\u2705";
  if (severity == "warn") return "\U0001F7E1";
  if (severity == "fail") return "\U0001F7E0";
  if (severity == "critical") return "\U0001F534";
  return "\u2022";
}

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(kSpace);
  // Text of nothing but white space has to stop here, since substr would throw on npos.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // A trailing separator leaves start equal to the size; that last pass yields an empty part,
  // which is dropped.
  while (start <= text.size()) {
    size_t cut = text.find_first_of(" ,;\n", start);
    if (cut == std::string_view::npos) cut = text.size();
    std::string_view part = trimSpace(text.substr(start, cut - start));
    if (!part.empty()) out.emplace_back(part);
    start = cut + 1;
  }
  return out;
}

std::vector<Outcome> deliverEach(const common::Cancel& stop, std::span<const Notification> batch,
                                 const std::function<Outcome(const Notification&)>& one) {
  std::vector<Outcome> out;
  for (const Notification& n : batch) {
    const bool wait = !out.empty() && out.back().RetryAfter.count() > 0;
    out.push_back(stop.Stopped() || wait ? Outcome{.What = Outcome::Kind::kUntried} : one(n));
  }
  return out;
}

std::vector<Outcome> Notifier::Deliver(const common::Cancel& stop,
                                       std::span<const Notification> batch) const {
  return deliverEach(stop, batch,
                     [&](const Notification& n) { return outcomeOf(Send(stop, n), stop); });
}

Outcome outcomeOf(const common::Status& sent, const common::Cancel& stop, Outcome::Kind failed) {
  // Success is tested before the stop, so a message that got through counts as sent even if the
  // stop fired meanwhile.
  if (sent) return {.What = Outcome::Kind::kSent};
  if (stop.Stopped()) return {.What = Outcome::Kind::kInterrupted, .Error = sent.error().message()};
  return {.What = failed, .Error = sent.error().message()};
}

common::Status statusOf(const Outcome& o, const common::Cancel& limit) {
  switch (o.What) {
    case Outcome::Kind::kSent:
      return {};
    case Outcome::Kind::kInterrupted:
    case Outcome::Kind::kUntried:
      if (limit.Stopped()) return std::unexpected(limit.Reason());
      break;
    default:
      break;
  }
  return common::Fail(o.Error);
}

Outcome::Kind httpVerdict(int status) {
  if (status >= 200 && status <= 299) return Outcome::Kind::kSent;
  // These three must be tested before the 4xx range below, which would make them final.
  if (status == 408 || status == 425 || status == 429) return Outcome::Kind::kRetry;
  if (status >= 400 && status <= 499) return Outcome::Kind::kRefused;
  return Outcome::Kind::kRetry;
}

}  // namespace ambervane::alert
