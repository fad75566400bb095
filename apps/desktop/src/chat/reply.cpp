#include "chat/reply.h"

#include <curl/curl.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "velmora/contracts/text.h"
#include "velmora/contracts/utf8.h"

namespace velmora::desktop::chat {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::unexpected<ReasonWord> fail(ReasonWord word) { return std::unexpected(word); }

using contracts::trim;

ReasonWord status_reason(long status) {
  return status == 400 || status == 413 ? ReasonWord::context : ReasonWord::connection;
}

// The most a reply may run to; see request_body.
constexpr int kMaxTokens = 1024;

// A reply cut short for want of room: the server ends it with "length" before
// it has written the tokens it was allowed, because the conversation and the
// reply have filled the context. The text so far stays with the page; what it
// must hear is that this chat can go no further, which is "context".
bool ran_out_of_context(const nlohmann::json& value, const nlohmann::json& choice) {
  const auto reason = choice.find("finish_reason");
  if (reason == choice.end() || *reason != "length") return false;
  // The reply's length: in `usage`, or, where the engine leaves that out of
  // a stream's last chunk (llama-server does unless asked), in its timings.
  for (const auto& [field, count] : {std::pair{"usage", "completion_tokens"}, std::pair{"timings", "predicted_n"}}) {
    const auto part = value.find(field);
    if (part == value.end() || !part->is_object()) continue;
    const auto written = part->find(count);
    if (written != part->end() && written->is_number_integer()) return written->get<std::int64_t>() < kMaxTokens;
  }
  return false;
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
      long status = 0;
      curl_easy_getinfo(x->client, CURLINFO_RESPONSE_CODE, &status);
      if (status != 200) x->outcome = fail(status_reason(status));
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

struct MultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::expected<void, ReasonWord> exchange(ChatRequest& request, std::uint64_t launch, const std::string& body,
                                          const ChannelPtr& tokens, const StopPtr& stop) {
  CURL* client = request.client.get();
  std::unique_ptr<curl_slist, ListCleanup> headers;
  for (const std::string& h : {"Authorization: Bearer " + request.token, std::string("Content-Type: application/json")}) {
    curl_slist* grown = curl_slist_append(headers.get(), h.c_str());
    if (!grown) return fail(ReasonWord::connection);
    headers.release();
    headers.reset(grown);
  }
  Exchange x(tokens, stop, client, request.link, launch);
  curl_easy_setopt(client, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(client, CURLOPT_POST, 1L);
  curl_easy_setopt(client, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(client, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(client, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl_easy_setopt(client, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(client, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(client, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(client, CURLOPT_PREREQFUNCTION, &Exchange::on_connected);
  curl_easy_setopt(client, CURLOPT_PREREQDATA, &x);

  std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), client) != CURLM_OK) return fail(ReasonWord::connection);
  // The stop handle wakes the poll below, so a stop never waits for data.
  stop->attach([m = multi.get()] { curl_multi_wakeup(m); });
  bool finished = false;
  auto last_check = Clock::now();
  while (!x.outcome) {
    if (stop->triggered()) {
      x.outcome = fail(ReasonWord::stopped);
      break;
    }
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &queued)) {
      if (m->msg == CURLMSG_DONE) finished = true;
    }
    if (x.outcome || finished) break;
    if (request.link.serving() != launch) {
      // The supervisor has given up on this engine (hung, crashed, or taken
      // over): the turn is over now, not when the connection finally drops.
      x.outcome = fail(ReasonWord::connection);
      break;
    }
    const auto silent = Clock::now() - x.last_data;
    if (silent >= std::chrono::seconds(kReadLimitSeconds)) {
      x.outcome = fail(ReasonWord::connection);
      break;
    }
    if (silent >= kQuietBeforeCheck && Clock::now() - last_check >= kQuietBeforeCheck) {
      // The supervisor asks the engine for its health; a hung one is stopped
      // and relaunched, which ends this turn at the check above.
      request.link.suspect(launch);
      last_check = Clock::now();
    }
    const auto wait = std::min<Clock::duration>(1s, std::chrono::seconds(kReadLimitSeconds) - silent);
    curl_multi_poll(multi.get(), nullptr, 0,
                    static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()), nullptr);
  }
  stop->detach();
  curl_multi_remove_handle(multi.get(), client);  // drops the connection when abandoned

  if (x.outcome) return *x.outcome;
  // The transfer ended without a verdict from the body.
  long status = 0;
  curl_easy_getinfo(client, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0 && status != 200) return fail(status_reason(status));
  // No response, a broken body, or a body that ended before its end marker.
  return fail(ReasonWord::connection);
}

}  // namespace

Line parse_line(std::string_view raw, std::uint64_t count) {
  if (!contracts::valid_utf8(raw)) return Reason{ReasonWord::connection};
  const std::string_view line = trim(raw);
  if (!line.starts_with("data:")) return Skip{};
  const std::string_view payload = trim(line.substr(5));
  if (payload == "[DONE]") return contracts::ChatToken{"", count, true, {}};
  const nlohmann::json value = nlohmann::json::parse(payload, nullptr, false);
  if (value.is_discarded()) return Reason{ReasonWord::connection};
  if (value.is_object() && value.contains("error")) return Reason{ReasonWord::connection};
  if (!value.is_object()) return Skip{};
  const auto choices = value.find("choices");
  if (choices == value.end() || !choices->is_array() || choices->empty()) return Skip{};
  const auto& first = (*choices)[0];
  if (!first.is_object()) return Skip{};
  if (ran_out_of_context(value, first)) return Reason{ReasonWord::context};
  const auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return Skip{};
  const auto content = delta->find("content");
  if (content == delta->end() || !content->is_string()) return Skip{};
  const auto& text = content->get_ref<const std::string&>();
  if (text.empty()) return Skip{};
  return contracts::ChatToken{text, count, false, {}};
}

std::string request_body(const std::vector<Message>& messages) {
  // nlohmann::json keeps members sorted by name, which is the order the
  // server is sent.
  nlohmann::json list = nlohmann::json::array();
  for (const Message& m : messages) {
    list.push_back({{"content", m.content}, {"role", m.role == Role::user ? "user" : "assistant"}});
  }
  const nlohmann::json body = {{"max_tokens", kMaxTokens}, {"messages", std::move(list)}, {"model", "local"},
                               {"seed", 42},                {"stream", true},            {"temperature", 0}};
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, ReasonWord> stream(Session& session, const std::vector<Message>& messages,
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
  return exchange(*request, launch, request_body(messages), tokens, stop);
}

Outcome reply(Session& session, std::vector<Message> messages, ChannelPtr tokens, std::uint64_t announced) {
  auto stop = std::make_shared<StopHandle>();
  if (!session.admit(stop, announced)) return std::unexpected(rejection(ReasonWord::busy));
  std::expected<void, ReasonWord> result;
  try {
    result = stream(session, messages, tokens, stop);
  } catch (...) {
    result = fail(ReasonWord::connection);
  }
  // Empty before settling, so the page may start the next turn at once.
  session.release_turn();
  tokens.reset();
  if (!result) return std::unexpected(rejection(result.error()));
  return nullptr;
}

}  // namespace velmora::desktop::chat
