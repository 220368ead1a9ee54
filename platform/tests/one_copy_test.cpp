// The shared libraries carry no copy of the static libraries that programs
// link (the SDK, base/, the JSON store, the wireless world): a process holds
// each of them once, in the program, and every library calls that copy.

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

constexpr const char *kLibraries[] = {
    "libkorrbkptask.so",
    "libkorrcgi.so",
    "libkorrfileout.so",
    "libkorrglusterfs-kxm.so",
    "libkorrnetcheck.so",
    "libkorrnetwork.so",
    "libkorrotp.so",
    "libkorrpkg.so",
    "libkorrtaskmgr.so",
    "libkorrusbmodem.so",
    "libkorrvfs.so",
    "libkorrwebapi.so",
    "libkorrwebapi-Network-Share.so",
    "libkorrwireless-core.so",
};

// A name from each static library (C++ names as the linker sees them).
constexpr const char *kProgramSymbols[] = {
    "KLIBCErrGet",
    "KLIBCErrSetEx",
    "gKorrSchedStateEnum",
    "_ZN4korr2io8PathOfFdB5cxx11Ei",  // base/
    ("_ZN4korr8platform9ParseJsonERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPN4Json5"
     "ValueE"),                                             // the JSON store
    "_ZN4korr8platform8wireless9ReadWorldEPN4Json5ValueE",  // the wireless world
};

TEST(OneCopyPerProcess, SharedLibrariesDefineNoneOfTheProgramsLibraries) {
  for (const char *name : kLibraries) {
    void *library = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << dlerror();
    // Looked up in the library and what it depends on, not in the program.
    for (const char *symbol : kProgramSymbols)
      EXPECT_EQ(dlsym(library, symbol), nullptr) << name << " defines " << symbol;
    dlclose(library);
  }
}

}  // namespace
