// The native half of the command bridge.
//
// A command body gets its decoded arguments and answers with an Outcome: a
// JSON result that resolves the page's promise, or the reason word that
// rejects it. Channels deliver JSON values to a page-side receiver in the
// order sent, from any thread.
//
// Bridge knows nothing of WebKit: the window hands it a command name, the
// argument object as JSON text and a way to turn channel handles into
// Channel objects, and gets the outcome back through `settle`. Tests drive
// it the same way (see apps/desktop/tests/support/bridge_harness.h).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "arguments.h"
#include "channel.h"
#include "tasks.h"

namespace velmora::desktop {

// The answer of one command: the result, or the reason text of the rejection.
using Outcome = std::expected<Value, std::string>;

// Called exactly once per invoke, on any thread.
using Settle = std::function<void(Outcome)>;

// Commands are added before the first call, on one thread; `invoke` is then
// called from the thread that delivers calls (the GTK main thread).
class Bridge {
 public:
  // `starter` makes task threads (see Tasks); the default starts them.
  explicit Bridge(Tasks::Starter starter = {}) : tasks_("velmora-task", std::move(starter)) {}
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  // Waits for running tasks; see Tasks.
  ~Bridge() = default;

  // A command that runs to completion on the thread that delivers the call.
  // `names` are the argument members, in the order of the body's parameters;
  // each parameter's type says how its member is decoded.
  template <typename... Names, typename Body>
  void add_inline(std::string name, Body body, Names... names) {
    add(std::move(name), false, std::move(body), names...);
  }

  // A command whose decoding and body run on a worker thread. The body may
  // block: every task gets a thread of its own, so an hour-long download
  // never holds up a reply or a stop.
  template <typename... Names, typename Body>
  void add_task(std::string name, Body body, Names... names) {
    add(std::move(name), true, std::move(body), names...);
  }

  // A task command that is also announced on the thread that delivers the
  // call, in call order, before its task is queued. `announce` returns a
  // number that the body gets as its first parameter. A synchronous command
  // delivered later (a stop) can then reach a task that has not begun yet.
  template <typename... Names, typename Announce, typename Body>
  void add_announced_task(std::string name, Announce announce, Body body, Names... names) {
    using Args = typename Tail<typename Signature<Body>::Args>::type;
    static_assert(std::tuple_size_v<Args> == sizeof...(Names),
                  "one argument name per body parameter after the announcement");
    const std::array<std::string_view, sizeof...(Names)> member_names{names...};
    commands_[std::move(name)] = Entry{
        true,
        [body = std::move(body), member_names](const nlohmann::json& args, const ChannelResolver& channels,
                                               std::uint64_t announced) mutable -> Outcome {
          auto call = [&](auto&&... decoded) {
            return body(announced, std::forward<decltype(decoded)>(decoded)...);
          };
          return decode_and_run<Args>(call, member_names, args, channels,
                                      std::make_index_sequence<std::tuple_size_v<Args>>{});
        },
        std::function<std::uint64_t()>(std::move(announce)), {}};
  }

  // A command that starts on the thread that delivers the call and settles
  // later: the body gets the Settle as its first parameter and must call it
  // exactly once, from any thread. For a step that must happen on that
  // thread without waiting there, such as a dialog on the main loop.
  template <typename... Names, typename Body>
  void add_deferred(std::string name, Body body, Names... names) {
    using Args = typename Tail<typename Signature<Body>::Args>::type;
    static_assert(std::tuple_size_v<Args> == sizeof...(Names),
                  "one argument name per body parameter after the Settle");
    const std::array<std::string_view, sizeof...(Names)> member_names{names...};
    commands_[std::move(name)] = Entry{
        false, {}, {},
        [body = std::move(body), member_names](const nlohmann::json& args, const ChannelResolver& channels,
                                               Settle settle) mutable {
          bool started = false;
          auto call = [&](auto&&... decoded) -> Outcome {
            started = true;
            body(std::move(settle), std::forward<decltype(decoded)>(decoded)...);
            return nullptr;
          };
          Outcome decoded = decode_and_run<Args>(call, member_names, args, channels,
                                                 std::make_index_sequence<std::tuple_size_v<Args>>{});
          if (!started) settle(std::move(decoded));
        }};
  }

  // Runs `work` on a task thread, as a task command's body runs; fails
  // without running it where no thread can be made.
  [[nodiscard]] std::expected<void, std::string> spawn(std::function<void()> work) {
    return tasks_.spawn(std::move(work));
  }

  // Runs the command `name` with the argument object `args_json`. A name
  // that is not registered, or arguments that do not decode, settle with
  // the bridge's own failure text before any body runs.
  void invoke(std::string_view name, std::string_view args_json, ChannelResolver channels,
              Settle settle);

  // The bridge's own failure texts, none of which is a reason word.
  static std::string unknown_command(std::string_view name);
  static std::string command_failed(std::string_view why);

 private:
  using Runner =
      std::function<Outcome(const nlohmann::json& args, const ChannelResolver&, std::uint64_t announced)>;
  using Starter = std::function<void(const nlohmann::json& args, const ChannelResolver&, Settle)>;
  struct Entry {
    bool task = false;
    Runner run;
    std::function<std::uint64_t()> announce;  // empty unless announced
    Starter deferred;                         // set for a deferred command only
  };

  template <typename T>
  struct Tail;
  template <typename Head, typename... Rest>
  struct Tail<std::tuple<Head, Rest...>> {
    using type = std::tuple<Rest...>;
  };

  template <typename T>
  struct Signature : Signature<decltype(&T::operator())> {};
  template <typename C, typename R, typename... A>
  struct Signature<R (C::*)(A...) const> {
    using Args = std::tuple<std::decay_t<A>...>;
  };
  template <typename C, typename R, typename... A>
  struct Signature<R (C::*)(A...)> {
    using Args = std::tuple<std::decay_t<A>...>;
  };

  template <typename... Names, typename Body>
  void add(std::string name, bool task, Body body, Names... names) {
    using Args = typename Signature<Body>::Args;
    static_assert(std::tuple_size_v<Args> == sizeof...(Names),
                  "one argument name per body parameter");
    const std::array<std::string_view, sizeof...(Names)> member_names{names...};
    commands_[std::move(name)] = Entry{
        task, [body = std::move(body), member_names](const nlohmann::json& args, const ChannelResolver& channels,
                                                     std::uint64_t) mutable -> Outcome {
          return decode_and_run<Args>(body, member_names, args, channels,
                                      std::make_index_sequence<std::tuple_size_v<Args>>{});
        },
        {}, {}};
  }

  template <typename Args, typename Body, std::size_t N, std::size_t... I>
  static Outcome decode_and_run(Body& body, const std::array<std::string_view, N>& names,
                                const nlohmann::json& args, const ChannelResolver& channels,
                                std::index_sequence<I...>) {
    std::string failure;
    std::tuple<std::optional<std::tuple_element_t<I, Args>>...> decoded;
    bool ok = (... && [&] {
      auto value = decode_member<std::tuple_element_t<I, Args>>(args, names[I], channels);
      if (!value) {
        failure = std::move(value.error());
        return false;
      }
      std::get<I>(decoded).emplace(std::move(*value));
      return true;
    }());
    if (!ok) return std::unexpected(std::move(failure));
    return body(std::move(*std::get<I>(decoded))...);
  }

  std::map<std::string, Entry, std::less<>> commands_;
  // Declared last so that it is destroyed first, while the commands exist.
  Tasks tasks_;
};

}  // namespace velmora::desktop
