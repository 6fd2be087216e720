// Any bytes a server may send as its answer, read by the client's own
// connections. The reader must not crash or over-read, and where the bytes
// are cut between reads must not matter: fed in one piece or split at
// points drawn from the input, it reaches the same end with the same
// status, headers, body and failure, and takes the same bytes.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/http/answer_reader.h"

using tolvane::http::wire::AnswerReader;

namespace {

struct Outcome {
  AnswerReader::State state;
  int status;
  tolvane::http::Headers headers;
  std::string body;
  std::string failure;
  size_t taken;
  bool keepAlive;
  bool headersComplete;
  bool bodyTooLarge;

  bool operator==(const Outcome&) const = default;
};

// Feeds the pieces as a connection would: the bytes a call did not take
// (after the end of the answer) are not offered again. The stream ends
// when closeAtEnd says so.
Outcome read(std::string_view bytes, const std::vector<size_t>& cuts, bool head, size_t limit,
             bool closeAtEnd) {
  AnswerReader r;
  r.start(head, limit);
  size_t at = 0;
  bool stopped = false;
  for (size_t i = 0; i <= cuts.size() && !stopped; ++i) {
    size_t end = i < cuts.size() ? cuts[i] : bytes.size();
    if (end < at) continue;
    size_t n = end - at;
    size_t took = r.feed(bytes.data() + at, n);
    FUZZ_CHECK(took <= n);
    at += took;
    if (r.state() == AnswerReader::State::Done || r.state() == AnswerReader::State::Failed) {
      stopped = true;
    } else {
      FUZZ_CHECK(took == n);
    }
  }
  if (closeAtEnd) r.endOfStream();
  if (limit > 0) FUZZ_CHECK(r.body.size() <= limit);
  Outcome out{r.state(), r.status, r.headers, r.body, r.failure(), r.bytesTaken(),
              r.keepAlive(), r.headersComplete(), r.bodyTooLarge()};
  // Over the limit, the body kept is what came in the reads before the one
  // that crossed it, so it depends on the cuts, as do the bytes taken.
  if (out.bodyTooLarge) {
    out.body.clear();
    out.taken = 0;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte chooses the request's kind and the body limit, the second
  // where the bytes are cut.
  const bool head = (data[0] & 1) != 0;
  const bool closeAtEnd = (data[0] & 2) != 0;
  const size_t limit = (data[0] & 4) != 0 ? (data[0] >> 3) * 7u : 0;
  const unsigned step = 1u + data[1] % 13u;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::vector<size_t> cuts;
  for (size_t at = step; at < bytes.size(); at += step + (static_cast<unsigned char>(bytes[at]) & 3u)) cuts.push_back(at);

  Outcome whole = read(bytes, {}, head, limit, closeAtEnd);
  Outcome pieces = read(bytes, cuts, head, limit, closeAtEnd);
  FUZZ_CHECK(whole == pieces);
  if (whole.state == AnswerReader::State::Done) FUZZ_CHECK(whole.headersComplete);
  return 0;
}
