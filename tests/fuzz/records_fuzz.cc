// Every wire and JSON-column record decoder: the first byte picks the record, the rest is the
// JSON text as it arrives in a body or a column. What decodes must encode and decode again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/records_json.h"
#include "tests/fuzz/fuzz_input.h"

namespace protocol = ambervane::protocol;

namespace {

template <class T>
void RoundTrip(std::string_view text) {
  auto decoded = protocol::FromJsonText<T>(text);
  if (!decoded) return;
  std::string again = protocol::ToJsonText(*decoded);
  auto redecoded = protocol::FromJsonText<T>(again);
  if (!redecoded) __builtin_trap();
  // After one round the encoding holds the same JSON value (bytes may differ: an invalid UTF-8
  // byte is written as \ufffd once, then as the character itself).
  if (*protocol::ParseFirstValue(protocol::ToJsonText(*redecoded)) !=
      *protocol::ParseFirstValue(again)) {
    __builtin_trap();
  }
}

using Decoder = void (*)(std::string_view);
constexpr Decoder kDecoders[] = {
    RoundTrip<protocol::Report>,          RoundTrip<protocol::HostFacts>,
    RoundTrip<protocol::RepoFacts>,       RoundTrip<protocol::SnapshotFact>,
    RoundTrip<protocol::JobFacts>,        RoundTrip<protocol::TaskResult>,
    RoundTrip<protocol::FileFact>,        RoundTrip<protocol::DumpFact>,
    RoundTrip<protocol::CacheDir>,        RoundTrip<protocol::Progress>,
    RoundTrip<protocol::ReportResponse>,  RoundTrip<protocol::Task>,
    RoundTrip<protocol::AgentUpdate>,     RoundTrip<protocol::WorkResponse>,
    RoundTrip<protocol::ProgressResponse>, RoundTrip<protocol::RepoReport>,
    RoundTrip<std::vector<protocol::SnapshotInfo>>, RoundTrip<protocol::CheckResult>,
    RoundTrip<protocol::JobDiag>,         RoundTrip<protocol::DumpCheck>,
    RoundTrip<protocol::RepoHealth>,      RoundTrip<protocol::RequiredCheck>,
    RoundTrip<protocol::Retention>,       RoundTrip<protocol::HostHealth>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = ambervane::fuzz::AsText(data, size);
  unsigned pick = ambervane::fuzz::TakeSelector(text, std::size(kDecoders));
  kDecoders[pick](text);
  return 0;
}
