// Free names for restored accounts whose names are taken, the port list of
// a restore, and the string helpers of the configuration backup.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "confbkp/confbkp.h"
#include "confbkp/util/confbkp_internal.h"
#include "korr/strutil.h"
#include "platform/str_join.h"

namespace {

constexpr char kSource[] = "util/confbkp_util";
// Decimal logarithm of 2147483647: more digits than that never limit the
// suffix.
constexpr double kMaxDigits = 9.331929865381182;
constexpr long kMaxSuffix = 2147483646;

// A missing list takes no name; otherwise the name counts as taken when KLIBCSzListCaseFind
// returns an index of 0 or more.
bool Taken(const KLIBSZLIST *list, const char *name) {
  return list != nullptr && KLIBCSzListCaseFind(list, name) >= 0;
}

}  // namespace

// Tries the suffixes "_1", "_2" and so on in order, and returns the first name that is in neither
// list as a strdup copy the caller frees. It returns nullptr when the old name can't be counted,
// when no suffix fits, or when the copy fails.
char *KORRConfbkpNewNameGet(const char *szOldName, int cbBuf, int maxLen, const KLIBSZLIST *pListA,
                            const KLIBSZLIST *pListB) {
  CONFBKP_ARG_CHECK(szOldName != nullptr, "((void *)0) != szOldName", nullptr);
  CONFBKP_ARG_CHECK(cbBuf > 0, "0 < cbBuf", nullptr);
  int chars = KLIBCUnicodeUTF8StrCountChar(szOldName);
  if (chars < 0) {
    confbkp_message(0, "%s:%d KLIBCUnicodeUTF8StrCountChar() failed, korrerr=[0x%04X %s:%d]",
                    kSource, __LINE__, CONFBKP_KORRERR);
    return nullptr;
  }
  // Digits left for the suffix after the underscore.
  int digits = maxLen - chars - 1;
  long max_i = 0;
  // A negative digit count keeps max_i at 0, and 0 digits give a max_i of 1.
  if (digits > kMaxDigits) {
    max_i = kMaxSuffix;
  } else if (digits >= 0) {
    max_i = static_cast<long>(std::pow(10.0, digits));
  }
  long i = 1;
  // When max_i is 0 or 1, no suffix is tried and the call falls through to the failure log with i
  // still 1.
  if (max_i > 1) {
    std::vector<char> name(static_cast<size_t>(cbBuf));
    for (; i < max_i; ++i) {
      snprintf(name.data(), name.size(), "%s_%ld", szOldName, i);
      if (!Taken(pListA, name.data()) && !Taken(pListB, name.data())) {
        char *copy = strdup(name.data());
        if (copy == nullptr) {
          confbkp_message(0, "%s:%d strdup() failed, err=[%d/%m]", kSource, __LINE__, errno);
        }
        return copy;
      }
    }
  }
  confbkp_message(0, "%s:%d Fail to get a new name, szOldName=[%s], i=[%ld], maxI=[%ld]", kSource,
                  __LINE__, szOldName, i, max_i);
  return nullptr;
}

// Appends a node holding a copy of the service name at the tail, so nodes keep the order of the
// calls. An empty list is a head pointing to nullptr, and a repeated port or service is added
// again.
int ConfbkpPortSet(ConfbkpPort **ppPortHead, int port, const char *szService) {
  CONFBKP_ARG_CHECK(ppPortHead != nullptr, "((void *)0) != ppPortHead", -1);
  CONFBKP_ARG_CHECK(szService != nullptr, "NULL != szService", -1);
  auto *node = static_cast<ConfbkpPort *>(calloc(1, sizeof(ConfbkpPort)));
  char *service = node != nullptr ? strdup(szService) : nullptr;
  if (service == nullptr) {
    confbkp_message(0, "%s:%d calloc() failed, err=[%d/%m]", kSource, __LINE__, errno);
    free(node);
    return -1;
  }
  node->szService = service;
  node->port = port;
  ConfbkpPort **link = ppPortHead;
  while (*link != nullptr) {
    link = &(*link)->pNext;
  }
  *link = node;
  return 0;
}

// Splits *pszStr at szSep, hands the parts to funcTrans, and joins its output list with the same
// separator into a new *pszStr. A missing or empty text is left as it is and returns 0.
int ConfbkpStrSepTrans(ConfbkpStrTransFunc funcTrans, _tag_korr_confbkp *pConfBkp,
                       const char *szSep, char **pszStr) {
  if (pszStr == nullptr || *pszStr == nullptr || **pszStr == '\0') {
    return 0;
  }
  CONFBKP_ARG_CHECK(funcTrans != nullptr, "((void *)0) != funcTrans", -1);
  CONFBKP_ARG_CHECK(szSep != nullptr, "NULL != szSep", -1);
  KLIBSZLIST *in = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  KLIBSZLIST *out = KLIBCSzListAlloc(KLIBSZLIST_MIN_SIZE);
  char *joined = nullptr;
  bool ok = false;
  if (in == nullptr || out == nullptr) {
    confbkp_message(0, "%s:%d KLIBCSzListAlloc() failed, korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
  } else if (KLIBCStrSep(*pszStr, szSep, &in) < 0) {
    confbkp_message(0, "%s:%d KLIBCStrSep() failed, korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
  } else if (funcTrans(pConfBkp, in, &out) < 0) {
    confbkp_message(0, "%s:%d funcTrans() failed", kSource, __LINE__);
  } else if (KLIBCStrJoin(out->items, out->count, szSep, &joined, nullptr) < 0) {
    confbkp_message(0, "%s:%d KLIBCStrJoin() failed, korrerr=[0x%04X %s:%d]", kSource, __LINE__,
                    CONFBKP_KORRERR);
  } else {
    ok = true;
  }
  KLIBCSzListFree(in);
  KLIBCSzListFree(out);
  // The old text is freed on every path past the argument checks. On failure it is replaced by an
  // empty copy and -1 is returned.
  free(*pszStr);
  *pszStr = ok ? joined : strdup("");
  return ok ? 0 : -1;
}

// Frees the held text and stores a copy of szText, or nullptr when szText is null. Returns the
// stored pointer, which is also nullptr when strdup fails.
char *ConfbkpStrDup(char **pszStr, const char *szText) {
  if (pszStr == nullptr) {
    return nullptr;
  }
  free(*pszStr);
  *pszStr = szText != nullptr ? strdup(szText) : nullptr;
  return *pszStr;
}
