#include "platform/http/curl_multi_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/eventloop/asio_loop.h"

namespace tolvane::http {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// Idle connections the pool keeps open across all hosts.
constexpr long kMaxPooledConnections = 100;
// Connections open at once across all hosts; further transfers wait for one
// to come free, so a burst of requests cannot run the process out of file
// descriptors.
constexpr long kMaxOpenConnections = 256;
// Transfers in the multi handle at once; further ones wait in our own queue
// (see CurlMultiLoop::Impl::start). libcurl keeps the transfers over its
// connection limit in a pending list of its own, and libcurl 8 spends tens
// of milliseconds on a long one each time a transfer ends: a burst of a
// thousand requests took many times as long as the requests themselves.
constexpr size_t kMaxRunningTransfers = static_cast<size_t>(kMaxOpenConnections);
// What is read off a connection that is being ended, at most: its bytes
// belong to no request.
constexpr size_t kDrainBytes = 256 * 1024;

// A loop timer that is only ever moved earlier: re-arming it costs a
// timerfd_settime each time, and curl keeps asking for later times (each
// transfer's time limit, say). A caller that needs a later time lets the
// armed earlier one fire and asks again from its callback.
class EarliestTimer {
 public:
  explicit EarliestTimer(std::function<void()> onFire)
      : timer(loop::ioContext()), fire(std::move(onFire)) {}

  // The callback runs at `at` or earlier.
  void noLaterThan(Clock::time_point at) {
    if (armed && timer.expiry() <= at) return;
    armed = true;
    const std::uint64_t mine = ++generation;
    timer.expires_at(at);
    timer.async_wait([this, mine](const boost::system::error_code& ec) {
      // A wait replaced by an earlier one: that one is in charge now.
      if (ec || mine != generation) return;
      armed = false;
      fire();
    });
  }

 private:
  net::steady_timer timer;
  std::function<void()> fire;
  bool armed = false;
  std::uint64_t generation = 0;
};

}  // namespace

struct CurlMultiLoop::Impl {
  // One socket curl uses, watched on the loop.
  //
  // A connection socket (opened through onOpen) lives from onOpen to
  // onClose and stays registered with the loop all that time: curl says
  // CURL_POLL_REMOVE each time a transfer on it ends and takes it up again
  // for the next transfer on the pooled connection, and registering it anew
  // each time would cost three epoll_ctl and an ioctl per request. Any other
  // socket curl hands us (the resolver's, say) is borrowed: let go of, never
  // closed, at CURL_POLL_REMOVE.
  struct Watch {
    Watch(curl_socket_t s, bool isConnection)
        : fd(s), connection(isConnection), descriptor(loop::ioContext(), s) {}
    curl_socket_t fd;
    bool connection;
    net::posix::stream_descriptor descriptor;
    // What curl waits for on the socket.
    int wanted = CURL_POLL_NONE;
    bool readArmed = false;
    bool writeArmed = false;
    bool gone = false;
    // The transfer that uses this connection now, from curl's first wish
    // for it until the transfer ended; and whether one ever ended well on
    // it, after which curl may pool it (key: its two ends, see addressKey).
    CURL* carrying = nullptr;
    bool served = false;
    std::string key;
    // Shut down: curl finds the connection dead and lets it go.
    bool ended = false;
    // Moves on whenever the waits are called off: a wait of an older
    // generation that completes afterwards is ignored.
    std::uint64_t generation = 0;

    void callOffWaits() {
      ++generation;
      readArmed = false;
      writeArmed = false;
      boost::system::error_code ignored;
      descriptor.cancel(ignored);
    }
  };
  using WatchPtr = std::shared_ptr<Watch>;

  // A transfer queued for room in the multi handle, with its time limit.
  struct Waiting {
    CURL* easy;
    std::optional<Clock::time_point> deadline;
  };

  explicit Impl(Ended done) : ended(done), multi(curl_multi_init()) {
    if (multi == nullptr) std::abort();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxPooledConnections);
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, kMaxOpenConnections);
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  // --- Pooling, decided here ------------------------------------------------

  // A connection that has carried a transfer and now carries none, with
  // nothing asked of it: the pool's. Nothing may arrive on it until it
  // carries the next request; what does (a late extra answer, the body of a
  // HEAD answer, a "408" the server sends before it closes, the close
  // itself) would be read as the next request's answer.
  static bool idle(const Watch& w) {
    return w.connection && w.served && w.carrying == nullptr && w.wanted == CURL_POLL_NONE &&
           !w.ended && !w.gone;
  }

  // Whether a pooled connection that curl is about to reuse may carry the
  // next request: not when it was ended, nor when anything is waiting on it
  // (bytes, the server's close, an error). One look without waiting.
  static bool mayCarryAnother(const Watch& w) {
    if (w.ended) return false;
    char byte = 0;
    ssize_t n = ::recv(w.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // Ends a pooled connection: what arrived on it is read and dropped, and
  // the socket is shut down both ways (never closed: libcurl owns it, and
  // closes it through onClose when it finds it dead; a request libcurl
  // still writes on it fails to send, nothing of it leaves, and libcurl
  // sends it on another connection).
  static void end(Watch& w) {
    if (w.ended) return;
    w.ended = true;
    char sink[4096];
    for (size_t drained = 0; drained < kDrainBytes; drained += sizeof sink) {
      ssize_t n = ::recv(w.fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n <= 0) break;
    }
    ::shutdown(w.fd, SHUT_RDWR);
  }

  // Before each attempt's request goes out on a connection, fresh or
  // reused. libcurl calls it again within one transfer only when it sends
  // the request once more (a reused connection closed before a byte of the
  // answer came, or failed the write; over HTTP/2 also a stream the server
  // refused, or a server that asked for HTTP/1.1, which are refused here
  // all the same): for a transfer that must send once, that attempt is
  // refused unless the request never left. `clientp` is the transfer's
  // SendOnce, or null.
  static int onPreRequest(void* clientp, char* peerIp, char* localIp, int peerPort,
                          int localPort) {
    auto* once = static_cast<SendOnce*>(clientp);
    if (once != nullptr && once->mayHaveGone) {
      once->refused = true;
      return CURL_PREREQFUNC_ABORT;
    }
    const bool stopped = lastLook(localIp, localPort, peerIp, peerPort);
    if (once != nullptr && !stopped) once->mayHaveGone = true;
    return CURL_PREREQFUNC_OK;
  }

  // The last look at a pooled connection before a request goes out on it:
  // true when it may not carry another and is shut down, so that nothing
  // of the request can leave on it. curl names the connection by its
  // addresses only.
  static bool lastLook(const char* localIp, int localPort, const char* peerIp, int peerPort) {
    Impl& self = *instanceImpl;
    auto it = self.servedByEnds.find(addressKey(localIp, localPort, peerIp, peerPort));
    if (it == self.servedByEnds.end()) return false;
    WatchPtr w = it->second.lock();
    if (!w || w->gone || mayCarryAnother(*w)) return false;
    end(*w);
    return true;
  }

  // A connection by its two ends, as curl's pre-request callback gives them.
  static std::string addressKey(std::string_view localIp, int localPort, std::string_view peerIp,
                                int peerPort) {
    std::string key(localIp);
    key += ' ';
    key += std::to_string(localPort);
    key += ' ';
    key += peerIp;
    key += ' ';
    key += std::to_string(peerPort);
    return key;
  }

  // The key of a connected socket, from the system; empty if it has none.
  static std::string addressKey(curl_socket_t fd) {
    auto ends = [fd](bool peer, std::string& ip, int& port) {
      sockaddr_storage address{};
      socklen_t size = sizeof address;
      auto* a = reinterpret_cast<sockaddr*>(&address);
      if ((peer ? ::getpeername(fd, a, &size) : ::getsockname(fd, a, &size)) != 0) return false;
      char text[INET6_ADDRSTRLEN] = {};
      if (a->sa_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(a);
        port = ntohs(in->sin_port);
        return ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr &&
               (ip = text, true);
      }
      if (a->sa_family == AF_INET6) {
        auto* in = reinterpret_cast<sockaddr_in6*>(a);
        port = ntohs(in->sin6_port);
        return ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text) != nullptr &&
               (ip = text, true);
      }
      return false;
    };
    std::string localIp, peerIp;
    int localPort = 0, peerPort = 0;
    if (!ends(false, localIp, localPort) || !ends(true, peerIp, peerPort)) return {};
    return addressKey(localIp, localPort, peerIp, peerPort);
  }

  // --- Sockets --------------------------------------------------------------

  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* userp, void*) {
    Impl& self = *static_cast<Impl*>(userp);
    auto it = self.watches.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == self.watches.end()) return 0;
      WatchPtr w = it->second;
      w->wanted = CURL_POLL_NONE;
      if (!w->connection) {
        w->gone = true;
        w->callOffWaits();
        (void)w->descriptor.release();
        self.watches.erase(it);
      }
      // A connection keeps its watch; once its transfer has ended it is
      // watched as an idle one (see collect).
      return 0;
    }
    if (it == self.watches.end())
      it = self.watches.emplace(fd, std::make_shared<Watch>(fd, false)).first;
    WatchPtr w = it->second;
    w->wanted = what;
    if (w->connection && easy != nullptr && w->carrying != easy) {
      w->carrying = easy;
      self.carriers[easy] = w;
    }
    self.arm(w);
    return 0;
  }

  // Connection sockets are opened and closed here (curl's open and close
  // callbacks), so that a socket's watch can live as long as the socket.
  static curl_socket_t onOpen(void*, curlsocktype, curl_sockaddr* address) {
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    Impl& self = *instanceImpl;
    // A watch still kept for this number belongs to a socket closed some
    // other way; it must not stand for the new one.
    if (auto it = self.watches.find(fd); it != self.watches.end()) {
      it->second->gone = true;
      it->second->callOffWaits();
      (void)it->second->descriptor.release();
      self.watches.erase(it);
    }
    self.watches.emplace(fd, std::make_shared<Watch>(fd, true));
    return fd;
  }

  static int onClose(void*, curl_socket_t fd) {
    Impl& self = *instanceImpl;
    auto it = self.watches.find(fd);
    if (it == self.watches.end()) return ::close(fd);
    WatchPtr w = it->second;
    self.watches.erase(it);
    if (!w->key.empty()) self.servedByEnds.erase(w->key);
    w->gone = true;
    w->callOffWaits();
    // Off the loop's books, then closed.
    (void)w->descriptor.release();
    return ::close(fd);
  }

  // Starts the waits that are needed and not already running: what curl
  // wants, and on an idle connection a read that ends it. A wait that
  // starts with none pending re-arms the descriptor in the loop's epoll
  // (EPOLL_CTL_MOD), so a socket that became ready while nothing waited on
  // it is reported at once.
  void arm(const WatchPtr& w) {
    const std::uint64_t generation = w->generation;
    if (((w->wanted & CURL_POLL_IN) != 0 || idle(*w)) && !w->readArmed) {
      w->readArmed = true;
      w->descriptor.async_wait(net::posix::descriptor_base::wait_read,
                               [this, w, generation](const boost::system::error_code& ec) {
                                 if (!ec) onReady(w, CURL_CSELECT_IN, generation);
                                 else if (generation == w->generation) w->readArmed = false;
                               });
    }
    if ((w->wanted & CURL_POLL_OUT) != 0 && !w->writeArmed) {
      w->writeArmed = true;
      w->descriptor.async_wait(net::posix::descriptor_base::wait_write,
                               [this, w, generation](const boost::system::error_code& ec) {
                                 if (!ec) onReady(w, CURL_CSELECT_OUT, generation);
                                 else if (generation == w->generation) w->writeArmed = false;
                               });
    }
  }

  void onReady(const WatchPtr& w, int event, std::uint64_t generation) {
    // Called off since (curl stopped waiting on the socket, or closed it).
    if (generation != w->generation) return;
    if (event == CURL_CSELECT_IN)
      w->readArmed = false;
    else
      w->writeArmed = false;
    if (w->gone) return;
    if (event == CURL_CSELECT_IN && idle(*w)) return end(*w);
    int wantedBit = event == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
    if ((w->wanted & wantedBit) == 0) return;
    act(w->fd, event);
    // curl still waiting on this socket for the same thing: wait again.
    if (!w->gone) arm(w);
  }

  // --- curl's timeout -------------------------------------------------------

  // curl's one timeout: -1 none, 0 at once, otherwise in that many ms. Every
  // transfer moves it (0 when added, then its time limit, then the next
  // transfer's), and re-arming the loop's timer each time would cost a
  // timerfd_settime per change. So "at once" is a posted call, and the timer
  // only ever moves earlier: when curl asks for a later time, the timer
  // armed for an earlier one fires, finds the time not yet come and sleeps
  // on until it has. curl calls this only when its timeout changes, so the
  // time it asked for last is kept here and always honoured.
  static int onTimer(CURLM*, long timeoutMs, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    if (timeoutMs < 0) {
      self->timeoutAt.reset();
    } else if (timeoutMs == 0) {
      self->timeoutAt.reset();
      if (!self->timeoutPosted) {
        self->timeoutPosted = true;
        loop::post([self] {
          self->timeoutPosted = false;
          self->act(CURL_SOCKET_TIMEOUT, 0);
        });
      }
    } else {
      auto at = Clock::now() + std::chrono::milliseconds(timeoutMs);
      self->timeoutAt = at;
      self->curlTimer.noLaterThan(at);
    }
    return 0;
  }

  void onCurlTimer() {
    if (!timeoutAt) return;
    if (Clock::now() < *timeoutAt) return curlTimer.noLaterThan(*timeoutAt);
    timeoutAt.reset();
    act(CURL_SOCKET_TIMEOUT, 0);
  }

  // --- Transfers ------------------------------------------------------------

  void act(curl_socket_t fd, int event) {
    int running = 0;
    curl_multi_socket_action(multi, fd, event, &running);
    collect();
  }

  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode rc = msg->data.result;
      WatchPtr carried;
      if (auto it = carriers.find(easy); it != carriers.end()) {
        carried = it->second.lock();
        carriers.erase(it);
        if (carried && carried->carrying == easy) carried->carrying = nullptr;
      }
      curl_multi_remove_handle(multi, easy);
      --inMulti;
      if (carried && !carried->gone && !carried->served && rc == CURLE_OK) {
        carried->served = true;
        carried->key = addressKey(carried->fd);
        if (!carried->key.empty()) servedByEnds[carried->key] = carried;
      }
      // The connection goes on being watched, now as an idle one.
      if (carried && !carried->gone) arm(carried);
      ended(easy, rc);
    }
    startWaiting();
  }

  // Hands curl the transfer now if it runs fewer than kMaxRunningTransfers,
  // else queues it until one ends.
  CURLMcode start(CURL* easy, std::optional<Clock::time_point> deadline) {
    if (inMulti >= kMaxRunningTransfers || !waiting.empty()) {
      waiting.push_back({easy, deadline});
      if (deadline) queueTimer.noLaterThan(*deadline);
      if (!startPosted) {
        startPosted = true;
        loop::post([this] {
          startPosted = false;
          startWaiting();
        });
      }
      return CURLM_OK;
    }
    CURLMcode rc = curl_multi_add_handle(multi, easy);
    if (rc == CURLM_OK) ++inMulti;
    return rc;
  }

  // Queued transfers into the multi handle, oldest first, while there is
  // room. One that curl refuses ends at once.
  void startWaiting() {
    while (inMulti < kMaxRunningTransfers && !waiting.empty()) {
      Waiting next = waiting.front();
      waiting.pop_front();
      startQueued(next);
    }
  }

  // A queued transfer whose time limit ran out ends there, as timed out
  // (curl would not end it while its connection limit kept it pending).
  void startOverdue() {
    const auto now = Clock::now();
    // Taken out first: starting one may queue more (an ended transfer's next
    // hop).
    std::vector<Waiting> overdue;
    std::erase_if(waiting, [&](const Waiting& w) {
      if (!w.deadline || *w.deadline > now) return false;
      overdue.push_back(w);
      return true;
    });
    for (const Waiting& w : overdue) ended(w.easy, CURLE_OPERATION_TIMEDOUT);
    std::optional<Clock::time_point> nextDeadline;
    for (const Waiting& w : waiting)
      if (w.deadline && (!nextDeadline || *w.deadline < *nextDeadline)) nextDeadline = w.deadline;
    if (nextDeadline) queueTimer.noLaterThan(*nextDeadline);
  }

  // The time limit counts from when the request was made: what is left of
  // it goes to curl, at least a millisecond.
  void startQueued(const Waiting& w) {
    if (w.deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*w.deadline - Clock::now());
      curl_easy_setopt(w.easy, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<std::int64_t>(1, left.count())));
    }
    if (curl_multi_add_handle(multi, w.easy) == CURLM_OK)
      ++inMulti;
    else
      ended(w.easy, CURLE_FAILED_INIT);
  }

  // Set once, before any transfer: the callbacks that curl calls without
  // user data of ours (socket open and close) find the loop here.
  static inline Impl* instanceImpl = nullptr;

  Ended ended;
  CURLM* multi;
  EarliestTimer curlTimer{[this] { onCurlTimer(); }};
  // Every socket watched, by descriptor.
  std::unordered_map<curl_socket_t, WatchPtr> watches;
  // The connection each running transfer uses, once curl said so.
  std::unordered_map<CURL*, std::weak_ptr<Watch>> carriers;
  // Connections that have served a transfer, by their two ends.
  std::unordered_map<std::string, std::weak_ptr<Watch>> servedByEnds;
  // When curl wants to be called for its timeout, if it does; see onTimer.
  std::optional<Clock::time_point> timeoutAt;
  bool timeoutPosted = false;
  // Transfers in the multi handle, and those queued for room there.
  size_t inMulti = 0;
  std::deque<Waiting> waiting;
  bool startPosted = false;
  // Fires by the earliest time limit among the queued transfers.
  EarliestTimer queueTimer{[this] { startOverdue(); }};
};

CurlMultiLoop::CurlMultiLoop(Ended ended) : impl(std::make_unique<Impl>(ended)) {
  Impl::instanceImpl = impl.get();
}

CurlMultiLoop& CurlMultiLoop::instance(Ended ended) {
  static CurlMultiLoop* loop = [ended] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
    return new CurlMultiLoop(ended);
  }();
  return *loop;
}

void CurlMultiLoop::adopt(CURL* easy, SendOnce* once) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::onOpen);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::onClose);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Impl::onPreRequest);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, once);
}

CURLMcode CurlMultiLoop::add(CURL* easy, std::optional<Clock::time_point> deadline) {
  return impl->start(easy, deadline);
}

}  // namespace tolvane::http
