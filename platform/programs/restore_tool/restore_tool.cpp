// A stand-in restore tool. Each run appends {"argv": [...], "pid": N} as a
// JSON line to "/run/platform/restore_tool/calls", then follows the script
// "/run/platform/restore_tool/script" (a JSON object, every member
// optional):
//   "progress": {"total_size", "transmitted_size", "current_share",
//                "share_result", "result"}   written into the restore record
//   "wait": "gate"  blocks until a line can be read from the FIFO
//                   "/run/platform/restore_tool/gate"
//           "term"  blocks until SIGTERM arrives
//   "wait_arg": A   waits only in a run that has the argument A
//   "exit": N       the exit status (default 0)
// The file "/run/platform/restore_tool/running" is created (holding the
// pid) before it waits, so a test knows when it runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bkptask/bkptask_progress.h"

namespace {

constexpr const char *kFolder = "/run/platform/restore_tool";

volatile sig_atomic_t gTerm = 0;

void OnTerm(int) {
  gTerm = 1;
}

Json::Value Script() {
  std::ifstream in(std::string(kFolder) + "/script");
  Json::Value script;
  if (!in || !Json::Reader().parse(in, script) || !script.isObject())
    return Json::Value(Json::objectValue);
  return script;
}

void Append(const std::string &name, const std::string &text) {
  std::ofstream out(std::string(kFolder) + "/" + name, std::ios::app);
  out << text;
}

void WriteProgress(const Json::Value &progress) {
  if (!progress.isObject())
    return;
  KORR::Backup::RestoreProgress record;
  if (progress["total_size"].isUInt64())
    record.setTotalSize(progress["total_size"].asUInt64());
  if (progress["transmitted_size"].isUInt64())
    record.setTransmittedSize(progress["transmitted_size"].asUInt64());
  if (progress["current_share"].isString())
    record.setCurrentShare(progress["current_share"].asString());
  if (progress["share_result"].isInt())
    record.setShareResult("", progress["share_result"].asInt());
  if (progress["result"].isInt())
    record.setResult(progress["result"].asInt());
}

}  // namespace

int main(int argc, char **argv) {
  struct sigaction action {};
  action.sa_handler = OnTerm;
  sigaction(SIGTERM, &action, nullptr);
  // Held back until the tool waits for it, so none is lost.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  mkdir("/run/platform", 0755);
  mkdir(kFolder, 0755);
  Json::Value call(Json::objectValue);
  Json::Value &args = call["argv"] = Json::Value(Json::arrayValue);
  for (int i = 0; i < argc; ++i)
    args.append(argv[i]);
  call["pid"] = static_cast<int>(getpid());
  Append("calls", Json::FastWriter().write(call));
  Json::Value script = Script();
  WriteProgress(script["progress"]);
  std::string wait = script["wait"].isString() ? script["wait"].asString() : "";
  if (script["wait_arg"].isString()) {
    bool has = false;
    for (int i = 1; i < argc; ++i)
      has = has || script["wait_arg"].asString() == argv[i];
    if (!has)
      wait.clear();
  }
  if (!wait.empty())
    Append("running", std::to_string(getpid()) + "\n");
  if (wait == "gate") {
    sigprocmask(SIG_UNBLOCK, &term, nullptr);
    int gate = open((std::string(kFolder) + "/gate").c_str(), O_RDONLY);
    char byte;
    while (gate >= 0 && read(gate, &byte, 1) < 0 && !gTerm) {
    }
    if (gate >= 0)
      close(gate);
  } else if (wait == "term") {
    sigset_t none;
    sigemptyset(&none);
    while (!gTerm)
      sigsuspend(&none);
  }
  return script["exit"].isInt() ? script["exit"].asInt() : 0;
}
