// Sends a file as an HTTP reply body.
#include "fileout/file_outputer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/io.h"

// Sends a header with the body's exact byte count, then the file's bytes, on stdout. Returns false
// with nothing sent when the path cannot be opened, is not a regular file or cannot be read
// through.
bool HTTPFileOutputer::Output(const std::string &path, const std::string &content_type) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  std::string body;
  char block[65536];
  ssize_t n;
  while ((n = korr::io::ReadSome(fd, block, sizeof block)) > 0)
    body.append(block, static_cast<size_t>(n));
  close(fd);
  if (n < 0)
    return false;
  std::string header = "Content-Type: " + content_type +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // Pushes out stdio's buffered output first so it cannot land after these direct writes.
  fflush(stdout);
  return korr::io::WriteAll(STDOUT_FILENO, header.data(), header.size()) &&
         korr::io::WriteAll(STDOUT_FILENO, body.data(), body.size());
}
