/*
 * Unit tests of the backup module's helpers: three tables that turn numeric errors into web API
 * codes, the codes that are not retried, request parameter checks, JSON and list conversions, and
 * the table the built module exports. The error tests sweep every number from -2 to 1300, so a row
 * added to or dropped from any table shows up as a mismatch. The export test loads the module with
 * dlopen as a host would, rather than linking it in.
 */
#include "util.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <map>

#include "korr/testing/sandbox.h"
#include "module.h"

namespace {

// Unlisted numbers return the default argument. 28 is absent, so passing 4455 gives 4455 back, and
// the sweep expects 4401 as the value of WEBAPI_BACKUP_ERR_OPERATION_FAILED. Several numbers share
// a code; for example, 2 and 24 both give 4400.
TEST(ErrorMapping, GeneralTableAndDefaults) {
  const std::map<int, int> listed = {
      {2, 4400},    {3, 4420},    {4, 4421},    {5, 4422},    {6, 4423},    {7, 4460},
      {8, 4461},    {9, 4462},    {10, 4463},   {11, 4464},   {12, 4465},   {13, 4466},
      {14, 4467},   {15, 4468},   {16, 4469},   {17, 4470},   {18, 4471},   {24, 4400},
      {25, 4455},   {26, 4456},   {27, 4457},   {29, 4453},   {30, 4480},   {31, 4481},
      {32, 4482},   {33, 4483},   {34, 4484},   {35, 4485},   {36, 4486},   {37, 4487},
      {38, 4488},   {39, 4489},   {40, 4490},   {41, 4418},   {42, 4424},   {43, 4440},
      {44, 4441},   {45, 4442},   {46, 4443},   {47, 4444},   {48, 4445},   {49, 4446},
      {50, 4447},   {1000, 4434}, {1001, 4454}, {1002, 4459}, {1005, 4492}, {1101, 4433},
      {1201, 4433},
  };
  for (int number = -2; number <= 1300; ++number) {
    auto it = listed.find(number);
    int expected = it == listed.end() ? 4401 : it->second;
    EXPECT_EQ(WebApiErrGet(number, WEBAPI_BACKUP_ERR_OPERATION_FAILED), expected) << number;
  }
  EXPECT_EQ(WebApiErrGet(28, static_cast<WEBAPI_BACKUP_ERR>(4455)), 4455);
}

// The target table differs from the general one. 28 maps to 4411, and fourteen numbers, 8 among
// them, collapse to 4455 instead of their general codes.
TEST(ErrorMapping, TargetTableAndDefaults) {
  std::map<int, int> listed = {{16, 4469}, {28, 4411},   {29, 4453},   {34, 4484},   {44, 4441},
                               {48, 4445}, {1000, 4434}, {1001, 4454}, {1002, 4459}, {1005, 4492}};
  for (int n : {8, 10, 11, 18, 26, 27, 30, 31, 32, 33, 35, 36, 37, 38})
    listed[n] = 4455;
  for (int number = -2; number <= 1300; ++number) {
    auto it = listed.find(number);
    int expected = it == listed.end() ? 4401 : it->second;
    EXPECT_EQ(WebApiTargetErrGet(number, WEBAPI_BACKUP_ERR_OPERATION_FAILED), expected) << number;
  }
}

TEST(ErrorMapping, VersionTableAndDefaults) {
  const std::map<int, int> listed = {{3, 4418}, {4, 4419}, {5, 4425}, {7, 4448},
                                     {8, 4449}, {9, 4454}, {10, 4459}};
  for (int number = -2; number <= 1300; ++number) {
    auto it = listed.find(number);
    int expected = it == listed.end() ? 4401 : it->second;
    EXPECT_EQ(WebApiVersionErrGet(number, WEBAPI_BACKUP_ERR_OPERATION_FAILED), expected) << number;
  }
}

TEST(ErrorMapping, NoRetryNetworkErrors) {
  for (int code = 4400; code <= 4498; ++code) {
    bool expected = code == 4441 || code == 4444 || code == 4482 || code == 4483 || code == 4485;
    EXPECT_EQ(isNoRetryNetworkError(code), expected) << code;
  }
  EXPECT_FALSE(isNoRetryNetworkError(0));
}

// The list ends with null. An empty list passes, and a list naming the absent "a" fails even
// though "b" is present.
TEST(ParamValidate, ChecksInOrderAndAcceptsAnEmptyList) {
  Json::Value params(Json::objectValue);
  params["b"] = 1;
  KORR::APIRequest request("KORR.Backup.Task", 1, "list", params);
  const char *const none[] = {nullptr};
  const char *const ab[] = {"a", "b", nullptr};
  const char *const b[] = {"b", nullptr};
  EXPECT_TRUE(ParamValidate(&request, none));
  EXPECT_FALSE(ParamValidate(&request, ab));
  EXPECT_TRUE(ParamValidate(&request, b));
}

// Only an array holding an equal value matches. The string "1" does not equal the number 1, and an
// object, null or a plain string gives false.
TEST(JsonHelpers, ArrayHasUsesJsonEquality) {
  Json::Value strings(Json::arrayValue);
  strings.append("1");
  Json::Value numbers(Json::arrayValue);
  numbers.append(1);
  Json::Value object(Json::objectValue);
  object["1"] = "1";
  EXPECT_TRUE(JsonArrayHas(strings, "1"));
  EXPECT_FALSE(JsonArrayHas(numbers, "1"));
  EXPECT_FALSE(JsonArrayHas(object, "1"));
  EXPECT_FALSE(JsonArrayHas(Json::Value(), "1"));
  EXPECT_FALSE(JsonArrayHas(Json::Value("1"), "1"));
}

// JsonToStrList appends to the list, turning the number 2 into "2" and skipping the object.
// ListToString appends the items joined by ", " to the text, and an empty list changes nothing.
TEST(JsonHelpers, ListConversions) {
  Json::Value array(Json::arrayValue);
  array.append("a");
  array.append(2);
  array.append(Json::Value(Json::objectValue));
  std::list<std::string> list = {"first"};
  JsonToStrList(array, list);
  EXPECT_EQ(list, (std::list<std::string>{"first", "a", "2"}));

  std::string text;
  ListToString({"a", "b", "c"}, text);
  EXPECT_EQ(text, "a, b, c");
  text = "x: ";
  ListToString({"a"}, text);
  EXPECT_EQ(text, "x: a");
  ListToString({}, text);
  EXPECT_EQ(text, "x: a");
}

// GetAPITable must return the address of gTable on every call. The table ends at the first row
// with a null api, whose other fields are zero or null.
TEST(ModuleEntry, ExportsTheTableEndedByAZeroRow) {
  void *module = dlopen(KORR_BACKUP_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto get_table = reinterpret_cast<void *(*)()>(dlsym(module, "GetAPITable"));
  auto *table = static_cast<const APITableEntry *>(dlsym(module, "gTable"));
  ASSERT_NE(get_table, nullptr);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(get_table(), table);
  EXPECT_EQ(get_table(), get_table());
  const APITableEntry *row = table;
  while (row->api != nullptr)
    ++row;
  EXPECT_EQ(row->version, 0);
  EXPECT_EQ(row->method, nullptr);
  EXPECT_EQ(row->handler, nullptr);
  // Only the exported names are visible to the host.
  EXPECT_EQ(dlsym(module, "_Z12WebApiErrGeti17WEBAPI_BACKUP_ERR"), nullptr);
  dlclose(module);
}

}  // namespace
