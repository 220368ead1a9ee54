// Stand-in for the appliance's account tools (the appliance supplies the
// real ones). Built twice: as korruser over "/etc/passwd" (and the names in
// "/etc/shadow"), and as korrgroup over "/etc/group".
//
//   korruser -get NAME          prints the user's report, exit 1 when unknown
//   korruser --rename OLD NEW   renames the account, exit 1 when OLD is
//   korrgroup --rename OLD NEW  unknown, NEW exists or a file cannot be written
//
// Files are replaced through a synced copy that keeps their owner and mode.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

#ifndef ACCOUNT_TOOL_GROUPS
std::vector<std::string> Split(const std::string &line) {
  std::vector<std::string> fields;
  std::stringstream stream(line);
  std::string field;
  while (std::getline(stream, field, ':'))
    fields.push_back(field);
  if (!line.empty() && line.back() == ':')
    fields.emplace_back();
  return fields;
}
#endif

bool ReadLines(const std::string &path, std::vector<std::string> *lines) {
  std::ifstream in(path);
  if (!in)
    return false;
  std::string line;
  while (std::getline(in, line))
    lines->push_back(line);
  return !in.bad();
}

bool WriteLines(const std::string &path, const std::vector<std::string> &lines) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0)
    return false;
  std::string copy = path + ".tool";
  {
    std::ofstream out(copy, std::ios::trunc);
    for (const std::string &line : lines)
      out << line << '\n';
    if (!out.flush())
      return false;
  }
  FILE *sync_file = fopen(copy.c_str(), "r");
  bool synced = sync_file != nullptr && fsync(fileno(sync_file)) == 0;
  if (sync_file != nullptr)
    fclose(sync_file);
  if (!synced || chown(copy.c_str(), status.st_uid, status.st_gid) != 0 ||
      chmod(copy.c_str(), status.st_mode & 07777) != 0 || rename(copy.c_str(), path.c_str()) != 0) {
    unlink(copy.c_str());
    return false;
  }
  return true;
}

// Index of the line of the named account, or -1.
int Find(const std::vector<std::string> &lines, const std::string &name) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].compare(0, name.size() + 1, name + ":") == 0)
      return static_cast<int>(i);
  }
  return -1;
}

// Renames the account in the file; false when OLD is missing (unless
// optional) or NEW exists.
bool RenameIn(const std::string &path, const std::string &from, const std::string &to,
              bool optional) {
  std::vector<std::string> lines;
  if (!ReadLines(path, &lines))
    return optional;
  int at = Find(lines, from);
  if (at < 0 || Find(lines, to) >= 0)
    return optional && at < 0;
  lines[at] = to + lines[at].substr(from.size());
  return WriteLines(path, lines);
}

#ifndef ACCOUNT_TOOL_GROUPS
int Report(const std::string &name) {
  std::vector<std::string> lines;
  int at = ReadLines("/etc/passwd", &lines) ? Find(lines, name) : -1;
  if (at < 0) {
    std::cerr << "User [" << name << "] not found\n";
    return 1;
  }
  std::vector<std::string> f = Split(lines[at]);
  f.resize(7);
  std::cout << "User Name   : [" << f[0] << "]\n"
            << "User Type   : [AUTH_LOCAL]\n"
            << "User uid    : [" << f[2] << "]\n"
            << "Primary gid : [" << f[3] << "]\n"
            << "Fullname    : [" << f[4] << "]\n"
            << "User Dir    : [" << f[5] << "]\n"
            << "User Shell  : [" << f[6] << "]\n";
  return 0;
}
#endif

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
#ifdef ACCOUNT_TOOL_GROUPS
  if (args.size() == 3 && args[0] == "--rename")
    return RenameIn("/etc/group", args[1], args[2], false) ? 0 : 1;
#else
  if (args.size() == 2 && args[0] == "-get")
    return Report(args[1]);
  if (args.size() == 3 && args[0] == "--rename") {
    if (!RenameIn("/etc/passwd", args[1], args[2], false))
      return 1;
    return RenameIn("/etc/shadow", args[1], args[2], true) ? 0 : 1;
  }
#endif
  std::cerr << "bad arguments\n";
  return 2;
}
