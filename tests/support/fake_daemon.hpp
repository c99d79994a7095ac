#pragma once
// A scripted stand-in for the slot daemon: listens on a real Unix socket,
// greets the first client, takes its acquire and then plays a script written
// by the test (send messages, data, raw bytes, stay silent, read what the
// client sends). Everything the client sent is recorded.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "proto/frame.hpp"
#include "proto/msg.hpp"

namespace kilnet::test {

class FakeDaemon {
  template <class T>
  static std::string tag(const T&) {
    namespace td = kilnet::proto::to_daemon;
    if constexpr (std::is_same_v<T, td::Hello>) return "hello";
    else if constexpr (std::is_same_v<T, td::Acquire>) return "acquire";
    else if constexpr (std::is_same_v<T, td::Started>) return "started";
    else if constexpr (std::is_same_v<T, td::Finished>) return "finished";
    else if constexpr (std::is_same_v<T, td::Status>) return "status";
    else return "shutdown";
  }

 public:
  // The connection to the one client, as the script sees it.
  class Peer {
   public:
    explicit Peer(FakeDaemon& d, int fd) : d_(d), fd_(fd) {}
    void send(const kilnet::proto::FromDaemon& m) { (void)kilnet::proto::frame::write_msg(fd_, m); }
    void data(uint8_t stream, std::string_view bytes) { (void)kilnet::proto::frame::write_data(fd_, stream, bytes); }
    // A message frame with any payload (for undecodable messages).
    void raw_msg(std::string_view json) { (void)kilnet::proto::frame::write_raw(fd_, 1, std::nullopt, json); }
    // The next message from the client within the limit; data frames met on
    // the way are recorded. Nothing on time-out or end of connection.
    std::optional<kilnet::proto::ToDaemon> next(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
      for (;;) {
        if (!readable(limit)) return std::nullopt;
        auto f = kilnet::proto::frame::read_frame(fd_);
        if (!f || !*f) return std::nullopt;
        if (!(*f)->is_msg()) {
          std::lock_guard lk(d_.mu_);
          d_.data_.emplace_back((*f)->stream, (*f)->bytes);
          d_.events_.push_back("data");
          continue;
        }
        auto m = (*f)->decode<kilnet::proto::ToDaemon>();
        if (!m) return std::nullopt;
        std::lock_guard lk(d_.mu_);
        d_.got_.push_back(*m);
        d_.events_.push_back(std::visit([](const auto& v) { return tag(v); }, *m));
        return *m;
      }
    }
    // Reads until a message of type T arrives (recording everything).
    template <class T>
    std::optional<T> until(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
      auto end = std::chrono::steady_clock::now() + limit;
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto m = next(left);
        if (!m) return std::nullopt;
        if (auto* t = std::get_if<T>(&*m)) return *t;
      }
    }
    // Stays silent until the client hangs up (or the limit passes).
    void wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
      auto end = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < end) {
        if (!readable(std::chrono::milliseconds(200))) continue;
        char buf[4096];
        if (::read(fd_, buf, sizeof buf) <= 0) return;
      }
    }

   private:
    bool readable(std::chrono::milliseconds limit) {
      pollfd p{fd_, POLLIN, 0};
      return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
    }
    FakeDaemon& d_;
    int fd_;
  };

  using Script = std::function<void(Peer&)>;

  FakeDaemon(const std::filesystem::path& socket, std::string node, Script script)
      : node_(std::move(node)), script_(std::move(script)) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    std::filesystem::create_directories(socket.parent_path());
    ::unlink(socket.c_str());
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 8) != 0) {
      ::close(listen_);
      listen_ = -1;
      return;
    }
    th_ = std::thread([this] { serve(); });
  }
  ~FakeDaemon() {
    stop_ = true;
    if (th_.joinable()) th_.join();
    if (listen_ >= 0) ::close(listen_);
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  bool ok() const { return listen_ >= 0; }
  std::optional<kilnet::proto::AcquireReq> acquired() const {
    std::lock_guard lk(mu_);
    return acquire_;
  }
  std::vector<kilnet::proto::ToDaemon> received() const {
    std::lock_guard lk(mu_);
    return got_;
  }
  std::vector<std::pair<uint8_t, std::string>> data() const {
    std::lock_guard lk(mu_);
    return data_;
  }
  // Everything the client sent, in order: "hello", "acquire", "started",
  // "data", "finished", ...
  std::vector<std::string> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Ends the thread now; for tests that fail early.
  void join() {
    if (th_.joinable()) th_.join();
  }

 private:
  void serve() {
    pollfd p{listen_, POLLIN, 0};
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int fd = -1;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      if (::poll(&p, 1, 50) > 0) {
        fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        break;
      }
    }
    if (fd < 0) return;
    Peer peer(*this, fd);
    if (auto hello = peer.next(); hello && std::holds_alternative<kilnet::proto::to_daemon::Hello>(*hello)) {
      peer.send(kilnet::proto::from_daemon::Welcome{kilnet::proto::DAEMON_PROTO, "0.2.0", node_});
      if (auto acq = peer.until<kilnet::proto::to_daemon::Acquire>()) {
        {
          std::lock_guard lk(mu_);
          acquire_ = acq->req;
        }
        script_(peer);
      }
    }
    ::close(fd);
  }

  std::string node_;
  Script script_;
  int listen_ = -1;
  std::thread th_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::optional<kilnet::proto::AcquireReq> acquire_;
  std::vector<kilnet::proto::ToDaemon> got_;
  std::vector<std::pair<uint8_t, std::string>> data_;
  std::vector<std::string> events_;
};

}  // namespace kilnet::test
