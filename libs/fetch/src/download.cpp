#include "velmora/fetch/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "velmora/contracts/text.h"
#include "velmora/contracts/unique_fd.h"
#include "velmora/fetch/sidecar.h"

namespace velmora::fetch {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBufferSize = 64 * 1024;

Error io(IoError e) { return Error{Io{std::move(e)}}; }

std::filesystem::path parent_or_dot(const std::filesystem::path& dest) {
  auto parent = dest.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

bool is_regular(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A regular file under this very name: partial data is never reached
// through a symlink.
bool is_plain_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool disk_full(const IoError& e) {
  return e.code.category() == std::generic_category() && (e.code.value() == ENOSPC || e.code.value() == EDQUOT);
}

// Refused: the hub answered the resume with the whole file.
enum class Outcome { Paused, Interrupted, Complete, Cancelled, Refused };

// Where a response's data goes: after the partial data, in place of it (the
// server sent the whole object), or nowhere (the file is already complete).
enum class Placement { Append, FromZero, Complete };

// The state of one download call.
class Job {
 public:
  Job(const Request& request, Control control, VolumeSpace& volume, ProgressCallback callback,
      const Settings& settings, PartPaths paths)
      : request_(request),
        control_(std::move(control)),
        volume_(volume),
        reporter_(std::move(callback), request.bytes),
        client_(Client::for_url(settings, request.url)),
        stall_limit_(settings.stall_limit),
        part_(std::move(paths.part)),
        meta_(std::move(paths.meta)) {}

  std::expected<void, Error> run();

 private:
  std::expected<void, Error> fail(Error e) {
    reporter_.emit(Phase::Failed, e.snapshot(), true);
    return std::unexpected(std::move(e));
  }
  std::expected<void, Error> cancelled() {
    cleanup();
    return fail(Error{Cancelled{}});
  }
  void cleanup() {
    std::error_code ignored;
    std::filesystem::remove(part_, ignored);
    std::filesystem::remove(meta_, ignored);
    std::filesystem::remove(sidecar_tmp(meta_), ignored);
  }
  // A full disk (or an exhausted quota) is a lack of space, not a broken
  // folder: the partial file stays and resumes once there is room.
  Error local(IoError e) const {
    if (disk_full(e)) return Error{InsufficientDisk{request_.bytes - std::min(reporter_.downloaded, request_.bytes), 0}};
    return io(std::move(e));
  }
  std::expected<void, Error> start_over();
  std::expected<void, Error> verify_existing();
  std::expected<void, Error> transfer();
  std::expected<Outcome, Error> attempt();
  std::expected<Outcome, Error> not_opened(const Error& error) const;
  std::expected<Placement, Error> placement(const Opened& opened) const;
  std::expected<contracts::UniqueFd, Error> open_part(bool truncate) const;
  std::expected<Outcome, Error> receive(Body& body, int file);
  std::expected<void, Error> finish();

  const Request& request_;
  Control control_;
  VolumeSpace& volume_;
  Reporter reporter_;
  Client client_;
  std::chrono::milliseconds stall_limit_;
  std::filesystem::path part_;
  std::filesystem::path meta_;
};

std::expected<void, Error> Job::run() {
  if (auto ok = validate_url(request_.url); !ok) return ok;
  const auto dir = parent_or_dot(request_.dest);
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec))
    return std::unexpected(io(io_error(std::errc::no_such_file_or_directory,
                                       "destination directory " + dir.string() + " does not exist")));
  if (control_.is_cancelled()) return cancelled();
  if (is_regular(request_.dest)) return verify_existing();
  // A folder under the file's own name would let the whole download run
  // and fail at the final rename.
  if (is_folder(request_.dest)) {
    return std::unexpected(io(io_error(std::errc::is_a_directory,
                                       "a folder is in the way of the download at " + request_.dest.string())));
  }

  // Before any request: whatever sits at the partial download's names must
  // be a file we can read and write without blocking.
  if (auto cleared = clear_damaged(PartPaths{part_, meta_}); !cleared) return std::unexpected(io(cleared.error()));

  auto offset = request_.resumable_bytes();
  if (!offset) return std::unexpected(io(offset.error()));
  // Nothing trustworthy: make sure no stale partial data or sidecar survives.
  if (*offset == 0) cleanup();

  reporter_.downloaded = *offset;
  const std::uint64_t remaining = request_.bytes - *offset;
  auto available = volume_.available_bytes(dir);
  if (!available) return std::unexpected(io(available.error()));
  if (*available < remaining) return fail(Error{InsufficientDisk{remaining, *available}});

  if (remaining == 0) {
    if (*offset == 0) {
      // A zero-byte file: still go through the partial file and the check.
      if (auto s = store(meta_, Sidecar{request_.url, to_hex(request_.sha256), request_.bytes}); !s)
        return fail(local(s.error()));
      const contracts::UniqueFd f(::open(part_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
      if (!f) return fail(local(errno_error(errno)));
    }
    return finish();
  }
  return transfer();
}

std::expected<void, Error> Job::verify_existing() {
  reporter_.downloaded = request_.bytes;
  reporter_.restart();
  reporter_.emit(Phase::Downloading, std::nullopt, true);
  reporter_.emit(Phase::Verifying, std::nullopt, true);
  auto digest = sha256_file(request_.dest);
  if (!digest) return fail(io(digest.error()));
  if (*digest != request_.sha256)
    // The file was put there by someone; it is not ours to delete.
    return fail(Error{HashMismatch{to_hex(request_.sha256), to_hex(*digest)}});
  std::error_code ignored;
  std::filesystem::remove(part_, ignored);
  std::filesystem::remove(meta_, ignored);
  reporter_.emit(Phase::Done, std::nullopt, true);
  return {};
}

std::expected<void, Error> Job::transfer() {
  for (;;) {
    if (!control_.wait_while_paused() || control_.is_cancelled()) return cancelled();
    reporter_.restart();
    reporter_.emit(Phase::Downloading, std::nullopt, true);
    auto outcome = attempt();
    if (!outcome) {
      if (outcome.error().is<Cancelled>()) return cancelled();
      return fail(outcome.error());
    }
    switch (*outcome) {
      case Outcome::Paused:
        reporter_.emit(Phase::Paused, std::nullopt, true);
        continue;
      case Outcome::Interrupted:
        reporter_.emit(Phase::Paused, FailReason{Interrupted{}}, true);
        return std::unexpected(Error{Interrupted{}});
      case Outcome::Complete:
        return finish();
      case Outcome::Cancelled:
        return cancelled();
      case Outcome::Refused:
        if (auto s = start_over(); !s) return s;
        continue;
    }
  }
}

// The hub will not continue this partial file, and every later resume would
// be refused the same way: drop it and fetch the whole file in the next
// attempt, from byte 0, which cannot be refused. The file is verified as
// usual at the end.
std::expected<void, Error> Job::start_over() {
  cleanup();
  reporter_.downloaded = 0;
  auto available = volume_.available_bytes(parent_or_dot(request_.dest));
  if (!available) return fail(io(available.error()));
  if (*available < request_.bytes) return fail(Error{InsufficientDisk{request_.bytes, *available}});
  return {};
}

// One HTTP request from the current offset, read until it ends.
std::expected<Outcome, Error> Job::attempt() {
  auto opened = open(client_, request_.url, reporter_.downloaded);
  if (!opened) return not_opened(opened.error());
  if (control_.is_cancelled()) return Outcome::Cancelled;
  auto place = placement(*opened);
  if (!place) return std::unexpected(place.error());
  if (*place == Placement::Complete) return Outcome::Complete;
  if (*place == Placement::FromZero) reporter_.downloaded = 0;
  auto file = open_part(*place == Placement::FromZero);
  if (!file) return std::unexpected(file.error());
  return receive(opened->body, file->get());
}

// A request that got no usable response: a refused resume starts the file
// over, a network fault with partial data kept is an interruption.
std::expected<Outcome, Error> Job::not_opened(const Error& error) const {
  if (control_.is_cancelled()) return Outcome::Cancelled;
  if (error.is<ResumeRefused>() && reporter_.downloaded > 0) return Outcome::Refused;
  const bool network = error.is<Transport>() || error.is<Io>();
  if (network && is_plain_file(part_)) return Outcome::Interrupted;
  return std::unexpected(error);
}

std::expected<Placement, Error> Job::placement(const Opened& opened) const {
  switch (opened.status) {
    case 200:
      if (opened.content_length && *opened.content_length != request_.bytes)
        return std::unexpected(Error{SizeMismatch{request_.bytes, *opened.content_length}});
      // The server sent the whole object: start again from byte 0.
      return reporter_.downloaded != 0 ? Placement::FromZero : Placement::Append;
    case 206: {
      const auto& range = opened.content_range;
      if (!range && opened.content_range_text) {
        // Only the start of a long header: enough to see what came.
        const std::string_view text = *opened.content_range_text;
        return std::unexpected(Error{Transport{"HTTP 206 response had an unreadable Content-Range " +
                                               contracts::quoted(text.substr(0, 120))}});
      }
      if (!range) return std::unexpected(Error{Transport{"HTTP 206 response had no Content-Range"}});
      if (!range->total) return std::unexpected(Error{Transport{"HTTP 206 response did not include the object size"}});
      if (*range->total != request_.bytes) return std::unexpected(Error{SizeMismatch{request_.bytes, *range->total}});
      if (range->start != reporter_.downloaded)
        return std::unexpected(Error{Transport{"server resumed at byte " + std::to_string(range->start) +
                                               ", expected " + std::to_string(reporter_.downloaded)}});
      return Placement::Append;
    }
    case 416:
      if (reporter_.downloaded < request_.bytes) return std::unexpected(Error{HttpStatus{416, "range not satisfiable"}});
      return Placement::Complete;
    default:
      return std::unexpected(Error{HttpStatus{opened.status, ""}});
  }
}

// The sidecar is written before any data, so partial data on disk always
// names what it belongs to.
std::expected<contracts::UniqueFd, Error> Job::open_part(bool truncate) const {
  if (auto s = store(meta_, Sidecar{request_.url, to_hex(request_.sha256), request_.bytes}); !s)
    return std::unexpected(local(s.error()));
  contracts::UniqueFd file(::open(part_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!file) return std::unexpected(local(errno_error(errno)));
  if (truncate && ::ftruncate(file.get(), 0) != 0) return std::unexpected(io(errno_error(errno)));
  return file;
}

// Appends the body to the partial file until it ends, stalls past the
// limit, or the caller pauses or cancels; what was written is synced.
std::expected<Outcome, Error> Job::receive(Body& body, int file) {
  const auto ending = [&](Outcome o) -> std::expected<Outcome, Error> {
    if (::fsync(file) != 0) return std::unexpected(local(errno_error(errno)));
    return o;
  };
  std::vector<char> buffer(kBufferSize);
  auto last_data = Clock::now();
  for (;;) {
    if (reporter_.downloaded >= request_.bytes) return ending(Outcome::Complete);
    if (control_.is_cancelled()) return Outcome::Cancelled;
    if (control_.is_paused()) return ending(Outcome::Paused);

    const std::uint64_t left = request_.bytes - reporter_.downloaded;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    auto n = body.read(std::span<char>(buffer.data(), want));
    if (!n) {
      const auto code = n.error().code;
      if (code == std::errc::interrupted) continue;
      if (code == std::errc::timed_out || code == std::errc::operation_would_block) {
        if (Clock::now() - last_data >= stall_limit_) return ending(Outcome::Interrupted);
        reporter_.emit(Phase::Downloading, std::nullopt, false);
        continue;
      }
      return ending(Outcome::Interrupted);
    }
    if (*n == 0)
      return ending(reporter_.downloaded >= request_.bytes ? Outcome::Complete : Outcome::Interrupted);

    last_data = Clock::now();
    if (auto w = contracts::write_all(file, std::string_view(buffer.data(), *n)); !w)
      return std::unexpected(local(errno_error(w.error())));
    reporter_.downloaded += *n;
    reporter_.emit(Phase::Downloading, std::nullopt, false);
  }
}

std::expected<void, Error> Job::finish() {
  if (control_.is_cancelled()) return cancelled();
  reporter_.downloaded = request_.bytes;
  reporter_.emit(Phase::Verifying, std::nullopt, true);
  auto digest = sha256_file(part_);
  if (!digest) return fail(io(digest.error()));
  if (*digest != request_.sha256) {
    cleanup();
    return fail(Error{HashMismatch{to_hex(request_.sha256), to_hex(*digest)}});
  }
  if (control_.is_cancelled()) return cancelled();
  if (::rename(part_.c_str(), request_.dest.c_str()) != 0) return fail(io(errno_error(errno)));
  std::error_code ignored;
  std::filesystem::remove(meta_, ignored);
  reporter_.emit(Phase::Done, std::nullopt, true);
  return {};
}

}  // namespace

std::expected<Request, Error> Request::make(std::string_view url, std::filesystem::path dest,
                                            std::string_view sha256, std::uint64_t bytes) {
  if (auto ok = validate_url(url); !ok) return std::unexpected(ok.error());
  auto digest = parse_sha256(sha256);
  if (!digest) return std::unexpected(digest.error());
  return Request{std::string(url), std::move(dest), *digest, bytes};
}

std::expected<std::uint64_t, IoError> Request::resumable_bytes() const {
  auto paths = part_paths(dest);
  if (!paths) return std::unexpected(paths.error());
  // lstat, and load never blocks: inspection must not hang on a FIFO or a
  // folder left at these names; it only counts them as nothing to resume.
  struct stat st {};
  if (::lstat(paths->part.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  auto sidecar = load(paths->meta);
  const Sidecar expected{url, to_hex(sha256), bytes};
  if (!sidecar || !*sidecar || **sidecar != expected) return 0;
  const auto length = static_cast<std::uint64_t>(st.st_size);
  return length > bytes ? 0 : length;
}

std::expected<void, Error> download(const Request& request, Control control, VolumeSpace& volume,
                                    ProgressCallback on_progress, const Settings& settings) {
  auto paths = part_paths(request.dest);
  if (!paths) return std::unexpected(Error{Io{paths.error()}});
  Job job(request, std::move(control), volume, std::move(on_progress), settings, std::move(*paths));
  return job.run();
}

}  // namespace velmora::fetch
