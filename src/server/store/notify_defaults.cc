// The notification settings of a database that never stored any. Free of SQL, so that the
// configuration reader (which seeds them from server.yaml) links without the database.
#include "server/store/settings.h"

namespace ambervane::store {

NotifySettings DefaultNotifySettings() {
  return {.SMTPPort = 587,
          .AlertWhen = "now",
          .AlertEmail = true,
          .AlertTelegram = true,
          .ReportWhen = "off",
          .ReportEmail = true,
          .ReportTelegram = false,
          .SendAt = "09:00"};
}

}  // namespace ambervane::store
