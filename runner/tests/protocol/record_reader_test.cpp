/*
 * Checks that from_json<T> reads each protocol payload record from either a JSON object, matching
 * fields by key, or a JSON array, matching them by declaration order, and that it refuses every
 * other input with an exact message. Accepted cases go through read, which builds the record and
 * compares it whole with EXPECT_EQ. Refused cases are rows of a Refused table that expect_refused
 * runs one by one, each row naming a record_error<T> instantiation as its reader. Messages are
 * compared as complete strings, so any change in wording, number formatting or the order in which
 * problems are found shows up here.
 */
#include <gtest/gtest.h>

#include "morva_runner/protocol/json.hpp"
#include "reader_support.hpp"

namespace morva_runner::protocol {
namespace {

using testing::record_error;

// Reports a failed read without stopping the test, then yields a default-constructed T, so the
// caller's EXPECT_EQ fails too instead of reading an empty result. The streamed error() is only
// evaluated when the check fails, so it is never asked of a successful read.
template <class T>
T read(std::string_view json) {
  auto record = from_json<T>(Json::parse(json));
  EXPECT_TRUE(record) << json << ": " << record.error();
  return record.value_or(T{});
}

// Keys the record does not declare, such as recursive, are skipped, and a null optional field
// reads as nullopt. A PtyCreatePayload with only session_id gets no command, empty args and zero
// cols and rows. The rows value 65535 is the largest a u16 field takes, as the refusal of 65536
// further down shows.
TEST(ReadRecord, ObjectFormReadsFieldsByKeyAndIgnoresOthers) {
  EXPECT_EQ(read<ListFilesPayload>(R"({"path":"src","recursive":true})"), ListFilesPayload{"src"});
  EXPECT_EQ(read<ExecPayload>(R"({"command":"ls","cwd":"sub","timeout":30})"),
            (ExecPayload{"ls", "sub", 30}));
  EXPECT_EQ(read<ExecPayload>(R"({"command":"ls","cwd":null,"timeout":null})"),
            (ExecPayload{"ls", std::nullopt, std::nullopt}));
  EXPECT_EQ(read<FilePayload>(R"({"path":"a","content":"x","data":"eA=="})"),
            (FilePayload{"a", "x", "eA=="}));
  EXPECT_EQ(read<FindFilesPayload>(R"({"root":".","pattern":"*.rs"})"),
            (FindFilesPayload{".", "*.rs"}));
  EXPECT_EQ(read<SearchPayload>(R"({"root":".","pattern":"fn \\w+","include":"*.rs"})"),
            (SearchPayload{".", "fn \\w+", "*.rs"}));
  EXPECT_EQ(read<PtyCreatePayload>(R"({"session_id":"s"})"),
            (PtyCreatePayload{"s", std::nullopt, {}, 0, 0}));
  EXPECT_EQ(read<PtyCreatePayload>(
                R"({"session_id":"s","command":"bash","args":["-l","-i"],"cols":80,"rows":65535})"),
            (PtyCreatePayload{"s", "bash", {"-l", "-i"}, 80, 65535}));
  EXPECT_EQ(read<PtyInputPayload>(R"({"session_id":"s","data":"AA=="})"),
            (PtyInputPayload{"s", "AA=="}));
  EXPECT_EQ(read<PtyResizePayload>(R"({"session_id":"s","cols":0,"rows":24})"),
            (PtyResizePayload{"s", 0, 24}));
  EXPECT_EQ(read<PtyClosePayload>(R"({"session_id":"s"})"), PtyClosePayload{"s"});
  // names are matched exactly
  EXPECT_EQ(record_error<ListFilesPayload>(R"({"Path":"src"})"), "missing field `path`");
}

// Positions follow each record's field order. For PtyCreatePayload that is session_id, command,
// args, cols, rows, so ["s",null,["a"],100] sets cols to 100 and leaves rows at 0. Trailing fields
// that can be absent may be left off, but required ones may not, as the length refusals further
// down show.
TEST(ReadRecord, ArrayFormReadsFieldsByPosition) {
  EXPECT_EQ(read<ListFilesPayload>(R"(["src"])"), ListFilesPayload{"src"});
  EXPECT_EQ(read<ExecPayload>(R"(["ls"])"), (ExecPayload{"ls", std::nullopt, std::nullopt}));
  EXPECT_EQ(read<ExecPayload>(R"(["ls",null,30])"), (ExecPayload{"ls", std::nullopt, 30}));
  EXPECT_EQ(read<SearchPayload>(R"([".","x"])"), (SearchPayload{".", "x", std::nullopt}));
  EXPECT_EQ(read<PtyCreatePayload>(R"(["s"])"), (PtyCreatePayload{"s", std::nullopt, {}, 0, 0}));
  EXPECT_EQ(read<PtyCreatePayload>(R"(["s",null,["a"],100])"),
            (PtyCreatePayload{"s", std::nullopt, {"a"}, 100, 0}));
  EXPECT_EQ(read<PtyResizePayload>(R"(["s",80,24])"), (PtyResizePayload{"s", 80, 24}));
}

// One refusal case. read is a plain function pointer, so record_error instantiations for different
// records share one table. label names the case in failure output, where the JSON alone would not
// tell rows apart.
struct Refused {
  const char* label;
  std::string (*read)(std::string_view);
  const char* json;
  const char* error;
};

// Taking the array by reference keeps its length N in the type. EXPECT_EQ is non-fatal and
// SCOPED_TRACE lasts for one iteration, so every row is checked and each failure carries its own
// label.
template <std::size_t N>
void expect_refused(const Refused (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.read(c.json), c.error);
  }
}

// A value that is neither object nor array is refused with its JSON kind. Integers and floats are
// quoted in backticks, while a string is echoed in double quotes with its escapes written back, as
// the FilePayload row shows.
TEST(ReadRecord, RefusesValuesThatAreNotTheRecord) {
  const Refused cases[] = {
      {"list null", record_error<ListFilesPayload>, "null",
       "invalid type: null, expected struct ListFilesPayload"},
      {"list 5", record_error<ListFilesPayload>, "5",
       "invalid type: integer `5`, expected struct ListFilesPayload"},
      {"list -5", record_error<ListFilesPayload>, "-5",
       "invalid type: integer `-5`, expected struct ListFilesPayload"},
      {"exec true", record_error<ExecPayload>, "true",
       "invalid type: boolean `true`, expected struct ExecPayload"},
      {"exec float", record_error<ExecPayload>, "2.5",
       "invalid type: floating point `2.5`, expected struct ExecPayload"},
      {"file string", record_error<FilePayload>, R"("a\"\n\u0001")",
       R"(invalid type: string "a\"\n\u0001", expected struct FilePayload)"},
      {"pty close", record_error<PtyClosePayload>, "false",
       "invalid type: boolean `false`, expected struct PtyClosePayload"},
  };
  expect_refused(cases);
}

// Only integers fill integer fields: 2.5, 80.0 and 1e20 are all refused as floating point, printed
// as 2.5, 80 and 1e+20. In contrast, -1 and 65536 have the right kind but fall outside the field,
// so they are invalid values rather than invalid types. Because members are visited in key order,
// cols sorts before session_id, so its boolean is reported even though session_id is also wrong.
// Likewise include sorts first among include, pattern and root.
TEST(ReadRecord, RefusesFieldsOfTheWrongTypeOrRange) {
  const Refused cases[] = {
      {"timeout float", record_error<ExecPayload>, R"({"command":"x","timeout":2.5})",
       "invalid type: floating point `2.5`, expected u64"},
      {"timeout whole float", record_error<ExecPayload>, R"({"command":"x","timeout":80.0})",
       "invalid type: floating point `80`, expected u64"},
      {"timeout exponent", record_error<ExecPayload>, R"({"command":"x","timeout":1e20})",
       "invalid type: floating point `1e+20`, expected u64"},
      {"timeout negative", record_error<ExecPayload>, R"({"command":"x","timeout":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"timeout string", record_error<ExecPayload>, R"({"command":"x","timeout":"30"})",
       R"(invalid type: string "30", expected u64)"},
      {"timeout max", record_error<ExecPayload>,
       R"({"command":"x","timeout":18446744073709551615})", "(accepted)"},
      {"command null", record_error<ExecPayload>, R"({"command":null})",
       "invalid type: null, expected a string"},
      {"command number", record_error<ExecPayload>, R"(["ls",5])",
       "invalid type: integer `5`, expected a string"},
      {"cols null", record_error<PtyCreatePayload>, R"({"session_id":"s","cols":null})",
       "invalid type: null, expected u16"},
      {"cols 65536", record_error<PtyCreatePayload>, R"({"session_id":"s","cols":65536})",
       "invalid value: integer `65536`, expected u16"},
      {"args null", record_error<PtyCreatePayload>, R"({"session_id":"s","args":null})",
       "invalid type: null, expected a sequence"},
      {"args map", record_error<PtyCreatePayload>, R"({"session_id":"s","args":{}})",
       "invalid type: map, expected a sequence"},
      {"args element", record_error<PtyCreatePayload>, R"({"session_id":"s","args":["a",5]})",
       "invalid type: integer `5`, expected a string"},
      {"args element in array form", record_error<PtyCreatePayload>, R"(["s",null,[[]]])",
       "invalid type: sequence, expected a string"},
      {"resize 70000", record_error<PtyResizePayload>,
       R"({"session_id":"s","cols":70000,"rows":1})",
       "invalid value: integer `70000`, expected u16"},
      {"resize rows negative", record_error<PtyResizePayload>, R"(["s",1,-1])",
       "invalid value: integer `-1`, expected u16"},
      // members are visited in key order, and their errors come before missing fields
      {"resize bool before id", record_error<PtyResizePayload>, R"({"session_id":5,"cols":true})",
       "invalid type: boolean `true`, expected u16"},
      {"first bad member wins", record_error<SearchPayload>,
       R"({"root":1,"pattern":2,"include":3})", "invalid type: integer `3`, expected a string"},
      {"bad member before missing", record_error<FindFilesPayload>, R"({"root":1})",
       "invalid type: integer `1`, expected a string"},
  };
  expect_refused(cases);
}

// A missing field is reported only after the present members pass, naming the first absent field
// in declaration order. In array form a short array reports the record's full field count, so
// ExecPayload says 3 elements even though ["ls"] alone is accepted, while a long array only says
// fewer were expected. Elements are read before the length is judged, which is why
// ["ls",1,null,null] reports the integer rather than the fourth element.
TEST(ReadRecord, RefusesMissingFieldsAndWrongLengths) {
  const Refused cases[] = {
      {"resize only id", record_error<PtyResizePayload>, R"({"session_id":"s"})",
       "missing field `cols`"},
      {"first missing in declaration order", record_error<PtyResizePayload>, R"({})",
       "missing field `session_id`"},
      {"find only pattern", record_error<FindFilesPayload>, R"({"pattern":"x"})",
       "missing field `root`"},
      {"input only data", record_error<PtyInputPayload>, R"({"data":"AA=="})",
       "missing field `session_id`"},
      {"exec empty", record_error<ExecPayload>, "[]",
       "invalid length 0, expected struct ExecPayload with 3 elements"},
      {"exec four", record_error<ExecPayload>, R"(["ls",null,null,null])",
       "invalid length 4, expected fewer elements in array"},
      {"exec bad element before length", record_error<ExecPayload>, R"(["ls",1,null,null])",
       "invalid type: integer `1`, expected a string"},
      {"list empty", record_error<ListFilesPayload>, "[]",
       "invalid length 0, expected struct ListFilesPayload with 1 element"},
      {"list two", record_error<ListFilesPayload>, R"(["a","b"])",
       "invalid length 2, expected fewer elements in array"},
      {"find one", record_error<FindFilesPayload>, R"(["."])",
       "invalid length 1, expected struct FindFilesPayload with 2 elements"},
      {"search one", record_error<SearchPayload>, R"(["."])",
       "invalid length 1, expected struct SearchPayload with 3 elements"},
      {"file empty", record_error<FilePayload>, "[]",
       "invalid length 0, expected struct FilePayload with 3 elements"},
      {"pty create empty", record_error<PtyCreatePayload>, "[]",
       "invalid length 0, expected struct PtyCreatePayload with 5 elements"},
      {"pty create six", record_error<PtyCreatePayload>, R"(["s",null,[],0,0,0])",
       "invalid length 6, expected fewer elements in array"},
      {"pty input one", record_error<PtyInputPayload>, R"(["s"])",
       "invalid length 1, expected struct PtyInputPayload with 2 elements"},
      {"resize two", record_error<PtyResizePayload>, R"(["s",80])",
       "invalid length 2, expected struct PtyResizePayload with 3 elements"},
      {"close empty", record_error<PtyClosePayload>, "[]",
       "invalid length 0, expected struct PtyClosePayload with 1 element"},
  };
  expect_refused(cases);
}

// Point fields are written as two-element arrays, and an explicit null reads as nullopt. The array
// form of ComputerActionPayload takes ten elements in the order action, display_id, coordinate,
// coordinate2, text, key, scroll_x, scroll_y, duration_ms, button. The object form lists the same
// keys alphabetically and yields the same record, so key order does not matter. The values
// 4294967295 and 2147483647 are the largest a u32 and an i32 hold.
TEST(ReadRecord, ComputerActionReadsBothFormsAndPairs) {
  ComputerActionPayload screenshot;
  screenshot.action = "screenshot";
  EXPECT_EQ(read<ComputerActionPayload>(R"({"action":"screenshot"})"), screenshot);
  EXPECT_EQ(read<ComputerActionPayload>(R"(["screenshot"])"), screenshot);

  auto click = read<ComputerActionPayload>(R"({"action":"left_click","coordinate":[100,200]})");
  EXPECT_EQ(click.coordinate, (Point{100, 200}));
  EXPECT_EQ(read<ComputerActionPayload>(R"({"action":"left_click","coordinate":null})").coordinate,
            std::nullopt);
  EXPECT_EQ(read<ComputerActionPayload>(R"({"action":"scroll","scroll_y":-3})").scroll_y, -3);

  auto key = read<ComputerActionPayload>(R"({"action":"key","key":"cmd+c","later":{"x":1}})");
  ComputerActionPayload chord;
  chord.action = "key";
  chord.key = "cmd+c";
  EXPECT_EQ(key, chord);

  ComputerActionPayload full{
      "left_click_drag", "1", Point{1, 2}, Point{4294967295u, 0}, "t", "k", -1,
      2147483647,        500, "left"};
  EXPECT_EQ(read<ComputerActionPayload>(
                R"(["left_click_drag","1",[1,2],[4294967295,0],"t","k",-1,2147483647,500,"left"])"),
            full);
  EXPECT_EQ(read<ComputerActionPayload>(
                R"({"action":"left_click_drag","button":"left","coordinate":[1,2],)"
                R"("coordinate2":[4294967295,0],"display_id":"1","duration_ms":500,"key":"k",)"
                R"("scroll_x":-1,"scroll_y":2147483647,"text":"t"})"),
            full);
}

// A Point needs exactly two elements: one or none is too short and three is too many, yet an
// element of the wrong kind or range, like -5, is reported before the extra length. Text or an
// object in place of the array is refused as the wrong type. The scroll and duration fields keep
// the i32 and u64 ranges, so 3000000000 and -2147483649 fall outside i32 and -1 is no u64.
TEST(ReadRecord, ComputerActionRefusals) {
  using R = ComputerActionPayload;
  const Refused cases[] = {
      {"coordinate one", record_error<R>, R"({"action":"a","coordinate":[100]})",
       "invalid length 1, expected an array of length 2"},
      {"coordinate empty", record_error<R>, R"({"action":"a","coordinate":[]})",
       "invalid length 0, expected an array of length 2"},
      {"coordinate three", record_error<R>, R"({"action":"a","coordinate":[1,2,3]})",
       "invalid length 3, expected fewer elements in array"},
      {"coordinate bad before length", record_error<R>, R"({"action":"a","coordinate":[-5,2,3]})",
       "invalid value: integer `-5`, expected u32"},
      {"coordinate text", record_error<R>, R"({"action":"a","coordinate":"100,200"})",
       R"(invalid type: string "100,200", expected an array of length 2)"},
      {"coordinate map", record_error<R>, R"({"action":"a","coordinate":{"x":1}})",
       "invalid type: map, expected an array of length 2"},
      {"coordinate negative", record_error<R>, R"({"action":"a","coordinate":[-5,10]})",
       "invalid value: integer `-5`, expected u32"},
      {"coordinate too large", record_error<R>, R"({"action":"a","coordinate2":[1,4294967296]})",
       "invalid value: integer `4294967296`, expected u32"},
      {"coordinate float", record_error<R>, R"({"action":"a","coordinate":[1.5,2]})",
       "invalid type: floating point `1.5`, expected u32"},
      {"scroll_y too large", record_error<R>, R"({"action":"a","scroll_y":3000000000})",
       "invalid value: integer `3000000000`, expected i32"},
      {"scroll_x too small", record_error<R>, R"({"action":"a","scroll_x":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32"},
      {"duration negative", record_error<R>, R"({"action":"a","duration_ms":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"button number", record_error<R>, R"({"action":"a","button":1})",
       "invalid type: integer `1`, expected a string"},
      {"no action", record_error<R>, R"({"coordinate":[1,2]})", "missing field `action`"},
      {"empty array", record_error<R>, "[]",
       "invalid length 0, expected struct ComputerActionPayload with 10 elements"},
      {"eleven elements", record_error<R>,
       R"(["a",null,null,null,null,null,null,null,null,null,null])",
       "invalid length 11, expected fewer elements in array"},
      {"string payload", record_error<R>, R"("screenshot")",
       R"(invalid type: string "screenshot", expected struct ComputerActionPayload)"},
  };
  expect_refused(cases);
}

// The reader is given values built in memory too, not only parsed ones.
TEST(ReadRecord, AcceptsSignedAndUnsignedIntegersAlike) {
  // Integers built in memory as int64 and uint64 both fill u16 fields, so the reader goes by value
  // rather than by which integer kind the Json holds.
  Json payload = {{"session_id", "s"}, {"cols", std::int64_t{80}}, {"rows", std::uint64_t{24}}};
  EXPECT_EQ(from_json<PtyResizePayload>(payload), (PtyResizePayload{"s", 80, 24}));
  // A binary Json value is named byte array in the refusal.
  Json binary = Json::binary({1, 2});
  EXPECT_EQ(from_json<ListFilesPayload>(binary).error(),
            "invalid type: byte array, expected struct ListFilesPayload");
}

}  // namespace
}  // namespace morva_runner::protocol
