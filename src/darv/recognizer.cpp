// The daemon's text recognition: archived images queued in the state
// directory and recognised one at a time by a helper process at idle
// priority; and that helper ("darv --recognize").
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <sstream>

#include "base/files.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/path.h"
#include "darv/commands.h"
#include "darv/daemon_internal.h"

extern char** environ;

namespace darv::app {
namespace {

constexpr std::string_view kSuffix = ".ocr";
// An image larger than this is not copied into the queue (nor recognised).
constexpr size_t kMaxImage = 64 << 20;
// The longest answer the helper gives (a recognised text is far shorter).
constexpr size_t kMaxAnswer = 16 << 20;

// Queue files are named by a number that grows with each image, so that
// their names sort in the order they came: the time in microseconds at
// the first one, then one more each time; then "_" and the image's content
// hash when the caller knew it (so that it is not computed again).
std::string QueueName(uint64_t seq, std::string_view hash) {
  return hash.empty() ? fmt::format("{:020}{}", seq, kSuffix)
                      : fmt::format("{:020}_{}{}", seq, hash, kSuffix);
}

// The content hash a queue file's name carries; "" when it has none.
std::string_view HashInName(std::string_view name) {
  name.remove_suffix(kSuffix.size());
  const size_t sep = name.find('_');
  if (sep == std::string_view::npos || name.size() - sep - 1 != 32) return {};
  return name.substr(sep + 1);
}

uint64_t NowMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The image in a queue file: what follows its first line.
std::optional<std::string_view> QueuedImage(std::string_view data) {
  size_t nl = data.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  return data.substr(nl + 1);
}

// Reads exactly n bytes; false at the end of input or on an error.
bool ReadFull(int fd, char* out, size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

Recognizer::Recognizer(std::string queue_dir, std::vector<std::string> languages, bool idle,
                       IndexHook& index, std::chrono::milliseconds linger)
    : dir_(std::move(queue_dir)),
      languages_(std::move(languages)),
      idle_(idle),
      index_(index),
      linger_(linger) {}

Recognizer::~Recognizer() { stopHelper(); }

void Recognizer::Enqueue(const std::string& path, std::string_view image, std::string_view hash) {
  if (image.size() > kMaxImage || path.find('\n') != std::string::npos) return;
  if (hash.size() != 32 || hash.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    hash = {};
  }
  std::string name;
  {
    std::lock_guard lock(mu_);
    seq_ = std::max(seq_ + 1, NowMicros());
    name = QueueName(seq_, hash);
  }
  std::string data = path + "\n";
  data.append(image);
  // Written under a hidden name and renamed: the task never reads half a file.
  const std::string file = base::JoinPath({dir_, name});
  const std::string part = base::JoinPath({dir_, "." + name});
  auto st = base::MakeDirs(dir_, 0700);
  if (st) st = base::WriteWholeFile(part, data, 0600);
  if (st && ::rename(part.c_str(), file.c_str()) != 0) {
    st = base::Fail(base::PathError("rename", part, errno));
  }
  if (!st) {
    ::unlink(part.c_str());
    base::Logf("[WARN] Image not queued for text recognition ({}): {}", path, st.error());
    return;
  }
  {
    std::lock_guard lock(mu_);
    wanted_ = true;
  }
  wake_.notify_all();
}

std::string Recognizer::nextLocked() {
  std::string oldest;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return oldest;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with('.') || !name.ends_with(kSuffix)) continue;
    if (oldest.empty() || name < oldest) oldest = name;
  }
  ::closedir(d);
  return oldest;
}

base::Status Recognizer::startHelper() {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "pipe"));
  base::UniqueFd in_r(in[0]), in_w(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "pipe"));
  base::UniqueFd out_r(out[0]), out_w(out[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_r.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), STDOUT_FILENO);
  // What the libraries print (libpng on a damaged image) stays out of the
  // daemon's log: every failure comes back as an answer.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The daemon blocks its stop signals in every thread; the helper takes
  // them as any process does.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::string langs;
  for (const std::string& l : languages_) langs += (langs.empty() ? "" : "+") + l;
  std::string arg0 = "darv", arg1 = "--recognize", arg3 = "--idle";
  char* argv[] = {arg0.data(), arg1.data(), langs.data(), idle_ ? arg3.data() : nullptr, nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(base::Error::FromErrno(rc, "cannot start the helper"));
  helper_ = pid;
  toHelper_ = std::move(in_w);
  fromHelper_ = std::move(out_r);
  std::lock_guard lock(mu_);
  running_ = pid;
  if (holds_ > 0) ::kill(pid, SIGSTOP);
  return {};
}

void Recognizer::stopHelper() {
  if (helper_ < 0) return;
  {
    std::lock_guard lock(mu_);
    running_ = -1;
  }
  toHelper_.reset();  // its input ends: it ends, once it runs again
  fromHelper_.reset();
  ::kill(helper_, SIGCONT);
  int status = 0;
  while (::waitpid(helper_, &status, 0) < 0 && errno == EINTR) {
  }
  helper_ = -1;
}

base::Result<std::string> Recognizer::ask(const std::string& file, std::stop_token stop,
                                          bool& broken) {
  if (helper_ < 0) {
    if (auto st = startHelper(); !st) {
      broken = true;
      return base::Fail(st.error());
    }
  }
  // A stop ends the helper, and so the wait for its answer.
  const pid_t pid = helper_;
  std::stop_callback end(stop, [pid] {
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);  // a held helper takes its signal once it runs
  });
  const std::string line = file + "\n";
  if (auto st = base::WriteAllFd(toHelper_.get(), line); !st) {
    stopHelper();
    return base::Fail("the helper ended");
  }
  std::string head;
  char c = 0;
  while (head.size() < 24 && ReadFull(fromHelper_.get(), &c, 1) && c != '\n') head += c;
  const bool failed = head.starts_with('-') || head.starts_with('!');
  broken = head.starts_with('!');
  size_t n = 0;
  const char* digits = head.data() + (failed ? 1 : 0);
  auto [end_digits, ec] = std::from_chars(digits, head.data() + head.size(), n);
  if (c != '\n' || ec != std::errc() || end_digits != head.data() + head.size() || n > kMaxAnswer) {
    stopHelper();
    return base::Fail("the helper ended");
  }
  std::string body(n, '\0');
  if (!ReadFull(fromHelper_.get(), body.data(), n)) {
    stopHelper();
    return base::Fail("the helper ended");
  }
  if (broken) stopHelper();
  if (failed) return base::Fail(std::move(body));
  return body;
}

bool Recognizer::recognizeOne(const std::string& name, std::stop_token stop) {
  const std::string file = base::JoinPath({dir_, name});
  auto data = base::ReadWholeFile(file, kMaxImage + 4096);
  auto image = data ? QueuedImage(*data) : std::nullopt;
  if (!image) {
    // Unreadable or not one of ours: it would come first for ever.
    ::unlink(file.c_str());
    return true;
  }
  const std::string path = data->substr(0, data->find('\n'));
  std::string hash(HashInName(name));
  if (hash.empty()) hash = base::Md5Hex(*image);
  std::optional<std::string> text = index_.Recognized(hash);
  if (!text) {
    bool broken = false;
    auto got = ask(file, stop, broken);
    if (stop.stop_requested()) return true;  // the file stays for the next run
    if (broken) {
      base::Logf("[WARN] Text in images is not recognised: {}", got.error());
      return false;
    }
    if (!got) {
      // An image the helper cannot read, or one it ended on, is kept as one
      // without text rather than tried for ever. It is archived all the same.
      base::Logf("[INFO] No text read from {}: {}", path, got.error());
    }
    text = got ? std::move(*got) : std::string();
  }
  index_.PutRecognized(path, hash, *text);
  ::unlink(file.c_str());
  return true;
}

void Recognizer::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const std::string name = wanted_ && !broken_ ? nextLocked() : std::string();
    if (name.empty()) {
      wanted_ = false;
      if (helper_ < 0) {
        wake_.wait(lock, stop, [&] { return wanted_ && !broken_; });
        continue;
      }
      // A quiet spell: the helper ends unless an image comes first.
      if (!wake_.wait_for(lock, stop, linger_, [&] { return wanted_; })) {
        lock.unlock();
        stopHelper();
        lock.lock();
      }
      continue;
    }
    // Archiving comes first: the next image waits for it, and for a quiet
    // moment after it, as copies come in runs.
    if (holds_ > 0) {
      wake_.wait(lock, stop, [&] { return holds_ == 0; });
      continue;
    }
    if (const auto resume = released_ + kQuietAfterArchive;
        std::chrono::steady_clock::now() < resume) {
      wake_.wait_until(lock, stop, resume, [&] { return holds_ > 0; });
      continue;
    }
    lock.unlock();
    const bool done = recognizeOne(name, stop);
    lock.lock();
    // A helper that cannot run stays so until the next start; the queue
    // keeps the images for it.
    if (!done) broken_ = true;
  }
  lock.unlock();
  stopHelper();
}

Recognizer::Hold::Hold(Recognizer* r) : r_(r) {
  if (r_ == nullptr) return;
  std::lock_guard lock(r_->mu_);
  if (r_->holds_++ == 0 && r_->running_ > 0) ::kill(r_->running_, SIGSTOP);
}

Recognizer::Hold::~Hold() {
  if (r_ == nullptr) return;
  std::lock_guard lock(r_->mu_);
  if (--r_->holds_ > 0) return;
  r_->released_ = std::chrono::steady_clock::now();
  if (r_->running_ > 0) ::kill(r_->running_, SIGCONT);
  r_->wake_.notify_all();
}

int recognizeCommand(const std::vector<std::string>& args) {
  // With --idle, only CPU time that nothing else wants: SCHED_IDLE, or
  // where that is refused the lowest priority.
  sched_param param{};
  if (args.size() > 2 && args[2] == "--idle" && ::sched_setscheduler(0, SCHED_IDLE, &param) != 0) {
    (void)::setpriority(PRIO_PROCESS, 0, 19);
  }
  std::vector<std::string> langs;
  std::stringstream ss(args.size() > 1 ? args[1] : "eng");
  for (std::string l; std::getline(ss, l, '+');) {
    if (!l.empty()) langs.push_back(l);
  }
  ocr::Engine engine(langs);
  char* line = nullptr;
  size_t cap = 0;
  ssize_t len;
  while ((len = ::getline(&line, &cap, stdin)) > 0) {
    std::string file(line, static_cast<size_t>(len));
    if (file.ends_with('\n')) file.pop_back();
    auto data = base::ReadWholeFile(file, kMaxImage + 4096);
    auto image = data ? QueuedImage(*data) : std::nullopt;
    base::Result<std::string> text =
        !data   ? base::Result<std::string>(base::Fail(data.error()))
        : image ? engine.Recognize(*image)
                : base::Result<std::string>(base::Fail("not a queued image"));
    const std::string& body = text ? *text : text.error().message();
    // "!": the engine itself cannot work (a library or model missing).
    const char* mark = text ? "" : engine.Loaded() || !image ? "-" : "!";
    std::string head = fmt::format("{}{}\n", mark, body.size());
    if (std::fwrite(head.data(), 1, head.size(), stdout) != head.size() ||
        std::fwrite(body.data(), 1, body.size(), stdout) != body.size() || std::fflush(stdout)) {
      break;
    }
  }
  std::free(line);
  return 0;
}

}  // namespace darv::app
