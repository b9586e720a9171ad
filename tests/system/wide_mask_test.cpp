#include "system/wide_mask.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "system/file_api.h"

namespace vantorell {
namespace {

struct MatchCase {
  const char* text;
  const char* mask;
  bool use_sets;
  bool want;
};

TEST(WideMask, MatchesWideMaskTable) {
  const MatchCase cases[] = {
      // Stars and question marks.
      {"", "*", false, true},
      {"anything.at.all", "*", false, true},
      {"", "?", false, false},
      {"x", "?", false, true},
      {"xy", "?", false, false},
      {"", "", false, true},
      {"a", "", false, false},
      {"", "*?", false, true},  // "?" after a star adds nothing
      {"ab", "a*?b", false, true},
      {"axyb", "a*?b", false, true},
      {"a", "**", false, true},
      {"abc", "a?c", false, true},
      {"ac", "a?c", false, false},
      {"abcabd", "*abd", false, true},
      {"abcab", "*abd", false, false},
      {"mississippi", "*sip*", false, true},
      {"mississippi", "m*iss*ppi", false, true},
      {"mississippi", "m*x*", false, false},
      {"aaa", "a*a", false, true},
      {"a", "a*a", false, false},
      // Literals match both case forms.
      {"notes.txt", "*.TXT", false, true},
      {"NOTES.TXT", "*.txt", false, true},
      {"\xc3\x84rger.doc", "\xc3\xa4*", false, true},  // Ä against ä
      // A title-case letter (U+01C8) is neither of its case forms: it
      // matches itself, and them.
      {"\xc7\x88x", "\xc7\x88*", false, true},
      {"\xc7\x87x", "\xc7\x88*", false, true},
      {"notes.txt.bak", "*.txt", false, false},
      // Sets only with use_sets and only when "*" or "?" is present.
      {"b", "[a-c]", true, false},
      {"[a-c]", "[a-c]", true, true},
      {"b.doc", "[a-c]*", true, true},
      {"b.doc", "[a-c]*", false, false},
      {"[a-c].doc", "[a-c]*", false, true},
      {"d.doc", "[a-c]*", true, false},
      {"x", "[!x]*", true, false},
      {"X", "[!x]*", true, false},
      {"y1", "[!x]*", true, true},
      {"B1", "[a-c]*", true, true},  // ranges cover both case forms
      {"d", "[a-c-e]*", true, true},
      {"Q]x", "[a-]]*", true, true},  // "a" and the upper-case range A to "]"
      {"B", "[b-a]*", true, true},    // the empty range leaves "b" itself
      {"a", "[b-a]*", true, false},
      {"q", "[!]*", true, false},
      // Invalid set forms lose only the set attempt.
      {"b", "[]*", true, false},
      {"[]x", "[]*", true, true},
      {"[-a]", "[-a]*", true, true},
      {"a", "[-a]*", true, false},
      {"[abcd", "[abc*", true, true},
      // Special characters outside a set are literals.
      {"a!b-c]", "a!b-c]*", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesWideMask(Utf8Decode(c.text), Utf8Decode(c.mask), c.use_sets), c.want)
        << "text \"" << c.text << "\" mask \"" << c.mask << "\" sets " << c.use_sets;
  }
}

TEST(WideMask, TextEndsAtNul) {
  const UnicodeString text(u"ab\0cd", 5);
  TWideMask mask(u"a?", false, false);
  EXPECT_TRUE(mask.Matches(text));
  EXPECT_FALSE(TWideMask(u"a*d", false, false).Matches(text));
}

TEST(WideMask, StarGroupLimit) {
  UnicodeString thirty;
  for (int i = 0; i < 30; ++i) thirty += u"*a";
  EXPECT_NO_THROW(TWideMask(thirty, false, false));  // the end step has no star
  UnicodeString text;
  for (int i = 0; i < 30; ++i) text += u"xa";
  EXPECT_TRUE(TWideMask(thirty, false, false).Matches(text));

  const UnicodeString thirty_one = thirty + u"*";
  try {
    TWideMask m(thirty_one, false, false);
    ADD_FAILURE() << "31 star groups compiled";
  } catch (const EWideMaskException& e) {
    EXPECT_STREQ(e.ClassName(), "EWideMaskException");
    // The end-of-text step caused it: position length + 1.
    EXPECT_EQ(e.Message(), "\"" + Utf8Encode(thirty_one) + "\" is not a valid mask at (62)");
  }
  EXPECT_FALSE(MatchesWideMask(text, thirty_one, false));
  EXPECT_THROW(TMaskObject{thirty_one}, EWideMaskException);
}

TEST(WideMask, InvalidSetsAndPositions) {
  const struct {
    const char16_t* mask;
    int position;
  } cases[] = {
      {u"[-a]*", 2},   // "-" with nothing before it
      {u"[!-a]*", 3},  // "-" right after "!"
      {u"[]*", 2},     // empty set
      {u"[!]*", 3},    // "!" alone
      {u"[a-", 4},     // the mask ends after "-"
      {u"[abc*", 6},   // unterminated
      {u"[b-a", 5},    // empty range, then no "]"
  };
  for (const auto& c : cases) {
    try {
      TWideMask m(c.mask, true, false);
      ADD_FAILURE() << Utf8Encode(c.mask) << " compiled";
    } catch (const EWideMaskException& e) {
      EXPECT_EQ(e.Message(), "\"" + Utf8Encode(c.mask) + "\" is not a valid mask at (" +
                                 std::to_string(c.position) + ")");
    }
  }
  // Without sets the same masks are plain literals.
  EXPECT_NO_THROW(TWideMask(u"[b-a", false, false));
}

TEST(WideMask, CaseSensitiveSets) {
  EXPECT_TRUE(TWideMask(u"[a-c]*", true, true).Matches(u"b"));
  EXPECT_FALSE(TWideMask(u"[a-c]*", true, true).Matches(u"B"));
  EXPECT_TRUE(TWideMask(u"[a-c]*", true, false).Matches(u"B"));
  // Literals keep both forms whatever the switch says.
  EXPECT_TRUE(TWideMask(u"A*", true, true).Matches(u"abc"));
}

TEST(WideMask, ThreadCaseSwitch) {
  // The plain comparison follows the calling thread's switch.
  EXPECT_TRUE(MatchesWideMask(u"README", u"readme", false));
  std::thread([] {
    ThreadCaseSensitiveFileNames = true;
    EXPECT_FALSE(MatchesWideMask(u"README", u"readme", false));
    EXPECT_FALSE(MatchesWideMask(u"B1", u"[a-c]*", true));
    TMaskObject plain(u"readme");
    EXPECT_TRUE(plain.CaseSensitive());
    EXPECT_FALSE(plain.Matches(u"README"));
  }).join();
  EXPECT_TRUE(MatchesWideMask(u"B1", u"[a-c]*", true));
}

TEST(WideMask, NormalFormsCompareEqual) {
  // Precomposed against decomposed e with acute accent.
  EXPECT_TRUE(MatchesWideMask(u"caf\u00e9", u"cafe\u0301", false));
  EXPECT_TRUE(TMaskObject(u"CAFE\u0301").Matches(u"caf\u00e9"));
}

TEST(WideMask, MaskObject) {
  TMaskObject plain(u"notes.txt");
  EXPECT_FALSE(plain.HasWildcard());
  EXPECT_TRUE(plain.Matches(u"NOTES.TXT"));
  EXPECT_FALSE(plain.Matches(u"notes.txt2"));

  TMaskObject sets(u"[a-c]*");
  EXPECT_TRUE(sets.HasWildcard());
  EXPECT_TRUE(sets.HasSet());
  EXPECT_FALSE(sets.HasSlash());
  EXPECT_TRUE(sets.Matches(u"b.doc"));
  EXPECT_TRUE(sets.Matches(u"[a-c]x"));  // through the plain form
  EXPECT_FALSE(sets.Matches(u"d.doc"));

  TMaskObject reversed(u"]x[a]*");  // "[" and "]" anywhere count
  EXPECT_TRUE(reversed.HasSet());
  EXPECT_TRUE(TMaskObject(u"/Docs/*.txt").HasSlash());

  // Unlike MatchesWideMask, an invalid set form fails the construction.
  EXPECT_THROW(TMaskObject(u"[]*"), EWideMaskException);
  EXPECT_THROW(TMaskObject(u"[]"), EWideMaskException);  // no wildcard, still compiled
}

TEST(WideMask, CraftedMaskFinishesAtOnce) {
  // With free back-tracking these take exponential time; here they take
  // milliseconds. The wait only turns a hang into a failure.
  auto run = std::async(std::launch::async, [] {
    UnicodeString mask;
    for (int i = 0; i < 29; ++i) mask += u"*a";
    mask += u"*b";
    const UnicodeString text(20000, u'a');
    TWideMask compiled(mask, true, false);
    EXPECT_FALSE(compiled.Matches(text));
    EXPECT_FALSE(MatchesWideMask(text, mask, true));
    EXPECT_TRUE(compiled.Matches(text + u"b"));
    UnicodeString sets;
    for (int i = 0; i < 29; ++i) sets += u"*[a]";
    sets += u"*[!a]";
    EXPECT_FALSE(TWideMask(sets, true, false).Matches(text));
  });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "mask hangs";
  run.get();
}

// Exhaustive search over the steps of a mask of literals, "*" and "?", the
// way the matcher is defined: every alternative of every star is tried.
bool ReferenceMatch(std::u16string_view text, std::u16string_view mask) {
  struct Tok {
    bool star;
    bool any;
    char16_t c;
  };
  std::vector<Tok> toks;
  bool star = false;
  for (char16_t c : mask) {
    if (c == u'*') {
      star = true;
    } else if (c == u'?' && star) {
      continue;
    } else {
      toks.push_back({star, c == u'?', c});
      star = false;
    }
  }
  const bool final_star = star;
  const auto same = [](char16_t a, char16_t b) {
    const auto up = [](char16_t x) { return x >= u'a' && x <= u'z' ? char16_t(x - 32) : x; };
    return up(a) == up(b);
  };
  std::function<bool(size_t, size_t)> rec = [&](size_t t, size_t k) -> bool {
    if (k == toks.size()) return final_star || t == text.size();
    const Tok& tok = toks[k];
    for (size_t p = t; p < text.size(); ++p) {
      if ((tok.any || same(tok.c, text[p])) && rec(p + 1, k + 1)) return true;
      if (!tok.star) break;
    }
    return false;
  };
  return rec(0, 0);
}

TEST(WideMask, SameResultsAsExhaustiveSearch) {
  const char16_t mask_chars[] = u"ab*?A";
  const char16_t text_chars[] = u"abAB";
  uint32_t seed = 12345;
  const auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int round = 0; round < 20000; ++round) {
    UnicodeString mask, text;
    for (uint32_t i = next(9); i > 0; --i) mask += mask_chars[next(5)];
    for (uint32_t i = next(8); i > 0; --i) text += text_chars[next(4)];
    ASSERT_EQ(TWideMask(mask, false, false).Matches(text), ReferenceMatch(text, mask))
        << "text \"" << Utf8Encode(text) << "\" mask \"" << Utf8Encode(mask) << "\"";
  }
}

TEST(WideMask, SharedBetweenThreads) {
  const TMaskObject mask(u"*[0-9].log");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&mask] {
      for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(mask.Matches(u"x" + Utf8Decode(std::to_string(i)) + u".log"));
        ASSERT_FALSE(mask.Matches(u"x.log"));
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace vantorell
