// What a host's agent last said about the program the server offers it, when it does not run
// it: kept as the JSON of the note in host.update_json.
#include "protocol/records_json.h"
#include "server/store/store.h"

namespace ambervane::store {

void Store::writeUpdateNote(SQLite::Database& db, int64_t host_id,
                            const std::optional<protocol::UpdateNote>& note) {
  // The same note comes with every full report while it stands: then nothing is written.
  SQLite::Statement& q =
      Prepared(db, "UPDATE host SET update_json = ?1 WHERE id = ?2 AND update_json IS NOT ?1");
  if (note) {
    q.bind(1, protocol::ToJsonText(*note));
  } else {
    q.bind(1);
  }
  q.bind(2, host_id);
  q.exec();
}

common::Status Store::SetUpdateNote(int64_t host_id,
                                    const std::optional<protocol::UpdateNote>& note) {
  return With([&](SQLite::Database& db) -> common::Status {
    writeUpdateNote(db, host_id, note);
    return {};
  });
}

common::Result<std::optional<protocol::UpdateNote>> Store::UpdateNoteOf(const std::string& host) {
  return Read([&](SQLite::Database& db) -> common::Result<std::optional<protocol::UpdateNote>> {
    SQLite::Statement& q = Prepared(db, "SELECT update_json FROM host WHERE name = ?");
    q.bind(1, host);
    if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
    auto note = protocol::FromJsonText<protocol::UpdateNote>(q.getColumn(0).getString());
    if (!note) return std::unexpected(note.error().Wrap("decode update_json"));
    return *note;
  });
}

}  // namespace ambervane::store
