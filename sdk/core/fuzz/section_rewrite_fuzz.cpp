// libFuzzer target: one key of a sectioned file set with
// KLIBCFileSetSectionValue and the file read again (section_rewrite_input.h).
// The file lives in a private folder made under $TMPDIR (/tmp when unset;
// /dev/shm is faster, the rewrite syncs each copy), removed at exit.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "section_rewrite_input.h"

namespace {

std::string g_folder;
std::string g_path;

void RemoveFolder() {
  unlink(g_path.c_str());
  rmdir(g_folder.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *root = getenv("TMPDIR");
  std::string folder = std::string(root != nullptr && *root != '\0' ? root : "/tmp") +
                       "/section_rewrite_fuzz.XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) {
    perror("mkdtemp");
    abort();
  }
  g_folder = folder;
  g_path = folder + "/test.conf";
  atexit(RemoveFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string failure = korr::core::fuzz::CheckSectionInput(g_path.c_str(), data, size);
  if (!failure.empty()) {
    fprintf(stderr, "section rewrite: %s\n", failure.c_str());
    abort();
  }
  return 0;
}
