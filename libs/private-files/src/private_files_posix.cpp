/*
 * Creates, names and narrows files for one user through POSIX calls, reporting failures as the
 * text of errno. A file is meant to be finished under a temporary name by write_new_private_file,
 * which flushes its contents, and then given its real name by publish_unless_exists or
 * replace_file, which sync the folder. The functions share no state but the file system. Where a
 * clean-up call follows a failure, errno is copied first, because close and unlink may overwrite
 * it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "devlink/private_files.hpp"

namespace devlink::private_files {

namespace {

// Makes the names in `dir` last through a crash.
void sync_folder(const std::filesystem::path& dir) {
  // A failure here is not reported: the file has its name by now, and callers return success
  // either way.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

Result<bool, std::string> create_private_dir(const std::filesystem::path& dir) {
  // The umask can only take bits away from 0700, so group and others get nothing. An existing
  // folder counts as success; judging it is left to unsafe_ownership.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(std::string(std::strerror(errno)));
  return true;
}

std::optional<std::string> unsafe_ownership(const std::filesystem::path& path,
                                            std::string_view what) {
  const std::string name = std::string(what) + " " + path.string();
  struct stat st {};
  // stat follows symbolic links, so the owner and mode judged are those of the target.
  if (::stat(path.c_str(), &st) != 0)
    return "cannot inspect the " + name + ": " + std::strerror(errno);
  if (st.st_uid != ::geteuid()) {
    return "the " + name + " is owned by another user (uid " + std::to_string(st.st_uid) +
           "); it must belong to the user running the host";
  }
  // Only write bits count: 0644 passes, 0664 does not.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    // The mask drops the file type bits, so 0100664 prints as "0664"; four digits and the
    // terminator fit in the buffer.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "the " + name + " is writable by group or others (mode " + mode +
           "); fix it with: chmod go-w " + path.string();
  }
  return std::nullopt;
}

Result<bool, std::string> write_new_private_file(const std::filesystem::path& path,
                                                 const std::string& text) {
  // O_EXCL makes an existing name, even a symbolic link, an error, and the mode is set at
  // creation, so the file is never open to others.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("cannot create " + path.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  // write may take only part of the text, so each round continues at `done`. An interrupted call
  // is repeated, while a result of 0 counts as failure and cannot loop forever.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      return fail("cannot write " + path.string() + ": " + std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // Without this flush, a crash after the renaming could leave the final name on incomplete
  // contents.
  const bool synced = ::fsync(fd) == 0;
  const int e = errno;
  ::close(fd);
  if (!synced) return fail("cannot write " + path.string() + ": " + std::strerror(e));
  return true;
}

// A hard link never replaces an existing file, so a concurrent creator's
// file wins cleanly; the folder is synced so the new name survives a crash.
Result<bool, std::string> publish_unless_exists(const std::filesystem::path& from,
                                                const std::filesystem::path& to) {
  // Both names now refer to the same file, so unlinking `from` leaves `to` intact.
  const int linked = ::link(from.c_str(), to.c_str());
  const int link_errno = errno;
  ::unlink(from.c_str());
  if (linked != 0 && link_errno != EEXIST) {
    return fail("cannot create " + to.string() + ": " + std::strerror(link_errno));
  }
  if (linked != 0) return false;
  sync_folder(to.parent_path());
  return true;
}

// rename() swaps the name over in one step; the folder is synced so the new
// file survives a crash.
Result<bool, std::string> replace_file(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // A failed rename leaves `from` in place, so it is removed here to keep the promise that it is
    // gone either way.
    const int e = errno;
    ::unlink(from.c_str());
    return fail(std::string(std::strerror(e)));
  }
  sync_folder(to.parent_path());
  return true;
}

Result<bool, std::string> make_private_file(const std::filesystem::path& path) {
  // The mode given to open applies only to a file it creates; fchmod narrows one that existed.
  // Going through the descriptor changes the file that was opened, even if the name has since
  // moved. The contents are kept.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(std::string(std::strerror(errno)));
  const int chmod_rc = ::fchmod(fd, 0600);
  const int chmod_errno = errno;
  ::close(fd);
  if (chmod_rc != 0) return fail(std::string(std::strerror(chmod_errno)));
  return true;
}

}  // namespace devlink::private_files
