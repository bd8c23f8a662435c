// The choice between GetTempPath2W and GetTempPathW, and the rules for
// their answer, with doubles of both calls and of the lookup of kernel32's
// exports. Wine 8.0 has no GetTempPath2W, so the Windows runs under Wine
// only ever take the older call; here both ways are taken.
#include "host/win32/temp_path_call.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Windows' wide characters are 16 bits wide everywhere.
using Call = std::uint32_t(std::uint32_t, char16_t*);

struct Answer {
  std::u16string path;
  std::uint32_t result;  // what the call returns
};

Answer newer_answer, older_answer;
std::vector<std::string> called, looked_up;

std::uint32_t Answering(const Answer& answer, const char* name, std::uint32_t told,
                        char16_t* buffer) {
  std::string call = name;
  call += ':';
  call += std::to_string(told);
  called.push_back(call);
  if (answer.path.size() < told) {
    std::copy(answer.path.begin(), answer.path.end(), buffer);
    buffer[answer.path.size()] = u'\0';
  }
  return answer.result;
}

std::uint32_t NewerCall(std::uint32_t told, char16_t* buffer) {
  return Answering(newer_answer, "GetTempPath2W", told, buffer);
}

std::uint32_t OlderCall(std::uint32_t told, char16_t* buffer) {
  return Answering(older_answer, "GetTempPathW", told, buffer);
}

using Export = void (*)();

Export WithNewer(const char* name) {
  looked_up.emplace_back(name);
  return std::string(name) == "GetTempPath2W" ? reinterpret_cast<Export>(&NewerCall) : nullptr;
}

Export WithoutNewer(const char* name) {
  looked_up.emplace_back(name);
  return nullptr;
}

class TempPathCall : public testing::Test {
 protected:
  void SetUp() override {
    called.clear();
    looked_up.clear();
    newer_answer = {u"C:\\Windows\\SystemTemp\\", 22};
    older_answer = {u"C:\\Windows\\Temp\\", 16};
  }

  static std::u16string Folder(Export (*lookup)(const char*)) {
    return host::win32::TempFolderFrom<char16_t>(host::win32::TempPathCall(lookup, &OlderCall));
  }
};

TEST_F(TempPathCall, TakesGetTempPath2WWhereKernel32HasIt) {
  EXPECT_EQ(Folder(WithNewer), u"C:\\Windows\\SystemTemp\\");
  EXPECT_EQ(looked_up, std::vector<std::string>{"GetTempPath2W"});
  EXPECT_EQ(called, std::vector<std::string>{"GetTempPath2W:255"});
}

TEST_F(TempPathCall, FallsBackToGetTempPathWElsewhere) {
  EXPECT_EQ(Folder(WithoutNewer), u"C:\\Windows\\Temp\\");
  EXPECT_EQ(looked_up, std::vector<std::string>{"GetTempPath2W"});
  EXPECT_EQ(called, std::vector<std::string>{"GetTempPathW:255"});
}

TEST_F(TempPathCall, NoFolderWhenTheChosenCallFailsOrThePathDoesNotFit) {
  struct Case {
    std::size_t characters;  // of the path, its separator included; 0: the call failed
    std::uint32_t result;
    bool fits;
  };
  const Case cases[] = {
      {0, 0, false},      // the call failed
      {254, 254, true},   // 254 characters and the zero fit
      {255, 256, false},  // 255 characters need 256
      {300, 301, false},  // far too long
  };
  for (const Case& c : cases) {
    std::u16string path(c.characters, u'x');
    if (!path.empty()) path.back() = u'\\';
    const std::u16string folder = c.fits ? path : std::u16string();
    // The newer call's failure is final: the older one is not asked, since
    // it would name the very folder that the newer one keeps SYSTEM out of.
    newer_answer = {path, c.result};
    called.clear();
    EXPECT_EQ(Folder(WithNewer), folder) << c.result;
    EXPECT_EQ(called, std::vector<std::string>{"GetTempPath2W:255"});

    older_answer = {path, c.result};
    EXPECT_EQ(Folder(WithoutNewer), folder) << c.result;
  }
}

}  // namespace
