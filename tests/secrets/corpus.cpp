#include "secrets/corpus.h"

#include <fmt/format.h>

#include <random>
#include <string_view>

namespace darv::secrets_test {
namespace {

constexpr std::string_view kAlnum =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kUpperDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0234567";
constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kB64URL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}
  std::string Of(std::string_view alphabet, size_t n) {
    std::string s(n, ' ');
    std::uniform_int_distribution<size_t> d(0, alphabet.size() - 1);
    for (auto& c : s) c = alphabet[d(rng_)];
    return s;
  }
  size_t Int(size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng_); }
  template <class T>
  const T& Pick(const std::vector<T>& v) {
    return v[Int(0, v.size() - 1)];
  }
  std::string Uuid() {
    return Of(kHex, 8) + "-" + Of(kHex, 4) + "-4" + Of(kHex, 3) + "-a" + Of(kHex, 3) + "-" +
           Of(kHex, 12);
  }
  std::string Lines(std::string_view alphabet, size_t lines, size_t width) {
    std::string s;
    for (size_t i = 0; i < lines; ++i) s += Of(alphabet, width) + "\n";
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

Sample Secret(std::string text, std::vector<std::string> kinds, std::vector<std::string> secrets) {
  return {std::move(text), std::move(kinds), std::move(secrets)};
}

}  // namespace

std::vector<Sample> SecretSamples() {
  Gen g(29);
  std::vector<Sample> s;
  // Private key blocks, whole or cut short.
  for (const char* label : {"RSA PRIVATE KEY", "OPENSSH PRIVATE KEY", "EC PRIVATE KEY",
                            "PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "DSA PRIVATE KEY"}) {
    std::string block = fmt::format("-----BEGIN {}-----\n{}{}==\n-----END {}-----", label,
                                    g.Lines(kB64, 12, 64), g.Of(kB64, 30), label);
    s.push_back(Secret(fmt::format("here is the deploy key:\n\n{}\n\nthanks", block),
                       {"private key"}, {block}));
  }
  {
    std::string block = "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\n" + g.Lines(kB64, 10, 64) + "=" +
                        g.Of(kB64, 4) + "\n-----END PGP PRIVATE KEY BLOCK-----";
    s.push_back(Secret(block + "\n", {"private key"}, {block}));
    std::string cut = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + g.Lines(kB64, 5, 70);
    s.push_back(Secret("cat ~/.ssh/id_ed25519\n" + cut, {"private key"}, {cut}));
    std::string putty =
        "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: me\n"
        "Public-Lines: 2\n" +
        g.Lines(kB64, 2, 64) + "Private-Lines: 1\n" + g.Lines(kB64, 1, 44) +
        "Private-MAC: " + g.Of(kHex, 64);
    s.push_back(Secret(putty, {"private key"}, {putty}));
  }
  // Fixed-prefix tokens, each in a few settings.
  struct Token {
    std::string kind;
    std::string value;
  };
  std::vector<Token> tokens;
  for (const char* p : {"AKIA", "ASIA"}) {
    tokens.push_back({"AWS access key", p + g.Of(kUpperDigits, 16)});
  }
  for (const char* p : {"ghp_", "gho_", "ghs_", "ghu_"}) {
    tokens.push_back({"GitHub token", p + g.Of(kAlnum, 36)});
  }
  tokens.push_back({"GitHub token", "github_pat_" + g.Of(kAlnum, 22) + "_" + g.Of(kAlnum, 59)});
  tokens.push_back({"GitLab token", "glpat-" + g.Of(kAlnum, 20)});
  tokens.push_back({"GitLab token", "glrt-" + g.Of(kAlnum, 20)});
  tokens.push_back({"Slack token", "xoxb-" + std::to_string(g.Int(1e10, 9e10)) + "-" +
                                       std::to_string(g.Int(1e12, 9e12)) + "-" + g.Of(kAlnum, 24)});
  tokens.push_back(
      {"Slack token", "xoxp-" + std::to_string(g.Int(1e10, 9e10)) + "-" + g.Of(kAlnum, 32)});
  tokens.push_back({"Slack webhook", "https://hooks.slack.com/services/T" + g.Of(kUpperDigits, 8) +
                                         "/B" + g.Of(kUpperDigits, 10) + "/" + g.Of(kAlnum, 24)});
  tokens.push_back({"Stripe key", "sk_live_" + g.Of(kAlnum, 24)});
  tokens.push_back({"Stripe key", "rk_test_" + g.Of(kAlnum, 99)});
  tokens.push_back({"Stripe key", "whsec_" + g.Of(kAlnum, 32)});
  tokens.push_back({"Google API key", "AIza" + g.Of(kB64URL, 35)});
  tokens.push_back({"Google API key", "AIzaSy" + g.Of(kAlnum, 32) + "-"});
  tokens.push_back({"Google OAuth secret", "GOCSPX-" + g.Of(kB64URL, 28)});
  tokens.push_back({"npm token", "npm_" + g.Of(kAlnum, 36)});
  tokens.push_back({"PyPI token", "pypi-AgEIcHlwaS5vcmc" + g.Of(kB64URL, 70)});
  tokens.push_back({"OpenAI key", "sk-proj-" + g.Of(kB64URL, 74) + "T3BlbkFJ" + g.Of(kB64URL, 74)});
  tokens.push_back({"OpenAI key", "sk-" + g.Of(kAlnum, 20) + "T3BlbkFJ" + g.Of(kAlnum, 20)});
  tokens.push_back({"Anthropic key", "sk-ant-api03-" + g.Of(kB64URL, 93) + "AA"});
  tokens.push_back(
      {"Hugging Face token", "hf_" + g.Of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ", 34)});
  tokens.push_back({"SendGrid key", "SG." + g.Of(kB64URL, 22) + "." + g.Of(kB64URL, 43)});
  tokens.push_back({"DigitalOcean token", "dop_v1_" + g.Of(kHex, 64)});
  tokens.push_back({"Shopify token", "shpat_" + g.Of(kHex, 32)});
  tokens.push_back(
      {"Telegram bot token", std::to_string(g.Int(1e8, 9e8)) + ":AA" + g.Of(kB64URL, 33)});
  const std::vector<std::string> settings = {
      "{}",
      "token: {}\n",
      "export API_TOKEN=\"{}\"\n",
      "Can you check why the deploy fails? I used {} in the workflow.",
      "curl -H 'X-Key: {}' https://api.example.com/v1/me",
      "{{\"name\": \"ci\", \"credential\": \"{}\", \"scopes\": [\"repo\"]}}",
  };
  for (const auto& t : tokens) {
    for (size_t i = 0; i < 3; ++i) {
      std::string text = fmt::format(fmt::runtime(g.Pick(settings)), t.value);
      s.push_back(Secret(text, {t.kind}, {t.value}));
    }
  }
  // A token as a git remote's password.
  {
    std::string tok = "ghp_" + g.Of(kAlnum, 36);
    s.push_back(Secret("git remote set-url origin https://" + tok + "@github.com/acme/app.git",
                       {"GitHub token"}, {tok}));
  }
  // JSON web tokens.
  for (int i = 0; i < 4; ++i) {
    std::string jwt =
        "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJ" + g.Of(kB64URL, 60) + "." + g.Of(kB64URL, 43);
    s.push_back(Secret(i % 2 ? "Authorization: Bearer " + jwt : "the session cookie was " + jwt,
                       {i % 2 ? "JSON web token" : "JSON web token"}, {jwt}));
  }
  // Authorization headers with opaque tokens.
  {
    std::string tok = g.Of(kAlnum, 40);
    s.push_back(Secret("curl -H \"Authorization: Bearer " + tok + "\" https://api.internal/v2/jobs",
                       {"authorization header"}, {tok}));
    std::string basic = g.Of(kB64, 28) + "==";
    s.push_back(Secret("GET / HTTP/1.1\r\nHost: nas\r\nAuthorization: Basic " + basic + "\r\n\r\n",
                       {"authorization header"}, {basic}));
  }
  // Passwords in URLs.
  s.push_back(Secret("DATABASE_URL=postgres://app:Xk92-pLm@db.internal:5432/app\n",
                     {"password in URL"}, {"Xk92-pLm"}));
  s.push_back(Secret("mongo mongodb://root:hunter2hunter2@10.0.0.5:27017/admin",
                     {"password in URL"}, {"hunter2hunter2"}));
  s.push_back(Secret("redis://default:a8Fq0zLw9@cache:6379/0", {"password in URL"}, {"a8Fq0zLw9"}));
  // Assignments.
  struct Assign {
    std::string text, kind, secret;
  };
  const std::vector<Assign> assigns = {
      {"DB_PASSWORD=Tr0ub4dor-3x\nDB_USER=app\n", "password", "Tr0ub4dor-3x"},
      {"password = \"correct horse battery staple\"\n", "password", "correct horse battery staple"},
      {"mysql:\n  host: db\n  password: 'S3cr3t!pass'\n", "password", "S3cr3t!pass"},
      {"{\"username\": \"admin\", \"password\": \"Adm1n#2024\"}", "password", "Adm1n#2024"},
      {"smtp_pass: Kj7wq2Lz", "password", "Kj7wq2Lz"},
      {"./deploy --password=Pa55w0rd.x --host prod", "password", "Pa55w0rd.x"},
      {"PGPASSWORD=k2mZ8vQ psql -h db -U app", "password", "k2mZ8vQ"},
      {"wifi passphrase: blue-otter-42-lantern", "password", "blue-otter-42-lantern"},
      {"client_secret = \"" + g.Of(kAlnum, 32) + "\"", "secret", ""},
      {"SECRET_KEY = 'django-insecure-" + g.Of(kAlnum, 40) + "'", "secret", ""},
      {"AWS_SECRET_ACCESS_KEY=" + g.Of(kB64, 40), "secret", ""},
      {"api_key: " + g.Of(kHex, 32), "key", ""},
      {"\"apiKey\": \"" + g.Of(kAlnum, 30) + "\",", "key", ""},
      {"auth_token=" + g.Of(kHex, 40), "token", ""},
      {"config.access_token = '" + g.Of(kAlnum, 28) + "'", "token", ""},
      {"https://api.example.com/v1/export?format=csv&access_token=" + g.Of(kAlnum, 32), "token",
       ""},
      {"$password = 'Winter2024!';", "password", "Winter2024!"},
      {"Password: 7hGq9-Lp2z", "password", "7hGq9-Lp2z"},
      {"admin pwd=Qw3rty99 (change it!)", "password", "Qw3rty99"},
      {"PRIVATE_KEY = \"" + g.Of(kHex, 64) + "\"", "key", ""},
  };
  for (const auto& a : assigns) {
    std::vector<std::string> secrets;
    if (!a.secret.empty()) secrets.push_back(a.secret);
    s.push_back(Secret(a.text, {a.kind}, secrets));
  }
  // Several kinds in one text.
  {
    std::string aws = "AKIA" + g.Of(kUpperDigits, 16);
    std::string key = g.Of(kB64, 40);
    s.push_back(Secret("[default]\naws_access_key_id = " + aws +
                           "\naws_secret_access_key = " + key + "\nregion = eu-west-1\n",
                       {"AWS access key", "secret"}, {aws, key}));
  }
  return s;
}

std::vector<Sample> OrdinarySamples() {
  Gen g(4);
  std::vector<Sample> s;
  auto add = [&](std::string text) { s.push_back({std::move(text), {}, {}}); };

  // Version control.
  for (int i = 0; i < 40; ++i) {
    add(
        fmt::format("commit {}\nAuthor: Ana Lima <ana@example.org>\nDate:   Tue Mar 4 "
                    "10:{:02}:11 2025 +0100\n\n    index: fold capitals as the search does\n",
                    g.Of(kHex, 40), i));
    add(fmt::format("{} ssh: a batch runs under /bin/sh\n{} base: tasks announce after unlock\n",
                    g.Of(kHex, 7), g.Of(kHex, 7)));
  }
  // Logs with ids, UUIDs, durations, tokens counted and refused.
  const std::vector<std::string> logs = {
      "2025-03-04T10:22:31.120Z INFO request {} GET /api/v1/orders/{} 200 in {}ms",
      "2025/03/04 10:22:31 [INFO] Synced & Archived (text): ~/darv_archive/2025/03/04/"
      "102231_{}.md ({} bytes, {})",
      "Mar  4 10:22:31 nas sshd[{}]: Accepted publickey for darv from 10.0.0.{} port 51234 "
      "ssh2: ED25519 SHA256:{}",
      "WARN auth: token expired for session {} (user {}), refreshing in {}s",
      "ERROR payment {} declined: card_declined (attempt {} of {})",
      "DEBUG cache miss key=user:{}:profile ttl={} shard={}",
      "INFO model call used {} prompt tokens and {} completion tokens ({})",
      "k8s: pod api-{}-{} restarted {} times (OOMKilled)",
  };
  for (int i = 0; i < 80; ++i) {
    std::string line = g.Pick(logs);
    add(fmt::format(fmt::runtime(line), g.Uuid(), g.Int(1000, 99999), g.Int(1, 999)));
  }
  // Checksums and digests.
  for (int i = 0; i < 30; ++i) {
    add(fmt::format("{}  darv_0.{}.0_amd64.deb\n{}  darv_0.{}.0.tar.gz\n", g.Of(kHex, 64), i,
                    g.Of(kHex, 64), i));
    add(fmt::format("md5: {}\nsha1: {}\nimage: registry.local/darv@sha256:{}\n", g.Of(kHex, 32),
                    g.Of(kHex, 40), g.Of(kHex, 64)));
    add(fmt::format("\"integrity\": \"sha512-{}==\"", g.Of(kB64, 86)));
  }
  // URLs with ids.
  const std::vector<std::string> urls = {
      "https://github.com/acme/darv/pull/{}#discussion_r{}",
      "https://www.youtube.com/watch?v={}&t={}s",
      "https://docs.google.com/document/d/{}/edit?usp=sharing&ts={}",
      "https://shop.example.com/api/v2/orders/{}?page={}&sort=desc",
      "https://drive.google.com/file/d/{}/view?usp={}",
      "https://s3.eu-west-1.amazonaws.com/acme-builds/{}/artifact-{}.zip",
      "https://jira.example.com/browse/DARV-{}?focusedCommentId={}",
      "https://user@git.example.com/{}/repo-{}.git",
  };
  for (int i = 0; i < 48; ++i) {
    std::string u = g.Pick(urls);
    std::string id = i % 3 == 0 ? g.Uuid() : i % 3 == 1 ? g.Of(kB64URL, 11) : g.Of(kB64URL, 44);
    add(fmt::format(fmt::runtime(u), id, g.Int(1, 99999)));
  }
  // Base64 image data in code.
  for (int i = 0; i < 20; ++i) {
    add(
        fmt::format("const logo = \"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAA{}\";\n"
                    "img.src = logo;",
                    g.Of(kB64, g.Int(200, 3000))));
    add(fmt::format(".icon {{ background: url(data:image/svg+xml;base64,PHN2Zy{}=); }}",
                    g.Of(kB64, g.Int(100, 800))));
  }
  // Public keys and certificates.
  for (int i = 0; i < 10; ++i) {
    add("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI" + g.Of(kB64, 43) + " ana@laptop");
    add("-----BEGIN CERTIFICATE-----\n" + g.Lines(kB64, 8, 64) + "-----END CERTIFICATE-----\n");
    add("-----BEGIN PUBLIC KEY-----\n" + g.Lines(kB64, 4, 64) + "-----END PUBLIC KEY-----\n");
  }
  // Code that handles secrets without holding any.
  const std::vector<std::string> code = {
      "def login(username: str, password: str) -> Token:\n"
      "    if not password:\n        raise ValueError(\"password required\")\n"
      "    return auth.check(username, password)\n",
      "password = getpass.getpass(\"Password: \")\nhashed = bcrypt.hashpw(password, salt)\n",
      "token = request.headers.get(\"Authorization\", \"\").removeprefix(\"Bearer \")\n",
      "const [token, setToken] = useState(null);\nconst apiKey = process.env.API_KEY;\n",
      "token := os.Getenv(\"GITHUB_TOKEN\")\nif token == \"\" {\n\treturn errNoToken\n}\n",
      "secret = os.environ[\"SECRET_KEY\"]\napi_key = settings.API_KEY\n",
      "interface Credentials {\n  username: string;\n  password: string;\n  token?: string;\n}\n",
      "def refresh(token: Optional[str] = None, max_tokens: int = 256):\n    ...\n",
      "password_hash = hash_password(password)\nPASSWORD_MIN_LENGTH = 12\n",
      "SELECT id, token_hash FROM sessions WHERE token = $1 AND expires_at > now();",
      "if (password != confirm) { errors.password = t('mismatch'); }",
      "private String password;\npublic void setPassword(String password) { this.password = "
      "password; }\n",
      "export GITHUB_TOKEN=$(gh auth token)\ncurl -H \"Authorization: Bearer $GITHUB_TOKEN\" "
      "https://api.github.com/user\n",
      "kubectl create secret generic db --from-literal=password=\"$DB_PASSWORD\"\n",
      "env:\n  - name: DB_PASSWORD\n    valueFrom:\n      secretKeyRef:\n        name: db\n"
      "        key: password\n",
      "database:\n  host: localhost\n  port: 5432\n  password: ${DB_PASSWORD}\n",
      "API_KEY=\nSECRET_KEY=changeme\nDEBUG=true\n",
      "\"access_token\": \"<ACCESS_TOKEN>\",\n\"token_type\": \"Bearer\",\n\"expires_in\": 3600",
      "for (const token of tokenizer.tokenize(text)) count += token.length;\n",
      "Rotate your API key every 90 days. The token expires after one hour; a password must "
      "have 12 characters.",
      "Secret: the sauce is patience.\nPassword: see the team wiki.\n",
      "<input type=\"password\" name=\"password\" autocomplete=\"current-password\">",
      "fn verify(password: &str, hash: &PasswordHash) -> bool {\n    "
      "Argon2::default().verify_password(password.as_bytes(), hash).is_ok()\n}\n",
      "stripe.PublishableKey = \"pk_live_" + std::string("51H8c2LKzQ3vYpXw9aBcDeFgHiJk") + "\"\n",
      "# risk-management-framework-2025-draft-revision-final-really\n",
      "arn:aws:iam::123456789012:role/darv-archive\narn:aws:s3:::acme-builds/*\n",
      "POSTGRES_USER: app\nPOSTGRES_PASSWORD: example\nPOSTGRES_DB: app\n",
      "log.info(\"token refreshed\", extra={\"user\": user_id, \"expires\": exp})\n",
      "assert resp.json()[\"token\"] is not None\n",
      "password=\"\"\ntoken=''\n",
      "[client]\nuser = backup\npassword = ********\n",
      "mongodb://localhost:27017/app\npostgres://app@db:5432/app\n",
      "$ ls -la ~/.ssh\n-rw------- 1 ana ana  411 id_ed25519\n-rw-r--r-- 1 ana ana   97 "
      "id_ed25519.pub\n",
  };
  for (const auto& c : code) add(c);
  // Configuration files without secrets.
  for (int i = 0; i < 20; ++i) {
    add(
        fmt::format("server {{\n  listen {};\n  server_name nas.local;\n  location / {{\n"
                    "    proxy_pass http://127.0.0.1:{};\n  }}\n}}\n",
                    g.Int(1024, 65000), g.Int(1024, 65000)));
    add(
        fmt::format("[Unit]\nDescription=darv\n\n[Service]\nExecStart=/usr/bin/darv --daemon\n"
                    "Restart=on-failure\nRestartSec={}\n",
                    g.Int(1, 30)));
    add(fmt::format(
        "{{\"ssh\": {{\"host\": \"nas.local\", \"port\": \"{}\", \"user\": \"ana\", "
        "\"key_path\": \"~/.ssh/id_ed25519\"}}, \"clipboard\": {{\"min_length\": {}}}}}",
        g.Int(22, 2222), g.Int(1, 200)));
  }
  // Prose and notes in several scripts.
  for (int i = 0; i < 20; ++i) {
    add(fmt::format("会议纪要 {}: 讨论了归档的搜索功能，下周发布 0.{}。", i, i));
    add(fmt::format("Reminder: call the plumber at {} on Tuesday, order #{}.",
                    g.Int(1000000, 9999999), g.Int(10000, 99999)));
  }
  return s;
}

std::string TypicalText(size_t bytes) {
  auto samples = OrdinarySamples();
  std::string out;
  for (size_t i = 0; out.size() < bytes; i = (i * 7 + 3) % samples.size()) {
    out += samples[i].text;
    out += '\n';
  }
  out.resize(bytes);
  return out;
}

}  // namespace darv::secrets_test
