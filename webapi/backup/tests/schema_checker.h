// One schema validator process for a whole test: Python and its JSON Schema
// library start once, not once per reply. The validator is a script of
// schemas/ in its serving mode: it reads one request per line (a JSON array)
// and answers each with one line, empty when the reply is valid, else why.
// Requests and answers go over one socket pair.
#ifndef KORR_WEBAPI_BACKUP_TESTS_SCHEMA_CHECKER_H
#define KORR_WEBAPI_BACKUP_TESTS_SCHEMA_CHECKER_H

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

class SchemaChecker {
 public:
  // The script `argv` (argv[0] a path), started at the first check: the
  // test's sandbox is set up by then.
  explicit SchemaChecker(std::vector<std::string> argv) : argv_(std::move(argv)) {}
  // Ends the validator: its input ends, it exits, and its end of the socket
  // closes with it.
  ~SchemaChecker() {
    if (answers_ != nullptr) {
      shutdown(fileno(answers_), SHUT_WR);
      while (fgetc(answers_) != EOF) {
      }
      fclose(answers_);
    }
  }
  SchemaChecker(const SchemaChecker &) = delete;
  SchemaChecker &operator=(const SchemaChecker &) = delete;

  // The validator's answer to one request: "" when the reply is valid.
  std::string Check(const std::vector<std::string> &request) {
    if (!started_)
      Start();
    Json::Value line(Json::arrayValue);
    for (const std::string &part : request)
      line.append(part);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    const std::string text = Json::writeString(writer, line) + "\n";
    // A validator that ended must not end this program by SIGPIPE.
    if (answers_ == nullptr || send(fileno(answers_), text.data(), text.size(), MSG_NOSIGNAL) !=
                                   static_cast<ssize_t>(text.size()))
      return "validator not running";
    std::string answer;
    for (int c; (c = fgetc(answers_)) != '\n';) {
      if (c == EOF)
        return "validator ended";
      answer += static_cast<char>(c);
    }
    return answer;
  }

 private:
  void Start() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      ADD_FAILURE() << "socketpair";
      return;
    }
    // The validator is not a child of the test, whose own waits for its
    // children (wait(2) for any) must not wait for it: an intermediate
    // process starts it and exits, and the sandbox's init reaps it.
    fflush(nullptr);
    const pid_t starter = fork();
    if (starter == 0) {
      if (fork() == 0) {
        dup2(ends[1], STDIN_FILENO);
        dup2(ends[1], STDOUT_FILENO);
        // Nothing else of the test's: a pipe whose end a test waits for must
        // not stay open in the validator.
        close_range(3, ~0U, 0);
        std::vector<char *> args;
        for (auto &arg : argv_)
          args.push_back(arg.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
      }
      _exit(0);
    }
    waitpid(starter, nullptr, 0);
    started_ = true;
    close(ends[1]);
    answers_ = fdopen(ends[0], "r");
  }

  std::vector<std::string> argv_;
  bool started_ = false;
  FILE *answers_ = nullptr;  // both ways: requests are sent on its descriptor
};

#endif  // KORR_WEBAPI_BACKUP_TESTS_SCHEMA_CHECKER_H
