#pragma once
// Work done on another thread comes back as its value or as an error
// sentence: an exception never crosses a thread boundary. `caught` turns
// what a call throws into its error; `Worker` runs a call on a thread of
// its own and hands back what came of it.
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace kilnet::util {

// What a call that threw says: prefix, then the exception's own text; or
// `otherwise` for something thrown that is not a std::exception (and for
// every exception when its text is not told).
struct Thrown {
  std::string_view prefix = "";
  std::string_view otherwise = "worker thread panicked";
  bool tell_what = true;
};

template <class T>
struct AsExpected {
  using type = std::expected<T, std::string>;
};
template <class T>
struct AsExpected<std::expected<T, std::string>> {
  using type = std::expected<T, std::string>;
};
// What f returns, as an expected (a call that returns one already keeps it).
template <class F>
using Caught = typename AsExpected<std::invoke_result_t<F&>>::type;

template <class F>
Caught<F> caught(F&& f, Thrown thrown = {}) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const std::exception& e) {
    if (!thrown.tell_what) return std::unexpected(std::string(thrown.otherwise));
    return std::unexpected(std::string(thrown.prefix) + e.what());
  } catch (...) {
    return std::unexpected(std::string(thrown.otherwise));
  }
}

// One call on a thread of its own, started at once. When no thread can be
// had, the call runs on the caller's thread once its result is asked for.
// A Worker that goes unasked waits for its thread.
template <class T>
class Worker {
 public:
  using Result = std::expected<T, std::string>;

  template <class F>
  explicit Worker(F f, Thrown thrown = {})
      : work_([f = std::move(f), thrown]() mutable -> Result { return caught(f, thrown); }) {
    try {
      thread_ = std::jthread([this] { result_ = work_(); });
    } catch (const std::system_error&) {
    }
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // What came of the call, once it has ended.
  Result get() && {
    if (thread_.joinable()) thread_.join();
    else result_ = work_();
    return std::move(*result_);
  }

 private:
  std::move_only_function<Result()> work_;
  std::optional<Result> result_;
  std::jthread thread_;  // last: joined before what it writes goes
};

}  // namespace kilnet::util
