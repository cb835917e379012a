// The POSIX form of the pairing key file's access: the file mode's group and other bits.

#include "browserbridge/keyfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillmere::browserbridge::keyfile {
namespace {

std::string failure(const char* operation, const std::filesystem::path& path, int err) {
  return std::string(operation) + " " + path.string() + ": " + std::strerror(err);
}

}  // namespace

std::expected<bool, std::string> KeepToOwner(const std::filesystem::path& path) {
  // The mode is read and changed through one open file, so it is the same file in both steps.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(failure("open", path, errno));
  struct stat st {};
  std::expected<bool, std::string> result = false;
  if (::fstat(fd, &st) != 0) {
    result = std::unexpected(failure("stat", path, errno));
  } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
      result = std::unexpected(failure("chmod", path, errno));
    } else {
      result = true;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace quillmere::browserbridge::keyfile
