// korrvfs: adds the server of a URI to a user's remote-mount profiles, or
// removes it again.
//
//   korrvfs --mount URI --uid UID [--password TEXT | --password -]
//   korrvfs --unmount URI --uid UID
//
// The password given on the command line is overwritten in the process's
// arguments as soon as it is read (other local users can list them); "-"
// reads it from the first line of standard input instead. Exit status 0 on
// success, 255 otherwise.
#include <getopt.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "korrvfs/korrvfs.h"
#include "platform/sdk_banner.h"

namespace {

constexpr int kExitFailure = 255;
constexpr unsigned long long kMaxUid = 4294967294ULL;  // (uid_t)-1 names no user

struct Options {
  bool mount = false;
  bool unmount = false;
  std::string uri;  // shared by --mount and --unmount: the last one counts
  const char *uid_text = nullptr;
  bool has_password = false;
  bool password_from_stdin = false;
  std::string password;
};

int Usage() {
  KLIBCBannerPrint();
  static const char *const lines[] = {
      "Usage: korrvfs (Version 5055)",
      "\t--mount [URI]",
      "\t\t--uid [uid]",
      "\t\t--password/-p [password]",
      "\t--unmount [URI]",
      "\t\t--uid [uid]",
      "\t--help",
  };
  for (const char *line : lines)
    puts(line);
  return kExitFailure;
}

// Decimal digits only, within the uid range: "abc", "" or "-1" name no user.
std::optional<unsigned> ParseUid(const char *text) {
  size_t length = strlen(text);
  if (length == 0 || length > 10 || strspn(text, "0123456789") != length)
    return std::nullopt;
  unsigned long long uid = strtoull(text, nullptr, 10);
  if (uid > kMaxUid)
    return std::nullopt;
  return static_cast<unsigned>(uid);
}

void ParseOptions(int argc, char **argv, Options *opt) {
  static const struct option options[] = {
      {"mount", required_argument, nullptr, 'm'},
      {"unmount", required_argument, nullptr, 'u'},
      {"uid", required_argument, nullptr, 'i'},
      {"password", required_argument, nullptr, 'p'},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long_only(argc, argv, "", options, nullptr)) != -1) {
    switch (c) {
      case 'm':
      case 'u':
        (c == 'm' ? opt->mount : opt->unmount) = true;
        opt->uri = optarg;
        break;
      case 'i':
        opt->uid_text = optarg;
        break;
      case 'p':
        opt->has_password = true;
        opt->password_from_stdin = strcmp(optarg, "-") == 0;
        opt->password = opt->password_from_stdin ? "" : optarg;
        memset(optarg, 0, strlen(optarg));
        break;
      default:  // reported by getopt_long_only, passed over
        break;
    }
  }
}

// One line of standard input without its newline; nothing at all fails.
bool ReadPasswordLine(std::string *password) {
  return static_cast<bool>(std::getline(std::cin, *password));
}

// DecodeURI of a part; a part the URI lacks stays a null pointer.
std::optional<std::string> Decoded(const char *part) {
  if (part == nullptr)
    return std::nullopt;
  return KORRVFS::Utils::DecodeURI(part);
}

const char *Ptr(const std::optional<std::string> &text) {
  return text ? text->c_str() : nullptr;
}

int Mount(const Options &opt, unsigned uid) {
  std::string password = opt.password;
  if (opt.password_from_stdin && !ReadPasswordLine(&password)) {
    fputs("Error: no password on standard input\n", stderr);
    return kExitFailure;
  }
  KORRVFS::Server::Connection connection;
  std::unique_ptr<SoupURI, void (*)(SoupURI *)> uri(soup_uri_new(opt.uri.c_str()), soup_uri_free);
  if (!uri) {
    printf("Error: soup_uri_new with URI: %s\n", opt.uri.c_str());
    return kExitFailure;
  }
  std::optional<std::string> user = Decoded(soup_uri_get_user(uri.get()));
  std::optional<std::string> path = Decoded(soup_uri_get_path(uri.get()));
  std::optional<std::string> host = Decoded(soup_uri_get_host(uri.get()));
  unsigned port = soup_uri_get_port(uri.get());
  const char *scheme = soup_uri_get_scheme(uri.get());

  std::string id;
  if (!connection.Profile::Add(id, scheme, Ptr(host), port, Ptr(path), opt.uri.c_str(), Ptr(user),
                               opt.has_password ? password.c_str() : nullptr, "", true, uid)) {
    puts("Warning: Duplicated server config");
    return kExitFailure;
  }
  printf("Add successfully, server ID: %s\n", id.c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  ParseOptions(argc, argv, &opt);
  std::optional<unsigned> uid;
  if (opt.uid_text != nullptr) {
    uid = ParseUid(opt.uid_text);
    if (!uid)
      return Usage();
  }
  if (opt.mount && !opt.uri.empty() && uid)
    return Mount(opt, *uid);
  if (opt.unmount && uid) {
    KORRVFS::Server::Connection connection;
    if (opt.uri.empty())
      return kExitFailure;
    connection.Profile::Delete(opt.uri.c_str(), *uid);
    return 0;
  }
  return Usage();
}
