// JSON of the view records, for the API answers: keys as the records name their fields (the
// check-result dialog's RepoSummary keeps its snake-case keys). Every field is written.
#pragma once

#include <boost/json/value.hpp>
#include <string>

#include "server/view/host_detail.h"
#include "server/view/host_view.h"
#include "server/view/repo_row.h"

namespace ambervane::view {

boost::json::value ToJson(const RestoreRun& r);
boost::json::value ToJson(const RestoreTime& r);
// Leaves out the working members and SnapshotsJSON: the snapshots travel, decoded and
// judged, in one host's archives (the overview's archives carry only their counts).
boost::json::value ToJson(const RepoRow& r);
boost::json::value ToJson(const Note& n);
boost::json::value ToJson(const DumpLine& l);
boost::json::value ToJson(const Snapshot& s);
boost::json::value ToJson(const SnapCount& c);
boost::json::value ToJson(const ArchiveSummary& s);
boost::json::value ToJson(const Archive& a);
boost::json::value ToJson(const Attention& a);
boost::json::value ToJson(const Fact& f);
boost::json::value ToJson(const HostView& v);
boost::json::value ToJson(const Counts& c);
boost::json::value ToJson(const Tip& t);
boost::json::value ToJson(const Dashboard& d);
boost::json::value ToJson(const HostDetail& d);
boost::json::value ToJson(const RepoSummary& s);

// The overview's JSON text, the same as protocol::Serialize(ToJson(d)) but written without
// building the value first: for a thousand hosts the tree cost more than the rules.
std::string ToJsonText(const Dashboard& d);

}  // namespace ambervane::view
