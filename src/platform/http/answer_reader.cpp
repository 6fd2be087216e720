#include "platform/http/answer_reader.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace tolvane::http::wire {
namespace {

// libcurl's own limit on an answer's header block.
constexpr size_t kMaxHeaderBytes = 300 * 1024;
// libcurl's limit on one header line.
constexpr size_t kMaxHeaderLineBytes = 100 * 1024;
// The longest line of a chunked body's framing (a size line or a trailer).
constexpr size_t kMaxChunkLineBytes = 16 * 1024;
// The most a Content-Length may make us reserve up front when there is no
// body limit.
constexpr size_t kMaxReserveBytes = 64 * 1024 * 1024;

// Whether a comma-separated header value holds the token (any letter case).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    if (equalsIgnoringCase(trimOWS(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The last coding of a Transfer-Encoding value.
std::string_view lastCoding(std::string_view value) {
  auto comma = value.rfind(',');
  return trimOWS(comma == std::string_view::npos ? value : value.substr(comma + 1));
}

}  // namespace

const char kHeadersCutShort[] = "the connection closed before the answer's headers were complete";

std::string curlStyle(int curlCode, std::string_view detail) {
  std::string text = curl_easy_strerror(static_cast<CURLcode>(curlCode));
  if (detail.empty()) return text;
  return text + " (" + std::string(detail) + ")";
}

void AnswerReader::start(bool headRequest, size_t maxBodyBytes) {
  state_ = State::Headers;
  headRequest_ = headRequest;
  maxBodyBytes_ = maxBodyBytes;
  headersComplete_ = false;
  sawStatusLine_ = false;
  keepAlive_ = false;
  http10_ = false;
  startAnswer();
  headerBytes_ = 0;
  bytesTaken_ = 0;
  framing_ = Framing::None;
  chunkStep_ = ChunkStep::Size;
  remaining_ = 0;
  roomOpen_ = false;
  partialLine_.clear();
  failure_.clear();
  bodyTooLarge_ = false;
  status = 0;
  headers.clear();
  body.clear();
}

void AnswerReader::fail(std::string cause) {
  state_ = State::Failed;
  keepAlive_ = false;
  failure_ = std::move(cause);
}

void AnswerReader::finish() {
  state_ = State::Done;
  keepAlive_ = framing_ != Framing::UntilClose && !connectionClose_ &&
               (!http10_ || connectionKeepAlive_);
}

// A whole line, without its line end, from partialLine_ and the bytes at p;
// false when the line is not complete yet (the bytes are kept).
bool AnswerReader::takeLine(const char*& p, const char* end, std::string_view& line) {
  const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
  size_t n = nl == nullptr ? static_cast<size_t>(end - p) : static_cast<size_t>(nl - p);
  if (state_ == State::Headers) {
    if (partialLine_.size() + n > kMaxHeaderLineBytes) {
      fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
      return false;
    }
    headerBytes_ += n + (nl != nullptr ? 1 : 0);
    if (headerBytes_ > kMaxHeaderBytes) {
      fail(curlStyle(CURLE_RECV_ERROR, "Too large response headers: " +
                                           std::to_string(headerBytes_) + " > " +
                                           std::to_string(kMaxHeaderBytes)));
      return false;
    }
  } else if (partialLine_.size() + n > kMaxChunkLineBytes) {
    fail(curlStyle(CURLE_RECV_ERROR, "Malformed encoding found in chunked-encoding"));
    return false;
  }
  if (nl == nullptr) {
    partialLine_.append(p, n);
    p = end;
    return false;
  }
  if (partialLine_.empty()) {
    line = std::string_view(p, n);
  } else {
    partialLine_.append(p, n);
    line = partialLine_;
  }
  p = nl + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

size_t AnswerReader::feed(const char* data, size_t n) {
  const char* p = data;
  const char* end = data + n;
  while (p < end && (state_ == State::Headers || state_ == State::Body)) {
    if (state_ == State::Headers) {
      std::string_view line;
      if (!takeLine(p, end, line)) break;
      headerLine(line);
      partialLine_.clear();
    } else {
      p += bodyBytes(p, static_cast<size_t>(end - p));
    }
  }
  size_t taken = static_cast<size_t>(p - data);
  bytesTaken_ += taken;
  return taken;
}

// libcurl's reading of a status line: "HTTP/1.0", "HTTP/1.1", "HTTP/2.0" or
// "HTTP/2" followed by a blank and the code; any other version is refused.
// A line that starts with "HTTP/" in another letter case, or without digits
// after the slash, still counts as an answer of HTTP/1.0. Anything else is
// not HTTP/1 at all.
void AnswerReader::statusLine(std::string_view line) {
  auto digit = [&](size_t k) {
    return k < line.size() && std::isdigit(static_cast<unsigned char>(line[k])) != 0;
  };
  if (line.size() < 5 || !equalsIgnoringCase(line.substr(0, 5), "HTTP/")) {
    fail(curlStyle(CURLE_WEIRD_SERVER_REPLY, "Received HTTP/0.9 when not allowed"));
    return;
  }
  size_t codeAt = std::string_view::npos;
  bool http10 = true;
  if (line.starts_with("HTTP/") && digit(5)) {
    const int major = line[5] - '0';
    if (line.size() > 6 && line[6] == '.' && digit(7)) {
      const int version = major * 10 + (line[7] - '0');
      if (line.size() < 9 || line[8] != ' ') {
        fail(curlStyle(CURLE_UNSUPPORTED_PROTOCOL, "Unsupported HTTP version in response"));
        return;
      }
      if (version != 10 && version != 11 && version != 20) {
        fail(curlStyle(CURLE_UNSUPPORTED_PROTOCOL,
                       "Unsupported HTTP version (" + std::to_string(major) + "." +
                           std::string(1, line[7]) + ") in response"));
        return;
      }
      http10 = version == 10;
      codeAt = 9;
    } else if (major == 2 && line.size() > 6 && line[6] == ' ') {
      http10 = false;
      codeAt = 7;
    } else {
      fail(curlStyle(CURLE_UNSUPPORTED_PROTOCOL, "Unsupported HTTP version in response"));
      return;
    }
  }
  int code = 0;
  if (codeAt != std::string_view::npos) {
    size_t i = codeAt;
    while (i < line.size() && line[i] == ' ') ++i;
    for (size_t k = 0; k < 3 && digit(i); ++k, ++i) code = code * 10 + (line[i] - '0');
    if (code < 100) {
      fail(curlStyle(CURLE_UNSUPPORTED_PROTOCOL, "Unsupported response code in HTTP response"));
      return;
    }
  } else {
    // The digits after the first blank, as the header callback of the
    // libcurl route reads them; none means 200, as libcurl has it.
    auto sp = line.find(' ');
    size_t i = sp == std::string_view::npos ? line.size() : sp + 1;
    for (size_t k = 0; k < 3 && digit(i); ++k, ++i) code = code * 10 + (line[i] - '0');
    if (code == 0) code = 200;
  }
  sawStatusLine_ = true;
  status = code;
  http10_ = http10;
  startAnswer();
}

// What each status line starts afresh (an informational answer before the
// real one leaves nothing behind).
void AnswerReader::startAnswer() {
  headers.clear();
  body.clear();
  connectionClose_ = false;
  connectionKeepAlive_ = false;
  chunked_ = false;
  otherCoding_ = false;
  haveLength_ = false;
  length_ = 0;
}

void AnswerReader::headerLine(std::string_view line) {
  if (!sawStatusLine_) {
    statusLine(line);
    return;
  }
  if (trimOWS(line).empty()) {
    if (status >= 200) {
      headersEnded();
    } else {
      // The end of an informational answer: the real one follows.
      sawStatusLine_ = false;
      headers.clear();
    }
    return;
  }
  // Room for a typical answer's headers at once, not grown one at a time.
  if (headers.capacity() == 0) headers.reserve(8);
  if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
    auto& value = headers.back().second;
    value += ' ';
    value += trimOWS(line);
    return;
  }
  if (line.find('\0') != std::string_view::npos) {
    fail(curlStyle(CURLE_WEIRD_SERVER_REPLY, "Nul byte in header"));
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    fail(curlStyle(CURLE_WEIRD_SERVER_REPLY, "Header without colon"));
    return;
  }
  std::string name = canonicalHeaderKey(trimOWS(line.substr(0, colon)));
  std::string_view value = trimOWS(line.substr(colon + 1));
  if (name == "Content-Length") {
    size_t length = 0;
    auto [stop, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec != std::errc() || stop != value.data() + value.size()) {
      fail(curlStyle(CURLE_WEIRD_SERVER_REPLY, "Invalid Content-Length: value"));
      return;
    }
    haveLength_ = true;
    length_ = length;
    // Room for the whole body at once instead of growing it step by step.
    if (onReserve != nullptr) onReserve();
    body.reserve(std::min(length, maxBodyBytes_ > 0 ? maxBodyBytes_ : kMaxReserveBytes));
  } else if (name == "Transfer-Encoding") {
    chunked_ = equalsIgnoringCase(lastCoding(value), "chunked");
    // A coding besides chunked (gzip, say): nothing asked for one, and the
    // body cannot be read without it.
    for (std::string_view rest = value; !rest.empty();) {
      auto comma = rest.find(',');
      std::string_view coding = trimOWS(rest.substr(0, comma));
      if (!coding.empty() && !equalsIgnoringCase(coding, "chunked") &&
          !equalsIgnoringCase(coding, "identity"))
        otherCoding_ = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (name == "Connection") {
    if (hasToken(value, "close")) connectionClose_ = true;
    if (hasToken(value, "keep-alive")) connectionKeepAlive_ = true;
  }
  headers.emplace_back(std::move(name), std::string(value));
}

void AnswerReader::headersEnded() {
  headersComplete_ = true;
  if (otherCoding_ && !headRequest_ && status != 204 && status != 304) {
    fail(curlStyle(CURLE_BAD_CONTENT_ENCODING, "the answer's transfer coding is not supported"));
    return;
  }
  if (headRequest_ || status == 204 || status == 304) {
    framing_ = Framing::None;
  } else if (chunked_) {
    framing_ = Framing::Chunked;
    chunkStep_ = ChunkStep::Size;
  } else if (haveLength_) {
    framing_ = Framing::Length;
    remaining_ = length_;
  } else {
    framing_ = Framing::UntilClose;
  }
  if (framing_ == Framing::None || (framing_ == Framing::Length && remaining_ == 0)) {
    finish();
    return;
  }
  state_ = State::Body;
}

bool AnswerReader::store(const char* data, size_t n) {
  if (maxBodyBytes_ > 0 && n > maxBodyBytes_ - std::min(maxBodyBytes_, body.size())) {
    bodyTooLarge_ = true;
    fail("response body larger than the limit");
    return false;
  }
  if (onBodyPiece != nullptr) onBodyPiece();
  body.append(data, n);
  return true;
}

std::span<char> AnswerReader::bodyRoom(size_t minBytes) {
  if (roomOpen_ || state_ != State::Body || framing_ != Framing::Length) return {};
  const size_t at = body.size();
  // Only room reserved already: a Content-Length is the server's word, and
  // memory is taken only as the bytes come. The body's last byte is left to
  // feed(), so that bytes after the answer that came with it are seen.
  size_t k = std::min(remaining_ - 1, body.capacity() - at);
  if (maxBodyBytes_ > 0) k = std::min(k, maxBodyBytes_ - std::min(maxBodyBytes_, at));
  if (k == 0 || k < minBytes) return {};
  if (onBodyPiece != nullptr) onBodyPiece();
  body.resize_and_overwrite(at + k, [](char*, size_t size) { return size; });
  roomOpen_ = true;
  roomAt_ = at;
  return {body.data() + at, k};
}

void AnswerReader::bodyRoomFilled(size_t n) {
  if (!roomOpen_) return;
  roomOpen_ = false;
  n = std::min(n, body.size() - roomAt_);
  body.resize(roomAt_ + n);
  bytesTaken_ += n;
  remaining_ -= n;
}

size_t AnswerReader::bodyBytes(const char* data, size_t n) {
  switch (framing_) {
    case Framing::Length: {
      size_t k = std::min(n, remaining_);
      if (!store(data, k)) return 0;
      remaining_ -= k;
      if (remaining_ == 0) finish();
      return k;
    }
    case Framing::UntilClose:
      if (!store(data, n)) return 0;
      return n;
    case Framing::Chunked:
      return chunkedBytes(data, n);
    case Framing::None:
      break;
  }
  return 0;
}

size_t AnswerReader::chunkedBytes(const char* data, size_t n) {
  const char* p = data;
  const char* end = data + n;
  while (p < end && state_ == State::Body) {
    if (chunkStep_ == ChunkStep::Data) {
      size_t k = std::min(static_cast<size_t>(end - p), remaining_);
      if (!store(p, k)) return static_cast<size_t>(p - data);
      p += k;
      remaining_ -= k;
      if (remaining_ == 0) chunkStep_ = ChunkStep::DataEnd;
      continue;
    }
    std::string_view line;
    if (!takeLine(p, end, line)) break;
    std::string copy;
    if (!partialLine_.empty()) {
      copy.assign(line);
      line = copy;
      partialLine_.clear();
    }
    switch (chunkStep_) {
      case ChunkStep::Size: {
        std::string_view digits = trimOWS(line.substr(0, line.find(';')));
        size_t size = 0;
        auto [stop, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
        if (digits.empty() || ec != std::errc() || stop != digits.data() + digits.size()) {
          fail(curlStyle(CURLE_RECV_ERROR,
                         "Illegal or missing hexadecimal sequence in chunked-encoding"));
          break;
        }
        if (size == 0) {
          chunkStep_ = ChunkStep::Trailers;
        } else {
          remaining_ = size;
          chunkStep_ = ChunkStep::Data;
        }
        break;
      }
      case ChunkStep::DataEnd:
        if (!line.empty()) {
          fail(curlStyle(CURLE_RECV_ERROR, "Malformed encoding found in chunked-encoding"));
          break;
        }
        chunkStep_ = ChunkStep::Size;
        break;
      case ChunkStep::Trailers:
        if (line.empty()) finish();
        break;
      case ChunkStep::Data:
        break;
    }
  }
  return static_cast<size_t>(p - data);
}

void AnswerReader::endOfStream() {
  if (state_ == State::Done || state_ == State::Failed) return;
  if (state_ == State::Headers) {
    // Nothing, or only informational answers: libcurl's "empty reply".
    if (!sawStatusLine_ && partialLine_.empty())
      fail(curlStyle(CURLE_GOT_NOTHING, "Empty reply from server"));
    else
      fail(curlStyle(CURLE_RECV_ERROR, kHeadersCutShort));
    return;
  }
  if (framing_ == Framing::UntilClose) {
    finish();
    keepAlive_ = false;
    return;
  }
  if (framing_ == Framing::Length)
    fail(curlStyle(CURLE_PARTIAL_FILE,
                   "transfer closed with " + std::to_string(remaining_) + " bytes remaining to read"));
  else
    fail(curlStyle(CURLE_PARTIAL_FILE, "transfer closed with outstanding read data remaining"));
}

void AnswerReader::readFailed(std::string_view detail) {
  if (state_ == State::Done || state_ == State::Failed) return;
  fail(curlStyle(CURLE_RECV_ERROR, detail));
}

}  // namespace tolvane::http::wire
