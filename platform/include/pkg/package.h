// The package library libkorrpkg (the appliance supplies the real one, which
// talks to the package server and downloads and installs packages).
//
// This stand-in answers from the package-server file
// "/run/platform/pkg/server.json":
//   {"packages": {"NAME": ["NAME", "DEPENDENCY", ...], ...},
//    "fail": {"NAME": RESULT, ...}}
// A package missing from "packages" (or no file at all) gets no answer. An
// install of a package named in "fail" fails with that result code;
// otherwise it makes the folder "@appstore/NAME" on the volume given and
// appends one line "NAME<TAB>VOLUME<TAB>USER<TAB>LANGUAGE" to
// "/run/platform/pkg/installed". Nothing is downloaded.
#ifndef KORR_PKG_PACKAGE_H
#define KORR_PKG_PACKAGE_H

#include <string>
#include <vector>

namespace KORRPackageTool {

struct PackageInfo {
  std::string name;
};

class PackageManager {
 public:
  // True when the server answered; `out` then lists the package and the
  // packages it depends on, in the server's order.
  static bool getAncestryDepOrderByServer(const std::string &name, const std::string &language,
                                          std::vector<PackageInfo> &out);
};

// A lock on a package file while it is read or replaced: flock on the file
// itself, shared (exclusive false) or exclusive, waiting for it. The file is
// opened without following a link at its end and must be a regular file.
// The handle for PMSUnlockFile, or -1.
int PMSLockFile(const std::string &path, bool exclusive);
void PMSUnlockFile(int lock);

}  // namespace KORRPackageTool

class KORRPackageServer {
 public:
  // Result codes of a failed call.
  static constexpr int kDownloadFailed = 295;
  static constexpr int kInstallFailed = 150;

  // Downloads (when needed) and installs one package onto the volume; true
  // on success. `reserved` is NULL.
  bool StartOrDownloadInstall(const std::string &user, const std::string &language,
                              const std::string &volume, void *reserved,
                              const KORRPackageTool::PackageInfo &package);
  // The result code of the last failed call.
  int getResult() const { return result_; }

 private:
  int result_ = 0;
};

#endif  // KORR_PKG_PACKAGE_H
