/*
 * Checks the two steps by which DOS turns typed text into what a program finds at its start. Rows
 * of ParseCase run through expect_parse, which calls the parser on a file control block (FCB)
 * already filled with old values, so a row shows what is written and also what is kept. Rows of
 * StartCase run the program start builder on a list of arguments and compare the command tail,
 * both FCBs and AX. Unless a test passes its own, the drives come from a_and_c, which makes A: and
 * C: good and other numbers bad.
 */
#include "platform/dos/file_name_parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace farlim {
namespace {

using namespace std::literals;

// A: and C: are mapped, B: and Q: are not.
bool a_and_c(std::uint8_t drive) { return drive == 1 || drive == 3; }

// Gives a view of the text and copies nothing, so the text must outlive the span. The length
// travels with it, which keeps a zero byte inside the text: "foo\000"sv arrives as four bytes, and
// the parser itself must stop after three.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string name_and_extension(std::span<const std::uint8_t> fcb) {
  // Byte 0 is the drive, bytes 1 to 8 the name and 9 to 11 the extension. The end is exclusive, so
  // this yields 11 characters, and the span must hold at least 12 bytes.
  return std::string(fcb.begin() + 1, fcb.begin() + 12);
}

// One row: the text and flags that go in, then the answer and the FCB fields expected. Rows are
// filled by position, so the order of the members matters. The string views let the tables be
// constexpr, and they point at literals that live as long as the program.
struct ParseCase {
  std::string_view text;  // no terminator: the end of the text is one
  // Bit 0 lets the parser skip a leading separator; bits 1, 2 and 3 keep the old drive, name and
  // extension when the text gives none. The rows use only 0Fh, 01h and 00h, so bits 1 to 3 are
  // tried together, not one by one.
  std::uint8_t flags;
  // 00h for a plain name, 01h when it holds a wildcard, FFh for a bad drive. The bad drive wins
  // over the wildcard: "q:*" expects FFh, though its name becomes eight question marks.
  std::uint8_t result;
  // Characters passed from the start of the text, with skipped blanks and separators counted and
  // the terminator left out. "a/b" gives 1. " , foo" gives 6 under flags 01h, but 1 under 00h,
  // where the parse passes the blank and stops at the comma.
  std::uint16_t consumed;
  // The upper-cased drive character less 40h, in eight bits: 'q' is 51h and gives 11h, while '1'
  // is 31h and wraps to F1h. 07h means that the old byte was kept, 0 mostly that the default drive
  // was set.
  std::uint8_t drive;
  // Eleven characters padded with blanks. "OLDNAME" or "OLD" in it marks a field that was kept. A
  // lone dot counts as an extension given: "foo." blanks the old one even under flags 0Fh.
  std::string_view name_and_extension;
};

// Parses into an FCB that holds drive 07h, "OLDNAME OLD" and EEh in bytes 0Ch-0Fh.
void expect_parse(const ParseCase& c, const DriveExists& drive_exists = a_and_c) {
  // The rows share the expectations below, so without this trace a failure would not tell which
  // row it came from.
  SCOPED_TRACE(::testing::PrintToString(std::string(c.text)) + " flags " +
               std::to_string(c.flags));
  // The last four bytes start as EEh, not zero, so that the check for zero below proves the parser
  // wrote them.
  std::array<std::uint8_t, 16> fcb = {0x07, 'O', 'L', 'D', 'N', 'A', 'M', 'E', ' ',
                                      'O',  'L', 'D', 0xEE, 0xEE, 0xEE, 0xEE};
  const ParseAnswer answer = parse_file_name_into(bytes_of(c.text), c.flags, fcb, drive_exists);
  EXPECT_EQ(answer.result, c.result);
  EXPECT_EQ(answer.consumed, c.consumed);
  EXPECT_EQ(fcb[0], c.drive);
  EXPECT_EQ(name_and_extension(fcb), std::string(c.name_and_extension));
  // The OR is zero only if each of the four bytes is zero.
  EXPECT_EQ(fcb[12] | fcb[13] | fcb[14] | fcb[15], 0) << "current block and record size";
}

// The 44 observed inputs with flags 0Fh, 01h and 00h, as MS-DOS parses them. Where DOSBox was
// seen to differ, these rows hold MS-DOS's results: over-long names and extensions consumed and
// cut, '*' skipping to the terminator, the old name kept under bit 2 when none is given, ".abc"
// an extension, " , foo" parsed under bit 0, '\' a terminator, a bad drive's number stored,
// bytes above 7Fh upper-cased, bytes 0Ch-0Fh zeroed.
constexpr ParseCase kObservedCases[] = {
    {"mykeys"sv, 0x0F, 0x00, 6, 0x07, "MYKEYS  OLD"},
    {"mykeys"sv, 0x01, 0x00, 6, 0x00, "MYKEYS     "},
    {"mykeys"sv, 0x00, 0x00, 6, 0x00, "MYKEYS     "},
    {"MYKEYS.KEY"sv, 0x0F, 0x00, 10, 0x07, "MYKEYS  KEY"},
    {"MYKEYS.KEY"sv, 0x01, 0x00, 10, 0x00, "MYKEYS  KEY"},
    {"MYKEYS.KEY"sv, 0x00, 0x00, 10, 0x00, "MYKEYS  KEY"},
    {"  x.y"sv, 0x0F, 0x00, 5, 0x07, "X       Y  "},
    {"  x.y"sv, 0x01, 0x00, 5, 0x00, "X       Y  "},
    {"  x.y"sv, 0x00, 0x00, 5, 0x00, "X       Y  "},
    {"a:foo"sv, 0x0F, 0x00, 5, 0x01, "FOO     OLD"},
    {"a:foo"sv, 0x01, 0x00, 5, 0x01, "FOO        "},
    {"a:foo"sv, 0x00, 0x00, 5, 0x01, "FOO        "},
    {"c:foo.bar"sv, 0x0F, 0x00, 9, 0x03, "FOO     BAR"},
    {"c:foo.bar"sv, 0x01, 0x00, 9, 0x03, "FOO     BAR"},
    {"c:foo.bar"sv, 0x00, 0x00, 9, 0x03, "FOO     BAR"},
    {"q:foo"sv, 0x0F, 0xFF, 5, 0x11, "FOO     OLD"},
    {"q:foo"sv, 0x01, 0xFF, 5, 0x11, "FOO        "},
    {"q:foo"sv, 0x00, 0xFF, 5, 0x11, "FOO        "},
    {"foo*"sv, 0x0F, 0x01, 4, 0x07, "FOO?????OLD"},
    {"foo*"sv, 0x01, 0x01, 4, 0x00, "FOO?????   "},
    {"foo*"sv, 0x00, 0x01, 4, 0x00, "FOO?????   "},
    {"ab*cd.e*f"sv, 0x0F, 0x01, 9, 0x07, "AB??????E??"},
    {"ab*cd.e*f"sv, 0x01, 0x01, 9, 0x00, "AB??????E??"},
    {"ab*cd.e*f"sv, 0x00, 0x01, 9, 0x00, "AB??????E??"},
    {"f?o.b?r"sv, 0x0F, 0x01, 7, 0x07, "F?O     B?R"},
    {"f?o.b?r"sv, 0x01, 0x01, 7, 0x00, "F?O     B?R"},
    {"f?o.b?r"sv, 0x00, 0x01, 7, 0x00, "F?O     B?R"},
    {"*.*"sv, 0x0F, 0x01, 3, 0x07, "???????????"},
    {"*.*"sv, 0x01, 0x01, 3, 0x00, "???????????"},
    {"*.*"sv, 0x00, 0x01, 3, 0x00, "???????????"},
    {""sv, 0x0F, 0x00, 0, 0x07, "OLDNAME OLD"},
    {""sv, 0x01, 0x00, 0, 0x00, "           "},
    {""sv, 0x00, 0x00, 0, 0x00, "           "},
    {"              "sv, 0x0F, 0x00, 14, 0x07, "OLDNAME OLD"},
    {"              "sv, 0x01, 0x00, 14, 0x00, "           "},
    {"              "sv, 0x00, 0x00, 14, 0x00, "           "},
    {".abc"sv, 0x0F, 0x00, 4, 0x07, "OLDNAME ABC"},
    {".abc"sv, 0x01, 0x00, 4, 0x00, "        ABC"},
    {".abc"sv, 0x00, 0x00, 4, 0x00, "        ABC"},
    {"toolongname.keys"sv, 0x0F, 0x00, 16, 0x07, "TOOLONGNKEY"},
    {"toolongname.keys"sv, 0x01, 0x00, 16, 0x00, "TOOLONGNKEY"},
    {"toolongname.keys"sv, 0x00, 0x00, 16, 0x00, "TOOLONGNKEY"},
    {"abcdefghijk"sv, 0x0F, 0x00, 11, 0x07, "ABCDEFGHOLD"},
    {"abcdefghijk"sv, 0x01, 0x00, 11, 0x00, "ABCDEFGH   "},
    {"abcdefghijk"sv, 0x00, 0x00, 11, 0x00, "ABCDEFGH   "},
    {"foo.bar.baz"sv, 0x0F, 0x00, 7, 0x07, "FOO     BAR"},
    {"foo.bar.baz"sv, 0x01, 0x00, 7, 0x00, "FOO     BAR"},
    {"foo.bar.baz"sv, 0x00, 0x00, 7, 0x00, "FOO     BAR"},
    {"a/b"sv, 0x0F, 0x00, 1, 0x07, "A       OLD"},
    {"a/b"sv, 0x01, 0x00, 1, 0x00, "A          "},
    {"a/b"sv, 0x00, 0x00, 1, 0x00, "A          "},
    {"/l"sv, 0x0F, 0x00, 0, 0x07, "OLDNAME OLD"},
    {"/l"sv, 0x01, 0x00, 0, 0x00, "           "},
    {"/l"sv, 0x00, 0x00, 0, 0x00, "           "},
    {"x.y/m"sv, 0x0F, 0x00, 3, 0x07, "X       Y  "},
    {"x.y/m"sv, 0x01, 0x00, 3, 0x00, "X       Y  "},
    {"x.y/m"sv, 0x00, 0x00, 3, 0x00, "X       Y  "},
    {"name with blank"sv, 0x0F, 0x00, 4, 0x07, "NAME    OLD"},
    {"name with blank"sv, 0x01, 0x00, 4, 0x00, "NAME       "},
    {"name with blank"sv, 0x00, 0x00, 4, 0x00, "NAME       "},
    {"stop"sv, 0x0F, 0x00, 4, 0x07, "STOP    OLD"},
    {"stop"sv, 0x01, 0x00, 4, 0x00, "STOP       "},
    {"stop"sv, 0x00, 0x00, 4, 0x00, "STOP       "},
    {"STOP"sv, 0x0F, 0x00, 4, 0x07, "STOP    OLD"},
    {"STOP"sv, 0x01, 0x00, 4, 0x00, "STOP       "},
    {"STOP"sv, 0x00, 0x00, 4, 0x00, "STOP       "},
    {"nul"sv, 0x0F, 0x00, 3, 0x07, "NUL     OLD"},
    {"nul"sv, 0x01, 0x00, 3, 0x00, "NUL        "},
    {"nul"sv, 0x00, 0x00, 3, 0x00, "NUL        "},
    {"ab\001cd"sv, 0x0F, 0x00, 2, 0x07, "AB      OLD"},
    {"ab\001cd"sv, 0x01, 0x00, 2, 0x00, "AB         "},
    {"ab\001cd"sv, 0x00, 0x00, 2, 0x00, "AB         "},
    {"\001ab"sv, 0x0F, 0x00, 0, 0x07, "OLDNAME OLD"},
    {"\001ab"sv, 0x01, 0x00, 0, 0x00, "           "},
    {"\001ab"sv, 0x00, 0x00, 0, 0x00, "           "},
    {"foo\000"sv, 0x0F, 0x00, 3, 0x07, "FOO     OLD"},
    {"foo\000"sv, 0x01, 0x00, 3, 0x00, "FOO        "},
    {"foo\000"sv, 0x00, 0x00, 3, 0x00, "FOO        "},
    {"\202\341x.\204b"sv, 0x0F, 0x00, 6, 0x07, "\220\341X     \216B "},
    {"\202\341x.\204b"sv, 0x01, 0x00, 6, 0x00, "\220\341X     \216B "},
    {"\202\341x.\204b"sv, 0x00, 0x00, 6, 0x00, "\220\341X     \216B "},
    {"a:"sv, 0x0F, 0x00, 2, 0x01, "OLDNAME OLD"},
    {"a:"sv, 0x01, 0x00, 2, 0x01, "           "},
    {"a:"sv, 0x00, 0x00, 2, 0x01, "           "},
    {"c:.x"sv, 0x0F, 0x00, 4, 0x03, "OLDNAME X  "},
    {"c:.x"sv, 0x01, 0x00, 4, 0x03, "        X  "},
    {"c:.x"sv, 0x00, 0x00, 4, 0x03, "        X  "},
    {"foo."sv, 0x0F, 0x00, 4, 0x07, "FOO        "},
    {"foo."sv, 0x01, 0x00, 4, 0x00, "FOO        "},
    {"foo."sv, 0x00, 0x00, 4, 0x00, "FOO        "},
    {"\011\011foo"sv, 0x0F, 0x00, 5, 0x07, "FOO     OLD"},
    {"\011\011foo"sv, 0x01, 0x00, 5, 0x00, "FOO        "},
    {"\011\011foo"sv, 0x00, 0x00, 5, 0x00, "FOO        "},
    {"=foo"sv, 0x0F, 0x00, 4, 0x07, "FOO     OLD"},
    {"=foo"sv, 0x01, 0x00, 4, 0x00, "FOO        "},
    {"=foo"sv, 0x00, 0x00, 0, 0x00, "           "},
    {";foo"sv, 0x0F, 0x00, 4, 0x07, "FOO     OLD"},
    {";foo"sv, 0x01, 0x00, 4, 0x00, "FOO        "},
    {";foo"sv, 0x00, 0x00, 0, 0x00, "           "},
    {"+foo"sv, 0x0F, 0x00, 4, 0x07, "FOO     OLD"},
    {"+foo"sv, 0x01, 0x00, 4, 0x00, "FOO        "},
    {"+foo"sv, 0x00, 0x00, 0, 0x00, "           "},
    {",foo"sv, 0x0F, 0x00, 4, 0x07, "FOO     OLD"},
    {",foo"sv, 0x01, 0x00, 4, 0x00, "FOO        "},
    {",foo"sv, 0x00, 0x00, 0, 0x00, "           "},
    {":foo"sv, 0x0F, 0x00, 4, 0x07, "FOO     OLD"},
    {":foo"sv, 0x01, 0x00, 4, 0x00, "FOO        "},
    {":foo"sv, 0x00, 0x00, 0, 0x00, "           "},
    {",,foo"sv, 0x0F, 0x00, 1, 0x07, "OLDNAME OLD"},
    {",,foo"sv, 0x01, 0x00, 1, 0x00, "           "},
    {",,foo"sv, 0x00, 0x00, 0, 0x00, "           "},
    {" , foo"sv, 0x0F, 0x00, 6, 0x07, "FOO     OLD"},
    {" , foo"sv, 0x01, 0x00, 6, 0x00, "FOO        "},
    {" , foo"sv, 0x00, 0x00, 1, 0x00, "           "},
    {"\\foo"sv, 0x0F, 0x00, 0, 0x07, "OLDNAME OLD"},
    {"\\foo"sv, 0x01, 0x00, 0, 0x00, "           "},
    {"\\foo"sv, 0x00, 0x00, 0, 0x00, "           "},
    {"a\\b"sv, 0x0F, 0x00, 1, 0x07, "A       OLD"},
    {"a\\b"sv, 0x01, 0x00, 1, 0x00, "A          "},
    {"a\\b"sv, 0x00, 0x00, 1, 0x00, "A          "},
    {"a[b"sv, 0x0F, 0x00, 1, 0x07, "A       OLD"},
    {"a[b"sv, 0x01, 0x00, 1, 0x00, "A          "},
    {"a[b"sv, 0x00, 0x00, 1, 0x00, "A          "},
    {"a|b"sv, 0x0F, 0x00, 1, 0x07, "A       OLD"},
    {"a|b"sv, 0x01, 0x00, 1, 0x00, "A          "},
    {"a|b"sv, 0x00, 0x00, 1, 0x00, "A          "},
    {"1:foo"sv, 0x0F, 0xFF, 5, 0xF1, "FOO     OLD"},
    {"1:foo"sv, 0x01, 0xFF, 5, 0xF1, "FOO        "},
    {"1:foo"sv, 0x00, 0xFF, 5, 0xF1, "FOO        "},
    {"foo:bar"sv, 0x0F, 0x00, 3, 0x07, "FOO     OLD"},
    {"foo:bar"sv, 0x01, 0x00, 3, 0x00, "FOO        "},
    {"foo:bar"sv, 0x00, 0x00, 3, 0x00, "FOO        "},
};

// The expectations do not stop the test, so one run reports every row that fails.
TEST(ParseFileName, ObservedInputs) {
  for (const ParseCase& c : kObservedCases) expect_parse(c);
}

// Rules that the observed inputs do not reach.
constexpr ParseCase kFurtherCases[] = {
    // Code page 437 upper case: capitals of their own, or the letter without its accent.
    {"\201\207\221\224\244\241\242\243"sv, 0x01, 0x00, 8, 0x00, "\232\200\222\231\245IOU   "},
    {"\203\205\210\211\212\213\214\215"sv, 0x01, 0x00, 8, 0x00, "AAEEEIII   "},
    {"\223\225\226\227\230\240\245\246"sv, 0x01, 0x00, 8, 0x00, "OOUUYA\245\246   "},
    {"\200\206\216\217\220\222\231\237"sv, 0x01, 0x00, 8, 0x00,
     "\200\217\216\217\220\222\231\237   "},
    // A wildcard among the dropped characters of a name or an extension still counts.
    {"abcdefgh?"sv, 0x01, 0x01, 9, 0x00, "ABCDEFGH   "},
    {"abc.keyx*"sv, 0x0F, 0x01, 9, 0x07, "ABC     KEY"},
    // Bad drives: a letter that is not mapped, and '@' (drive number 0).
    {"b:x"sv, 0x0F, 0xFF, 3, 0x02, "X       OLD"},
    {"@:foo"sv, 0x0F, 0xFF, 5, 0x00, "FOO     OLD"},
    {"q:*"sv, 0x01, 0xFF, 3, 0x11, "????????   "},
};

TEST(ParseFileName, FurtherRules) {
  for (const ParseCase& c : kFurtherCases) expect_parse(c);
}

// The recorder says yes to every drive, so an FFh here can come only from the parser's own range
// check and not from the drive map.
TEST(ParseFileName, AsksOnlyForDriveLettersAToZ) {
  std::vector<std::uint8_t> asked;
  // Holds asked by reference, so the list shows the calls made through all three parses below.
  const DriveExists record = [&](std::uint8_t drive) {
    asked.push_back(drive);
    return true;
  };
  // 'z' becomes 5Ah, less 40h is 1Ah, or 26: the last number that may be asked for.
  expect_parse({"z:x"sv, 0x01, 0x00, 3, 0x1A, "X          "}, record);
  expect_parse({"1:x"sv, 0x01, 0xFF, 3, 0xF1, "X          "}, record);
  // '^' is 5Eh and gives 1Eh, or 30, just past the letters. It is refused, yet its number is still
  // stored.
  expect_parse({"^:x"sv, 0x01, 0xFF, 3, 0x1E, "X          "}, record);
  // The braces make a list of one element, 26, not 26 elements. A second question about the same
  // drive would fail here too.
  EXPECT_EQ(asked, std::vector<std::uint8_t>{26});
}

// One program start: arguments and DOS version in, tail, FCBs and AX out. The members that own
// memory keep its table from being constexpr like the others.
struct StartCase {
  // Each argument is put into the tail with one blank before it, so an argument of two blanks
  // makes a tail of three, and no arguments make an empty one.
  std::vector<std::string> arguments;
  // Decides whether switches before the first name are passed over. The rows use 0 for DOS 1, the
  // major number that it reports.
  std::uint8_t dos_major;
  std::string tail;  // the characters from 81h on, before the CR
  std::uint8_t drive1;
  // Stays blank when the word starts with '/', since the parse stops there at once. A leading
  // separator is skipped, so ",foo" gives FOO.
  std::string_view name1;
  std::uint8_t drive2;
  std::string_view name2;
  // Tells of bad drives only: "foo*.k?y" leaves it 0, where the parser alone would answer 01h.
  std::uint16_t ax;
};

constexpr std::string_view kBlank = "           ";

// In the row "/abc d" under DOS 2, "/a" is passed over as a switch, "bc" becomes the first name
// and "d" the second.
const StartCase kStartCases[] = {
    {{"MYKEYS", "/l"}, 5, " MYKEYS /l", 0, "MYKEYS     ", 0, kBlank, 0},
    {{"/l"}, 5, " /l", 0, kBlank, 0, kBlank, 0},
    {{"/m/o"}, 5, " /m/o", 0, kBlank, 0, kBlank, 0},
    {{"a:x.y", "/m/o"}, 5, " a:x.y /m/o", 1, "X       Y  ", 0, kBlank, 0},
    {{"a/b"}, 5, " a/b", 0, "A          ", 0, kBlank, 0},
    {{}, 5, "", 0, kBlank, 0, kBlank, 0},
    {{"  "}, 5, "   ", 0, kBlank, 0, kBlank, 0},
    {{"x.y", "z.w"}, 5, " x.y z.w", 0, "X       Y  ", 0, "Z       W  ", 0},
    {{",foo"}, 5, " ,foo", 0, "FOO        ", 0, kBlank, 0},
    {{",foo"}, 2, " ,foo", 0, "FOO        ", 0, kBlank, 0},
    {{"foo*.k?y"}, 5, " foo*.k?y", 0, "FOO?????K?Y", 0, kBlank, 0},
    {{"toolongname.keys", "next"}, 5, " toolongname.keys next", 0, "TOOLONGNKEY", 0,
     "NEXT       ", 0},
    // Bad drives in AL (FCB 1) and AH (FCB 2).
    {{"q:foo", "c:bar"}, 5, " q:foo c:bar", 0x11, "FOO        ", 3, "BAR        ", 0x00FF},
    {{"c:bar", "q:foo"}, 5, " c:bar q:foo", 3, "BAR        ", 0x11, "FOO        ", 0xFF00},
    // The FCBs come from the words of the tail, not from the arguments as given.
    {{"c:.x\ta:y"}, 5, " c:.x\ta:y", 3, "        X  ", 1, "Y          ", 0},
    {{"a b"}, 5, " a b", 0, "A          ", 0, "B          ", 0},
    {{"a/b", "c"}, 5, " a/b c", 0, "A          ", 0, "C          ", 0},
    // Switches before the first name: DOS 3 and later parse FCB 1 from them; DOS 2 and DOS 1
    // pass over them, each '/' with one letter.
    {{"/l", "mykeys"}, 5, " /l mykeys", 0, kBlank, 0, "MYKEYS     ", 0},
    {{"/l", "mykeys"}, 2, " /l mykeys", 0, "MYKEYS     ", 0, kBlank, 0},
    {{"/l", "mykeys"}, 0, " /l mykeys", 0, "MYKEYS     ", 0, kBlank, 0},
    {{"/abc", "d"}, 2, " /abc d", 0, "BC         ", 0, "D          ", 0},
    // Cut to 126 characters.
    {{std::string(130, 'x')}, 5, " " + std::string(125, 'x'), 0, "XXXXXXXX   ", 0, kBlank, 0},
};

TEST(ProgramStart, TailFcbsAndAx) {
  for (const StartCase& c : kStartCases) {
    SCOPED_TRACE(::testing::PrintToString(c.tail) + " DOS " + std::to_string(c.dos_major));
    const ProgramStart start = build_program_start(c.arguments, c.dos_major, a_and_c);
    std::array<std::uint8_t, 128> tail{};  // bytes after the CR are zero
    // The count leaves out the CR.
    tail[0] = static_cast<std::uint8_t>(c.tail.size());
    std::copy(c.tail.begin(), c.tail.end(), tail.begin() + 1);
    // The longest tail, 126 characters, puts the CR at index 127, the last byte. A row with a
    // longer tail would write past the array.
    tail[1 + c.tail.size()] = 0x0D;
    // Compares all 128 bytes, so leftovers after the CR fail as well.
    EXPECT_EQ(start.tail, tail);

    // Both FCBs lie in one block, the first in its first 16 bytes and the second in its last 16.
    const auto fcb1 = std::span(start.fcbs).first<16>();
    const auto fcb2 = std::span(start.fcbs).last<16>();
    EXPECT_EQ(fcb1[0], c.drive1);
    EXPECT_EQ(name_and_extension(fcb1), std::string(c.name1));
    EXPECT_EQ(fcb2[0], c.drive2);
    EXPECT_EQ(name_and_extension(fcb2), std::string(c.name2));
    for (int i : {12, 13, 14, 15}) EXPECT_EQ(fcb1[i] | fcb2[i], 0);
    EXPECT_EQ(start.ax, c.ax);
  }
}

}  // namespace
}  // namespace farlim
