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
// The longest line of a chunked body's framing (a size line or a trailer).
constexpr size_t kMaxChunkLineBytes = 16 * 1024;
// The most a Content-Length may make us reserve up front when there is no
// body limit.
constexpr size_t kMaxReserveBytes = 64 * 1024 * 1024;

std::string_view trimOWS(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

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
  connectionClose_ = false;
  connectionKeepAlive_ = false;
  chunked_ = false;
  otherCoding_ = false;
  haveLength_ = false;
  length_ = 0;
  headerBytes_ = 0;
  bytesTaken_ = 0;
  framing_ = Framing::None;
  chunkStep_ = ChunkStep::Size;
  remaining_ = 0;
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

void AnswerReader::statusLine(std::string_view line) {
  // "HTTP/1.x NNN reason", the reason optional.
  bool valid = line.size() >= 12 && line.starts_with("HTTP/1.") &&
               std::isdigit(static_cast<unsigned char>(line[7])) && line[8] == ' ';
  int code = 0;
  if (valid) {
    for (size_t i = 9; i < 12; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(line[i]))) valid = false;
      else code = code * 10 + (line[i] - '0');
    }
    if (line.size() > 12 && line[12] != ' ') valid = false;
  }
  if (!valid) {
    if (line.starts_with("HTTP/")) {
      fail(curlStyle(CURLE_UNSUPPORTED_PROTOCOL, "Unsupported HTTP version in response"));
    } else {
      fail(curlStyle(CURLE_WEIRD_SERVER_REPLY, "Received HTTP/0.9 when not allowed"));
    }
    return;
  }
  sawStatusLine_ = true;
  status = code;
  http10_ = line[7] == '0';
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
  if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
    auto& value = headers.back().second;
    value += ' ';
    value += trimOWS(line);
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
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
    if (equalsIgnoringCase(lastCoding(value), "chunked")) {
      chunked_ = true;
      otherCoding_ = false;
    } else {
      chunked_ = false;
      otherCoding_ = true;
    }
  } else if (name == "Connection") {
    if (hasToken(value, "close")) connectionClose_ = true;
    if (hasToken(value, "keep-alive")) connectionKeepAlive_ = true;
  }
  headers.emplace_back(std::move(name), std::string(value));
}

void AnswerReader::headersEnded() {
  headersComplete_ = true;
  if (headRequest_ || status == 204 || status == 304) {
    framing_ = Framing::None;
  } else if (chunked_) {
    framing_ = Framing::Chunked;
    chunkStep_ = ChunkStep::Size;
  } else if (haveLength_ && !otherCoding_) {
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
    if (bytesTaken_ == 0 && partialLine_.empty())
      fail(curlStyle(CURLE_GOT_NOTHING, "Empty reply from server"));
    else
      fail(curlStyle(CURLE_RECV_ERROR, "Connection died while reading the answer's headers"));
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
