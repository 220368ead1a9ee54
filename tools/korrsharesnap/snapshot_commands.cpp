// The interactive commands of korrsharesnap: create, delete, restore, clone,
// list, bind, unbind and the attribute commands. Each prints its outcome to
// standard output.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "korr/error.h"
#include "korr/share.h"
#include "korr/szhash.h"
#include "korr/szlist.h"
#include "korrsharesnap.h"
#include "platform/mresult.h"
#include "platform/share_snapshot.h"

namespace korr::sharesnap {

namespace {

// The starting size for every list and hash these commands allocate.
constexpr int kListSize = 1024;
// The buffer the created snapshot's name is written into.
constexpr int kNameSize = 1024;

// The deleters below let std::unique_ptr free SDK objects with their own free functions on every
// return path.
struct ShareFree {
  void operator()(KORRSHARE *share) const { KORRShareFree(share); }
};
using SharePtr = std::unique_ptr<KORRSHARE, ShareFree>;
struct ListFree {
  void operator()(KLIBSZLIST *list) const { KLIBCSzListFree(list); }
};
using ListPtr = std::unique_ptr<KLIBSZLIST, ListFree>;
struct HashFree {
  void operator()(KLIBSZHASH *hash) const { KLIBCSzHashFree(hash); }
};
using HashPtr = std::unique_ptr<KLIBSZHASH, HashFree>;
struct ResultFree {
  void operator()(KLIBCMRESULT *result) const { KLIBCMResultFree(result); }
};

// The SDK error as "0x%04X %s:%d" arguments.
#define SDK_ERROR KLIBCErrGet(), KLIBCErrorGetFile(), KLIBCErrorGetLine()

// Looks the share up; prints `failure` (one of the two texts the commands
// use) with the SDK error when it cannot.
SharePtr GetShare(const char *name, const char *failure) {
  // The SDK allocates the share; it is owned by the returned SharePtr only on success.
  KORRSHARE *share = nullptr;
  if (KORRShareGet(name, &share) != 0) {
    // `failure` is used as the format string, so it must take exactly the three SDK_ERROR
    // arguments.
    printf(failure, SDK_ERROR);
    return nullptr;
  }
  return SharePtr(share);
}

// Used by create, restore, list, bind and unbind.
constexpr char kGetFailed[] = "KORRShareGet failed.[0x%04X %s:%d]\n";
// The same text with a space, used by delete and by the attr commands.
constexpr char kGetFailedSpaced[] = "KORRShareGet failed. [0x%04X %s:%d]\n";

// Pushes onto the list, swapping the pointer the SDK may move.
bool Push(ListPtr &list, const char *text) {
  KLIBSZLIST *raw = list.release();
  int pushed = KLIBCSzListPush(&raw, text);
  // The list is handed back even when the push fails, so it is still owned and freed.
  list.reset(raw);
  return pushed >= 0;
}

// Returns -1 so a handler can report wrong arguments in one statement.
int Usage(const char *line) {
  printf("usage: %s\n", line);
  return -1;
}

}  // namespace

// argv[1] is the share and argv[2..] are attr=value pairs set on the new snapshot.
int ActCreate(int argc, char **argv) {
  if (argc < 2)
    return Usage("create <share-name> [attr1=val1 attr2=val2 ...]");
  SharePtr share = GetShare(argv[1], kGetFailed);
  if (!share)
    return -1;
  ListPtr names(KLIBCSzListAlloc(kListSize));
  ListPtr values(KLIBCSzListAlloc(kListSize));
  if (!names || !values) {
    printf("KLIBCSzListAlloc failed. [0x%04X %s:%d]\n", SDK_ERROR);
    return -1;
  }
  bool hide = false;
  // Each argument is split at its first '='; "desc=a=b" gives name "desc" and value "a=b", and an
  // argument with no '=' gives an empty value.
  for (int i = 2; i < argc; ++i) {
    std::string argument = argv[i];
    size_t equals = argument.find('=');
    std::string name = argument.substr(0, equals);
    std::string value = equals == std::string::npos ? "" : argument.substr(equals + 1);
    // "hide" is not stored as an attribute but becomes the create flag; only the exact value
    // "true" hides, so "hide=True" creates a visible snapshot.
    if (name == "hide") {
      hide = value == "true";
      continue;
    }
    // names and values are pushed together, so index i of one pairs with index i of the other.
    if (!Push(names, name.c_str()) || !Push(values, value.c_str())) {
      printf("KLIBCSzListAlloc failed. [0x%04X %s:%d]\n", SDK_ERROR);
      return -1;
    }
  }
  char snapshot[kNameSize] = {};
  if (KORRShareSnapCreate(share.get(), snapshot, sizeof snapshot, hide ? 1 : 0) < 0) {
    printf("Failed to create snapshot for share [%s] with hide[%s][0x%04X %s:%d]\n", argv[1],
           hide ? "true" : "false", SDK_ERROR);
    return -1;
  }
  printf("Snapshot [%s] was created from share [%s]\n", snapshot, argv[1]);
  // A failed attribute is reported and skipped; the command still returns 0, because the snapshot
  // exists.
  for (int i = 0; i < names->count; ++i) {
    const char *name = names->items[i];
    const char *value = values->items[i];
    if (KORRShareSnapAttrSet(share.get(), snapshot, name, value) < 0) {
      printf("Failed to set snapshot [%s] attribute [%s] to [%s][0x%04X %s:%d]\n", snapshot, name,
             value, SDK_ERROR);
      continue;
    }
    printf("Set snapshot [%s] attribute [%s] to [%s]\n", snapshot, name, value);
  }
  return 0;
}

// Every argument from argv[2] on is a snapshot name, and all of them go to one delete call.
int ActDelete(int argc, char **argv) {
  if (argc < 3)
    return Usage("delete <share-name> <snapshot1> [snapshot2 snapshot3 ...]");
  SharePtr share = GetShare(argv[1], kGetFailedSpaced);
  if (!share)
    return -1;
  ListPtr names(KLIBCSzListAlloc(kListSize));
  std::unique_ptr<KLIBCMRESULT, ResultFree> result(KLIBCMResultAlloc());
  if (!names || !result) {
    printf("Failed.[0x%04X %s:%d]\n", SDK_ERROR);
    return -1;
  }
  for (int i = 2; i < argc; ++i) {
    if (!Push(names, argv[i])) {
      printf("Failed.[0x%04X %s:%d]\n", SDK_ERROR);
      return -1;
    }
  }
  KLIBCMRESULT *raw = result.get();
  if (KORRShareSnapDelete(share.get(), names.get(), &raw) == 0) {
    printf("Success!\n");
    return 0;
  }
  // With no per-snapshot errors recorded, only the overall SDK error is printed.
  if (KLIBCMResultCoreErrorsGet(result.get()) == 0) {
    printf("Failed.[0x%04X %s:%d]\n", SDK_ERROR);
    return -1;
  }
  // Reads the result entry at each name's index, so each snapshot is reported as deleted or
  // failed.
  for (int i = 0; i < names->count; ++i) {
    int error = 0;
    KLIBCMResultGetCoreErrorByIndex(result.get(), i, &error);
    if (error != 0)
      printf("Failed to delete snapshot [%s], err=[0x%04X]\n", names->items[i], error);
    else
      printf("Succuessful to delete snapshot [%s].\n", names->items[i]);
  }
  // Returns -1 even when some of the snapshots were deleted.
  return -1;
}

int ActRestore(int argc, char **argv) {
  if (argc < 3)
    return Usage("restore <share-name> <snapshot>");
  SharePtr share = GetShare(argv[1], kGetFailed);
  if (!share)
    return -1;
  if (KORRShareSnapRestore(share.get(), argv[2]) < 0) {
    printf("Failed to restore share [%s] form snapshot [%s] [0x%04X %s:%d]\n", argv[1], argv[2],
           SDK_ERROR);
    return -1;
  }
  printf("Share [%s] was restored from snapshot [%s]\n", argv[1], argv[2]);
  return 0;
}

// The optional argv[3] names the source snapshot to clone from; without it the clone call gets
// nullptr.
int ActClone(int argc, char **argv) {
  if (argc < 3)
    return Usage("clone <src-share-name> <dst-share-name> [src-snapshot]");
  const char *source_name = argv[1];
  const char *target_name = argv[2];
  const char *snapshot = argc > 3 ? argv[3] : nullptr;
  SharePtr source = GetShare(source_name, "KORRShareGet src share failed. [0x%04X %s:%d]\n");
  if (!source)
    return -1;
  char volume[4096] = {};
  if (KORRShareVolPathGet(source->szPath, volume, sizeof volume) < 0) {
    printf("Failed to get share vol path[0x%04X %s:%d]", SDK_ERROR);
    return -1;
  }
  // The target is placed beside the source; if KORRShareVolPathGet gives "/volume1" and the target
  // is "copy", the path is "/volume1/copy".
  std::string path = std::string(volume) + "/" + target_name;
  // param points into `path`, which stays alive until the clone call has finished.
  KORRSHARE_DEFAULT_PARAM param = {target_name, path.c_str(), 0};
  KORRSHARE *defaults = nullptr;
  // A null result counts as failure even when the call itself returned success.
  if (KORRShareDefaultGet(&param, &defaults) < 0 || defaults == nullptr) {
    printf("Failed to get share default config\n");
    return -1;
  }
  // The default settings built for the new share are owned here and freed by KORRShareFree.
  SharePtr target(defaults);
  if (KORRShareClone(source.get(), target.get(), snapshot) < 0) {
    if (snapshot == nullptr)
      printf("Failed to clone share [%s] from share [%s] [0x%04X %s:%d]\n", target_name,
             source_name, SDK_ERROR);
    else
      printf("Failed to clone share [%s] from share [%s], snapshot [%s] [0x%04X %s:%d]\n",
             target_name, source_name, snapshot, SDK_ERROR);
    return -1;
  }
  if (snapshot == nullptr)
    printf("Share [%s] was cloned from share [%s]\n", target_name, source_name);
  else
    printf("Share [%s] was cloned from share [%s], snapshot [%s]\n", target_name, source_name,
           snapshot);
  return 0;
}

// The filter takes three forms: none (both arguments nullptr), "attr" (attribute, no value) or
// "attr=value", e.g. "hide=false" lists only visible snapshots.
int ActList(int argc, char **argv) {
  if (argc < 2)
    return Usage("list <share-name> [attr|attr=value]");
  SharePtr share = GetShare(argv[1], kGetFailed);
  if (!share)
    return -1;
  std::string attr;
  std::string value;
  bool has_attr = argc > 2;
  bool has_value = false;
  if (has_attr) {
    std::string filter = argv[2];
    size_t equals = filter.find('=');
    attr = filter.substr(0, equals);
    has_value = equals != std::string::npos;
    if (has_value)
      value = filter.substr(equals + 1);
  }
  ListPtr list(KLIBCSzListAlloc(kListSize));
  KLIBSZLIST *raw = list.release();
  // A failed allocation is treated as a failed listing and prints the same message.
  int listed = raw == nullptr ? -1
                              : KORRShareSnapList(share.get(), has_attr ? attr.c_str() : nullptr,
                                                  has_value ? value.c_str() : nullptr, &raw);
  list.reset(raw);
  if (listed < 0) {
    printf("Failed to list snapshots for share [%s] [0x%04X %s:%d]\n", argv[1], SDK_ERROR);
    return -1;
  }
  // The count line always comes first, then one snapshot name per line.
  printf("There has %d snapshots of share [%s]\n", list->count, argv[1]);
  for (int i = 0; i < list->count; ++i)
    printf("%s\n", list->items[i]);
  return 0;
}

int ActBind(int argc, char **argv) {
  if (argc < 2)
    return Usage("bind <share-name>");
  SharePtr share = GetShare(argv[1], kGetFailed);
  if (!share)
    return -1;
  if (KORRShareSnapBind(share.get()) < 0) {
    printf("Failed to bind %s [0x%04X %s:%d]\n", argv[1], SDK_ERROR);
    return -1;
  }
  return 0;
}

// Prints its usage itself instead of through Usage; the exit value is -1 either way.
int ActUnbind(int argc, char **argv) {
  if (argc < 2) {
    printf("usage: unbind <share>\n");
    return -1;
  }
  SharePtr share = GetShare(argv[1], kGetFailed);
  if (!share)
    return -1;
  if (KORRShareSnapUnbind(share.get()) < 0) {
    printf("Failed to unbind %s [0x%04X %s:%d]\n", argv[1], SDK_ERROR);
    return -1;
  }
  return 0;
}

int ActAttrSet(int argc, char **argv) {
  // The third argument must contain '='; otherwise only the usage is printed.
  if (argc < 4 || strchr(argv[3], '=') == nullptr)
    return Usage("attr set <share-name> <snapshot> <attr=value>");
  SharePtr share = GetShare(argv[1], kGetFailedSpaced);
  if (!share)
    return -1;
  std::string pair = argv[3];
  // Split at the first '=', so the value may itself contain '=' or be empty, as in "lock=".
  size_t equals = pair.find('=');
  std::string name = pair.substr(0, equals);
  std::string value = pair.substr(equals + 1);
  if (KORRShareSnapAttrSet(share.get(), argv[2], name.c_str(), value.c_str()) < 0) {
    printf("Failed to set snapshot [%s] attribute [%s] to [%s][0x%04X %s:%d]\n", argv[2],
           name.c_str(), value.c_str(), SDK_ERROR);
    return -1;
  }
  printf("Set snapshot [%s] attribute [%s] to [%s]\n", argv[2], name.c_str(), value.c_str());
  return 0;
}

int ActAttrGet(int argc, char **argv) {
  if (argc < 4)
    return Usage("attr get <share-name> <snapshot> <attr>");
  SharePtr share = GetShare(argv[1], kGetFailedSpaced);
  if (!share)
    return -1;
  // Values are read into this 1024-byte buffer.
  char value[1024] = {};
  if (KORRShareSnapAttrGet(share.get(), argv[2], argv[3], value, sizeof value) < 0) {
    printf("Failed to get snapshot [%s] attribute [%s] [0x%04X %s:%d]\n", argv[2], argv[3],
           SDK_ERROR);
    return -1;
  }
  // Printed as name=value, the same form that attr set takes.
  printf("%s=%s\n", argv[3], value);
  return 0;
}

int ActAttrDelete(int argc, char **argv) {
  if (argc < 4)
    return Usage("attr delete <share-name> <snapshot> <attr>");
  SharePtr share = GetShare(argv[1], kGetFailedSpaced);
  if (!share)
    return -1;
  if (KORRShareSnapAttrDelete(share.get(), argv[2], argv[3]) < 0) {
    printf("Failed to delete snapshot [%s] attribute [%s] [0x%04X %s:%d]\n", argv[2], argv[3],
           SDK_ERROR);
    return -1;
  }
  printf("delete %s attribute %s\n", argv[2], argv[3]);
  return 0;
}

int ActAttrList(int argc, char **argv) {
  if (argc < 3)
    return Usage("attr list <share-name> <snapshot>");
  SharePtr share = GetShare(argv[1], kGetFailedSpaced);
  if (!share)
    return -1;
  HashPtr hash(KLIBCSzHashAlloc(kListSize));
  if (!hash) {
    printf("KLIBCSzHashAlloc failed.\n");
    return -1;
  }
  ListPtr keys(KLIBCSzListAlloc(kListSize));
  if (!keys) {
    printf("KLIBCSzListAlloc failed.\n");
    return -1;
  }
  // The hash is handed to the SDK as a raw pointer and taken back afterwards, so it stays owned
  // even after a failure.
  KLIBSZHASH *raw = hash.release();
  int listed = KORRShareSnapAttrList(share.get(), argv[2], &raw);
  hash.reset(raw);
  if (listed < 0) {
    printf("Failed to list snapshot [%s] attributes. [0x%04X %s:%d]\n", argv[2], SDK_ERROR);
    return -1;
  }
  KLIBSZLIST *raw_keys = keys.release();
  // Keys are listed first, then each value is looked up by its key.
  KLIBCSzHashEnumKey(hash.get(), &raw_keys);
  keys.reset(raw_keys);
  for (int i = 0; i < keys->count; ++i) {
    const char *value = KLIBCSzHashGetValue(hash.get(), keys->items[i]);
    // A key with no value is printed with an empty value instead of passing nullptr to printf.
    printf("%s=%s\n", keys->items[i], value != nullptr ? value : "");
  }
  return 0;
}

}  // namespace korr::sharesnap
