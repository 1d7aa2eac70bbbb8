#include "secrets/secrets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

#include "secrets/corpus.h"

namespace darv::secrets {
namespace {

using secrets_test::Sample;

std::set<std::string> KindsOf(const Scan& scan) {
  return std::set<std::string>(scan.kinds.begin(), scan.kinds.end());
}

// The whole corpus in one table: every secret text is found with its kinds
// and redacted without a trace of the secret, every ordinary text passes
// byte for byte. Precision and recall are counted per text and printed.
TEST(SecretCorpus, FindsSecretsAndLeavesOrdinaryTextsAlone) {
  const auto secret = secrets_test::SecretSamples();
  const auto ordinary = secrets_test::OrdinarySamples();
  ASSERT_GE(ordinary.size(), 300u);

  size_t tp = 0, fn = 0, fp = 0, tn = 0;
  for (const Sample& s : secret) {
    Scan scan = Check(s.text, Mode::kRedact);
    if (!scan.found()) {
      ++fn;
      ADD_FAILURE() << "missed: " << s.text;
      continue;
    }
    ++tp;
    EXPECT_EQ(KindsOf(scan), std::set<std::string>(s.kinds.begin(), s.kinds.end())) << s.text;
    for (const auto& bytes : s.secrets) {
      EXPECT_EQ(scan.text.find(bytes), std::string::npos) << "left in: " << scan.text;
    }
    for (const auto& kind : s.kinds) {
      EXPECT_NE(scan.text.find("[redacted: " + kind + "]"), std::string::npos) << scan.text;
    }
  }
  for (const Sample& s : ordinary) {
    Scan scan = Check(s.text, Mode::kRedact);
    if (scan.found()) {
      ++fp;
      ADD_FAILURE() << "flagged as " << KindList(scan.kinds) << ": " << scan.text;
    } else {
      ++tn;
      EXPECT_EQ(scan.text, s.text);
    }
  }
  const double precision = tp + fp == 0 ? 1.0 : double(tp) / double(tp + fp);
  const double recall = tp + fn == 0 ? 1.0 : double(tp) / double(tp + fn);
  std::printf("secret corpus: %zu secret texts, %zu ordinary texts; precision %.3f, recall %.3f\n",
              secret.size(), ordinary.size(), precision, recall);
  ::testing::Test::RecordProperty("precision", std::to_string(precision));
  ::testing::Test::RecordProperty("recall", std::to_string(recall));
}

// What the modes do with one text that holds two secrets, and the shapes of
// the redaction itself.
TEST(SecretCheck, ModesAndRedaction) {
  const std::string text =
      "deploy with GITHUB_TOKEN=ghp_0123456789abcdefghijABCDEFGHIJ012345 and\n"
      "password: 'hunter2hunter2'\n";
  Scan redact = Check(text, Mode::kRedact);
  EXPECT_EQ(redact.text,
            "deploy with GITHUB_TOKEN=[redacted: GitHub token] and\n"
            "password: '[redacted: password]'\n");
  EXPECT_EQ(KindList(redact.kinds), "GitHub token, password");

  Scan skip = Check(text, Mode::kSkip);
  EXPECT_EQ(skip.text, text);
  EXPECT_EQ(KindList(skip.kinds), "GitHub token, password");

  Scan off = Check(text, Mode::kOff);
  EXPECT_EQ(off.text, text);
  EXPECT_FALSE(off.found());
}

TEST(SecretCheck, BlocksAndEdges) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"key block ends at its END line",
       "a\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\nb",
       "a\n[redacted: private key]\nb"},
      {"key block without END runs to the end", "x -----BEGIN PRIVATE KEY-----\nMIIE\nabc",
       "x [redacted: private key]"},
      {"two keys, each on its own",
       "-----BEGIN EC PRIVATE KEY-----\nA\n-----END EC PRIVATE KEY-----\n--\n"
       "-----BEGIN EC PRIVATE KEY-----\nB\n-----END EC PRIVATE KEY-----",
       "[redacted: private key]\n--\n[redacted: private key]"},
      {"token at the very start and end", "AKIAABCDEFGHIJKLMNOP", "[redacted: AWS access key]"},
      {"token inside a longer word is none", "xAKIAABCDEFGHIJKLMNOPQ", "xAKIAABCDEFGHIJKLMNOPQ"},
      {"password in a URL keeps the rest", "see https://ana:pa55-w0rd@nas.local/share",
       "see https://ana:[redacted: password in URL]@nas.local/share"},
      {"an empty text", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Check(c.text, Mode::kRedact).text, c.want) << c.name;
  }
}

TEST(SecretCheck, ParseMode) {
  EXPECT_EQ(ParseMode("redact"), Mode::kRedact);
  EXPECT_EQ(ParseMode("Skip"), Mode::kSkip);
  EXPECT_EQ(ParseMode("off"), Mode::kOff);
  EXPECT_EQ(ParseMode(""), std::nullopt);
  EXPECT_EQ(ParseMode("on"), std::nullopt);
  EXPECT_EQ(ModeName(Mode::kSkip), "skip");
}

}  // namespace
}  // namespace darv::secrets
