// A stand-in for llama-server that tests launch as a real child. It speaks
// real HTTP on loopback and misbehaves on request, chosen through its
// environment:
//
//   LLAMA_API_KEY          the bearer token it demands (none: no check)
//   DOUBLE_WRONG_KEY       1: demand a different token
//   DOUBLE_READY_AFTER_MS  answer 503 "Loading model" until this long after start
//   DOUBLE_CHAT_404        1: 404 on /v1/chat/completions, /completion still served
//   DOUBLE_NO_MARKERS      1: answer 200 with a body that has none of the expected members
//   DOUBLE_OPEN            a status to give requests that carry no token at all
//   DOUBLE_COUNTER         a file counting launches (for DOUBLE_CRASHES)
//   DOUBLE_CRASHES         N: the first N launches exit with status 3 ...
//   DOUBLE_CRASH_AFTER_MS  ... this long after starting (default: at once)
//   DOUBLE_IGNORE_TERM     1: ignore SIGTERM
//   DOUBLE_GRANDCHILD      a file: fork a sleeper in the group and write its pid there
//   DOUBLE_BURST           N: write N bytes to stdout in one write at start
//   DOUBLE_CLOSE_STDOUT    1: close stdout at start, then keep writing to stderr
//   DOUBLE_SCRIPT          a file of commands that a streamed chat request is answered with
//   DOUBLE_REQUESTS        a file each streamed chat request's body is appended to
//   DOUBLE_SILENT          1: accept every connection and never answer
//   DOUBLE_HANG_AT         N: from its Nth request on (1-based, every path), the first
//                          launch answers nothing and holds the connection open
//   DOUBLE_LISTEN_AFTER_MS wait this long before binding the port
//   DOUBLE_REUSEPORT       1: bind with SO_REUSEPORT, so that another listener of the
//                          same user can share the port
//
// Script commands, one per line (the file is read again for every request):
//   status N               the status (default 200); must come first
//   header Name: value     an extra response header
//   event JSON             "data: JSON" and a blank line, in one write
//   send TEXT              raw bytes; \n, \r and \\ are decoded
//   sleep MS               (before the first event or send: the answer has not begun)
//   hang                   keep the connection until the client closes it
//   stamped N GAP_US       N events whose delta text is the monotonic clock in ns
// The connection is closed at the end of the script.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

const auto kStart = std::chrono::steady_clock::now();
std::mutex requests_mutex;
long launch_number = 0;
std::atomic<long> requests_seen{0};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

long env_number(const char* name, long fallback = 0) {
  const std::string v = env(name);
  return v.empty() ? fallback : std::strtol(v.c_str(), nullptr, 10);
}

void write_fd(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

bool send_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool respond(int fd, int status, const std::string& body) {
  return send_all(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[++i];
      out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string piece_event(const std::string& text) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + text +
         "\"},\"finish_reason\":null,\"index\":0}],\"object\":\"chat.completion.chunk\"}\n\n";
}

long long monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void wait_for_close(int fd) {
  char buffer[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) return;
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
  }
}

void stream(int fd, const std::string& script_path) {
  std::ifstream script(script_path);
  std::string line, headers;
  int status = 200;
  bool head_sent = false;
  auto head = [&] {
    if (head_sent) return true;
    head_sent = true;
    return send_all(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                            "\r\nContent-Type: text/event-stream\r\nConnection: close\r\n" + headers + "\r\n");
  };
  if (script_path.empty()) {
    // The usual shape of a short answer.
    head();
    send_all(fd, "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":null},\"index\":0}]}\n\n");
    send_all(fd, piece_event("Hello"));
    send_all(fd, piece_event(" world"));
    send_all(fd, "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}]}\n\n");
    send_all(fd, "data: [DONE]\n\n");
    return;
  }
  while (std::getline(script, line)) {
    const auto space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    bool ok = true;
    if (word == "status") {
      status = std::atoi(rest.c_str());
    } else if (word == "header") {
      headers += rest + "\r\n";
    } else if (word == "event") {
      ok = head() && send_all(fd, "data: " + rest + "\n\n");
    } else if (word == "send") {
      ok = head() && send_all(fd, unescape(rest));
    } else if (word == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(rest.c_str())));
    } else if (word == "hang") {
      head();
      wait_for_close(fd);
      return;
    } else if (word == "stamped") {
      ok = head();
      long n = 0, gap = 0;
      std::istringstream(rest) >> n >> gap;
      auto next = std::chrono::steady_clock::now();
      for (long i = 0; ok && i < n; ++i) {
        std::this_thread::sleep_until(next);  // sleeping, not spinning: the reader needs the processor
        ok = send_all(fd, piece_event(std::to_string(monotonic_ns())));
        next += std::chrono::microseconds(gap);
      }
    }
    if (!ok) return;
  }
  head();
}

void serve(int fd, const std::string& key) {
  if (env("DOUBLE_SILENT") == "1") {
    wait_for_close(fd);
    return;
  }
  std::string request;
  char buffer[8192];
  std::size_t header_end;
  while ((header_end = request.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string head = request.substr(0, header_end + 2);
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t length = 0;
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  }
  std::string authorization;
  if (auto at = lower.find("\r\nauthorization:"); at != std::string::npos) {
    const auto end = head.find("\r\n", at + 2);
    authorization = head.substr(at + 16, end - at - 16);
    while (!authorization.empty() && authorization.front() == ' ') authorization.erase(0, 1);
  }
  std::string body = request.substr(header_end + 4);
  while (body.size() < length) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string path = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);

  // Hung: the kernel still accepts connections, nobody answers them.
  const long hang_at = env_number("DOUBLE_HANG_AT");
  if (++requests_seen >= hang_at && hang_at > 0 && launch_number == 0) {
    wait_for_close(fd);
    return;
  }
  if (path == "/health" && head.starts_with("GET ")) {
    respond(fd, 200, R"({"status":"ok"})");
    return;
  }

  const std::string chat_body = R"({"choices":[{"finish_reason":"length","index":0,"message":{"role":"assistant","content":"p"}}]})";
  const std::string completion_body = R"({"content":"p","tokens_predicted":1})";
  const bool no_markers = env("DOUBLE_NO_MARKERS") == "1";

  if (!key.empty() && authorization != "Bearer " + key) {
    if (authorization.empty() && !env("DOUBLE_OPEN").empty()) {
      respond(fd, static_cast<int>(env_number("DOUBLE_OPEN")), chat_body);
    } else {
      respond(fd, 401, R"({"error":{"message":"Invalid API Key","type":"authentication_error","code":401}})");
    }
    return;
  }
  if (std::chrono::steady_clock::now() - kStart < std::chrono::milliseconds(env_number("DOUBLE_READY_AFTER_MS"))) {
    respond(fd, 503, R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})");
    return;
  }
  if (path == "/v1/chat/completions") {
    if (env("DOUBLE_CHAT_404") == "1") {
      respond(fd, 404, R"({"error":"not found"})");
    } else if (body.find("\"stream\":true") != std::string::npos) {
      if (const std::string log = env("DOUBLE_REQUESTS"); !log.empty()) {
        std::lock_guard lock(requests_mutex);
        std::ofstream(log, std::ios::app) << body << "\n";
      }
      stream(fd, env("DOUBLE_SCRIPT"));
    } else {
      respond(fd, 200, no_markers ? R"({"ok":true})" : chat_body);
    }
  } else if (path == "/completion") {
    respond(fd, 200, no_markers ? R"({"ok":true})" : completion_body);
  } else {
    respond(fd, 404, R"({"error":"not found"})");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Host and port as upstream llama-server takes them: from the environment,
  // where Velmora puts them, or from the command line, which wins.
  std::string host = env("LLAMA_ARG_HOST").empty() ? "127.0.0.1" : env("LLAMA_ARG_HOST");
  int port = std::atoi(env("LLAMA_ARG_PORT").c_str());
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--host") == 0) host = argv[++i];
    else if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[++i]);
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (env("DOUBLE_IGNORE_TERM") == "1") ::signal(SIGTERM, SIG_IGN);

  long launch = 0;
  if (const std::string counter = env("DOUBLE_COUNTER"); !counter.empty()) {
    std::ifstream(counter) >> launch;
    std::ofstream(counter, std::ios::trunc) << launch + 1;
  }
  launch_number = launch;
  const bool crash = launch < env_number("DOUBLE_CRASHES");
  if (crash && env_number("DOUBLE_CRASH_AFTER_MS") == 0) return 3;

  // A server that demands some other token than the one it was given.
  const std::string key = env("DOUBLE_WRONG_KEY") == "1" ? "not-the-token" : env("LLAMA_API_KEY");
  write_fd(1, "double: launch=" + std::to_string(launch) + " port=" + std::to_string(port) +
                  " key=" + key + " argv=");
  for (int i = 1; i < argc; ++i) write_fd(1, std::string(argv[i]) + (i + 1 < argc ? "," : "\n"));

  if (const long burst = env_number("DOUBLE_BURST"); burst > 0) {
    std::string bytes(static_cast<std::size_t>(burst), 'x');
    for (long i = 0; i < burst; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>('a' + i % 26);
    write_fd(1, bytes);
  }
  if (const std::string pidfile = env("DOUBLE_GRANDCHILD"); !pidfile.empty()) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGTERM, SIG_IGN);
      for (;;) ::pause();
    }
    std::ofstream(pidfile) << pid;
  }
  if (env("DOUBLE_CLOSE_STDOUT") == "1") {
    ::close(1);
    std::thread([] {
      for (;;) {
        write_fd(2, "stderr-after-close\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }).detach();
  }
  if (crash) {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(env_number("DOUBLE_CRASH_AFTER_MS")));
      std::_Exit(3);
    }).detach();
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(env_number("DOUBLE_LISTEN_AFTER_MS")));
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (env("DOUBLE_REUSEPORT") == "1") ::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0) {
    write_fd(2, "double: cannot listen\n");
    return 1;
  }
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([fd, key] {
      serve(fd, key);
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }).detach();
  }
}
