/*
 * Exercises the engine's utility layer: values stored under a registry path through a tagged
 * variant, the variant's own conversions, time text, integer and byte helpers, zeroed blocks,
 * platform classification from version numbers, file sizes with wildcards, free space checks and
 * the Delay wait that may pump the message queue. The registry tests run in a fixture whose
 * testsupport::ScopedRegistry member is alive for the whole of each test body.
 */
#include "engine/core/MMUtils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/MessageQueue.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

class RegValueStore : public ::testing::Test {
 protected:
  testsupport::ScopedRegistry m_registry;
};

TEST_F(RegValueStore, EveryTagRoundTripsWithItsStorageType) {
  struct Case {
    const char* name;
    TMMVariant value;
    TMMVariant expected;  // what a read with a default of the same tag gives
    // The raw storage type the write must produce, checked against what RegReadValue reports.
    uint32_t regType;
  };
  // Small integers and bytes come back as 32-bit integers and a single as a double, so for those
  // tags the expected value differs from the written one; floats, currency and dates are stored as
  // binary, text as REG_SZ and booleans as DWORD.
  const Case cases[] = {
      {"small", TMMVariant(int16_t{-1234}), TMMVariant(int32_t{-1234}), cuewell::platform::REG_DWORD},
      {"int", TMMVariant(int32_t{-2000000000}), TMMVariant(int32_t{-2000000000}), cuewell::platform::REG_DWORD},
      {"byte", TMMVariant(uint8_t{200}), TMMVariant(int32_t{200}), cuewell::platform::REG_DWORD},
      {"single", TMMVariant(0.5f), TMMVariant(0.5), cuewell::platform::REG_BINARY},
      {"double", TMMVariant(-1.0 / 3.0), TMMVariant(-1.0 / 3.0), cuewell::platform::REG_BINARY},
      {"currency", TMMVariant::FromCurrency(-123456789), TMMVariant::FromCurrency(-123456789),
       cuewell::platform::REG_BINARY},
      {"date", TMMVariant::FromDateTime(45000.75), TMMVariant::FromDateTime(45000.75), cuewell::platform::REG_BINARY},
      {"string", TMMVariant("C:\\Jingles\\Öffnung.mp3"), TMMVariant("C:\\Jingles\\Öffnung.mp3"),
       cuewell::platform::REG_SZ},
      {"empty string", TMMVariant(""), TMMVariant(""), cuewell::platform::REG_SZ},
      {"true", TMMVariant(true), TMMVariant(true), cuewell::platform::REG_DWORD},
      {"false", TMMVariant(false), TMMVariant(false), cuewell::platform::REG_DWORD},
  };
  for (const Case& c : cases) {
    WriteRegValue(HKEY_CURRENT_USER, "Quillworks\\Cartola", c.name, c.value);
    cuewell::platform::RegValue raw;
    ASSERT_TRUE(cuewell::platform::RegReadValue(HKEY_CURRENT_USER, "Quillworks\\Cartola", c.name, raw)) << c.name;
    EXPECT_EQ(raw.Type, c.regType) << c.name;
    // A default of the same tag but a different value, so the read must win.
    const TMMVariant def = c.value.Type() == vtString ? TMMVariant("default")
                           : c.value.Type() == vtBoolean ? TMMVariant(!c.value.AsBoolean())
                           : c.value.Type() == vtCurrency ? TMMVariant::FromCurrency(1)
                           : c.value.Type() == vtDate ? TMMVariant::FromDateTime(1.0)
                           : c.value.Type() == vtSingle ? TMMVariant(7.0f)
                           : c.value.Type() == vtDouble ? TMMVariant(7.0)
                           : c.value.Type() == vtSmallint ? TMMVariant(int16_t{7})
                           : c.value.Type() == vtByte ? TMMVariant(uint8_t{7})
                                                      : TMMVariant(int32_t{7});
    // Variant equality includes the tag, so this checks the widened tag as well, e.g. the int16
    // -1234 stored as a DWORD reads back as int32 -1234.
    EXPECT_EQ(ReadRegValue(HKEY_CURRENT_USER, "Quillworks\\Cartola", c.name, def), c.expected) << c.name;
  }
  // Booleans are DWORD 1 / 0; any non-zero DWORD reads as true.
  WriteRegValue(HKEY_CURRENT_USER, "Quillworks\\Cartola", "five", TMMVariant(int32_t{5}));
  // The default is a boolean, so the DWORD 5 is read under the boolean tag and becomes true.
  EXPECT_EQ(ReadRegValue(HKEY_CURRENT_USER, "Quillworks\\Cartola", "five", TMMVariant(false)), TMMVariant(true));
}

TEST_F(RegValueStore, DefaultStandsInForMissingAndMismatchedValues) {
  WriteRegValue(HKEY_CURRENT_USER, "K", "text", TMMVariant("12"));
  WriteRegValue(HKEY_CURRENT_USER, "K", "number", TMMVariant(int32_t{12}));
  WriteRegValue(HKEY_CURRENT_USER, "K", "float", TMMVariant(12.0));
  const struct {
    const char* name;
    TMMVariant def;
  } cases[] = {
      {"text", TMMVariant(int32_t{-1})},  {"text", TMMVariant(false)},   {"text", TMMVariant(2.5)},
      {"number", TMMVariant("none")},     {"number", TMMVariant(2.5)},   {"number", TMMVariant::FromCurrency(3)},
      {"float", TMMVariant(int32_t{-1})}, {"float", TMMVariant("none")}, {"missing", TMMVariant(int32_t{-1})},
      {"number", TMMVariant()},           {"number", TMMVariant::Null()},
  };
  // Every case asks for a tag that does not fit the stored type, names a value never written, or
  // passes an empty or null default, and each must return the default unchanged, e.g. the text
  // "12" read with an integer default gives -1, not 12.
  for (const auto& c : cases) EXPECT_EQ(ReadRegValue(HKEY_CURRENT_USER, "K", c.name, c.def), c.def) << c.name;
  // A key that does not exist also yields the default.
  EXPECT_EQ(ReadRegValue(HKEY_CURRENT_USER, "Missing\\Key", "number", TMMVariant(int32_t{9})), TMMVariant(int32_t{9}));
  EXPECT_FALSE(cuewell::platform::RegKeyExists(HKEY_CURRENT_USER, "Missing"));  // reads create nothing

  // A currency needs exactly 8 bytes; a float of another size is refused too.
  const uint8_t four[4] = {1, 2, 3, 4};
  // Four raw bytes stored as binary, the same storage type as currency and floats, so only their
  // size can make the reads below fall back to the default.
  cuewell::platform::RegWriteValue(HKEY_CURRENT_USER, "K", "short", cuewell::platform::REG_BINARY, four, 4);
  EXPECT_EQ(ReadRegValue(HKEY_CURRENT_USER, "K", "short", TMMVariant::FromCurrency(5)), TMMVariant::FromCurrency(5));
  EXPECT_EQ(ReadRegValue(HKEY_CURRENT_USER, "K", "short", TMMVariant(5.0)), TMMVariant(5.0));
}

TEST_F(RegValueStore, EmptyNullAndUnlistedTagsWriteNothing) {
  WriteRegValue(HKEY_CURRENT_USER, "Nothing", "a", TMMVariant());
  WriteRegValue(HKEY_CURRENT_USER, "Nothing", "b", TMMVariant::Null());
  WriteRegValue(HKEY_CURRENT_USER, "Nothing", "c", TMMVariant(int64_t{5}));
  // An empty, a null and a 64-bit integer variant are not written, and the key holding them is
  // never created.
  EXPECT_FALSE(cuewell::platform::RegKeyExists(HKEY_CURRENT_USER, "Nothing"));
}

TEST_F(RegValueStore, RootsSelectHivesAndOtherNumbersTheUserHive) {
  // Root 0 is expected to land in the user hive, as the first read below shows.
  WriteRegValue(0, "Quillworks\\Cartola", "v", TMMVariant(int32_t{1}));
  WriteRegValue(HKEY_LOCAL_MACHINE, "Quillworks\\Cartola", "v", TMMVariant(int32_t{2}));
  // This root is none of the named hives; the test expects it in the user hive, so reading it from
  // the local machine hive finds nothing.
  WriteRegValue(0x80000007u, "Quillworks\\Cartola", "w", TMMVariant(int32_t{3}));
  const TMMVariant none(int32_t{-1});
  EXPECT_EQ(ReadRegValue(HKEY_CURRENT_USER, "Quillworks\\Cartola", "v", none), TMMVariant(int32_t{1}));
  EXPECT_EQ(ReadRegValue(HKEY_LOCAL_MACHINE, "Quillworks\\Cartola", "v", none), TMMVariant(int32_t{2}));
  EXPECT_EQ(ReadRegValue(HKEY_CURRENT_USER, "Quillworks\\Cartola", "w", none), TMMVariant(int32_t{3}));
  EXPECT_EQ(ReadRegValue(HKEY_LOCAL_MACHINE, "Quillworks\\Cartola", "w", none), none);
  // An unnamed root with the path and value name in other case still finds the user value 1, so
  // the lookup ignores case.
  EXPECT_EQ(ReadRegValue(12345, "quillworks\\cartola", "V", none), TMMVariant(int32_t{1}));
  // HKEY_DYN_DATA reaches neither written hive here, so the default comes back.
  EXPECT_EQ(ReadRegValue(HKEY_DYN_DATA, "Quillworks\\Cartola", "v", none), none);
}

TEST(Variant, ConversionsBetweenTags) {
  // Currency is a scaled integer with four decimals: -123456789 is -12345.6789, and 1.5 becomes
  // 15000.
  const TMMVariant money = TMMVariant::FromCurrency(-123456789);
  EXPECT_EQ(money.AsString(), "-12345.6789");
  EXPECT_DOUBLE_EQ(money.AsDouble(), -12345.6789);
  // Conversion to integer truncates toward zero, -12345.6789 giving -12345.
  EXPECT_EQ(money.AsInteger(), -12345);
  EXPECT_EQ(TMMVariant(1.5).AsCurrency(), 15000);
  EXPECT_EQ(TMMVariant(-2.9).AsInteger(), -2);  // truncated
  EXPECT_EQ(TMMVariant(true).AsString(), "True");
  EXPECT_EQ(TMMVariant(uint8_t{255}).AsInteger(), 255);
  EXPECT_EQ(TMMVariant("12").AsInteger(), 0);  // text is not parsed
  EXPECT_TRUE(TMMVariant::Null().IsEmpty());
  EXPECT_NE(TMMVariant(int16_t{1}), TMMVariant(int32_t{1}));  // the tag is part of the value
}

TEST(TimeText, FormatsPerRange) {
  const struct {
    bool withMs;
    int64_t ms;
    const char* text;
  } cases[] = {
      {true, 0, "0:00.000"},
      {true, 61005, "1:01.005"},
      {true, 3723004, "1:02:03.004"},
      {false, 90061000, "1:01:01:01"},
      {true, 90061001, "1:01:01:01.001"},
      {false, 0, "0:00"},
      {false, 59999, "0:59"},  // truncated, not rounded
      {false, 3599999, "59:59"},
      {true, 3599999, "59:59.999"},
      {false, 3600000, "1:00:00"},
      {true, 86399999, "23:59:59.999"},
      {true, 86400000, "1:00:00:00.000"},
      {false, 8640000000000LL, "100000:00:00:00"},
      // Negative counts stay in the first row; every field truncates toward zero.
      {true, -1, "0:00.-001"},
      {true, -61005, "-1:-01.-005"},
      {false, -61005, "-1:-01"},
      {false, -7200000, "-120:00"},
  };
  // Fields grow with the count: minutes and seconds under one hour, then hours, then days, later
  // fields padded to two digits and milliseconds to three; 3723004 ms is 1 h 2 min 3 s 4 ms,
  // giving 1:02:03.004. Days are not capped, so 100000 days still print, while negative counts
  // keep the minutes form, so -2 hours prints -120:00.
  for (const auto& c : cases) EXPECT_EQ(TimeToText(c.withMs, c.ms), c.text) << c.ms;
  // TimeToTextMs gives the same text as TimeToText with milliseconds on.
  EXPECT_EQ(TimeToTextMs(3723004), "1:02:03.004");
}

TEST(IntegerHelpers, ClampAndRangesWithEitherOrder) {
  EXPECT_EQ(ClampEither(5, 10, 0), 5);
  EXPECT_EQ(ClampEither(12, 10, 0), 10);
  EXPECT_EQ(ClampEither(-3, 10, 0), 0);
  // ClampEither orders its bounds first, so 12 between 0 and 10 still gives 10.
  EXPECT_EQ(ClampEither(12, 0, 10), 10);
  // Clamp takes its bounds as given: lo first, then the smaller of v and hi.
  EXPECT_EQ(Clamp(5, 0, 10), 5);
  EXPECT_EQ(Clamp(5, 10, 0), 10);
  EXPECT_EQ(Clamp(12, 10, 0), 0);
  EXPECT_TRUE(InRange(10, 0, 10));
  // InRange takes its bounds as given, so an inverted range holds nothing; InRangeEither orders
  // them first.
  EXPECT_FALSE(InRange(5, 10, 0));
  EXPECT_TRUE(InRangeEither(5, 10, 0));
  EXPECT_FALSE(InRangeEither(11, 10, 0));
  EXPECT_EQ(Min(-3, 2), -3);
  // Arguments of different integer widths are accepted.
  EXPECT_EQ(Max(-3, int64_t{2}), 2);
  int32_t a = 1, b = 2;
  Swap32(a, b);
  EXPECT_EQ(a * 10 + b, 21);
}

TEST(ByteHelpers, MoveHandlesOverlapAndNonPositiveCounts) {
  char buf[] = "0123456789";
  // Overlapping move to the right: the source 01234 must be read before it is overwritten, giving
  // 0101234789.
  MoveBytes(buf, buf + 2, 5);
  EXPECT_STREQ(buf, "0101234789");
  // buf+2 now holds 01234, moved left onto the start, leaving 0123434789.
  MoveBytes(buf + 2, buf, 5);
  EXPECT_STREQ(buf, "0123434789");
  MoveBytes(buf, buf + 1, 0);
  // Zero and negative counts change nothing, and the same holds for the fill below.
  MoveBytes(buf, buf + 1, -4);
  FillBytes(buf, -1, 'x');
  EXPECT_STREQ(buf, "0123434789");
  FillBytes(buf + 8, 2, 'x');
  EXPECT_STREQ(buf, "01234347xx");
}

TEST(Blocks, ZeroFilledAndReleased) {
  auto* p = static_cast<uint8_t*>(AllocZeroed(100));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0);
  p[5] = 9;
  // p is updated through its reference, and the whole new block reads zero, including byte 5 that
  // was set before.
  ReallocZeroed(p, 200);
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(p[i], 0);
  // FreeBlock clears the pointer it is given.
  FreeBlock(p);
  EXPECT_EQ(p, nullptr);
  FreeBlock(p);  // a cleared reference is fine
  // A zero-size request yields no block.
  EXPECT_EQ(AllocZeroed(0), nullptr);
}

TEST(Platform, ClassificationTable) {
  struct Case {
    uint32_t id, major, minor;
    const char* flags;  // 95 98 ME NT3 NT4 2000 XP 9x NT4+
  } cases[] = {
      {1, 4, 0, "100000010"},  {1, 4, 10, "010000010"}, {1, 4, 90, "001000010"}, {1, 4, 89, "000000000"},
      {2, 3, 51, "000100000"}, {2, 4, 0, "000010001"},  {2, 5, 0, "000001001"},  {2, 5, 1, "000000101"},
      {2, 6, 1, "000000101"},  {2, 6, 0, "000000000"},  {0, 5, 1, "000000000"},
  };
  // Rows with id 1 set the 9x flag plus 95, 98 or ME for minors 0, 10 and 90, while minor 89
  // matches nothing; rows with id 2 set NT3 for 3.51, NT4 and NT4-or-later for 4.0, 2000 for 5.0
  // and XP-or-later for 5.1 and 6.1; other rows match nothing.
  for (const Case& c : cases) {
    const TMMPlatformClass p = ClassifyPlatform(c.id, c.major, c.minor);
    const bool got[] = {p.IsWin95, p.IsWin98,        p.IsWinME, p.IsNT3,       p.IsNT4,
                        p.IsWin2000, p.IsWinXPOrLater, p.IsWin9x, p.IsNT4OrLater};
    std::string text;
    for (bool b : got) text += b ? '1' : '0';
    EXPECT_EQ(text, c.flags) << c.id << " " << c.major << "." << c.minor;
  }
  // This system presents itself as NT 5.1.
  EXPECT_TRUE(IsNT4OrLater());
  EXPECT_TRUE(IsWinXPOrLater());
  EXPECT_FALSE(IsWin9x());
}

TEST(Files, SizeAndFreeSpace) {
  const testsupport::TempDir folder;
  const std::string dir = folder.Path().string();
  {
    // Each temporary stream closes at the end of its statement, so both files hold their bytes
    // before any size is read.
    std::ofstream(dir + "/take [1].wav", std::ios::binary) << std::string(1234, 'a');
    std::ofstream(dir + "/b.wav", std::ios::binary) << std::string(10, 'b');
  }
  EXPECT_EQ(FileSizeOf(dir + "/take [1].wav"), 1234);  // brackets are literal
  EXPECT_EQ(FileSizeOf(dir + "/b.wav"), 10);
  // Wildcards match against the folder; with several matches the first in name order wins, so
  // *.wav finds b.wav before take [1].wav.
  EXPECT_EQ(FileSizeOf(dir + "/t*.wav"), 1234);
  EXPECT_EQ(FileSizeOf(dir + "/?.wav"), 10);
  EXPECT_EQ(FileSizeOf(dir + "/*.wav"), 10);  // first in name order
  // No match, a missing folder and an empty name all give -1.
  EXPECT_EQ(FileSizeOf(dir + "/c.wav"), -1);
  EXPECT_EQ(FileSizeOf(dir + "/*.mp3"), -1);
  EXPECT_EQ(FileSizeOf(dir + "/nowhere/*.wav"), -1);
  EXPECT_EQ(FileSizeOf(""), -1);

  EXPECT_TRUE(HasFreeSpace(dir + "/new.wav", 1));
  // INT64_MAX bytes can never be free, and a path in a missing folder fails too.
  EXPECT_FALSE(HasFreeSpace(dir + "/new.wav", INT64_MAX));
  EXPECT_FALSE(HasFreeSpace(dir + "/nowhere/new.wav", 1));
}

class CountingTarget : public cuewell::platform::MessageTarget {
 public:
  // Counts every message delivered to it, whatever its id and parameters.
  void HandleMessage(uint32_t, uintptr_t, intptr_t) override { ++handled; }
  int handled = 0;
};

TEST(Timing, DelayKeepsTheInterfaceAliveAndEndsWhenTerminating) {
  cuewell::platform::SetMainThread();
  CountingTarget target;
  // This message stays queued until a delay that keeps the interface alive handles it.
  cuewell::platform::PostMessage(&target, 1);
  // No time to wait: Delay returns before it would handle the waiting message.
  Delay(0, true);
  Delay(-5, true);
  EXPECT_EQ(target.handled, 0);
  Delay(20, false);
  EXPECT_EQ(target.handled, 0) << "a plain delay handles no messages";
  Delay(20, true);
  EXPECT_EQ(target.handled, 1) << "keeping the interface alive handles them";

  // While the program is being destroyed Delay waits for nothing: a message
  // posted before stays unhandled (a wrong Delay would hang here for a minute).
  cuewell::platform::PostMessage(&target, 1);
  cuewell::platform::SetTerminating(true);
  Delay(60000, true);
  cuewell::platform::SetTerminating(false);
  EXPECT_EQ(target.handled, 1);
  // With terminating cleared, a plain pump handles the message that was left queued.
  cuewell::platform::ProcessMessages();
  EXPECT_EQ(target.handled, 2);

  // A plain delay sleeps at least its time on the microsecond clock.
  const int64_t a = MicrosecondClock();
  Delay(3, false);
  const int64_t b = MicrosecondClock();
  // 3 ms is 3000 on the microsecond clock.
  EXPECT_GE(b - a, 3000);
}

}  // namespace
