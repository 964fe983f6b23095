// The invariants of a key definition file: one fixture for each way of breaking them, with the
// offsets that check names and whether a reader may take the file at all.
#include "files/key_file_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/key_files.h"

namespace farlim {
namespace {

using testing::Bytes;
using testing::key_a;
using testing::key_b;
using testing::key_c;
using testing::key_file;
using testing::put_word;

// A slot is one word at twice the key's character code: 'a' is 61h, so its slot lies at 00C2h, and
// 'b', 62h, has the next one at 00C4h.
constexpr Offset kSlotA = 0x00C2, kSlotB = 0x00C4;

struct Expected {
  // For a definition that a key points to, this is the offset of the key's slot; for bytes that no
  // key owns, it is the first of those bytes.
  std::uint32_t offset;
  bool unreadable;
  const char* message;  // a part of the message
};

struct BreachCase {
  const char* what;
  std::function<Bytes()> file;
  // Compared index by index, so the order in which the check reports the breaches counts too.
  std::vector<Expected> breaches;
};

// a = b c, then b = a: definitions at 030Ah and 0310h.
Bytes two_keys() { return key_file({{key_a, {key_b, key_c}}, {key_b, {key_a}}}); }

// Takes the file by value, so calls can be nested to change several words of one fixture.
Bytes with_word(Bytes file, std::size_t at, std::uint16_t word) {
  put_word(file, at, word);
  return file;
}

// One changed word can give two breaches: when b's slot no longer leads to 0310h, the slot is
// wrong and the 4 bytes of b's old definition, 0310h to 0313h, are left without a key.
const BreachCase breach_cases[] = {
    {"shorter than its table",
     [] {
       Bytes file = two_keys();
       file.resize(0x300);
       return file;
     },
     {{0x0300, true, "before its header and slot table"}}},
    {"bad header",
     [] { return with_word(two_keys(), 0, 0x00FF); },
     {{0x0000, true, "header word is 00FFh"}}},
    {"64 KB",
     [] { return testing::key_file_of_size(0x10000); },
     {{0x10000, true, "smaller than 64 KB"}}},
    {"odd slot",
     [] { return with_word(two_keys(), kSlotB, 0x0311); },
     {{kSlotB, true, "key b: its definition offset 0311h is odd"},
      {0x0310, false, "4 bytes from 0310h belong to no key"}}},
    {"slot in the table",
     [] { return with_word(two_keys(), kSlotB, 0x0100); },
     {{kSlotB, true, "lies in the slot table"}, {0x0310, false, "belong to no key"}}},
    {"slot outside the file",
     [] { return with_word(two_keys(), kSlotB, 0x0314); },
     {{kSlotB, true, "lies outside the file"}, {0x0310, false, "belong to no key"}}},
    {"definition without its end",
     [] {
       Bytes file = two_keys();
       // Cuts off the word at 0312h, the end of b's definition, so that the definition runs up to
       // the end of the file.
       file.resize(file.size() - 2);
       return file;
     },
     {{kSlotB, true, "at 0310h has no definition end"}}},
    {"empty definition",
     [] { return with_word(with_word(two_keys(), 0x0310, kDefinitionEnd), 0x0312, 0x1E61); },
     {{kSlotB, false, "at 0310h is empty"}, {0x0312, false, "2 bytes from 0312h"}}},
    {"out of order",
     [] {
       // Exchanges the two slots. Slot order expects a's definition first, at 030Ah, but it is at
       // 030Eh. It takes 4 bytes there, so b is then expected at 0312h, not at 030Eh.
       return with_word(with_word(key_file({{key_a, {key_b}}, {key_b, {key_c}}}), kSlotA, 0x030E),
                        kSlotB, 0x030A);
     },
     {{kSlotA, false, "lies at 030Eh, where slot order puts it at 030Ah"},
      {kSlotB, false, "lies at 030Ah, where slot order puts it at 0312h"}}},
    {"shared",
     [] {
       return with_word(key_file({{key_a, {key_b, key_c}}}), kSlotB, 0x030A);
     },
     {{kSlotB, false, "key b: its definition at 030Ah is shared with key a"}}},
    {"definition of no key",
     [] { return with_word(two_keys(), kSlotB, 0); },
     {{0x0310, false, "4 bytes from 0310h belong to no key"}}},
    {"odd size",
     [] {
       Bytes file = two_keys();
       file.push_back(0);
       return file;
     },
     {{0x0314, false, "1 byte from 0314h belongs to no key"}}},
};

TEST(KeyFileCheck, EachBrokenInvariantIsNamedAtItsOffset) {
  for (const BreachCase& c : breach_cases) {
    const auto breaches = check_key_file(c.file());
    // Has to stop the test when the counts differ, since the loop below indexes both lists with
    // the same i.
    ASSERT_EQ(breaches.size(), c.breaches.size()) << c.what << ": " << breaches.front().message;
    for (std::size_t i = 0; i < breaches.size(); ++i) {
      EXPECT_EQ(breaches[i].offset, c.breaches[i].offset) << c.what;
      EXPECT_EQ(breaches[i].unreadable, c.breaches[i].unreadable) << c.what;
      EXPECT_NE(breaches[i].message.find(c.breaches[i].message), std::string::npos)
          << c.what << ": " << breaches[i].message;
    }
    // One unreadable breach is enough to refuse the file; a file with only the other breaches can
    // still be read.
    EXPECT_EQ(readable(breaches), std::none_of(c.breaches.begin(), c.breaches.end(),
                                               [](const Expected& e) { return e.unreadable; }))
        << c.what;
  }
}

TEST(KeyFileCheck, FilesAsSaveWritesThemKeepEveryInvariant) {
  EXPECT_TRUE(check_key_file(key_file({})).empty());
  EXPECT_TRUE(check_key_file(two_keys()).empty());
  // FFFEh is the largest even size below 64 KB, the counterpart of the refused 10000h above.
  EXPECT_TRUE(check_key_file(testing::key_file_of_size(0xFFFE)).empty());
}

}  // namespace
}  // namespace farlim
