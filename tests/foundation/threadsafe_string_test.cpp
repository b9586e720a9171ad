/*
 * Checks the lock-guarded string types against the plain ones, then their read-only state, lock
 * sharing and use from several threads. LockHolders() shows which objects share a lock. In the
 * concurrent test the readers only count bad texts and return the count through a future, so the
 * expectations run in the test's own thread.
 */
#include "foundation/threadsafe_string.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "foundation/exceptions.h"

namespace vantorell {
namespace {

TEST(ThreadSafeUnicodeString, BehavesLikeAString) {
  TThreadSafeUnicodeString v = u"abc";
  const UnicodeString u = v;
  const RawByteString a = v;
  EXPECT_EQ(u, u"abc");
  EXPECT_EQ(a, "abc");
  EXPECT_EQ(RawByteString("x") + v, u"xabc");
  EXPECT_EQ(UnicodeString(u"y") + v, u"yabc");
  EXPECT_EQ(v + RawByteString("z"), u"abcz");
  EXPECT_TRUE(v == RawByteString("abc"));
  EXPECT_TRUE(v != RawByteString("ABC"));
  EXPECT_TRUE(v != UnicodeString(u"ab"));
  EXPECT_TRUE(v == TThreadSafeUnicodeString("abc"));
  v = RawByteString("\xc3\xa9t\xc3\xa9");  // UTF-8
  EXPECT_EQ(v.GetValue(), u"\u00e9t\u00e9");
  // Pos counts characters from 1. The five UTF-8 bytes became three characters, so t is at 2, not
  // at byte 3.
  EXPECT_EQ(Pos(u"t", v), 2);
  v = u"abc";
  EXPECT_EQ(Pos(u"b", v), 2);
  EXPECT_EQ(Pos(u"z", v), 0);
}

TEST(ThreadSafeUnicodeString, ReadOnlyValues) {
  TThreadSafeUnicodeString v;
  v.SetReadOnlyValue(u"abc", true);
  EXPECT_TRUE(v.GetReadOnly());
  try {
    v.SetValue(u"x");
    FAIL();
  } catch (const SoftException& e) {
    EXPECT_EQ(e.Message(), "UnicodeString is readonly (current value: abc)");
  }
  EXPECT_EQ(v.GetValue(), u"abc");
  // SetReadOnlyValue may replace the text of a read-only string, where SetValue throws.
  v.SetReadOnlyValue(u"x", true);
  EXPECT_EQ(v.GetValue(), u"x");
  EXPECT_TRUE(v.GetReadOnly());
  v.SetReadOnlyValue(u"x", true);  // the same text: only the state
  EXPECT_TRUE(v.GetReadOnly());
}

TEST(ThreadSafeUnicodeString, CopiesShareTheLockAssignmentsDoNot) {
  auto source = std::make_unique<TThreadSafeUnicodeString>(u"shared");
  TThreadSafeUnicodeString other(u"other");
  other = *source;  // text only
  EXPECT_EQ(other.LockHolders(), 1);
  EXPECT_EQ(source->LockHolders(), 1);
  std::promise<void> source_gone;
  // The init capture copies the source in this thread, before async returns. The copy therefore
  // exists before source.reset(), and the holder count below does not depend on when the task
  // starts.
  auto later = std::async(std::launch::async, [copy = TThreadSafeUnicodeString(*source),
                                               gone = source_gone.get_future().share()]() mutable {
    gone.wait();
    // The source has been finalized; the copy's lock still works.
    copy.SetValue(u"changed");
    return copy.GetValue();
  });
  EXPECT_EQ(source->LockHolders(), 2);
  source.reset();
  source_gone.set_value();
  EXPECT_EQ(later.get(), u"changed");
}

TEST(ThreadSafeUnicodeString, ReadersOnlySeeAssignedTexts) {
  TThreadSafeUnicodeString v(u"start");
  std::atomic<bool> stop{false};
  auto writer = [&](char16_t letter) {
    // Lengths run from 1 to 40, so no assigned text is empty and the reader may use t[0].
    for (int i = 0; i < 10000; ++i) v = UnicodeString(1 + i % 40, letter);
  };
  auto reader = std::async(std::launch::async, [&] {
    int bad = 0;
    while (!stop) {
      const UnicodeString t = v;
      // Each assigned text repeats one letter, so two different letters mean a read caught half an
      // assignment. Only the initial "start" is mixed by right.
      if (t != u"start" && t.find_first_not_of(t[0]) != UnicodeString::npos) ++bad;
    }
    return bad;
  });
  std::thread a(writer, u'a');
  std::thread b(writer, u'b');
  a.join();
  b.join();
  stop = true;
  EXPECT_EQ(reader.get(), 0);
  // Read-only readers take no lock while a writer replaces the text.
  v.SetReadOnlyValue(u"ro-0", true);
  stop = false;
  auto ro_reader = std::async(std::launch::async, [&] {
    int bad = 0;
    while (!stop) {
      const UnicodeString t = v.GetValue();
      // rfind with position 0 can match only at the start, which makes it a prefix test.
      if (t.rfind(u"ro-", 0) != 0) ++bad;
    }
    return bad;
  });
  for (int i = 1; i <= 50; ++i) v.SetReadOnlyValue(u"ro-" + Utf8Decode(std::to_string(i)), false);
  stop = true;
  EXPECT_EQ(ro_reader.get(), 0);
}

TEST(ThreadSafeAnsiString, ValueUnderItsLock) {
  TThreadSafeAnsiString s = "bytes";
  EXPECT_TRUE(s == RawByteString("bytes"));
  EXPECT_EQ(RawByteString("the ") + s, u"the bytes");
  EXPECT_EQ(s + RawByteString("!"), u"bytes!");
  s = UnicodeString(u"\u00e9");
  EXPECT_EQ(s.GetValue(), "\xc3\xa9");
  TThreadSafeAnsiString copy(s);
  // Copy construction shares the lock but not the text: assigning to the copy below leaves s as it
  // was.
  EXPECT_EQ(copy.LockHolders(), 2);
  copy = RawByteString("changed");
  EXPECT_EQ(s.GetValue(), "\xc3\xa9");
}

TEST(TruncateAtNul, CutsBeforeTheFirstNul) {
  struct Case {
    std::string in;
    std::string out;
    int length;
  };
  // The explicit length keeps the bytes after the NUL, where a bare literal would end at it.
  const Case cases[] = {{std::string("ab\0cd", 5), "ab", 2},
                        {"abc", "abc", 3},
                        {"", "", 0},
                        {std::string("\0", 1), "", 0}};
  // Taken by value because TruncateAtNul shortens its argument in place.
  for (Case c : cases) {
    EXPECT_EQ(TruncateAtNul(c.in), c.length);
    EXPECT_EQ(c.in, c.out);
  }
}

}  // namespace
}  // namespace vantorell
