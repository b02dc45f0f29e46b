// The small shared routines, through the internal library.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "oes_common.h"

namespace {

// Formats once into a marked buffer and once as a length query, and requires both to report the
// same length. The longest result is 19 octets, so out[len] stays inside the 32.
std::string format(const std::string& in) {
  unsigned char out[32];
  memset(out, 0xAA, sizeof out);
  int len = -1;
  utcstringFormat(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out, &len);
  EXPECT_GE(len, 0);
  EXPECT_LE(len, 19);
  int queried = -1;
  utcstringFormat(reinterpret_cast<const unsigned char*>(in.data()), in.size(), nullptr, &queried);
  EXPECT_EQ(queried, len);
  EXPECT_EQ(out[len], 0xAA);  // exactly the text, no terminator
  return std::string(reinterpret_cast<char*>(out), len);
}

// A separator follows as soon as its digit pair is complete, not when the next digit arrives: "24"
// already ends in a dash, and ten digits end in a colon. Only the twelfth digit adds none.
TEST(UtcStringFormat, Cases) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"240131235959Z", "2024-01-31 23:59:59"},
      {"2401312359Z", "2024-01-31 23:59:"},
      {"", "20"},
      {"301231235959Z", "2030-12-31 23:59:59"},
      {"991231235959Z", "2099-12-31 23:59:59"},  // the century is always 20
      {"24", "2024-"},
      {"2", "202"},
      {"24-01-31 23:59:59", "2024-01-31 23:59:59"},  // non-digits are skipped
      {"24013123595912345", "2024-01-31 23:59:59"},  // digits past the twelfth are ignored
      {"Z", "20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(format(c.in), c.out);
  }
}

TEST(CopyToEx, CapacityRules) {
  const unsigned char src[] = "hello";
  int len = 0;
  // With a null destination the incoming length is not a capacity: 0 is accepted and replaced by
  // the size needed.
  EXPECT_TRUE(CopyToEx(src, 5, nullptr, &len));
  EXPECT_EQ(len, 5);

  unsigned char dst[8];
  memset(dst, 0xAA, sizeof dst);
  // One octet short: the copy is refused whole, with no partial data and the length left at 4.
  len = 4;
  EXPECT_FALSE(CopyToEx(src, 5, dst, &len));
  EXPECT_EQ(len, 4);
  EXPECT_EQ(dst[0], 0xAA);

  // On success the length changes from the capacity, 8, to the octets copied, 5.
  len = 8;
  EXPECT_TRUE(CopyToEx(src, 5, dst, &len));
  EXPECT_EQ(len, 5);
  EXPECT_EQ(memcmp(dst, "hello", 5), 0);
  EXPECT_EQ(dst[5], 0xAA);
}

}  // namespace
