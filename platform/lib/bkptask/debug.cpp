// The backup tools' debug switch: on while the file
// "/usr/korr/etc/bkptask/debug" exists; its first line is the argument the
// tools are given (default "--debug").
#include <fstream>
#include <string>

#include "bkptask/bkptask.h"

namespace KORR::Backup {
namespace {

constexpr const char *kDebugFile = "/usr/korr/etc/bkptask/debug";

}  // namespace

bool Protocol::DebugHelper::DebugEnable(std::string &argument) {
  std::ifstream in(kDebugFile);
  if (!in) {
    return false;
  }
  std::string line;
  std::getline(in, line);
  argument = line.empty() ? "--debug" : line;
  return true;
}

bool KORRAppBkpIsDebug() {
  std::string argument;
  return Protocol::DebugHelper::DebugEnable(argument);
}

}  // namespace KORR::Backup
