// The notifications page: what the server sends, when and where; the operator's own wording
// per message kind; test messages and the report on demand. The SMTP password and the bot
// token never go back to the browser: the page shows only that one is stored.
#include <fmt/format.h>

#include <boost/json.hpp>

#include "server/alert/dispatcher.h"
#include "server/alert/messages.h"
#include "server/alert/schedule.h"
#include "server/alert/sender.h"
#include "server/store/store.h"
#include "server/view/time_text.h"
#include "server/web/notify_form.h"
#include "server/web/web_app.h"

namespace ambervane::web {
namespace {

// The host name the page's previews fill in; the kinds' sample details speak of it.
constexpr std::string_view kSampleHost = "db-01";
constexpr std::string_view kSavedPlaceholder = "saved — leave empty to keep";

// Builds one entry per choice, in the order given, and sets Selected where the value equals
// `current`; the comparison is by content, a std::string against a C string. When `current`
// matches no value, no entry is selected, so the values listed by notifyView have to stay in step
// with the words that readNotifyForm lets through.
mustache::data ChoiceList(const std::vector<std::pair<const char*, const char*>>& choices,
                          const std::string& current) {
  mustache::data list(mustache::data::type::list);
  for (const auto& [value, label] : choices) {
    mustache::data o;
    o.set("Value", value);
    o.set("Label", label);
    o.set("Selected", current == value);
    list.push_back(o);
  }
  return list;
}

// "Jan 2, 15:04" in the server's local time.
std::string sinceText(const common::Time& t) { return view::shortTime(t.Local()); }

// Gathers what the page shows for one message kind. Problem and Fixed stay the built-in texts,
// while OwnProblem and OwnFixed hold the operator's wording or, where none is stored, the built-in
// text again. The result of the send decision also goes out through `send`, so that notifyView can
// count it without reading the model back.
mustache::data KindData(const alert::MessageKind& k, const store::NotifySettings& s, bool& send) {
  auto stored_send = s.Send.find(std::string(k.Key));
  // A stored choice wins, also when it is false. Without one the Positive flag decides: a problem
  // kind is sent, a good-news kind is not.
  send = stored_send != s.Send.end() ? stored_send->second : !k.Positive;
  std::string own_problem(k.Problem), own_fixed(k.Fixed);
  bool custom = false;
  if (auto m = s.Messages.find(std::string(k.Key)); m != s.Messages.end()) {
    custom = m->second.Custom;
    // cleanMessages stores an empty text where the operator's wording equals the built-in one, so
    // blank means "use the built-in". Each text falls back by itself: a kind with its own Problem
    // and an empty Fixed keeps the first and shows the built-in second.
    if (!alert::trimSpace(m->second.Problem).empty()) own_problem = m->second.Problem;
    if (!alert::trimSpace(m->second.Fixed).empty()) own_fixed = m->second.Fixed;
  }
  mustache::data d;
  d.set("Key", std::string(k.Key));
  d.set("Name", std::string(k.Name));
  d.set("When", std::string(k.When));
  d.set("Severity", std::string(k.Severity));
  d.set("Problem", std::string(k.Problem));
  d.set("Fixed", std::string(k.Fixed));
  d.set("Positive", k.Positive);
  d.set("SampleRepo", std::string(k.SampleRepo));
  d.set("SampleDetail", std::string(k.SampleDetail));
  d.set("SampleFixedDetail", std::string(k.SampleFixedDetail));
  d.set("Send", send);
  d.set("Custom", custom);
  d.set("OwnProblem", own_problem);
  d.set("OwnFixed", own_fixed);
  d.set("SampleHost", std::string(kSampleHost));
  return d;
}

// The JSON shape for refusals that carry a reason to show. Bodies that cannot be read at all are
// answered with plain text instead, so a client has to cope with both.
boost::json::object ErrorBody(std::string_view text) { return {{"error", text}}; }

// A channel not listed here is shown under its stored word, so a message of an unknown channel
// still appears with a name.
std::string displayChannel(std::string_view channel) {
  if (channel == "email") return "Email";
  if (channel == "telegram") return "Telegram";
  if (channel == "webhook") return "Webhook";
  return std::string(channel);
}

std::string countText(int64_t n) { return std::to_string(n) + (n == 1 ? " message" : " messages"); }

// The messages that failed, for the page's list; at most this many are shown.
constexpr size_t kOutboxShown = 100;

// Returns two values under one model: "list", the rows, and "all", the ids of those same rows
// joined by commas. As notifyView passes at most kOutboxShown messages, "all" names just the
// messages on the page, not every failed one in the store.
mustache::data OutboxData(const std::vector<store::OutboxMessage>& failed) {
  mustache::data list(mustache::data::type::list);
  std::string all;
  for (const store::OutboxMessage& m : failed) {
    mustache::data o;
    o.set("ID", std::to_string(m.ID));
    o.set("Channel", displayChannel(m.Channel));
    o.set("Title", m.Title);
    o.set("Since", sinceText(m.Created));
    // Any state other than kOutboxUndelivered counts as still retrying. One attempt reads
    // "retrying (1 try failed)", three read "retrying (3 tries failed)".
    o.set("State", m.State == store::kOutboxUndelivered
                       ? std::string("given up")
                       : fmt::format("retrying ({} {} failed)", m.Attempts,
                                     m.Attempts == 1 ? "try" : "tries"));
    o.set("Error", m.LastError);
    list.push_back(o);
    // The comma goes before each id but the first, so ids 4, 7 and 9 give "4,7,9" and an empty
    // list gives an empty string.
    all += (all.empty() ? "" : ",") + std::to_string(m.ID);
  }
  mustache::data d;
  d.set("list", list);
  d.set("all", all);
  return d;
}

}  // namespace

void WebApp::AddNotificationRoutes(http::Router& router) {
  // One body limit serves the four POST routes. It has to leave room for two texts per message
  // kind, each up to kMessageTextLimit characters and so up to four times as many bytes in UTF-8;
  // raise it together with that limit.
  const http::RouteOptions form{.body_limit = kNotifyFormLimit};
  router.Add("GET", "/notifications", [this](Request& r) { return handleNotifications(r); });
  router.Add(
      "POST", "/notifications", [this](Request& r) { return handleSaveNotifications(r); }, form);
  router.Add(
      "POST", "/notifications/test", [this](Request& r) { return handleTestNotification(r); },
      form);
  router.Add(
      "POST", "/notifications/send-report", [this](Request& r) { return handleSendReportNow(r); },
      form);
  router.Add(
      "POST", "/notifications/outbox", [this](Request& r) { return handleOutboxAction(r); }, form);
}

// Turns settings into the page's model and adds live state that is not part of them: the failing
// channels from disp_ and the failed messages from store_. It therefore reads the database on each
// call, and the settings passed in may be the defaults when the stored ones could not be read.
mustache::data WebApp::notifyView(const store::NotifySettings& s) {
  mustache::data d;
  d.set("authEnabled", authEnabled());
  d.set("SMTPHost", s.SMTPHost);
  d.set("SMTPPort", std::to_string(s.SMTPPort));
  d.set("SMTPUser", s.SMTPUser);
  d.set("SMTPFrom", s.SMTPFrom);
  d.set("SMTPTo", s.SMTPTo);
  d.set("TGChat", s.TGChat);
  d.set("TGAPIBase", s.TGAPIBase);
  d.set("AlertEmail", s.AlertEmail);
  d.set("AlertTelegram", s.AlertTelegram);
  d.set("ReportEmail", s.ReportEmail);
  d.set("ReportTelegram", s.ReportTelegram);
  d.set("SendAt", s.SendAt);
  // Only whether a secret is stored: its text never leaves the server.
  d.set("PassPlaceholder", s.SMTPPass.empty() ? mustache::data(false)
                                              : mustache::data(std::string(kSavedPlaceholder)));
  d.set("TokenPlaceholder",
        s.TGToken.empty() ? mustache::data(false) : mustache::data(std::string(kSavedPlaceholder)));
  d.set("AlertWhenOptions", ChoiceList({{"now", "Immediately, one by one"},
                                        {"day", "Once a day — one summary"},
                                        {"week", "Once a week — one summary"},
                                        {"month", "Once a month — one summary"},
                                        {"off", "Don't send"}},
                                       s.AlertWhen));
  d.set("ReportWhenOptions", ChoiceList({{"off", "Don't send"},
                                         {"day", "Every day"},
                                         {"week", "Every week (Mondays)"},
                                         {"month", "Every month (the 1st)"}},
                                        s.ReportWhen));

  mustache::data failing(mustache::data::type::list);
  for (const alert::FailingChannel& f : disp_.Failing()) {
    mustache::data c;
    c.set("Name", f.Name);
    c.set("Since", sinceText(f.Since));
    c.set("Error", f.Error);
    // Messages still being retried and those given up are counted together: 2 retrying and 1
    // undelivered show as "3 messages".
    c.set("Count", countText(f.Retrying + f.Undelivered));
    failing.push_back(c);
  }
  d.set("Failing", failing);
  // A failed read is logged and shown as an empty outbox, so that the settings can still be opened
  // and changed while the outbox cannot be read.
  auto failed = store_.FailedMessages(kOutboxShown);
  if (!failed) log_.Error("read outbox", {{"err", failed.error()}});
  const std::vector<store::OutboxMessage> shown =
      failed.value_or(std::vector<store::OutboxMessage>{});
  mustache::data outbox = OutboxData(shown);
  d.set("HasOutbox", !shown.empty());
  // OutboxData sets both keys even for an empty list, which is why the pointers from get() are
  // used without a check. Rename a key there and here together.
  d.set("Outbox", *outbox.get("list"));
  d.set("AllIDs", *outbox.get("all"));

  mustache::data problems(mustache::data::type::list), good(mustache::data::type::list);
  int on = 0, total = 0;
  for (const alert::MessageKind& k : alert::MessageKinds()) {
    // KindData writes `send` while the entry is being pushed, so the count below has to come after
    // that call. A true adds 1 and a false 0, which makes `on` the number of kinds sent out of
    // `total`.
    bool send = false;
    (k.Positive ? good : problems).push_back(KindData(k, s, send));
    on += send;
    ++total;
  }
  mustache::data groups(mustache::data::type::list);
  mustache::data p, g;
  p.set("Title", "Problems");
  p.set("Kinds", problems);
  g.set("Title", "Good news");
  g.set("Hint", "Off unless ticked.");
  g.set("Kinds", good);
  groups.push_back(p);
  groups.push_back(g);
  d.set("Groups", groups);
  d.set("SendOn", std::to_string(on));
  d.set("SendTotal", std::to_string(total));
  return d;
}

Response WebApp::handleNotifications(Request&) {
  auto settings = store_.NotifySettings();
  // The page still opens when the settings cannot be read: the error is logged and the defaults
  // are shown in their place.
  if (!settings) log_.Error("read notification settings", {{"err", settings.error()}});
  return pageReply("notifications.html",
                   notifyView(settings.value_or(store::DefaultNotifySettings())),
                   "render notifications");
}

// Reads a posted form against the stored settings, for the handlers that use the form once without
// saving it. The stored settings are needed because a secret left blank is filled in from them. A
// successful result may still have SecretNeeded set, so callers check that before using the
// settings.
common::Result<NotifyForm> WebApp::postedNotifyForm(const Request& request) {
  auto stored = store_.NotifySettings();
  if (!stored) log_.Error("read notification settings", {{"err", stored.error()}});
  return readNotifyForm(request.http.body(), stored.value_or(store::DefaultNotifySettings()));
}

Response WebApp::handleSaveNotifications(Request& request) {
  // Read here and not through postedNotifyForm, because the old settings are needed twice: to fill
  // in blank secrets, and to see below which period has changed.
  auto stored = store_.NotifySettings();
  if (!stored) log_.Error("read notification settings", {{"err", stored.error()}});
  const store::NotifySettings before = stored.value_or(store::DefaultNotifySettings());
  auto form = readNotifyForm(request.http.body(), before);
  if (!form) return TextReply(http::status::bad_request, "bad payload");
  if (!form->SecretNeeded.empty()) {
    return JsonReply(http::status::bad_request, ErrorBody(form->SecretNeeded));
  }
  const store::NotifySettings& s = form->Settings;
  // A changed period counts from now: its first message goes out at the next slot.
  const common::Time now = common::Time::Now();
  // A fresh Status counts as success, so with no period changed the code goes straight to the
  // save. Each step runs only if the one before it succeeded, and the settings come last: when a
  // mark cannot be written, the old settings stay in force. Changing AlertWhen from "day" to
  // "week" moves only the "digest" mark, and "report" keeps its own.
  common::Status saved;
  if (s.AlertWhen != before.AlertWhen) saved = store_.SetLastSent("digest", now);
  if (saved && s.ReportWhen != before.ReportWhen) saved = store_.SetLastSent("report", now);
  if (saved) saved = store_.SaveNotifySettings(s);
  if (!saved) {
    log_.Error("save notification settings", {{"err", saved.error()}});
    return JsonReply(http::status::internal_server_error, ErrorBody("could not save"));
  }
  return JsonReply(http::status::ok, boost::json::object{{"saved", "ok"}});
}

// Sends with the settings as posted, not as stored, and saves none of them, so the operator can
// try a server before keeping it. The order matters: the form must be readable, then have its
// secrets, then be complete for the chosen channel, and only then is anything sent.
Response WebApp::handleTestNotification(Request& request) {
  auto form = postedNotifyForm(request);
  if (!form) return TextReply(http::status::bad_request, "bad payload");
  if (!form->SecretNeeded.empty()) {
    return JsonReply(http::status::bad_request, ErrorBody(form->SecretNeeded));
  }
  const store::NotifySettings& s = form->Settings;
  const std::string& channel = form->Channel;
  // Checked after readNotifyForm has filled in a blank password or token, so a stored secret
  // counts here although the browser sent none.
  if (channel == "email" && !s.EmailReady()) {
    return JsonReply(http::status::bad_request,
                     ErrorBody("fill in SMTP server, From and To first"));
  }
  if (channel == "telegram" && !s.TelegramReady()) {
    return JsonReply(http::status::bad_request, ErrorBody("fill in Bot token and Chat ID first"));
  }
  alert::Notification n{.Title = "Test message",
                        .Body = "This is a test from Ambervane. If you can read it, " + channel +
                                " notifications work.",
                        .Severity = "ok"};
  // The request waits for the outcome so that the page can show it, and the 40 seconds bound that
  // wait. The two flags pick the channel by name, at most one of them being true.
  auto sent = disp_.SendTest(common::Cancel().WithTimeout(std::chrono::seconds(40)),
                             channel == "email", channel == "telegram", s, n);
  // The sender's own error text goes back to the page, since the operator needs it to correct the
  // settings. The status is 502, apart from the 500 used when the server's own store fails.
  if (!sent) return JsonReply(http::status::bad_gateway, ErrorBody(sent.error().message()));
  // The channel works now: what waits for it after a failure need not wait out its pause.
  if (auto due = store_.MakeDue(channel, common::Time::Now()); !due) {
    log_.Error("read outbox", {{"err", due.error()}});
  }
  // Comes after MakeDue, so that messages have been marked due before the outbox is woken. A
  // failure of MakeDue is only logged: the test message did go out, and the answer says so.
  outbox_.Wake();
  return JsonReply(http::status::ok, boost::json::object{{"sent", channel}});
}

// Builds the report for the period chosen in the posted form and sends it at once, to the channels
// ticked there. As with the test message nothing of the form is saved, and the time of the last
// scheduled report is not touched here.
Response WebApp::handleSendReportNow(Request& request) {
  auto form = postedNotifyForm(request);
  if (!form) return TextReply(http::status::bad_request, "bad payload");
  if (!form->SecretNeeded.empty()) {
    return JsonReply(http::status::bad_request, ErrorBody(form->SecretNeeded));
  }
  const store::NotifySettings& s = form->Settings;
  auto n = ReportNotification(store_, pages_,
                              alert::PeriodStart(s.ReportWhen, alert::Scheduler::wallClock()));
  // A report that cannot be built is this server's failure (500, logged, with a general text); one
  // that cannot be delivered answers 502 below with the sender's message.
  if (!n) {
    log_.Error("build report", {{"err", n.error()}});
    return JsonReply(http::status::internal_server_error, ErrorBody("could not build the report"));
  }
  auto sent = disp_.SendTo(common::Cancel().WithTimeout(std::chrono::seconds(60)), s.ReportEmail,
                           s.ReportTelegram, s, *n);
  if (!sent) return JsonReply(http::status::bad_gateway, ErrorBody(sent.error().message()));
  return JsonReply(http::status::ok, boost::json::object{{"sent", "report"}});
}

// Applies one action, "resend" or "discard", to a list of message ids. The whole body is checked
// before the store is touched, so a single bad id refuses the request and no message is changed.
Response WebApp::handleOutboxAction(Request& request) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(request.http.body(), ec);
  // A parse error, a body that is not an object and a missing key all end as a null pointer, so
  // the one test below covers them together with wrong types.
  const boost::json::object* o = ec ? nullptr : v.if_object();
  const boost::json::value* action = o ? o->if_contains("action") : nullptr;
  const boost::json::value* ids = o ? o->if_contains("ids") : nullptr;
  if (!action || !action->is_string() || !ids || !ids->is_array()) {
    return TextReply(http::status::bad_request, "bad payload");
  }
  std::vector<int64_t> wanted;
  for (const boost::json::value& id : ids->as_array()) {
    // Boost.JSON keeps a whole number such as 7 as int64, but reads 7.0 as a double and a number
    // above the int64 range as uint64; both of those are refused, as is the string "7".
    if (!id.is_int64()) return TextReply(http::status::bad_request, "bad payload");
    wanted.push_back(id.as_int64());
  }
  // Only a starting value: both known actions overwrite it, and an unknown one returns before it
  // is read.
  common::Result<int64_t> done = common::Fail("unknown action");
  if (action->as_string() == "resend") {
    // The messages are requeued before the wake-up, so that they are already due when the outbox
    // looks.
    done = store_.RequeueMessages(wanted, common::Time::Now());
    outbox_.Wake();
  } else if (action->as_string() == "discard") {
    done = store_.DiscardMessages(wanted);
  } else {
    return JsonReply(http::status::bad_request, ErrorBody("unknown action"));
  }
  if (!done) {
    log_.Error("change outbox", {{"err", done.error()}});
    return JsonReply(http::status::internal_server_error, ErrorBody("could not save"));
  }
  // The number is the store's own count and not the length of the posted list.
  return JsonReply(http::status::ok, boost::json::object{{"changed", *done}});
}

}  // namespace ambervane::web
