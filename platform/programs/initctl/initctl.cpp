// Stand-in for "/sbin/initctl", the init daemon's control tool, which the
// appliance supplies. It keeps the jobs' states in files under /run/initctl
// and answers with the texts of the real tool:
//
//   jobs/<job>    "<goal>/<state>" of a known job ("stop/waiting",
//                 "start/running"); a job without a file is unknown
//   hold/<job>    "<N> <goal>/<state>": the next N status reads show this
//                 transitional state instead (counted down per read)
//   fail/<job>    start, stop and reload of the job fail with this file's
//                 first line on standard error (exit status 1); with a count
//                 N on the second line only the next N starts fail (counted
//                 down, the file removed after the last), stop and reload go
//                 through
//   calls.log     one line per run: the command and its arguments
//   events.log    one line per emitted event: the event and its arguments,
//                 separated by tabs
//
// Commands: status, start, stop, reload JOB; emit [--no-wait] EVENT [K=V...].
// Like the real tool, it takes its command from its own name when it runs
// under a command's name (argv[0] "emit").
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kRoot = "/run/initctl/";

bool ReadFirstLine(const std::string &path, std::string *line) {
  std::ifstream in(path);
  return in && std::getline(in, *line);
}

void WriteText(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::trunc) << text << "\n";
}

void Append(const std::string &path, const std::vector<std::string> &words,
            const char *separator = " ") {
  std::ofstream out(path, std::ios::app);
  for (size_t i = 0; i < words.size(); ++i)
    out << (i ? separator : "") << words[i];
  out << "\n";
}

// The state a status read shows: a held transitional one first.
std::string ShownState(const std::string &job, const std::string &state) {
  std::string line;
  if (!ReadFirstLine(kRoot + "hold/" + job, &line))
    return state;
  std::istringstream fields(line);
  int left = 0;
  std::string held;
  if (!(fields >> left >> held) || left <= 0) {
    std::remove((kRoot + "hold/" + job).c_str());
    return state;
  }
  if (left == 1)
    std::remove((kRoot + "hold/" + job).c_str());
  else
    WriteText(kRoot + "hold/" + job, std::to_string(left - 1) + " " + held);
  return held;
}

// The failure of the job: its message and the count of starts it is
// limited to (0: every start, stop and reload).
bool ReadFailure(const std::string &job, std::string *message, int *starts) {
  std::ifstream in(kRoot + "fail/" + job);
  if (!in || !std::getline(in, *message))
    return false;
  std::string count;
  *starts = std::getline(in, count) ? std::atoi(count.c_str()) : 0;
  if (*starts < 0)
    *starts = 0;
  return true;
}

void PrintState(const std::string &job, const std::string &state) {
  if (state == "start/running")
    printf("%s %s, process 4242\n", job.c_str(), state.c_str());
  else
    printf("%s %s\n", job.c_str(), state.c_str());
}

int Fail(const char *format, const std::string &job) {
  fprintf(stderr, format, job.c_str());
  fputc('\n', stderr);
  return 1;
}

int JobCommand(const std::string &command, const std::string &job) {
  std::string state;
  if (!ReadFirstLine(kRoot + "jobs/" + job, &state))
    return Fail("initctl: Unknown job: %s", job);
  if (command == "status") {
    PrintState(job, ShownState(job, state));
    return 0;
  }
  std::string failure;
  int starts = 0;
  if (ReadFailure(job, &failure, &starts)) {
    if (starts == 0)
      return Fail("%s", failure);
    if (command == "start") {
      if (starts == 1)
        std::remove((kRoot + "fail/" + job).c_str());
      else
        WriteText(kRoot + "fail/" + job, failure + "\n" + std::to_string(starts - 1));
      return Fail("%s", failure);
    }
  }
  bool started = state.rfind("start/", 0) == 0;
  if (command == "start") {
    if (started)
      return Fail("initctl: Job is already running: %s", job);
    WriteText(kRoot + "jobs/" + job, "start/running");
    PrintState(job, "start/running");
    return 0;
  }
  if (command == "stop") {
    if (!started)
      return Fail("initctl: Unknown instance: %s", "");
    WriteText(kRoot + "jobs/" + job, "stop/waiting");
    PrintState(job, "stop/waiting");
    return 0;
  }
  if (command == "reload") {
    if (state != "start/running")
      return Fail("initctl: Job is not running: %s", job);
    return 0;
  }
  return Fail("initctl: Unknown command: %s", command);
}

}  // namespace

int main(int argc, char **argv) {
  std::error_code ignored;
  for (const char *folder : {"jobs", "hold", "fail"})
    std::filesystem::create_directories(kRoot + folder, ignored);
  std::vector<std::string> words(argv, argv + argc);
  std::string self = words[0].substr(words[0].rfind('/') + 1);
  if (self != "emit")
    words.erase(words.begin());
  Append(kRoot + "calls.log", words);
  if (words.empty())
    return Fail("initctl: missing command%s", "");
  std::string command = words[0];
  if (command == "emit") {
    std::vector<std::string> event(words.begin() + 1, words.end());
    if (!event.empty() && event[0] == "--no-wait")
      event.erase(event.begin());
    if (event.empty())
      return Fail("initctl: missing event name%s", "");
    Append(kRoot + "events.log", event, "\t");
    return 0;
  }
  if (words.size() != 2)
    return Fail("initctl: wrong arguments for %s", command);
  return JobCommand(command, words[1]);
}
