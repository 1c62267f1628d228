// A report's writes after its planning step, as one unit of a shared commit.
#include <sqlite3.h>

#include "server/store/alerts_sql.h"
#include "server/store/store.h"

namespace ambervane::store {
namespace {

// Runs a write whose failure must not cost the rest of the report. A failed statement undoes
// only itself, unless the failure ended the transaction: then the report fails with it.
template <class F>
common::Status apart(SQLite::Database& db, F&& write) {
  try {
    write();
  } catch (const std::exception& e) {
    if (sqlite3_get_autocommit(db.getHandle()) != 0) throw;
    return common::Fail(e.what());
  }
  return {};
}

}  // namespace

ReportSaveResult Store::SaveReport(int64_t host_id, const ReportSave& save) {
  ReportSaveResult out;
  std::string_view step;
  out.Status = TransactShared([&](SQLite::Database& db) -> common::Status {
    step = kStepSaveCheckIn;
    writeCheckIn(db, host_id, save.CheckIn);
    out.Transport = apart(db, [&] { writeTransport(db, host_id, save.TLS); });
    if (save.UpdateNote) {
      out.UpdateNote = apart(db, [&] { writeUpdateNote(db, host_id, *save.UpdateNote); });
    }
    if (save.State != nullptr && save.Repos != nullptr) {
      step = kStepSaveBrain;
      writeBrain(db, host_id, *save.Repos, *save.State);
    }
    if (save.Alerts) {
      step = kStepSyncAlerts;
      TxEpisodes episodes(db, preparer(db));
      save.Alerts(episodes);
    }
    return {};
  });
  if (!out.Status) out.FailedStep = step;
  return out;
}

}  // namespace ambervane::store
