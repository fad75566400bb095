/*
 * Keeps the small text record that lets a partial download be continued, and manages the three
 * names it uses. part_paths derives the .part and .part.meta names from the destination. store
 * writes a version line plus url, sha256 and bytes lines to a temporary name, then renames it over
 * the sidecar. load reads that record back and rejects any other layout. clear_damaged removes
 * whatever is not a regular file at the partial, sidecar and temporary names, so later steps only
 * meet plain files.
 */
#include "velmora/fetch/sidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <variant>
#include <vector>

#include "velmora/fetch/http.h"
#include "velmora/contracts/text.h"
#include "velmora/contracts/unique_fd.h"
#include "velmora/contracts/utf8.h"

namespace velmora::fetch {
namespace {

// The first line of every sidecar; load refuses a file whose first line differs.
constexpr std::string_view kVersion = "velmora-part-1";

// Rejects paths such as "/", "dir/", "dir/." or "dir/.." whose last component cannot take a
// suffix.
bool has_file_name(const std::filesystem::path& p) {
  const auto name = p.filename();
  return !name.empty() && name != "." && name != "..";
}

// Appends to the whole file name rather than replacing an extension, so model.gguf becomes
// model.gguf.part.
std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix) {
  std::filesystem::path out = p;
  out.replace_filename(p.filename().native() + std::string(suffix));
  return out;
}

IoError invalid_data(std::string message) { return io_error(std::errc::bad_message, std::move(message)); }

IoError not_a_file(const std::filesystem::path& p) {
  return io_error(std::errc::invalid_argument, p.string() + " is not a regular file");
}

// The text after "key=" on one line, or the message saying why there is none.
std::variant<std::string, std::string> value(const std::string* line, std::string_view key) {
  using R = std::variant<std::string, std::string>;
  // A null line means the file ended before this key's line.
  if (!line) return R(std::in_place_index<1>, "sidecar is missing " + std::string(key));
  // The character right after the key must be '=', so "urlx=a" fails for key "url", while "url="
  // yields an empty value.
  if (line->size() > key.size() && line->starts_with(key) && (*line)[key.size()] == '=')
    return R(std::in_place_index<0>, line->substr(key.size() + 1));
  return R(std::in_place_index<1>, "sidecar line " + contracts::quoted(*line) + " is not " + std::string(key));
}

}  // namespace

std::expected<PartPaths, IoError> part_paths(const std::filesystem::path& dest) {
  if (!has_file_name(dest))
    return std::unexpected(io_error(std::errc::invalid_argument, "destination has no file name"));
  return PartPaths{with_suffix(dest, ".part"), with_suffix(dest, ".part.meta")};
}

std::filesystem::path sidecar_tmp(const std::filesystem::path& meta) { return with_suffix(meta, ".tmp"); }

// Entries are checked with lstat, so a symlink is removed by name and its target is never touched.
// Missing names are skipped and regular files are kept. Empty folders are removed and any other
// kind is unlinked. A non-empty folder stops the whole call.
std::expected<void, IoError> clear_damaged(const PartPaths& paths) {
  for (const std::filesystem::path& p : {paths.part, paths.meta, sidecar_tmp(paths.meta)}) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(errno_error(errno));
    }
    if (S_ISREG(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (::rmdir(p.c_str()) == 0) continue;
      // POSIX lets rmdir report a non-empty directory as either ENOTEMPTY or EEXIST, so both map
      // to one error.
      if (errno == ENOTEMPTY || errno == EEXIST)
        return std::unexpected(io_error(std::errc::directory_not_empty,
                                        p.string() + " is a directory that is not empty"));
      return std::unexpected(errno_error(errno));
    }
    if (::unlink(p.c_str()) != 0) return std::unexpected(errno_error(errno));
  }
  return {};
}

// The record is written and fsynced under the temporary name, then renamed over meta. The sidecar
// name therefore holds either the old record or the whole new one, never a half-written file.
std::expected<void, IoError> store(const std::filesystem::path& meta, const Sidecar& sidecar) {
  if (!has_file_name(meta))
    return std::unexpected(io_error(std::errc::invalid_argument, "sidecar path has no file name"));
  const std::filesystem::path tmp = sidecar_tmp(meta);
  {
    // Never blocks on a FIFO nor writes through a symlink left at that name.
    contracts::UniqueFd file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0666));
    if (!file) return std::unexpected(errno_error(errno));
    // The layout is "velmora-part-1", then url=, sha256= and bytes= lines, each ending in a
    // newline, for example bytes=300000. load expects exactly this order.
    const std::string text = std::string(kVersion) + "\nurl=" + sidecar.url + "\nsha256=" + sidecar.sha256 +
                             "\nbytes=" + std::to_string(sidecar.bytes) + "\n";
    if (auto w = contracts::write_all(file.get(), text); !w) return std::unexpected(errno_error(w.error()));
    if (::fsync(file.get()) != 0) return std::unexpected(errno_error(errno));
    // Closed by hand: on some file systems close is where a write fails.
    if (::close(file.release()) != 0) return std::unexpected(errno_error(errno));
  }
  if (::rename(tmp.c_str(), meta.c_str()) != 0) return std::unexpected(errno_error(errno));
  return {};
}

std::expected<std::optional<Sidecar>, IoError> load(const std::filesystem::path& meta) {
  struct stat st {};
  // Any lstat failure, not only a missing file, is reported as having no sidecar.
  if (::lstat(meta.c_str(), &st) != 0) return std::optional<Sidecar>{};
  // lstat does not follow links, so a symlink, folder or FIFO at this name is refused rather than
  // read through.
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_file(meta));

  // A FIFO put there between the check and the open must not block us.
  const contracts::UniqueFd file(::open(meta.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!file) return std::unexpected(errno_error(errno));
  // The type is checked again on the open descriptor, because the name could have been replaced
  // between the lstat and the open.
  if (::fstat(file.get(), &st) != 0) return std::unexpected(errno_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_file(meta));
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried, not treated as a failure.
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!contracts::valid_utf8(text)) return std::unexpected(invalid_data("stream did not contain valid UTF-8"));

  std::vector<std::string> lines;
  // Splits on '\n'. A final line without a newline is kept, and text ending in a newline adds no
  // empty last line.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // A trailing '\r' is stripped only when a newline followed, so "a\r\nb" gives "a" and "b".
    if (next != end && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = next;
  }
  const auto line = [&](std::size_t i) -> const std::string* { return i < lines.size() ? &lines[i] : nullptr; };

  // An empty file is reported with an empty version string.
  if (lines.empty() || lines[0] != kVersion)
    return std::unexpected(invalid_data("unknown sidecar version: " + (lines.empty() ? std::string() : lines[0])));

  Sidecar out;
  std::string* fields[] = {&out.url, &out.sha256, nullptr};
  std::string bytes_text;
  fields[2] = &bytes_text;
  const std::string_view keys[] = {"url", "sha256", "bytes"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = value(line(i + 1), keys[i]);
    if (v.index() == 1) return std::unexpected(invalid_data(std::get<1>(v)));
    *fields[i] = std::move(std::get<0>(v));
  }
  // The byte count must pass parse_decimal, or the whole sidecar is refused.
  const auto bytes = parse_decimal(bytes_text);
  if (!bytes) return std::unexpected(invalid_data("sidecar byte count is not an integer: " + bytes_text));
  out.bytes = *bytes;
  return std::optional<Sidecar>(std::move(out));
}

}  // namespace velmora::fetch
