// Helpers the index package's files share with its tests: matching words
// the way the full-text index does, and the keys that order rows by time.
// Not part of the package's interface (index.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/index.h"

namespace darv::index {

// A code point in the folded form that matching compares: upper-case
// letters of Latin, Greek, Cyrillic, Armenian, Georgian and the full-width
// Latin forms become lower case; everything else stays.
char32_t FoldRune(char32_t r);

// One word matched as a case-insensitive substring, with the folding of
// FoldRune (the full-text index folds at least that much).
class Matcher {
 public:
  explicit Matcher(std::string_view word);
  // The first match at or after byte `from`: its byte range in text.
  std::optional<std::pair<size_t, size_t>> Find(std::string_view text, size_t from = 0) const;
  bool In(std::string_view text) const { return Find(text).has_value(); }

 private:
  std::u32string folded_;  // the word, folded
  size_t runes_ = 0;       // its characters
  // What the folded text is searched for: the word's bytes with ASCII
  // letters lower-cased when bytewise_, else its folded characters' UTF-8.
  std::string pattern_;
  // Every character of the word is ASCII or has no case: the text can be
  // compared byte by byte (ASCII letters folded).
  bool bytewise_ = false;
  bool hasAsciiLetter_ = false;
};

// The byte offset n characters before byte i of s (never before 0).
size_t BackRunes(std::string_view s, size_t i, size_t n);

// The characters of a word (code points).
size_t WordLength(std::string_view word);
// Words of this many characters or more are looked up in the full-text
// index; the trigram tokenizer has nothing for shorter ones.
inline constexpr size_t kIndexedWord = 3;

// Short words (under kIndexedWord characters) are looked up through the
// full-text index's vocabulary: a word occurs in a text either at the start
// of one of its trigrams or within its last two characters, which each row
// keeps folded beside it (FoldedEnd). That holds only where the index folds
// the word's characters as FoldRune does: ASCII and scripts without case
// (Han, kana, Hangul and their punctuation). Other words are read for.
bool LooksUpShort(std::string_view word);
// The word with every character folded (FoldRune).
std::string Folded(std::string_view word);
// The last n characters of text, folded.
std::string FoldedEnd(std::string_view text, size_t n);

// The word as an FTS5 string: in double quotes, a double quote doubled, so
// that FTS5 reads it as text and never as query syntax.
std::string FtsString(std::string_view word);

// What a row's fts.mark holds for its type: one character of the private
// use area (kMarkFirst plus a byte) for each of the type's first three
// bytes (a zero for each missing one), a single trigram that a search of
// the type adds to its full-text query. Two types that begin alike share
// it, and a user's text may hold it: a search keeps its test of the type.
inline constexpr char32_t kMarkFirst = 0xE000;
std::string TypeMark(std::string_view type);
// Whether a character is one that marks use: a word that holds one is
// confirmed by reading, never taken from the full-text index alone.
inline bool IsMarkRune(char32_t r) { return r >= kMarkFirst && r <= kMarkFirst + 0xFF; }

// The row key of a time "YYYY-MM-DD HH:MM:SS": its 14 digits times
// kKeySlots, so that row order is time order; the rows of one second take
// the slots after it. A time without 14 digits gives 0.
inline constexpr int64_t kKeySlots = 10000;
int64_t TimeKey(std::string_view time);
// The key range a Since/Until pair of ParseDate digits covers.
std::pair<int64_t, int64_t> KeyRange(std::string_view since, std::string_view until);

// The snippet of a hit: about `width` characters of text around the first
// match of any matcher, as Hit::Snippet describes it.
std::vector<std::string> MakeSnippet(std::string_view text, const std::vector<Matcher>& words,
                                     size_t width);

}  // namespace darv::index
