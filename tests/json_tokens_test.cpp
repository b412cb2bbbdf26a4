/*
 * Checks walk_validated_json against rapidjson's own reader, then against positions worked out by
 * hand. A token_log turns handler calls into strings, so two walks compare as two vectors. The
 * second test also gives the log the address of the walker's position, which it reads while a call
 * is being made.
 */
#include "rescale/codec/json_tokens.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morvane {
namespace {

// Writes down every token it is handed, with the place `at` gives where
// there is one.
class token_log : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, token_log> {
 public:
  explicit token_log(const std::size_t* at = nullptr) : at_(at) {}
  std::vector<std::string> tokens;

  bool Null() { return add("null"); }
  bool Bool(bool value) { return add(value ? "true" : "false"); }
  bool RawNumber(const char* chars, rapidjson::SizeType length, bool) {
    return add("number " + std::string(chars, length));
  }
  bool String(const char* chars, rapidjson::SizeType length, bool) {
    return add("string " + std::string(chars, length));
  }
  bool Key(const char* chars, rapidjson::SizeType length, bool) {
    return add("key " + std::string(chars, length));
  }
  bool StartObject() { return add("{"); }
  bool EndObject(rapidjson::SizeType) { return add("}"); }
  bool StartArray() { return add("["); }
  bool EndArray(rapidjson::SizeType) { return add("]"); }

 private:
  bool add(const std::string& token) {
    // The position is read through the pointer at the moment of the call, so the walker has to set
    // it before it calls the handler.
    tokens.push_back(at_ ? token + " @" + std::to_string(*at_) : token);
    return true;
  }
  const std::size_t* at_;
};

TEST(WalkValidatedJson, HandsOverWhatTheReaderHandsOver) {
  const char* rows[] = {
      R"({"a": [1, -2.5e3, 0.25E+2, true, false, null], "b": {"c": [], "d": {}}})",
      R"({"bbo\u0078": "x\"y\\z\/\b\f\n\r\t", "k": "\u00e9\u4e2d\ud83d\ude00", "": ""})",
      "{\n\t\"counts\" :\r\n \"53:OM\\\\[\" , \"size\":[ 2 ,3 ]}",
      R"([[[1]], [], "s", -0])",
  };
  for (const char* text : rows) {
    // Parsing in situ unescapes strings inside the buffer it reads, so rapidjson gets a copy and
    // the walker still sees the row as written.
    std::string copy(text);
    rapidjson::InsituStringStream stream(&copy[0]);
    token_log theirs;
    rapidjson::Reader reader;
    ASSERT_TRUE(reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag>(
        stream, theirs))
        << text;
    token_log ours;
    std::size_t at = 0;
    std::string scratch;
    std::string_view view(text);
    walk_validated_json(view, 0, view.size(), at, scratch, ours);
    EXPECT_EQ(ours.tokens, theirs.tokens) << text;
  }
}

TEST(WalkValidatedJson, GivesWhereEachTokenBegins) {
  // The leading x is outside the walk, which starts at 1, yet positions count from the start of
  // the text: the brace is at 1 and the key's opening quote at 2.
  std::string_view text = R"(x{"a" : [12, "s\"", {}], "b": true})";
  std::size_t at = 0;
  std::string scratch;
  token_log log(&at);
  walk_validated_json(text, 1, text.size(), at, scratch, log);
  EXPECT_EQ(log.tokens,
            (std::vector<std::string>{"{ @1", "key a @2", "[ @8", "number 12 @9", "string s\" @13",
                                      "{ @20", "} @21", "] @22", "key b @25", "true @30",
                                      "} @34"}));
}

}  // namespace
}  // namespace morvane
