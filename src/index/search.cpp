// Searching the index: the full-text index for long words, a look-up in its
// vocabulary or a read of the texts for short ones.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "index/db.h"
#include "index/index.h"
#include "index/internal.h"

namespace darv::index {
namespace {

// A short word is first looked for in this many of the newest rows (of the
// type searched): a common word fills a page of hits there at once, and
// only a rarer one is worth a look at the vocabulary.
constexpr int64_t kProbeRows = 500;
// As many hits there make a word common.
constexpr int64_t kCommonHits = 20;
// A short word that begins more trigrams than this is read for in every row
// instead: it is common enough that most of the index would be read anyway.
constexpr int64_t kMaxLookupTerms = 400;
// Above every code point: the end of a range of terms that begin with a word.
constexpr std::string_view kPastLastRune = "\xF4\x90\x80\x80";

// A function argument's text.
std::string_view ArgText(sqlite3_value** argv, int i) {
  const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
  return t == nullptr ? std::string_view() : std::string_view(t, sqlite3_value_bytes(argv[i]));
}

// The Matcher of a function's word argument. The word is the same for every
// row of a statement, so its Matcher is kept with the statement while
// SQLite keeps it; a new one is handed over when this goes, after its last
// use (SQLite may delete it at once).
class ArgMatcher {
 public:
  ArgMatcher(sqlite3_context* ctx, sqlite3_value** argv, int i) : ctx_(ctx), i_(i) {
    m_ = static_cast<Matcher*>(sqlite3_get_auxdata(ctx, i));
    if (m_ == nullptr) {
      fresh_ = std::make_unique<Matcher>(ArgText(argv, i));
      m_ = fresh_.get();
    }
  }
  ~ArgMatcher() {
    if (fresh_) {
      sqlite3_set_auxdata(ctx_, i_, fresh_.release(),
                          [](void* p) { delete static_cast<Matcher*>(p); });
    }
  }
  ArgMatcher(const ArgMatcher&) = delete;
  ArgMatcher& operator=(const ArgMatcher&) = delete;
  const Matcher& operator*() const { return *m_; }

 private:
  sqlite3_context* ctx_;
  int i_;
  Matcher* m_;
  std::unique_ptr<Matcher> fresh_;
};

// How many times a word occurs in a text, up to a few: beyond them one more
// counts for little in the rank, and counting costs a pass over the text.
int Occurrences(const Matcher& m, std::string_view text) {
  constexpr int kEnough = 4;
  int n = 0;
  for (size_t from = 0; n < kEnough;) {
    auto at = m.Find(text, from);
    if (!at) break;
    ++n;
    from = std::max(at->second, at->first + 1);
  }
  return n;
}

}  // namespace

// darv_has(name, body, word): whether the word occurs in either text, as
// Matcher matches it.
void HasFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  bool hit;
  {
    ArgMatcher m(ctx, argv, 2);
    hit = (*m).In(ArgText(argv, 0)) || (*m).In(ArgText(argv, 1));
  }
  sqlite3_result_int(ctx, hit);
}

// darv_rank(name, body, word...): how well a row answers the words, for
// the relevance order. In the manner of BM25 without the words' rarity:
// each word's occurrences count, less and less, and a long text needs more
// of them than a short one.
void RankFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  constexpr double kK1 = 1.2, kB = 0.75, kAverageBytes = 2000;
  const std::string_view name = ArgText(argv, 0), body = ArgText(argv, 1);
  const double norm =
      kK1 * (1 - kB + kB * static_cast<double>(name.size() + body.size()) / kAverageBytes);
  double score = 0;
  for (int i = 2; i < argc; ++i) {
    ArgMatcher m(ctx, argv, i);
    const double tf = Occurrences(*m, name) + Occurrences(*m, body);
    score += tf * (kK1 + 1) / (tf + norm);
  }
  sqlite3_result_double(ctx, score);
}

namespace {

// The rows that may hold a word of kIndexedWord characters or more, as an
// FTS5 query: trigrams of it, each an FTS5 string. The index keeps no
// positions, so only a word of exactly one trigram is found exactly so
// (NeedsReading), and the rows found for a longer one are read anyway:
// every third trigram and the last, which cover each of its characters,
// narrow them about as well as all of them, and give the index a third of
// the lists to intersect.
std::string TrigramQuery(std::string_view word) {
  std::vector<size_t> starts;  // where each character begins, and the end
  for (size_t i = 0; i < word.size();) {
    starts.push_back(i);
    i += static_cast<size_t>(std::max(1, base::DecodeRune(word, i).width));
  }
  starts.push_back(word.size());
  std::set<std::string> seen;
  std::string out;
  for (size_t k = 0; k + 3 < starts.size(); ++k) {
    if (k % 3 != 0 && k + 4 != starts.size()) continue;
    std::string trigram(word.substr(starts[k], starts[k + 3] - starts[k]));
    // The index holds a NUL as a space, and FTS5 reads a query up to a NUL.
    std::replace(trigram.begin(), trigram.end(), '\0', ' ');
    if (seen.insert(trigram).second) out += (out.empty() ? "" : " AND ") + FtsString(trigram);
  }
  return out;
}

// Whether the rows that TrigramQuery finds for a word must be read to be
// sure they hold it: a word of one trigram is, unless it may be a type's
// mark.
bool NeedsReading(std::string_view word) {
  if (WordLength(word) > kIndexedWord || word.find('\0') != std::string_view::npos) return true;
  for (size_t i = 0; i < word.size();) {
    base::Rune r = base::DecodeRune(word, i);
    if (IsMarkRune(r.value)) return true;
    i += static_cast<size_t>(std::max(1, r.width));
  }
  return false;
}

}  // namespace

base::Result<Hits> Index::Search(const Query& q) {
  if (auto problem = QueryProblem(q.Terms)) return base::Fail(*problem);
  std::vector<std::string> fts_words;
  std::vector<const Term*> scanned;  // matched by reading the text
  std::vector<const Term*> wanted;   // what the relevance order weighs
  std::vector<Matcher> shown;        // what the snippet marks
  for (const Term& t : q.Terms) {
    if (!t.Exclude) {
      shown.emplace_back(t.Text);
      wanted.push_back(&t);
    }
    // Excluded words are read for in the rows the others found: that a
    // row holds an excluded word's trigrams does not mean it holds the word.
    if (t.Exclude || WordLength(t.Text) < kIndexedWord) {
      scanned.push_back(&t);
      continue;
    }
    fts_words.push_back(TrigramQuery(t.Text));
    if (NeedsReading(t.Text)) scanned.push_back(&t);
  }
  const bool use_fts = !fts_words.empty();
  // A search of one type has the full-text index give only rows of that
  // type (their mark), so that it costs what the type's rows cost, however
  // common its words are in other rows.
  const std::string mark = q.Type.empty() ? "" : " AND " + FtsString(TypeMark(q.Type));
  std::string match;
  // Without a word for the full-text index, a short word that it can look
  // up narrows the rows to read.
  const Term* lookup = nullptr;
  if (use_fts) {
    for (const auto& w : fts_words) match += (match.empty() ? "" : " AND ") + w;
    match += mark;
  } else {
    for (const Term* t : scanned) {
      if (!t->Exclude && LooksUpShort(t->Text)) {
        lookup = t;
        break;
      }
    }
  }

  // Only fragments written here enter the SQL; every user text is bound.
  // CROSS JOIN keeps the first table the outer loop: the full-text index
  // when it has words, so that it gives its matches newest first. Without
  // them, the rows of a type are walked newest first in files_type.
  std::string filter;
  if (!q.Type.empty()) filter += " AND f.type = ?4";
  for (size_t i = 0; i < scanned.size(); ++i) {
    filter += fmt::format(" AND {}darv_has(fts.name, fts.body, ?{})",
                          scanned[i]->Exclude ? "NOT " : "", 10 + i);
  }
  // The relevance order: the words' occurrences in each row found, newest
  // first among equals.
  const size_t rank_base = 10 + scanned.size();
  std::string by_rank = " ORDER BY darv_rank(fts.name, fts.body";
  for (size_t i = 0; i < wanted.size(); ++i) by_rank += fmt::format(", ?{}", rank_base + i);
  by_rank += ") DESC, fts.rowid DESC";
  const auto range = KeyRange(q.Since, q.Until);
  const int64_t lo = range.first;
  const int64_t hi = range.second;
  // Binds what every form of the statement shares; the forms below add
  // ?1 and ?7 to ?9, or narrow ?2, as they need.
  auto bind = [&](sqlite3_stmt* s) {
    sqlite3_bind_int64(s, 2, lo);
    sqlite3_bind_int64(s, 3, hi);
    if (!q.Type.empty()) BindText(s, 4, q.Type);
    for (size_t i = 0; i < scanned.size(); ++i)
      BindText(s, static_cast<int>(10 + i), scanned[i]->Text);
    for (size_t i = 0; q.ByRank && i < wanted.size(); ++i)
      BindText(s, static_cast<int>(rank_base + i), wanted[i]->Text);
  };
  auto run = [&](const std::string& from, const std::string& where, const std::string& order,
                 const auto& bind_more, bool count, int64_t limit,
                 int64_t offset) -> base::Result<Hits> {
    Hits hits;
    auto s = db_->Prepare("SELECT f.path, f.time, f.type, fts.name, fts.body" + from + where +
                          order + " LIMIT ?5 OFFSET ?6");
    if (!s) return base::Fail(s.error());
    bind(s->get());
    bind_more(s->get());
    sqlite3_bind_int64(s->get(), 5, limit > 0 ? limit : -1);
    sqlite3_bind_int64(s->get(), 6, offset);
    int rc;
    while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
      Hit h{Column(s->get(), 0), Column(s->get(), 1), Column(s->get(), 2), {}};
      std::string name = Column(s->get(), 3);
      std::string body = Column(s->get(), 4);
      h.Snippet = MakeSnippet(body.empty() ? name : body, shown, q.SnippetChars);
      hits.Items.push_back(std::move(h));
    }
    if (rc != SQLITE_DONE) return base::Fail(db_->Err("search"));
    if (count) {
      auto c = db_->Prepare("SELECT count(*)" + from + where);
      if (!c) return base::Fail(c.error());
      bind(c->get());
      bind_more(c->get());
      if (sqlite3_step(c->get()) != SQLITE_ROW) return base::Fail(db_->Err("search"));
      hits.Total = sqlite3_column_int64(c->get(), 0);
    }
    return hits;
  };
  auto none = [](sqlite3_stmt*) {};
  const int64_t offset = std::max<int64_t>(q.Offset, 0);

  std::lock_guard lock(mu_);
  if (use_fts) {
    return run(
        " FROM fts CROSS JOIN files f ON f.id = fts.rowid",
        " WHERE fts MATCH ?1 AND fts.rowid BETWEEN ?2 AND ?3" + filter,
        q.ByRank ? by_rank : " ORDER BY fts.rowid DESC",
        [&](sqlite3_stmt* s) { BindText(s, 1, match); }, q.CountTotal, q.Limit, offset);
  }
  const std::string scan_from = " FROM files f CROSS JOIN fts ON fts.rowid = f.id";
  const std::string scan_where = " WHERE f.id BETWEEN ?2 AND ?3" + filter;
  const std::string newest = " ORDER BY f.id DESC";
  if (lookup != nullptr) {
    // The newest rows first: enough hits there are the answer, and a word
    // that is common there is read for everywhere (looking up its many
    // trigrams would read much of the index).
    auto floor = db_->Prepare(std::string("SELECT id FROM files WHERE id BETWEEN ?1 AND ?2") +
                              (q.Type.empty() ? "" : " AND type = ?4") +
                              " ORDER BY id DESC LIMIT 1 OFFSET ?3");
    if (!floor) return base::Fail(floor.error());
    sqlite3_bind_int64(floor->get(), 1, lo);
    sqlite3_bind_int64(floor->get(), 2, hi);
    sqlite3_bind_int64(floor->get(), 3, kProbeRows);
    if (!q.Type.empty()) BindText(floor->get(), 4, q.Type);
    int rc = sqlite3_step(floor->get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return base::Fail(db_->Err("search"));
    // No such row: the range is small, and reading it all is cheap.
    if (rc == SQLITE_DONE) {
      return run(scan_from, scan_where, newest, none, q.CountTotal, q.Limit, offset);
    }
    const int64_t above = sqlite3_column_int64(floor->get(), 0);
    const int64_t wanted = q.Limit > 0 ? offset + q.Limit : 0;
    // The window's floor is the lower end of the key range (a bound that
    // ends the walk, where a further condition would only filter it).
    auto probe = run(
        scan_from, scan_where, newest,
        [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 2, above + 1); }, false,
        std::max(wanted, kCommonHits), 0);
    if (!probe) return probe;
    const auto found = static_cast<int64_t>(probe->Items.size());
    if (wanted > 0 && found >= wanted && !q.CountTotal) {
      probe->Items.erase(probe->Items.begin(), probe->Items.begin() + offset);
      probe->Items.resize(static_cast<size_t>(q.Limit));
      return probe;
    }
    if (found >= kCommonHits) {
      return run(scan_from, scan_where, newest, none, q.CountTotal, q.Limit, offset);
    }
    // The trigrams that begin with the word.
    const std::string word = Folded(lookup->Text);
    const std::string past = word + std::string(kPastLastRune);
    auto terms = db_->Prepare("SELECT term FROM vocab WHERE term >= ?1 AND term < ?2 LIMIT ?3");
    if (!terms) return base::Fail(terms.error());
    BindText(terms->get(), 1, word);
    BindText(terms->get(), 2, past);
    sqlite3_bind_int64(terms->get(), 3, kMaxLookupTerms + 1);
    std::string any;
    int64_t n = 0;
    while ((rc = sqlite3_step(terms->get())) == SQLITE_ROW) {
      const std::string term = Column(terms->get(), 0);
      // FTS5 reads its query up to a NUL: such a term is read for instead.
      if (term.find('\0') != std::string::npos) {
        n = kMaxLookupTerms + 1;
        break;
      }
      any += (any.empty() ? "" : " OR ") + FtsString(term);
      ++n;
    }
    if (rc != SQLITE_DONE) return base::Fail(db_->Err("search"));
    if (!any.empty() && !mark.empty()) any = "(" + any + ")" + mark;
    if (n <= kMaxLookupTerms) {
      // The rows that may hold the word, each read to be sure.
      std::string rows =
          "SELECT id FROM files WHERE end1 = ?8 UNION SELECT id FROM files WHERE end2 >= ?8 AND "
          "end2 < ?9";
      if (!any.empty()) rows = "SELECT rowid AS id FROM fts WHERE fts MATCH ?7 UNION " + rows;
      return run(
          " FROM (" + rows +
              ") c CROSS JOIN files f ON f.id = c.id CROSS JOIN fts ON fts.rowid = f.id",
          scan_where, newest,
          [&](sqlite3_stmt* s) {
            if (!any.empty()) BindText(s, 7, any);
            BindText(s, 8, word);
            BindText(s, 9, past);
          },
          q.CountTotal, q.Limit, offset);
    }
  }
  return run(scan_from, scan_where, newest, none, q.CountTotal, q.Limit, offset);
}

}  // namespace darv::index
