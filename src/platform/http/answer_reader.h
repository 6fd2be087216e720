#pragma once
// Reads HTTP/1.x answers off a client's keep-alive connection, as they
// arrive, in pieces of any size. Used by the engine's own connections (see
// http.cpp); it reads answers the way the engine's libcurl route does:
//
// - an answer starts at a line "HTTP/1.x NNN"; informational answers (1xx)
//   are read and dropped, and the next status line starts afresh;
// - lines may end in CRLF or a bare LF; a line that starts with a blank or
//   tab continues the previous header; a line without a colon or with a NUL
//   byte fails the answer, as does a header line over 100 KiB;
// - header names are put into canonical form and values lose the blanks
//   around them; repeated names are kept in order;
// - the body is framed by Transfer-Encoding: chunked (trailers dropped),
//   else Content-Length (the last one given), else the end of the
//   connection; answers to HEAD, 204 and 304 have none. A transfer coding
//   other than chunked was never asked for and fails the answer.
// - a connection closed before the end of the headers fails the answer
//   (libcurl took what had come for a whole answer; see http.cpp).
//
// Failures carry libcurl's texts for the same situation, so a caller cannot
// tell which route an exchange took.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/ascii.h"
#include "platform/http/http.h"

namespace tolvane::http::wire {

// Without the blanks, tabs and line ends around it.
inline std::string_view trimOWS(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

using ::tolvane::asciiLower;
using ::tolvane::asciiUpper;
using ::tolvane::equalsIgnoringCase;

class AnswerReader {
 public:
  enum class State { Headers, Body, Done, Failed };

  // Makes the reader ready for the answer to a new request.
  void start(bool headRequest, size_t maxBodyBytes);

  // Takes bytes from the front of data and gives how many it took: all of
  // them, unless the answer ended (Done) or failed before their end. Bytes
  // after the answer belong to the connection, not to this answer.
  // May throw std::bad_alloc; the answer is then lost.
  size_t feed(const char* data, size_t n);
  // The peer closed its side: ends an answer that runs until then, fails
  // any other that is not complete.
  void endOfStream();
  // Room at the end of body to read the next bytes of the answer into
  // straight, which saves copying them from a read buffer: for a body of
  // known length, within the room already reserved for it and the body
  // limit, short of the body's end, and at least minBytes; else empty.
  // Until bodyRoomFilled(), body holds the room too.
  // May throw std::bad_alloc (as feed() may); nothing changed then.
  std::span<char> bodyRoom(size_t minBytes);
  // n bytes were read into bodyRoom() (0 when the read failed or was given
  // up): takes them as feed() would, and gives body back its true size.
  void bodyRoomFilled(size_t n);
  // Reading from the connection failed with this text (for example
  // "Recv failure: Connection reset by peer").
  void readFailed(std::string_view detail);

  State state() const { return state_; }
  bool headersComplete() const { return headersComplete_; }
  // Whether the connection may carry another request after this answer.
  bool keepAlive() const { return keepAlive_; }
  // The answer was HTTP/1.0 (libcurl then writes the next request on the
  // connection as HTTP/1.0 too).
  bool http10() const { return http10_; }
  // Bytes taken since start(), of every answer, informational ones included.
  size_t bytesTaken() const { return bytesTaken_; }
  // Failed: the cause, worded like libcurl's (without the "Method "url": "
  // the engine puts before it), and whether it was the body limit.
  const std::string& failure() const { return failure_; }
  bool bodyTooLarge() const { return bodyTooLarge_; }

  int status = 0;
  Headers headers;
  std::string body;

  // Tests only: called where room is made for a body announced by
  // Content-Length, and before every piece of body is stored.
  void (*onReserve)() = nullptr;
  void (*onBodyPiece)() = nullptr;

 private:
  enum class Framing { None, Length, Chunked, UntilClose };
  enum class ChunkStep { Size, Data, DataEnd, Trailers };

  bool takeLine(const char*& p, const char* end, std::string_view& line);
  void headerLine(std::string_view line);
  void statusLine(std::string_view line);
  void startAnswer();
  void headersEnded();
  size_t bodyBytes(const char* data, size_t n);
  size_t chunkedBytes(const char* data, size_t n);
  bool store(const char* data, size_t n);
  void fail(std::string cause);
  void finish();

  State state_ = State::Done;
  bool headRequest_ = false;
  size_t maxBodyBytes_ = 0;
  bool headersComplete_ = false;
  bool sawStatusLine_ = false;
  bool keepAlive_ = false;
  bool http10_ = false;
  bool connectionClose_ = false;
  bool connectionKeepAlive_ = false;
  bool chunked_ = false;
  bool otherCoding_ = false;
  bool haveLength_ = false;
  size_t length_ = 0;
  size_t headerBytes_ = 0;
  size_t bytesTaken_ = 0;
  Framing framing_ = Framing::None;
  ChunkStep chunkStep_ = ChunkStep::Size;
  size_t remaining_ = 0;
  // Where the room given by bodyRoom() begins, while it is open.
  bool roomOpen_ = false;
  size_t roomAt_ = 0;
  std::string partialLine_;
  std::string failure_;
  bool bodyTooLarge_ = false;
};

// The detail of a failure when the connection closes in the middle of an
// answer's headers.
extern const char kHeadersCutShort[];

// libcurl's wording of a failure: its text for the code, then the detail in
// parentheses ("Timeout was reached (Operation timed out after ...)").
std::string curlStyle(int curlCode, std::string_view detail);

}  // namespace tolvane::http::wire
