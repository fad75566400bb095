/*
 * Computes the SHA-256 of a file through OpenSSL's EVP interface. It also parses 64-character hex
 * text into the 32-byte Digest and formats a Digest back as lowercase hex. sha256_file streams the
 * file in 64 KiB chunks and can be stopped between chunks through an optional atomic flag.
 * parse_sha256 accepts either case and surrounding whitespace, so to_hex of its result may differ
 * from the input only in those.
 */
#include "velmora/fetch/hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "velmora/contracts/text.h"
#include "velmora/contracts/unique_fd.h"

namespace velmora::fetch {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
constexpr char kHex[] = "0123456789abcdef";

// Lets unique_ptr free the digest context on every return path, including the early error ones.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Maps one hex character to its value 0–15; any other byte gives -1 so the whole digest is
// rejected.
int nibble(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<Digest, IoError> sha256_file(const std::filesystem::path& path, const std::atomic<bool>* stop) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer
  // that never comes. Only regular files have a content to hash.
  const contracts::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return std::unexpected(errno_error(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(errno_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(errno_error(EISDIR));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(io_error(std::errc::invalid_argument, path.string() + " is not a regular file"));
  // The kernel reads ahead more eagerly for a file read once, front to back.
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(io_error(std::errc::not_enough_memory, "could not start a sha256 digest"));

  std::vector<unsigned char> buffer(kBufferSize);
  for (;;) {
    // A null stop means the hash is never stopped; checking before each read makes a stop take
    // effect within one chunk.
    if (stop && stop->load()) return std::unexpected(io_error(std::errc::operation_canceled, "stopped"));
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(errno_error(errno));
    // Only a zero-byte read means end of file; shorter reads just feed fewer bytes.
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  return digest;
}

std::expected<Digest, Error> parse_sha256(std::string_view text) {
  text = contracts::trim(text);
  // After trimming, exactly 64 hex characters are needed: two per byte of the 32-byte digest.
  if (text.size() != 64) return std::unexpected(Error{BadSha256{}});
  Digest digest{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = nibble(static_cast<unsigned char>(text[2 * i]));
    const int lo = nibble(static_cast<unsigned char>(text[2 * i + 1]));
    if (hi < 0 || lo < 0) return std::unexpected(Error{BadSha256{}});
    // For example, "a3" gives hi 10 and lo 3, so the byte is 0xA3.
    digest[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return digest;
}

std::string to_hex(const Digest& digest) {
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) {
    // High nibble first, so 0xA3 becomes "a3".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace velmora::fetch
