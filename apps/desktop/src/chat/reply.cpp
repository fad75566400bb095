#include "chat/reply.h"

#include <curl/curl.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <random>

#include <nlohmann/json.hpp>

#include "chat/fault_log.h"
#include "setup/model.h"
#include "velmora/contracts/text.h"
#include "velmora/contracts/utf8.h"

namespace velmora::desktop::chat {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::unexpected<ReasonWord> fail(ReasonWord word) { return std::unexpected(word); }

using contracts::trim;

// The most a reply may run to: the whole context the engine is started
// with. A reasoning model's thinking alone often runs past a few thousand
// tokens, so any smaller allowance cuts answers that would have fitted; and
// since the conversation takes part of the context, no reply can reach this
// before the context is full. The bound only matters to an engine that makes
// room by dropping the start of the conversation: there it stops a reply
// that would otherwise never end. Stop ends a reply sooner.
constexpr std::uint64_t kMaxTokens = setup::context_tokens;

// A refusal's body is read up to this much for its error type; an error
// object is far smaller.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;

// Why the server refused the request. A conversation that does not fit the
// context is a 400 of its own type; 413 says the body was too large to read.
// Any other refusal is the application's fault, not the user's question.
ReasonWord refusal_reason(long status, const std::string& body) {
  if (status == 413) return ReasonWord::context;
  if (status != 400) return ReasonWord::connection;
  const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (!value.is_object()) return ReasonWord::connection;
  const auto error = value.find("error");
  if (error == value.end() || !error->is_object()) return ReasonWord::connection;
  const auto type = error->find("type");
  return type != error->end() && *type == "exceed_context_size_error" ? ReasonWord::context
                                                                      : ReasonWord::connection;
}

// "length": the reply stopped for want of room. With the allowance above
// that means the context is full: the text so far stays with the page, and
// the user hears that this chat can go no further.
bool filled_the_context(const nlohmann::json& choice) {
  const auto reason = choice.find("finish_reason");
  return reason != choice.end() && *reason == "length";
}

// Silence from the engine this long (no first byte yet, or nothing since the
// last piece) makes the supervisor ask it for its health. Both engines send
// the response head only with the first piece, after the whole prompt has
// been read, so the silence alone cannot tell a hung engine from one busy
// with a long conversation; its health answer can, and a hung one is
// replaced. Checks repeat at this pace while the silence lasts.
constexpr auto kQuietBeforeCheck = 5s;

// The state of one HTTP exchange, fed by libcurl's callbacks.
struct Exchange {
  Exchange(const ChannelPtr& t, const StopPtr& s, CURL* c, const engine::ServerLink& l, std::uint64_t n)
      : tokens(t), stop(s), client(c), link(l), launch(n) {}

  const ChannelPtr& tokens;
  const StopPtr& stop;
  CURL* client;
  const engine::ServerLink& link;
  std::uint64_t launch;  // the engine launch this turn talks to
  std::string buffer;  // bytes not yet consumed as complete lines
  std::uint64_t count = 0;
  bool status_checked = false;
  long status = 0;
  std::string refusal;  // the body of a status other than 200, read to its end
  Clock::time_point last_data = Clock::now();
  std::optional<std::expected<void, ReasonWord>> outcome;

  bool send(const contracts::ChatToken& token) {
    try {
      return tokens->send(contracts::to_ordered_json(token));
    } catch (...) {
      return false;
    }
  }

  // Handles every complete line of the buffer; false once the turn is over.
  bool consume() {
    std::size_t start = 0;
    for (std::size_t lf; !outcome && (lf = buffer.find('\n', start)) != std::string::npos; start = lf + 1) {
      const Line line = parse_line(std::string_view(buffer).substr(start, lf + 1 - start), count);
      if (std::holds_alternative<Skip>(line)) continue;
      if (const auto* r = std::get_if<Reason>(&line)) {
        outcome = std::unexpected(r->word);
        break;
      }
      const auto& token = std::get<contracts::ChatToken>(line);
      // Nothing reaches the page once stop was asked for.
      if (stop->triggered()) {
        outcome = fail(ReasonWord::stopped);
      } else if (token.done && count == 0) {
        outcome = fail(ReasonWord::empty);
      } else if (!send(token)) {
        outcome = fail(ReasonWord::closed);
      } else if (token.done) {
        outcome = std::expected<void, ReasonWord>();
      } else {
        ++count;
      }
    }
    buffer.erase(0, start);
    return !outcome;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    x->last_data = Clock::now();
    if (!x->status_checked) {
      x->status_checked = true;
      curl_easy_getinfo(x->client, CURLINFO_RESPONSE_CODE, &x->status);
    }
    if (x->status != 200) {
      if (x->refusal.size() + size * n > kErrorBodyLimit) {
        x->outcome = fail(refusal_reason(x->status, x->refusal));
        return 0;
      }
      x->refusal.append(data, size * n);
      return size * n;
    }
    if (x->outcome) return 0;
    x->buffer.append(data, size * n);
    return x->consume() ? size * n : 0;
  }

  static std::size_t on_header(char*, std::size_t size, std::size_t n, void* user) {
    static_cast<Exchange*>(user)->last_data = Clock::now();
    return size * n;
  }

  // The connection is open and nothing has been sent: whoever listens on the
  // engine's port must be the engine, or it gets neither the token nor a word
  // of the conversation.
  static int on_connected(void* user, char*, char*, int, int) {
    auto* x = static_cast<Exchange*>(user);
    if (x->link.genuine(x->launch)) return CURL_PREREQFUNC_OK;
    x->link.suspect(x->launch);  // the supervisor looks at once
    x->outcome = fail(ReasonWord::connection);
    return CURL_PREREQFUNC_ABORT;
  }
};

struct EasyCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

// A fresh client for loopback only: never through a proxy from the
// environment, never following a redirect somewhere else. Null on failure.
EasyPtr loopback_client() {
  EasyPtr client(curl_easy_init());
  if (!client || curl_easy_setopt(client.get(), CURLOPT_NOPROXY, "*") != CURLE_OK ||
      curl_easy_setopt(client.get(), CURLOPT_PROXY, "") != CURLE_OK ||
      curl_easy_setopt(client.get(), CURLOPT_FOLLOWLOCATION, 0L) != CURLE_OK ||
      curl_easy_setopt(client.get(), CURLOPT_NOSIGNAL, 1L) != CURLE_OK) {
    return nullptr;
  }
  return client;
}

// The bearer token and the body's type; null when the list cannot grow.
HeaderList request_headers(const std::string& token) {
  HeaderList headers;
  for (const std::string& h : {"Authorization: Bearer " + token, std::string("Content-Type: application/json")}) {
    curl_slist* grown = curl_slist_append(headers.get(), h.c_str());
    if (!grown) return nullptr;
    headers.release();
    headers.reset(grown);
  }
  return headers;
}

// Points the client at the launch's chat endpoint and feeds what arrives to
// `x`. The launch may have moved to another port since the request was made
// (another process took the first one): it is talked to where it is now.
bool aim(CURL* client, std::uint16_t port, curl_slist* headers, const std::string& body, Exchange& x) {
  if (port == 0) return false;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  if (curl_easy_setopt(client, CURLOPT_URL, url.c_str()) != CURLE_OK) return false;
  curl_easy_setopt(client, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(client, CURLOPT_POST, 1L);
  curl_easy_setopt(client, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(client, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(client, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl_easy_setopt(client, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(client, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(client, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(client, CURLOPT_PREREQFUNCTION, &Exchange::on_connected);
  curl_easy_setopt(client, CURLOPT_PREREQDATA, &x);
  return true;
}

// Whether libcurl reports the transfer over (whatever its result).
bool transfer_ended(CURLM* multi) {
  bool ended = false;
  int queued = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
    if (m->msg == CURLMSG_DONE) ended = true;
  }
  return ended;
}

// Watches the engine while the reply is silent for `silent`: gives the
// reason to end the turn, if there is one. `last_check` is when the
// supervisor was last asked to look.
std::optional<ReasonWord> watch_engine(const engine::ServerLink& link, std::uint64_t launch,
                                       Clock::duration silent, Clock::time_point& last_check) {
  // The supervisor has given up on this engine (hung, crashed, or taken
  // over): the turn is over now, not when the connection finally drops.
  if (link.serving() != launch) return ReasonWord::connection;
  if (silent >= std::chrono::seconds(kReadLimitSeconds)) return ReasonWord::connection;
  if (silent >= kQuietBeforeCheck && Clock::now() - last_check >= kQuietBeforeCheck) {
    // The supervisor asks the engine for its health; a hung one is stopped
    // and relaunched, which ends this turn at the check above.
    link.suspect(launch);
    last_check = Clock::now();
  }
  return std::nullopt;
}

// Runs the transfer until the body gives its verdict, the transfer ends, or
// the turn is stopped or given up. The stop handle wakes the poll, so a stop
// never waits for data.
void run_transfer(CURLM* multi, Exchange& x, std::uint64_t launch, const StopPtr& stop) {
  auto last_check = Clock::now();
  while (!x.outcome) {
    if (stop->triggered()) {
      x.outcome = fail(ReasonWord::stopped);
      return;
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    if (transfer_ended(multi) || x.outcome) return;
    const auto silent = Clock::now() - x.last_data;
    if (const auto given_up = watch_engine(x.link, launch, silent, last_check)) {
      x.outcome = fail(*given_up);
      return;
    }
    const auto wait = std::min<Clock::duration>(1s, std::chrono::seconds(kReadLimitSeconds) - silent);
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()),
                    nullptr);
  }
}

// The turn's end when the transfer finished without a verdict from the body.
std::expected<void, ReasonWord> verdict_after_transfer(CURL* client, const Exchange& x) {
  long status = 0;
  curl_easy_getinfo(client, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0 && status != 200) return fail(refusal_reason(status, x.refusal));
  // No response, a broken body, or a body that ended before its end marker.
  return fail(ReasonWord::connection);
}

std::expected<void, ReasonWord> exchange(const ChatRequest& request, std::uint64_t launch, const std::string& body,
                                          const ChannelPtr& tokens, const StopPtr& stop) {
  const EasyPtr client = loopback_client();
  const HeaderList headers = client ? request_headers(request.token) : nullptr;
  if (!headers) return fail(ReasonWord::connection);
  Exchange x(tokens, stop, client.get(), request.link, launch);
  if (!aim(client.get(), request.link.port(launch), headers.get(), body, x)) return fail(ReasonWord::connection);
  std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), client.get()) != CURLM_OK) return fail(ReasonWord::connection);
  stop->attach([m = multi.get()] { curl_multi_wakeup(m); });
  run_transfer(multi.get(), x, launch, stop);
  stop->detach();
  curl_multi_remove_handle(multi.get(), client.get());  // drops the connection when abandoned
  if (x.outcome) return *x.outcome;
  return verdict_after_transfer(client.get(), x);
}

}  // namespace

Line parse_line(std::string_view raw, std::uint64_t count) {
  if (!contracts::valid_utf8(raw)) return Reason{ReasonWord::connection};
  const std::string_view line = trim(raw);
  if (!line.starts_with("data:")) return Skip{};
  const std::string_view payload = trim(line.substr(5));
  if (payload == "[DONE]") return contracts::ChatToken{"", count, true};
  const nlohmann::json value = nlohmann::json::parse(payload, nullptr, false);
  if (value.is_discarded()) return Reason{ReasonWord::connection};
  if (value.is_object() && value.contains("error")) return Reason{ReasonWord::connection};
  if (!value.is_object()) return Skip{};
  const auto choices = value.find("choices");
  if (choices == value.end() || !choices->is_array() || choices->empty()) return Skip{};
  const auto& first = (*choices)[0];
  if (!first.is_object()) return Skip{};
  if (filled_the_context(first)) return Reason{ReasonWord::full};
  const auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return Skip{};
  const auto content = delta->find("content");
  if (content == delta->end() || !content->is_string()) return Skip{};
  const auto& text = content->get_ref<const std::string&>();
  if (text.empty()) return Skip{};
  return contracts::ChatToken{text, count, false};
}

TurnSettings turn_settings(const setup::built_in::Entry& model, bool thinking) {
  TurnSettings turn{thinking ? model.thinking : model.direct, 0, thinking};
  if (model.seed) {
    turn.seed = *model.seed;
  } else {
    // The engine reads 0xFFFFFFFF as "choose one yourself"; choosing here
    // keeps every request's seed on record in the request itself.
    std::random_device source;
    turn.seed = std::uniform_int_distribution<std::uint32_t>(0, 0xFFFFFFFEu)(source);
  }
  return turn;
}

namespace {

// A whole number as an integer (temperature 0 is written "0", not "0.0").
nlohmann::json number(double value) {
  const double whole = std::trunc(value);
  if (whole == value && std::abs(value) < 1e15) return static_cast<std::int64_t>(whole);
  return value;
}

}  // namespace

std::string request_body(const std::vector<Message>& messages, const TurnSettings& turn) {
  // nlohmann::json keeps members sorted by name, which is the order the
  // server is sent.
  nlohmann::json list = nlohmann::json::array();
  for (const Message& m : messages) {
    list.push_back({{"content", m.content}, {"role", m.role == Role::user ? "user" : "assistant"}});
  }
  const setup::built_in::Sampling& s = turn.sampling;
  nlohmann::json body = {
      // Read by the model's chat template: false opens the answer with an
      // empty reasoning section, so the model answers straight away.
      {"chat_template_kwargs", {{"enable_thinking", turn.thinking}}},
      {"max_tokens", kMaxTokens},
      {"messages", std::move(list)},
      {"min_p", number(s.min_p)},
      {"model", "local"},
      {"seed", turn.seed},
      {"stream", true},
      {"temperature", number(s.temperature)},
      {"top_k", s.top_k},
      {"top_p", number(s.top_p)},
  };
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, ReasonWord> stream(Session& session, const std::vector<Message>& messages, bool thinking,
                                        const ChannelPtr& tokens, const StopPtr& stop) {
  if (stop->triggered()) return fail(ReasonWord::stopped);
  const auto cancelled = [&] { return stop->triggered(); };
  auto request = connect_on_worker(session, std::nullopt, stop);
  if (!request) return std::unexpected(request.error());
  // An engine being relaunched after a crash or a hang is worth waiting for
  // rather than failing the turn; one whose supervisor gave up meanwhile
  // needs a fresh start, which a second connect makes.
  std::uint64_t launch = request->link.await_serving(cancelled);
  if (launch == 0 && !stop->triggered()) {
    request = connect_on_worker(session, std::nullopt, stop);
    if (!request) return std::unexpected(request.error());
    launch = request->link.await_serving(cancelled);
  }
  if (stop->triggered()) return fail(ReasonWord::stopped);
  if (launch == 0) return fail(ReasonWord::connection);
  if (request->model == nullptr) return fail(ReasonWord::missing);
  return exchange(*request, launch, request_body(messages, turn_settings(*request->model, thinking)), tokens, stop);
}

Outcome reply(Session& session, std::vector<Message> messages, ChannelPtr tokens, std::uint64_t announced,
              bool thinking) {
  auto stop = std::make_shared<StopHandle>();
  if (!session.admit(stop, announced)) return std::unexpected(rejection(ReasonWord::busy));
  std::expected<void, ReasonWord> result;
  try {
    result = stream(session, messages, thinking, tokens, stop);
  } catch (...) {
    log_current_exception("reply");
    result = fail(ReasonWord::connection);
  }
  // Empty before settling, so the page may start the next turn at once.
  session.release_turn();
  tokens.reset();
  if (!result) return std::unexpected(rejection(result.error()));
  return nullptr;
}

}  // namespace velmora::desktop::chat
